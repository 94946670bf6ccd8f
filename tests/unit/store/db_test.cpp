/*
 * Checks how leads, incoming messages, outgoing touches and stage changes are written to and read
 * from a real SQLite file. Every test starts from a fresh database with all schema steps run,
 * writes through the db functions, and reads back through get_lead or plain SQL. A lead is found
 * by phone within a scope, and the id that upsert_lead or log_inbox returns ties the inbox,
 * touches and pipeline_events rows to it. log_touch and move_pipeline therefore need a lead made
 * beforehand. The last test compares the whole printed report with the rows it has just written.
 */
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "store/rows.h"
#include "unit/store/fixture.h"

namespace store_test {
namespace {

class LedgerTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    run_all_steps();
  }

  // A missing lead is recorded as a failure and answered with a default row, so the test goes on
  // to its other checks instead of reading an empty optional.
  db::LeadRow lead(const std::string& phone) {
    auto row = db::get_lead(phone);
    EXPECT_TRUE(row) << phone;
    return row.value_or(db::LeadRow{});
  }

  // Values keep their SQL type in the JSON, so a test can tell NULL from empty text and 0 from
  // "0".
  nlohmann::json rows(const std::string& sql) {
    auto c = store::connect();
    SQLite::Statement q(c.db(), sql);
    return rows_to_json(q);
  }
};

// Looks at length and separators, not at digits. The length test comes first so the indexes stay
// in range. A plain "2026-01-01 00:00:00" fails: it has 19 characters and a space where the T
// belongs.
bool is_local_iso(const std::string& s) {
  // YYYY-MM-DDTHH:MM:SS.ffffff
  return s.size() >= 21 && s[4] == '-' && s[10] == 'T' && s[13] == ':' && s[19] == '.';
}

TEST_F(LedgerTest, UpsertCreatesWithRealColumnsOnly) {
  // Keys that are not columns are dropped. The key "name = 'x', opt_out" would become part of the
  // statement if keys were pasted in unchecked. "id" is a real column but must not be settable
  // either, hence the check against 999.
  const long long id = db::upsert_lead("5511988887777", {{"name", "Ana Souza"},
                                                         {"id", 999},
                                                         {"nao_existe", "x"},
                                                         {"name = 'x', opt_out", 1},
                                                         {"fit_score", 40},
                                                         {"opt_out", true},
                                                         {"custom_fields", {{"cidade", "Recife"}}}});
  EXPECT_NE(id, 999);
  auto row = lead("5511988887777");
  EXPECT_EQ(row.id, id);
  EXPECT_EQ(row.name, "Ana Souza");
  EXPECT_EQ(row.fit_score, 40);
  EXPECT_TRUE(row.opt_out);
  // Compared as parsed JSON, so spacing in the stored text does not matter.
  EXPECT_EQ(nlohmann::json::parse(row.custom_fields), nlohmann::json({{"cidade", "Recife"}}));
  // Status and tag were not given, so these are the values a new lead starts with.
  EXPECT_EQ(row.status, "novo");
  EXPECT_EQ(row.tag, "");
  EXPECT_EQ(count("SELECT COUNT(*) FROM leads"), 1);
}

TEST_F(LedgerTest, UpsertOfAnExistingPhone) {
  const long long id = db::upsert_lead("5511988887777", {{"name", "Ana"}});
  const auto before = lead("5511988887777");

  // An empty object and one with only unknown keys must behave alike: both answer the existing id
  // and leave the row as it was. The second would otherwise build an update with no column to set.
  EXPECT_EQ(db::upsert_lead("5511988887777", nlohmann::json::object()), id);
  EXPECT_EQ(db::upsert_lead("5511988887777", {{"desconhecido", 1}}), id);
  EXPECT_EQ(lead("5511988887777"), before) << "no real field given: nothing changes";

  EXPECT_EQ(db::upsert_lead("5511988887777", {{"status", "mql"}, {"wa_name", "Aninha"}}), id);
  const auto after = lead("5511988887777");
  EXPECT_EQ(after.status, "mql");
  EXPECT_EQ(after.wa_name, "Aninha");
  // Fields that are not named in the call keep their values.
  EXPECT_EQ(after.name, "Ana");
  EXPECT_EQ(after.created_at, before.created_at);
  EXPECT_TRUE(is_local_iso(after.updated_at)) << after.updated_at;
  EXPECT_EQ(count("SELECT COUNT(*) FROM leads"), 1);

  EXPECT_FALSE(db::get_lead("5511000000000"));
}

TEST_F(LedgerTest, LogInboxStoresAMessageOnceAndRenamesTheLeadEachTime) {
  const nlohmann::json raw = {{"key", {{"id", "ABC"}}}, {"pushName", "João Ação"}, {"texto", "olá €"}};
  // The phone is the part of the address before the "@", as the lookup on the next line shows.
  const long long id = db::log_inbox("5511977776666@s.whatsapp.net", "ABC", "olá", "João Ação", "saudacao", raw, "inst1");
  auto row = lead("5511977776666");
  EXPECT_EQ(row.id, id);
  EXPECT_EQ(row.name, "João Ação");
  EXPECT_EQ(row.first_name, "João");

  // The same message id comes again with another text and name. No second inbox row is made, yet
  // the lead takes the new name. The name is kept with its spaces, while first_name is the first
  // word after them: "  Jota  Silva" gives "Jota".
  EXPECT_EQ(db::log_inbox("5511977776666@s.whatsapp.net", "ABC", "olá de novo", "  Jota  Silva", std::nullopt, raw), id);
  row = lead("5511977776666");
  EXPECT_EQ(row.name, "  Jota  Silva");
  EXPECT_EQ(row.first_name, "Jota");

  auto msgs = rows("SELECT * FROM inbox");
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0]["lead_id"], id);
  EXPECT_EQ(msgs[0]["remote_jid"], "5511977776666@s.whatsapp.net");
  // Still the text and name of the first call: the repeat is ignored, not merged into the stored
  // message.
  EXPECT_EQ(msgs[0]["content"], "olá");
  EXPECT_EQ(msgs[0]["push_name"], "João Ação");
  EXPECT_EQ(msgs[0]["intent"], "saudacao");
  EXPECT_EQ(msgs[0]["instance_name"], "inst1");
  EXPECT_EQ(msgs[0]["handled"], 0);
  EXPECT_EQ(msgs[0]["msg_type"], "conversation");
  const std::string stored = msgs[0]["raw"];
  EXPECT_NE(stored.find("João Ação"), std::string::npos) << stored;
  EXPECT_NE(stored.find("olá €"), std::string::npos) << stored;
  EXPECT_EQ(nlohmann::json::parse(stored), raw);
}

TEST_F(LedgerTest, LogInboxWithABlankNameUsesThePhone) {
  db::log_inbox("5511955554444@s.whatsapp.net", "M1", "oi", "   ", std::nullopt, nlohmann::json::object());
  auto row = lead("5511955554444");
  EXPECT_EQ(row.name, "   ");
  // A name of spaces has no first word, so first_name falls back to the phone while name keeps the
  // three spaces.
  EXPECT_EQ(row.first_name, "5511955554444");

  // A later message with an empty name overwrites the stored one.
  db::log_inbox("5511955554444@s.whatsapp.net", "M2", "oi", "Bia", std::nullopt, nullptr);
  db::log_inbox("5511955554444@s.whatsapp.net", "M3", "oi", "", std::nullopt, nullptr);
  row = lead("5511955554444");
  EXPECT_EQ(row.name, "");
  EXPECT_EQ(row.first_name, "5511955554444");
  // M1, M2 and M3 are different message ids, so all three are stored, unlike the repeated id in
  // the test above.
  EXPECT_EQ(count("SELECT COUNT(*) FROM inbox"), 3);
}

// A customer who is a lead of two companies on a server: each company's number, lookup and
// update reaches its own lead only; the desktop's scope still reaches its leads of no company.
TEST_F(LedgerTest, ACustomerOfTwoCompaniesIsTwoLeads) {
  // Company 2 owns project 1 and number num-a; company 3 owns project 2 and number num-b. Lead 7
  // is given a project but no company_id, and the "mql3" check below reads company 3 on it.
  exec(R"SQL(
    INSERT INTO companies (id, name, email) VALUES (2, 'A', 'a@x'), (3, 'B', 'b@x');
    INSERT INTO crm_projects (id, name, company_id) VALUES (1, 'de A', 2), (2, 'de B', 3);
    INSERT INTO crm_project_instances (project_id, instance_name) VALUES (1, 'num-a'), (2, 'num-b');
    INSERT INTO leads (id, phone, name, project_id) VALUES (7, '5511944443333', 'Carlos de B', 2);
  )SQL");
  const std::string phone = "5511944443333";
  const db::LeadScope a{2, db::LeadReach::company}, b{3, db::LeadReach::company};
  // A number leads to its project and from there to the company: num-a, project 1, company 2. An
  // unlinked number gives 0 when the reach is company alone, and company 1 when unowned leads are
  // included.
  EXPECT_EQ(db::scope_of_number("num-a", db::LeadReach::company).company, 2);
  EXPECT_EQ(db::scope_of_number("sem-vinculo", db::LeadReach::company).company, 0);
  EXPECT_EQ(db::scope_of_number("sem-vinculo", db::LeadReach::company_and_unowned).company, 1);

  // A message to A's number is A's: a lead of A is made, B's lead keeps its name and gets nothing.
  const long long a_id = db::log_inbox(phone + "@s.whatsapp.net", "A1", "oi A", "Carlos", std::nullopt, nullptr,
                                       std::string("num-a"), db::LeadReach::company);
  // The phone matches lead 7, but that lead belongs to company 3, so a message to num-a must not
  // land there.
  EXPECT_NE(a_id, 7);
  EXPECT_EQ(db::log_inbox(phone + "@s.whatsapp.net", "A2", "de novo", "Carlos S", std::nullopt, nullptr,
                          std::string("num-a"), db::LeadReach::company),
            a_id);
  EXPECT_EQ(scalar("SELECT company_id FROM leads WHERE id = " + std::to_string(a_id)), "2");
  EXPECT_EQ(scalar("SELECT name FROM leads WHERE id = 7"), "Carlos de B");
  EXPECT_EQ(count("SELECT COUNT(*) FROM inbox WHERE lead_id = 7"), 0);
  // The same phone written to num-b finds lead 7, which existed before any message came.
  EXPECT_EQ(db::log_inbox(phone + "@s.whatsapp.net", "B1", "oi B", "Carlos", std::nullopt, nullptr,
                          std::string("num-b"), db::LeadReach::company),
            7);

  ASSERT_TRUE(db::get_lead(phone, a));
  EXPECT_EQ(db::get_lead(phone, a)->id, a_id);
  EXPECT_EQ(db::get_lead(phone, b)->id, 7);
  EXPECT_FALSE(db::get_lead(phone, {4, db::LeadReach::company})) << "a company with no lead of him";
  EXPECT_FALSE(db::get_lead(phone, db::scope_of_none(db::LeadReach::company)));

  // An update reaches the scope's lead, or the lead of the company of the project it names;
  // a company_id field never moves a lead.
  EXPECT_EQ(db::upsert_lead(phone, {{"status", "mql"}, {"company_id", 2}}, b), 7);
  // Joins both columns into one text: "mql" is the new status and 3 the unchanged company,
  // although the call gave company_id 2.
  EXPECT_EQ(scalar("SELECT status || company_id FROM leads WHERE id = 7"), "mql3");
  EXPECT_EQ(scalar("SELECT status FROM leads WHERE id = " + std::to_string(a_id)), "novo");
  // The scope is company 3 but project 1 belongs to company 2, and the named project wins: the tag
  // goes to a_id and lead 7 keeps its empty one.
  EXPECT_EQ(db::upsert_lead(phone, {{"project_id", 1}, {"tag", "vip"}}, b), a_id);
  EXPECT_EQ(scalar("SELECT tag FROM leads WHERE id = 7"), "");

  // Imports without a project: a server's lead of no company is one more; the desktop's
  // scope sees the leads it always saw.
  EXPECT_EQ(db::add_new_leads({{phone, nlohmann::json::object()}}, db::scope_of_none(db::LeadReach::company)), 1u);
  EXPECT_EQ(db::add_new_leads({{phone, nlohmann::json::object()}}, db::scope_of_none(db::LeadReach::company)), 0u);
  EXPECT_EQ(db::add_new_leads({{phone, nlohmann::json::object()}}), 0u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM leads"), 3);
}

TEST_F(LedgerTest, LogTouchWritesOneRowAndNeedsALead) {
  const long long id = db::upsert_lead("5511911112222", nlohmann::json::object());
  db::log_touch(id, "out", "Olá, tudo bem?");
  db::log_touch(id, "out", "foto", "imageMessage", std::string("crm_chat"), "delivered");
  auto t = rows("SELECT lead_id, direction, content, msg_type, campaign_id, status, channel FROM touches ORDER BY id");
  ASSERT_EQ(t.size(), 2u);
  // The whole row is compared to pin the defaults of the short call: type text, no campaign,
  // status sent, channel whatsapp.
  EXPECT_EQ(t[0], nlohmann::json({{"lead_id", id}, {"direction", "out"}, {"content", "Olá, tudo bem?"},
                                  {"msg_type", "text"}, {"campaign_id", nullptr}, {"status", "sent"},
                                  {"channel", "whatsapp"}}));
  EXPECT_EQ(t[1]["msg_type"], "imageMessage");
  EXPECT_EQ(t[1]["campaign_id"], "crm_chat");
  EXPECT_EQ(t[1]["status"], "delivered");

  // No lead has this id, so the write ends in a SQLite error and the count stays at 2.
  EXPECT_THROW(db::log_touch(id + 100, "out", "x"), SQLite::Exception);
  EXPECT_EQ(count("SELECT COUNT(*) FROM touches"), 2);
}

TEST_F(LedgerTest, MovePipelineRecordsTheChange) {
  const long long id = db::upsert_lead("5511933334444", nlohmann::json::object());
  // from_stage is not passed in; it is read from the lead's status at the time of the call. The
  // two moves therefore chain, novo to mql and then mql to ganho, and a reason left out is stored
  // as empty text.
  db::move_pipeline(id, "mql", "respondeu");
  db::move_pipeline(id, "ganho");
  auto ev = rows("SELECT lead_id, from_stage, to_stage, reason FROM pipeline_events ORDER BY id");
  EXPECT_EQ(ev, nlohmann::json::parse(R"([
    {"lead_id": )" + std::to_string(id) + R"(, "from_stage": "novo", "to_stage": "mql", "reason": "respondeu"},
    {"lead_id": )" + std::to_string(id) + R"(, "from_stage": "mql", "to_stage": "ganho", "reason": ""}
  ])"));
  auto row = lead("5511933334444");
  EXPECT_EQ(row.status, "ganho");
  EXPECT_TRUE(is_local_iso(row.updated_at)) << row.updated_at;

  // A null stage is recorded as null, not as empty text.
  exec("UPDATE leads SET status = NULL");
  db::move_pipeline(id, "sql");
  // Sorting by id downwards picks the newest event. scalar answers "<null>" for a NULL, which
  // keeps it apart from an empty stage.
  EXPECT_EQ(scalar("SELECT from_stage FROM pipeline_events ORDER BY id DESC LIMIT 1"), "<null>");
}

TEST_F(LedgerTest, MovePipelineOfAnUnknownLeadWritesNothing) {
  const long long id = db::upsert_lead("5511933334444", nlohmann::json::object());
  const auto before = lead("5511933334444");
  // The call must fail as a whole: no event row is left for the unknown id, and the neighbouring
  // lead is untouched.
  EXPECT_THROW(db::move_pipeline(id + 1, "ganho", "x"), std::runtime_error);
  EXPECT_EQ(count("SELECT COUNT(*) FROM pipeline_events"), 0);
  EXPECT_EQ(lead("5511933334444"), before);
  // The connection went back clean: the next write is not stuck behind a transaction.
  db::move_pipeline(id, "mql");
  EXPECT_EQ(count("SELECT COUNT(*) FROM pipeline_events"), 1);
}

TEST_F(LedgerTest, StatusReportLayout) {
  // Lead a starts as novo and is moved to negociacao, where the third lead already is; the second
  // and fifth are novo and the fourth has a null stage. That gives 2, 2 and 1. The one touch and
  // the one pipeline event both come from a.
  const long long a = db::upsert_lead("5511900000001", nlohmann::json::object());
  db::upsert_lead("5511900000002", nlohmann::json::object());
  db::upsert_lead("5511900000003", {{"status", "negociacao"}});
  db::upsert_lead("5511900000004", {{"status", nullptr}});
  db::log_touch(a, "out", "oi");
  db::move_pipeline(a, "negociacao");
  db::upsert_lead("5511900000005", {{"status", "novo"}});

  ::testing::internal::CaptureStdout();
  db::status_report();
  // An exact match, so column widths, table order and blank lines all count. The null stage prints
  // as a blank label.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "\n"
            "=== STATUS DO BANCO ===\n"
            "  leads                     5 registros\n"
            "  touches                   1 registros\n"
            "  inbox                     0 registros\n"
            "  conversations             0 registros\n"
            "  followup_jobs             0 registros\n"
            "  pipeline_events           1 registros\n"
            "  campaigns                 0 registros\n"
            "\n"
            "--- Pipeline ---\n"
            "  negociacao            2\n"
            "  novo                  2\n"
            "                        1\n");
}

}  // namespace
}  // namespace store_test
