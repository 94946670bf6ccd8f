// Placeholder filling and the single send shared by the web form and the command line.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "store/db.h"
#include "tools/disparo.h"
#include "unit/whatsapp/fixture.h"

namespace {

using nlohmann::json;

// Fills {{field}} placeholders from a lead's record and sends single messages to a fake gateway.
// The table test calls _renderizar alone, while the fixture tests call x1, which finds the lead,
// fills the text, posts it under the instance's path and, when the send succeeds for a known lead,
// adds a row to touches. Those tests look at both ends, the request received and the touches left.
// INSTANCE picks the path and the company, so it is set before the call.
TEST(Renderizar, FillsFieldsAndCustomFieldsLeavingUnknownOnes) {
  // custom_fields is a string that holds JSON, so it has to be parsed before its fields count. Its
  // first_name clashes with the column on purpose: "Aninha" must win over "Ana".
  const json lead = {{"phone", "5511999990000"}, {"name", "Ana Souza"}, {"first_name", "Ana"},
                     {"fit_score", 0},           {"eng_score", 7},       {"tag", nullptr},
                     {"custom_fields", R"({"cidade":"Recife","first_name":"Aninha","pedidos":3})"}};
  // A field missing from the record keeps its braces, while one present with 0 or null becomes
  // empty text. In "{{{{name}}" the first two braces stay as text and the inner pair opens the
  // field, which gives "{{Ana".
  struct Case {
    const char* name;
    std::string text;
    json record;
    std::string want;
  } cases[] = {
      {"custom field overlays the column", "Oi {{first_name}} de {{cidade}}", lead, "Oi Aninha de Recife"},
      {"every occurrence", "{{name}}/{{name}}", lead, "Ana Souza/Ana Souza"},
      {"zero and null fill nothing", "[{{fit_score}}][{{tag}}]", lead, "[][]"},
      {"numbers as text", "{{eng_score}} e {{pedidos}}", lead, "7 e 3"},
      {"unknown placeholder stays", "Oi {{apelido}}!", lead, "Oi {{apelido}}!"},
      {"spaces inside braces name no field", "{{ name }}", lead, "{{ name }}"},
      {"a filled value is not read again", "{{x}}", json{{"x", "{{name}}"}, {"name", "Ana"}}, "{{name}}"},
      {"stray braces before a field", "{{{{name}}", json{{"name", "Ana"}}, "{{Ana"},
      {"unclosed placeholder", "Oi {{name", lead, "Oi {{name"},
      {"custom_fields not an object counts as none", "{{a}}", json{{"custom_fields", "[1,2]"}}, "{{a}}"},
      {"custom_fields not JSON counts as none", "{{name}}", json{{"name", "Ana"}, {"custom_fields", "{oops"}}, "Ana"},
  };
  for (const auto& c : cases) EXPECT_EQ(disparo::_renderizar(c.text, c.record), c.want) << c.name;
}

class X1Test : public wa_test::ChannelTest {};

TEST_F(X1Test, ALeadGetsItsNameAndATouchWithTheCampaignId) {
  core::set_runtime_env("INSTANCE", "vendas");
  const long long id = db::upsert_lead("5511988887777", {{"name", "Bruno Lima"}, {"first_name", "Bruno"}});
  // The third argument ends up in touches.campaign_id; the other tests leave it out.
  ASSERT_TRUE(disparo::x1("5511988887777", "Olá {{first_name}}", std::string("crm_manual_3")));
  auto sent = gw.requests("POST", "/message/sendText/vendas");
  ASSERT_EQ(sent.size(), 1u);
  // The bare phone goes out with "@s.whatsapp.net" added. Comparing parsed JSON leaves the order
  // of the keys free.
  EXPECT_EQ(body(sent[0]), json::parse(R"({"number":"5511988887777@s.whatsapp.net","text":"Olá Bruno"})"));
  EXPECT_EQ(sent[0].header("apikey"), wa_test::k_key);
  // Joining the columns checks them in one go, and a NULL in one of them would make the whole text
  // NULL and fail the comparison.
  EXPECT_EQ(scalar("SELECT direction || '|' || content || '|' || campaign_id FROM touches WHERE lead_id = " +
                   std::to_string(id)),
            "out|Olá Bruno|crm_manual_3");
}

TEST_F(X1Test, ASendFillsAndRecordsTheSendingNumbersCompanysLead) {
  // The same customer is a lead of two companies; the send goes out of A's number.
  exec(R"SQL(
    INSERT INTO companies (id, name, email) VALUES (2, 'A', 'a@x'), (3, 'B', 'b@x');
    INSERT INTO crm_projects (id, name, company_id) VALUES (1, 'de A', 2), (2, 'de B', 3);
    INSERT INTO crm_project_instances (project_id, instance_name) VALUES (1, 'num-a'), (2, 'num-b');
    INSERT INTO leads (id, phone, name, first_name, project_id) VALUES
      (7, '5511988887777', 'Bruno B', 'Bruno de B', 2), (8, '5511988887777', 'Bruno A', 'Bruno de A', 1);
  )SQL");
  // num-a leads to project 1, then company 2, then lead 8. Lead 7 has the same phone and the lower
  // id, so a search by phone alone could pick it and greet "Bruno de B".
  core::set_runtime_env("INSTANCE", "num-a");
  ASSERT_TRUE(disparo::x1("5511988887777", "Olá {{first_name}}"));
  auto sent = gw.requests("POST", "/message/sendText/num-a");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(body(sent[0])["text"], "Olá Bruno de A");
  // The query spans the whole table, so "8" also proves that lead 7 got no touch.
  EXPECT_EQ(scalar("SELECT group_concat(lead_id) FROM touches"), "8");
}

TEST_F(X1Test, ANumberThatIsNoLeadFillsItselfAndRecordsNothing) {
  // Without a lead, first_name is filled with the number itself, but cupom is still unknown and
  // keeps its braces. The send counts as a success although there is no lead to record it on.
  ASSERT_TRUE(disparo::x1("5511977776666", "Oi {{first_name}} {{cupom}}"));
  auto sent = gw.requests("POST", "/message/sendText/morvi");
  ASSERT_EQ(sent.size(), 1u) << "INSTANCE unset: the tools' default instance";
  EXPECT_EQ(body(sent[0])["text"], "Oi 5511977776666 {{cupom}}");
  EXPECT_EQ(count("SELECT COUNT(*) FROM touches"), 0);
}

TEST_F(X1Test, RefusalsAreFailuresAndLeaveNoTouch) {
  // The lead must exist for the final count to mean something: a number that is no lead leaves no
  // touch even when the send succeeds.
  db::upsert_lead("5511966665555", {{"name", "C"}});
  // The last two replies set no error status, so x1 has to turn them down by their body alone.
  struct Case {
    const char* name;
    fakes::Reply reply;
  } cases[] = {
      {"HTTP error status", fakes::json(R"({"message":"bad"})", 400)},
      {"answer with error key", fakes::json(R"({"error":"not connected"})")},
      {"answer that is not JSON", fakes::text("<html>proxy</html>")},
  };
  for (auto& c : cases) {
    gw.reply("POST", "/message/sendText/*", c.reply);
    EXPECT_FALSE(disparo::x1("5511966665555", "Oi")) << c.name;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM touches"), 0);
}

}  // namespace
