// The board's leads on a real database file: the 55 rule and the stages a new lead may
// take, paging with full counts, search, edits refused at the write, the delete sweep,
// adoption, and the index that serves the board's queries.
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "store/error.h"
#include "store/leads.h"
#include "store/projects.h"
#include "unit/store/fixture.h"

namespace store_test {
namespace {

// Sets the search text and leaves the rest of the filter at its defaults. With empty text nothing
// is filtered out, as the paging test relies on.
db::BoardFilter search_for(const char* text) {
  db::BoardFilter f;
  f.search = text;
  return f;
}

class LeadsTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    run_all_steps();
    // Inserted before the projects because both are created with user id 10.
    exec("INSERT INTO crm_users (id, name, email, password_hash, role) VALUES (10, 'Ana', 'ana@x', 'h', 'admin')");
    // Has to be the first project created: the strings expected from row() are written with
    // project id 1.
    pid = projects::create({"Quadro", "", "", 10, 1});
    other = projects::create({"Outro", "", "", 10, 1});
  }

  // Inserts by plain SQL so that a test can choose stage, opt-out and time freely, without the
  // rules of add_lead_by_hand. The texts are pasted into the statement, so callers must pass names
  // without a single quote.
  long long lead(long long project, const std::string& phone, const std::string& status, int opt_out = 0,
                 const std::string& name = "", const std::string& updated_at = "2026-01-01 00:00:00") {
    exec("INSERT INTO leads (phone, name, project_id, status, opt_out, updated_at) VALUES ('" + phone + "', '" + name +
         "', " + std::to_string(project) + ", '" + status + "', " + std::to_string(opt_out) + ", '" + updated_at + "')");
    // The newest row has the highest id, and nothing else writes to this test's database in
    // between.
    return count("SELECT MAX(id) FROM leads");
  }
  std::string row(const std::string& phone) {
    return scalar("SELECT COALESCE(name, '') || '|' || COALESCE(source, '') || '|' || status || '|' || project_id || '|' || opt_out"
                  " FROM leads WHERE phone = '" + phone + "'");
  }

  long long pid = 0, other = 0;
};

TEST_F(LeadsTest, NumbersGetTheCountryCodeUnlessTheyStartWithIt) {
  // The digits are kept and 55 is put in front unless they already begin with it. "011 9999-9999"
  // becomes 01199999999 and then 5501199999999, so a leading zero stays. With no digits at all the
  // answer is empty, not a bare 55.
  struct Case {
    const char* typed;
    const char* normal;
  } cases[] = {
      {"(11) 99999-9999", "5511999999999"}, {"+55 11 99999-9999", "5511999999999"},
      {"011 9999-9999", "5501199999999"},   {"55 9999-9999", "5599999999"},  // area code 55 reads as the country
      {"abc", ""},                          {"", ""},
  };
  for (const auto& k : cases) EXPECT_EQ(db::normalize_phone(k.typed), k.normal) << k.typed;
}

TEST_F(LeadsTest, AddingByHandRefusesShortNumbersAndFallsBackToTheFirstCreatedStage) {
  EXPECT_EQ(db::valid_stages(pid).front(), "novo") << "a board never opened offers the default stages";
  ASSERT_TRUE(projects::add_column(pid, "Frio", ""));
  ASSERT_TRUE(projects::add_column(pid, "Quente", ""));
  // Swaps the two positions, so that creation order and display order differ and the next check
  // can tell which one is used.
  projects::reorder_columns(pid, {{projects::columns(pid)[1].id, 0}, {projects::columns(pid)[0].id, 1}});
  EXPECT_EQ(db::valid_stages(pid), (std::vector<std::string>{"frio", "quente"})) << "creation order, not position";

  // "99999999" becomes 5599999999, and ten digits are too few; "(21) 3333-4444" becomes
  // 552133334444, and twelve are enough. "novo" is no longer a stage once the board has its own
  // columns, so that lead goes to frio, the first one created. An empty name is stored as the
  // phone.
  struct Case {
    const char* typed;
    const char* stage;
    db::Added outcome;
    const char* phone;
    const char* stored;  // name|source|status|project|opt_out
  } cases[] = {
      {"99999999", "frio", db::Added::invalid_phone, "5599999999", "<none>"},
      {"5599999999", "frio", db::Added::invalid_phone, "5599999999", "<none>"},
      {"(21) 3333-4444", "quente", db::Added::added, "552133334444", "552133334444|manual|quente|1|0"},
      {"11 98888-7777", "novo", db::Added::added, "5511988887777", "5511988887777|manual|frio|1|0"},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(db::add_lead_by_hand(pid, {k.typed, "", "manual", k.stage}), k.outcome) << k.typed;
    EXPECT_EQ(row(k.phone), k.stored) << k.typed;
  }
}

TEST_F(LeadsTest, AKnownNumberMovesHereKeepingEverythingElse) {
  exec("INSERT INTO leads (phone, name, source, project_id, status, opt_out, updated_at) VALUES"
       " ('5511977776666', 'Antigo', 'grupo', " + std::to_string(other) + ", 'mql', 1, '2020-01-01 00:00:00')");
  // The project and stage change to the ones given here, while the new name and source are
  // ignored. The opt-out mark and the old time also stay, so moving a lead does not make it
  // contactable again.
  EXPECT_EQ(db::add_lead_by_hand(pid, {"11 97777-6666", "Novo Nome", "feira", "proposta"}), db::Added::moved);
  EXPECT_EQ(row("5511977776666"), "Antigo|grupo|proposta|1|1");
  EXPECT_EQ(scalar("SELECT updated_at FROM leads WHERE phone = '5511977776666'"), "2020-01-01 00:00:00");
  EXPECT_EQ(count("SELECT COUNT(*) FROM leads"), 1);
}

// 60 visible cards in one stage, plus leads the board must not count: opted out, another
// project's, another stage's. Two cards share a time, so the id decides between them.
TEST_F(LeadsTest, TheBoardCountsEveryCardAndPagesThemWithoutGapsOrRepeats) {
  // Seconds are padded to two digits because the times sort as text. Card 59 gets second 58 on
  // purpose, the same as card 58, to force the tie.
  for (int i = 0; i < 60; ++i)
    lead(pid, "55119100" + std::to_string(10000 + i), "mql", 0, "Pessoa " + std::to_string(i),
         "2026-01-01 00:00:" + std::string(i < 10 ? "0" : "") + std::to_string(i == 59 ? 58 : i));
  lead(pid, "5511920000001", "mql", 1);
  lead(other, "5511920000002", "mql");
  lead(pid, "5511920000003", "novo");

  // The limit of 50 caps the cards and not the count, which stays 60. Stages come back in the
  // order asked for, and one without leads is still present with a count of 0.
  auto board = db::board(pid, {"mql", "novo", "sem_leads"}, 50);
  ASSERT_EQ(board.size(), 3u);
  EXPECT_EQ(board[0].stage, "mql");
  EXPECT_EQ(board[0].count, 60);
  ASSERT_EQ(board[0].cards.size(), 50u);
  EXPECT_EQ(board[0].cards[0].name, "Pessoa 59") << "same time as Pessoa 58: the later id first";
  EXPECT_EQ(board[0].cards[1].name, "Pessoa 58");
  EXPECT_EQ(board[1].count, 1);
  EXPECT_EQ(board[2].count, 0);
  EXPECT_TRUE(board[2].cards.empty());

  std::vector<long long> seen;
  // Offsets 0, 25 and 50 give 25, 25 and 10 cards. The total must be 60 on each page, however few
  // cards the page holds.
  for (long long offset = 0; offset < 70; offset += 25) {
    auto page = db::stage_page(pid, "mql", search_for(""), offset, 25);
    EXPECT_EQ(page.total, 60) << offset;
    EXPECT_EQ(page.offset, offset);
    for (const auto& l : page.leads) seen.push_back(l.id);
  }
  EXPECT_EQ(seen.size(), 60u);
  // The length alone could hide one card missing and another shown twice; the set of ids rules
  // that out.
  EXPECT_EQ(std::set<long long>(seen.begin(), seen.end()).size(), 60u) << "no card twice across pages";
  EXPECT_EQ(db::stage_page(pid, "mql", search_for(""), 0, 50).leads[0].id, board[0].cards[0].id) << "page and board agree";
}

TEST_F(LeadsTest, SearchMatchesNameOrNumberLiterallyAndCountsAllMatches) {
  lead(pid, "5511900000001", "novo", 0, "Zé Carlos");
  lead(pid, "5511900000002", "novo", 0, "ana_b");
  lead(pid, "5511900000003", "novo", 0, "anaxb");
  lead(pid, "5511900000004", "novo", 0, "100% real");
  lead(pid, "5511987650005", "novo", 0, "Sem nome");
  lead(pid, "5511987650006", "novo", 1, "Oculto");    // opted out
  lead(pid, "5511987650007", "mql", 0, "Outra etapa");
  // "_" and "%" are ordinary characters here: "a_b" finds ana_b but not anaxb, and "%" finds only
  // "100% real". Letter case is ignored for accented letters too, so "ZÉ CAR" finds Zé Carlos.
  // "98765" is in three numbers, but one lead is opted out and one is in another stage, which
  // leaves 1.
  struct Case {
    const char* q;
    long long total;
  } cases[] = {
      {"zé", 1},    {"ZÉ CAR", 1}, {"a_b", 1},   {"100%", 1}, {"%", 1},
      {"98765", 1}, {"ana", 2},    {"nada", 0},  {"\\", 0},
  };
  for (const auto& k : cases) EXPECT_EQ(db::stage_page(pid, "novo", search_for(k.q), 0, 50).total, k.total) << k.q;
  auto page = db::stage_page(pid, "novo", search_for("ana"), 0, 1);
  EXPECT_EQ(page.total, 2) << "the total counts past the page";
  EXPECT_EQ(page.leads.size(), 1u);
}

TEST_F(LeadsTest, EditingChecksTheProjectAndTheNumber) {
  const long long id = lead(pid, "5511955554444", "novo", 0, "Joana");
  const long long foreign = lead(other, "5511955553333", "novo", 0, "Fora");
  // The cases share one lead and run in order, each starting from what the last one left. A blank
  // name or number means "keep", while a blank source clears it: "site" is saved and then gone.
  // "--" has no digits and counts as blank, so the first case is refused even though it gives a
  // source. The stored text is read from the first lead in every case, also when the edit aims at
  // the foreign one.
  struct Case {
    const char* what;
    long long lead;
    db::LeadEdit edit;
    db::Edited outcome;
    const char* stored;  // the lead's name|phone|source afterwards
  } cases[] = {
      {"blank", id, {"  ", "--", "x"}, db::Edited::nothing_given, "Joana|5511955554444|"},
      {"another project's lead", foreign, {"Roubado", "", ""}, db::Edited::not_found, "Joana|5511955554444|"},
      {"taken number", id, {"", "11 95555-3333", ""}, db::Edited::phone_taken, "Joana|5511955554444|"},
      {"number and source", id, {"", "(21) 98888-1111", " site "}, db::Edited::saved, "Joana|5521988881111|site"},
      {"name only clears the source", id, {" Jo ", "", ""}, db::Edited::saved, "Jo|5521988881111|"},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(db::edit_lead(pid, k.lead, k.edit), k.outcome) << k.what;
    EXPECT_EQ(scalar("SELECT name || '|' || phone || '|' || COALESCE(source, '') FROM leads WHERE id = " +
                     std::to_string(id)),
              k.stored)
        << k.what;
  }
  // The edit through the wrong project must leave the other project's lead as it was.
  EXPECT_EQ(scalar("SELECT name FROM leads WHERE id = " + std::to_string(foreign)), "Fora");

  // A refusal at the write itself (as when a concurrent edit took the number first).
  exec("CREATE TRIGGER taken BEFORE UPDATE OF phone ON leads BEGIN SELECT RAISE(ABORT, 'ocupado'); END");
  try {
    // The number is free, so a lookup beforehand finds nothing wrong and the trigger stops the
    // write itself. The caller must then get a 409 with the same message as for a taken number.
    db::edit_lead(pid, id, {"Outra", "5511911112222", ""});
    // Without this line the test would pass if no exception came at all.
    FAIL() << "the refusal must reach the caller";
  } catch (const store::Error& e) {
    EXPECT_EQ(e.status(), 409);
    EXPECT_EQ(e.user_message(), db::k_phone_taken);
  }
  // The name was part of the same edit, so it must not be saved when the number is refused.
  EXPECT_EQ(scalar("SELECT name FROM leads WHERE id = " + std::to_string(id)), "Jo") << "nothing written";
}

TEST_F(LeadsTest, DeletingALeadSweepsWhatPointsAtItOnly) {
  // The schema steps do not create this table, so the sweep has to discover it by its reference to
  // leads; a fixed list of tables would miss it.
  exec("CREATE TABLE lead_tags (id INTEGER PRIMARY KEY, lead_id INTEGER REFERENCES leads(id))");
  const long long id = lead(pid, "5511944443333", "novo");
  const long long neighbour = lead(pid, "5511944442222", "novo");
  const long long foreign = lead(other, "5511944441111", "novo");
  // Both leads get one row in each of the four tables, so after one deletion exactly one row per
  // table must be left.
  for (long long l : {id, neighbour}) {
    const std::string s = std::to_string(l);
    exec("INSERT INTO inbox (lead_id, remote_jid, msg_id) VALUES (" + s + ", 'j', 'm" + s + "')");
    exec("INSERT INTO touches (lead_id, direction) VALUES (" + s + ", 'out')");
    exec("INSERT INTO conversations (lead_id) VALUES (" + s + ")");
    exec("INSERT INTO lead_tags (lead_id) VALUES (" + s + ")");
  }
  EXPECT_FALSE(db::delete_lead(pid, foreign)) << "not this project's lead";
  EXPECT_FALSE(db::delete_lead(pid, -1));
  EXPECT_TRUE(db::delete_lead(pid, id));
  // The neighbour and the other project's lead remain.
  EXPECT_EQ(count("SELECT COUNT(*) FROM leads"), 2);
  for (const char* t : {"inbox", "touches", "conversations", "lead_tags"}) {
    // This check shows that the neighbour's row survived, and the next one that nothing else is
    // left in the table.
    EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM ") + t + " WHERE lead_id = " + std::to_string(neighbour)), 1) << t;
    EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM ") + t), 1) << t;
  }
}

TEST_F(LeadsTest, AdoptionTakesLeadsWithoutAProjectThatMayBeContacted) {
  exec("INSERT INTO leads (phone, status, opt_out) VALUES ('5511933330001', 'mql', 0), ('5511933330002', 'novo', 1)");
  // An empty text in project_id counts as having no project, just like the NULL of the two leads
  // above.
  exec("INSERT INTO leads (phone, project_id, status) VALUES ('5511933330003', '', 'ganho')");
  lead(other, "5511933330004", "novo");
  // The first and third numbers are taken. The second is opted out and the fourth already has a
  // project.
  EXPECT_EQ(db::adopt_leads_without_project(pid), 2);
  EXPECT_EQ(row("5511933330001"), "||mql|1|0") << "the stage stays";
  EXPECT_EQ(row("5511933330003"), "||ganho|1|0");
  EXPECT_EQ(scalar("SELECT COALESCE(project_id, '<null>') FROM leads WHERE phone = '5511933330002'"), "<null>");
  // Adopted leads now have a project, so a second run finds nothing to take.
  EXPECT_EQ(db::adopt_leads_without_project(pid), 0);
}

// The statements the board prepared stay on their connection (prepared once); each that
// reads a project's leads must be served by idx_leads_board (or, for counts and sums, the
// money index that covers them), with no sort of its own.
TEST_F(LeadsTest, TheBoardsQueriesUseTheBoardIndex) {
  lead(pid, "5511900000001", "novo", 0, "Ana");
  // These three calls are there for the statements they prepare, not for their answers, and must
  // run before the list of statements is read.
  db::board(pid, {"novo", "mql"}, 50);
  db::stage_page(pid, "novo", search_for(""), 0, 50);
  db::stage_page(pid, "novo", search_for("an"), 0, 50);

  // sqlite_stmt lists the statements of the connection it is queried on, so this has to be the
  // connection the board has just used.
  auto c = store::connect();
  std::vector<std::string> board_sql;
  {
    // The second condition leaves out this query itself, because its own text contains the pattern
    // it searches for.
    SQLite::Statement q(c.db(), "SELECT sql FROM sqlite_stmt WHERE sql LIKE '%FROM leads WHERE project_id%'"
                                " AND sql NOT LIKE '%sqlite_stmt%'");
    while (q.executeStep()) board_sql.push_back(q.getColumn(0).getString());
  }
  size_t ordered = 0;
  for (const auto& sql : board_sql) {
    std::string plan;
    // Column 3 of EXPLAIN QUERY PLAN holds the readable step, with the index name and the columns
    // it is searched by. The statement is planned but not run, so its parameters can stay unbound.
    SQLite::Statement eqp(c.db(), "EXPLAIN QUERY PLAN " + sql);
    while (eqp.executeStep()) plan += eqp.getColumn(3).getString() + "\n";
    const bool board_index = plan.find("idx_leads_board") != std::string::npos;
    // The money index is accepted only when both project_id and opt_out narrow the search and the
    // statement asks for no order.
    const bool money_index = plan.find("idx_leads_money (project_id=? AND opt_out=?") != std::string::npos &&
                             sql.find("ORDER BY") == std::string::npos;
    EXPECT_TRUE(board_index || money_index) << sql << "\n" << plan;
    // SQLite names a temporary b-tree in the plan when it has to sort or group rows itself.
    EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << sql << "\n" << plan;
    if (sql.find("ORDER BY updated_at DESC") != std::string::npos) ++ordered;
  }
  // Also guards the loop: if the wording of the statements changed and the pattern matched none,
  // the loop would check nothing and still pass.
  EXPECT_EQ(board_sql.size(), 5u) << "counts per stage, cards, their count, and both with a search";
  // The two ordered statements are the ones that fetch cards, without and with a search.
  EXPECT_EQ(ordered, 2u);
}

}  // namespace
}  // namespace store_test
