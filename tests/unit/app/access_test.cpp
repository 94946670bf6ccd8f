// The access rules on a viewer record, as an engine or a tool asks them: one table of
// viewers × projects and one of viewers × numbers, against a temporary database.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/access.h"
#include "app/config.h"
#include "unit/store/fixture.h"

namespace {

using crm_app::Viewer;

// The viewers declared below repeat the ids, roles and companies inserted here, and the tables
// name these project ids and numbers, so change them together.
class AccessTest : public store_test::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    run_all_steps();
    // Default settings, so no case depends on a configuration set earlier in the same process.
    crm_app::set_config(crm_app::Config{});
    // Company 2: admin Ana, member Beto; company 3: member Caio; superadmin Raiz.
    exec("INSERT INTO companies (id, name, email, status) VALUES (2, 'Loja Dois', 'c2@x', 'active'),"
         " (3, 'Loja Tres', 'c3@x', 'active')");
    exec("INSERT INTO crm_users (id, name, email, password_hash, role, company_id) VALUES"
         " (10, 'Ana', 'ana@x', 'h', 'admin', 2), (11, 'Beto', 'beto@x', 'h', 'member', 2),"
         " (12, 'Caio', 'caio@x', 'h', 'member', 3), (13, 'Raiz', 'raiz@x', 'h', 'superadmin', 1)");
    exec("INSERT INTO crm_projects (id, name, company_id) VALUES (1, 'Vendas', 2), (2, 'Outra loja', 3),"
         " (4, 'Orfao', NULL)");
    // Ana is left out on purpose: she is refused project 1 although she is admin of its company,
    // while Beto gets in with the mere role 'viewer'.
    exec("INSERT INTO crm_project_members (project_id, user_id, role) VALUES (1, 11, 'viewer'), (2, 12, 'admin')");
    // 'nova' must stay out of this table, since the cases use it as the number linked nowhere.
    exec("INSERT INTO crm_project_instances (project_id, instance_name) VALUES (1, 'loja2'), (2, 'loja3')");
  }
};

const Viewer k_ana{10, "admin", 2, false};
const Viewer k_beto{11, "member", 2, false};
const Viewer k_caio{12, "member", 3, false};
const Viewer k_raiz{13, "superadmin", 1, false};
const Viewer k_nobody{};
// Company 1 has neither number here, so the last flag is what opens 'loja3'; Ana, an admin without
// it, is refused the same number.
const Viewer k_local_owner{1, "admin", 1, true};

// Membership alone is not enough. User 12 is a member of project 2, which belongs to company 3,
// yet is refused when the viewer record says company 2, and user 11 is refused project 1 when the
// record has no company.
TEST_F(AccessTest, ProjectsByViewer) {
  struct Case {
    const char* who;
    Viewer viewer;
    long long pid;
    bool allowed;
  } cases[] = {
      {"member of it", k_beto, 1, true},
      {"admin of the company, not a member", k_ana, 1, false},
      {"member of another company", k_beto, 2, false},
      {"superadmin, any company", k_raiz, 2, true},
      {"superadmin, project without company", k_raiz, 4, true},
      {"member, project without company", k_caio, 4, false},
      {"nobody", k_nobody, 1, false},
      {"member there, but viewer of another company", Viewer{12, "member", 2, false}, 2, false},
      {"viewer without a company", Viewer{11, "member", std::nullopt, false}, 1, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.who);
    // Fresh for each case, so the id check cannot pass on the row of the case before.
    nlohmann::json project;
    EXPECT_EQ(crm_app::project_access(k.viewer, k.pid, project), k.allowed);
    ASSERT_TRUE(project.is_object()) << "the row is answered either way";
    EXPECT_EQ(project["id"], k.pid);
  }
  // Starts as an object because a default json value is already null, and the null check would
  // then pass even if the call left it untouched. Asking as superadmin rules out a refusal for
  // lack of rights.
  nlohmann::json missing = nlohmann::json::object();
  EXPECT_FALSE(crm_app::project_access(k_raiz, 999, missing));
  EXPECT_TRUE(missing.is_null());
}

// A number linked nowhere splits the roles: the admin may use it, the member may not. The empty
// name is refused even to the superadmin.
TEST_F(AccessTest, NumbersByViewer) {
  struct Case {
    const char* who;
    Viewer viewer;
    const char* instance;
    bool allowed;
  } cases[] = {
      {"admin, own company's number", k_ana, "loja2", true},
      {"admin, another company's number", k_ana, "loja3", false},
      {"admin, a number linked nowhere", k_ana, "nova", true},
      {"member of a project with it", k_beto, "loja2", true},
      {"member, another company's number", k_beto, "loja3", false},
      {"member, a number linked nowhere", k_beto, "nova", false},
      {"superadmin, any number", k_raiz, "loja3", true},
      {"local owner, any number", k_local_owner, "loja3", true},
      {"nobody", k_nobody, "loja2", false},
      {"an empty name", k_raiz, "", false},
  };
  for (const auto& k : cases) EXPECT_EQ(crm_app::_check_instance_access(k.viewer, k.instance), k.allowed) << k.who;
}

}  // namespace
