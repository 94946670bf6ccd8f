// The clone reads a contact's lead within its own project's company: a customer who is also
// another company's lead lends nothing of that lead to this one's prompt.
#include <gtest/gtest.h>

#include "store/clone.h"
#include "unit/store/fixture.h"

namespace {

class CloneLeadScope : public store_test::StoreTest {};

TEST_F(CloneLeadScope, NameAndHistoryComeFromTheProjectsCompany) {
  run_all_steps();
  exec("INSERT INTO companies (id, name, email, status) VALUES (2, 'A', 'a@x', 'active'), (3, 'B', 'b@x', 'active')");
  exec("INSERT INTO crm_projects (id, name, company_id) VALUES (10, 'Vendas A', 2), (20, 'Vendas B', 3), (30, 'Outra C', 1)");
  exec("INSERT INTO leads (id, phone, name, project_id, company_id) VALUES (1, '5511987654321', 'Cliente de B', 20, 3),"
       " (2, '5511987654321', 'Cliente de A', 10, 2), (3, '5521999990000', 'Sem empresa', NULL, 0)");
  exec("INSERT INTO inbox (lead_id, remote_jid, msg_id, content) VALUES (1, 'x', 'b1', 'segredo de B'), (2, 'y', 'a1', 'oi de A')");

  EXPECT_EQ(clone_db::lead_name(10, "551187654321"), "Cliente de A");  // the other spelling, company A's lead
  EXPECT_EQ(clone_db::lead_name(20, "5511987654321"), "Cliente de B");
  EXPECT_EQ(clone_db::lead_name(30, "5511987654321"), "");              // neither company's project
  EXPECT_EQ(clone_db::lead_name(10, "5521999990000"), "Sem empresa");   // a number on no board yet
  auto a = clone_db::lead_history(10, "5511987654321");
  ASSERT_TRUE(a);
  ASSERT_EQ(a->size(), 1u);
  EXPECT_EQ(a->front().body, "oi de A");
  EXPECT_FALSE(clone_db::lead_history(30, "5511987654321"));
}

}  // namespace
