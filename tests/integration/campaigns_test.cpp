// Campaigns on the real executable with a stand-in gateway and fast timers: creating
// them (checks, clamps, media), their actions and listings, the immediate blast against
// pause, cancel and the engine, another company's number, and a kill during a campaign.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <SQLiteCpp/SQLiteCpp.h>
#include <nlohmann/json.hpp>

#include "fakes/fake_server.h"
#include "support/suite.h"
#include "support/support.h"

namespace {

using nlohmann::json;
using ts::Process;

constexpr const char* k_interrompido_inicio = "Envio interrompido: o programa foi fechado durante este envio.";

// A multipart/form-data body: text fields and at most one file.
struct Multipart {
  std::string boundary = "----brenvo-teste-7d1f";
  std::string body;
  Multipart& field(const std::string& name, const std::string& value) {
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
    return *this;
  }
  Multipart& file(const std::string& name, const std::string& filename, const std::string& content) {
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"; filename=\"" + filename +
            "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + content + "\r\n";
    return *this;
  }
  std::string done() const { return body + "--" + boundary + "--\r\n"; }
  std::string type() const { return "multipart/form-data; boundary=" + boundary; }
};

// Polls for up to 30 s.
template <typename F>
bool eventually(F&& ok) {
  for (int i = 0; i < 1500; ++i) {
    if (ok()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return ok();
}

// The gateway knows every number; sends succeed unless a test scripts otherwise.
void script_gateway(fakes::FakeServer& gw) {
  gw.on("POST", "/chat/whatsappNumbers/*", [](const fakes::Recorded& r) {
    auto digits = json::parse(r.body)["numbers"][0].get<std::string>();
    return fakes::json(R"([{"exists":true,"jid":")" + digits + R"(@s.whatsapp.net"}])");
  });
  gw.reply("POST", "/message/*", fakes::json(R"({"key":{"id":"BAE5"}})", 201));
}

// How many texts each number received.
std::map<std::string, int> texts_by_number(const fakes::FakeServer& gw) {
  std::map<std::string, int> out;
  for (const auto& r : gw.requests("POST", "/message/sendText/*")) ++out[json::parse(r.body)["number"].get<std::string>()];
  return out;
}

class Campaigns : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    gw = new fakes::FakeServer();
    script_gateway(*gw);
    home = new ts::TempDir();
    proc = new Process(Process::Mode::desktop, home->path,
                       {{"EVOLUTION_URL", gw->base_url()}, {"EVOLUTION_APIKEY", "chave-campanhas-0a1b2c"},
                        {"BRENVO_TIMER_SCALE", "1000"}});
    if (!proc->up()) return;
    auto d = db();
    d.exec("INSERT INTO crm_project_instances (project_id, instance_name, display_name) VALUES (1, 'vendas', 'Vendas')");
  }
  static void TearDownTestSuite() {
    delete proc;
    delete home;
    delete gw;
  }
  void SetUp() override {
    ASSERT_TRUE(proc->up()) << proc->out() << proc->err();
    api = std::make_unique<ts::Api>(proc->base(), "/projects/1/kanban");
  }

  static SQLite::Database db() {
    SQLite::Database d(proc->db_path(), SQLite::OPEN_READWRITE);
    d.setBusyTimeout(5000);
    return d;
  }
  static long long scalar(const std::string& sql) { return db().execAndGet(sql).getInt64(); }
  static std::string text(const std::string& sql) {
    auto d = db();
    auto v = d.execAndGet(sql);
    return v.isNull() ? "<null>" : v.getString();
  }
  ts::Reply create(const Multipart& m) {
    return api->c.send("POST", "/api/projects/1/campanhas", m.done(), m.type(), api->hdr());
  }
  static size_t media_files() {
    const std::string dir = std::filesystem::path(proc->db_path()).parent_path().string() + "/midia";
    if (!std::filesystem::exists(dir)) return 0;
    return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(dir), {}));
  }
  // Blasts and campaigns that must not be served while a test looks at them.
  static void stop_all() { db().exec("UPDATE blast_campaigns SET status = 'canceled' WHERE status = 'running'"); }

  static inline fakes::FakeServer* gw = nullptr;
  static inline ts::TempDir* home = nullptr;
  static inline Process* proc = nullptr;
  std::unique_ptr<ts::Api> api;
};

TEST_F(Campaigns, ThePageOffersTheProjectsNumbers) {
  auto r = api->c.get("/projects/1/disparo");
  ASSERT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("<option value=\"vendas\">Vendas</option>"), std::string::npos);
  EXPECT_NE(r.body.find("href=\"/projects/1/disparo\" aria-current=\"page\""), std::string::npos);
  EXPECT_EQ(r.body.find("Em breve"), std::string::npos);
  EXPECT_EQ(api->c.get("/projects/999999/disparo").header("Location"), "/projects");
}

TEST_F(Campaigns, RefusedRequestsStoreNothingAndLeaveNoFile) {
  const std::string png = "\x89PNG\r\n\x1a\nimagem";
  struct Case {
    const char* name;
    std::map<std::string, std::string> fields;
    std::string filename, content;
    int status;
    std::string error;
  } cases[] = {
      {"no sender", {{"phones", "11999999999"}, {"message", "Oi"}}, "", "", 400, "Escolha o número remetente."},
      {"a number not linked to the project",
       {{"instance", "outra"}, {"phones", "11999999999"}, {"message", "Oi"}}, "", "", 403,
       "sem acesso a esta instância"},
      {"no valid number", {{"instance", "vendas"}, {"phones", "999999999\n123"}, {"message", "Oi"}}, "", "", 400,
       "Nenhum número válido na lista."},
      {"days not a whole number, with a file",
       {{"instance", "vendas"}, {"phones", "11999999999"}, {"dias", "3,5"}}, "a.png", png, 400,
       "O campo dias deve ser um número inteiro."},
      {"huge delay", {{"instance", "vendas"}, {"phones", "11999999999"}, {"message", "Oi"},
                      {"delay_max", "99999999999999999999999"}}, "", "", 400,
       "O campo delay_max deve ser um número inteiro."},
      {"window the wrong way round",
       {{"instance", "vendas"}, {"phones", "11999999999"}, {"message", "Oi"}, {"hora_inicio", "19:00"},
        {"hora_fim", "08:00"}}, "", "", 400, "O horário de início (hora_inicio) deve vir antes do fim (hora_fim)."},
      {"window end no time", {{"instance", "vendas"}, {"phones", "11999999999"}, {"message", "Oi"},
                              {"hora_fim", "6 da tarde"}}, "", "", 400, "O campo hora_fim deve ser um horário HH:MM."},
      {"start that is no date", {{"instance", "vendas"}, {"phones", "11999999999"}, {"message", "Oi"},
                                 {"inicia_em", "amanhã cedo"}}, "", "", 400,
       "O campo inicia_em deve ser uma data e hora (AAAA-MM-DDTHH:MM)."},
      {"message of 100 KB", {{"instance", "vendas"}, {"phones", "11999999999"}, {"message", std::string(100000, 'a')}},
       "", "", 400, "A mensagem pode ter no máximo 4096 caracteres."},
      {"refused type", {{"instance", "vendas"}, {"phones", "11999999999"}}, "programa.exe", "MZ", 400,
       "Tipo de arquivo não permitido. Envie imagem, vídeo, áudio ou PDF."},
      {"renamed extension", {{"instance", "vendas"}, {"phones", "11999999999"}}, "foto.PNG", "MZ\x90 program", 400,
       "O conteúdo do arquivo não é do tipo que a extensão .png diz."},
      {"media address that is no web address",
       {{"instance", "vendas"}, {"phones", "11999999999"}, {"media_url", "/etc/passwd"}}, "", "", 400,
       "O endereço da mídia deve começar com http:// ou https://."},
      {"neither message nor media", {{"instance", "vendas"}, {"phones", "11999999999"}, {"message", "   "}}, "", "",
       400, "Escreva a mensagem ou anexe uma mídia."},
  };
  for (const auto& c : cases) {
    Multipart m;
    for (const auto& [k, v] : c.fields) m.field(k, v);
    if (!c.filename.empty()) m.file("media_file", c.filename, c.content);
    auto r = create(m);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_EQ(json::parse(r.body, nullptr, false).value("error", ""), c.error) << c.name;
  }
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM blast_campaigns"), 0);
  EXPECT_EQ(media_files(), 0u);
}

TEST_F(Campaigns, CreationClampsItsFieldsStoresTheFileAndPlansPerDay) {
  std::string hundred;
  for (int i = 0; i < 100; ++i) hundred += "(11) 98888-" + std::to_string(1000 + i) + "\n";
  struct Case {
    const char* name;
    std::map<std::string, std::string> fields;
    long long por_dia;
    std::string stored;  // dias|limite_diario|delay_min|delay_max
  } cases[] = {
      {"100 over 4 days", {{"dias", "4"}}, 25, "4|0|20|45"},
      {"fixed ceiling", {{"dias", "4"}, {"limite_diario", "30"}}, 30, "4|30|20|45"},
      {"days 0 and a short wait", {{"dias", "0"}, {"delay_min", "2"}, {"delay_max", "1"}}, 100, "1|0|5|5"},
      {"days 90, negative ceiling", {{"dias", "90"}, {"limite_diario", "-3"}}, 2, "60|0|20|45"},
  };
  for (const auto& c : cases) {
    Multipart m;
    m.field("instance", " vendas ").field("phones", hundred).field("message", "Oi {{first_name}}");
    for (const auto& [k, v] : c.fields) m.field(k, v);
    auto r = create(m);
    ASSERT_EQ(r.status, 200) << c.name << ": " << r.body;
    auto b = json::parse(r.body);
    EXPECT_EQ(b["total"], 100) << c.name;
    EXPECT_EQ(b["por_dia"], c.por_dia) << c.name;
    const std::string id = std::to_string(b["campaign_id"].get<long long>());
    EXPECT_EQ(text("SELECT dias || '|' || limite_diario || '|' || delay_min || '|' || delay_max || '|' || status || "
                   "'|' || instance FROM blast_campaigns WHERE id = " + id),
              c.stored + "|running|vendas")
        << c.name;
    stop_all();
  }
  // A PDF without a kind is stored as an image, under a new random name; the address goes.
  Multipart m;
  m.field("instance", "vendas").field("phones", "11999990000").field("media_url", "https://x.com.br/a.png");
  m.file("media_file", "Tabela de Preços.PDF", "%PDF-1.4 tabela");
  auto r = create(m);
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string id = std::to_string(json::parse(r.body)["campaign_id"].get<long long>());
  stop_all();
  const std::string file = text("SELECT media_arquivo FROM blast_campaigns WHERE id = " + id);
  EXPECT_TRUE(file.size() == 36 && file.substr(32) == ".pdf" &&
              file.find_first_not_of("0123456789abcdef") == 32)
      << file;
  EXPECT_EQ(text("SELECT media_tipo || '|' || COALESCE(media_url, '<none>') FROM blast_campaigns WHERE id = " + id),
            "image|<none>");
  EXPECT_EQ(ts::read_file(std::filesystem::path(proc->db_path()).parent_path().string() + "/midia/" + file),
            "%PDF-1.4 tabela");
  const std::string name = text("SELECT name FROM blast_campaigns WHERE id = " + id);
  // "Campanha dd/mm HH:MM"
  std::string shape = name;
  for (char& ch : shape)
    if (ch >= '0' && ch <= '9') ch = '9';
  EXPECT_EQ(shape, "Campanha 99/99 99:99") << name;
}

TEST_F(Campaigns, LeadsOfAStageWithoutThoseWhoOptedOut) {
  auto d = db();
  d.exec("INSERT INTO leads (phone, name, project_id, status, opt_out) VALUES ('5511977770001', 'Ana', 1, 'proposta', 0),"
         " ('5511977770002', 'Bia', 1, 'proposta', 1), ('5511977770003', 'Caio', 1, 'proposta', 0),"
         " ('5511977770004', 'Davi', 1, 'novo', 0)");
  auto who = api->post("/api/projects/1/campanhas/publico",
                       R"({"etapas":"proposta","phones":"11977770003\n11 97777 0009\nnão é número"})");
  ASSERT_EQ(who.status, 200) << who.body;
  auto w = json::parse(who.body);
  EXPECT_EQ(w["recebem"], 3) << "pasted 0003 and 0009, the stage's 0001 (0003 once)";
  EXPECT_EQ(w["opt_out"], 1);
  EXPECT_EQ(w["repetidos"], 1);
  EXPECT_EQ(w["linhas_ignoradas"], json::parse(R"(["não é número"])"));
  auto preview = api->post("/api/projects/1/campanhas/previa", R"({"etapas":"proposta","message":"Oi {{name}}!"})");
  EXPECT_TRUE(json::parse(preview.body)["texto"] == "Oi Ana!" || json::parse(preview.body)["texto"] == "Oi Caio!")
      << preview.body;

  Multipart m;
  m.field("instance", "vendas").field("etapas", "proposta").field("message", "Oi").field("phones", "");
  auto r = create(m);
  ASSERT_EQ(r.status, 200) << r.body;
  auto b = json::parse(r.body);
  stop_all();
  EXPECT_EQ(b["total"], 2);
  EXPECT_EQ(b["opt_out_excluidos"], 1);
  EXPECT_EQ(text("SELECT group_concat(phone) FROM blast_logs WHERE campaign_id = " + std::to_string(b["campaign_id"].get<long long>())),
            "5511977770001,5511977770003");
}

TEST_F(Campaigns, ActionsAndListings) {
  auto d = db();
  d.exec("DELETE FROM blast_logs; DELETE FROM blast_campaigns");
  d.exec("INSERT INTO crm_projects (id, name, company_id) VALUES (2, 'Outro', 1)");
  for (int i = 1; i <= 51; ++i)
    d.exec("INSERT INTO blast_campaigns (id, project_id, name, status) VALUES (" + std::to_string(i) + ", 1, 'C', 'done')");
  d.exec("INSERT INTO blast_campaigns (id, project_id, name, status) VALUES (900, 2, 'Alheia', 'paused')");
  d.exec("INSERT INTO blast_logs (campaign_id, phone, status) VALUES (51, '5511900000001', 'pending'), "
         "(51, '5511900000002', ''), (51, '5511900000003', 'sent')");
  struct Case {
    std::string path;
    int status;
    std::string body;
  } cases[] = {
      {"/api/projects/1/campanhas/51/pausar", 200, R"({"ok":true,"status":"paused"})"},
      {"/api/projects/1/campanhas/51/cancelar", 200, R"({"ok":true,"status":"canceled"})"},
      {"/api/projects/1/campanhas/51/apagar", 400, R"({"error":"ação desconhecida"})"},
      {"/api/projects/1/campanhas/900/retomar", 404, R"({"error":"nao encontrado"})"},
      {"/api/projects/1/campanhas/abc/retomar", 404, R"({"error":"nao encontrado"})"},
  };
  for (const auto& c : cases) {
    auto r = api->post(c.path, "{}");
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(json::parse(r.body), json::parse(c.body)) << c.path;
  }
  EXPECT_EQ(text("SELECT status FROM blast_campaigns WHERE id = 900"), "paused");
  auto list = json::parse(api->c.get("/api/projects/1/campanhas").body);
  ASSERT_EQ(list.size(), 30u);
  EXPECT_EQ(list[0]["id"], 51);
  EXPECT_EQ(list[0]["restantes"], 2);
  EXPECT_EQ(list[0]["status"], "canceled");
  EXPECT_EQ(json::parse(api->c.get("/api/projects/1/blast").body)["campaigns"].size(), 50u);
  auto st = api->c.get("/api/projects/1/blast/51/status");
  EXPECT_EQ(json::parse(st.body)["logs"].size(), 3u);
  EXPECT_EQ(json::parse(st.body)["logs"][0]["phone"], "5511900000001");
  EXPECT_EQ(api->c.get("/api/projects/1/blast/900/status").status, 404);
  d.exec("DELETE FROM blast_logs; DELETE FROM blast_campaigns");
}

// The page the single-message form leads to, redirects followed.
std::string after(ts::Api& api, const ts::Reply& r) {
  std::string to = r.header("Location"), body;
  for (int i = 0; i < 4 && !to.empty(); ++i) {
    auto next = api.c.get(to);
    to = next.header("Location");
    body = next.body;
  }
  return body;
}

TEST_F(Campaigns, TheSingleMessageFillsTheLeadsNameAndRecordsIt) {
  db().exec("INSERT INTO leads (phone, name, first_name) VALUES ('5511966660001', 'Rita Lopes', 'Rita')");
  auto r = api->form("/projects/1/disparo", {{"phone", "(11) 96666-0001"}, {"mensagem", " Oi {{first_name}}! "}});
  EXPECT_EQ(r.header("Location"), "/projects/1");
  EXPECT_NE(after(*api, r).find("Mensagem enviada."), std::string::npos);
  auto sent = gw->requests("POST", "/message/sendText/morvi");
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(json::parse(sent.back().body)["text"], "Oi Rita!");
  EXPECT_EQ(text("SELECT content || '|' || campaign_id FROM touches WHERE lead_id = (SELECT id FROM leads WHERE phone = "
                 "'5511966660001')"),
            "Oi Rita!|crm_manual_1");
  auto empty = api->form("/projects/1/disparo", {{"phone", "abc"}, {"mensagem", "Oi"}});
  EXPECT_NE(after(*api, empty).find("Telefone e mensagem obrigatórios."), std::string::npos);
  gw->enqueue("POST", "/message/sendText/morvi", fakes::json(R"({"error":"desconectado"})", 500));
  auto refused = api->form("/projects/1/disparo", {{"phone", "11966660001"}, {"mensagem", "Oi"}});
  EXPECT_NE(after(*api, refused).find("Erro ao enviar."), std::string::npos);
}

// A blast on a slow number, so that a test can act while it walks its list.
class Blasts : public Campaigns {
 protected:
  static void SetUpTestSuite() {
    Campaigns::SetUpTestSuite();
    if (!proc->up()) return;
    fakes::Reply slow = fakes::json("{}", 201);
    slow.delay = std::chrono::milliseconds(300);
    for (const char* name : {"lenta", "lenta2"}) {
      gw->reply("POST", std::string("/message/sendText/") + name, slow);
      db().exec(std::string("INSERT INTO crm_project_instances (project_id, instance_name) VALUES (1, '") + name + "')");
    }
  }
  long long blast(const std::string& instance, int n, int first) {
    json phones = json::array();
    for (int i = 0; i < n; ++i) phones.push_back("11 9" + std::to_string(60000000 + first + i));
    auto r = api->post("/api/projects/1/blast",
                       json{{"phones", phones}, {"message", "Oi"}, {"instance", instance}, {"delay_min", 5}, {"delay_max", 5}}
                           .dump());
    EXPECT_EQ(r.status, 200) << r.body;
    auto b = json::parse(r.body);
    EXPECT_EQ(b["total"], n);
    return b["campaign_id"].get<long long>();
  }
  static long long attempted(long long id) {
    return scalar("SELECT COUNT(*) FROM blast_logs WHERE campaign_id = " + std::to_string(id) +
                  " AND status IN ('sent', 'failed')");
  }
  static std::string status(long long id) { return text("SELECT status FROM blast_campaigns WHERE id = " + std::to_string(id)); }
  static void whole_day(long long id) {
    db().exec("UPDATE blast_campaigns SET hora_inicio = '00:00', hora_fim = '23:59' WHERE id = " + std::to_string(id));
  }
};

TEST_F(Blasts, PauseAndCancelStopTheBlastAndKeepTheUsersStatus) {
  for (const char* action : {"pausar", "cancelar"}) {
    const std::string want = std::string(action) == "pausar" ? "paused" : "canceled";
    const long long id = blast("lenta", 5, want == "paused" ? 0 : 100);
    ASSERT_TRUE(eventually([&] { return attempted(id) >= 1; }));
    auto r = api->post("/api/projects/1/campanhas/" + std::to_string(id) + "/" + action, "{}");
    ASSERT_EQ(r.status, 200) << r.body;
    // The sends under way when it came (the blast's, and the engine's, which serves every
    // running campaign) end; then another blast as slow walks its whole list while the
    // stopped one stays where it was.
    ASSERT_TRUE(eventually([&] {
      return scalar("SELECT COUNT(*) FROM blast_logs WHERE status = 'sending' AND campaign_id = " + std::to_string(id)) == 0;
    }));
    const long long stopped_at = attempted(id);
    const long long other = blast("lenta2", 5, want == "paused" ? 200 : 300);
    ASSERT_TRUE(eventually([&] { return status(other) == "done"; }));
    EXPECT_EQ(attempted(id), stopped_at) << action;
    EXPECT_LT(stopped_at, 5) << action;
    EXPECT_EQ(status(id), want) << action;
    EXPECT_EQ(text("SELECT COALESCE(finished_at, '<none>') FROM blast_campaigns WHERE id = " + std::to_string(id)),
              "<none>");
    if (want == "paused") {
      // Resuming hands the rest to the engine.
      whole_day(id);
      ASSERT_EQ(api->post("/api/projects/1/campanhas/" + std::to_string(id) + "/retomar", "{}").status, 200);
      ASSERT_TRUE(eventually([&] { return status(id) == "done"; }));
      EXPECT_EQ(attempted(id), 5);
    }
  }
  for (const auto& [number, n] : texts_by_number(*gw)) EXPECT_EQ(n, 1) << number;
}

TEST_F(Blasts, TheEngineAndTheBlastNeverSendOneNumberTwice) {
  const long long id = blast("vendas", 40, 1000);
  whole_day(id);  // the engine serves it as well, at every step
  ASSERT_TRUE(eventually([&] { return status(id) == "done"; }));
  EXPECT_EQ(scalar("SELECT sent FROM blast_campaigns WHERE id = " + std::to_string(id)), 40);
  auto texts = texts_by_number(*gw);
  for (int i = 0; i < 40; ++i) {
    const std::string number = "55119" + std::to_string(60001000 + i) + "@s.whatsapp.net";
    EXPECT_EQ(texts[number], 1) << number;
  }
}

TEST_F(Blasts, BlastChecks) {
  struct Case {
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {R"({"phones":["11999999999"],"message":"Oi","instance":"vendas","delay_min":"x"})", 400,
       "O campo delay_min deve ser um número inteiro."},
      {R"({"phones":[],"message":"Oi","instance":"vendas"})", 400, "phones, message e instance sao obrigatorios"},
      {R"({"phones":["11999999999"],"message":"  ","instance":"vendas"})", 400,
       "phones, message e instance sao obrigatorios"},
      {R"({"phones":["11999999999"],"message":"Oi","instance":"de-outro"})", 403, "sem acesso a esta instância"},
      {R"({"phones":["123","abc"],"message":"Oi","instance":"vendas"})", 400, "Nenhum numero valido"},
  };
  const long long before = scalar("SELECT COUNT(*) FROM blast_campaigns");
  for (const auto& c : cases) {
    auto r = api->post("/api/projects/1/blast", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(json::parse(r.body, nullptr, false).value("error", ""), c.error) << c.body;
  }
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM blast_campaigns"), before);
}

TEST(CampaignsServer, AnotherCompanysNumberIsRefused) {
  ts::TempDir home;
  const std::string dbp = home.file("server.db");
  ts::Env env = {{"DB_PATH", dbp}, {"HOME", home.path}};
  auto made = ts::run({ts::exe(), "crm_db", "criar-admin", "Ana Admin", "ana@example.com", "senha-forte-123"}, env);
  ASSERT_EQ(made.status, 0) << made.out << made.err;
  fakes::FakeServer gw;
  script_gateway(gw);
  Process proc(Process::Mode::server, home.path,
               {{"DB_PATH", dbp}, {"EVOLUTION_URL", gw.base_url()}, {"BRENVO_TIMER_SCALE", "1000"}});
  ASSERT_TRUE(proc.up()) << proc.err();
  ts::Client c(proc.base());
  c.fetch_csrf("/login");
  ASSERT_EQ(c.post_form("/login", {{"email", "ana@example.com"}, {"password", "senha-forte-123"}, {"_csrf", c.csrf()}})
                .status,
            302);
  c.fetch_csrf("/projects");
  ASSERT_EQ(c.post_form("/projects/new", {{"name", "Vendas"}, {"_csrf", c.csrf()}}).status, 302);
  long long pid = 0;
  {
    SQLite::Database d(dbp, SQLite::OPEN_READWRITE);
    d.setBusyTimeout(5000);
    pid = d.execAndGet("SELECT id FROM crm_projects WHERE name = 'Vendas'").getInt64();
    d.exec("INSERT INTO companies (id, name, email) VALUES (77, 'Concorrente', 'c@concorrente.com')");
    d.exec("INSERT INTO crm_projects (id, name, company_id) VALUES (700, 'Deles', 77)");
    d.exec("INSERT INTO crm_project_instances (project_id, instance_name) VALUES (700, 'deles'), (" +
           std::to_string(pid) + ", 'nosso')");
  }
  const std::string base = "/api/projects/" + std::to_string(pid);
  for (const char* instance : {"deles", "nosso"}) {
    Multipart m;
    m.field("instance", instance).field("phones", "11999999999").field("message", "Oi da campanha");
    m.field("hora_inicio", "00:00").field("hora_fim", "23:59");
    auto r = c.send("POST", base + "/campanhas", m.done(), m.type(), {{"X-CSRFToken", c.csrf()}});
    auto b = c.post_json(base + "/blast",
                         json{{"phones", {"11988888888"}}, {"message", "Oi do disparo"}, {"instance", instance}}.dump(),
                         {{"X-CSRFToken", c.csrf()}});
    if (std::string(instance) == "deles") {
      EXPECT_EQ(r.status, 403) << r.body;
      EXPECT_EQ(json::parse(r.body), json::parse(R"({"error":"sem acesso a esta instância"})"));
      EXPECT_EQ(b.status, 403) << b.body;
    } else {
      EXPECT_EQ(r.status, 200) << r.body;
      EXPECT_EQ(b.status, 200) << b.body;
    }
  }
  SQLite::Database d(dbp, SQLite::OPEN_READONLY);
  EXPECT_EQ(d.execAndGet("SELECT COUNT(*) FROM blast_campaigns WHERE instance = 'deles'").getInt64(), 0);
  // The server runs the engine too: the campaign is sent as well as the blast.
  ASSERT_TRUE(gw.wait_for("POST", "/message/sendText/nosso", 2, std::chrono::seconds(20)));
  std::set<std::string> texts;
  for (const auto& q : gw.requests("POST", "/message/sendText/nosso")) texts.insert(json::parse(q.body)["text"]);
  EXPECT_EQ(texts, (std::set<std::string>{"Oi da campanha", "Oi do disparo"}));
}

TEST(CampaignsRestart, AKillDuringASendNeitherRepeatsNorLosesANumber) {
  ts::TempDir home;
  fakes::FakeServer gw;
  std::mutex mu;
  int sends = 0;
  gw.on("POST", "/chat/whatsappNumbers/*", [](const fakes::Recorded& r) {
    auto digits = json::parse(r.body)["numbers"][0].get<std::string>();
    return fakes::json(R"([{"exists":true,"jid":")" + digits + R"(@s.whatsapp.net"}])");
  });
  gw.on("POST", "/message/sendText/*", [&](const fakes::Recorded&) {
    std::lock_guard<std::mutex> l(mu);
    fakes::Reply r = fakes::json("{}", 201);
    if (++sends == 4) r.delay = std::chrono::seconds(60);  // the program dies during this one
    return r;
  });
  ts::Env env{{"EVOLUTION_URL", gw.base_url()}, {"EVOLUTION_APIKEY", "chave-reinicio-1a2b3c"}, {"BRENVO_TIMER_SCALE", "1000"}};
  std::string numbers;
  for (int i = 0; i < 8; ++i) numbers += "11 95555-000" + std::to_string(i) + "\n";
  std::string db_path;
  {
    Process p(Process::Mode::desktop, home.path, env);
    ASSERT_TRUE(p.up()) << p.err();
    db_path = p.db_path();
    {
      SQLite::Database d(db_path, SQLite::OPEN_READWRITE);
      d.setBusyTimeout(5000);
      d.exec("INSERT INTO crm_project_instances (project_id, instance_name) VALUES (1, 'vendas')");
    }
    ts::Api api(p.base());
    Multipart m;
    m.field("instance", "vendas").field("phones", numbers).field("message", "Oi").field("hora_inicio", "00:00");
    m.field("hora_fim", "23:59").field("delay_min", "5").field("delay_max", "5");
    auto r = api.c.send("POST", "/api/projects/1/campanhas", m.done(), m.type(), api.hdr());
    ASSERT_EQ(r.status, 200) << r.body;
    ASSERT_TRUE(gw.wait_for("POST", "/message/sendText/vendas", 4, std::chrono::seconds(30)));
    p.signal(SIGKILL);
    p.wait_exit(10);
  }
  Process again(Process::Mode::desktop, home.path, env);
  ASSERT_TRUE(again.up()) << again.err();
  SQLite::Database d(db_path, SQLite::OPEN_READONLY);
  auto left = [&] { return d.execAndGet("SELECT COUNT(*) FROM blast_logs WHERE status NOT IN ('sent', 'failed')").getInt64(); };
  ASSERT_TRUE(eventually([&] { return left() == 0; })) << again.out();
  EXPECT_EQ(d.execAndGet("SELECT sent || '/' || failed FROM blast_campaigns").getString(), "7/1");
  const std::string err = d.execAndGet("SELECT error FROM blast_logs WHERE status = 'failed'").getString();
  EXPECT_EQ(err.rfind(k_interrompido_inicio, 0), 0u) << err;
  EXPECT_EQ(d.execAndGet("SELECT phone FROM blast_logs WHERE status = 'failed'").getString(), "5511955550003");
  auto texts = texts_by_number(gw);
  EXPECT_EQ(texts.size(), 8u);
  for (const auto& [number, n] : texts) EXPECT_EQ(n, 1) << number;
}

}  // namespace
