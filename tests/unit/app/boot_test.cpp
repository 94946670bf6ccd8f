// The .env precedence of the start-up, one table for every kind of entry point. Each case
// boots in a child process: the start-up writes the process environment and the
// configuration once.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "app/boot.h"
#include "app/config.h"
#include "core/env.h"
#include "support/support.h"

namespace {

struct Case {
  const char* name;
  app::Kind kind;
  const char* inherited;  // APP_ENV in the environment the process starts with; null: unset
  const char* dotenv;     // APP_ENV in the kind's .env; null: no .env
  const char* want;       // APP_ENV of the configuration
};

const Case k_cases[] = {
    {"desktop: the launcher's default", app::Kind::desktop, nullptr, nullptr, "local"},
    {"desktop: inherited over the default", app::Kind::desktop, "production", nullptr, "production"},
    {"desktop: the data folder's .env replaces", app::Kind::desktop, "production", "teste", "teste"},
    {"server: nothing set", app::Kind::server, nullptr, nullptr, ""},
    {"server: the working folder's .env fills in", app::Kind::server, nullptr, "teste", "teste"},
    {"server: the .env never replaces", app::Kind::server, "production", "teste", "production"},
    {"tool: the working folder's .env fills in", app::Kind::tool, nullptr, "teste", "teste"},
    {"tool: the .env never replaces", app::Kind::tool, "production", "teste", "production"},
};

TEST(BootDeathTest, DotEnvPrecedenceForEveryKind) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const auto& c : k_cases) {
    ts::TempDir dir;
    EXPECT_EXIT(
        {
          for (const char* v : {"APP_ENV", "DB_PATH", "BV_PORT", "CRM_PORT", "BV_LOCAL"}) core::unset_env(v);
          core::set_env("XDG_DATA_HOME", dir.path);
          core::set_env("CRM_SECRET", ts::k_server_secret);
          if (c.inherited) core::set_env("APP_ENV", c.inherited);
          if (chdir(dir.path.c_str()) != 0) std::exit(3);
          const std::string env_file = c.kind == app::Kind::desktop ? dir.file("Brenvo/.env") : dir.file(".env");
          if (c.kind == app::Kind::desktop) std::filesystem::create_directories(dir.file("Brenvo"));
          if (c.dotenv) ts::write_file(env_file, std::string("APP_ENV=") + c.dotenv + "\n");
          auto r = app::boot(c.kind);
          if (!r) {
            std::fprintf(stderr, "boot failed: %s\n", r.error().c_str());
            std::exit(1);
          }
          if (crm_app::config().app_env != c.want) {
            std::fprintf(stderr, "APP_ENV is '%s'\n", crm_app::config().app_env.c_str());
            std::exit(2);
          }
          std::exit(0);
        },
        testing::ExitedWithCode(0), "")
        << c.name;
  }
}

}  // namespace
