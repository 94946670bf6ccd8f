// `brenvo backup`, `brenvo restore` and /healthz against the real executable and real files.
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backup/backup.h"
#include "store/backup.h"
#include "store/crm_db.h"
#include "support/support.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Given to the server as WEBHOOK_SECRET and sent back by the senders in X-Webhook-Token, so both
// ends must use this one constant.
constexpr const char* k_secret = "segredo-do-webhook-123";

std::string scalar(const std::string& db, const std::string& sql) {
  SQLite::Database d(db, SQLite::OPEN_READONLY);
  SQLite::Statement q(d, sql);
  if (!q.executeStep()) return "<none>";
  return q.getColumn(0).isNull() ? "<null>" : q.getColumn(0).getString();
}

// Runs the real executable to completion with DB_PATH choosing the database it acts on, so one
// test can aim successive commands at different files.
ts::RunResult tool(const std::vector<std::string>& args, const std::string& db, const std::string& home) {
  std::vector<std::string> full{ts::exe()};
  full.insert(full.end(), args.begin(), args.end());
  return ts::run(full, {{"DB_PATH", db}, {"HOME", home}});
}

// The path the tool printed after `marker` on one of its lines.
std::string printed_path(const std::string& out, const std::string& marker) {
  auto at = out.find(marker);
  if (at == std::string::npos) return {};
  at += marker.size();
  // With no newline after the marker, find returns npos and the count stays huge; substr clamps
  // it, so the rest of the output is returned.
  return out.substr(at, out.find('\n', at) - at);
}

// Keeps only the permission bits. A failed stat gives -1, which equals no real mode, so a missing
// file fails the comparison.
int mode_of(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
}

// Four threads post webhooks while the backup command runs against the live database. Ids answered
// with 200 before the command starts must be in the copy; later ones may or may not be, so they
// are not checked.
TEST(Backup, TakenDuringABurstHoldsEveryMessageAnsweredBeforeItBegan) {
  ts::TempDir home;
  ts::Process p(ts::Process::Mode::server, home.path, {{"BV_LOCAL", "0"}, {"WEBHOOK_SECRET", k_secret}});
  ASSERT_TRUE(p.up()) << p.err();
  const std::string db = p.db_path();
  {
    SQLite::Database d(db, SQLite::OPEN_READWRITE);
    // The server has this file open too, so a write here may meet its lock; wait up to five
    // seconds instead of failing at once.
    d.setBusyTimeout(5000);
    // OR IGNORE accepts a company 1 that already exists. The project and the instance 'loja' below
    // hang from it, and the webhook bodies name that same instance.
    d.exec("INSERT OR IGNORE INTO companies (id, name, email, status) VALUES (1, 'Loja', 'l@x', 'active')");
    d.exec("INSERT INTO crm_projects (id, name, company_id) VALUES (1, 'Vendas', 1)");
    d.exec("INSERT INTO crm_project_instances (project_id, instance_name) VALUES (1, 'loja')");
  }
  // A media file beside the database gives the backup something to archive; the media path checked
  // at the end depends on it.
  fs::create_directories(fs::path(db).parent_path() / "midia");
  ts::write_file((fs::path(db).parent_path() / "midia" / "foto.jpg").string(), "jpeg");

  std::mutex mu;
  std::vector<std::string> answered;
  std::atomic<bool> stop{false};
  // Counts replies of any status, while answered takes only those with 200.
  std::atomic<int> sent{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t)
    senders.emplace_back([&, t] {
      ts::Client c(p.base());
      for (int i = 0; !stop; ++i) {
        // Thread number plus counter makes the id unique across the senders: thread 2 on its 18th
        // pass sends B-2-17.
        const std::string id = "B-" + std::to_string(t) + "-" + std::to_string(i);
        // The sender number cycles through 50 values, so messages pile up in a few conversations:
        // i = 73 gives 5511910000023.
        json body = {{"event", "messages.upsert"},
                     {"instance", "loja"},
                     {"data", {{"key", {{"remoteJid", "55119" + std::to_string(10000000 + i % 50) + "@s.whatsapp.net"}, {"id", id}}},
                               {"pushName", "Cliente"},
                               {"message", {{"conversation", "mensagem " + id}}}}}};
        auto r = c.send("POST", "/webhook/evolution", body.dump(), "application/json", {{"X-Webhook-Token", k_secret}});
        ++sent;
        if (r.status == 200) {
          // The id is recorded only after the reply has arrived, and under the lock because four
          // threads append to the same vector.
          std::lock_guard<std::mutex> lock(mu);
          answered.push_back(id);
        }
      }
    });
  while (sent < 100) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  std::vector<std::string> before;
  {
    // This snapshot must be taken before the backup command starts. Ids added afterwards were
    // answered during the copy and carry no promise of being in it.
    std::lock_guard<std::mutex> lock(mu);
    before = answered;
  }
  auto r = tool({"backup", home.path}, db, home.path);
  // Read before stop is set, so it covers only requests finished by the time the backup returned.
  const int sent_meanwhile = sent;
  stop = true;
  // Join before the first ASSERT that follows: a failed ASSERT returns from the test, and
  // destroying a joinable std::thread terminates the process.
  for (auto& s : senders) s.join();
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::string copy = printed_path(r.out, "[backup] banco copiado para ");
  ASSERT_FALSE(copy.empty()) << r.out;
  EXPECT_NE(r.out.find("verificado com integrity_check"), std::string::npos) << r.out;
  EXPECT_GT(sent_meanwhile, 100);

  EXPECT_EQ(scalar(copy, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(mode_of(copy), 0600);
  SQLite::Database d(copy, SQLite::OPEN_READONLY);
  size_t missing = 0;
  for (const auto& id : before) {
    SQLite::Statement q(d, "SELECT COUNT(*) FROM inbox WHERE msg_id = ?");
    q.bind(1, id);
    q.executeStep();
    // Exactly one row is required, so a duplicated message counts as a failure just as a lost one
    // does.
    if (q.getColumn(0).getInt() != 1) ++missing;
  }
  EXPECT_EQ(missing, 0u) << "of " << before.size();
  const std::string media = printed_path(r.out, "[backup] mídia copiada para ");
  EXPECT_TRUE(fs::is_regular_file(media)) << r.out;
  EXPECT_EQ(mode_of(media), 0600);
}

// Each case must exit with 1 and explain itself on stderr. The database is compared byte for byte
// only after all of them, so a change made by any case is caught.
TEST(Backup, BadDestinationsAndFilesAreRefusedAndTheDatabaseIsUntouched) {
  ts::TempDir home;
  const std::string db = home.file("brenvo.db");
  ASSERT_EQ(tool({"crm_db", "criar-superadmin", "Root", "root@x.com", "s3nha"}, db, home.path).status, 0);
  const std::string original = ts::read_file(db);

  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* says;
  };
  ts::write_file(home.file("texto.db"), "isto não é um banco");
  {
    SQLite::Database other(home.file("outro.db"), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    other.exec("CREATE TABLE fotos (id INTEGER)");
  }
  {
    SQLite::Database newer(home.file("novo.db"), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    // Has tables named like the program's own, unlike outro.db, so that the schema number one
    // above the current one is the reason expected for the refusal.
    newer.exec("CREATE TABLE crm_users (id INTEGER); CREATE TABLE companies (id INTEGER)");
    newer.exec("PRAGMA user_version = " + std::to_string(store::k_schema_version + 1));
  }
  // Keeps the SQLite header but ends in the middle of a page, since page sizes are powers of two
  // from 512 up and 5000 is no multiple of 512.
  std::string half = ts::read_file(db).substr(0, 5000);
  ts::write_file(home.file("cortado.db"), half);
  const Case cases[] = {
      {"missing folder", {"backup", home.file("nao/existe/copia.db")}, "A pasta de destino não existe"},
      {"not SQLite", {"restore", home.file("texto.db")}, "Não é um banco de dados SQLite"},
      {"truncated", {"restore", home.file("cortado.db")}, "banco de dados"},
      {"another program's", {"restore", home.file("outro.db")}, "não é um banco de dados do Brenvo"},
      {"newer schema", {"restore", home.file("novo.db")}, "versão mais nova do Brenvo"},
      {"absent file", {"restore", home.file("sumiu.db")}, "Arquivo não encontrado"},
  };
  for (const auto& c : cases) {
    auto r = tool(c.args, db, home.path);
    EXPECT_EQ(r.status, 1) << c.name << ": " << r.out << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << c.name << ": " << r.err;
  }
  EXPECT_EQ(ts::read_file(db), original);
  // A refused backup must not create the missing destination folder on its way to the error.
  EXPECT_FALSE(fs::exists(home.file("nao")));
}

TEST(Restore, RefusedWhileTheProgramRunsThenRestoresAnOlderFileThatMigratesOnStart) {
  ts::TempDir home;
  // An older file: the ledger and accounts tables only, none of the later columns or marks.
  const std::string old = home.file("antigo.db");
  ASSERT_EQ(tool({"crm_db", "criar-superadmin", "Root", "root@x.com", "s3nha"}, old, home.path).status, 0);
  // Confirms that the old file starts unmarked; otherwise the version check after the restart
  // would prove nothing about migration.
  ASSERT_EQ(scalar(old, "PRAGMA user_version"), "0");

  // Held by pointer so the process object can be destroyed before the restore and before a second
  // server starts on the same home.
  auto p = std::make_unique<ts::Process>(ts::Process::Mode::server, home.path, ts::Env{{"BV_LOCAL", "0"}});
  ASSERT_TRUE(p->up()) << p->err();
  const std::string db = p->db_path();
  ASSERT_EQ(tool({"crm_db", "criar-admin", "Atual", "atual@x.com", "s3nha"}, db, home.path).status, 0);

  auto r = tool({"restore", old}, db, home.path);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("está em uso pelo processo " + std::to_string(p->pid())), std::string::npos) << r.err;
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM crm_users WHERE email = 'atual@x.com'"), "1");

  // The restore is refused while the server lives, so it must have exited before the command is
  // tried again.
  p->signal(SIGTERM);
  p->wait_exit(20);
  p.reset();
  r = tool({"restore", old}, db, home.path);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::string aside = printed_path(r.out, "[restore] banco anterior guardado em ");
  ASSERT_FALSE(aside.empty()) << r.out;
  EXPECT_EQ(scalar(aside, "SELECT COUNT(*) FROM crm_users WHERE email = 'atual@x.com'"), "1");
  EXPECT_EQ(mode_of(db), 0600);
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM crm_users WHERE email = 'atual@x.com'"), "0");

  ts::Process again(ts::Process::Mode::server, home.path, {{"BV_LOCAL", "0"}});
  ASSERT_TRUE(again.up()) << again.err();
  EXPECT_EQ(scalar(db, "SELECT email FROM crm_users WHERE role = 'superadmin'"), "root@x.com");
  EXPECT_EQ(scalar(db, "PRAGMA user_version"), std::to_string(store::k_schema_version));
}

TEST(Backup, RotationKeepsTheSevenNewestDaysAndFourWeeksBeforeThem) {
  ts::TempDir dir;
  // One backup a day for 60 days ending on a Sunday (2027-01-03), two on the newest day.
  std::vector<std::string> names;
  for (int i = 0; i < 60; ++i) {
    std::tm tm{};
    tm.tm_year = 127;
    tm.tm_mon = 0;
    // Day numbers of zero or below are normalised by timegm: i = 3 asks for 0 January and becomes
    // 2026-12-31, and i = 59 reaches 2026-11-05.
    tm.tm_mday = 3 - i;
    tm.tm_hour = 12;
    std::time_t t = timegm(&tm);
    gmtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "brenvo-%Y-%m-%d_030000.db", &tm);
    names.push_back(buf);
    ts::write_file(dir.file(buf), "x");
  }
  // A later backup on the newest day. Only this one is expected to survive for 3 January, together
  // with its media archive; the 03:00 file goes.
  ts::write_file(dir.file("brenvo-2027-01-03_150000.db"), "x");
  ts::write_file(dir.file("brenvo-2027-01-03_150000-midia.tar"), "x");
  // A name outside the backup pattern must be left alone by the rotation.
  ts::write_file(dir.file("notas.txt"), "fica");

  backup::rotacionar(dir.path);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir.path)) left.push_back(e.path().filename().string());
  // Directory order is unspecified, so sort before comparing. '-' sorts before '.', which puts the
  // -midia.tar name ahead of the .db one in the expected list.
  std::sort(left.begin(), left.end());
  const std::vector<std::string> expected = {
      // The newest of each of the four weeks before the seven days (weeks from Monday).
      "brenvo-2026-12-06_030000.db", "brenvo-2026-12-13_030000.db", "brenvo-2026-12-20_030000.db",
      "brenvo-2026-12-27_030000.db",
      "brenvo-2026-12-28_030000.db", "brenvo-2026-12-29_030000.db", "brenvo-2026-12-30_030000.db",
      "brenvo-2026-12-31_030000.db", "brenvo-2027-01-01_030000.db", "brenvo-2027-01-02_030000.db",
      "brenvo-2027-01-03_150000-midia.tar", "brenvo-2027-01-03_150000.db", "notas.txt"};
  EXPECT_EQ(left, expected);
}

TEST(Health, AnswersWithoutASessionAnd503WhenTheDatabaseCannotBeRead) {
  ts::TempDir home;
  ts::Process p(ts::Process::Mode::desktop, home.path);
  ASSERT_TRUE(p.up()) << p.err();
  ts::Client c(p.base());
  auto r = c.get("/healthz");
  ASSERT_EQ(r.status, 200) << r.body;
  // No cookie may be set, so a monitor polling this address does not start a session with each
  // request.
  EXPECT_EQ(r.header("set-cookie"), "");
  auto body = json::parse(r.body);
  EXPECT_EQ(body["ok"], true);
  EXPECT_EQ(body["banco"], "ok");
  EXPECT_TRUE(body["fila_gravacao"].is_number());
  EXPECT_TRUE(body["uptime_s"].is_number());
  EXPECT_TRUE(body["versao"].is_string());

  // Removing a -wal or -shm file that does not exist is no error. Unlinked files stay readable
  // through descriptors already open, so a query on an old connection alone could still succeed.
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(p.db_path() + suffix);
  r = c.get("/healthz");
  EXPECT_EQ(r.status, 503) << r.body;
  EXPECT_EQ(json::parse(r.body)["ok"], false);
}

// The desktop part runs in its own block, so its server and home are gone before the server-mode
// part begins with fresh ones.
TEST(BackupPage, TheDesktopOwnerAndTheSuperAdminBackUpFromSettingsACompanyAdminCannot) {
  {
    ts::TempDir home;
    ts::Process p(ts::Process::Mode::desktop, home.path);
    ASSERT_TRUE(p.up()) << p.err();
    ts::Client c(p.base());
    c.fetch_csrf("/configuracoes");
    auto before = json::parse(c.get("/api/backup").body);
    EXPECT_TRUE(before["ultimo"].is_null());
    EXPECT_EQ(before["pasta"], p.data_dir() + "/backups");
    auto r = c.post_json("/api/backup", "{}", {{"X-CSRFToken", c.csrf()}});
    ASSERT_EQ(r.status, 200) << r.body;
    auto made = json::parse(r.body);
    ASSERT_TRUE(made["ultimo"].is_object()) << r.body;
    EXPECT_TRUE(fs::is_regular_file(made["ultimo"]["arquivo"].get<std::string>()));
    EXPECT_EQ(mode_of(p.data_dir() + "/backups"), 0700);
  }
  ts::TempDir home;
  ts::Process p(ts::Process::Mode::server, home.path, {{"BV_LOCAL", "0"}});
  ASSERT_TRUE(p.up()) << p.err();
  {
    SQLite::Database d(p.db_path(), SQLite::OPEN_READWRITE);
    d.setBusyTimeout(5000);
    // Must hash the same password that sign_in posts, or both logins fail.
    const std::string h = crm_db::_hash("senha-de-teste-forte-1");
    d.exec("INSERT INTO companies (id, name, email, status) VALUES (2, 'Loja A', 'a@loja.com', 'active')");
    d.exec("INSERT INTO crm_users (name, email, password_hash, role, company_id) VALUES "
           "('Raiz', 'raiz@x.com', '" + h + "', 'superadmin', 1), ('Ana', 'ana@a.com', '" + h + "', 'admin', 2)");
  }
  auto sign_in = [&](const std::string& email) {
    ts::Client c(p.base());
    c.fetch_csrf("/login");
    c.post_form("/login", {{"_csrf", c.csrf()}, {"email", email}, {"password", "senha-de-teste-forte-1"}});
    // Fetches the token again after login, from a page of the signed-in session, for the POST
    // calls made with the returned client.
    c.fetch_csrf("/configuracoes");
    return c;
  };
  auto ana = sign_in("ana@a.com");
  EXPECT_EQ(ana.get("/api/backup").status, 403);
  // A token is sent here as well, so the 403 is meant to come from the role and not from a missing
  // token.
  EXPECT_EQ(ana.post_json("/api/backup", "{}", {{"X-CSRFToken", ana.csrf()}}).status, 403);
  // Must be checked before the superadmin's backup below, which creates this folder.
  EXPECT_FALSE(fs::exists(home.file("backups")));
  auto raiz = sign_in("raiz@x.com");
  auto r = raiz.post_json("/api/backup", "{}", {{"X-CSRFToken", raiz.csrf()}});
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(fs::is_directory(home.file("backups")));
}

}  // namespace
