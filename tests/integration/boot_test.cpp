// The start-up every entry point shares, seen from outside: which .env and which
// database a process ends up with, and what the saved keys change from the start.
#include <filesystem>

#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>

#include "support/support.h"

namespace {

// An operator creates the super-admin with the tool in the folder whose .env names the
// database, then starts the server there: both open that database, so the sign-in works.
TEST(Boot, AToolAndTheServerStartedInOneFolderShareItsDotEnv) {
  ts::TempDir dir;
  const std::string db = dir.file("da-env.db");
  ts::write_file(dir.file(".env"), "DB_PATH=" + db + "\nCRM_SECRET=" + ts::k_server_secret + "\n");
  auto r = ts::run({ts::exe(), "crm_db", "criar-superadmin", "Raiz", "raiz@exemplo.com", "senha-bem-longa-1"},
                   {{"HOME", dir.path}}, 60, dir.path);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(std::filesystem::exists(db));
  EXPECT_FALSE(std::filesystem::exists(dir.file("data.db"))) << "the tool wrote beside the .env's database";

  ts::Process server(ts::Process::Mode::server, dir.path, {}, 0, dir.path);
  ASSERT_TRUE(server.up()) << server.err();
  ts::Client c(server.base());
  c.fetch_csrf("/login");
  auto in = c.post_form("/login", {{"_csrf", c.csrf()}, {"email", "raiz@exemplo.com"}, {"password", "senha-bem-longa-1"}});
  EXPECT_EQ(in.status, 302) << in.body.substr(0, 300);
  EXPECT_EQ(in.header("location"), "/projects");
}

// A company-1 key that names a variable the configuration reads (APP_ENV) counts from
// the desktop's start: the answers carry HSTS.
TEST(Boot, ACompanyKeyReachesTheConfiguration) {
  ts::TempDir home;
  std::string db;
  {
    ts::Process first(ts::Process::Mode::desktop, home.path);
    ASSERT_TRUE(first.up()) << first.err();
    EXPECT_EQ(ts::Client(first.base()).get("/login").header("strict-transport-security"), "");
    db = first.db_path();
  }
  {
    SQLite::Database d(db, SQLite::OPEN_READWRITE);
    d.exec("INSERT INTO system_api_keys (company_id, key_name, key_value) VALUES (1, 'APP_ENV', 'production')");
  }
  ts::Process again(ts::Process::Mode::desktop, home.path);
  ASSERT_TRUE(again.up()) << again.err();
  EXPECT_EQ(ts::Client(again.base()).get("/login").header("strict-transport-security"),
            "max-age=31536000; includeSubDomains");
}

}  // namespace
