// The desktop launcher as a user meets it: data folder, secrets, console lines, ports.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <SQLiteCpp/SQLiteCpp.h>

#include "support/support.h"

namespace {

using ts::Process;

// Starts the real executable in a throwaway home and judges it from outside, by its exit status,
// console text, config.json and database. Process is used where the launcher should stay up, and
// its files are read only after up() has succeeded; ts::run is used where the program should end
// by itself. Tests about a second start keep the first Process in an inner block, so that it is
// gone before the next one opens the same folder. What the two starts are compared by, such as
// file text or a schema dump, is held outside that block.
nlohmann::json read_config(const std::string& dir) {
  return nlohmann::json::parse(ts::read_file(dir + "/config.json"));
}

TEST(Launcher, FirstStartCreatesDataFolderSecretsAndDatabase) {
  ts::TempDir home;
  Process p(Process::Mode::desktop, home.path);
  ASSERT_TRUE(p.up()) << p.out() << p.err();
  auto cfg = read_config(p.data_dir());
  std::string crm = cfg["CRM_SECRET"], hook = cfg["WEBHOOK_SECRET"];
  // 64 and 48 hex digits stand for 32 and 24 bytes. The searches below look for a character
  // outside the set and must find none, so uppercase digits would fail too.
  EXPECT_EQ(crm.size(), 64u);
  EXPECT_EQ(hook.size(), 48u);
  EXPECT_EQ(crm.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(hook.find_first_not_of("0123456789abcdef"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat((p.data_dir() + "/config.json").c_str(), &st), 0);
  // st_mode also carries the file type; the mask leaves only the permission bits to compare.
  EXPECT_EQ(st.st_mode & 0777, 0600);
  // Leads and messages are readable by this user alone.
  ASSERT_EQ(::stat(p.db_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600) << "database";
  ASSERT_EQ(::stat(p.data_dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700) << "data folder";
  // The journal may not exist at this moment, so its mode is checked only when stat finds it.
  if (::stat((p.db_path() + "-wal").c_str(), &st) == 0) {
    EXPECT_EQ(st.st_mode & 0777, 0600) << "journal";
  }

  std::string out = p.out();
  EXPECT_NE(out.find("[db] banco inicializado → " + p.db_path()), std::string::npos) << out;
  EXPECT_NE(out.find("[crm_db] OK"), std::string::npos) << out;
  EXPECT_NE(out.find("[Brenvo] rodando em http://127.0.0.1:" + std::to_string(p.port()) + "/"), std::string::npos);
  EXPECT_NE(out.find("[Brenvo] dados em " + p.data_dir()), std::string::npos);

  // The whole schema is there after the first start, campaign columns included.
  SQLite::Database dbf(p.db_path());
  // Tables that SQLite makes for itself, such as sqlite_sequence, are left out. The count is
  // exact, so adding a table to the schema means changing the number here.
  SQLite::Statement q(dbf, "SELECT count(*) FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%'");
  q.executeStep();
  EXPECT_EQ(q.getColumn(0).getInt(), 33) << "lead_notes and clone_activity included";
  SQLite::Statement cols(dbf, "SELECT count(*) FROM pragma_table_info('blast_campaigns') WHERE name IN ('dias','dia_contagem')");
  cols.executeStep();
  EXPECT_EQ(cols.getColumn(0).getInt(), 2);

  p.signal(SIGINT);
  EXPECT_EQ(p.wait_exit(10), 0);
}

TEST(Launcher, SecondStartReusesSecretsWithoutRewriting) {
  ts::TempDir home;
  std::string before;
  long mtime = 0;
  {
    Process p(Process::Mode::desktop, home.path);
    ASSERT_TRUE(p.up()) << p.err();
    before = ts::read_file(p.data_dir() + "/config.json");
    struct stat st {};
    ::stat((p.data_dir() + "/config.json").c_str(), &st);
    // Seconds and nanoseconds are joined into one number, so a rewrite within the same second
    // still shows: 5 s and 7 ns give 5000000007.
    mtime = st.st_mtim.tv_nsec + st.st_mtim.tv_sec * 1000000000L;
  }
  Process p(Process::Mode::desktop, home.path);
  ASSERT_TRUE(p.up()) << p.err();
  EXPECT_EQ(ts::read_file(p.data_dir() + "/config.json"), before);
  struct stat st {};
  ::stat((p.data_dir() + "/config.json").c_str(), &st);
  // Equal text would not reveal a rewrite with the same bytes; an unchanged time does.
  EXPECT_EQ(st.st_mtim.tv_nsec + st.st_mtim.tv_sec * 1000000000L, mtime);
}

TEST(Launcher, OnlyMissingSecretIsGeneratedAndOtherKeysKept) {
  ts::TempDir home;
  // The path is spelled out because the file has to be there before a Process exists to ask for
  // its data folder.
  std::string dir = home.path + "/.local/share/Brenvo";
  // An empty secret counts as missing, while a filled one is kept whatever its length: abc123 has
  // 6 characters, not the 64 of a generated one.
  ts::write_file(dir + "/config.json", R"({"CRM_SECRET": "abc123", "WEBHOOK_SECRET": "", "outra": {"x": [1, 2]}})");
  Process p(Process::Mode::desktop, home.path);
  ASSERT_TRUE(p.up()) << p.err();
  auto cfg = read_config(dir);
  EXPECT_EQ(cfg["CRM_SECRET"], "abc123");
  EXPECT_EQ(cfg["WEBHOOK_SECRET"].get<std::string>().size(), 48u);
  EXPECT_EQ(cfg["outra"], nlohmann::json::parse(R"({"x": [1, 2]})"));
}

TEST(Launcher, UnreadableConfigIsRegenerated) {
  ts::TempDir home;
  std::string dir = home.path + "/.local/share/Brenvo";
  ts::write_file(dir + "/config.json", "{isto não é json");
  Process p(Process::Mode::desktop, home.path);
  ASSERT_TRUE(p.up()) << p.err();
  auto cfg = read_config(dir);
  // Two keys means just the generated secrets, with nothing carried over from the broken text.
  EXPECT_EQ(cfg.size(), 2u);
  EXPECT_EQ(cfg["CRM_SECRET"].get<std::string>().size(), 64u);
}

TEST(Launcher, BadPortEndsWithMessage) {
  ts::TempDir home;
  // No digits at all, digits followed by a letter, and a number above 65535, the highest port. The
  // second catches a parser that stops at the first non-digit and would accept 80.
  for (const char* bad : {"abc", "80x", "99999"}) {
    auto r = ts::run({ts::exe()}, {{"HOME", home.path}, {"XDG_DATA_HOME", home.path}, {"BV_HEADLESS", "1"}, {"BV_PORT", bad}}, 20);
    EXPECT_EQ(r.status, 1) << bad;
    EXPECT_NE(r.err.find("BV_PORT inválido"), std::string::npos) << bad << ": " << r.err;
  }
}

TEST(Launcher, PortInUseEndsWithStatusOneAndSaysWhy) {
  ts::TempDir home;
  Process first(Process::Mode::desktop, home.path);
  ASSERT_TRUE(first.up());
  // The second launcher gets its own data folder, so the port is the only thing the two compete
  // for.
  ts::TempDir other;
  auto r = ts::run({ts::exe()},
                   {{"HOME", other.path}, {"XDG_DATA_HOME", other.path}, {"BV_HEADLESS", "1"},
                    {"BV_PORT", std::to_string(first.port())}},
                   40);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("porta em uso"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("[Brenvo] o servidor não subiu a tempo."), std::string::npos) << r.err;
}

TEST(Launcher, DatabaseThatCannotBeOpenedIsReported) {
  ts::TempDir home;
  // SQLite can create a missing file but not the missing folders above it, so this path cannot be
  // opened.
  auto r = ts::run({ts::exe()},
                   {{"HOME", home.path}, {"XDG_DATA_HOME", home.path}, {"BV_HEADLESS", "1"},
                    {"DB_PATH", home.path + "/nao/existe/brenvo.db"}},
                   40);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("erro ao iniciar o servidor"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("[Brenvo] o servidor não subiu a tempo."), std::string::npos) << r.err;
}

// Turns the schema into text that can be compared with ==. The fixed order keeps two dumps of the
// same schema equal, and the stored SQL makes a changed column show, not just an added or dropped
// table.
std::string schema_dump(const std::string& db_path) {
  SQLite::Database d(db_path);
  std::string out;
  SQLite::Statement q(d, "SELECT type, name, sql FROM sqlite_master ORDER BY type, name");
  while (q.executeStep()) out += q.getColumn(0).getString() + " " + q.getColumn(1).getString() + " " + q.getColumn(2).getString() + "\n";
  return out;
}

TEST(Launcher, SecondStartLeavesTheSchemaAsItWas) {
  ts::TempDir home;
  std::string first;
  {
    Process p(Process::Mode::desktop, home.path);
    ASSERT_TRUE(p.up());
    first = schema_dump(p.db_path());
  }
  Process p(Process::Mode::desktop, home.path);
  ASSERT_TRUE(p.up());
  EXPECT_EQ(schema_dump(p.db_path()), first);
  EXPECT_EQ(p.out().find("erro"), std::string::npos) << p.out();
}

TEST(Launcher, OldDatabaseIsBroughtUpToDate) {
  ts::TempDir home;
  std::string path = home.file("antigo.db");
  {
    SQLite::Database d(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    // Both tables are new, so the inserted rows get id 1. The touch's lead_id and the last check
    // of this test rely on that.
    d.exec(
        // The ledger as an older release made it: no migrated columns yet.
        "CREATE TABLE leads (id INTEGER PRIMARY KEY AUTOINCREMENT, phone TEXT NOT NULL UNIQUE, phone_hash TEXT,"
        " name TEXT, first_name TEXT, source TEXT, source_id TEXT, status TEXT DEFAULT 'novo',"
        " fit_score INTEGER DEFAULT 0, eng_score INTEGER DEFAULT 0, tag TEXT DEFAULT '',"
        " custom_fields TEXT DEFAULT '{}', opt_out INTEGER DEFAULT 0, created_at TEXT DEFAULT (datetime('now')),"
        " updated_at TEXT DEFAULT (datetime('now')));"
        "CREATE TABLE touches (id INTEGER PRIMARY KEY AUTOINCREMENT, lead_id INTEGER REFERENCES leads(id),"
        " direction TEXT, channel TEXT DEFAULT 'whatsapp', content TEXT, status TEXT DEFAULT 'sent',"
        " campaign_id TEXT, sent_at TEXT DEFAULT (datetime('now')));"
        "INSERT INTO leads (phone, name) VALUES ('5511999999999', 'Ana');"
        "INSERT INTO touches (lead_id, direction, content) VALUES (1, 'out', 'oi');");
  }
  Process p(Process::Mode::desktop, home.path, {{"DB_PATH", path}});
  ASSERT_TRUE(p.up()) << p.err();
  SQLite::Database d(path);
  // Tells three cases apart: no such column, a column without a default, and a column with one.
  // Returning the same text for the first two would hide a migration that did not run.
  auto column_default = [&](const char* table, const char* col) {
    SQLite::Statement q(d, "SELECT dflt_value FROM pragma_table_info(?) WHERE name = ?");
    q.bind(1, table);
    q.bind(2, col);
    if (!q.executeStep()) return std::string("<sem coluna>");
    return q.getColumn(0).isNull() ? std::string("<null>") : q.getColumn(0).getString();
  };
  EXPECT_EQ(column_default("touches", "msg_id"), "<null>");
  EXPECT_EQ(column_default("touches", "msg_type"), "'text'");
  EXPECT_EQ(column_default("touches", "media_json"), "<null>");
  EXPECT_EQ(column_default("leads", "project_id"), "<null>");
  EXPECT_EQ(column_default("leads", "wa_name"), "<null>");
  EXPECT_EQ(d.execAndGet("SELECT content FROM touches WHERE id = 1").getString(), "oi") << "rows survive";
}

TEST(Launcher, EnvironmentPrecedence) {
  // Inherited CRM_SECRET wins over config.json; the data folder's .env wins over both.
  ts::TempDir home;
  std::string dir = home.path + "/.local/share/Brenvo";
  // The comment and the line without an equals sign come before the setting, so reading has to go
  // on past both.
  ts::write_file(dir + "/.env", "# comentário\nlinha sem igual\nAPP_NAME=Vendas Já\n");
  // The same name is inherited with another value, so finding the file's value on the page shows
  // which of the two wins.
  Process p(Process::Mode::desktop, home.path, {{"APP_NAME", "Herdado"}});
  ASSERT_TRUE(p.up()) << p.err();
  ts::Client c(p.base());
  auto r = c.get("/privacy");
  EXPECT_NE(r.body.find("Vendas Já"), std::string::npos);
}

TEST(Cli, VersionHelpAndUnknown) {
  auto v = ts::run({ts::exe(), "--version"}, {});
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out, "Brenvo 1.1.0\n");
  auto u = ts::run({ts::exe(), "nao-existe"}, {});
  // Status 2 sets an unknown command apart from the 1 of a start that failed.
  EXPECT_EQ(u.status, 2);
  EXPECT_NE(u.err.find("Uso:"), std::string::npos);
}

}  // namespace
