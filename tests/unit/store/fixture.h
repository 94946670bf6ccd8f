// A fresh database file per test, with helpers to run the start-up schema steps and read rows.
#pragma once
#include <iostream>
#include <string>

#include <gtest/gtest.h>

#include "campaigns/campanhas.h"
#include "store/crm_db.h"
#include "store/db.h"
#include "store/schema.h"
#include "support/support.h"

namespace store_test {

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path = dir.file("brenvo.db");
    store::set_db_path(path);
  }

  // Steps A to D in the desktop order, with their console lines swallowed.
  static void run_all_steps() {
    ::testing::internal::CaptureStdout();
    try {
      db::init();
      crm_db::init();
      crm_app::_init_extra_columns();
      campanhas::migrar();
    } catch (...) {
      std::cout << ::testing::internal::GetCapturedStdout();
      throw;
    }
    ::testing::internal::GetCapturedStdout();
  }

  long long count(const std::string& sql) {
    auto c = store::connect();
    SQLite::Statement q(c.db(), sql);
    q.executeStep();
    return q.getColumn(0).getInt64();
  }

  // The first column of the first row as text ("<null>" for NULL, "<none>" for no row).
  std::string scalar(const std::string& sql) {
    auto c = store::connect();
    SQLite::Statement q(c.db(), sql);
    if (!q.executeStep()) return "<none>";
    return q.getColumn(0).isNull() ? "<null>" : q.getColumn(0).getString();
  }

  void exec(const std::string& sql) {
    auto c = store::connect();
    c.db().exec(sql);
  }

  ts::TempDir dir;
  std::string path;
};

}  // namespace store_test
