// Leads on the board, on the real server and database file: adding by hand (number
// rules, moving an existing number), moving with history, editing, deleting with every
// row that points at the lead, adopting leads without a project, and the report.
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

// Doesn't throw on a body that isn't JSON: the discarded value equals nothing, so the comparison
// in the test fails and shows the body.
json body_of(const ts::Reply& r) { return json::parse(r.body, nullptr, false); }

class Leads : public ts::DesktopSuite {
 protected:
  void SetUp() override {
    DesktopSuite::SetUp();
    c = std::make_unique<ts::Client>(proc->base());
    // Every later post needs the token, so a page is loaded first with the same client; the token
    // is then sent as a header or as a form field.
    c->fetch_csrf("/projects/1/kanban");
  }

  ts::Reply post(const std::string& path, const std::string& body) {
    return c->post_json(path, body, {{"X-CSRFToken", c->csrf()}, {"Accept", "application/json"}});
  }
  ts::Reply add(long long pid, ts::Env form) {
    form["_csrf"] = c->csrf();
    return c->post_form("/projects/" + std::to_string(pid) + "/leads/add", form);
  }
  long long new_project(const std::string& name) {
    c->post_form("/projects/new", {{"name", name}, {"_csrf", c->csrf()}});
    return scalar("SELECT MAX(id) FROM crm_projects");
  }
  long long lead(long long pid, const std::string& phone, const std::string& status = "novo", int opt_out = 0) {
    auto d = db();
    SQLite::Statement q(d, "INSERT INTO leads (phone, name, source, project_id, status, opt_out) VALUES (?, ?, 'grupo', ?, ?, ?)");
    q.bind(1, phone);
    q.bind(2, "Lead " + phone);
    if (pid > 0) q.bind(3, static_cast<int64_t>(pid));
    else q.bind(3);
    q.bind(4, status);
    q.bind(5, opt_out);
    q.exec();
    return d.getLastInsertRowid();
  }
  // One row in every table that points at a lead.
  void history(long long id) {
    auto d = db();
    const std::string l = std::to_string(id);
    d.exec("INSERT INTO inbox (lead_id, remote_jid, msg_id, content, intent) VALUES (" + l + ", 'j', 'msg" + l + "', 'oi', 'preco')");
    d.exec("INSERT INTO touches (lead_id, direction, content) VALUES (" + l + ", 'out', 'olá')");
    d.exec("INSERT INTO pipeline_events (lead_id, from_stage, to_stage) VALUES (" + l + ", 'novo', 'mql')");
    d.exec("INSERT INTO conversations (lead_id) VALUES (" + l + ")");
    d.exec("INSERT INTO followup_jobs (lead_id, cadencia) VALUES (" + l + ", 'c1')");
  }
  std::string page_after(const ts::Reply& r) { return c->get(r.header("Location")).body + c->get("/projects/1/kanban").body; }

  std::unique_ptr<ts::Client> c;
};

// The tables history() fills. A new table that points at leads belongs in both places, or the
// deletion test won't notice rows left behind.
const std::vector<std::string> k_lead_tables = {"inbox", "touches", "pipeline_events", "conversations", "followup_jobs"};

// Covers which numbers are accepted, what is stored for fields left out, how an unknown stage is
// replaced and a project that can't be reached.
TEST_F(Leads, AddingByHandAppliesTheNumberRules) {
  long long pid = new_project("Add");
  struct Case {
    std::string typed;
    std::string stored;  // empty: refused
  };
  // Only digits count, and 55 goes in front unless the number already starts with it. "(11)
  // 99999-9999" has 11 digits and becomes 13; "+55 21 3333-4444" already has 12 and stays. Twelve
  // digits are accepted and eleven refused.
  const std::vector<Case> cases = {
      {"(11) 99999-9999", "5511999999999"},
      {"+55 21 3333-4444", "552133334444"},
      {"99999999", ""},       // 10 digits after the prefix
      {"5599999999", ""},     // area code 55 taken as the country code: too short
      {"55119999999", ""},    // 11 digits
      {"abc", ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.typed);
    long long before = scalar("SELECT COUNT(*) FROM leads");
    auto r = add(pid, {{"phone", k.typed}});
    EXPECT_EQ(r.status, 302);
    // Accepted and refused numbers get the same redirect, so only the table and the notice tell
    // them apart.
    EXPECT_EQ(r.header("Location"), "/projects/" + std::to_string(pid));
    if (k.stored.empty()) {
      EXPECT_EQ(scalar("SELECT COUNT(*) FROM leads"), before);
      EXPECT_NE(page_after(r).find("Telefone inválido."), std::string::npos);
    } else {
      // With no name sent, the number serves as the name. Joining with || gives NULL as soon as
      // one column is NULL, so this also proves that all five are filled.
      EXPECT_EQ(text("SELECT name || '|' || source || '|' || status || '|' || project_id || '|' || opt_out FROM leads WHERE phone = '" +
                     k.stored + "'"),
                k.stored + "|manual|novo|" + std::to_string(pid) + "|0");
    }
  }
  // Name trimmed, source as sent, a stage no column has → the first column created.
  c->get("/api/projects/" + std::to_string(pid) + "/columns");
  // Puts ganho first on the board. The unknown stage below must still become novo, which shows
  // that the choice follows creation and not position.
  c->post_json("/api/projects/" + std::to_string(pid) + "/columns/reorder",
               json{{"ids", {scalar("SELECT id FROM kanban_columns WHERE project_id = " + std::to_string(pid) + " AND name = 'ganho'")}}}.dump(),
               {{"X-CSRFToken", c->csrf()}});
  // An empty source is stored as empty; only a source that isn't sent at all becomes "manual", as
  // in the cases above.
  add(pid, {{"phone", "11988887777"}, {"name", "  Maria  "}, {"source", ""}, {"initial_stage", "<b>nada</b>"}});
  EXPECT_EQ(text("SELECT name || '|' || source || '|' || status FROM leads WHERE phone = '5511988887777'"), "Maria||novo");
  add(pid, {{"phone", "11988886666"}, {"initial_stage", "proposta"}});
  EXPECT_EQ(text("SELECT status FROM leads WHERE phone = '5511988886666'"), "proposta");

  // No project has this id. The answer is a JSON error with 403, not the redirect a form post
  // normally gets.
  auto r = add(999999, {{"phone", "11988885555"}});
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(body_of(r), json({{"error", "sem acesso"}}));
}

TEST_F(Leads, AddingAKnownNumberMovesThatLeadHere) {
  long long a = new_project("Origem");
  long long b = new_project("Destino");
  long long id = lead(a, "5511977776666", "mql", 1);
  // An old date makes any write to updated_at visible; a fresh one could match by chance within
  // the same second.
  db().exec("UPDATE leads SET updated_at = '2020-01-01 00:00:00' WHERE id = " + std::to_string(id));
  add(b, {{"phone", "11 97777-6666"}, {"name", "Outro Nome"}, {"source", "feira"}, {"initial_stage", "proposta"}});
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM leads WHERE phone = '5511977776666'"), 1);
  // Only the project and the stage follow the new request. The name, source, opt-out and date keep
  // their old values, although a new name and source were sent.
  EXPECT_EQ(text("SELECT project_id || '|' || status || '|' || name || '|' || source || '|' || opt_out || '|' || updated_at"
                 " FROM leads WHERE id = " + std::to_string(id)),
            std::to_string(b) + "|proposta|Lead 5511977776666|grupo|1|2020-01-01 00:00:00");
}

// A caller that asks first (if_exists "ask") hears about the number's lead, in either
// spelling, and nothing moves; "move" then does the move, with the typed name only when
// asked. Callers without the field keep the move at once (the test above).
TEST_F(Leads, AskingFirstNamesTheKnownLeadAndMovesNothing) {
  long long a = new_project("Origem");
  long long b = new_project("Destino");
  long long known = lead(a, "5521977776655", "mql");  // stored with the ninth digit
  db().exec("UPDATE leads SET name = 'João Souza' WHERE id = " + std::to_string(known));
  long long bare = lead(b, "552133334444", "novo");
  db().exec("UPDATE leads SET name = '552133334444' WHERE id = " + std::to_string(bare));
  const std::string before = "SELECT project_id || '|' || status || '|' || name FROM leads WHERE id = ";
  const std::string url = "/projects/" + std::to_string(b) + "/leads/add";

  struct Case {
    std::string typed;
    long long id;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"21 97777-6655", known, "Este número já é o lead João Souza (MQL), do projeto Origem."},
      {"(21) 7777-6655", known, "Este número já é o lead João Souza (MQL), do projeto Origem."},  // without the 9
      {"21 3333-4444", bare, "Este número já é o lead +55 (21) 3333-4444 (Novo)."},  // named by its number only
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.typed);
    const std::string row = text(before + std::to_string(k.id));
    auto r = post(url, json{{"phone", k.typed}, {"name", "Maria"}, {"initial_stage", "ganho"}, {"if_exists", "ask"}}.dump());
    EXPECT_EQ(r.status, 409);
    const json j = body_of(r);
    EXPECT_EQ(j.value("error", ""), k.message);
    EXPECT_EQ(j["existing"].value("id", 0LL), k.id);
    EXPECT_EQ(text(before + std::to_string(k.id)), row) << "nothing moved";
  }
  // A form post that asks gets the same words as a notice, nothing moved.
  auto f = add(b, {{"phone", "21977776655"}, {"if_exists", "ask"}});
  EXPECT_EQ(f.status, 302);
  EXPECT_NE(page_after(f).find("Este número já é o lead João Souza (MQL)"), std::string::npos);
  EXPECT_EQ(text(before + std::to_string(known)), std::to_string(a) + "|mql|João Souza");

  // The move that follows: without rename the name stays, with it the typed one comes.
  auto m = post(url, json{{"phone", "2177776655"}, {"name", "Maria"}, {"initial_stage", "ganho"}, {"if_exists", "move"}}.dump());
  EXPECT_EQ(m.status, 200);
  EXPECT_EQ(body_of(m)["lead"].value("id", 0LL), known);
  EXPECT_EQ(text(before + std::to_string(known)), std::to_string(b) + "|ganho|João Souza");
  post(url, json{{"phone", "21977776655"}, {"name", " Maria "}, {"initial_stage", "proposta"}, {"rename", true}}.dump());
  EXPECT_EQ(text(before + std::to_string(known)), std::to_string(b) + "|proposta|Maria");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM leads WHERE phone IN ('5521977776655', '552177776655')"), 1);

  // A new number is added as usual even when the caller asks.
  auto n = post(url, json{{"phone", "21 96666-5544"}, {"if_exists", "ask"}}.dump());
  EXPECT_EQ(n.status, 201);
}

// A number that is a lead of another company's project is neither moved nor shown.
TEST_F(Leads, AddingANumberOfAnotherCompanyMakesALeadOfOurOwn) {
  long long mine = new_project("Minha");
  db().exec("INSERT INTO crm_projects (name, company_id) VALUES ('Da outra empresa', 2)");
  long long theirs = scalar("SELECT MAX(id) FROM crm_projects");
  long long id = lead(theirs, "5511933332222", "proposta");
  auto r = add(mine, {{"phone", "11 93333-2222"}, {"name", "Tentativa"}});
  EXPECT_EQ(r.status, 302);
  const std::string page = page_after(r);
  EXPECT_NE(page.find("Lead adicionado."), std::string::npos);
  EXPECT_EQ(page.find("Lead 5511933332222"), std::string::npos) << "the other company's name never shows";
  EXPECT_EQ(text("SELECT project_id || '|' || status || '|' || name FROM leads WHERE id = " + std::to_string(id)),
            std::to_string(theirs) + "|proposta|Lead 5511933332222");
  EXPECT_EQ(text("SELECT name FROM leads WHERE phone = '5511933332222' AND project_id = " + std::to_string(mine)),
            "Tentativa");
}

TEST_F(Leads, MovingRecordsTheChangeAndStaysInsideTheProject) {
  long long pid = new_project("Move");
  long long other = new_project("Move other");
  long long id = lead(pid, "5511966665555");
  long long foreign = lead(other, "5511966665554");
  const std::string base = "/projects/" + std::to_string(pid) + "/leads/";

  auto r = post(base + std::to_string(id) + "/move", R"({"stage": "proposta"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(body_of(r).value("ok", false), true);
  EXPECT_EQ(body_of(r).value("event_id", 0LL), scalar("SELECT MAX(id) FROM pipeline_events"));
  EXPECT_EQ(text("SELECT status FROM leads WHERE id = " + std::to_string(id)), "proposta");
  EXPECT_EQ(text("SELECT from_stage || '>' || to_stage || '|' || reason FROM pipeline_events WHERE lead_id = " +
                 std::to_string(id)),
            "novo>proposta|crm_move_by=Administrador");

  // A key no column has is accepted (the lead leaves the board); no body means novo.
  EXPECT_EQ(post(base + std::to_string(id) + "/move", R"({"stage": "arquivo"})").status, 200);
  EXPECT_EQ(post(base + std::to_string(id) + "/move", "").status, 200);
  EXPECT_EQ(text("SELECT status FROM leads WHERE id = " + std::to_string(id)), "novo");

  struct Bad {
    std::string lid, body;
    int status;
    std::string error;
  };
  const std::vector<Bad> bad = {
      {std::to_string(foreign), R"({"stage": "ganho"})", 404, "Lead não encontrado"},
      {"999999", R"({"stage": "ganho"})", 404, "Lead não encontrado"},
      {"abc", R"({"stage": "ganho"})", 404, "Lead não encontrado"},
      {std::to_string(id), "stage=ganho", 400, "Requisição inválida: envie um objeto JSON."},
      {std::to_string(id), R"({"stage": 7})", 400, "Etapa inválida."},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.lid + " " + b.body);
    r = post(base + b.lid + "/move", b.body);
    EXPECT_EQ(r.status, b.status);
    EXPECT_EQ(body_of(r)["error"], b.error);
  }
  EXPECT_EQ(text("SELECT status FROM leads WHERE id = " + std::to_string(foreign)), "novo");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM pipeline_events WHERE lead_id = " + std::to_string(foreign)), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM pipeline_events WHERE lead_id = " + std::to_string(id)), 3);
  EXPECT_EQ(post("/projects/999999/leads/" + std::to_string(id) + "/move", "{}").status, 403);
}

// A move into Perdido keeps the reason the user gave (trimmed, cut at 500 characters, as
// typed); elsewhere the reason names the mover. "Desfazer" takes the newest change back
// whole, and a change that is no longer the newest is answered with an ordinary move.
TEST_F(Leads, LossReasonsAndUndo) {
  long long pid = new_project("Perdas");
  long long id = lead(pid, "5511955554444", "proposta");
  const std::string url = "/projects/" + std::to_string(pid) + "/leads/" + std::to_string(id) + "/move";
  const std::string last = "SELECT to_stage || '|' || reason FROM pipeline_events WHERE lead_id = " + std::to_string(id) +
                           " ORDER BY id DESC LIMIT 1";
  const std::string longest(600, 'x');
  struct Case {
    json body;
    std::string stored;  // the newest change as "to|reason"
  };
  const std::vector<Case> cases = {
      {{{"stage", "perdido"}, {"loss_reason", "  Preço "}}, "perdido|Preço"},
      {{{"stage", "perdido"}, {"loss_reason", "<b>caro</b> & longe"}}, "perdido|<b>caro</b> & longe"},
      {{{"stage", "perdido"}, {"loss_reason", longest}}, "perdido|" + std::string(500, 'x')},
      {{{"stage", "perdido"}, {"loss_reason", "   "}}, "perdido|crm_move_by=Administrador"},
      {{{"stage", "mql"}, {"loss_reason", "Preço"}}, "mql|crm_move_by=Administrador"},  // not a loss
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.body.dump().substr(0, 60));
    ASSERT_EQ(post(url, k.body.dump()).status, 200);
    EXPECT_EQ(text(last), k.stored);
  }
  EXPECT_EQ(post(url, R"({"stage": "perdido", "loss_reason": 7})").status, 400);

  // Undo: the loss leaves the history and the lead is back where it was.
  post(url, R"({"stage": "negociacao"})");
  const long long events = scalar("SELECT COUNT(*) FROM pipeline_events WHERE lead_id = " + std::to_string(id));
  auto lost = body_of(post(url, R"({"stage": "perdido", "loss_reason": "Concorrente"})"));
  auto u = post(url, json{{"stage", "negociacao"}, {"undo", lost["event_id"]}}.dump());
  EXPECT_EQ(body_of(u).value("undone", false), true);
  EXPECT_EQ(text("SELECT status FROM leads WHERE id = " + std::to_string(id)), "negociacao");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM pipeline_events WHERE lead_id = " + std::to_string(id)), events);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM pipeline_events WHERE reason = 'Concorrente'"), 0);

  // Moved again since: the old change stays and the undo is a plain move.
  auto first = body_of(post(url, R"({"stage": "perdido", "loss_reason": "Sem resposta"})"));
  post(url, R"({"stage": "ganho"})");
  auto late = post(url, json{{"stage", "negociacao"}, {"undo", first["event_id"]}}.dump());
  EXPECT_EQ(body_of(late).contains("undone"), false);
  EXPECT_EQ(text("SELECT status FROM leads WHERE id = " + std::to_string(id)), "negociacao");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM pipeline_events WHERE reason = 'Sem resposta'"), 1);
  EXPECT_EQ(post(url, R"({"stage": "novo", "undo": "x"})").status, 400);
}

TEST_F(Leads, Editing) {
  long long pid = new_project("Edit");
  long long other = new_project("Edit other");
  long long id = lead(pid, "5511955554444");
  long long taken = lead(other, "5511955553333");
  const std::string url = "/projects/" + std::to_string(pid) + "/leads/" + std::to_string(id) + "/edit";
  // COALESCE keeps a NULL source visible; without it the whole joined text would become NULL.
  auto row = [&] { return text("SELECT name || '|' || phone || '|' || COALESCE(source, '<null>') FROM leads WHERE id = " + std::to_string(id)); };

  // Three forms of nothing: no fields, a body that isn't JSON, and values with nothing left once
  // spaces and punctuation are removed. Here the broken body gets the same message as an empty
  // one, whereas a move names it as invalid.
  for (const std::string& empty : {std::string("{}"), std::string("não json"), std::string(R"({"name": "  ", "phone": "--"})")}) {
    auto r = post(url, empty);
    EXPECT_EQ(r.status, 400) << empty;
    EXPECT_EQ(body_of(r)["error"], "Nome ou telefone obrigatório");
  }
  auto r = post(url, R"({"name": "  Joana  "})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(row(), "Joana|5511955554444|") << "source cleared when not sent";

  // A number too short for adding is too short for editing: nothing changes.
  for (const char* shortnum : {R"({"phone": "123"})", R"({"name": "X", "phone": "(55) 9912-345"})"}) {
    r = post(url, shortnum);
    EXPECT_EQ(r.status, 400) << shortnum;
    EXPECT_EQ(body_of(r)["error"], "Telefone inválido.");
    EXPECT_EQ(row(), "Joana|5511955554444|");
  }

  r = post(url, R"({"phone": "(21) 98888-1111", "source": " indicação "})");
  EXPECT_EQ(r.status, 200);
  // The number gets its 55, the source is trimmed, and the name stays because it was not sent. A
  // missing source is cleared, as seen above, but a missing name is not.
  EXPECT_EQ(row(), "Joana|5521988881111|indicação");

  // The number of another lead: refused clearly, nothing written.
  r = post(url, R"({"name": "Trocado", "phone": "11 95555-3333"})");
  // The number belongs to a lead in a different project, so the check runs across projects. The
  // new name in the same request is dropped too.
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(body_of(r)["error"], "Já existe outro lead com este telefone.");
  EXPECT_EQ(row(), "Joana|5521988881111|indicação");

  // Uses a project the user may open with a lead that isn't in it; the lead must be looked up
  // within the project of the address.
  r = post("/projects/" + std::to_string(pid) + "/leads/" + std::to_string(taken) + "/edit", R"({"name": "x"})");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(body_of(r)["error"], "Lead não encontrado");
  EXPECT_EQ(text("SELECT name FROM leads WHERE id = " + std::to_string(taken)), "Lead 5511955553333");
}

TEST_F(Leads, DeletingALeadWithHistoryRemovesOnlyItsRows) {
  long long pid = new_project("Delete");
  long long id = lead(pid, "5511944443333");
  // Same project and same kinds of rows as the deleted lead, so a delete with too wide a condition
  // would be caught.
  long long neighbour = lead(pid, "5511944442222");
  history(id);
  history(neighbour);
  auto r = post("/projects/" + std::to_string(pid) + "/leads/" + std::to_string(id) + "/delete", "");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(body_of(r), json({{"ok", true}}));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM leads WHERE id = " + std::to_string(id)), 0);
  for (const auto& t : k_lead_tables) {
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM " + t + " WHERE lead_id = " + std::to_string(id)), 0) << t;
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM " + t + " WHERE lead_id = " + std::to_string(neighbour)), 1) << t;
  }
  long long other = new_project("Delete other");
  // A lead of another project must survive a delete sent through this project's address.
  long long foreign = lead(other, "5511944441111");
  r = post("/projects/" + std::to_string(pid) + "/leads/" + std::to_string(foreign) + "/delete", "");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(body_of(r)["error"], "Lead não encontrado");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM leads WHERE id = " + std::to_string(foreign)), 1);
}

TEST_F(Leads, AdoptingLeadsWithoutAProject) {
  long long pid = new_project("Adopt");
  // Two leads without a project that differ in opt-out: the first must be adopted with its stage
  // kept, the second left alone.
  long long loose = lead(0, "5511933332222", "mql");
  long long opted = lead(0, "5511933331111", "novo", 1);
  auto go = [&] {
    return c->post_form("/projects/" + std::to_string(pid) + "/import", {{"_csrf", c->csrf()}});
  };
  // Counted rather than assumed to be 1, since the database may hold other leads without a
  // project; the notice must give this same number.
  long long without = scalar("SELECT COUNT(*) FROM leads WHERE project_id IS NULL AND opt_out = 0");
  auto r = go();
  EXPECT_EQ(r.header("Location"), "/projects/" + std::to_string(pid));
  EXPECT_NE(page_after(r).find(std::to_string(without) + " leads sem projeto atribuídos a este projeto."), std::string::npos);
  EXPECT_EQ(text("SELECT project_id || '|' || status FROM leads WHERE id = " + std::to_string(loose)),
            std::to_string(pid) + "|mql");
  // Adopting skips leads that opted out, so this one still has no project.
  EXPECT_EQ(text("SELECT COALESCE(project_id, '<null>') FROM leads WHERE id = " + std::to_string(opted)), "<null>");
  // A second run finds nothing left and says so with 0; it doesn't fail.
  EXPECT_NE(page_after(go()).find("0 leads sem projeto atribuídos a este projeto."), std::string::npos);

  r = c->post_form("/projects/999999/import", {{"_csrf", c->csrf()}});
  // For a project that can't be reached this form leads back to the dashboard, while adding a lead
  // answers 403.
  EXPECT_EQ(r.header("Location"), "/dashboard");
}

TEST_F(Leads, Report) {
  long long pid = new_project("Report");
  auto r = c->get("/projects/" + std::to_string(pid) + "/report");
  ASSERT_EQ(r.status, 200);
  json j = body_of(r);
  EXPECT_EQ(j["intents"], json::array());
  // All eight stages of a new project are listed even without leads, each with 0, so the reader
  // needn't handle missing keys.
  ASSERT_EQ(j["pipeline"].size(), 8u);
  for (auto& [k, v] : j["pipeline"].items()) EXPECT_EQ(v, 0) << k;

  // One lead opted out in a real stage and one in a stage no column has; the first must be counted
  // and the second left out of the pipeline.
  long long a = lead(pid, "5511922221111", "ganho", 1);
  long long b = lead(pid, "5511922221112", "sem_coluna");
  {
    auto d = db();
    // Gives each inbox row its own message id, r1 to r45. Intent number k gets k + 1 rows, shared
    // in turn between the two leads: of the nine for intent8, five belong to b, so the count is
    // right only if both leads are included.
    int n = 0;
    // Nine intents: the top eight come back, largest first.
    for (int k = 0; k < 9; ++k)
      for (int i = 0; i <= k; ++i)
        d.exec("INSERT INTO inbox (lead_id, remote_jid, msg_id, intent) VALUES (" + std::to_string(i % 2 ? a : b) +
               ", 'j', 'r" + std::to_string(++n) + "', 'intent" + std::to_string(k) + "')");
    d.exec("INSERT INTO inbox (lead_id, remote_jid, msg_id, intent) VALUES (" + std::to_string(a) + ", 'j', 'blank', '')");
  }
  j = body_of(c->get("/projects/" + std::to_string(pid) + "/report"));
  EXPECT_EQ(j["pipeline"]["ganho"], 1) << "opted-out leads count";
  // The lead's unknown stage is left out and not added as a ninth entry.
  EXPECT_FALSE(j["pipeline"].contains("sem_coluna"));
  ASSERT_EQ(j["intents"].size(), 8u);
  EXPECT_EQ(j["intents"][0], json({{"intent", "intent8"}, {"n", 9}}));
  // The eighth and last entry has two rows; intent0 with its single row is cut off.
  EXPECT_EQ(j["intents"][7], json({{"intent", "intent1"}, {"n", 2}}));
  EXPECT_EQ(body_of(c->get("/projects/999999/report")), json({{"error", "sem acesso"}}));
}

}  // namespace
