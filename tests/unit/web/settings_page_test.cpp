// The settings page's helpers: size label, webhook address, masks, the global model
// configuration, and the stored update state read back as notice and page state.
#include <string>

#include <gtest/gtest.h>

#include "app/settings.h"
#include "atualizacao/atualizacao.h"
#include "core/env.h"
#include "support/support.h"
#include "unit/web/settings_fixture.h"
#include "web/settings_page.h"

namespace {

TEST(SettingsPage, DbSizeLabel) {
  ts::TempDir d;
  struct Case {
    size_t bytes;
    const char* label;
  };
  const Case cases[] = {{0, "0 B"}, {500, "500 B"}, {1023, "1023 B"}, {1024, "1,0 KB"}, {1536, "1,5 KB"},
                        {5 * 1024 * 1024 + 300 * 1024, "5,3 MB"}};
  for (const auto& c : cases) {
    ts::write_file(d.file("f"), std::string(c.bytes, 'x'));
    EXPECT_EQ(crm_app::_db_size_label(d.file("f")), c.label) << c.bytes;
  }
  // The write-ahead log beside the file counts too.
  ts::write_file(d.file("f"), std::string(1024, 'x'));
  ts::write_file(d.file("f-wal"), std::string(512, 'x'));
  EXPECT_EQ(crm_app::_db_size_label(d.file("f")), "1,5 KB");
  EXPECT_EQ(crm_app::_db_size_label(d.file("nao-existe")), "—");
  EXPECT_EQ(crm_app::_db_size_label(d.path), "—") << "a folder is not a database file";
}

TEST(SettingsPage, WebhookMetaUrl) {
  for (const char* v : {"WEBHOOK_HOST", "CRM_HOST", "CRM_PORT"}) core::unset_env(v);
  EXPECT_EQ(crm_app::_webhook_meta_url(), "http://localhost:8090/webhook/meta");
  core::set_runtime_env("CRM_HOST", "crm.local");
  core::set_runtime_env("CRM_PORT", "9000");
  EXPECT_EQ(crm_app::_webhook_meta_url(), "http://crm.local:9000/webhook/meta");
  core::set_runtime_env("WEBHOOK_HOST", "  https://crm.exemplo.com.br//  ");
  EXPECT_EQ(crm_app::_webhook_meta_url(), "https://crm.exemplo.com.br/webhook/meta");
  for (const char* v : {"WEBHOOK_HOST", "CRM_HOST", "CRM_PORT"}) core::unset_env(v);
}

TEST(SettingsPage, MaskShowsOnlyTheLastFourOfALongSecret) {
  EXPECT_EQ(crm_app::_mascara(""), "");
  EXPECT_EQ(crm_app::_mascara("curta123"), "••••");
  EXPECT_EQ(crm_app::_mascara("sk-ant-0123456789wxyz"), "••••wxyz");
}

TEST(SettingsPage, RuntimeEnvIsSeenAtOnceAndAbsentValuesAreSkipped) {
  core::set_runtime_env("EVOLUTION_APIKEY", "antiga");
  crm_app::_apply_runtime_env({{"EVOLUTION_URL", "http://gw:8080"}, {"EVOLUTION_APIKEY", std::nullopt}});
  EXPECT_EQ(core::env("EVOLUTION_URL"), "http://gw:8080");
  EXPECT_EQ(core::env("EVOLUTION_APIKEY"), "antiga");
  crm_app::_apply_runtime_env({{"EVOLUTION_URL", ""}});
  EXPECT_EQ(core::env("EVOLUTION_URL", "<vazio>"), "<vazio>");
  core::unset_env("EVOLUTION_URL");
  core::unset_env("EVOLUTION_APIKEY");
}

using SettingsStore = store_test::SettingsStoreTest;

TEST_F(SettingsStore, GlobalLlmFromTheStoredKeys) {
  auto g = crm_app::_global_llm();
  EXPECT_EQ(g.provider, "openai");
  EXPECT_EQ(g.model, "gpt-4o-mini");
  EXPECT_EQ(g.api_key, "");

  crm_app::save_settings({{"llm_provider", "gemini"},
                          {"llm_keys", R"({"gemini":{"main":"g-main","extras":["g1","",7,"g2"]},"openai":"lixo"})"}});
  g = crm_app::_global_llm();
  EXPECT_EQ(g.model, "gemini-2.5-flash") << "the provider's first model when none is saved";
  EXPECT_EQ(g.api_key, "g-main");
  EXPECT_EQ(g.extra_keys, (std::vector<std::string>{"g1", "g2"}));

  crm_app::save_settings({{"llm_keys", "não é JSON"}, {"llm_provider", "desconhecido"}});
  EXPECT_TRUE(crm_app::_llm_keys_por_provedor().empty());
  EXPECT_EQ(crm_app::_global_llm().model, "gpt-4o-mini") << "a provider without a list";
}

TEST_F(SettingsStore, NoticeAndStateFromStoredKeys) {
  EXPECT_FALSE(atualizacao::aviso()) << "nothing stored";
  EXPECT_EQ(atualizacao::estado().versao, "");

  exec("INSERT INTO app_settings (key, value) VALUES ('versao_disponivel', '1.2.0'), ('versao_url', 'https://x/b'), "
       "('versao_verificada', '2025-01-05T14:30:00+00:00')");
  auto a = atualizacao::aviso();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->versao, "1.2.0");
  EXPECT_EQ(a->atual, "1.1.0");
  EXPECT_EQ(a->url, "https://x/b");

  atualizacao::dispensar("1.2.0");
  EXPECT_FALSE(atualizacao::aviso()) << "dismissed for exactly this version";
  auto e = atualizacao::estado();
  EXPECT_TRUE(e.nova) << "the page still shows a dismissed newer version";
  EXPECT_FALSE(e.verificada.empty());

  exec("UPDATE app_settings SET value = '1.3.0' WHERE key = 'versao_disponivel'");
  EXPECT_TRUE(atualizacao::aviso()) << "a later version brings the notice back";

  exec("UPDATE app_settings SET value = '1.0.9' WHERE key = 'versao_disponivel'");
  EXPECT_FALSE(atualizacao::aviso()) << "an older published version";
  EXPECT_FALSE(atualizacao::estado().nova);
}

}  // namespace
