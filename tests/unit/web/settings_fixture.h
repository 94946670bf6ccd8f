// A real store with every schema step run and an empty settings cache, before and after
// each test: the cache is process-wide and would carry one test's values into the next.
#pragma once
#include "app/settings.h"
#include "unit/store/fixture.h"

namespace store_test {

class SettingsStoreTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    run_all_steps();
    crm_app::drop_settings_cache();
  }
  void TearDown() override { crm_app::drop_settings_cache(); }
};

}  // namespace store_test
