// The model gateway against stand-in providers: what goes on the wire for each provider,
// how answers are read, how keys rotate and cool down, and what the log lines show.
#include "clone/llm.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/env.h"
#include "core/service.h"
#include "fakes/fake_server.h"

namespace {

using clone_agent::LlmConfig;
using clone_agent::LlmMessage;
using nlohmann::json;

// All of these are pointed at the fixture's local server, so the providers share one host and a
// request is told apart by its path alone.
const char* const k_base_vars[] = {"OPENAI_BASE_URL", "ANTHROPIC_BASE_URL", "OPENROUTER_BASE_URL", "GEMINI_BASE_URL",
                                   "OLLAMA_URL"};

// Keys differ per test: the cool-down map lives as long as the process.
std::string fresh_key(const std::string& label) {
  // The counter changes both the middle and the six digits at the end, so two keys made with the
  // same label still differ in the part that a log line may show.
  static std::atomic<int> n{0};
  return "sk-" + label + "-" + std::to_string(++n) + "-ABCDEFGHIJ" + std::to_string(100000 + n.load());
}

// The last six characters, which is as much of a key as the log lines show, after "...". The key
// must have at least six: with fewer the subtraction wraps around and substr throws.
std::string tail(const std::string& key) { return key.substr(key.size() - 6); }

// Gives each test its own server and undoes the process-wide settings afterwards. Keys marked as
// cooling down are not undone, which is why the tests draw their keys from fresh_key().
class Llm : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : k_base_vars) core::set_runtime_env(v, server.base_url());
    core::set_runtime_env("BRENVO_SITE_URL", "https://brenvo.test");
    core::set_timer_scale(1000);
  }
  void TearDown() override {
    for (const char* v : k_base_vars) core::unset_env(v);
    core::unset_env("BRENVO_SITE_URL");
    core::set_timer_scale(1);
    // An empty function removes a clock set by a test. Those clocks refer to a local variable of
    // the test body, which is already gone when TearDown runs, so they must not be asked again.
    core::set_clock_for_tests({});
    // 180000 ms is the 180s that the time-out log line speaks of; one test lowers it to 150 ms.
    clone_agent::_set_ollama_timeout_ms_for_tests(180000);
    // Reached with the flag set when a test body is left between capture() and captured(). The
    // capture has to be ended here, because googletest aborts if a second one is started while the
    // first is open.
    if (capturing) testing::internal::GetCapturedStdout();
  }

  // Must be paired with captured(): only one capture can be open at a time, and the flag tells
  // TearDown whether one still is.
  void capture() {
    testing::internal::CaptureStdout();
    capturing = true;
  }
  std::string captured() {
    capturing = false;
    return testing::internal::GetCapturedStdout();
  }

  // As a member it is running before SetUp asks for its address and stays up until TearDown has
  // finished.
  fakes::FakeServer server;
  bool capturing = false;
};

// One system message and three turns. A provider that keeps the system text in the list is sent 4
// messages, one that moves it to a field of its own is sent 3.
const std::vector<LlmMessage> k_chat = {
    {"system", "Você é o João."}, {"user", "Oi"}, {"assistant", "Olá!"}, {"user", "Tem desconto?"}};

// One provider's row: the configuration to call with, the request that must arrive, and the answer
// served together with the text the caller must get from it.
struct WireCase {
  const char* provider;
  const char* model;
  const char* path;
  std::vector<std::pair<std::string, std::string>> headers;  // value "" : must be absent
  // When false, the query parameter must be empty, so a key put in the address by mistake is
  // noticed.
  bool key_in_query;
  // Whether the body must carry a temperature, at the top level or inside generationConfig.
  bool temperature;
  // An ASSERT inside it ends only the function itself; the loop then goes on with the remaining
  // checks of the same row.
  std::function<void(const json&)> check_body;
  const char* answer;
  const char* text;
};

// The names "OpenAI" and "Gemini" are written with capitals on purpose of the check: they must
// select the same provider as the lower-case names used elsewhere. An empty model must be replaced
// by the provider's default, while a given one is passed on.
TEST_F(Llm, EachProviderGetsItsOwnWireFormatAndAnswerReading) {
  const std::string key = fresh_key("wire");
  const WireCase cases[] = {
      {"OpenAI", "", "/v1/chat/completions",
       {{"authorization", "Bearer " + key}, {"content-type", "application/json"}}, false, true,
       [](const json& b) {
         EXPECT_EQ(b["model"], "gpt-4o-mini");
         EXPECT_EQ(b["messages"].size(), 4u);
         EXPECT_EQ(b["messages"][0], (json{{"role", "system"}, {"content", "Você é o João."}}));
         EXPECT_EQ(b["max_tokens"], 220);
       },
       R"({"choices":[{"message":{"role":"assistant","content":"Temos sim!"}}]})", "Temos sim!"},
      {"claude", "claude-sonnet-4", "/v1/messages",
       {{"x-api-key", key}, {"anthropic-version", "2023-06-01"}, {"content-type", "application/json"},
        {"authorization", ""}},
       false, true,
       [](const json& b) {
         EXPECT_EQ(b["model"], "claude-sonnet-4");
         // The system text moves out of the list into its own field, so three messages are left
         // and the assistant's turn is at index 1 instead of 2.
         EXPECT_EQ(b["system"], "Você é o João.");
         ASSERT_EQ(b["messages"].size(), 3u);
         EXPECT_EQ(b["messages"][1], (json{{"role", "assistant"}, {"content", "Olá!"}}));
         EXPECT_EQ(b["max_tokens"], 220);
       },
       R"({"content":[{"type":"text","text":"Claro"}]})", "Claro"},
      {"openrouter", "", "/api/v1/chat/completions",
       {{"authorization", "Bearer " + key},
        {"content-type", "application/json"},
        {"http-referer", "https://brenvo.test"},
        {"x-title", "Brenvo Clone"}},
       false, false,
       [](const json& b) {
         EXPECT_EQ(b["model"], "meta-llama/llama-3.1-8b-instruct:free");
         EXPECT_EQ(b["messages"].size(), 4u);
         EXPECT_EQ(b["max_tokens"], 220);
       },
       R"({"choices":[{"message":{"content":"Pode ser"}}]})", "Pode ser"},
      {"Gemini", "", "/v1beta/models/gemini-1.5-flash:generateContent",
       {{"content-type", "application/json"}, {"authorization", ""}}, true, true,
       [](const json& b) {
         ASSERT_EQ(b["contents"].size(), 3u);
         // The outermost of the three braces makes "parts" an array holding one object. With one
         // pair fewer it would be a plain object and the comparison would fail.
         EXPECT_EQ(b["contents"][0], (json{{"role", "user"}, {"parts", {{{"text", "Oi"}}}}}));
         // The role "assistant" is renamed to "model" for this provider, and the index is again
         // one lower because the system text has left the list.
         EXPECT_EQ(b["contents"][1]["role"], "model");
         EXPECT_EQ(b["system_instruction"], (json{{"parts", {{{"text", "Você é o João."}}}}}));
         EXPECT_EQ(b["generationConfig"]["maxOutputTokens"], 220);
         EXPECT_DOUBLE_EQ(b["generationConfig"]["temperature"].get<double>(), 0.3);
       },
       R"({"candidates":[{"content":{"parts":[{"text":"Sim"}]}}]})", "Sim"},
      {"ollama", "", "/api/chat", {{"authorization", ""}}, false, false,
       [](const json& b) {
         EXPECT_EQ(b["model"], "llama3.2");
         EXPECT_EQ(b["messages"].size(), 4u);
         EXPECT_EQ(b["stream"], false);
         // Comparing the whole object also shows that no temperature hides in here; the general
         // check after the call looks only at the top level and in generationConfig.
         EXPECT_EQ(b["options"], (json{{"num_predict", 220}}));
       },
       R"({"message":{"role":"assistant","content":"Local"}})", "Local"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider);
    // Each row starts from an empty server, so the one request counted below belongs to this row.
    server.reset();
    server.reply("POST", c.path, fakes::json(c.answer));
    // The configuration is provider, model, primary key and a JSON list of extra keys. 0.3 differs
    // from the default of 0.75, so a temperature that is not passed on would show.
    auto got = clone_agent::llm_call({c.provider, c.model, key, ""}, k_chat, 220, 0.3);
    ASSERT_TRUE(got) << got.error();
    // A call ends in one of three ways: a failure with an error text, a success holding nullopt,
    // or a success holding text. Hence the ASSERT on the result first and the comparison with an
    // optional after it.
    EXPECT_EQ(got.value(), std::optional<std::string>(c.text));

    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].path, c.path);
    // A header that was not sent reads as an empty string, which is how a row with an empty value
    // demands its absence.
    for (const auto& [name, value] : c.headers) EXPECT_EQ(reqs[0].header(name), value) << name;
    EXPECT_EQ(reqs[0].param("key"), c.key_in_query ? key : "");
    json body = json::parse(reqs[0].body);
    c.check_body(body);
    // The empty object stands in when there is no generationConfig, so contains() can be asked for
    // every provider.
    bool has_temperature = body.contains("temperature") || body.value("generationConfig", json::object()).contains("temperature");
    EXPECT_EQ(has_temperature, c.temperature);
    if (body.contains("temperature")) {
      EXPECT_DOUBLE_EQ(body["temperature"].get<double>(), 0.3);
    }
  }
}

// The system message is present but empty, so it is the empty text that must make the field
// disappear. The calls give no limit and no temperature either, which brings out the defaults of
// 600 and 0.75.
TEST_F(Llm, SystemFieldsAreLeftOutWithoutASystemMessage) {
  const std::string key = fresh_key("nosys");
  server.reply("POST", "/v1/messages", fakes::json(R"({"content":[{"text":"ok"}]})"));
  server.reply("POST", "/v1beta/models/gemini-pro:generateContent",
               fakes::json(R"({"candidates":[{"content":{"parts":[{"text":"ok"}]}}]})"));
  const std::vector<LlmMessage> msgs = {{"system", ""}, {"user", "Oi"}};
  ASSERT_TRUE(clone_agent::llm_call({"claude", "", key, ""}, msgs));
  ASSERT_TRUE(clone_agent::llm_call({"gemini", "gemini-pro", key, ""}, msgs));
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  json claude = json::parse(reqs[0].body);
  EXPECT_FALSE(claude.contains("system"));
  // The empty system message is dropped altogether and not left behind as a message: of the two
  // given, only the user's is sent.
  EXPECT_EQ(claude["messages"].size(), 1u);
  EXPECT_EQ(claude["max_tokens"], 600);
  EXPECT_DOUBLE_EQ(claude["temperature"].get<double>(), 0.75);
  EXPECT_FALSE(json::parse(reqs[1].body).contains("system_instruction"));
}

TEST_F(Llm, ErrorsAndOddAnswersGiveNothingOrAFailureAndNeverTryTheNextKey) {
  // The three endings of a call: text is a value, even an empty one; nothing is a success without
  // a value; failure carries an error message.
  enum class Want { text, nothing, failure };
  struct Case {
    const char* provider;
    const char* path;
    int status;
    const char* body;
    Want want;
    const char* log;  // expected in the log, "" for none
  };
  // The same kind of defect does not end alike everywhere. A body that is not JSON is a failure
  // for openai and ollama but gives nothing for gemini; an empty content list is a failure for
  // claude, while an empty candidates list gives nothing. The claude provider logs under the name
  // anthropic.
  const Case cases[] = {
      {"openai", "/v1/chat/completions", 401, R"({"error":"invalid key"})", Want::nothing,
       R"([clone/openai] erro 401: {"error":"invalid key"})"},
      {"openai", "/v1/chat/completions", 500, "boom", Want::nothing, "[clone/openai] erro 500: boom"},
      {"openai", "/v1/chat/completions", 200, "<html>garbage", Want::failure, ""},
      {"openai", "/v1/chat/completions", 200, R"({"choices":[]})", Want::failure, ""},
      {"openai", "/v1/chat/completions", 200, R"({"choices":[{"message":{"content":null}}]})", Want::nothing, ""},
      {"claude", "/v1/messages", 200, R"({"id":"x"})", Want::nothing, ""},
      {"claude", "/v1/messages", 200, R"({"content":[]})", Want::failure, ""},
      {"claude", "/v1/messages", 529, "overloaded", Want::nothing, "[clone/anthropic] erro 529: overloaded"},
      {"openrouter", "/api/v1/chat/completions", 200, R"({"choices":[{"message":{}}]})", Want::failure, ""},
      {"openrouter", "/api/v1/chat/completions", 402, "sem saldo", Want::nothing,
       "[clone/openrouter] erro 402: sem saldo"},
      {"gemini", "/v1beta/models/gemini-1.5-flash:generateContent", 200, R"({"candidates":[]})", Want::nothing, ""},
      {"gemini", "/v1beta/models/gemini-1.5-flash:generateContent", 200, "garbage", Want::nothing, ""},
      {"gemini", "/v1beta/models/gemini-1.5-flash:generateContent", 400, "bad", Want::nothing,
       "[clone/gemini] erro 400: bad"},
      {"ollama", "/api/chat", 200, R"({"done":true})", Want::text, ""},
      {"ollama", "/api/chat", 404, "model not found", Want::nothing, "[clone/ollama] erro 404: model not found"},
      {"ollama", "/api/chat", 200, "garbage", Want::failure, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.provider) + " " + std::to_string(c.status) + " " + c.body);
    server.reset();
    server.reply("POST", c.path, fakes::text(c.body, c.status, "application/json"));
    capture();
    // Two different keys are given, so a move to the second one would show up as a second request.
    auto got = clone_agent::llm_call({c.provider, "", fresh_key("a"), "[\"" + fresh_key("b") + "\"]"}, k_chat);
    std::string log = captured();
    EXPECT_EQ(server.count(), 1u);  // one attempt, and the second key is never tried
    switch (c.want) {
      case Want::text:
        ASSERT_TRUE(got);
        // An ollama answer without a message gives an empty text and not nullopt.
        EXPECT_EQ(got.value(), std::optional<std::string>(""));
        break;
      case Want::nothing:
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ(got.value(), std::nullopt);
        break;
      case Want::failure:
        EXPECT_FALSE(got);
        EXPECT_FALSE(got.error().empty());
        break;
    }
    // A row with an empty log text makes no check on what was printed.
    if (*c.log) {
      EXPECT_NE(log.find(std::string(c.log) + "\n"), std::string::npos) << log;
    }
  }
}

TEST_F(Llm, ErrorLogShowsTheFirst200CharactersAndNeverTheKey) {
  const std::string key = fresh_key("secret");
  std::string body = "Incorrect API key provided: " + key + ". " + std::string(300, 'x');
  server.reply("POST", "/v1/chat/completions", fakes::text(body, 401));
  capture();
  auto got = clone_agent::llm_call({"openai", "", key, ""}, k_chat);
  std::string log = captured();
  ASSERT_TRUE(got);
  EXPECT_EQ(got.value(), std::nullopt);
  // Seven characters are one more than may be shown, so a single extra character of the key makes
  // this fail.
  EXPECT_EQ(log.find(key.substr(key.size() - 7)), std::string::npos) << log;
  EXPECT_NE(log.find("Incorrect API key provided: ..." + tail(key) + ". xxx"), std::string::npos) << log;
  // Cut at 200 characters: 39 of text before the run of x, so 161 of them are left.
  EXPECT_NE(log.find(std::string(161, 'x') + "\n"), std::string::npos);
  // Needed beside the check above, which a longer run would pass as well, since it too ends in 161
  // x and a line break.
  EXPECT_EQ(log.find(std::string(162, 'x')), std::string::npos);
}

TEST_F(Llm, A429KeyCoolsDownForAnHourAndTheNextKeyAnswers) {
  auto t = core::Clock::now();
  // The clock reads t by reference, so the test moves time forward just by adding to t.
  core::set_clock_for_tests([&t] { return t; });
  const std::string a = fresh_key("A"), b = fresh_key("B");
  // The server decides by the key in the header: A is refused with 429 each time, any other key
  // gets the answer.
  server.on("POST", "/v1/chat/completions", [&a](const fakes::Recorded& r) {
    if (r.header("authorization") == "Bearer " + a) return fakes::json(R"({"error":"rate"})", 429);
    return fakes::json(R"({"choices":[{"message":{"content":"de B"}}]})");
  });
  const LlmConfig cfg{"openai", "", a, "[\"" + b + "\"]"};

  capture();
  auto got = clone_agent::llm_call(cfg, k_chat);
  std::string log = captured();
  ASSERT_TRUE(got);
  EXPECT_EQ(got.value(), std::optional<std::string>("de B"));
  // Both requests belong to one call: A is refused, then B is asked at once.
  EXPECT_EQ(server.count(), 2u);
  EXPECT_NE(log.find("[clone/keys] chave ..." + tail(a) + " em cooldown por 1h (429)\n"), std::string::npos) << log;
  EXPECT_EQ(log.find(a.substr(a.size() - 7)), std::string::npos);
  EXPECT_TRUE(clone_agent::_is_rate_limited(a));
  EXPECT_FALSE(clone_agent::_is_rate_limited(b));

  // Ten minutes later A is skipped without a request; exactly an hour later still.
  for (auto later : {std::chrono::seconds(600), std::chrono::seconds(3000)}) {
    // The steps add up: 600 s after the refusal in the first round, 600 + 3000 = 3600 s in the
    // second, where the key must still be skipped.
    t += later;
    // Forgets the recorded requests only. The handler has to stay in place, because the next call
    // still needs its answers.
    server.clear();
    capture();
    got = clone_agent::llm_call(cfg, k_chat);
    log = captured();
    ASSERT_TRUE(got);
    EXPECT_EQ(got.value(), std::optional<std::string>("de B"));
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].header("authorization"), "Bearer " + b);
    EXPECT_NE(log.find("[clone/keys] pulando chave ..." + tail(a) + " (em cooldown)\n"), std::string::npos) << log;
  }

  // One second past the hour, A is asked again (and refuses again).
  t += std::chrono::seconds(1);
  server.clear();
  ASSERT_TRUE(clone_agent::llm_call(cfg, k_chat));
  auto reqs = server.requests();
  // At 3601 s A is asked first and then B. The two skips in between did not restart the hour, or A
  // would still be left out.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].header("authorization"), "Bearer " + a);
}

// How many threads ask A before the first 429 is recorded depends on timing, so the number of
// requests with A is not checked. B must be asked exactly once for each of the 8 threads.
TEST_F(Llm, ThreadsSharingARefusedKeyAllGetTheirAnswer) {
  const std::string a = fresh_key("tA"), b = fresh_key("tB");
  server.on("POST", "/v1/chat/completions", [&a](const fakes::Recorded& r) {
    if (r.header("authorization") == "Bearer " + a) return fakes::json("{}", 429);
    return fakes::json(R"({"choices":[{"message":{"content":"ok"}}]})");
  });
  std::atomic<int> answered{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      auto got = clone_agent::llm_call({"openai", "", a, "[\"" + b + "\"]"}, k_chat);
      // The threads only count their successes; the checks are made in the test's own thread after
      // the join.
      if (got && got.value() == std::optional<std::string>("ok")) ++answered;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(answered.load(), 8);
  EXPECT_TRUE(clone_agent::_is_rate_limited(a));
  size_t asked_b = 0;
  // The comparison is worked out first and adds 1 or 0 to the sum.
  for (const auto& r : server.requests()) asked_b += r.header("authorization") == "Bearer " + b;
  EXPECT_EQ(asked_b, 8u);
}

TEST_F(Llm, CoolDownEntryIsDroppedOnlyAfterMoreThanAnHour) {
  auto t = core::Clock::now();
  core::set_clock_for_tests([&t] { return t; });
  const std::string k = fresh_key("cd");
  EXPECT_FALSE(clone_agent::_is_rate_limited(k));
  clone_agent::_mark_rate_limited(k);
  t += std::chrono::seconds(3000);
  // Without the restart the entry would be 6600 s old at the next check and already dropped; with
  // it the age is exactly 3600 s, which still counts as cooling down.
  clone_agent::_mark_rate_limited(k);  // a second 429 restarts the hour
  t += std::chrono::seconds(3600);
  EXPECT_TRUE(clone_agent::_is_rate_limited(k));
  t += std::chrono::milliseconds(1);
  // This question itself removes the expired entry, which the next check relies on.
  EXPECT_FALSE(clone_agent::_is_rate_limited(k));
  t -= std::chrono::seconds(10);  // the entry is gone: going back does not revive it
  // The entry would be just over 3590 s old here and would count again if it had been kept.
  EXPECT_FALSE(clone_agent::_is_rate_limited(k));
}

TEST_F(Llm, WithoutUsableKeysNothingIsSent) {
  struct Case {
    LlmConfig cfg;
    const char* log;
    size_t requests;
  };
  // The same label is used twice, yet the counter keeps the two keys apart.
  const std::string a = fresh_key("all"), b = fresh_key("all");
  server.reply("POST", "/v1/chat/completions", fakes::json("{}", 429));
  server.reply("POST", "/v1/messages", fakes::json(R"({"content":[{"text":"x"}]})"));
  // Blank texts, null and 0 in the list do not count as keys, so the second row behaves like an
  // empty configuration. In the third, both keys are refused in turn, hence 2 requests. This
  // gateway sends nothing for groq even with a key, and returns nothing rather than a failure.
  const Case cases[] = {
      {{"openai", "", "", ""}, "[clone/keys] nenhuma chave configurada\n", 0},
      {{"claude", "", "", R"(["", "  ", null, 0])"}, "[clone/keys] nenhuma chave configurada\n", 0},
      {{"openai", "", a, "[\"" + b + "\"]"}, "[clone/keys] todas as chaves estão em cooldown ou falharam\n", 2},
      {{"groq", "", fresh_key("groq"), ""}, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cfg.provider + " " + c.cfg.api_keys_json);
    server.clear();
    capture();
    auto got = clone_agent::llm_call(c.cfg, k_chat);
    std::string log = captured();
    ASSERT_TRUE(got);
    EXPECT_EQ(got.value(), std::nullopt);
    EXPECT_EQ(server.count(), c.requests);
    if (*c.log) {
      EXPECT_NE(log.find(c.log), std::string::npos) << log;
    }
  }
  EXPECT_TRUE(clone_agent::_is_rate_limited(a));
  EXPECT_TRUE(clone_agent::_is_rate_limited(b));
}

TEST_F(Llm, OllamaNeedsNoKeyAndGivesNothingOnItsTimeOut) {
  server.reply("POST", "/api/chat", fakes::json(R"({"message":{"content":"oi"}})"));
  auto got = clone_agent::llm_call({"ollama", "", "", ""}, k_chat);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got.value(), std::optional<std::string>("oi"));

  // The server waits 3000 ms, far beyond this limit of 150 ms, so the call has to give up before
  // the answer comes.
  clone_agent::_set_ollama_timeout_ms_for_tests(150);
  auto slow = fakes::json(R"({"message":{"content":"tarde"}})");
  slow.delay = std::chrono::milliseconds(3000);
  // Replaces the quick answer set for the same path at the top of the test.
  server.reply("POST", "/api/chat", slow);
  capture();
  got = clone_agent::llm_call({"ollama", "qwen2", "", ""}, k_chat);
  std::string log = captured();
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got.value(), std::nullopt);
  // The line says 180s even with the limit set to 150 ms here: the number in the text does not
  // follow the setting.
  EXPECT_NE(log.find("[clone/ollama] timeout apos 180s com modelo qwen2\n"), std::string::npos) << log;
}

TEST_F(Llm, AnUnreachableProviderIsAFailureForTheCaller) {
  std::string closed;
  {
    // The server stops at the end of the block, which leaves an address where nothing listens any
    // more.
    fakes::FakeServer gone;
    closed = gone.base_url();
  }
  for (const char* provider : {"openai", "claude", "openrouter", "gemini", "ollama"}) {
    SCOPED_TRACE(provider);
    for (const char* v : k_base_vars) core::set_runtime_env(v, closed);
    auto got = clone_agent::llm_call({provider, "", fresh_key("x"), ""}, k_chat);
    // Unlike an HTTP error status, which gives nothing, a failed connection is reported to the
    // caller. That holds for ollama too, although its time-out gives nothing.
    EXPECT_FALSE(got);
    EXPECT_NE(got.error().find("Não foi possível contatar"), std::string::npos) << got.error();
  }
}

TEST_F(Llm, GeminiRetriesOverloadTwiceMoreThenGivesUp) {
  const std::string key = fresh_key("gem");
  const std::string path = "/v1beta/models/gemini-1.5-flash:generateContent";
  // The queued answers are used up first, then the standing one: 503, 503 and the text, which
  // makes three requests.
  server.enqueue("POST", path, fakes::json("{}", 503));
  server.enqueue("POST", path, fakes::json("{}", 503));
  server.reply("POST", path, fakes::json(R"({"candidates":[{"content":{"parts":[{"text":"enfim"}]}}]})"));
  capture();
  auto got = clone_agent::llm_call({"gemini", "", key, ""}, k_chat);
  std::string log = captured();
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got.value(), std::optional<std::string>("enfim"));
  EXPECT_EQ(server.count(), 3u);
  EXPECT_NE(log.find("[clone/gemini] 503 overload tentativa 1/3, aguardando...\n"
                     "[clone/gemini] 503 overload tentativa 2/3, aguardando...\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("3/3"), std::string::npos);

  server.reset();
  server.reply("POST", path, fakes::json("{}", 503));
  capture();
  got = clone_agent::llm_call({"gemini", "", key, ""}, k_chat);
  log = captured();
  ASSERT_TRUE(got);
  EXPECT_EQ(got.value(), std::nullopt);
  EXPECT_EQ(server.count(), 3u);
  // The third attempt also writes its waiting line before the final one, and the count of 3 shows
  // that no fourth request follows.
  EXPECT_NE(log.find("tentativa 3/3, aguardando...\n[clone/gemini] 503 persistente apos 3 tentativas\n"),
            std::string::npos)
      << log;
  // Overload is not held against the key, unlike a 429, so the next call may use it again.
  EXPECT_FALSE(clone_agent::_is_rate_limited(key));
}

TEST(LlmKeys, PrimaryThenExtrasTrimmedWithoutRepeats) {
  struct Case {
    const char* primary;
    const char* extras;
    std::vector<std::string> keys;
  };
  // The order is the primary key and then the extras, with later repeats dropped. Null, 0, false
  // and blank texts are left out one by one, but 7 or an object discards the whole list, including
  // the "B" before it. In the row with " A" the untrimmed primary differs from the extra "A", so
  // both stay.
  const Case cases[] = {
      {"A", R"(["B", " C ", "A", "B"])", {"A", "B", "C"}},
      {"A", "", {"A"}},
      {"A", "não é json", {"A"}},
      {"A", R"(["B", 7])", {"A"}},         // one element that is not text: no extras at all
      {"A", R"(["B", {"k": 1}])", {"A"}},
      {"A", R"([null, "", 0, false, "  ", "B"])", {"A", "B"}},
      {"A", R"({"B": 1})", {"A"}},
      {"", R"(["B", "C"])", {"B", "C"}},
      {" A", R"(["A"])", {" A", "A"}},    // the primary key is used exactly as stored
      {"", "[]", {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(clone_agent::_get_keys({"openai", "", c.primary, c.extras}), c.keys) << c.primary << " " << c.extras;
}

}  // namespace
