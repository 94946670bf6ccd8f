// One headless desktop process (local mode, signed in as the owner, project 1) shared by
// the tests of a suite, with direct access to its database file.
#pragma once
#include <memory>
#include <string>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include "support/support.h"

namespace ts {

// A client that sends the session's CSRF token with every change.
struct Api {
  explicit Api(const std::string& base, const std::string& page = "/projects/1/kanban") : c(base) {
    c.fetch_csrf(page);
  }
  Reply post(const std::string& path, const std::string& body) { return c.post_json(path, body, hdr()); }
  Reply send(const std::string& method, const std::string& path, const std::string& body = "") {
    return c.send(method, path, body, "application/json", hdr());
  }
  Reply form(const std::string& path, Env f) {
    f["_csrf"] = c.csrf();
    return c.post_form(path, f);
  }
  Env hdr() const { return {{"X-CSRFToken", c.csrf()}}; }
  Client c;
};

class DesktopSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    home = new TempDir();
    proc = new Process(Process::Mode::desktop, home->path);
  }
  static void TearDownTestSuite() {
    delete proc;
    delete home;
    proc = nullptr;
    home = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(proc->up()) << proc->out() << proc->err(); }

  static SQLite::Database db() {
    SQLite::Database d(proc->db_path(), SQLite::OPEN_READWRITE);
    d.setBusyTimeout(5000);
    return d;
  }
  static long long scalar(const std::string& sql) {
    auto d = db();
    return d.execAndGet(sql).getInt64();
  }
  // The first column of the first row as text, "<null>" for NULL.
  static std::string text(const std::string& sql) {
    auto d = db();
    auto v = d.execAndGet(sql);
    return v.isNull() ? "<null>" : v.getString();
  }

  static inline TempDir* home = nullptr;
  static inline Process* proc = nullptr;
};

// The shared desktop with a CSRF-carrying client per test and projects made through the form.
class DesktopApiSuite : public DesktopSuite {
 protected:
  void SetUp() override {
    DesktopSuite::SetUp();
    api = std::make_unique<Api>(proc->base());
  }
  long long new_project(const std::string& name) {
    api->form("/projects/new", {{"name", name}});
    return scalar("SELECT MAX(id) FROM crm_projects");
  }
  std::unique_ptr<Api> api;
};

}  // namespace ts
