// Projects and board columns on the real server and database file: lazy seeding, column
// keys, the refusals that protect leads, all-or-nothing deletes, project deletion with
// history, and the admin-only routes in server mode.
#include <string>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/suite.h"
#include "support/support.h"

namespace {

using nlohmann::json;
using ts::Process;

using ts::Api;

// With exceptions turned off, a reply that is not JSON, an empty one included, parses to a
// discarded value. Compared whole with an expected object it fails like any other expectation, but
// indexing it by a key throws, so the status is best checked first.
json body_of(const ts::Reply& r) { return json::parse(r.body, nullptr, false); }

// Reads the first column of the first row as text over a read-only connection of its own, for
// tests that run without the fixture. No row gives an empty string, the same as a NULL or empty
// value, so callers that need a row must check for that.
std::string sql1(const std::string& db_path, const std::string& query) {
  SQLite::Database d(db_path, SQLite::OPEN_READONLY);
  SQLite::Statement q(d, query);
  return q.executeStep() ? q.getColumn(0).getString() : std::string();
}

// Drives the running program over HTTP through `api` and looks at the same database file through
// direct SQL. Requests exercise the routes, while the SQL sets up leads and confirms what was
// really stored. Reading a project's columns also creates its default stages, so the helpers that
// read them change the database, and tests rely on that to fill a board.
class Projects : public ts::DesktopSuite {
 protected:
  // The base set-up has to come first, because the client is built from the address of the process
  // it provides.
  void SetUp() override {
    DesktopSuite::SetUp();
    api = std::make_unique<Api>(proc->base());
  }

  // A fresh project made through the form, so every test has its own board.
  long long new_project(const std::string& name) {
    // The form answers with a redirect and not with the new id, so the id is looked up afterwards
    // by name.
    auto r = api->form("/projects/new", {{"name", name}});
    EXPECT_EQ(r.status, 302);
    auto d = db();
    // MAX picks the newest project when the name was used before. It also yields a row when
    // nothing matches, holding NULL, which reads as 0: a project that was not created shows up as
    // id 0.
    SQLite::Statement q(d, "SELECT MAX(id) FROM crm_projects WHERE name = ?");
    q.bind(1, name);
    q.executeStep();
    return q.getColumn(0).getInt64();
  }
  // Writes the lead straight into the table, past the program's own routes. `status` takes a
  // column's key, such as "mql", and not its id or label. An `opt_out` of 1 makes a lead that the
  // board hides but that still belongs to the stage.
  long long add_lead(long long pid, const std::string& phone, const std::string& status, int opt_out = 0) {
    auto d = db();
    SQLite::Statement q(d, "INSERT INTO leads (phone, name, project_id, status, opt_out) VALUES (?, ?, ?, ?, ?)");
    q.bind(1, phone);
    q.bind(2, "Lead " + phone);
    // The bind overloads know int64_t but not long long. Where int64_t is a plain long the two are
    // different types, and the call would be ambiguous without the cast.
    q.bind(3, static_cast<int64_t>(pid));
    q.bind(4, status);
    q.bind(5, opt_out);
    q.exec();
    // The row id belongs to the connection that did the insert, so it must be read from `d` and
    // not from a new one.
    return d.getLastInsertRowid();
  }
  // Fetches the board through the API. On a project without columns this very request stores the
  // eight default ones, so it doubles as the way to seed a board before a test writes to it or
  // locks the database.
  json columns(long long pid) {
    auto r = api->c.get("/api/projects/" + std::to_string(pid) + "/columns");
    EXPECT_EQ(r.status, 200) << r.body;
    return body_of(r);
  }
  // Finds a column by its key, not by its label, and seeds the board on the way as `columns` does.
  // A missing key records a failure and returns -1 without stopping the test, so later requests
  // with that id will fail too.
  long long col_id(long long pid, const std::string& key) {
    for (auto& c : columns(pid))
      if (c["name"] == key) return c["id"].get<long long>();
    ADD_FAILURE() << "no column " << key;
    return -1;
  }
  std::string cols_url(long long pid) { return "/api/projects/" + std::to_string(pid) + "/columns"; }

  std::unique_ptr<Api> api;
};

TEST_F(Projects, DefaultStagesAreSeededOnFirstViewOnly) {
  long long pid = new_project("Seed");
  const std::string p = std::to_string(pid);
  // This count has to come before any read of the board, since the read itself writes the rows.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM kanban_columns WHERE project_id = " + p), 0) << "seeding is lazy";

  const std::vector<std::vector<std::string>> expected = {
      {"novo", "Novo", "#8a8078"},          {"mql", "MQL", "#3b82f6"},
      {"sql", "SQL", "#8b5cf6"},            {"em_conversa", "Em Conversa", "#10b981"},
      {"proposta", "Proposta", "#f59e0b"},  {"negociacao", "Negociação", "#f97316"},
      {"ganho", "Ganho", "#00a846"},        {"perdido", "Perdido", "#ef4444"}};
  json cols = columns(pid);
  ASSERT_EQ(cols.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(cols[i]["name"], expected[i][0]);
    EXPECT_EQ(cols[i]["label"], expected[i][1]);
    EXPECT_EQ(cols[i]["color"], expected[i][2]);
    // Positions start at 0, so the eight seeded stages run from 0 for "novo" to 7 for "perdido".
    EXPECT_EQ(cols[i]["position"], static_cast<int>(i));
    for (const char* k : {"id", "project_id", "created_at"}) EXPECT_TRUE(cols[i].contains(k)) << k;
  }
  auto page = api->c.get("/projects/" + p + "/kanban");
  ASSERT_EQ(page.status, 200);
  size_t at = 0;
  // Each search starts where the previous stage was found, so a stage that is present but too
  // early on the page counts as missing. That one pass checks both presence and order.
  for (const auto& e : expected) {
    size_t f = page.body.find("data-stage=\"" + e[0] + "\"", at);
    ASSERT_NE(f, std::string::npos) << e[0] << " missing or out of order on the board";
    at = f;
  }
  EXPECT_EQ(api->c.get("/projects/" + p + "/report").status, 200);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM kanban_columns WHERE project_id = " + p), 8) << "views must not add columns";
}

// A database that cannot take the write (another process holds it) is a failure said in
// Portuguese, never a "conflict" of the data; the cause stays in the log.
TEST_F(Projects, ABusyDatabaseIsAFailureWithItsCauseInTheLog) {
  long long pid = new_project("Ocupado");
  columns(pid);
  {
    auto holder = db();
    // An exclusive transaction takes the lock at once, without writing anything. It stays held by
    // this second connection while the request below is answered, so the server's own write cannot
    // get through.
    holder.exec("BEGIN EXCLUSIVE");
    auto r = api->post(cols_url(pid), R"({"label": "Retorno"})");  // waits out the 5 s lock time-out
    EXPECT_EQ(r.status, 500) << r.body;
    EXPECT_EQ(body_of(r)["error"], "Não foi possível criar a coluna. Tente novamente.");
    // Gives the lock back with nothing changed; the repeated request at the end depends on it.
    holder.exec("ROLLBACK");
  }
  // The phrase is SQLite's own message for a held lock. It belongs in the process output, while
  // the reply carries only the Portuguese sentence.
  EXPECT_NE(proc->out().find("database is locked"), std::string::npos) << proc->out();
  EXPECT_EQ(api->post(cols_url(pid), R"({"label": "Retorno"})").status, 201) << "the same write goes through after";
}

// The key comes from the trimmed label: ASCII letters go to lower case, each space or accented
// letter becomes one underscore, and the result is cut at 32 characters. "AÇÃO Já" gives a__o_j_:
// Ç, Ã, the space and á each turn into an underscore. Two labels clash when their keys are equal,
// even if the labels differ.
TEST_F(Projects, AddingColumnsDerivesKeysAndRefusesBadLabels) {
  long long pid = new_project("Keys");
  columns(pid);  // seeded board
  struct Case {
    std::string body;
    int status;
    std::string key_or_error;
  };
  // Within the 80-character limit for labels but longer than a key may be, so it is accepted and
  // its key loses the last eight characters, ending in "quaren".
  const std::string forty = "Etapa de qualificacao com quarenta letra";  // 40 characters
  ASSERT_EQ(forty.size(), 40u);
  // The table is only built here and is sent after "Negociação" has been added below, which is
  // what makes its second row a duplicate. The last field is the key for a 201 and the error text
  // otherwise; left empty, it stands for the shared duplicate message.
  const std::vector<Case> cases = {
      {R"({"label": "Novo"})", 409, ""},  // key novo exists
      {R"({"label": " Negociação "})", 409, ""},  // trimmed: the same key as the one added above
      {json{{"label", forty}}.dump(), 201, "etapa_de_qualificacao_com_quaren"},
      {R"({"label": "AÇÃO Já"})", 201, "a__o_j_"},
      {R"({"label": "   "})", 400, "label required"},
      {R"({"color": "#fff"})", 400, "label required"},
      {"não é json", 400, "label required"},
      {json{{"label", std::string(81, 'x')}}.dump(), 400, "O nome da coluna pode ter no máximo 80 caracteres."},
      {json{{"label", std::string(10000, 'y')}}.dump(), 400, "O nome da coluna pode ter no máximo 80 caracteres."},
  };
  // "Negociação" gives negocia__o, which is not the seeded negociacao: it is accepted.
  auto neg = api->post(cols_url(pid), R"({"label": "Negociação"})");
  ASSERT_EQ(neg.status, 201) << neg.body;
  EXPECT_EQ(body_of(neg)["name"], "negocia__o");
  EXPECT_EQ(body_of(neg)["label"], "Negociação");
  EXPECT_EQ(body_of(neg)["color"], "#8a8078");
  // The seeded stages hold 0 to 7, so the next column goes to 8.
  EXPECT_EQ(body_of(neg)["position"], 8);

  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 60));
    auto r = api->post(cols_url(pid), c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    json j = body_of(r);
    if (c.status == 201) EXPECT_EQ(j["name"], c.key_or_error);
    else if (!c.key_or_error.empty()) EXPECT_EQ(j["error"], c.key_or_error);
    else EXPECT_EQ(j["error"], "Já existe uma coluna com esse nome.");
  }
  // SQLite's length counts characters of text, like the limit in the message. Finding no such row
  // shows that the over-long labels were refused outright and not stored before the error was
  // sent.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM kanban_columns WHERE project_id = " + std::to_string(pid) +
                   " AND length(label) > 80"),
            0);
}

// Seeding happens only while a project has no columns. The column is added before any read of the
// board, so the read that follows finds one row and leaves it alone. On an empty board the first
// position is 1, not 0 as for a seeded one.
TEST_F(Projects, FirstColumnThroughTheApiPreventsSeeding) {
  long long pid = new_project("NoSeed");
  auto r = api->post(cols_url(pid), R"({"label": "Leads frios", "color": "#123456"})");
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(body_of(r)["position"], 1);
  json cols = columns(pid);
  ASSERT_EQ(cols.size(), 1u);
  EXPECT_EQ(cols[0]["name"], "leads_frios");
}

TEST_F(Projects, EditingAColumnChangesOnlyLabelAndColour) {
  long long pid = new_project("Edit");
  long long other = new_project("Edit other");
  long long cid = col_id(pid, "proposta");
  // A lead is tied to its column by the key in `status`. The key must survive a change of label,
  // or this lead would drop out of its stage.
  long long lead = add_lead(pid, "5511900000101", "proposta");
  const std::string url = cols_url(pid) + "/" + std::to_string(cid);

  auto r = api->send("PATCH", url, R"({"label": "  Proposta enviada  "})");
  ASSERT_EQ(r.status, 200) << r.body;
  json j = body_of(r);
  EXPECT_EQ(j["label"], "Proposta enviada");
  EXPECT_EQ(j["name"], "proposta");
  EXPECT_EQ(j["color"], "#f59e0b");
  EXPECT_EQ(j["position"], 4);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM leads WHERE id = " + std::to_string(lead) + " AND status = 'proposta'"), 1);

  // A colour that is not one is stored as given, but the page only ever uses a valid one.
  const std::string evil = "red;}</style><script>alert(1)</script>";
  r = api->send("PATCH", url, json{{"color", evil}}.dump());
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(body_of(r)["color"], evil);
  auto page = api->c.get("/projects/" + std::to_string(pid) + "/kanban");
  // Looks for the raw markup, so an escaped copy of the stored colour elsewhere on the page does
  // not count as a failure.
  EXPECT_EQ(page.body.find("<script>alert(1)"), std::string::npos);
  EXPECT_NE(page.body.find("data-stage=\"proposta\" data-label=\"Proposta enviada\""), std::string::npos);
  EXPECT_NE(page.body.find("style=\"--col: #8a8078\""), std::string::npos);

  EXPECT_EQ(api->send("PATCH", url, json{{"label", std::string(10000, 'z')}}.dump()).status, 400);
  // The reply also shows that the over-long label just refused left the earlier one in place.
  EXPECT_EQ(body_of(api->send("PATCH", url, "{}"))["label"], "Proposta enviada") << "empty values change nothing";

  // Unknown ids, ids of another project and ids that are not numbers: 404 with no body.
  for (const std::string& bad : {cols_url(pid) + "/999999", cols_url(pid) + "/abc",
                                 cols_url(pid) + "/" + std::to_string(col_id(other, "novo"))}) {
    // The third address pairs this project with a real column of the other one. The column exists,
    // so only a check that it belongs to the project in the address can give the 404.
    auto nf = api->send("PATCH", bad, R"({"label": "x"})");
    EXPECT_EQ(nf.status, 404) << bad;
    EXPECT_EQ(nf.body, "") << bad;
  }
  // Searches across projects, so a write that reached the other project's column would be seen as
  // well.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM kanban_columns WHERE label = 'x'"), 0);
}

TEST_F(Projects, ColumnWithAnyLeadCannotBeDeleted) {
  long long pid = new_project("Delete");
  long long other = new_project("Delete other");
  long long sql_col = col_id(pid, "sql");
  long long mql_col = col_id(pid, "mql");
  // Opted-out leads are off the board but still hold the column.
  add_lead(pid, "5511900000201", "sql", 1);
  // The only lead in this column has opted out and is not visible on the board. It is still
  // counted, because deleting the column would leave it with a stage that no longer exists.
  auto r = api->send("DELETE", cols_url(pid) + "/" + std::to_string(sql_col));
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(body_of(r)["error"], "Coluna tem 1 lead(s). Mova-os antes de excluir.");
  // A lead of another project in the same stage does not count.
  add_lead(other, "5511900000202", "mql");
  r = api->send("DELETE", cols_url(pid) + "/" + std::to_string(mql_col));
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(body_of(r), json({{"ok", true}}));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM kanban_columns WHERE id = " + std::to_string(mql_col)), 0);
  // "mql" held position 1 and "sql" keeps 2, so deleting leaves a gap. Code that walks a board
  // must order by position and not treat it as an index.
  EXPECT_EQ(scalar("SELECT position FROM kanban_columns WHERE id = " + std::to_string(sql_col)), 2)
      << "positions are not renumbered";

  // A column deleted a moment ago, an id that is not a number and a column of the other project
  // get the same answer. Unlike the refused edits, these replies carry an error text.
  for (const std::string& bad : {std::to_string(mql_col), std::string("abc"), std::to_string(col_id(other, "novo"))}) {
    r = api->send("DELETE", cols_url(pid) + "/" + bad);
    EXPECT_EQ(r.status, 404) << bad;
    EXPECT_EQ(body_of(r)["error"], "Coluna não encontrada.");
  }
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM kanban_columns WHERE project_id = " + std::to_string(other)), 8);
}

// One column with leads blocks the whole request: "proposta" holds two, one of them opted out, so
// "mql" and "ganho" stay although they are empty. The message names only the column in the way.
// Once it is left out of the list, the same two are deleted.
TEST_F(Projects, BulkDeleteIsAllOrNothing) {
  long long pid = new_project("Bulk");
  long long other = new_project("Bulk other");
  long long a = col_id(pid, "mql"), b = col_id(pid, "proposta"), c = col_id(pid, "ganho");
  long long foreign = col_id(other, "mql");
  add_lead(pid, "5511900000301", "proposta");
  add_lead(pid, "5511900000302", "proposta", 1);
  const std::string url = cols_url(pid) + "/bulk-delete";

  auto r = api->post(url, json{{"ids", {a, b, c}}}.dump());
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(body_of(r)["error"], "Colunas com leads não podem ser excluídas: \"Proposta\" (2 lead(s))");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM kanban_columns WHERE project_id = " + std::to_string(pid)), 8);

  // A missing list, an empty one, a value that is not a list and a body that is not JSON are
  // refused alike, before any column is looked at.
  for (const std::string& bad : {std::string("{}"), std::string(R"({"ids": []})"), std::string(R"({"ids": 5})"),
                                 std::string("ids=1")}) {
    r = api->post(url, bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(body_of(r)["error"], "ids required");
  }

  // Unknown ids, a column of another project and junk count in `deleted` but touch nothing.
  r = api->post(url, json{{"ids", {a, std::to_string(c), 999999, foreign, "x"}}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  // The number is the length of the list sent, not the rows removed. Five ids went in, but only
  // "mql" and "ganho" matched, so the board goes from eight columns to six. An id written as a
  // string still counts as that id.
  EXPECT_EQ(body_of(r), json({{"ok", true}, {"deleted", 5}}));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM kanban_columns WHERE project_id = " + std::to_string(pid)), 6);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM kanban_columns WHERE id = " + std::to_string(foreign)), 1);
}

TEST_F(Projects, ReorderSetsListedPositionsOnly) {
  long long pid = new_project("Order");
  long long other = new_project("Order other");
  long long perdido = col_id(pid, "perdido"), novo = col_id(pid, "novo"), ganho = col_id(pid, "ganho");
  long long foreign = col_id(other, "novo");
  // A column's new position is its index in this list: "perdido" gets 0 and "novo", sent as a
  // string, gets 1. The foreign id takes up index 2 but is not written, so that column keeps its
  // 0.
  auto r = api->post(cols_url(pid) + "/reorder", json{{"ids", {perdido, std::to_string(novo), foreign}}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(body_of(r), json({{"ok", true}}));
  // Reads the stored value directly, which also works for the other project's column.
  auto pos = [&](long long id) { return scalar("SELECT position FROM kanban_columns WHERE id = " + std::to_string(id)); };
  EXPECT_EQ(pos(perdido), 0);
  EXPECT_EQ(pos(novo), 1);
  EXPECT_EQ(pos(ganho), 6) << "left out: keeps its position";
  EXPECT_EQ(pos(col_id(pid, "mql")), 1) << "two columns may now share a position";
  EXPECT_EQ(pos(foreign), 0) << "another project's column is not touched";
  // "novo" moved from 0 to 1, so "perdido" is alone at 0 and comes first however the tie between
  // "novo" and "mql" is settled.
  EXPECT_EQ(columns(pid)[0]["name"], "perdido");

  EXPECT_EQ(api->post(cols_url(pid) + "/reorder", R"({"ids": []})").status, 400);
  EXPECT_EQ(body_of(api->post(cols_url(pid) + "/reorder", "lixo"))["error"], "ids required");
}

TEST_F(Projects, AccessIsCheckedBeforeAnything) {
  // A project that does not exist and an id that is not a number get the same refusal, so the
  // reply does not tell them apart. API routes answer 403 with a JSON body, while the page
  // redirects to the project list.
  for (const std::string& pid : {std::string("999999"), std::string("abc")}) {
    SCOPED_TRACE(pid);
    // The list is built before the loop starts, so all four requests have been sent by the time
    // the first reply is checked.
    for (auto r : {api->c.get("/api/projects/" + pid + "/columns"),
                   api->post("/api/projects/" + pid + "/columns", R"({"label": "x"})"),
                   api->post("/api/projects/" + pid + "/columns/reorder", R"({"ids": [1]})"),
                   api->send("DELETE", "/api/projects/" + pid)}) {
      EXPECT_EQ(r.status, 403);
      EXPECT_EQ(body_of(r), json({{"error", "forbidden"}}));
    }
    auto page = api->c.get("/projects/" + pid + "/kanban");
    EXPECT_EQ(page.status, 302);
    EXPECT_EQ(page.header("Location"), "/projects");
  }
  // Reading columns normally seeds them. The refused read must not, or rows would be left for a
  // project that does not exist.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM kanban_columns WHERE project_id = 999999"), 0);
  EXPECT_EQ(api->c.get("/projects/7").header("Location"), "/projects/7/kanban");
}

TEST_F(Projects, CreatingAProject) {
  // The table already holds projects, so the refusal is measured against this count and not
  // against zero.
  long long before = scalar("SELECT COUNT(*) FROM crm_projects");
  auto r = api->form("/projects/new", {{"name", "   "}, {"client_name", "Cliente"}});
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.header("Location"), "/projects");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM crm_projects"), before);
  // The form answers with a redirect, and its message appears on the next page opened. Project 1
  // serves as that page here, so this test needs it to exist.
  auto page = api->c.get("/projects/1/kanban");
  EXPECT_NE(page.body.find("Nome do projeto obrigatório."), std::string::npos);

  r = api->form("/projects/new", {{"name", "  Loja Centro "}, {"client_name", " ACME "}, {"description", " Verão "}});
  // The new project opens on its board.
  EXPECT_EQ(r.header("Location"),
            "/projects/" + std::to_string(scalar("SELECT id FROM crm_projects WHERE name = 'Loja Centro'")) + "/kanban");
  page = api->c.get("/projects/1/kanban");
  EXPECT_NE(page.body.find("Projeto &apos;Loja Centro&apos; criado com sucesso!"), std::string::npos) << page.body.substr(0, 0);
  // The join asks for the owner's own membership row. If the project were stored without making
  // its creator a member, the query would return nothing and the test would stop at the assertion.
  // The values are compared in trimmed form, " ACME " as "ACME".
  auto d = db();
  SQLite::Statement q(d,
                      "SELECT p.client_name, p.description, p.owner_id, p.company_id, m.role FROM crm_projects p"
                      " JOIN crm_project_members m ON m.project_id = p.id AND m.user_id = p.owner_id"
                      " WHERE p.name = 'Loja Centro'");
  ASSERT_TRUE(q.executeStep());
  EXPECT_EQ(q.getColumn(0).getString(), "ACME");
  EXPECT_EQ(q.getColumn(1).getString(), "Verão");
  EXPECT_GT(q.getColumn(2).getInt64(), 0);
  EXPECT_EQ(q.getColumn(3).getInt64(), 1);
  EXPECT_EQ(q.getColumn(4).getString(), "admin");
}

// Every row that points at the project or its leads goes with it, in one transaction;
// another project's rows stay.
TEST_F(Projects, DeletingAProjectWithHistory) {
  long long pid = new_project("Doomed");
  long long keep = new_project("Survivor");
  // Both boards are read so that their column rows exist; the checks on kanban_columns below need
  // at least one for each project.
  columns(pid);
  columns(keep);
  long long lead = add_lead(pid, "5511900000401", "novo");
  long long kept_lead = add_lead(keep, "5511900000402", "novo");
  {
    // Each lead gets exactly one row in every history table, which is why the checks on those
    // tables can compare with 1 and 0. The project tables are only checked for more than none,
    // since a seeded board already has eight columns.
    auto d = db();
    for (long long l : {lead, kept_lead}) {
      const std::string id = std::to_string(l);
      d.exec("INSERT INTO inbox (lead_id, remote_jid, msg_id, content) VALUES (" + id + ", 'x', 'm" + id + "', 'oi')");
      d.exec("INSERT INTO touches (lead_id, direction, content) VALUES (" + id + ", 'out', 'olá')");
      d.exec("INSERT INTO pipeline_events (lead_id, from_stage, to_stage) VALUES (" + id + ", 'novo', 'mql')");
      d.exec("INSERT INTO conversations (lead_id) VALUES (" + id + ")");
      d.exec("INSERT INTO followup_jobs (lead_id, cadencia) VALUES (" + id + ", 'c1')");
    }
    for (long long p : {pid, keep}) {
      const std::string id = std::to_string(p);
      d.exec("INSERT INTO crm_project_instances (project_id, instance_name) VALUES (" + id + ", 'inst" + id + "')");
      d.exec("INSERT INTO clone_configs (project_id, instance_name) VALUES (" + id + ", 'inst" + id + "')");
      d.exec("INSERT INTO clone_knowledge (project_id, title) VALUES (" + id + ", 'kb')");
      d.exec("INSERT INTO project_join_requests (project_id, user_id) VALUES (" + id + ", 1)");
    }
  }
  // The tables are split by the key that ties them to the project: these point to it through a
  // lead, the next group directly. A new table that refers to either belongs in the matching list.
  const std::vector<std::string> lead_tables = {"inbox", "touches", "pipeline_events", "conversations", "followup_jobs"};
  const std::vector<std::string> project_tables = {"kanban_columns", "crm_project_instances", "crm_project_members",
                                                   "clone_configs",  "clone_knowledge",       "project_join_requests",
                                                   "leads"};

  // A store that refuses midway (here a trigger) leaves everything in place.
  db().exec("CREATE TRIGGER block_delete BEFORE DELETE ON crm_projects BEGIN SELECT RAISE(ABORT, 'bloqueado'); END");
  auto r = api->send("DELETE", "/api/projects/" + std::to_string(pid));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(body_of(r)["error"], "Não foi possível excluir o projeto. Nada foi removido; tente novamente.");
  for (const auto& t : lead_tables)
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM " + t + " WHERE lead_id = " + std::to_string(lead)), 1) << t;
  for (const auto& t : project_tables)
    EXPECT_GT(scalar("SELECT COUNT(*) FROM " + t + " WHERE project_id = " + std::to_string(pid)), 0) << t;
  // While the trigger exists, no project can be deleted, so it has to go before the second
  // attempt.
  db().exec("DROP TRIGGER block_delete");

  r = api->send("DELETE", "/api/projects/" + std::to_string(pid));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(body_of(r), json({{"ok", true}}));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM crm_projects WHERE id = " + std::to_string(pid)), 0);
  for (const auto& t : lead_tables) {
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM " + t + " WHERE lead_id = " + std::to_string(lead)), 0) << t;
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM " + t + " WHERE lead_id = " + std::to_string(kept_lead)), 1) << t;
  }
  for (const auto& t : project_tables) {
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM " + t + " WHERE project_id = " + std::to_string(pid)), 0) << t;
    EXPECT_GT(scalar("SELECT COUNT(*) FROM " + t + " WHERE project_id = " + std::to_string(keep)), 0) << t;
  }
  // The list page tells the user.
  EXPECT_NE(api->c.get("/projects/1/kanban").body.find("Projeto “Doomed” excluído."), std::string::npos);
}

// Long columns: the page carries the first 50 cards, the counts carry them all, and the
// rest comes in pages from the JSON route.
TEST_F(Projects, LongColumnsArePagedWithFullCounts) {
  long long pid = new_project("Paged");
  {
    auto d = db();
    // The inserts count only once commit is called; a transaction object destroyed without it
    // rolls back, and the board would stay empty.
    SQLite::Transaction tx(d);
    for (int i = 0; i < 60; ++i) {
      // The loop index becomes the seconds of `updated_at`, which gives every lead its own place
      // in the order. "Pessoa 59" is the newest, the page shows 59 down to 10, and the ten left
      // over start at 9.
      SQLite::Statement q(d,
                          "INSERT INTO leads (phone, name, project_id, status, updated_at) VALUES (?, ?, ?, 'mql',"
                          " printf('2026-01-01 00:00:%02d', ?))");
      q.bind(1, "55119100" + std::to_string(10000 + i));
      q.bind(2, i == 7 ? std::string("Zélia Achável") : "Pessoa " + std::to_string(i));
      q.bind(3, static_cast<int64_t>(pid));
      q.bind(4, i);
      q.exec();
    }
    tx.commit();
  }
  const std::string p = std::to_string(pid);
  auto page = api->c.get("/projects/" + p + "/kanban");
  ASSERT_EQ(page.status, 200);
  size_t cards = 0;
  // Stepping one character past each hit keeps the search from finding the same card again; the
  // loop ends when no further card is found.
  for (size_t at = 0; (at = page.body.find("class=\"kb-card\"", at)) != std::string::npos; ++at) ++cards;
  EXPECT_EQ(cards, 50u);
  EXPECT_NE(page.body.find("data-stage=\"mql\" data-label=\"MQL\" data-color=\"#3b82f6\" data-count=\"60\""),
            std::string::npos);
  EXPECT_NE(page.body.find("Pessoa 59"), std::string::npos) << "newest first";
  EXPECT_EQ(page.body.find("Zélia"), std::string::npos) << "number 7 is among the oldest ten";

  auto more = body_of(api->c.get("/api/projects/" + p + "/leads?stage=mql&offset=50"));
  EXPECT_EQ(more["total"], 60);
  ASSERT_EQ(more["leads"].size(), 10u);
  EXPECT_EQ(more["leads"][0]["name"], "Pessoa 9");
  // The query decodes to "zÉlia", with the case of both first letters swapped against the stored
  // name. SQLite's own LIKE folds only ASCII letters, so matching É with é takes more than that.
  auto found = body_of(api->c.get("/api/projects/" + p + "/leads?stage=mql&q=z%C3%89lia"));
  ASSERT_EQ(found["total"], 1) << found.dump();
  EXPECT_EQ(found["leads"][0]["name"], "Zélia Achável");
  // The query decodes to a single percent sign. As a wildcard it would match all 60 leads; taken
  // literally it matches none.
  EXPECT_EQ(body_of(api->c.get("/api/projects/" + p + "/leads?stage=mql&q=%25"))["total"], 0) << "LIKE wildcards are literal";
  EXPECT_EQ(api->c.get("/api/projects/999999/leads?stage=mql").status, 403);
}

// The desktop's one project deleted: the list shows (its empty state) rather than a
// redirect to a board that no longer exists, the side menu's "Quadro" leads there and no
// project is made behind the user's back; the next project made is the one every page
// leads to.
TEST(ProjectsLocal, ListAfterTheLocalProjectWasDeleted) {
  // This test deletes project 1, which the fixture's tests open to read messages, so it runs a
  // process of its own. The directory is declared before the process and so outlives it.
  ts::TempDir home;
  Process proc(Process::Mode::desktop, home.path);
  ASSERT_TRUE(proc.up()) << proc.err();
  Api api(proc.base());
  EXPECT_EQ(api.c.get("/projects").header("Location"), "/projects/1");
  ASSERT_EQ(api.send("DELETE", "/api/projects/1").status, 200);
  auto list = api.c.get("/projects");
  EXPECT_EQ(list.status, 200);
  EXPECT_NE(list.body.find("Nenhum projeto por aqui"), std::string::npos);
  EXPECT_NE(list.body.find("Projeto “Minha Empresa” excluído."), std::string::npos);
  for (const std::string page : {"/projects", "/calendar", "/configuracoes"}) {
    SCOPED_TRACE(page);
    auto body = api.c.get(page).body;
    // Starts from the label and goes back to the nearest opening link tag, then compares that
    // tag's beginning. This ties the address to the "Quadro" entry and not to some other link to
    // the list.
    const size_t quadro = body.find("<span>Quadro</span>");
    ASSERT_NE(quadro, std::string::npos);
    const size_t link = body.rfind("<a ", quadro);
    const std::string to_list = "<a class=\"nav-item\" href=\"/projects\"";
    EXPECT_EQ(body.compare(link, to_list.size(), to_list), 0) << body.substr(link, 80);
    EXPECT_EQ(body.find("/projects/1/"), std::string::npos) << "no link to the deleted project";
  }
  // Counted after the pages above were opened, so it shows that none of them created a project
  // again.
  EXPECT_EQ(sql1(proc.db_path(), "SELECT COUNT(*) FROM crm_projects"), "0");
  EXPECT_EQ(api.c.get("/configuracoes").body.find("data-whatsapp-page"), std::string::npos)
      << "no link to the numbers of a project that is gone";

  auto made = api.form("/projects/new", {{"name", "Recomeço"}});
  // The id is looked up because it depends on how the database numbers rows after a delete. An
  // empty result has to stop the test, or the addresses below would be built without an id.
  const std::string pid = sql1(proc.db_path(), "SELECT id FROM crm_projects WHERE name = 'Recomeço'");
  ASSERT_FALSE(pid.empty());
  EXPECT_EQ(made.header("Location"), "/projects/" + pid + "/kanban");
  EXPECT_EQ(api.c.get("/projects").header("Location"), "/projects/" + pid);
  EXPECT_NE(api.c.get("/calendar").body.find("href=\"/projects/" + pid + "/kanban\""), std::string::npos);
}

// Server mode: admin-only routes refuse members; the list carries the counts and the
// pending join requests of the admin's company.
TEST(ProjectsServer, AdminOnlyRoutesAndTheListForEachRole) {
  ts::TempDir home;
  const std::string dbp = home.file("server.db");
  // The commands that create the accounts and the server started later are given the same database
  // path; otherwise the logins would find no users.
  ts::Env env = {{"DB_PATH", dbp}, {"HOME", home.path}};
  // Runs the program once with the given arguments and waits for its result. A failed assertion in
  // here leaves only the lambda, so the test goes on and fails again at the login.
  auto mk = [&](std::vector<std::string> args) {
    args.insert(args.begin(), ts::exe());
    auto r = ts::run(args, env);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  };
  mk({"crm_db", "criar-admin", "Ana Admin", "ana@example.com", "senha-forte-123"});
  mk({"crm_db", "criar-usuario", "Beto Membro", "beto@example.com", "senha-forte-456"});
  Process proc(Process::Mode::server, home.path, {{"DB_PATH", dbp}});
  ASSERT_TRUE(proc.up()) << proc.err();

  // The token from the login page is sent with the credentials, and a token is fetched again once
  // signed in, for the forms and requests that follow. As above, a failed assertion ends only this
  // lambda.
  auto login = [&](ts::Client& c, const std::string& email, const std::string& pw) {
    c.fetch_csrf("/login");
    auto r = c.post_form("/login", {{"email", email}, {"password", pw}, {"_csrf", c.csrf()}});
    ASSERT_EQ(r.status, 302) << r.body;
    ASSERT_EQ(r.header("Location"), "/projects");
    c.fetch_csrf("/projects");
  };
  ts::Client admin(proc.base()), member(proc.base());
  login(admin, "ana@example.com", "senha-forte-123");
  login(member, "beto@example.com", "senha-forte-456");

  auto created = admin.post_form("/projects/new", {{"name", "Vendas"}, {"_csrf", admin.csrf()}});
  long long pid = 0, beto = 0;
  {
    SQLite::Database d(dbp, SQLite::OPEN_READWRITE);
    pid = d.execAndGet("SELECT id FROM crm_projects WHERE name = 'Vendas'").getInt64();
    ASSERT_EQ(created.header("Location"), "/projects/" + std::to_string(pid) + "/kanban");
    beto = d.execAndGet("SELECT id FROM crm_users WHERE email = 'beto@example.com'").getInt64();
    const std::string p = std::to_string(pid);
    // Five leads chosen to separate the counts. Opting out takes a lead from the total and the
    // active ones but not from the won ones, and the "perdido" lead is in the total without being
    // active.
    d.exec("INSERT INTO leads (phone, project_id, status, opt_out) VALUES"
           " ('5511900000501', " + p + ", 'ganho', 0), ('5511900000502', " + p + ", 'ganho', 1),"
           " ('5511900000503', " + p + ", 'perdido', 0), ('5511900000504', " + p + ", 'novo', 0),"
           " ('5511900000505', " + p + ", 'mql', 1)");
    d.exec("INSERT INTO project_join_requests (project_id, user_id, message) VALUES (" + p + ", " +
           std::to_string(beto) + ", 'Quero ajudar')");
  }
  auto list = admin.get("/projects");
  ASSERT_EQ(list.status, 200);
  // lead_count 3 (not opted out), active 1 (novo), won 2 (opted-out included).
  for (const char* want : {"data-n=\"3\"", "data-n=\"1\"", "data-n=\"2\"", "Beto Membro", "beto@example.com",
                           "Quero ajudar", "/projects/requests/"})
    EXPECT_NE(list.body.find(want), std::string::npos) << want;

  auto mlist = member.get("/projects");
  EXPECT_EQ(mlist.status, 200);
  EXPECT_EQ(mlist.body.find("Vendas"), std::string::npos) << "not a member";
  EXPECT_EQ(mlist.body.find("Quero ajudar"), std::string::npos) << "join requests are for admins";

  // A DELETE has no form field for the token, so it travels in a header. With a valid token sent,
  // the 403 and its message come from the member's role.
  auto del = member.send("DELETE", "/api/projects/" + std::to_string(pid), "", "application/json",
                         {{"X-CSRFToken", member.csrf()}});
  EXPECT_EQ(del.status, 403);
  EXPECT_EQ(body_of(del)["error"], "Acesso restrito a administradores.");
  auto np = member.post_form("/projects/new", {{"name", "Meu"}, {"_csrf", member.csrf()}});
  EXPECT_EQ(np.status, 302);
  EXPECT_EQ(np.header("Location"), "/projects");
  // The same lack of membership shows in two ways: the page redirects to the list, the API answers
  // 403.
  auto board = member.get("/projects/" + std::to_string(pid) + "/kanban");
  EXPECT_EQ(board.header("Location"), "/projects") << "not a member of the project";
  auto cols = member.get("/api/projects/" + std::to_string(pid) + "/columns");
  EXPECT_EQ(cols.status, 403);

  ts::Client anon(proc.base());
  // Without a session the API answers 401, not the 403 of a signed-in user without access, and
  // pages lead to the login.
  EXPECT_EQ(anon.get("/api/projects/" + std::to_string(pid) + "/columns").status, 401);
  EXPECT_EQ(anon.get("/projects").header("Location"), "/login");

  SQLite::Database d(dbp, SQLite::OPEN_READONLY);
  // One project left means both refusals held: the member neither deleted "Vendas" nor created
  // "Meu".
  EXPECT_EQ(d.execAndGet("SELECT COUNT(*) FROM crm_projects").getInt64(), 1);
}

}  // namespace
