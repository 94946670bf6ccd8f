// `brenvo qualificar` against a stand-in gateway: the questions, the score, the stage.
#include <string>
#include <thread>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fakes/fake_server.h"
#include "support/support.h"

namespace {

// Each test gets a temporary database with two leads and a fake gateway, then runs the real
// executable as a child process. What a command did is judged from outside: by its exit status and
// output, by scalar() on the database file, and by the messages the gateway recorded.
class Qualificar : public ::testing::Test {
 protected:
  void SetUp() override {
    gw.reply("POST", "/message/sendText/loja", fakes::json(R"({"key":{"id":"Q1"}})"));
    // The `db` command has to succeed first, because the inserts below need the leads table in the
    // same file.
    ASSERT_EQ(run({"db"}).status, 0);
    SQLite::Database d(db, SQLite::OPEN_READWRITE);
    d.exec("INSERT INTO leads (id, phone, name, status) VALUES (1, '5511987654321', 'Ana', 'novo'), "
           "(2, '5521999990000', 'Bia', 'novo')");
    d.exec("UPDATE leads SET opt_out = 1 WHERE id = 2");
  }
  // The variables point the child at this test's own database, home folder and gateway; the
  // operator's number is the one that the closing notice is expected to reach.
  ts::RunResult run(std::vector<std::string> args) {
    args.insert(args.begin(), ts::exe());
    return ts::run(args, {{"DB_PATH", db}, {"HOME", dir.path}, {"EVOLUTION_URL", gw.base_url()}, {"INSTANCE", "loja"},
                          {"OPERADOR_WHATSAPP", "5511900001111"}});
  }
  // No row and a NULL both come back as an empty string. Columns joined with || give NULL as soon
  // as one of them is NULL, so a missing score also reads as empty.
  std::string scalar(const std::string& q) {
    SQLite::Database d(db, SQLite::OPEN_READONLY);
    SQLite::Statement s(d, q);
    return s.executeStep() && !s.getColumn(0).isNull() ? s.getColumn(0).getString() : "";
  }
  std::vector<std::string> texts() {
    std::vector<std::string> out;
    for (const auto& r : gw.requests("POST", "/message/sendText/loja"))
      out.push_back(nlohmann::json::parse(r.body)["number"].get<std::string>() + ": " +
                    nlohmann::json::parse(r.body)["text"].get<std::string>().substr(0, 12));
    return out;
  }
  ts::TempDir dir;
  // Built from dir, so it must stay declared after it: members are initialized in declaration
  // order.
  std::string db = dir.file("data.db");
  fakes::FakeServer gw;
};

TEST_F(Qualificar, ThreeAnswersSetTheFitAndTheStageByTheTotal) {
  // The cases run on lead 1 one after another, so each `iniciar` must start from zero and the
  // stage can also go down: the second case takes the lead from sql back to novo.
  struct Case {
    std::vector<const char*> answers;
    const char* fit;
    const char* stage;
  } cases[] = {
      {{"sim, tenho verba", "mais vendas", "eu decido"}, "100", "sql"},
      {{"não sei", "não sei", "não sei"}, "20", "novo"},
      {{"vou ver", "presença de marca", "não sei"}, "45", "mql"},  // 15 + 25 + 5
      {{"tenho", "não sei", "o sócio"}, "65", "mql"},              // 35 + 10 + 20
      {{"talvez", "clientes", "junto"}, "70", "sql"},              // exactly 70
      {{"não sei", "não sei", "meu sócio decide"}, "45", "mql"},   // "eu" inside "meu": 30
  };
  for (const auto& c : cases) {
    ASSERT_EQ(run({"qualificar", "iniciar", "1"}).status, 0);
    ts::RunResult r;
    // Only the last result is kept. An earlier answer that failed would still show, because the
    // flow would not have reached its conclusion.
    for (const char* a : c.answers) r = run({"qualificar", "resposta", "1", a});
    EXPECT_EQ(r.status, 0) << c.answers[0] << ": " << r.out << r.err;
    EXPECT_NE(r.out.find(std::string("[qualif] concluído | fit_score=") + c.fit + " | → " + c.stage), std::string::npos)
        << c.answers[0] << "/" << c.answers[1] << "/" << c.answers[2] << ": " << r.out;
    EXPECT_EQ(scalar("SELECT fit_score || ':' || status FROM leads WHERE id = 1"), std::string(c.fit) + ":" + c.stage);
  }
  // The last run's questions and the operator's notice went out, in order.
  auto t = texts();
  ASSERT_GE(t.size(), 4u);
  EXPECT_EQ(t.back().substr(0, 15), "5511900001111: ");
  // The newest event belongs to the last case: 5 + 10 + 30 = 45.
  EXPECT_EQ(scalar("SELECT reason FROM pipeline_events ORDER BY id DESC LIMIT 1"), "bant_score=45");
  // A fourth answer changes nothing.
  auto r = run({"qualificar", "resposta", "1", "sim"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("[qualif] lead#1 não está em fluxo de qualificação"), std::string::npos);
  r = run({"qualificar", "score", "1"});
  EXPECT_NE(r.out.find("BANT Score: 45 | Perguntas: 3/3 | Estado: concluido"), std::string::npos) << r.out;
}

TEST_F(Qualificar, ARefusedQuestionStoresNothingAndOptOutsGetNone) {
  ASSERT_EQ(run({"qualificar", "iniciar", "1"}).status, 0);
  gw.reply("POST", "/message/sendText/loja", fakes::json(R"({"error":"offline"})", 500));
  auto r = run({"qualificar", "resposta", "1", "sim"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("não enviada"), std::string::npos) << r.out;
  // Neither the step nor the points moved, so the same answer can be given again.
  EXPECT_EQ(scalar("SELECT spin_q || ':' || bant_score FROM conversations WHERE lead_id = 1"), "0:0");
  gw.reply("POST", "/message/sendText/loja", fakes::json(R"({"key":{"id":"Q2"}})"));
  r = run({"qualificar", "resposta", "1", "sim"});  // run again: scored once
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("[qualif] pergunta 2/3 enviada | score parcial: 35"), std::string::npos) << r.out;

  // Forgets the earlier sends, so that the count of zero below speaks for lead 2 alone.
  gw.clear();
  r = run({"qualificar", "iniciar", "2"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("opt-out"), std::string::npos);
  EXPECT_EQ(gw.requests("POST", "/message/sendText/loja").size(), 0u);
  EXPECT_EQ(run({"qualificar", "iniciar", "9"}).out.find("[qualif] lead#9 não encontrado") != std::string::npos, true);
  // An id that is not a number ends with status 2, unlike the status 1 of a refused command.
  EXPECT_EQ(run({"qualificar", "iniciar", "abc"}).status, 2);
}

}  // namespace
