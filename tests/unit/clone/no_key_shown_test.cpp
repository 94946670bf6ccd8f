// Providers quote refused keys, request addresses and headers back in their error bodies.
// Whatever they send, no log line, no error and no report of either gateway (the clone's
// and the knowledge agents') shows more of a key than its last six characters, and a
// quoted body is cut short.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agents/crm_agent.h"
#include "clone/llm.h"
#include "core/env.h"
#include "core/secrets.h"
#include "fakes/fake_server.h"

namespace {

const char* const k_base_vars[] = {"OPENAI_BASE_URL", "ANTHROPIC_BASE_URL", "OPENROUTER_BASE_URL", "GEMINI_BASE_URL",
                                   "GROQ_BASE_URL", "OLLAMA_URL"};

// Every run of ten characters of the key outside its last six.
void expect_no_key(const std::string& shown, const std::string& key, const std::string& where) {
  const std::string head = key.substr(0, key.size() - 6);
  for (size_t i = 0; i + 10 <= head.size(); ++i)
    ASSERT_EQ(shown.find(head.substr(i, 10)), std::string::npos) << where << " shows part of the key:\n" << shown;
}

// Error bodies that quote the key in the ways providers do, with it placed across the
// 200-character cut too.
std::vector<std::string> echoing_bodies(const std::string& key) {
  const std::string pad(185, '.');
  return {
      R"({"error":{"message":"Incorrect API key provided: )" + key + R"(","code":"invalid_api_key"}})",
      "<html><body>401 Authorization: Bearer " + key + "</body></html>",
      "POST https://generativelanguage.googleapis.com/v1beta/models/m:generateContent?key=" + key +
          " falhou\nx-api-key: " + key,
      pad + key + std::string(5000, 'x') + key,
      std::string(40000, 'y') + "\xff\xfe" + key,
  };
}

class NoKeyShown : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : k_base_vars) core::set_runtime_env(v, server.base_url());
  }
  void TearDown() override {
    for (const char* v : k_base_vars) core::unset_env(v);
  }
  fakes::FakeServer server;
  int n = 0;
  // A new key per call: a 429 would put a key aside for the rest of the process.
  std::string key() { return "sk-live-Q7wE9rT2yU4iO6pA8sD0fG3hJ5kL1zXc" + std::to_string(100000 + ++n); }
};

TEST_F(NoKeyShown, CloneGatewayLogsErrorsAndReportsWithoutTheKey) {
  struct Provider {
    const char* id;
    const char* path;
  };
  const Provider providers[] = {{"openai", "/v1/chat/completions"},
                                {"claude", "/v1/messages"},
                                {"openrouter", "/api/v1/chat/completions"},
                                {"gemini", "/v1beta/models/gemini-1.5-flash:generateContent"}};
  for (const auto& p : providers)
    for (int status : {400, 401, 403, 500, 200}) {
      const std::string k = key();
      for (const auto& body : echoing_bodies(k)) {
        SCOPED_TRACE(std::string(p.id) + " " + std::to_string(status) + " " + body.substr(0, 40));
        server.reset();
        server.reply("POST", p.path, fakes::text(body, status, "text/html"));
        clone_agent::LlmReport report;
        ::testing::internal::CaptureStdout();
        const auto got = clone_agent::llm_call({p.id, "", k, ""}, {{"user", "Oi"}}, 50, 0.5, &report);
        const std::string log = ::testing::internal::GetCapturedStdout();
        ASSERT_EQ(server.count(), 1u);
        expect_no_key(log, k, "the log");
        expect_no_key(report.detail, k, "the report");
        if (!got) expect_no_key(got.error(), k, "the error");
        if (status != 200) {
          EXPECT_EQ(report.ending, clone_agent::LlmReport::Ending::http_error);
          EXPECT_EQ(report.status, status);
          EXPECT_LE(report.detail.size(), 200u * 4);
          EXPECT_EQ(report.detail.find('\n'), std::string::npos);
          // The log line quotes the body cut at 200 characters, on one line.
          EXPECT_NE(log.find("erro " + std::to_string(status) + ": "), std::string::npos) << log;
          EXPECT_LT(log.size(), 1200u) << log;
        }
        EXPECT_EQ(report.key_tail, k.substr(k.size() - 6));
      }
    }
}

TEST_F(NoKeyShown, AnUnreachableGeminiDoesNotShowItsAddress) {
  std::string closed;
  {
    fakes::FakeServer gone;
    closed = gone.base_url();
  }
  core::set_runtime_env("GEMINI_BASE_URL", closed);
  const std::string k = key();
  clone_agent::LlmReport report;
  ::testing::internal::CaptureStdout();
  const auto got = clone_agent::llm_call({"gemini", "", k, ""}, {{"user", "Oi"}}, 50, 0.5, &report);
  const std::string log = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(got);
  EXPECT_EQ(report.ending, clone_agent::LlmReport::Ending::unreachable);
  for (const std::string& shown : {got.error(), log, report.detail}) {
    expect_no_key(shown, k, "the failure");
    EXPECT_EQ(shown.find("key="), std::string::npos) << shown;
  }
}

TEST_F(NoKeyShown, AgentCallsLogErrorsWithoutTheKeyOrItsHeader) {
  const char* const providers[] = {"openai", "groq", "openrouter", "claude"};
  for (const char* provider : providers)
    for (int status : {400, 401, 429, 500}) {
      const std::string k = key();
      for (const auto& body : echoing_bodies(k)) {
        SCOPED_TRACE(std::string(provider) + " " + std::to_string(status));
        server.reset();
        server.set_default(fakes::text(body, status, "text/html"));
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(crm_agent::_llm("m", "S", {{"user", "Oi"}}, 50, provider, k), std::nullopt);
        const std::string log = ::testing::internal::GetCapturedStdout();
        ASSERT_EQ(server.count(), 1u);
        expect_no_key(log, k, "the log");
        EXPECT_NE(log.find("[agent] HTTP " + std::to_string(status) + ": "), std::string::npos) << log;
        EXPECT_LT(log.size(), 1200u) << log;
      }
    }
}

TEST(Excerpt, RedactsBeforeCuttingAndKeepsOneValidLine) {
  const std::string key = "sk-abcdefghijklmnop-123456";
  struct Case {
    std::string text;
    size_t max_chars;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"chave " + key + " recusada", 200, "chave ...123456 recusada"},
      // The cut falls inside the key: only the redacted form can show.
      {"ab" + key, 5, "ab..."},
      {"linha 1\nlinha\t2\r", 200, "linha 1 linha 2 "},
      {"pre\xE7o \xFF ok", 200, "pre?o ? ok"},
      {"ação", 2, "aç"},
      {"curta sk-12", 200, "curta sk-12"},  // too short to be a key: left as it is
  };
  for (const auto& c : cases) EXPECT_EQ(core::excerpt(c.text, {key, "sk-12"}, c.max_chars), c.want) << c.text;
  // A huge answer with the key split by the point where it stops being read.
  std::string huge = std::string(4 * 200 + 65536 + key.size() - 5, 'z') + key;
  EXPECT_EQ(core::excerpt(huge, {key}, 200), std::string(200, 'z'));
  std::string head_at_end = core::excerpt(std::string(70000, 'z') + key, {key}, 100000);
  EXPECT_EQ(head_at_end.find("sk-abc"), std::string::npos);
}

}  // namespace
