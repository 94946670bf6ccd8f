// Sending from the conversation (text, voice notes, files) against the real server in this
// process and a stand-in gateway: bodies, the number's forms, the instance chosen, the
// touch only on success, and refusals that never look like a send.
#include <cstdlib>

#include "fakes/fake_server.h"
#include "integration/inbound_fixture.h"
#include "whatsapp/channel.h"

namespace {

using nlohmann::json;

class ChatSend : public inbound_test::App {
 protected:
  static void SetUpTestSuite() {
    App::SetUpTestSuite();
    // The gateway has to exist before EVOLUTION_URL is set, because the address the server will
    // call comes from base_url().
    gw = new fakes::FakeServer();
    ::setenv("EVOLUTION_URL", gw->base_url().c_str(), 1);
    ::setenv("EVOLUTION_APIKEY", "chave-do-gateway", 1);
    ::setenv("INSTANCE", "padrao", 1);
    // Another company with its own project, number and lead.
    exec("INSERT INTO companies (id, name, email, status) VALUES (2, 'Outra', 'outra@x', 'active')");
    // Project 3 with its number belongs to company 2. Lead 11 is put in it before each test, which
    // makes that lead foreign to the users of loja.com.
    exec("INSERT INTO crm_projects (id, name, company_id) VALUES (3, 'Alheio', 2)");
    exec("INSERT INTO crm_project_instances (project_id, instance_name) VALUES (3, 'alheia')");
  }
  static void TearDownTestSuite() {
    delete gw;
    gw = nullptr;
    App::TearDownTestSuite();
  }
  void SetUp() override {
    App::SetUp();
    // Tests replace replies for single routes, so the gateway starts over here and the default
    // handlers below are registered again.
    gw->reset();
    whatsapp::_jid_cache_clear();
    gw->on("POST", "/chat/whatsappNumbers/*", [](const fakes::Recorded& r) {
      json b = json::parse(r.body);
      std::string n = b["numbers"][0];
      return fakes::json(json::array({{{"exists", true}, {"jid", n + "@s.whatsapp.net"}, {"number", n}}}).dump());
    });
    // Default success for the send routes. The fixed id GW-ID-1 is what the tests later look for
    // in the answer, in touches and in the reported message.
    gw->reply("POST", "/message/*", fakes::json(R"({"key":{"id":"GW-ID-1","fromMe":true}})", 201));
    // Without a WHERE, so it also undoes the 'meta' provider that one test sets on project 1.
    exec("UPDATE crm_projects SET wa_provider = 'evolution'");
    exec("INSERT INTO leads (id, phone, name, project_id) VALUES (10, '5511987654321', 'Joana', 1),"
         " (11, '5521977776666', 'Estranho', 3)");
  }
  // Posts JSON with the session's CSRF token and adds the HTTP status to the answer as _http, so
  // one value carries both. A body that is not JSON gives a discarded value instead of an
  // exception, and then no _http is added.
  static json call(ts::Client& c, const std::string& path, const json& body) {
    auto r = c.post_json(path, body.dump(), {{"X-CSRFToken", c.csrf()}});
    json j = json::parse(r.body, nullptr, false);
    if (j.is_object()) j["_http"] = r.status;
    return j;
  }
  static std::vector<fakes::Recorded> sends(const std::string& path) { return gw->requests("POST", path); }

  static inline fakes::FakeServer* gw = nullptr;
};

// Follows one text through its whole path: number matching, choice of instance, gateway body,
// stored touch, the gateway's own report of it, and the conversation shown. The typed number has
// 10 digits and becomes 551187654321, while the lead is stored as 5511987654321.
TEST_F(ChatSend, TextGoesToTheLookedUpAddressOfTheLeadsNumberAndIsRecordedOnce) {
  auto ana = signed_in("ana@loja.com");
  // Without the 55 and with the old 12-digit spelling: the same lead.
  json r = call(ana, "/api/send/text", {{"phone", "(11) 8765-4321"}, {"text", "  Olá, Joana!  "}});
  ASSERT_EQ(r["_http"], 200) << r;
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["instance"], "loja") << "the lead's project's first number";
  EXPECT_EQ(r["msg_id"], "GW-ID-1");
  auto sent = sends("/message/sendText/loja");
  ASSERT_EQ(sent.size(), 1u);
  json body = json::parse(sent[0].body);
  // The 12-digit form shows that the lookup was asked with the number as typed plus 55, not with
  // the lead's stored 13 digits.
  EXPECT_EQ(body["number"], "551187654321@s.whatsapp.net");
  EXPECT_EQ(body["text"], "Olá, Joana!");
  EXPECT_EQ(sent[0].header("apikey"), "chave-do-gateway");
  EXPECT_EQ(text("SELECT content || '|' || campaign_id || '|' || msg_id FROM touches WHERE lead_id = 10"),
            "Olá, Joana!|crm_chat|GW-ID-1");

  // The gateway reports the same message back as the number's own: no second row.
  post(json{{"event", "messages.upsert"},
            {"instance", "loja"},
            {"data", record("5511987654321@s.whatsapp.net", "GW-ID-1", {{"conversation", "Olá, Joana!"}}, "", true)}});
  // The posted event is worked on in the background, so the count below would prove nothing before
  // that work has ended.
  ASSERT_TRUE(whatsapp::wait_handoffs_idle(std::chrono::seconds(10)));
  // The report names the 13-digit address while the send used the 12-digit one, yet the shared id
  // GW-ID-1 keeps it to one row.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM touches WHERE lead_id = 10"), 1);
  EXPECT_TRUE(recorder().of("human").empty());

  json conv = json::parse(ana.get("/api/conversation/5511987654321").body);
  ASSERT_EQ(conv["messages"].size(), 1u);
  EXPECT_EQ(conv["messages"][0]["dir"], "out");
  EXPECT_EQ(conv["messages"][0]["intent"], "crm_chat");
}

// A failed text still answers HTTP 200, so a caller has to read ok, not the status. Each case
// hides the reason in a different place: a nested message list, an error field inside a success,
// or a plain body.
TEST_F(ChatSend, ARefusedOrFailedSendAnswersOkFalseWithItsReasonAndRecordsNothing) {
  auto ana = signed_in("ana@loja.com");
  struct Case {
    const char* name;
    fakes::Reply reply;
    const char* reason_part;
  } cases[] = {
      {"gateway error status", fakes::json(R"({"response":{"message":["Número inexistente"]}})", 400),
       "Número inexistente"},
      {"error inside a 200", fakes::json(R"({"error":"sessão fechada"})", 200), "sessão fechada"},
      {"not JSON", fakes::text("Bad Gateway", 502), "Bad Gateway"},
  };
  for (auto& c : cases) {
    gw->reply("POST", "/message/sendText/loja", c.reply);
    json r = call(ana, "/api/send/text", {{"phone", "5511987654321"}, {"text", "oi"}, {"instance", "loja"}});
    EXPECT_EQ(r["ok"], false) << c.name << ": " << r;
    EXPECT_NE(r.value("error", "").find(c.reason_part), std::string::npos) << c.name << ": " << r;
  }
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM touches"), 0);

  for (const char* path : {"/message/sendWhatsAppAudio/loja", "/message/sendMedia/loja"}) {
    gw->reply("POST", path, fakes::json(R"({"status":400,"error":"Bad Request","response":{"message":"mídia"}})", 400));
    // The gateway path picks the endpoint that leads to it: the one containing "Audio" is reached
    // through /api/send/audio, the other through /api/send/media.
    json r = call(ana, std::string(path).find("Audio") != std::string::npos ? "/api/send/audio" : "/api/send/media",
                  {{"phone", "5511987654321"}, {"base64", "aGVsbG8="}, {"instance", "loja"}});
    EXPECT_EQ(r["ok"], false) << path << ": " << r;
    // This status is a field of the answer holding the gateway's code, not the HTTP status that
    // call() stores as _http.
    EXPECT_EQ(r["status"], 400) << path;
    EXPECT_FALSE(r.value("error", "").empty()) << path;
  }

  // No gateway at all: text answers ok false, files 500.
  ::setenv("EVOLUTION_URL", "http://127.0.0.1:9", 1);
  // The server sees the changed address at once, so it reads the variable while running. It is put
  // back right after these two calls because SetUp does not set it again.
  json t = call(ana, "/api/send/text", {{"phone", "5511987654321"}, {"text", "oi"}, {"instance", "loja"}});
  json a = call(ana, "/api/send/audio", {{"phone", "5511987654321"}, {"base64", "aGVsbG8="}, {"instance", "loja"}});
  ::setenv("EVOLUTION_URL", gw->base_url().c_str(), 1);
  EXPECT_EQ(t["_http"], 200);
  EXPECT_EQ(t["ok"], false);
  EXPECT_EQ(a["_http"], 500);
  EXPECT_EQ(a["ok"], false);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM touches"), 0);
}

// The audio body is compared as a whole, so an extra or missing field fails. The data: prefix has
// to be cut before the content reaches the gateway, and 11987654321 gets its 55.
TEST_F(ChatSend, AudioAndFilesCarryTheirBodiesAndMetaNumbersRefuseThem) {
  auto ana = signed_in("ana@loja.com");
  json a = call(ana, "/api/send/audio", {{"phone", "11987654321"}, {"base64", "data:audio/ogg;base64,T2dnUw=="}});
  ASSERT_EQ(a["ok"], true) << a;
  json ab = json::parse(sends("/message/sendWhatsAppAudio/loja").at(0).body);
  EXPECT_EQ(ab, json({{"number", "5511987654321@s.whatsapp.net"}, {"audio", "T2dnUw=="}, {"encoding", true}}));

  struct Case {
    const char* type;
    const char* mediatype;
  } kinds[] = {{"image", "image"}, {"video", "document"}, {"", "document"}};
  for (auto& k : kinds) {
    // Drops the recorded requests but keeps the replies, so at(0) below is the send of this round.
    gw->clear();
    json body = {{"phone", "5511987654321"}, {"base64", "JVBERi0="}, {"filename", "../../etc/pro\nposta.pdf"},
                 {"mimetype", "application/pdf"}};
    // An empty type means the field is left out, which must be treated as a document.
    if (*k.type) body["type"] = k.type;
    json r = call(ana, "/api/send/media", body);
    ASSERT_EQ(r["ok"], true) << k.type << ": " << r;
    json sent = json::parse(sends("/message/sendMedia/loja").at(0).body);
    EXPECT_EQ(sent["mediatype"], k.mediatype) << k.type;
    // The directories and the line break are removed from "../../etc/pro\nposta.pdf", leaving
    // "proposta.pdf".
    EXPECT_EQ(sent["fileName"], "proposta.pdf") << k.type;
    EXPECT_EQ(sent["mimetype"], "application/pdf");
    EXPECT_EQ(sent["media"], "JVBERi0=");
  }
  // Audio and files record nothing: the gateway reports them back.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM touches"), 0);

  exec("UPDATE crm_projects SET wa_provider = 'meta' WHERE id = 1");
  gw->clear();
  for (const char* path : {"/api/send/audio", "/api/send/media"}) {
    json r = call(ana, path, {{"phone", "5511987654321"}, {"base64", "aGVsbG8="}, {"instance", "loja"}});
    EXPECT_EQ(r["_http"], 400) << path;
    EXPECT_EQ(r["ok"], false);
    EXPECT_EQ(r["error"], "Envio de arquivos pelo chat só está disponível na Evolution API.");
  }
  // Counts requests of any kind, so the refusal has to come even before the address lookup.
  EXPECT_EQ(gw->count(), 0u);
}

// A phone without digits and a text of spaces count as missing, while 30 digits get a message of
// their own. A line break in the mimetype is refused, unlike one in a file name, which is just
// removed.
TEST_F(ChatSend, BadInputIsRefusedBeforeTheGateway) {
  auto ana = signed_in("ana@loja.com");
  struct Case {
    const char* path;
    json body;
    const char* error;
  } cases[] = {
      {"/api/send/text", {{"phone", "abc"}, {"text", "oi"}}, "phone e text obrigatorios"},
      {"/api/send/text", {{"phone", "5511987654321"}, {"text", "   "}}, "phone e text obrigatorios"},
      {"/api/send/text", {{"phone", std::string(30, '9')}, {"text", "oi"}}, "telefone inválido"},
      {"/api/send/audio", {{"phone", "5511987654321"}}, "phone e base64 obrigatorios"},
      {"/api/send/audio", {{"phone", "5511987654321"}, {"base64", "não é base64!"}},
       "arquivo inválido: o conteúdo não está em Base64"},
      {"/api/send/media", {{"phone", "5511987654321"}, {"base64", ""}}, "phone e base64 obrigatorios"},
      {"/api/send/media", {{"phone", "5511987654321"}, {"base64", "aGVsbG8="}, {"mimetype", "text/plain\r\nX: y"}},
       "mimetype inválido"},
  };
  for (auto& c : cases) {
    json r = call(ana, c.path, c.body);
    EXPECT_EQ(r["_http"], 400) << c.path << " " << c.body;
    EXPECT_EQ(r["error"], c.error) << c.path << " " << c.body;
  }
  EXPECT_EQ(gw->count(), 0u);
}

// Access is decided by the instance that would be used, whether it is derived from the lead or
// named in the request.
TEST_F(ChatSend, TheInstanceRuleAndOtherCompaniesLeads) {
  // Caio works on the support project only: the lead's number is out of his reach.
  auto caio = signed_in("caio@loja.com");
  json r = call(caio, "/api/send/text", {{"phone", "5511987654321"}, {"text", "oi"}});
  EXPECT_EQ(r["_http"], 403);
  EXPECT_EQ(r["error"], "sem acesso a esta instância");
  // Naming the instance outright must not get around the rule that refused the derived one.
  r = call(caio, "/api/send/text", {{"phone", "5511987654321"}, {"text", "oi"}, {"instance", "loja"}});
  EXPECT_EQ(r["_http"], 403);
  // Beto is a member: he may answer the lead.
  auto beto = signed_in("beto@loja.com");
  r = call(beto, "/api/send/text", {{"phone", "5511987654321"}, {"text", "oi"}});
  EXPECT_EQ(r["ok"], true) << r;

  // Another company's lead is an unknown number to Ana: its number is not chosen, and
  // nothing is written to its history.
  auto ana = signed_in("ana@loja.com");
  r = call(ana, "/api/send/text", {{"phone", "5521977776666"}, {"text", "oi"}, {"instance", "alheia"}});
  EXPECT_EQ(r["_http"], 403);
  // Ana may write to this number through her own instance, but the touch must not land on the
  // other company's lead that has the same phone.
  r = call(ana, "/api/send/text", {{"phone", "5521977776666"}, {"text", "oi"}, {"instance", "loja"}});
  EXPECT_EQ(r["ok"], true) << r;
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM touches WHERE lead_id = 11"), 0);
}

}  // namespace
