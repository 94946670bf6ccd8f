// The settings page on the real server: each section's rules and notices, what reaches
// the database, that saved values apply at once, and that stored secrets never come back
// to the page in full.
#include <cctype>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/fake_server.h"
#include <nlohmann/json.hpp>

#include "support/suite.h"
#include "support/support.h"

namespace {

using ts::Env;
using ts::Process;

// The inherited gateway address: a save of an empty one must replace it at run time.
constexpr const char* k_env_gateway = "http://gateway.do-ambiente:8080";

class SettingsPage : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    home = new ts::TempDir();
    proc = new Process(Process::Mode::desktop, home->path, {{"EVOLUTION_URL", k_env_gateway}});
  }
  static void TearDownTestSuite() {
    delete proc;
    delete home;
  }
  void SetUp() override {
    ASSERT_TRUE(proc->up()) << proc->out() << proc->err();
    api = std::make_unique<ts::Api>(proc->base(), "/configuracoes");
  }

  static SQLite::Database db() {
    SQLite::Database d(proc->db_path(), SQLite::OPEN_READWRITE);
    d.setBusyTimeout(5000);
    return d;
  }
  static std::string text(const std::string& sql) {
    auto d = db();
    SQLite::Statement q(d, sql);
    if (!q.executeStep()) return "<none>";
    return q.getColumn(0).isNull() ? "<null>" : q.getColumn(0).getString();
  }
  static std::string setting(const std::string& key) {
    return text("SELECT value FROM app_settings WHERE key = '" + key + "'");
  }
  static std::string all_settings() {
    auto d = db();
    SQLite::Statement q(d, "SELECT key || '=' || value FROM app_settings ORDER BY key");
    std::string out;
    while (q.executeStep()) out += q.getColumn(0).getString() + "\n";
    return out;
  }

  // Posts the section and answers the notices the next page shows; the page comes back
  // at the section's card.
  std::vector<std::string> save(Env form) {
    const std::string section = form.count("section") ? form["section"] : "";
    auto r = api->form("/configuracoes", std::move(form));
    EXPECT_EQ(r.status, 302) << r.body;
    const bool known = section == "empresa" || section == "aparencia" || section == "usuario" ||
                       section == "whatsapp" || section == "ia" || section == "central";
    EXPECT_EQ(r.header("Location"), known ? "/configuracoes#" + section : std::string("/configuracoes"));
    return notices(page());
  }
  // The same with a raw url-encoded body (repeated fields).
  std::vector<std::string> save_raw(const std::string& body) {
    auto r = api->c.send("POST", "/configuracoes", body + "&_csrf=" + api->c.csrf(),
                         "application/x-www-form-urlencoded");
    EXPECT_EQ(r.status, 302) << r.body;
    return notices(page());
  }
  std::vector<std::string> save_multipart(const Env& fields, const std::string& file_type, const std::string& file) {
    const std::string b = "----brenvo-limite-7d1f";
    std::string body;
    Env all = fields;
    all["_csrf"] = api->c.csrf();
    for (const auto& [k, v] : all)
      body += "--" + b + "\r\nContent-Disposition: form-data; name=\"" + k + "\"\r\n\r\n" + v + "\r\n";
    if (!file_type.empty())
      body += "--" + b + "\r\nContent-Disposition: form-data; name=\"avatar\"; filename=\"foto.png\"\r\nContent-Type: " +
              file_type + "\r\n\r\n" + file + "\r\n";
    body += "--" + b + "--\r\n";
    auto r = api->c.send("POST", "/configuracoes", body, "multipart/form-data; boundary=" + b);
    EXPECT_EQ(r.status, 302) << r.body;
    return notices(page());
  }
  std::string page() {
    auto r = api->c.get("/configuracoes");
    EXPECT_EQ(r.status, 200);
    return r.body;
  }
  static std::vector<std::string> notices(const std::string& html) {
    std::vector<std::string> out;
    const std::string open = "<span class=\"notice-text\">";
    for (size_t at = html.find(open); at != std::string::npos; at = html.find(open, at)) {
      at += open.size();
      size_t end = html.find('<', at);
      if (end == std::string::npos) break;
      out.push_back(html.substr(at, end - at));
    }
    return out;
  }
  using N = std::vector<std::string>;

  static inline ts::TempDir* home = nullptr;
  static inline Process* proc = nullptr;
  std::unique_ptr<ts::Api> api;
};

TEST_F(SettingsPage, PageShowsEverySectionAndTheInstallationFacts) {
  std::string html = page();
  for (const char* id : {"form-empresa", "form-aparencia", "form-usuario", "form-whatsapp", "form-ia", "form-central"})
    EXPECT_NE(html.find(id), std::string::npos) << id;
  EXPECT_NE(html.find(proc->data_dir()), std::string::npos) << "the data folder";
  bool size_shown = false;
  for (const char* unit : {" B<", " KB<", " MB<", " B ", " KB ", " MB "}) {
    for (size_t at = html.find(unit); at != std::string::npos && !size_shown; at = html.find(unit, at + 1))
      size_shown = at > 0 && std::isdigit(static_cast<unsigned char>(html[at - 1]));
  }
  EXPECT_TRUE(size_shown) << "the database size";
  // The desktop answers on this machine alone: no address Meta could never call, but what
  // Meta needs instead.
  EXPECT_EQ(html.find("/webhook/meta"), std::string::npos);
  EXPECT_NE(html.find("A Meta só entrega mensagens num endereço público"), std::string::npos);
  // The first start's company name is the one the board shows.
  EXPECT_NE(html.find("name=\"company_name\" value=\"Minha Empresa\""), std::string::npos);
  EXPECT_NE(html.find("1.1.0"), std::string::npos) << "the running version";
  EXPECT_NE(html.find(k_env_gateway), std::string::npos) << "the inherited gateway address shows while none is saved";
  // Nothing stored yet: the empty values read as absent, not as present-but-blank.
  EXPECT_NE(html.find("ainda não verificada"), std::string::npos);
  EXPECT_EQ(html.find("você está em dia"), std::string::npos);
  EXPECT_NE(html.find("Último envio: nenhum"), std::string::npos);
  EXPECT_EQ(html.find("Último erro"), std::string::npos);
}

// With a public address set, the desktop shows the one to register with Meta.
TEST(SettingsPageDesktop, MetaWebhookAtThePublicAddress) {
  ts::TempDir home;
  Process proc(Process::Mode::desktop, home.path, {{"WEBHOOK_HOST", "https://crm.exemplo.com.br/"}});
  ASSERT_TRUE(proc.up()) << proc.err();
  ts::Api api(proc.base(), "/configuracoes");
  const std::string html = api.c.get("/configuracoes").body;
  EXPECT_NE(html.find("value=\"https://crm.exemplo.com.br/webhook/meta\""), std::string::npos);
  EXPECT_EQ(html.find("A Meta só entrega mensagens num endereço público"), std::string::npos);
}

TEST_F(SettingsPage, Empresa) {
  EXPECT_EQ(save({{"section", "empresa"}, {"company_name", "   "}}), N{"Informe o nome da empresa."});
  EXPECT_EQ(save({{"section", "empresa"}, {"company_name", std::string(121, 'a')}}),
            N{"O nome da empresa pode ter no máximo 120 caracteres."});
  EXPECT_EQ(text("SELECT name FROM crm_projects WHERE id = 1"), "Minha Empresa") << "nothing half-saved";
  EXPECT_EQ(save({{"section", "empresa"}, {"company_name", "  Vendas Açaí  "}}), N{"Nome da empresa atualizado."});
  EXPECT_EQ(text("SELECT name FROM companies WHERE id = 1"), "Vendas Açaí");
  EXPECT_EQ(text("SELECT name FROM crm_projects WHERE id = 1"), "Vendas Açaí") << "local mode names the project too";
  EXPECT_EQ(setting("company_name"), "Vendas Açaí");
  EXPECT_NE(page().find("brand-sub\">Vendas Açaí"), std::string::npos) << "the menu shows it at once";
}

TEST_F(SettingsPage, Aparencia) {
  EXPECT_EQ(save({{"section", "aparencia"}, {"accent", "#ABCDEF"}, {"theme", "dark"}}), N{"Aparência atualizada."});
  EXPECT_EQ(setting("accent"), "#abcdef");
  EXPECT_EQ(setting("theme"), "dark");
  std::string html = page();
  EXPECT_NE(html.find("--accent: #abcdef;"), std::string::npos) << "applied without a restart";
  EXPECT_NE(html.find("data-theme=\"dark\""), std::string::npos);

  for (const char* bad : {"#abc", "abcdef", "#abcdeg", "#abcdef0", "red"}) {
    EXPECT_EQ(save({{"section", "aparencia"}, {"accent", bad}, {"theme", "light"}}), N{"Cor inválida."}) << bad;
    EXPECT_EQ(setting("accent"), "#abcdef") << bad;
    EXPECT_EQ(setting("theme"), "dark") << bad << ": nothing of the section is saved";
  }
  EXPECT_EQ(save({{"section", "aparencia"}, {"accent", ""}, {"theme", "blue"}}), N{"Aparência atualizada."});
  EXPECT_EQ(setting("accent"), "#00a846") << "an empty accent is the default";
  EXPECT_EQ(setting("theme"), "system");
}

TEST_F(SettingsPage, UsuarioNameAndPicture) {
  const long long uid = std::stoll(text("SELECT id FROM crm_users ORDER BY id LIMIT 1"));
  const std::string where = " FROM crm_users WHERE id = " + std::to_string(uid);
  const std::string png = "\x89PNG\r\n\x1a\n";

  // Exactly at the limit is accepted and served back as it was sent.
  std::string exact = png + std::string(819200 - png.size(), 'p');
  EXPECT_EQ(save_multipart({{"section", "usuario"}, {"user_name", "Ana Souza"}}, "image/png", exact),
            N{"Perfil atualizado."});
  EXPECT_EQ(text("SELECT name" + where), "Ana Souza");
  auto pic = api->c.get("/api/user/avatar");
  ASSERT_EQ(pic.status, 200);
  EXPECT_EQ(pic.header("Content-Type"), "image/png");
  EXPECT_EQ(pic.header("Cache-Control"), "private, max-age=86400");
  EXPECT_EQ(pic.body, exact);
  EXPECT_NE(page().find("/api/user/avatar?v="), std::string::npos) << "the header shows the picture";
  const std::string stored = text("SELECT avatar" + where);

  struct Bad {
    const char* what;
    std::string type;
    std::string file;
    const char* notice;
  };
  const Bad bad[] = {
      {"one byte over", "image/png", exact + "p", "A imagem passa de 800 KB. Escolha uma menor."},
      {"not an image", "text/plain", "oi", "O arquivo enviado não é uma imagem."},
      {"no declared type", "application/octet-stream", png, "O arquivo enviado não é uma imagem."},
      {"svg can carry script", "image/svg+xml", "<svg onload=alert(1)/>", "Use uma imagem PNG, JPEG, GIF ou WebP."},
      {"a page declared a picture", "image/png", "<html><script>alert(1)</script>", "O arquivo enviado não é uma imagem."},
  };
  for (const auto& b : bad) {
    EXPECT_EQ(save_multipart({{"section", "usuario"}, {"user_name", "Ana B"}}, b.type, b.file), N{b.notice}) << b.what;
    EXPECT_EQ(text("SELECT avatar" + where), stored) << b.what << ": the old picture stays";
    EXPECT_EQ(text("SELECT name" + where), "Ana B") << b.what << ": the name change stands";
  }

  EXPECT_EQ(save_multipart({{"section", "usuario"}, {"user_name", std::string(121, 'x')}}, "", ""),
            N{"O nome pode ter no máximo 120 caracteres."});
  EXPECT_EQ(text("SELECT name" + where), "Ana B");

  // The bytes name the type: a JPEG declared as PNG is kept and served as a JPEG.
  const std::string jpeg = "\xff\xd8\xff\xe0 foto";
  EXPECT_EQ(save_multipart({{"section", "usuario"}}, "image/png", jpeg), N{"Perfil atualizado."});
  EXPECT_EQ(api->c.get("/api/user/avatar").header("Content-Type"), "image/jpeg");
  // One stored before pictures were checked is never served as a picture.
  db().exec("UPDATE crm_users SET avatar = 'data:image/png;base64,PGh0bWw+' WHERE id = " + std::to_string(uid));
  EXPECT_EQ(api->c.get("/api/user/avatar").header("Content-Type"), "application/octet-stream");

  // A picture sent with the removal is removed.
  EXPECT_EQ(save_multipart({{"section", "usuario"}, {"remove_avatar", "1"}}, "image/png", png + "x"),
            N{"Perfil atualizado."});
  EXPECT_EQ(text("SELECT avatar" + where), "<null>");
  EXPECT_EQ(api->c.get("/api/user/avatar").status, 404);

  // A malformed stored picture is a 404, never an error page.
  db().exec("UPDATE crm_users SET avatar = 'data:image/png;base64,@@@' WHERE id = " + std::to_string(uid));
  auto broken = api->c.get("/api/user/avatar");
  EXPECT_EQ(broken.status, 404);
  EXPECT_EQ(broken.body, "");
}

// A gateway key typed in is tried on the gateway once before it is kept: refused, it is
// not saved and the notice says so; a gateway that does not answer does not stop the save.
TEST_F(SettingsPage, WhatsappChecksATypedGatewayKey) {
  fakes::FakeServer gateway;
  gateway.on("GET", "/instance/fetchInstances", [](const fakes::Recorded& r) {
    return r.header("apikey") == "chave-boa" ? fakes::json("[]") : fakes::json(R"({"error":"Unauthorized"})", 401);
  });
  auto form = [&](const std::string& url, const std::string& key) {
    return Env{{"section", "whatsapp"}, {"wa_provider", "evolution"}, {"evolution_url", url},
               {"evolution_apikey", key}, {"evolution_instance", "vendas"}};
  };
  const std::string before = setting("evolution_apikey");
  auto refused = save(form(gateway.base_url(), "chave-errada"));
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].rfind("O gateway recusou a chave", 0), 0u) << refused[0];
  EXPECT_EQ(setting("evolution_apikey"), before) << "a refused key is not kept";
  EXPECT_EQ(gateway.requests("GET", "/instance/fetchInstances").size(), 1u) << "one call";

  EXPECT_EQ(save(form(gateway.base_url() + "/", "chave-boa")), N{"Conexão com o WhatsApp atualizada."});
  EXPECT_EQ(setting("evolution_apikey"), "chave-boa");
  // Left blank the saved key stays and nothing is asked.
  gateway.clear();
  save(form(gateway.base_url(), ""));
  EXPECT_EQ(gateway.count(), 0u);

  auto unknown = save(form("http://127.0.0.1:9", "chave-nova"));
  ASSERT_EQ(unknown.size(), 1u);
  EXPECT_EQ(unknown[0].rfind("Conexão com o WhatsApp atualizada. Não deu para conferir a chave agora", 0), 0u)
      << unknown[0];
  EXPECT_EQ(setting("evolution_apikey"), "chave-nova");
}

TEST_F(SettingsPage, WhatsappKeepsSavedSecretsAndAppliesTheGatewayAtOnce) {
  const std::string token = "EAAG-token-de-acesso-0001";
  const std::string secret = "app-secret-muito-secreto-0002";
  const std::string apikey = "evo-chave-de-api-0003";
  EXPECT_EQ(save({{"section", "whatsapp"},
                  {"wa_provider", "meta"},
                  {"evolution_url", "http://gw.local:8080"},
                  {"evolution_apikey", apikey},
                  {"evolution_instance", "vendas"},
                  {"meta_token", token},
                  {"meta_phone_id", "1234567890"},
                  {"meta_verify_token", "verifica-me"},
                  {"meta_app_secret", secret}}),
            N{"Conexão com o WhatsApp atualizada."});
  EXPECT_EQ(setting("meta_token"), token);
  EXPECT_EQ(setting("instance"), "vendas");
  EXPECT_EQ(text("SELECT wa_provider FROM crm_projects WHERE id = 1"), "meta");
  std::string html = page();
  for (const auto& s : {token, secret, apikey}) EXPECT_EQ(html.find(s), std::string::npos) << s << " shown in full";
  EXPECT_NE(html.find("••••0001"), std::string::npos) << "the page says the token is saved";
  EXPECT_NE(html.find("value=\"meta\" checked"), std::string::npos);

  // Empty secret fields keep the saved ones; an empty address is saved as empty and is in
  // force at once: the inherited address no longer shows through.
  EXPECT_EQ(save({{"section", "whatsapp"}, {"wa_provider", "qualquer"}, {"evolution_url", ""},
                  {"evolution_instance", "vendas"}, {"meta_phone_id", "1234567890"}}),
            N{"Conexão com o WhatsApp atualizada."});
  EXPECT_EQ(setting("meta_token"), token);
  EXPECT_EQ(setting("meta_app_secret"), secret);
  EXPECT_EQ(setting("evolution_apikey"), apikey);
  EXPECT_EQ(setting("evolution_url"), "");
  EXPECT_EQ(text("SELECT wa_provider FROM crm_projects WHERE id = 1"), "evolution");
  EXPECT_EQ(page().find(k_env_gateway), std::string::npos) << "EVOLUTION_URL was replaced at run time";

  // The removal box clears a saved secret on purpose.
  save({{"section", "whatsapp"}, {"meta_token_remover", "1"}, {"evolution_instance", "vendas"}});
  EXPECT_EQ(setting("meta_token"), "");
  EXPECT_EQ(setting("meta_app_secret"), secret);

  // Bad input: nothing of the section is saved.
  const std::string before = all_settings();
  struct Bad {
    Env form;
    const char* notice;
  };
  const Bad bad[] = {
      {{{"evolution_url", "gw.local:8080"}}, "Endereço do servidor Evolution inválido: use um endereço que comece com http:// ou https://."},
      {{{"evolution_url", "javascript:alert(1)"}}, "Endereço do servidor Evolution inválido: use um endereço que comece com http:// ou https://."},
      {{{"evolution_apikey", "chave\r\nX-Injetado: 1"}}, "A chave da API Evolution contém caracteres inválidos."},
      {{{"meta_token", std::string(4097, 't')}}, "O token da Meta pode ter no máximo 4096 caracteres."},
      {{{"evolution_instance", std::string(121, 'i')}}, "O nome da instância pode ter no máximo 120 caracteres."},
  };
  for (const auto& b : bad) {
    Env f = b.form;
    f["section"] = "whatsapp";
    f["wa_provider"] = "meta";
    EXPECT_EQ(save(f), N{b.notice});
    EXPECT_EQ(all_settings(), before) << b.notice;
    EXPECT_EQ(text("SELECT wa_provider FROM crm_projects WHERE id = 1"), "evolution") << b.notice;
  }
}

TEST_F(SettingsPage, IaKeepsKeysPerProviderAndSpreadsToClones) {
  db().exec("INSERT INTO clone_configs (project_id, instance_name, llm_provider, llm_model, llm_api_key) "
            "VALUES (1, 'vendas', 'openai', 'gpt-4o', 'velha')");
  const std::string openai = "sk-openai-principal-AAAA";
  const std::string claude = "sk-ant-principal-BBBB";
  EXPECT_EQ(save_raw("section=ia&llm_provider=claude&llm_model=claude-opus-4-8&llm_api_key=" + claude +
                     "&llm_extra_key=extra-claude-um-1111&llm_extra_key=&llm_extra_key=extra-claude-dois-2222"
                     "&TAVILY_API_KEY=tvly-chave-da-empresa-3333"),
            N{"Configuração de IA salva."});
  EXPECT_EQ(save_raw("section=ia&llm_provider=openai&llm_model=nao-existe&llm_api_key=" + openai),
            N{"Configuração de IA salva."});
  EXPECT_EQ(setting("llm_model"), "gpt-4o-mini") << "an unknown model is the provider's first";

  // Back to claude with an empty key field: its stored key stays, the openai entry is
  // untouched, and the first saved extra is kept by its place while the second is dropped.
  EXPECT_EQ(save_raw("section=ia&llm_provider=claude&llm_model=claude-sonnet-4-6&llm_api_key="
                     "&llm_extra_keep=0&llm_extra_keep=9&llm_extra_key=extra-claude-tres-4444"),
            N{"Configuração de IA salva."});
  auto keys = nlohmann::json::parse(setting("llm_keys"));
  EXPECT_EQ(keys["claude"]["main"], claude);
  EXPECT_EQ(keys["claude"]["extras"], (nlohmann::json{"extra-claude-um-1111", "extra-claude-tres-4444"}));
  EXPECT_EQ(keys["openai"]["main"], openai);
  EXPECT_EQ(setting("llm_provider"), "claude");
  EXPECT_EQ(text("SELECT llm_provider || '|' || llm_model || '|' || llm_api_key || '|' || llm_api_keys FROM clone_configs"),
            "claude|claude-sonnet-4-6|" + claude + R"(|["extra-claude-um-1111","extra-claude-tres-4444"])");
  EXPECT_EQ(text("SELECT key_value || '|' || category FROM system_api_keys WHERE company_id = 1 AND key_name = 'TAVILY_API_KEY'"),
            "tvly-chave-da-empresa-3333|ia")
      << "an empty Tavily field keeps the company's key";

  std::string html = page();
  for (const auto& s : {openai, claude, std::string("extra-claude-um-1111"), std::string("tvly-chave-da-empresa-3333")})
    EXPECT_EQ(html.find(s), std::string::npos) << s << " shown in full";
  EXPECT_NE(html.find("••••BBBB"), std::string::npos);

  // Ollama has no key; an unknown provider keeps the current one.
  EXPECT_EQ(save_raw("section=ia&llm_provider=ollama&llm_model="), N{"Configuração de IA salva."});
  EXPECT_EQ(setting("llm_model"), "llama3.2");
  EXPECT_EQ(save_raw("section=ia&llm_provider=skynet&llm_model=llama3"), N{"Configuração de IA salva."});
  EXPECT_EQ(setting("llm_provider"), "ollama");
  EXPECT_EQ(setting("llm_model"), "llama3");

  const std::string before = all_settings();
  EXPECT_EQ(save_raw("section=ia&llm_provider=openai&llm_api_key=" + std::string(4097, 'k')),
            N{"A chave da API pode ter no máximo 4096 caracteres."});
  EXPECT_EQ(save_raw("section=ia&llm_provider=openai&llm_api_key=ok-key&TAVILY_API_KEY=tv%0Aly"),
            N{"A chave da Tavily contém caracteres inválidos."});
  auto broken = api->c.send("POST", "/configuracoes", "section=ia&llm_provider=openai&llm_extra_key=sk-%FF%FE&_csrf=" +
                                                           api->c.csrf(),
                            "application/x-www-form-urlencoded");
  EXPECT_EQ(broken.status, 400) << "not UTF-8";
  EXPECT_NE(broken.body.find("Texto inválido."), std::string::npos);
  EXPECT_EQ(all_settings(), before) << "nothing half-saved";
  EXPECT_EQ(text("SELECT llm_provider FROM clone_configs"), "ollama");
}

TEST_F(SettingsPage, CentralSendsNothingWithoutAddressAndToken) {
  EXPECT_EQ(save({{"section", "central"}, {"codigo_cliente", " CLI-7 "}, {"central_url", ""}, {"central_token", ""},
                  {"enviar_agora", "1"}}),
            N{"Não foi possível enviar: preencha o endereço e o token do painel central."});
  EXPECT_EQ(setting("codigo_cliente"), "CLI-7");

  EXPECT_EQ(save({{"section", "central"}, {"codigo_cliente", "CLI-7"}, {"central_url", "ftp://painel"},
                  {"central_token", "tok"}}),
            N{"Endereço do painel central inválido: use um endereço que comece com http:// ou https://."});
  EXPECT_EQ(setting("central_url"), "");

  const std::string token = "token-do-painel-central-9999";
  EXPECT_EQ(save({{"section", "central"}, {"codigo_cliente", "CLI-7"}, {"central_url", "http://127.0.0.1:9"},
                  {"central_token", token}}),
            N{"Painel central atualizado."});
  EXPECT_EQ(setting("central_token"), token);
  EXPECT_EQ(page().find(token), std::string::npos);
  auto sent = save({{"section", "central"}, {"codigo_cliente", "CLI-7"}, {"central_url", "http://127.0.0.1:9"},
                    {"enviar_agora", "1"}});
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].rfind("Não foi possível enviar: ", 0), 0u) << sent[0];
  EXPECT_EQ(setting("central_token"), token) << "an empty token field keeps the saved one";
}

TEST_F(SettingsPage, UnknownSectionAndGates) {
  EXPECT_EQ(save({{"section", "nada"}}), N{"Seção desconhecida."});
  // A form without the session's token changes nothing.
  ts::Client other(proc->base());
  other.fetch_csrf("/configuracoes");
  auto r = other.post_form("/configuracoes", {{"section", "aparencia"}, {"accent", "#123456"}});
  EXPECT_EQ(r.status, 302);
  EXPECT_NE(setting("accent"), "#123456");
}

TEST(SettingsPageServer, AdminOnlyAndNoAvatarWithoutSession) {
  ts::TempDir home;
  Process p(Process::Mode::server, home.path);
  ASSERT_TRUE(p.up()) << p.err();
  ts::Client c(p.base());
  auto r = c.get("/configuracoes");
  EXPECT_EQ(r.status, 302) << "signed out: to the sign-in page";
  EXPECT_EQ(c.get("/api/user/avatar").status, 401);
  EXPECT_EQ(c.post_json("/api/configuracoes/ia/testar", "{}").status, 401) << "the AI test is behind the same gate";
}

}  // namespace
