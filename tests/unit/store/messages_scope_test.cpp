// The message stream within a viewer's scope, on a real database file: a page of one
// company never gets a row of another, and its place moves on past what it may not see.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "store/messages.h"
#include "unit/store/fixture.h"

namespace store_test {
namespace {

using MessagesScope = StoreTest;

std::string bodies(const std::vector<nlohmann::json>& rows) {
  std::string out;
  for (const auto& r : rows) out += (out.empty() ? "" : " ") + r["body"].get<std::string>();
  return out;
}

TEST_F(MessagesScope, TheStreamSendsOnlyRowsOfProjectsTheUserMayOpen) {
  run_all_steps();
  exec(R"SQL(
    INSERT INTO companies (id, name, email) VALUES (2, 'A', 'a@x'), (3, 'B', 'b@x');
    INSERT INTO crm_users (id, name, email, password_hash, role, company_id) VALUES (10, 'Ana', 'ana@x', 'h', 'admin', 2);
    INSERT INTO crm_projects (id, name, company_id) VALUES (1, 'de A', 2), (2, 'de B', 3);
    INSERT INTO crm_project_members (project_id, user_id, role) VALUES (1, 10, 'admin');
    INSERT INTO leads (id, phone, project_id) VALUES (1, '5511900000001', 1), (2, '5511900000001', 2);
  )SQL");
  db::StreamMark mark = db::stream_mark();
  exec(R"SQL(
    INSERT INTO inbox (lead_id, remote_jid, msg_id, content) VALUES (2, 'x', 'b1', 'de B'), (1, 'x', 'a1', 'de A');
    INSERT INTO touches (lead_id, direction, content) VALUES (2, 'out', 'para B'), (1, 'out', 'para A');
  )SQL");
  const db::MessageScope ana{false, 10, 2};
  db::StreamMark a_mark = mark;
  EXPECT_EQ(bodies(db::messages_after(a_mark, ana)), "de A para A");
  EXPECT_EQ(bodies(db::messages_after(a_mark, ana)), "") << "nothing twice";
  // The same user named with another company's id reaches nothing.
  db::StreamMark forged = mark;
  EXPECT_EQ(bodies(db::messages_after(forged, {false, 10, 3})), "");
  db::StreamMark all = mark;
  EXPECT_EQ(bodies(db::messages_after(all, {})), "de B de A para B para A");
}

}  // namespace
}  // namespace store_test
