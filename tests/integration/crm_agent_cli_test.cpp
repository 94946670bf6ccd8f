// `brenvo crm_agent testar` as an operator runs it: a temporary database with one agent
// and one document, and a stand-in Ollama.
#include <string>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fakes/fake_server.h"
#include "support/support.h"

namespace {

// Runs the command line program as a separate process against a temporary database and a fake
// model server, then compares its exit status, its exact output and the requests the fake
// received. SetUp lets the program create the schema and then inserts one agent with two text
// chunks by plain SQL. The tests follow a question from retrieval through the prompt to the
// printed answer, and cover the paths that end without a model call.
class CrmAgentCli : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(run({"crm_db"}).status, 0);  // creates the schema
    SQLite::Database d(db, SQLite::OPEN_READWRITE);
    d.exec("INSERT INTO crm_agents (id, name, provider, model, max_tokens, fallback_msg, active)"
           " VALUES (5, 'Suporte', 'ollama', 'tinyllama', 600, '', 1)");
    d.exec("INSERT INTO agent_docs (id, agent_id, filename, content, char_count)"
           " VALUES (1, 5, 'frete.txt', 'x', 1)");
    // Only the first chunk mentions the delivery, so the question about it must find one of the
    // two. The text is pasted into the SQL, so it must hold no single quote.
    d.exec("INSERT INTO agent_chunks (doc_id, agent_id, chunk_text, chunk_index) VALUES"
           " (1, 5, '" + long_chunk + "', 0), (1, 5, 'Trocas em até sete dias.', 1)");
  }

  // Puts the program's path before the arguments and points database, home and model address at
  // the test's own, so a run touches nothing of the user's.
  ts::RunResult run(std::vector<std::string> args) {
    args.insert(args.begin(), ts::exe());
    return ts::run(args, {{"DB_PATH", db}, {"HOME", dir.path}, {"OLLAMA_URL", fake.base_url()}});
  }

  ts::TempDir dir;
  // Built from dir, which therefore has to be declared above it: members are initialised in
  // declaration order.
  std::string db = dir.file("brenvo.db");
  fakes::FakeServer fake;
  // 210 characters, accented ones included, mentioning the delivery.
  std::string long_chunk = "A entrega é feita em até três dias úteis" + std::string(170, '.');
};

TEST_F(CrmAgentCli, PrintsTheChunksFoundAndTheAnswer) {
  fake.reply("POST", "/api/chat", fakes::json(R"({"message":{"content":"Em até três dias."}})"));
  auto r = run({"crm_agent", "testar", "5", "qual", "o", "prazo", "de", "entrega?"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "\n[Recuperando contexto...]\n"
            "Chunks encontrados: 1\n"
            "\n--- Chunk 1 ---\n" +
                long_chunk.substr(0, 200 + 4) +  // four two-byte characters in the first 200
                "...\n"
                "\n[Gerando resposta...]\n"
                "\nResposta: Em até três dias.\n");
  ASSERT_EQ(fake.count(), 1u);
  const auto body = nlohmann::json::parse(fake.requests()[0].body);
  EXPECT_EQ(body["messages"].back()["content"].get<std::string>().substr(0, 11), "[CONTEXTO]\n");
  // The words given as separate arguments are joined with single blanks into one question, placed
  // after the context.
  EXPECT_NE(body["messages"].back()["content"].get<std::string>().find("\n\n[PERGUNTA DO CLIENTE]\nqual o prazo de entrega?"),
            std::string::npos);
}

TEST_F(CrmAgentCli, NoAnswerAndBadArguments) {
  // Nothing matches and the agent has no fallback: no model call.
  auto r = run({"crm_agent", "testar", "5", "xyz"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "\n[Recuperando contexto...]\nChunks encontrados: 0\n\n[Gerando resposta...]\n\nResposta: (sem resposta)\n");
  // With no chunk and an empty fallback the placeholder is printed without asking the model.
  EXPECT_EQ(fake.count(), 0u);

  r = run({"crm_agent", "testar", "cinco", "oi"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("id do agente"), std::string::npos) << r.err;
  // The id is checked before the first heading is printed, so the error goes to stderr alone.
  EXPECT_EQ(r.out, "");

  r = run({"crm_agent", "apagar", "5"});
  // rfind with position 0 tests that the output begins with the usage text.
  EXPECT_EQ(r.out.rfind("Uso:", 0), 0u);
  EXPECT_NE(r.out.find("testar AGENT_ID [pergunta]"), std::string::npos);
}

}  // namespace
