// The knowledge agent's model calls against a stand-in provider: what each provider gets
// (path, headers, body), what is read back, and how the answer uses the agent's
// documents, history and fallback.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/crm_agent.h"
#include "core/env.h"
#include "fakes/fake_server.h"
#include "unit/store/fixture.h"

namespace {

using json = nlohmann::json;
using crm_agent::Message;

// Answer text sits at choices[0].message.content, the shape the Groq, OpenAI and OpenRouter calls
// read.
const char* const k_chat_answer = R"({"choices":[{"message":{"role":"assistant","content":"Entregamos em 2 dias."}}]})";

// Sends the providers' calls to a local fake server through environment variables. These are
// process-wide, so SetUp and TearDown must both handle them or one test's settings would reach the
// next.
class CrmAgentLlmTest : public store_test::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // The fake's bare base address goes in each variable; the provider functions add their own
    // path, which is how one server can tell them apart.
    for (const char* var : {"OLLAMA_URL", "ANTHROPIC_BASE_URL", "GROQ_BASE_URL", "OPENAI_BASE_URL", "OPENROUTER_BASE_URL"})
      core::set_env(var, fake.base_url());
    // A value inherited from the shell would otherwise show up as an http-referer header and break
    // the check that it is empty.
    core::unset_env("BRENVO_SITE_URL");
  }
  void TearDown() override {
    // The site address is in this list too, because one test sets it and SetUp does not.
    for (const char* var : {"OLLAMA_URL", "ANTHROPIC_BASE_URL", "GROQ_BASE_URL", "OPENAI_BASE_URL",
                            "OPENROUTER_BASE_URL", "BRENVO_SITE_URL"})
      core::unset_env(var);
  }

  // Parses the body of the single recorded request, so earlier requests must be cleared first.
  // With none recorded it returns a null JSON value after the failed expectation instead of
  // reading reqs[0].
  json only_body() {
    auto reqs = fake.requests();
    EXPECT_EQ(reqs.size(), 1u);
    return reqs.empty() ? json() : json::parse(reqs[0].body);
  }

  // GoogleTest builds a new fixture object for each test, so the server exists before SetUp asks
  // for its address, and replies and recorded requests start fresh.
  fakes::FakeServer fake;
};

TEST_F(CrmAgentLlmTest, EachProviderGetsItsRequestAndAnswersTheText) {
  using Call = std::optional<std::string> (*)(const std::string&, const std::string&, const std::vector<Message>&,
                                              int, const std::string&);
  struct Case {
    std::string provider, path, default_model;
    Call call;
  };
  // The three functions share one signature and one answer format, so a row needs only the path
  // and the model expected when the caller passes an empty one.
  const std::vector<Case> cases = {
      {"groq", "/openai/v1/chat/completions", "llama-3.1-8b-instant", crm_agent::_groq},
      {"openai", "/v1/chat/completions", "gpt-4o-mini", crm_agent::_openai},
      {"openrouter", "/api/v1/chat/completions", "meta-llama/llama-3.1-8b-instruct", crm_agent::_openrouter},
  };
  const std::vector<Message> msgs = {{"user", "Oi"}, {"assistant", "Olá!"}, {"user", "Prazo?"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider);
    // Drops the previous provider's requests; without it the count of 1 below would fail from the
    // second row on.
    fake.reset();
    fake.reply("POST", c.path, fakes::json(k_chat_answer));
    EXPECT_EQ(c.call("", "Seja breve.", msgs, 321, "sk-test"), "Entregamos em 2 dias.");
    auto reqs = fake.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].path, c.path);
    EXPECT_EQ(reqs[0].header("authorization"), "Bearer sk-test");
    EXPECT_EQ(reqs[0].header("content-type"), "application/json");
    // Only OpenRouter gets the title header; header() gives an empty string for one that was not
    // sent.
    EXPECT_EQ(reqs[0].header("x-title"), c.provider == "openrouter" ? "Brenvo" : "");
    EXPECT_EQ(reqs[0].header("http-referer"), "");  // no site address configured
    const auto body = json::parse(reqs[0].body);
    EXPECT_EQ(body["model"], c.default_model);
    EXPECT_EQ(body["max_tokens"], 321);
    EXPECT_DOUBLE_EQ(body["temperature"].get<double>(), 0.3);
    // The system prompt travels as the first message, ahead of the conversation in its original
    // order.
    EXPECT_EQ(body["messages"], json::parse(R"([{"role":"system","content":"Seja breve."},
        {"role":"user","content":"Oi"},{"role":"assistant","content":"Olá!"},{"role":"user","content":"Prazo?"}])"));
    // A model given is sent as it is.
    fake.clear();
    // The returned text is not checked here, only the request. The clear before it leaves this
    // call as the single one only_body() accepts.
    c.call("meu-modelo", "S", msgs, 10, "sk-test");
    EXPECT_EQ(only_body()["model"], "meu-modelo");
  }
}

TEST_F(CrmAgentLlmTest, OpenRouterSendsTheSiteAddressWhenSet) {
  core::set_env("BRENVO_SITE_URL", "https://brenvo.example");
  fake.reply("POST", "/api/v1/chat/completions", fakes::json(k_chat_answer));
  // Tests that the optional holds a value, not what the text is.
  EXPECT_TRUE(crm_agent::_openrouter("m", "S", {{"user", "Oi"}}, 10, "k"));
  ASSERT_EQ(fake.count(), 1u);
  EXPECT_EQ(fake.requests()[0].header("http-referer"), "https://brenvo.example");
}

TEST_F(CrmAgentLlmTest, ClaudeTakesTheSystemPromptApart) {
  // The text is read from content[0].text, not from a choices list.
  fake.reply("POST", "/v1/messages", fakes::json(R"({"content":[{"type":"text","text":"Olá do Claude"}]})"));
  EXPECT_EQ(crm_agent::_claude("", "Seja breve.", {{"user", "Oi"}}, 200, "ak-1"), "Olá do Claude");
  auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 1u);
  // The key goes in x-api-key; the authorization header checked below must stay empty.
  EXPECT_EQ(reqs[0].header("x-api-key"), "ak-1");
  EXPECT_EQ(reqs[0].header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(reqs[0].header("content-type"), "application/json");
  EXPECT_EQ(reqs[0].header("authorization"), "");
  const auto body = json::parse(reqs[0].body);
  // Comparing the whole body also proves what is absent: no temperature and no system-role
  // message. The empty model is sent as it is, with no default filled in.
  EXPECT_EQ(body, json::parse(R"({"model":"","max_tokens":200,"system":"Seja breve.",
      "messages":[{"role":"user","content":"Oi"}]})"));
}

TEST_F(CrmAgentLlmTest, OllamaPostsToTheChatAddressWithOptions) {
  fake.reply("POST", "/api/chat", fakes::json(R"({"message":{"role":"assistant","content":"Olá local"}})"));
  EXPECT_EQ(crm_agent::_ollama("", "S", {{"user", "Oi"}}, 77), "Olá local");
  const auto body = only_body();
  EXPECT_EQ(body["model"], "tinyllama");
  // Without streaming the answer comes back as one JSON document, which can be parsed in one go.
  EXPECT_EQ(body["stream"], false);
  // The token limit argument, 77 here, is carried as num_predict inside options rather than as a
  // top-level max_tokens.
  EXPECT_EQ(body["options"]["num_predict"], 77);
  EXPECT_DOUBLE_EQ(body["options"]["temperature"].get<double>(), 0.3);
  EXPECT_EQ(body["messages"][0], json::parse(R"({"role":"system","content":"S"})"));
  EXPECT_EQ(fake.requests()[0].header("authorization"), "");
}

TEST_F(CrmAgentLlmTest, KeyedProvidersWithoutAKeySendNothing) {
  // Any request would get a valid answer, so an empty result can only mean that the call stopped
  // before sending.
  fake.set_default(fakes::json(k_chat_answer));
  for (const char* provider : {"claude", "groq", "openai", "openrouter"})
    EXPECT_EQ(crm_agent::_llm("m", "S", {{"user", "Oi"}}, 10, provider, ""), std::nullopt) << provider;
  EXPECT_EQ(fake.count(), 0u);
}

TEST_F(CrmAgentLlmTest, DispatchFollowsTheProviderInAnyCase) {
  fake.set_default(fakes::json(k_chat_answer));
  // This path has its own reply, so the text "ollama" shows which provider was chosen; the others
  // fall to the default answer.
  fake.reply("POST", "/api/chat", fakes::json(R"({"message":{"content":"ollama"}})"));
  EXPECT_EQ(crm_agent::_llm("", "S", {}, 10, "OLLAMA", ""), "ollama");
  EXPECT_EQ(crm_agent::_llm("", "S", {}, 10, "", ""), "ollama");  // the configured provider
  EXPECT_EQ(crm_agent::_llm("m", "S", {}, 10, "Groq", "k"), "Entregamos em 2 dias.");
  EXPECT_EQ(fake.requests().back().path, "/openai/v1/chat/completions");
  fake.clear();
  // An unknown provider gives nothing even with a key, and the default reply would have exposed a
  // request sent elsewhere.
  EXPECT_EQ(crm_agent::_llm("m", "S", {}, 10, "gemini", "k"), std::nullopt);
  EXPECT_EQ(fake.count(), 0u);
}

TEST_F(CrmAgentLlmTest, HttpErrorsAndBadAnswersGiveNothingAndALogLine) {
  struct Case {
    fakes::Reply reply;
    std::string log;
  };
  // The error body is 18 characters plus 300 x's; the log keeps its first 200, so 182 x's remain.
  // The second body is not JSON, and only the fixed start of its log line is compared because the
  // parser's own message follows.
  const std::vector<Case> cases = {
      {fakes::json(R"({"error":"limite"})" + std::string(300, 'x'), 429),
       "[agent] HTTP 429: " + (R"({"error":"limite"})" + std::string(300, 'x')).substr(0, 200) + "\n"},
      {fakes::text("<html>oops</html>"), "[agent] request erro: "},
  };
  for (const auto& c : cases) {
    fake.reply("POST", "/v1/chat/completions", c.reply);
    ::testing::internal::CaptureStdout();
    const auto out = crm_agent::_openai("m", "S", {{"user", "Oi"}}, 10, "sk-secret-key");
    const std::string log = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, std::nullopt);
    // rfind from position 0 returns 0 only when the log begins with the expected text.
    EXPECT_EQ(log.rfind(c.log, 0), 0u) << log;
    EXPECT_EQ(log.find("sk-secret-key"), std::string::npos);
  }
}

TEST_F(CrmAgentLlmTest, NoServerGivesNothingAndALogLine) {
  const std::string base = fake.base_url();
  // The environment still holds the stopped server's address, so the call fails at the connection,
  // not on a status or a body.
  fake.stop();
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(crm_agent::_ollama("m", "S", {}, 10), std::nullopt);
  EXPECT_EQ(::testing::internal::GetCapturedStdout().rfind("[agent] request erro: ", 0), 0u);
}

// Valid JSON with an empty list is not turned into an empty result like an unparsable body: the
// exception passes through, so callers of these functions must expect both outcomes.
TEST_F(CrmAgentLlmTest, AnEmptyChoiceListReachesTheCaller) {
  fake.reply("POST", "/v1/chat/completions", fakes::json(R"({"choices":[]})"));
  EXPECT_THROW(crm_agent::_openai("m", "S", {}, 10, "k"), std::runtime_error);
  fake.reply("POST", "/v1/messages", fakes::json(R"({"content":[]})"));
  EXPECT_THROW(crm_agent::_claude("m", "S", {}, 10, "k"), std::runtime_error);
}

// Adds stored agents and documents to the fake server, so responder() runs from retrieval through
// to the provider request.
class CrmAgentResponderTest : public CrmAgentLlmTest {
 protected:
  void SetUp() override {
    CrmAgentLlmTest::SetUp();
    run_all_steps();
    // 1: Ollama with defaults; 2: inactive; 3: openai without a model; 4: empty fallback.
    exec("INSERT INTO crm_agents (id, name, system_prompt, provider, model, max_tokens, fallback_msg, active) VALUES"
         " (1, 'A', '', 'ollama', '', 0, 'Vou chamar um atendente.', 1),"
         " (2, 'B', 'P', 'ollama', 'm', 100, 'fb', 0),"
         " (3, 'C', 'Seja breve.', 'openai', '', 50, '', 1),"
         " (4, 'D', '', 'ollama', 'm', 100, '', 1)");
    // The four agents get the same texts, so differing results come from their settings. The
    // inactive one has matching chunks too, which keeps its silence from being explained by an
    // empty search.
    for (long long id : {1, 2, 3, 4}) {
      crm_agent::add_document(id, "a.txt", "A entrega leva dois dias úteis para capitais.");
      crm_agent::add_document(id, "b.txt", "O frete é grátis acima de cem reais na entrega.");
    }
    // Only the Ollama path is answered here; a test that uses another provider registers its own
    // reply.
    fake.reply("POST", "/api/chat", fakes::json(R"({"message":{"content":"Dois dias."}})"));
  }
};

TEST_F(CrmAgentResponderTest, SendsTheContextTheLastEightMessagesAndTheDefaultPrompt) {
  std::vector<Message> history;
  // Even numbers are the user and odd ones the assistant. Of m0 to m11 the last eight are m4 to
  // m11, which land at positions 1 to 8 of the sent messages.
  for (int i = 0; i < 12; ++i) history.push_back({i % 2 ? "assistant" : "user", "m" + std::to_string(i)});
  EXPECT_EQ(crm_agent::responder(1, "Qual prazo para entrega?", history), "Dois dias.");
  const auto body = only_body();
  EXPECT_EQ(body["model"], "tinyllama");
  // The stored limit of 0 counts as unset and becomes 600.
  EXPECT_EQ(body["options"]["num_predict"], 600);
  const auto& msgs = body["messages"];
  ASSERT_EQ(msgs.size(), 10u);  // system, 8 of history, the question
  EXPECT_EQ(msgs[0]["role"], "system");
  // Agent 1 has an empty system prompt, so this built-in text replaces it and must match character
  // for character.
  EXPECT_EQ(msgs[0]["content"],
            "Voce e um assistente de atendimento. Responda APENAS com base no contexto abaixo. Se a resposta nao "
            "estiver no contexto, diga exatamente: 'Nao tenho informacoes sobre isso. Vou acionar um especialista.' "
            "Nunca invente dados, precos, prazos ou informacoes que nao estejam no contexto. Seja conciso e direto. "
            "Responda em portugues.");
  EXPECT_EQ(msgs[1]["content"], "m4");
  EXPECT_EQ(msgs[8]["content"], "m11");
  EXPECT_EQ(msgs[9]["role"], "user");
  // "para" only in the first document, "entrega" in both: the first ranks above.
  EXPECT_EQ(msgs[9]["content"],
            "[CONTEXTO]\nA entrega leva dois dias úteis para capitais.\n\n---\n\n"
            "O frete é grátis acima de cem reais na entrega.\n\n[PERGUNTA DO CLIENTE]\nQual prazo para entrega?");
}

TEST_F(CrmAgentResponderTest, NothingFoundAnswersTheFallbackWithoutAModel) {
  EXPECT_EQ(crm_agent::responder(1, "xyz zzz"), "Vou chamar um atendente.");
  // An empty fallback message gives no answer at all rather than an empty string to send to the
  // customer.
  EXPECT_EQ(crm_agent::responder(4, "xyz zzz"), std::nullopt);
  EXPECT_EQ(fake.count(), 0u);
}

TEST_F(CrmAgentResponderTest, InactiveOrMissingAgentsNeverAnswer) {
  // Agent 2 has both matching documents and a fallback message, yet neither is used while it is
  // inactive.
  EXPECT_EQ(crm_agent::responder(2, "entrega"), std::nullopt);
  EXPECT_EQ(crm_agent::responder(99, "entrega"), std::nullopt);
  EXPECT_EQ(fake.count(), 0u);
}

TEST_F(CrmAgentResponderTest, AnAgentWithoutAModelSendsTheOllamaModelToItsProvider) {
  // The fixture gives this agent no key, and the OpenAI call sends nothing without one.
  exec("UPDATE crm_agents SET llm_api_key = 'sk-agent' WHERE id = 3");
  fake.reply("POST", "/v1/chat/completions", fakes::json(k_chat_answer));
  EXPECT_EQ(crm_agent::responder(3, "frete"), "Entregamos em 2 dias.");
  auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/v1/chat/completions");
  EXPECT_EQ(reqs[0].header("authorization"), "Bearer sk-agent");
  const auto body = json::parse(reqs[0].body);
  // The empty model is filled in before the provider function is called, so that function's own
  // default, gpt-4o-mini, never comes into play here.
  EXPECT_EQ(body["model"], "tinyllama");
  // A non-zero limit and a non-empty prompt pass through unchanged, unlike agent 1's.
  EXPECT_EQ(body["max_tokens"], 50);
  EXPECT_EQ(body["messages"][0]["content"], "Seja breve.");
}

}  // namespace
