// The central panel on the real server: the ingest's gate and limits, the page, and a
// desktop installation's sender reaching it.
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/support.h"

namespace {

using nlohmann::json;
using ts::Client;
using ts::Process;
using ts::Reply;

// These tests start real server and desktop processes on temporary homes, talk to them over HTTP
// and then read the SQLite files directly to see what was kept. The fixture shares one server,
// started with the token below, and empties the snapshot table before each of its tests, so row
// counts start from zero. The two tests outside the fixture start their own processes because they
// need another environment: one a server without a token, the other a server plus two desktops.
// Snapshots enter through the ingest endpoint, by a direct call or from a desktop's timer, and
// leave through the table or the panel page.
constexpr const char* k_token = "token-do-painel-central-42";

// Returns the first column of the first row as text. No row, a NULL and an empty text come back as
// "" alike, so a check that must tell them apart has to use COUNT(*). The busy timeout makes the
// query wait up to 5 s for a lock, since a running process has the same file open.
std::string sql1(const std::string& db, const std::string& q) {
  SQLite::Database d(db, SQLite::OPEN_READWRITE);
  d.exec("PRAGMA busy_timeout = 5000");
  SQLite::Statement s(d, q);
  if (!s.executeStep() || s.getColumn(0).isNull()) return "";
  return s.getColumn(0).getString();
}

class Central : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    home = new ts::TempDir();
    proc = new Process(Process::Mode::server, home->path, {{"CENTRAL_TOKEN", k_token}});
  }
  static void TearDownTestSuite() {
    // The process goes first: its database lies inside the temporary directory that home owns.
    delete proc;
    delete home;
  }
  void SetUp() override {
    // A failed assertion in SetUp makes GoogleTest skip the test body, so a server that did not
    // start is reported once with its output.
    ASSERT_TRUE(proc->up()) << proc->out() << proc->err();
    SQLite::Database d(proc->db_path(), SQLite::OPEN_READWRITE);
    // Tests share the server and its file; without this, the exact counts they expect would depend
    // on the order they run in.
    d.exec("DELETE FROM central_snapshots");
  }
  // An empty authorization sends no header at all rather than an empty one. Each call uses a new
  // Client, so no cookie passes from one call to the next.
  static Reply ingest(const std::string& body, const std::string& authorization = std::string("Bearer ") + k_token) {
    Client c(proc->base());
    ts::Env headers;
    if (!authorization.empty()) headers["Authorization"] = authorization;
    return c.send("POST", "/api/central/ingest", body, "application/json", headers);
  }
  static std::string rows() { return sql1(proc->db_path(), "SELECT COUNT(*) FROM central_snapshots"); }

  static ts::TempDir* home;
  static Process* proc;
};
ts::TempDir* Central::home = nullptr;
Process* Central::proc = nullptr;

TEST_F(Central, IngestRefusesWithoutTheTokenAndStoresNothing) {
  // A body that is valid by itself, so the 401 cases can fail only because of the header. The 400
  // cases turn it round: the right header with a bad body.
  const std::string good = R"({"install_id":"i1","codigo_cliente":"C1"})";
  struct Case {
    const char* name;
    std::string authorization;
    std::string body;
    int status;
    const char* answer;
  } cases[] = {
      {"no header", "", good, 401, R"({"error":"não autorizado"})"},
      {"wrong token", "Bearer outro", good, 401, R"({"error":"não autorizado"})"},
      {"token without the scheme", k_token, good, 401, R"({"error":"não autorizado"})"},
      {"scheme in lower case", std::string("bearer ") + k_token, good, 401, R"({"error":"não autorizado"})"},
      {"token with a trailing blank", std::string("Bearer ") + k_token + " ", good, 401, R"({"error":"não autorizado"})"},
      {"a prefix of the token", "Bearer token-do-painel", good, 401, R"({"error":"não autorizado"})"},
      {"not JSON", std::string("Bearer ") + k_token, "isto não é json", 400,
       R"({"error":"install_id e codigo_cliente obrigatórios"})"},
      {"not an object", std::string("Bearer ") + k_token, "[1,2]", 400,
       R"({"error":"install_id e codigo_cliente obrigatórios"})"},
      {"blank identity", std::string("Bearer ") + k_token, R"({"install_id":"  ","codigo_cliente":"C1"})", 400,
       R"({"error":"install_id e codigo_cliente obrigatórios"})"},
      {"no customer code", std::string("Bearer ") + k_token, R"({"install_id":"i1"})", 400,
       R"({"error":"install_id e codigo_cliente obrigatórios"})"},
  };
  // Both status and exact body are compared, so the six bad headers must get the same answer, with
  // no hint of how close the token was.
  for (const auto& k : cases) {
    auto r = ingest(k.body, k.authorization);
    EXPECT_EQ(r.status, k.status) << k.name;
    EXPECT_EQ(r.body, k.answer) << k.name;
  }
  // Checked once after the ten refusals: a single stored row would show here.
  EXPECT_EQ(rows(), "0");

  // Over 1 MiB: refused before it is read as a snapshot.
  std::string big = R"({"install_id":"grande","codigo_cliente":"C1","x":")" + std::string(1 << 20, 'a') + "\"}";
  // The filler alone is 1,048,576 bytes, so the JSON around it takes the body past the limit
  // whatever the identifiers are.
  auto r = ingest(big);
  EXPECT_EQ(r.status, 413);
  EXPECT_NE(r.body.find("\"error\""), std::string::npos);
  EXPECT_EQ(rows(), "0");
  // Just under the limit is taken.
  std::string fits = R"({"install_id":"quase","codigo_cliente":"C1","x":")";
  // Fills up to the exact size, leaving 2 bytes for the closing quote and brace. The text before
  // the filler has 49 bytes, so 1,048,576 - 49 - 2 = 1,048,525 letters are added. A body of
  // exactly 1 MiB is therefore accepted: the limit is inclusive.
  fits += std::string((1 << 20) - fits.size() - 2, 'a') + "\"}";
  ASSERT_EQ(fits.size(), size_t(1 << 20));
  EXPECT_EQ(ingest(fits).status, 200);
}

TEST_F(Central, IngestStoresTheLatestSnapshotOfEachInstallation) {
  // A page's session with a CSRF token does not stop a machine's call.
  Client browser(proc->base());
  // Gives the client a session cookie and a token, but the call below sends only the bearer header
  // and no CSRF token.
  browser.fetch_csrf("/login");
  auto r = browser.send("POST", "/api/central/ingest",
                        R"({"install_id":" i1 ","codigo_cliente":"C1","empresa":"","metricas":{"leads_total":3}})",
                        "application/json", {{"Authorization", std::string("Bearer ") + k_token}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"ok":true})");
  // The blanks around the identifier are trimmed and an empty company name becomes "Empresa".
  // Joining with || also catches a NULL column, because the whole result would then be NULL and
  // read as "".
  EXPECT_EQ(sql1(proc->db_path(), "SELECT install_id || '/' || codigo_cliente || '/' || empresa FROM central_snapshots"),
            "i1/C1/Empresa");
  // Nested metrics survive in the stored payload, beside the columns taken out of it.
  EXPECT_EQ(json::parse(sql1(proc->db_path(), "SELECT payload FROM central_snapshots"))["metricas"]["leads_total"], 3);

  std::string long_name;
  // Each "é" takes two bytes in UTF-8, so the name has 200 characters in 400 bytes.
  for (int i = 0; i < 200; ++i) long_name += "é";
  ingest(json{{"install_id", "i1"}, {"codigo_cliente", "C2"}, {"empresa", long_name}}.dump());
  // Still one row: this "i1" meets the earlier " i1 " only because that one was stored trimmed.
  // The later snapshot replaces it, customer code included.
  EXPECT_EQ(rows(), "1");
  EXPECT_EQ(sql1(proc->db_path(), "SELECT codigo_cliente FROM central_snapshots"), "C2") << "the later code";
  // SQLite's length() counts characters of a text. The 120 here means the name is cut by
  // characters; a cut at 120 bytes would leave 60.
  EXPECT_EQ(sql1(proc->db_path(), "SELECT length(empresa) FROM central_snapshots"), "120");
}

TEST_F(Central, PanelConsolidatesForTheSuperadmin) {
  // The account is made by the command line program on the database of the server that is already
  // running.
  auto made = ts::run({ts::exe(), "crm_db", "criar-superadmin", "Raiz", "raiz@central.test", "raiz-do-painel-1"},
                      {{"DB_PATH", proc->db_path()}});
  ASSERT_EQ(made.status, 0) << made.out << made.err;
  // A failed ASSERT inside a lambda leaves only the lambda, so the test goes on and the page
  // checks below fail as well.
  auto post = [](const json& j) { ASSERT_EQ(ingest(j.dump()).status, 200) << j.dump(); };
  post({{"install_id", "i1"}, {"codigo_cliente", "ACME"}, {"empresa", "Loja Um"},
        {"metricas", {{"ticket_medio", 100}, {"leads_ganhos", 1}, {"leads_30d", 12}, {"leads_30d_ant", 8}}},
        {"por_mes", {{{"mes", "2025-03"}, {"total", 5}}}}});
  post({{"install_id", "i2"}, {"codigo_cliente", "ACME"}, {"empresa", "Loja Dois"},
        {"metricas", {{"ticket_medio", 200}, {"leads_ganhos", 3}}},
        {"por_mes", {{{"mes", "2025-01"}, {"total", 2}}, {{"mes", "2025-02"}, {"total", 7}}}}});
  post({{"install_id", "i3"}, {"codigo_cliente", "ZETA"}, {"empresa", "Outra"}, {"metricas", {{"leads_ganhos", 0}}}});

  Client c(proc->base());
  c.fetch_csrf("/login");
  ASSERT_EQ(c.post_form("/login", {{"_csrf", c.csrf()}, {"email", "raiz@central.test"}, {"password", "raiz-do-painel-1"}})
                .header("Location"),
            "/projects");
  auto page = c.get("/central");
  ASSERT_EQ(page.status, 200);
  const std::string& b = page.body;
  // Each average ticket is weighted by its won leads: (100 × 1 + 200 × 3) / 4 = 175. A plain mean
  // of the two would show 150.
  EXPECT_NE(b.find("R$ 175,00"), std::string::npos) << "weighted ticket";
  // Only the first installation reports these windows: (12 - 8) / 8 = 50 %. Installations without
  // the fields add nothing.
  EXPECT_NE(b.find("+50,0% sobre os 30 dias anteriores"), std::string::npos) << "lead growth";
  // March was sent first and January and February later by another installation, so calendar order
  // must come from the page merging and sorting the months.
  const auto jan = b.find("data-mes=\"2025-01\""), feb = b.find("data-mes=\"2025-02\""), mar = b.find("data-mes=\"2025-03\"");
  ASSERT_NE(jan, std::string::npos);
  EXPECT_LT(jan, feb);
  EXPECT_LT(feb, mar);
  // The second installation has 3 won leads against 1, and comes first although it was sent later.
  EXPECT_LT(b.find("data-install=\"i2\""), b.find("data-install=\"i1\"")) << "most won first";

  auto acme = c.get("/central?cliente=ACME").body;
  EXPECT_NE(acme.find("<option value=\"ACME\" selected>"), std::string::npos);
  EXPECT_EQ(acme.find("data-install=\"i3\""), std::string::npos);
  // An unknown code is no error: the page opens with an empty list, and the selector is still
  // built from the stored codes.
  auto none = c.get("/central?cliente=NINGUEM").body;
  EXPECT_NE(none.find("Nenhuma instalação"), std::string::npos);
  EXPECT_NE(none.find("<option value=\"ZETA\">"), std::string::npos) << "every code stays in the selector";

  // Without a session the page is a sign-in redirect.
  EXPECT_EQ(Client(proc->base()).get("/central").header("Location"), "/login");
}

TEST(CentralOff, WithoutATokenTheIngestIsOff) {
  ts::TempDir home;
  Process p(Process::Mode::server, home.path);
  ASSERT_TRUE(p.up()) << p.err();
  Client c(p.base());
  // The header is exactly "Bearer " plus nothing, which a plain comparison with an unset token
  // would take as a match. The 503 shows that a missing token switches the endpoint off before
  // that.
  auto r = c.send("POST", "/api/central/ingest", R"({"install_id":"i1","codigo_cliente":"C1"})", "application/json",
                  {{"Authorization", "Bearer "}});
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, R"({"error":"central não habilitada"})");
  EXPECT_EQ(sql1(p.db_path(), "SELECT COUNT(*) FROM central_snapshots"), "0");
}

// A desktop installation with the central panel set up sends its snapshot from its
// background round, and records the outcome where the settings page shows it.
TEST(CentralSender, DesktopRoundReachesTheCentralServer) {
  // Declared before the process, so it is destroyed after it.
  ts::TempDir server_home;
  Process server(Process::Mode::server, server_home.path, {{"CENTRAL_TOKEN", k_token}});
  ASSERT_TRUE(server.up()) << server.err();

  // Prepares the desktop's settings before its process starts. Only app_settings is created here;
  // the program has to add the rest of its tables to a file that already exists.
  auto desktop_with = [](const ts::TempDir& home, const std::string& central_url, const std::string& token) {
    const std::string dir = home.path + "/.local/share/Brenvo";
    std::filesystem::create_directories(dir);
    SQLite::Database d(dir + "/brenvo.db", SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    d.exec("CREATE TABLE app_settings (key TEXT PRIMARY KEY, value TEXT NOT NULL DEFAULT '', "
           "updated_at TEXT NOT NULL DEFAULT (datetime('now')))");
    SQLite::Statement ins(d, "INSERT INTO app_settings (key, value) VALUES (?, ?)");
    // The first pair spells out its type because bare braces give the loop nothing to deduce it
    // from.
    for (auto [k, v] : {std::pair<std::string, std::string>{"central_url", central_url}, {"central_token", token},
                        {"codigo_cliente", "LOJA-7"}, {"company_name", "Padaria Sol"}}) {
      ins.bind(1, k);
      ins.bind(2, v);
      ins.exec();
      // SQLite refuses new bindings on a statement that has been stepped and not reset.
      ins.reset();
    }
  };
  // Polls for about 10 s: up to 100 checks with 100 ms between them. On success the condition runs
  // once more for the return value, so it must be repeatable.
  auto wait_for = [](const std::function<bool()>& done) {
    for (int i = 0; i < 100 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return done();
  };

  // The first round comes after 90 s, 1 s at this scale.
  ts::TempDir home;
  // The address ends in a slash here and has none for the second desktop; both forms must reach
  // the endpoint.
  desktop_with(home, server.base() + "/", k_token);
  Process desktop(Process::Mode::desktop, home.path, {{"BRENVO_TIMER_SCALE", "90"}});
  ASSERT_TRUE(desktop.up()) << desktop.err();
  ASSERT_TRUE(wait_for([&] { return sql1(server.db_path(), "SELECT COUNT(*) FROM central_snapshots") == "1"; }))
      << desktop.out();
  EXPECT_EQ(sql1(server.db_path(), "SELECT codigo_cliente || '/' || empresa FROM central_snapshots"), "LOJA-7/Padaria Sol");
  const json payload = json::parse(sql1(server.db_path(), "SELECT payload FROM central_snapshots"));
  // The settings written above hold no install id, so the desktop must have made one, sent it and
  // kept it.
  EXPECT_EQ(payload["install_id"], sql1(desktop.db_path(), "SELECT value FROM app_settings WHERE key = 'central_install_id'"));
  EXPECT_EQ(payload["metricas"]["usuarios"], 1.0) << "the local owner";
  for (const char* k : {"leads_total", "ticket_medio", "clone_confianca", "receita_estimada"})
    EXPECT_TRUE(payload["metricas"].contains(k)) << k;
  EXPECT_TRUE(payload["por_etapa"].is_array());
  // Needs its own wait: the server stores the row before the desktop has read the reply and noted
  // the time of sending.
  ASSERT_TRUE(wait_for([&] { return !sql1(desktop.db_path(), "SELECT value FROM app_settings WHERE key = 'central_ultimo_envio'").empty(); }));
  // Either no row or an empty value passes, since sql1 returns "" for both.
  EXPECT_EQ(sql1(desktop.db_path(), "SELECT value FROM app_settings WHERE key = 'central_ultimo_erro'"), "");
  EXPECT_EQ(desktop.out().find(k_token), std::string::npos) << "the token is never printed";

  // A wrong token: the central's refusal is recorded, nothing stored.
  ts::TempDir home2;
  desktop_with(home2, server.base(), "token-errado");
  Process refused(Process::Mode::desktop, home2.path, {{"BRENVO_TIMER_SCALE", "90"}});
  ASSERT_TRUE(refused.up()) << refused.err();
  ASSERT_TRUE(wait_for([&] {
    return !sql1(refused.db_path(), "SELECT value FROM app_settings WHERE key = 'central_ultimo_erro'").empty();
  })) << refused.out();
  EXPECT_EQ(sql1(refused.db_path(), "SELECT value FROM app_settings WHERE key = 'central_ultimo_erro'"),
            "o painel central respondeu 401: não autorizado");
  // COUNT(*) instead of the value shows that the row does not exist at all.
  EXPECT_EQ(sql1(refused.db_path(), "SELECT COUNT(*) FROM app_settings WHERE key = 'central_ultimo_envio'"), "0");
  EXPECT_NE(refused.out().find("[telemetria] erro: o painel central respondeu 401"), std::string::npos);
  EXPECT_EQ(refused.out().find("token-errado"), std::string::npos);
  // The first desktop is still running, but its later rounds replace its own row, so the count
  // stays at 1.
  EXPECT_EQ(sql1(server.db_path(), "SELECT COUNT(*) FROM central_snapshots"), "1");
}

}  // namespace
