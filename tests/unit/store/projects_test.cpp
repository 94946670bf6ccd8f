// The projects module on a real database file: lazy seeding (also from several threads),
// column keys, the refusals that protect leads, all-or-nothing deletes, reordering, the
// project list's rules and counts, and the project delete that sweeps every row pointing
// at the project or its leads, and only those.
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "store/error.h"
#include "store/projects.h"
#include "unit/store/fixture.h"

namespace store_test {
namespace {

class ProjectsTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    run_all_steps();
    // Companies come before the users that refer to them. Ana (10) owns the projects made by the
    // helper below, and Beto (11) is the plain member.
    exec("INSERT INTO companies (id, name, email, status) VALUES (2, 'Loja Dois', 'c2@x', 'active'),"
         " (3, 'Loja Tres', 'c3@x', 'active')");
    exec("INSERT INTO crm_users (id, name, email, password_hash, role, company_id) VALUES"
         " (10, 'Ana', 'ana@x', 'h', 'admin', 2), (11, 'Beto', 'beto@x', 'h', 'member', 2)");
  }

  // Creates the project without any columns; a test that needs the default stages has to call
  // _get_or_seed_columns itself.
  long long project(const std::string& name, long long company = 2) {
    return projects::create({name, "", "", 10, company});
  }
  void lead(long long pid, const std::string& phone, const std::string& status, int opt_out = 0) {
    exec("INSERT INTO leads (phone, project_id, status, opt_out) VALUES ('" + phone + "', " + std::to_string(pid) +
         ", '" + status + "', " + std::to_string(opt_out) + ")");
  }
  // Finds a column's id by its key, which is held in name, not by the label shown to users. It
  // does not seed, so on a board not yet opened it records a failure and returns -1, an id that no
  // column has.
  long long col(long long pid, const std::string& key) {
    for (const auto& c : projects::columns(pid))
      if (c.name == key) return c.id;
    ADD_FAILURE() << "no column " << key;
    return -1;
  }
  // Joins the columns in the order the store returns them, such as "novo=0 mql=1 ", so one
  // comparison covers both order and numbers. Each entry ends with a space, the last one too.
  std::string positions(long long pid) {
    std::string out;
    for (const auto& c : projects::columns(pid)) out += c.name + "=" + std::to_string(c.position) + " ";
    return out;
  }
};

TEST_F(ProjectsTest, DefaultStagesAreSeededOnceEvenByConcurrentFirstViews) {
  const long long pid = project("Seed");
  EXPECT_TRUE(projects::columns(pid).empty()) << "seeding waits for the first view";
  std::vector<std::thread> views;
  // Four first views race to seed the same empty board. All must be joined before the check, or
  // the count could be taken while one is still writing.
  for (int i = 0; i < 4; ++i) views.emplace_back([pid] { projects::_get_or_seed_columns(pid); });
  for (auto& t : views) t.join();
  const auto cols = projects::_get_or_seed_columns(pid);
  ASSERT_EQ(cols.size(), 8u);
  for (size_t i = 0; i < cols.size(); ++i) {
    EXPECT_EQ(cols[i].name, projects::_default_stages()[i].name);
    EXPECT_EQ(cols[i].position, static_cast<long long>(i));
  }
  // Counts the whole table, as this is the only project: 8 rows means one seeding won, where four
  // would have left 32.
  EXPECT_EQ(count("SELECT COUNT(*) FROM kanban_columns"), 8);
}

TEST_F(ProjectsTest, ColumnKeysComeFromTheLabel) {
  // The label is lower-cased, each character outside a-z and 0-9 becomes one '_', and the result
  // is cut at 32 characters. In "Etapa 2 - b" the space, dash and space give three underscores, as
  // runs are not merged. The last two cases reach the cut; the row of ç shows that it counts
  // characters, since a cut by bytes would leave fewer underscores.
  struct Case {
    const char* label;
    const char* key;
  } cases[] = {
      {"Em Conversa", "em_conversa"},
      {"NEGOCIAÇÃO", "negocia__o"},  // accented capitals lower-case to accented letters, one '_' each
      {"Etapa 2 - b", "etapa_2___b"},
      {"Fé 🚀", "f___"},             // a four-byte character is one character too
      {"já_feito", "j__feito"},
      {"Etapa de qualificacao com quarenta letra", "etapa_de_qualificacao_com_quaren"},
      {"çççççççççççççççççççççççççççççççççççççççç", "________________________________"},
  };
  for (const auto& k : cases) EXPECT_EQ(projects::column_key(k.label), k.key) << k.label;
}

TEST_F(ProjectsTest, AddingAColumnGoesLastAndAClashingKeyIsAnswered) {
  const long long pid = project("Add");
  // The board was never opened, so adding a column does not bring in the default stages. Numbering
  // then starts at 1, whereas seeded boards start at 0.
  auto first = projects::add_column(pid, "Frios", "");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first.value().position, 1) << "a board without columns starts at 1";
  EXPECT_EQ(first.value().color, projects::k_default_column_color);
  auto second = projects::add_column(pid, "Quentes", "#123456");
  ASSERT_TRUE(second);
  EXPECT_EQ(second.value().position, 2);
  EXPECT_EQ(second.value().color, "#123456");

  // "FRIOS" lower-cases to the key "frios", which the first column holds. The clash comes back as
  // an error value for the caller to show, not as an exception.
  auto clash = projects::add_column(pid, "FRIOS", "");
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error(), projects::k_column_key_taken) << clash.error();
  EXPECT_TRUE(projects::add_column(project("Other"), "Frios", "")) << "keys are unique per project only";
  EXPECT_EQ(projects::_get_or_seed_columns(pid).size(), 2u) << "a board with columns is never seeded";
}

TEST_F(ProjectsTest, EditingTouchesOnlyGivenValuesOfTheProjectsOwnColumn) {
  const long long pid = project("Edit"), other = project("Other");
  projects::_get_or_seed_columns(pid);
  projects::_get_or_seed_columns(other);
  const long long cid = col(pid, "mql");
  // An empty argument means "leave as it is", so the seeded colour stays here and the new label
  // stays in the next edit. The key remains "mql" after the rename because leads keep the key as
  // their status; changing it would detach them from the column.
  auto edited = projects::edit_column(pid, cid, "Qualificado", "");
  ASSERT_TRUE(edited);
  EXPECT_EQ(edited->label, "Qualificado");
  EXPECT_EQ(edited->color, "#3b82f6");
  EXPECT_EQ(edited->name, "mql");
  EXPECT_EQ(projects::edit_column(pid, cid, "", "#000")->label, "Qualificado");
  // The column id is real but belongs to the other project, so the answer is empty and, as the
  // next check shows, nothing is written.
  EXPECT_FALSE(projects::edit_column(pid, col(other, "mql"), "Roubado", ""));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM kanban_columns WHERE label = 'Roubado'"), "0");
}

TEST_F(ProjectsTest, AColumnHoldingAnyLeadOfItsProjectIsNotDeleted) {
  const long long pid = project("Delete"), other = project("Other");
  projects::_get_or_seed_columns(pid);
  projects::_get_or_seed_columns(other);
  lead(pid, "5511900000001", "sql", 1);  // opted out: off the board, still in the stage
  lead(pid, "5511900000002", "proposta");
  lead(pid, "5511900000003", "proposta");
  lead(other, "5511900000004", "mql");   // another project's lead in the same stage
  // The column ids are looked up while the table is built, before any delete runs. Leads are
  // counted by project and stage, opted-out ones included, so pid's "mql" can go although the
  // other project has a lead in a stage of the same key.
  struct Case {
    const char* what;
    long long column;
    projects::Removal outcome;
    long long leads;
  } cases[] = {
      {"opted-out lead", col(pid, "sql"), projects::Removal::has_leads, 1},
      {"two leads", col(pid, "proposta"), projects::Removal::has_leads, 2},
      {"another project's column", col(other, "novo"), projects::Removal::not_found, 0},
      {"no such column", 999999, projects::Removal::not_found, 0},
      {"only another project's lead", col(pid, "mql"), projects::Removal::removed, 0},
  };
  for (const auto& k : cases) {
    auto r = projects::delete_column(pid, k.column);
    EXPECT_EQ(r.outcome, k.outcome) << k.what;
    EXPECT_EQ(r.leads, k.leads) << k.what;
  }
  EXPECT_EQ(projects::columns(pid).size(), 7u);
  EXPECT_EQ(projects::columns(other).size(), 8u);
  // "mql" at position 1 is gone, yet "sql" keeps 2, so code reading positions must accept gaps.
  EXPECT_EQ(projects::find_column(pid, col(pid, "sql"))->position, 2) << "positions are not renumbered";
}

TEST_F(ProjectsTest, BulkDeleteIsAllOrNothing) {
  const long long pid = project("Bulk"), other = project("Other");
  projects::_get_or_seed_columns(pid);
  projects::_get_or_seed_columns(other);
  lead(pid, "5511900000011", "ganho", 1);
  lead(pid, "5511900000012", "perdido");
  const long long novo = col(pid, "novo"), ganho = col(pid, "ganho"), perdido = col(pid, "perdido");

  // "novo" is free, but the two occupied columns block the whole call. The answer follows the
  // order of the ids passed in, perdido before ganho, although the board shows them the other way
  // round.
  auto blocked = projects::delete_columns(pid, {perdido, novo, ganho});
  ASSERT_EQ(blocked.size(), 2u);
  EXPECT_EQ(blocked[0].label, "Perdido") << "in the order listed";
  EXPECT_EQ(blocked[1].label, "Ganho");
  // The only lead in "ganho" is opted out and still blocks the delete.
  EXPECT_EQ(blocked[1].leads, 1);
  EXPECT_EQ(projects::columns(pid).size(), 8u) << "nothing deleted, not even the free column";

  // An empty answer means nothing blocked the call, not that every id was deleted: the other
  // project's column and the unknown id are passed over, so 8 columns become 6.
  EXPECT_TRUE(projects::delete_columns(pid, {novo, col(pid, "mql"), col(other, "sql"), 424242}).empty());
  EXPECT_EQ(projects::columns(pid).size(), 6u);
  EXPECT_EQ(projects::columns(other).size(), 8u) << "another project's id is skipped";
}

TEST_F(ProjectsTest, ReorderPlacesListedColumnsOfTheProjectOnly) {
  const long long pid = project("Order"), other = project("Other");
  projects::_get_or_seed_columns(pid);
  projects::_get_or_seed_columns(other);
  projects::reorder_columns(pid, {{col(pid, "perdido"), 0}, {col(pid, "novo"), 2}, {col(other, "novo"), 5}});
  // Columns not listed keep their old numbers, so "novo" now shares position 2 with "sql" and,
  // having been seeded first, comes ahead of it.
  EXPECT_EQ(positions(pid), "perdido=0 mql=1 novo=2 sql=2 em_conversa=3 proposta=4 negociacao=5 ganho=6 ");
  // The foreign column was listed with position 5 and is still at 0.
  EXPECT_EQ(positions(other).substr(0, 7), "novo=0 ");
}

TEST_F(ProjectsTest, UserProjectsFollowRoleMembershipAndCompany) {
  exec("INSERT INTO crm_users (id, name, email, password_hash, role, company_id) VALUES"
       " (13, 'Raiz', 'raiz@x', 'h', 'superadmin', 1)");
  // Ids and times are fixed so that the order by updated_at differs from the order by id. Project
  // 4 has no company, which tests that a missing company does not drop it from the list.
  exec("INSERT INTO crm_projects (id, name, company_id, updated_at) VALUES"
       " (1, 'Vendas', 2, '2025-01-01 10:00:00'), (2, 'Outra loja', 3, '2025-01-03 10:00:00'),"
       " (3, 'Pos-venda', 2, '2025-01-02 10:00:00'), (4, 'Orfao', NULL, '2025-01-04 10:00:00')");
  // Beto is a member of both projects of his company and, oddly, of company 3's project.
  exec("INSERT INTO crm_project_members (project_id, user_id, role) VALUES (1, 11, 'viewer'), (3, 11, 'admin'),"
       " (2, 11, 'viewer')");
  auto ids = [](const std::vector<projects::Project>& ps) {
    std::vector<long long> out;
    for (const auto& p : ps) out.push_back(p.id);
    return out;
  };
  // Beto has three memberships, but project 2 belongs to company 3 and is left out. Project 3 was
  // updated a day after project 1, so it comes first.
  EXPECT_EQ(ids(projects::get_user_projects(11, "member", 2)), (std::vector<long long>{3, 1}))
      << "only memberships inside the own company, newest first";
  EXPECT_TRUE(projects::get_user_projects(10, "admin", 2).empty()) << "an admin is no member by role alone";
  auto all = projects::get_user_projects(13, "superadmin", 1);
  // A superadmin sees every project without being a member of any, including the one that has no
  // company.
  EXPECT_EQ(ids(all), (std::vector<long long>{4, 2, 3, 1}));
  EXPECT_EQ(all[0].company_name, "") << "missing company";
  EXPECT_FALSE(all[0].company_id.has_value());
  EXPECT_EQ(all[1].company_name, "Loja Tres");
  // Membership is looked up by project and user alone. Beto counts as a member of project 2 here
  // even though his own list leaves it out.
  EXPECT_TRUE(projects::is_member(2, 11));
  EXPECT_FALSE(projects::is_member(2, 10));
}

TEST_F(ProjectsTest, CreatingMakesTheOwnerAnAdminMemberAndCreateFirstMakesOnlyOne) {
  // Beto is a plain member of his company, so the "admin" role found below comes from owning the
  // project, not from his user role.
  const long long pid = projects::create({"Loja", "ACME", "Verão", 11, 2});
  auto p = projects::find(pid);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->client_name, "ACME");
  EXPECT_EQ(p->owner_id, 11);
  EXPECT_EQ(p->company_id, 2);
  EXPECT_EQ(p->wa_provider, "evolution");
  EXPECT_EQ(scalar("SELECT role FROM crm_project_members WHERE project_id = " + std::to_string(pid) + " AND user_id = 11"),
            "admin");
  EXPECT_FALSE(projects::find(pid + 1));

  // Any existing project is enough to stop the creation, whoever owns it: this call names another
  // owner and company and still gets the id of the first project back.
  auto again = projects::create_first({"Segunda", "", "", 10, 1});
  EXPECT_FALSE(again.created) << "a project exists";
  EXPECT_EQ(again.id, pid);
  // Memberships refer to projects, so they are removed first. With both tables empty, the next
  // call has to create one.
  exec("DELETE FROM crm_project_members");
  exec("DELETE FROM crm_projects");
  auto made = projects::create_first({"Local", "", "", 10, 1});
  EXPECT_TRUE(made.created);
  EXPECT_EQ(projects::find(made.id)->name, "Local");
  EXPECT_TRUE(projects::is_member(made.id, 10));
}

TEST_F(ProjectsTest, ListCountsAndPendingRequestsOfTheCompany) {
  const long long a = project("A"), b = project("B"), foreign = project("C", 3);
  lead(a, "5511900000021", "ganho");
  lead(a, "5511900000022", "ganho", 1);
  lead(a, "5511900000023", "perdido");
  lead(a, "5511900000024", "novo");
  lead(a, "5511900000025", "mql", 1);
  // Written directly because the helper puts quotes around the status and cannot store NULL.
  exec("INSERT INTO leads (phone, project_id, status) VALUES ('5511900000026', " + std::to_string(a) + ", NULL)");
  auto counts = projects::lead_counts({a, b});
  // Project A has six leads, two of them opted out, which leaves 4. The ganho count is taken over
  // all six and finds 2. The active count takes the four still contactable and drops ganho and
  // perdido, leaving 2.
  EXPECT_EQ(counts[a].lead_count, 4) << "opted-out leads left out";
  EXPECT_EQ(counts[a].ganho_count, 2) << "opted-out leads included";
  EXPECT_EQ(counts[a].active_count, 2) << "novo and the lead without a stage";
  EXPECT_EQ(counts[b].lead_count, 0);

  // One request is already approved and one belongs to company 3, so two of the four remain. The
  // NULL message has to come back as empty text.
  exec("INSERT INTO project_join_requests (project_id, user_id, status, message, created_at) VALUES"
       " (" + std::to_string(a) + ", 11, 'pending', 'primeiro', '2025-01-01'),"
       " (" + std::to_string(b) + ", 11, 'pending', NULL, '2025-01-02'),"
       " (" + std::to_string(b) + ", 10, 'approved', 'feito', '2025-01-03'),"
       " (" + std::to_string(foreign) + ", 11, 'pending', 'outra empresa', '2025-01-04')");
  auto reqs = projects::pending_join_requests(2);
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].project_name, "B") << "newest first";
  EXPECT_EQ(reqs[0].message, "");
  EXPECT_EQ(reqs[1].user_name, "Beto");
  EXPECT_EQ(reqs[1].user_email, "beto@x");
}

// The sweep reads the foreign keys from the schema: a table added later (here one per
// parent) goes too, and only the deleted project's rows go.
TEST_F(ProjectsTest, DeletingAProjectSweepsEveryReferenceToItAndOnlyThose) {
  exec("CREATE TABLE lead_tags (id INTEGER PRIMARY KEY, lead_id INTEGER REFERENCES leads(id))");
  exec("CREATE TABLE project_notes (id INTEGER PRIMARY KEY, project_id INTEGER REFERENCES crm_projects(id))");
  const long long doomed = project("Doomed"), kept = project("Kept");
  // Both projects get the same set of rows, so whatever survives can be checked against a known
  // starting point.
  for (long long pid : {doomed, kept}) {
    const std::string p = std::to_string(pid);
    projects::_get_or_seed_columns(pid);
    // The project id at the end keeps the phones distinct. The subquery below relies on there
    // being exactly one lead per project.
    lead(pid, "55119000001" + p, "novo");
    const std::string l = "(SELECT id FROM leads WHERE project_id = " + p + ")";
    exec("INSERT INTO inbox (lead_id, remote_jid, msg_id) VALUES (" + l + ", 'j', 'm" + p + "')");
    exec("INSERT INTO touches (lead_id, direction) VALUES (" + l + ", 'out')");
    exec("INSERT INTO pipeline_events (lead_id, to_stage) VALUES (" + l + ", 'mql')");
    exec("INSERT INTO lead_tags (lead_id) VALUES (" + l + ")");
    exec("INSERT INTO crm_project_instances (project_id, instance_name) VALUES (" + p + ", 'i" + p + "')");
    exec("INSERT INTO clone_knowledge (project_id, title) VALUES (" + p + ", 'kb')");
    exec("INSERT INTO project_notes (project_id) VALUES (" + p + ")");
  }
  projects::delete_project(doomed);
  EXPECT_FALSE(projects::find(doomed));
  // These tables point at leads, not at the project, so they are reached only through the
  // project's leads. They have no project filter here: of one row per project, one must remain.
  for (const char* t : {"inbox", "touches", "pipeline_events", "lead_tags"})
    EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM ") + t), 1) << t;
  // The kept project is checked in the same tables, as a delete without a project condition would
  // also leave zero rows for the deleted one. The membership rows were made by create itself.
  for (const char* t : {"kanban_columns", "crm_project_instances", "crm_project_members", "clone_knowledge",
                        "project_notes", "leads"}) {
    EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM ") + t + " WHERE project_id = " + std::to_string(doomed)), 0) << t;
    EXPECT_GT(count(std::string("SELECT COUNT(*) FROM ") + t + " WHERE project_id = " + std::to_string(kept)), 0) << t;
  }
}

TEST_F(ProjectsTest, AProjectDeleteTheStoreRefusesRemovesNothing) {
  const long long pid = project("Blocked");
  projects::_get_or_seed_columns(pid);
  lead(pid, "5511900000031", "novo");
  // Makes the delete of the project row itself fail, so the test can see whether rows removed
  // along with it come back.
  exec("CREATE TRIGGER block BEFORE DELETE ON crm_projects BEGIN SELECT RAISE(ABORT, 'bloqueado'); END");
  try {
    projects::delete_project(pid);
    FAIL() << "the refusal must reach the caller";
  } catch (const store::Error& e) {
    // The user gets a fixed message saying nothing was removed, while what() carries the trigger's
    // own text for the log.
    EXPECT_EQ(e.status(), 500);
    EXPECT_EQ(e.user_message(), "Não foi possível excluir o projeto. Nada foi removido; tente novamente.");
    EXPECT_NE(std::string(e.what()).find("bloqueado"), std::string::npos) << "the log keeps the store's words";
  }
  EXPECT_TRUE(projects::find(pid));
  // The columns and the lead are all still present, so the sweep and the project's delete must
  // share one transaction; committing the sweep separately would leave a project stripped of its
  // rows.
  EXPECT_EQ(count("SELECT COUNT(*) FROM kanban_columns"), 8);
  EXPECT_EQ(count("SELECT COUNT(*) FROM leads"), 1);
}

}  // namespace
}  // namespace store_test
