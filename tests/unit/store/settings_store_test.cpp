// The rows behind the settings store and the company keys, on a real database file.
#include <gtest/gtest.h>

#include "store/settings.h"
#include "unit/store/fixture.h"

namespace store_test {
namespace {

class SettingsRowsTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    run_all_steps();
  }
};

// The second write names just accent, so it replaces that row and leaves the other two. A
// std::nullopt value reads back as an empty string, the same as an explicit one.
TEST_F(SettingsRowsTest, WrittenKeysAreReadBackAndReplaced) {
  EXPECT_TRUE(crm_db::read_app_settings().empty());
  crm_db::write_app_settings({{"accent", "#2563eb"}, {"company_name", std::nullopt}, {"theme", ""}});
  crm_db::write_app_settings({{"accent", "#abcdef"}});
  const std::map<std::string, std::string> want{{"accent", "#abcdef"}, {"company_name", ""}, {"theme", ""}};
  EXPECT_EQ(crm_db::read_app_settings(), want);
  // The pattern wants a date followed by a space, not by a T, in all three rows.
  EXPECT_EQ(count("SELECT COUNT(*) FROM app_settings WHERE updated_at GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9] *'"), 3);
}

TEST_F(SettingsRowsTest, CompanyKeysAreTheCompanysOwn) {
  exec("INSERT INTO companies (id, name, email) VALUES (2, 'Dois', 'c2@x')");
  exec("INSERT INTO system_api_keys (company_id, key_name, key_value) VALUES (1, 'OPENAI_API_KEY', 'sk-1'),"
       " (1, 'TAVILY_API_KEY', ''), (2, 'OPENAI_API_KEY', 'sk-2')");
  const std::map<std::string, std::string> one{{"OPENAI_API_KEY", "sk-1"}, {"TAVILY_API_KEY", ""}};
  EXPECT_EQ(crm_db::company_api_keys(1), one);
  EXPECT_EQ(crm_db::company_api_keys(2).at("OPENAI_API_KEY"), "sk-2");
  EXPECT_TRUE(crm_db::company_api_keys(3).empty());
}

// Uses no fixture, because the file must have no tables. Reading falls back to an empty map, while
// a write throws, so the caller learns that nothing was saved.
TEST(SettingsRowsUnreadable, ReadsAreEmptyAndAWriteThrows) {
  ts::TempDir dir;
  store::set_db_path(dir.file("sem-tabelas.db"));
  EXPECT_TRUE(crm_db::read_app_settings().empty());
  EXPECT_TRUE(crm_db::company_api_keys(1).empty());
  EXPECT_ANY_THROW(crm_db::write_app_settings({{"accent", "#000000"}}));
}

}  // namespace
}  // namespace store_test
