// Bad input for the knowledge agents and the model gateway, as one table: odd documents,
// a huge question, broken provider answers and agent ids that are not numbers. Each gets
// the documented answer or a clear Portuguese error, nothing crashes, nothing is half
// written, and no message shows the key.
#include <chrono>
#include <functional>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/crm_agent.h"
#include "clone/llm.h"
#include "core/env.h"
#include "core/text.h"
#include "fakes/fake_server.h"
#include "tools/tools.h"
#include "unit/store/fixture.h"

namespace {

using Strings = std::vector<std::string>;

const std::string k_key = "sk-agente-Zr8Tq3Wm6Yp1Xv4Nb7Kc";
const char* const k_chat_path = "/v1/chat/completions";
const char* const k_chat_ok = R"({"choices":[{"message":{"content":"Entregamos em 2 dias."}}]})";

std::string nested(int depth, const std::string& inner) {
  return std::string(static_cast<size_t>(depth), '[') + inner + std::string(static_cast<size_t>(depth), ']');
}

class BadInputTest : public store_test::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    run_all_steps();
    for (const char* var : {"OPENAI_BASE_URL", "OLLAMA_URL"}) core::set_env(var, fake.base_url());
    exec("INSERT INTO crm_agents (id, name, provider, model, fallback_msg, active, llm_api_key) VALUES"
         " (1, 'Vendas', 'openai', 'gpt-4o-mini', 'Vou verificar.', 1, '" + k_key + "')");
    crm_agent::add_document(1, "entrega.txt", "A entrega leva dois dias úteis. O frete é grátis.");
  }
  void TearDown() override {
    for (const char* var : {"OPENAI_BASE_URL", "OLLAMA_URL"}) core::unset_env(var);
  }

  long long docs() { return count("SELECT COUNT(*) FROM agent_docs"); }

  // What add_document says of the content: "id" for a stored one, "0", or the error.
  std::string add(const std::string& content, long long agent = 1) {
    try {
      return crm_agent::add_document(agent, "x.txt", content) > 0 ? "id" : "0";
    } catch (const std::invalid_argument& e) {
      return e.what();
    }
  }

  // Runs the command line in this process; answers its exit status.
  static int cli(std::vector<std::string> args) {
    args.insert(args.begin(), "crm_agent");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    return crm_agent::crm_agent_main(static_cast<int>(argv.size()), argv.data());
  }

  fakes::FakeServer fake;
};

TEST_F(BadInputTest, EachGetsItsAnswerOrAClearErrorAndNoKeyIsShown) {
  struct Case {
    std::string name;
    // Runs the input, checks the outcome, and answers every text it showed besides the
    // console (errors, reports).
    std::function<std::string()> run;
    // Checks what went to standard output and standard error, when given.
    std::function<void(const std::string&)> console = nullptr;
  };
  const std::string bad_reply_cases[] = {"<html><body>502 Bad Gateway</body></html>",
                                         R"({"choices":[{"message":{"content":"Entreg)",
                                         nested(1000, "1"),
                                         R"({"choices":[{"message":{"content":)" + nested(1000, "\"x\"") + "}}]}",
                                         R"({"id":"chatcmpl-1","object":"chat.completion"})"};
  std::vector<Case> cases = {
      {"empty document",
       [&] {
         const long long before = docs();
         EXPECT_EQ(add(""), "0");
         EXPECT_EQ(docs(), before);
         return std::string();
       }},
      {"binary document",
       [&] {
         const long long before = docs();
         std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\x01\0", 20);
         EXPECT_EQ(add(png), "O documento não é um texto UTF-8 válido.");
         EXPECT_EQ(add(std::string("texto\0\0\0 com zeros", 19)),
                   "O documento parece ser um arquivo binário: envie o conteúdo como texto.");
         EXPECT_EQ(docs(), before);
         EXPECT_EQ(count("SELECT COUNT(*) FROM agent_chunks WHERE agent_id = 1"), 1);
         return std::string();
       }},
      {"invalid UTF-8",
       [&] {
         const long long before = docs();
         for (const char* bad : {"pre\xE7o", "ok \xC3", "\xED\xA0\x80 surrogate", "\xF8\x88\x80\x80\x80"})
           EXPECT_EQ(add(bad), "O documento não é um texto UTF-8 válido.") << bad;
         EXPECT_EQ(docs(), before);
         return std::string();
       }},
      {"document of 50 MB",
       [&] {
         std::string big;
         big.reserve(50u << 20);
         for (int i = 0; big.size() < (50u << 20); ++i) big += "palavra" + std::to_string(i % 5000) + " ";
         big += "agulha";
         // Another agent's, so that the questions below do not index it.
         EXPECT_EQ(add(big, 2), "id");
         // Stored whole, cut into windows of 400 words, the last one ending with the last word.
         EXPECT_EQ(count("SELECT COUNT(*) FROM agent_chunks WHERE agent_id = 2 AND chunk_text LIKE '% agulha'"), 1);
         EXPECT_GT(count("SELECT COUNT(*) FROM agent_chunks WHERE agent_id = 2"), 10000);
         EXPECT_EQ(count("SELECT MAX(char_count) FROM agent_docs"), static_cast<long long>(big.size()));
         return std::string();
       }},
      {"question of 100,000 characters",
       [&] {
         std::string question;
         while (question.size() < 100000) question += "qual o prazo de entrega ";
         fake.reply("POST", k_chat_path, fakes::json(k_chat_ok));
         EXPECT_EQ(crm_agent::responder(1, question), "Entregamos em 2 dias.");
         const auto sent = nlohmann::json::parse(fake.requests().back().body);
         EXPECT_NE(sent["messages"].back()["content"].get<std::string>().find(question), std::string::npos);
         auto through_gateway = clone_agent::llm_call({"openai", "", k_key, ""}, {{"user", question}});
         EXPECT_TRUE(through_gateway);
         // Nothing in the documents matches: the fallback, without a model call.
         fake.clear();
         EXPECT_EQ(crm_agent::responder(1, std::string(100000, 'z')), "Vou verificar.");
         EXPECT_EQ(fake.count(), 0u);
         return std::string();
       }},
  };
  for (const auto& body : bad_reply_cases)
    for (bool cut : {false, true}) {
      cases.push_back({(cut ? "provider answer cut mid-body: " : "provider answer: ") + body.substr(0, 30), [&, body, cut] {
                         auto reply = fakes::json(body);
                         reply.cut_mid_body = cut;
                         fake.reply("POST", k_chat_path, reply);
                         std::string shown;
                         EXPECT_EQ(crm_agent::responder(1, "prazo de entrega"), std::nullopt);
                         clone_agent::LlmReport report;
                         const auto got = clone_agent::llm_call({"openai", "", k_key, ""}, {{"user", "Oi"}}, 600, 0.7,
                                                                &report);
                         // The gateway gives nothing, or fails with a reason for its caller.
                         if (got) {
                           EXPECT_EQ(got.value(), std::nullopt);
                         } else {
                           EXPECT_FALSE(got.error().empty());
                           EXPECT_EQ(got.error(), cut ? "Não foi possível contatar OpenAI: a resposta veio interrompida."
                                                      : "Resposta inesperada de OpenAI.");
                           shown += got.error();
                         }
                         EXPECT_NE(report.ending, clone_agent::LlmReport::Ending::answered);
                         return shown + report.detail;
                       }});
    }
  for (const char* id : {"abc", "12abc", "", "1.5", "99999999999999999999", " 7", "0x10"})
    cases.push_back({std::string("agent id \"") + id + "\"",
                     [id] {
                       EXPECT_EQ(cli({"testar", id, "prazo"}), 2);
                       return std::string();
                     },
                     [id](const std::string& out) {
                       EXPECT_EQ(out, std::string("Erro: o id do agente deve ser um número inteiro (recebido: \"") + id +
                                          "\").\n");
                     }});
  // A number that names no agent: no chunks and no answer, not an error.
  cases.push_back({"agent id of no agent",
                   [] {
                     EXPECT_EQ(cli({"testar", "-4", "prazo"}), 0);
                     return std::string();
                   },
                   [](const std::string& out) {
                     EXPECT_NE(out.find("Chunks encontrados: 0\n"), std::string::npos) << out;
                     EXPECT_NE(out.find("Resposta: (sem resposta)"), std::string::npos) << out;
                   }});

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.reset();
    const bool failed_before = HasFailure();
    ::testing::internal::CaptureStderr();
    ::testing::internal::CaptureStdout();
    std::string shown;
    try {
      shown = c.run();
    } catch (const std::exception& e) {
      ADD_FAILURE() << "threw: " << e.what();
    }
    std::string console = ::testing::internal::GetCapturedStdout();
    console += ::testing::internal::GetCapturedStderr();
    // A failure inside the capture printed into it: show it again.
    if (HasFailure() && !failed_before) std::cout << c.name << ":\n" << core::utf8_truncate(console, 4000) << std::endl;
    if (c.console) c.console(console);
    EXPECT_EQ((shown + console).find(k_key.substr(0, k_key.size() - 6)), std::string::npos) << shown << console;
  }
}

}  // namespace
