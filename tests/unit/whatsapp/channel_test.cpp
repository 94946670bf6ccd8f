// The channel layer against stand-in servers: exact requests per transport, the readings
// of every answer, the address cache rules, the media folder rule and hidden secrets.
#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/support.h"
#include "unit/whatsapp/fixture.h"
#include "whatsapp/channel.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using wa_test::ChannelTest;

TEST_F(ChannelTest, ChannelFollowsTheProjectOfTheCallOrOfTheInstance) {
  project(1, "meta", "loja");
  project(2, "", "vendas");
  project(3, "Meta");
  struct Case {
    std::optional<long long> pid;
    const char* instance;
    const char* want;
  } cases[] = {
      {1, "", "meta"},         {std::nullopt, "loja", "meta"}, {std::nullopt, "vendas", "evolution"},
      {3, "", "evolution"},    {std::nullopt, "solta", "evolution"}, {99, "loja", "evolution"},
      {std::nullopt, "", "evolution"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(whatsapp::canal(c.pid, c.instance), c.want) << c.instance << " " << c.pid.value_or(-1);
  exec("DROP TABLE crm_project_instances");
  EXPECT_EQ(whatsapp::canal({}, "loja"), "evolution") << "a store failure means the gateway";
}

TEST_F(ChannelTest, EvolutionTextGoesToTheLookedUpAddressWithTheKey) {
  auto r = whatsapp::enviar_texto("minha loja", "+55 (11) 98765-4321", "Olá, tudo bem?");
  EXPECT_FALSE(r.contains("error")) << r.dump();
  EXPECT_EQ(r["key"]["id"], "BAE5");
  auto lookups = gw.requests("POST", "/chat/whatsappNumbers/minha loja");
  ASSERT_EQ(lookups.size(), 1u);
  EXPECT_EQ(body(lookups[0]), json::parse(R"({"numbers":["5511987654321"]})"));
  auto sends = gw.requests("POST", "/message/sendText/minha loja");
  ASSERT_EQ(sends.size(), 1u);
  EXPECT_EQ(body(sends[0]), json::parse(R"({"number":"5511987654321@s.whatsapp.net","text":"Olá, tudo bem?"})"));
  EXPECT_EQ(sends[0].header("apikey"), wa_test::k_key);
  EXPECT_EQ(sends[0].header("content-type"), "application/json");
  EXPECT_TRUE(meta.requests().empty());
}

TEST_F(ChannelTest, MetaSendsCarryDigitsTheBearerAndTheKindRules) {
  project(1, "meta", "loja");
  meta_credentials();
  const std::string send_path = "/v22.0/10987654321/messages";
  auto last = [&] {
    auto rs = meta.requests("POST", send_path);
    EXPECT_FALSE(rs.empty());
    EXPECT_EQ(rs.back().header("authorization"), std::string("Bearer ") + wa_test::k_token);
    EXPECT_EQ(rs.back().header("content-type"), "application/json");
    return body(rs.back());
  };
  EXPECT_FALSE(whatsapp::enviar_texto("loja", "5511987654321@s.whatsapp.net", "oi").contains("error"));
  EXPECT_EQ(last(), json::parse(R"({"messaging_product":"whatsapp","recipient_type":"individual","to":"5511987654321",
    "type":"text","text":{"preview_url":false,"body":"oi"}})"));

  struct Case {
    const char* kind;
    const char* caption;
    const char* want;
  } media[] = {
      {"image", "Promoção", R"({"link":"https://x/a.jpg","caption":"Promoção"})"},
      {"", "", R"({"link":"https://x/a.jpg"})"},
      {"sticker", "c", R"({"link":"https://x/a.jpg","caption":"c"})"},
      {"AUDIO", "sem legenda", R"({"link":"https://x/a.jpg"})"},
      {"Video", "v", R"({"link":"https://x/a.jpg","caption":"v"})"},
  };
  const char* kinds[] = {"image", "image", "document", "audio", "video"};
  for (size_t i = 0; i < std::size(media); ++i) {
    SCOPED_TRACE(media[i].kind);
    EXPECT_FALSE(whatsapp::enviar_midia("", "5511987654321", "https://x/a.jpg", media[i].kind, media[i].caption, 1)
                     .contains("error"));
    json b = last();
    EXPECT_EQ(b["type"], kinds[i]);
    EXPECT_EQ(b["to"], "5511987654321");
    EXPECT_EQ(b["recipient_type"], "individual");
    EXPECT_EQ(b[kinds[i]], json::parse(media[i].want));
  }

  EXPECT_FALSE(whatsapp::enviar_template("55 11 98765-4321", "boas_vindas").contains("error"));
  EXPECT_EQ(last(), json::parse(R"({"messaging_product":"whatsapp","to":"5511987654321","type":"template",
    "template":{"name":"boas_vindas","language":{"code":"pt_BR"}}})"));
  EXPECT_FALSE(whatsapp::enviar_template("5511987654321", "pedido", "en_US", {"Ana", "42"}).contains("error"));
  EXPECT_EQ(last()["template"], json::parse(R"({"name":"pedido","language":{"code":"en_US"},"components":[{"type":"body",
    "parameters":[{"type":"text","text":"Ana"},{"type":"text","text":"42"}]}]})"));
  EXPECT_TRUE(gw.requests().empty()) << "a Meta project makes no gateway request, not even a lookup";
}

TEST_F(ChannelTest, MetaWithoutTokenOrPhoneIdSendsNothing) {
  project(1, "meta", "loja");
  for (auto [token, phone] : {std::pair{wa_test::k_token, ""}, std::pair{"", "123"}}) {
    meta_credentials(token, phone);
    for (const json& r : {whatsapp::enviar_texto("loja", "5511987654321", "oi"),
                          whatsapp::enviar_midia("loja", "5511987654321", "https://x/a.jpg"),
                          whatsapp::enviar_template("5511987654321", "t")})
      EXPECT_EQ(r, json::parse(R"({"error":"Credenciais da Meta não configuradas."})"));
  }
  EXPECT_TRUE(meta.requests().empty());
}

TEST_F(ChannelTest, AnswersAreReadAsTheirShapeSays) {
  const std::string long_detail = std::string(390, 'x') + "çççççççççç" + std::string(100, 'y');
  struct Case {
    const char* what;
    fakes::Reply reply;
    const char* want;  // the whole result, "" to check `error` only, nullptr: a success
    const char* error;
  } cases[] = {
      {"empty body", fakes::text("", 200), "{}", nullptr},
      {"blank body", fakes::text("  \n", 201), "{}", nullptr},
      {"list", fakes::json(R"([1,{"a":2}])"), R"({"_lista":[1,{"a":2}]})", nullptr},
      {"number", fakes::json("7"), R"({"_lista":7})", nullptr},
      {"object", fakes::json(R"({"status":"PENDING"})"), R"({"status":"PENDING"})", nullptr},
      {"html on 200", fakes::text("<html>oops</html>", 200, "text/html"), "", "resposta inválida do serviço (não é JSON)"},
      {"cut mid-body", fakes::json(R"({"key":{"id":)"), "", "resposta inválida do serviço (não é JSON)"},
      {"nested 100000 deep", fakes::json(std::string(100000, '[') + std::string(100000, ']')), "",
       "resposta inválida do serviço (não é JSON)"},
      {"nested 60 deep", fakes::json(std::string(60, '[') + std::string(60, ']')), nullptr, nullptr},
      {"bad bytes dropped", fakes::text("{\"t\":\"a\xff\xfe" "b\"}", 200), R"({"t":"ab"})", nullptr},
      {"400", fakes::json(R"({"message":"bad"})", 400), R"({"error":"HTTP 400","detail":"{\"message\":\"bad\"}"})", nullptr},
      {"502 html", fakes::text("<h1>Bad Gateway</h1>", 502, "text/html"), R"({"error":"HTTP 502","detail":"<h1>Bad Gateway</h1>"})", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    gw.reply("POST", "/message/sendText/loja", c.reply);
    json r = whatsapp::enviar_texto("loja", "120363@g.us", "oi");
    if (c.want && *c.want) {
      EXPECT_EQ(r, json::parse(c.want)) << r.dump();
    }
    if (c.error) {
      EXPECT_EQ(r.value("error", ""), c.error) << r.dump();
    }
    if (!c.want) {
      EXPECT_FALSE(r.contains("error")) << r.dump();
    }
  }
  gw.reply("POST", "/message/sendText/loja", fakes::text(long_detail, 400));
  json r = whatsapp::enviar_texto("loja", "120363@g.us", "oi");
  EXPECT_EQ(r["error"], "HTTP 400");
  EXPECT_EQ(r["detail"], std::string(390, 'x') + "çççççççççç") << "400 characters, not bytes";

  core::set_runtime_env("EVOLUTION_URL", "http://127.0.0.1:" + std::to_string(ts::free_port()));
  r = whatsapp::enviar_texto("loja", "120363@g.us", "oi");
  ASSERT_TRUE(r.contains("error"));
  EXPECT_FALSE(r.contains("detail"));
}

TEST_F(ChannelTest, AddressCacheRules) {
  // Groups, lists and channels: sent as given, no lookup.
  for (const char* n : {"120363025@g.us", "status@broadcast", "1203630@newsletter", ""})
    EXPECT_EQ(whatsapp::_endereco_para_envio("loja", n), n);
  EXPECT_EQ(whatsapp::_endereco_para_envio("loja", "sem digitos"), "sem digitos");
  EXPECT_TRUE(gw.requests().empty());

  // Two spellings of one line are separate entries; a repeat uses the cache.
  gw.on("POST", "/chat/whatsappNumbers/*", [](const fakes::Recorded&) {
    return fakes::json(R"([{"exists":false},{"exists":true,"jid":"551187654321@s.whatsapp.net"}])");
  });
  EXPECT_EQ(whatsapp::_endereco_para_envio("loja", "5511987654321"), "551187654321@s.whatsapp.net");
  EXPECT_EQ(whatsapp::_endereco_para_envio("loja", "551187654321"), "551187654321@s.whatsapp.net");
  EXPECT_EQ(whatsapp::_endereco_para_envio("outra", "5511987654321@s.whatsapp.net"), "551187654321@s.whatsapp.net");
  EXPECT_EQ(gw.requests("POST", "/chat/whatsappNumbers/*").size(), 2u) << "one lookup per spelling, any instance";
  EXPECT_EQ(whatsapp::_jid_cache_size(), 2u);

  // Without jid: the digits' own address. Nothing found, an error, or garbage: never cached.
  gw.on("POST", "/chat/whatsappNumbers/*", [](const fakes::Recorded&) { return fakes::json(R"([{"exists":true}])"); });
  EXPECT_EQ(whatsapp::resolver_numero("loja", "5521999990000"), "5521999990000@s.whatsapp.net");
  for (auto reply : {fakes::json(R"([{"exists":false}])"), fakes::json("{}", 500), fakes::text("<html>", 200),
                     fakes::json(R"({"exists":true})"), fakes::json(R"([{"exists":"true"}])")}) {
    gw.clear();
    gw.reply("POST", "/chat/whatsappNumbers/loja", reply);
    EXPECT_EQ(whatsapp::_endereco_para_envio("loja", "5531988887777"), "5531988887777");
    EXPECT_EQ(whatsapp::_endereco_para_envio("loja", "5531988887777"), "5531988887777");
    EXPECT_EQ(gw.requests("POST", "/chat/whatsappNumbers/loja").size(), 2u) << reply.body;
    EXPECT_FALSE(whatsapp::resolver_numero("loja", "5531988887777").has_value());
  }
  EXPECT_EQ(whatsapp::_jid_cache_size(), 2u);

  // At 5001 entries the next new number empties the cache first.
  for (int i = 0; whatsapp::_jid_cache_size() < whatsapp::k_jid_cache_max + 1; ++i)
    whatsapp::_lembrar_endereco("55" + std::to_string(1000000000 + i), "x@s.whatsapp.net");
  EXPECT_EQ(whatsapp::_jid_cache_size(), 5001u);
  gw.reply("POST", "/chat/whatsappNumbers/loja", fakes::json(R"([{"exists":true,"jid":"novo@s.whatsapp.net"}])"));
  EXPECT_EQ(whatsapp::_endereco_para_envio("loja", "5541977776666"), "novo@s.whatsapp.net");
  EXPECT_EQ(whatsapp::_jid_cache_size(), 1u);
}

TEST_F(ChannelTest, OnlyFilesThatResolveInsideTheMediaFolderAreRead) {
  const fs::path media = whatsapp::_pasta_midia();
  EXPECT_EQ(media, fs::path(dir.path) / "midia");
  fs::create_directories(media / "sub");
  ts::write_file((media / "foto.JPG").string(), "JPEGDATA");
  ts::write_file((media / "sub" / "contrato.pdf").string(), "%PDF");
  ts::write_file((media / "dados.bin").string(), "\x01\x02");
  ts::write_file(dir.file("segredo.txt"), "fora da pasta");
  fs::create_symlink(dir.file("segredo.txt"), media / "atalho.jpg");
  fs::create_symlink(media / "foto.JPG", dir.file("link-para-dentro.jpg"));

  struct Case {
    std::string midia;
    const char* file_name;  // nullptr: handed on as a web address
    const char* mimetype;
  } cases[] = {
      {(media / "foto.JPG").string(), "foto.JPG", "image/jpeg"},
      {(media / "sub" / "contrato.pdf").string(), "contrato.pdf", "application/pdf"},
      {(media / "dados.bin").string(), "dados.bin", nullptr},
      {(media / "sub" / ".." / "foto.JPG").string(), "foto.JPG", "image/jpeg"},
      {dir.file("link-para-dentro.jpg"), "foto.JPG", "image/jpeg"},
      {(media / ".." / "segredo.txt").string(), nullptr, nullptr},
      {(media / "atalho.jpg").string(), nullptr, nullptr},
      {dir.file("segredo.txt"), nullptr, nullptr},
      {"/etc/passwd", nullptr, nullptr},
      {"https://exemplo.com/foto.jpg", nullptr, nullptr},
      {(media / "sub").string(), nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.midia);
    gw.clear();
    json r = whatsapp::enviar_midia("loja", "120363@g.us", c.midia, "document", "legenda");
    EXPECT_FALSE(r.contains("error")) << r.dump();
    auto sent = gw.requests("POST", "/message/sendMedia/loja");
    ASSERT_EQ(sent.size(), 1u);
    json b = body(sent[0]);
    EXPECT_EQ(b["number"], "120363@g.us");
    EXPECT_EQ(b["mediatype"], "document");
    EXPECT_EQ(b["caption"], "legenda");
    if (!c.file_name) {
      EXPECT_EQ(b["media"], c.midia);
      EXPECT_FALSE(b.contains("fileName"));
      continue;
    }
    EXPECT_EQ(b["fileName"], c.file_name);
    EXPECT_NE(b["media"], c.midia);
    EXPECT_EQ(b.contains("mimetype"), c.mimetype != nullptr);
    if (c.mimetype) {
      EXPECT_EQ(b["mimetype"], c.mimetype);
    }
  }
  gw.clear();
  whatsapp::enviar_midia("loja", "120363@g.us", (media / "foto.JPG").string());
  EXPECT_EQ(body(gw.requests()[0])["media"], "SlBFR0RBVEE=") << "standard Base64 of the whole file";
  EXPECT_EQ(body(gw.requests()[0])["mediatype"], "image");
}

TEST_F(ChannelTest, SecretsNeverComeBackInAnError) {
  meta_credentials();
  // A gateway that echoes what it was sent, key included.
  gw.on("POST", "/message/sendText/*", [](const fakes::Recorded& r) {
    return fakes::text("chave recusada: " + r.header("apikey") + " token " + wa_test::k_token, 401);
  });
  json r = whatsapp::enviar_texto("loja", "120363@g.us", "oi");
  EXPECT_EQ(r["error"], "HTTP 401");
  const std::string all = r.dump();
  for (const char* secret : {wa_test::k_key, wa_test::k_token})
    EXPECT_EQ(all.find(secret), std::string::npos) << all;
  EXPECT_NE(all.find("chave recusada: ••••"), std::string::npos) << all;
  EXPECT_EQ(whatsapp::_ocultar_segredos(std::string("a ") + wa_test::k_app_secret + " b"), "a •••• b");
}

}  // namespace
