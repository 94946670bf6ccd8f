// The settings store and the start-up copy of saved settings into the environment.
#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/boot.h"
#include "app/settings.h"
#include "core/env.h"
#include "unit/web/settings_fixture.h"

namespace {

using SettingsTest = store_test::SettingsStoreTest;

TEST_F(SettingsTest, DefaultsUnderStoredValuesAndCacheDroppedBySave) {
  auto s = crm_app::get_settings();
  EXPECT_EQ(s->at("accent"), "#00a846");
  EXPECT_EQ(s->at("theme"), "system");
  EXPECT_EQ(s->at("timezone"), "America/Sao_Paulo");

  crm_app::save_settings({{"accent", "#2563eb"}, {"company_name", std::nullopt}});
  auto after = crm_app::get_settings();
  EXPECT_EQ(after->at("accent"), "#2563eb");
  EXPECT_EQ(after->at("company_name"), "") << "an absent value is stored as empty text";
  EXPECT_EQ(s->at("accent"), "#00a846") << "a reader keeps the map it was handed";
  EXPECT_EQ(scalar("SELECT length(updated_at) FROM app_settings WHERE key='accent'"), "19");

  // A writer that bypasses the store is seen only after the next save drops the cache.
  exec("INSERT OR REPLACE INTO app_settings (key, value) VALUES ('versao_disponivel', '9.9.9')");
  EXPECT_EQ(crm_app::get_settings()->count("versao_disponivel"), 0u);
  crm_app::save_settings({{"theme", "dark"}});
  EXPECT_EQ(crm_app::get_settings()->at("versao_disponivel"), "9.9.9");
}

// A reader that read the table just before a save must not publish that old map after the
// save dropped the cache: once save_settings returns, every later read sees the value.
TEST_F(SettingsTest, NoReadAfterASaveSeesTheOldValue) {
  constexpr int k_readers = 16;
  constexpr long k_saves = 3000;
  std::atomic<long> saved{0};  // the highest value whose save has returned
  std::atomic<bool> done{false};
  std::atomic<long> stale{0};
  auto value_of = [] {
    auto s = crm_app::get_settings();
    auto it = s->find("contador");
    return it == s->end() ? 0L : std::stol(it->second);
  };
  std::vector<std::thread> readers;
  for (int i = 0; i < k_readers; ++i) {
    readers.emplace_back([&] {
      while (!done) {
        const long floor = saved.load();
        if (value_of() < floor) ++stale;
      }
    });
  }
  for (long v = 1; v <= k_saves; ++v) {
    crm_app::save_settings({{"contador", std::to_string(v)}});
    saved = v;
    if (value_of() < v) ++stale;
  }
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(stale.load(), 0) << "reads that saw a value older than the last save that had returned";
  EXPECT_EQ(value_of(), k_saves);
}

TEST(SettingsUnreadable, AnswersDefaults) {
  ts::TempDir dir;
  store::set_db_path(dir.file("sem-tabelas.db"));
  crm_app::drop_settings_cache();
  auto s = crm_app::get_settings();
  EXPECT_EQ(*s, crm_app::DEFAULT_SETTINGS());
  crm_app::drop_settings_cache();
}

TEST_F(SettingsTest, SavedSettingsReachTheEnvironment) {
  struct Case {
    const char* name;
    const char* provider;
    const char* keys;
    const char* var;      // variable expected set (or "" for none)
    const char* value;
  } cases[] = {
      {"claude main key", "claude", R"({"claude": {"main": "sk-ant-1", "extras": []}})", "ANTHROPIC_API_KEY", "sk-ant-1"},
      {"openai", "openai", R"({"openai": {"main": "sk-1"}})", "OPENAI_API_KEY", "sk-1"},
      {"ollama has no key", "ollama", R"({"ollama": {"main": "x"}})", "", ""},
      {"invalid JSON", "gemini", "{nope", "", ""},
      {"empty main", "openrouter", R"({"openrouter": {"main": ""}})", "", ""},
  };
  const char* vars[] = {"ANTHROPIC_API_KEY", "OPENAI_API_KEY", "GEMINI_API_KEY", "OPENROUTER_API_KEY"};
  for (const auto& c : cases) {
    for (auto v : vars) core::unset_env(v);
    exec("DELETE FROM app_settings");
    exec(std::string("INSERT INTO app_settings (key, value) VALUES ('llm_provider', '") + c.provider + "')");
    auto conn = store::connect();
    SQLite::Statement q(conn.db(), "INSERT INTO app_settings (key, value) VALUES ('llm_keys', ?)");
    q.bind(1, c.keys);
    q.exec();
    app::load_saved_settings_into_env();
    for (auto v : vars) {
      std::string want = std::string(c.var) == v ? c.value : "";
      EXPECT_EQ(core::env(v), want) << c.name << ": " << v;
    }
  }
  for (auto v : vars) core::unset_env(v);
}

TEST_F(SettingsTest, SavedGatewayWinsAndCompanyKeysComeLast) {
  core::set_env("EVOLUTION_URL", "http://do-env:8080");
  core::set_env("INSTANCE", "do-env");
  exec("INSERT INTO app_settings (key, value) VALUES ('evolution_url', 'http://salvo:8080'), ('instance', ''),"
       " ('llm_provider', 'openai'), ('llm_keys', '{\"openai\": {\"main\": \"da-config\"}}')");
  exec("INSERT INTO system_api_keys (company_id, key_name, key_value) VALUES (1, 'OPENAI_API_KEY', 'da-empresa'),"
       " (1, 'TAVILY_API_KEY', ''), (2, 'BRENVO_OUTRA', 'x')");
  core::unset_env("TAVILY_API_KEY");
  app::load_saved_settings_into_env();
  EXPECT_EQ(core::env("EVOLUTION_URL"), "http://salvo:8080");
  EXPECT_STREQ(std::getenv("EVOLUTION_URL"), "http://do-env:8080") << "a runtime value; environ is not written";
  EXPECT_EQ(core::env("INSTANCE"), "do-env") << "an empty saved value does not replace";
  EXPECT_EQ(core::env("OPENAI_API_KEY"), "da-empresa");
  EXPECT_FALSE(core::env_is_set("TAVILY_API_KEY"));
  EXPECT_FALSE(core::env_is_set("BRENVO_OUTRA")) << "only company 1's keys";
  for (auto v : {"EVOLUTION_URL", "INSTANCE", "OPENAI_API_KEY"}) core::unset_env(v);
}

}  // namespace
