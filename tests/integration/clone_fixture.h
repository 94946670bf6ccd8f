// The clone answering through real webhook deliveries: the application in this process
// (server mode) with the clone's hand-offs installed, a stand-in gateway and stand-in
// model providers, and a substituted clock (a Wednesday, 10:00 in São Paulo).
#pragma once
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "clone/context.h"
#include "clone/orchestration.h"
#include "core/clock.h"
#include "core/env.h"
#include "fakes/fake_server.h"
#include "integration/inbound_fixture.h"
#include "whatsapp/channel.h"

namespace clone_test {

using nlohmann::json;

// 2027-01-06 13:00:00 UTC: Wednesday, 10:00 in São Paulo.
inline core::Clock::time_point wednesday_10h() { return core::Clock::from_time_t(1799240400); }

class CloneApp : public inbound_test::App {
 protected:
  static void SetUpTestSuite() {
    App::SetUpTestSuite();
    gateway = new fakes::FakeServer();
    model = new fakes::FakeServer();
    core::set_runtime_env("EVOLUTION_URL", gateway->base_url());
    core::set_runtime_env("EVOLUTION_APIKEY", "chave-do-gateway-teste");
    for (const char* v : {"OPENAI_BASE_URL", "ANTHROPIC_BASE_URL", "OPENROUTER_BASE_URL", "GEMINI_BASE_URL", "OLLAMA_URL"})
      core::set_runtime_env(v, model->base_url());
    clone_agent::install_handoffs();
  }
  static void TearDownTestSuite() {
    for (const char* v : {"EVOLUTION_URL", "EVOLUTION_APIKEY", "OPENAI_BASE_URL", "ANTHROPIC_BASE_URL",
                          "OPENROUTER_BASE_URL", "GEMINI_BASE_URL", "OLLAMA_URL", "OPENAI_API_KEY"})
      core::unset_env(v);
    delete gateway;
    delete model;
    gateway = model = nullptr;
    App::TearDownTestSuite();
  }
  void SetUp() override {
    App::SetUp();
    ASSERT_TRUE(clone_agent::wait_clone_idle(std::chrono::seconds(20)));
    exec("DELETE FROM clone_configs; DELETE FROM clone_message_log; DELETE FROM clone_pending;"
         " DELETE FROM clone_search_requests; DELETE FROM clone_activity; DELETE FROM clone_knowledge");
    core::set_clock_for_tests(wednesday_10h);
    clone_agent::_hist_cache_clear();
    whatsapp::_jid_cache_clear();
    gateway->reset();
    model->reset();
    send_status = 200;
    // The gateway: every number exists as its 13-digit address; each send gets an id.
    gateway->on("POST", "/chat/whatsappNumbers/*", [](const fakes::Recorded& r) {
      json body = json::parse(r.body, nullptr, false);
      std::string n = body.is_object() && body.contains("numbers") ? body["numbers"][0].get<std::string>() : "";
      if (n.size() == 12) n.insert(4, "9");
      return fakes::json(json::array({{{"exists", true}, {"jid", n + "@s.whatsapp.net"}}}).dump());
    });
    gateway->on("POST", "/message/sendText/*", [](const fakes::Recorded& r) {
      if (on_send) on_send(r);
      if (send_status != 200) return fakes::json(R"({"error":"Connection Closed"})", send_status);
      return fakes::json(json({{"key", {{"id", "EVO-" + std::to_string(++send_ids)}}}}).dump(), 201);
    });
    on_send = nullptr;
  }
  void TearDown() override {
    ASSERT_TRUE(whatsapp::wait_handoffs_idle(std::chrono::seconds(20)));
    ASSERT_TRUE(clone_agent::wait_clone_idle(std::chrono::seconds(20)));
    on_send = nullptr;
    core::set_clock_for_tests({});
  }

  // A clone on the shop's number (project 1, "loja"), enabled, with `set` (an UPDATE's
  // assignments) applied.
  static void clone_config(const std::string& set = "") {
    // A fresh key each time: a key's cool-down lasts as long as the process.
    static std::atomic<int> n{0};
    exec("INSERT INTO clone_configs (project_id, instance_name, enabled, persona_name, llm_provider, llm_model,"
         " llm_api_key) VALUES (1, 'loja', 1, 'Ana', 'openai', 'gpt-4o-mini', 'sk-teste-" + std::to_string(++n) +
         "-ABC123')");
    if (!set.empty()) exec("UPDATE clone_configs SET " + set);
  }

  // The model answers every chat request with this content (as OpenAI's JSON).
  static void model_says(const std::string& content, int status = 200) {
    model->reply("POST", "/v1/chat/completions",
                 status == 200 ? fakes::json(json({{"choices", {{{"message", {{"content", content}}}}}}}).dump())
                               : fakes::json(R"({"error":{"message":"falhou"}})", status));
  }
  static std::string answer(const std::string& reply, int confidence) {
    return json({{"raciocinio", "ok"}, {"response", reply}, {"intimacy", "formal"}, {"confidence", confidence}}).dump();
  }

  // A message from Maria (13-digit spelling) delivered by webhook; waits for all its work.
  static void incoming(const std::string& id, const std::string& text,
                       const std::string& jid = "5562991125523@s.whatsapp.net", const std::string& instance = "loja") {
    ASSERT_EQ(post(upsert(record(jid, id, {{"conversation", text}}), instance)).status, 200);
    settle();
  }
  static void settle() {
    ASSERT_TRUE(whatsapp::wait_handoffs_idle(std::chrono::seconds(20)));
    ASSERT_TRUE(clone_agent::wait_clone_idle(std::chrono::seconds(20)));
  }
  static std::vector<std::string> activity_texts() {
    auto d = db();
    SQLite::Statement q(d, "SELECT text FROM clone_activity ORDER BY id");
    std::vector<std::string> out;
    while (q.executeStep()) out.push_back(q.getColumn(0).getString());
    return out;
  }
  static std::vector<fakes::Recorded> sends() { return gateway->requests("POST", "/message/sendText/*"); }

  static inline fakes::FakeServer* gateway = nullptr;
  static inline fakes::FakeServer* model = nullptr;
  static inline std::atomic<int> send_status{200};
  static inline std::atomic<int> send_ids{0};
  static inline std::function<void(const fakes::Recorded&)> on_send;
};

}  // namespace clone_test
