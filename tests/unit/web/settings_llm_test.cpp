// The AI section's "Testar" against stand-in providers: the answer, or for each way a
// call can fail the message a user reads, naming at most the key's last six characters.
#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "clone/llm.h"
#include "core/env.h"
#include "fakes/fake_server.h"
#include "web/settings_page.h"

namespace {

using crm_app::GlobalLlm;

const char* const k_base_vars[] = {"OPENAI_BASE_URL", "ANTHROPIC_BASE_URL", "OPENROUTER_BASE_URL", "GEMINI_BASE_URL",
                                   "OLLAMA_URL"};

std::string fresh_key() {
  static std::atomic<int> n{0};
  return "sk-proj-4fG7hJ2kL9mN3pQ6rS8tV1wX" + std::to_string(100000 + ++n);
}

class SettingsLlmTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : k_base_vars) core::set_runtime_env(v, server.base_url());
  }
  void TearDown() override {
    for (const char* v : k_base_vars) core::unset_env(v);
    clone_agent::_set_ollama_timeout_ms_for_tests(180000);
    clone_agent::_set_hosted_timeout_ms_for_tests(30000);
  }
  // The result with the gateway's console lines swallowed.
  crm_app::LlmTestResult test(const GlobalLlm& llm) {
    ::testing::internal::CaptureStdout();
    auto r = crm_app::_testar_llm(llm);
    ::testing::internal::GetCapturedStdout();
    return r;
  }
  fakes::FakeServer server;
};

TEST_F(SettingsLlmTest, AnAnswerComesBackWithProviderAndModel) {
  const std::string key = fresh_key();
  server.reply("POST", "/v1/chat/completions", fakes::json(R"({"choices":[{"message":{"content":"  OK \n"}}]})"));
  const auto r = test({"openai", "gpt-4o", key, {}});
  ASSERT_TRUE(r.ok) << r.erro;
  EXPECT_EQ(r.resposta, "OK");
  EXPECT_EQ(r.provedor, "OpenAI");
  EXPECT_EQ(r.modelo, "gpt-4o");
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header("authorization"), "Bearer " + key);
  const auto body = nlohmann::json::parse(reqs[0].body);
  EXPECT_EQ(body["model"], "gpt-4o");
  EXPECT_EQ(body["messages"].size(), 1u);
}

TEST_F(SettingsLlmTest, EachFailureSaysWhatHappenedAndWhatToDo) {
  struct Case {
    const char* name;
    GlobalLlm llm;                  // api_key "K" is replaced by a fresh key
    const char* path;               // "" : nothing scripted
    fakes::Reply reply;
    int status;
    std::string message;            // "{tail}" stands for the key's last six characters
    size_t requests;
  };
  auto slow = fakes::json(R"({"choices":[{"message":{"content":"tarde"}}]})");
  slow.delay = std::chrono::milliseconds(5000);
  auto slow_ollama = fakes::json(R"({"message":{"content":"tarde"}})");
  slow_ollama.delay = std::chrono::milliseconds(5000);
  const std::vector<Case> cases = {
      {"no key", {"claude", "claude-sonnet-4-6", "", {}}, "", {}, 400,
       "Nenhuma chave da Anthropic está salva. Cole a chave em “Chave principal”, clique em “Salvar IA” e teste de novo.",
       0},
      {"key refused", {"openai", "gpt-4o-mini", "K", {}}, "/v1/chat/completions",
       fakes::json(R"({"error":{"message":"Incorrect API key provided"}})", 401), 502,
       "OpenAI recusou a chave …{tail} (HTTP 401). Confira se ela foi copiada inteira e se ainda está ativa no "
       "painel da OpenAI; cole-a de novo, salve e teste.",
       1},
      {"rate limit", {"openrouter", "openai/gpt-4o-mini", "K", {}}, "/api/v1/chat/completions",
       fakes::json(R"({"error":"rate"})", 429), 503,
       "OpenRouter recusou a chave …{tail} por limite de uso (HTTP 429). Ela fica em pausa por 1 hora: aguarde, "
       "aumente o limite no painel do OpenRouter ou cadastre uma chave extra.",
       1},
      {"hosted time-out", {"openai", "gpt-4o-mini", "K", {}}, "/v1/chat/completions", slow, 502,
       "OpenAI não respondeu a tempo (30 s). Tente de novo em instantes; se continuar, verifique a conexão com a "
       "internet.",
       1},
      {"ollama time-out", {"ollama", "llama3.2", "", {}}, "/api/chat", slow_ollama, 502,
       "Ollama não respondeu a tempo (180 s). Tente de novo em instantes; se continuar, use um modelo mais leve.", 1},
      {"ollama without the model", {"ollama", "phi3", "", {}}, "/api/chat", fakes::text("model 'phi3' not found", 404),
       502, "Ollama não encontrou o modelo “phi3” (HTTP 404). Baixe-o com “ollama pull phi3” ou escolha outro modelo.",
       1},
      {"other error quotes the body without the key", {"gemini", "gemini-2.5-flash", "K", {}},
       "/v1beta/models/gemini-2.5-flash:generateContent", fakes::text("API key K not valid.\nPlease pass a valid key", 400),
       502,
       "Google Gemini respondeu com erro (HTTP 400): API key ...{tail} not valid. Please pass a valid key. Confira o "
       "modelo e a chave e tente de novo.",
       1},
      {"html", {"claude", "claude-haiku-4-5-20251001", "K", {}}, "/v1/messages",
       fakes::text("<html><body>Bad gateway</body></html>", 200, "text/html"), 502,
       "Anthropic respondeu num formato inesperado. Tente de novo; se continuar, escolha outro modelo.", 1},
      {"empty text", {"openai", "gpt-4o-mini", "K", {}}, "/v1/chat/completions",
       fakes::json(R"({"choices":[{"message":{"content":"   "}}]})"), 502,
       "OpenAI respondeu, mas sem texto. Confira se o modelo “gpt-4o-mini” funciona na sua conta ou escolha outro "
       "modelo e teste de novo.",
       1},
      {"a short key is not named", {"openai", "gpt-4o-mini", "curta9", {}}, "/v1/chat/completions",
       fakes::json("{}", 401), 502,
       "OpenAI recusou a chave salva (HTTP 401). Confira se ela foi copiada inteira e se ainda está ativa no painel da "
       "OpenAI; cole-a de novo, salve e teste.",
       1},
  };
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    // Only the two time-out cases wait less than the stand-in; the others get time enough
    // for a loaded machine to connect and answer.
    const bool timing_out = std::string(c.name).find("time-out") != std::string::npos;
    clone_agent::_set_ollama_timeout_ms_for_tests(timing_out ? 1000 : 30000);
    clone_agent::_set_hosted_timeout_ms_for_tests(timing_out ? 1000 : 30000);
    server.reset();
    const std::string key = c.llm.api_key == "K" ? fresh_key() : c.llm.api_key;
    c.llm.api_key = key;
    if (*c.path) {
      auto reply = c.reply;
      for (size_t at = reply.body.find(" K "); at != std::string::npos; at = reply.body.find(" K ", at))
        reply.body.replace(at + 1, 1, key);
      server.reply("POST", c.path, reply);
    }
    const auto r = test(c.llm);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.status, c.status);
    std::string want = c.message;
    if (auto at = want.find("{tail}"); at != std::string::npos) want.replace(at, 6, key.substr(key.size() - 6));
    EXPECT_EQ(r.erro, want);
    if (key.size() > 6) {
      EXPECT_EQ(r.erro.find(key.substr(0, key.size() - 6)), std::string::npos);
    }
    EXPECT_EQ(server.count(), c.requests);
  }
}

TEST_F(SettingsLlmTest, AKeyInCoolDownIsNotAskedAgain) {
  const std::string key = fresh_key();
  server.reply("POST", "/v1/chat/completions", fakes::json("{}", 429));
  EXPECT_EQ(test({"openai", "gpt-4o-mini", key, {}}).status, 503);
  server.clear();
  const auto r = test({"openai", "gpt-4o-mini", key, {}});
  EXPECT_EQ(server.count(), 0u);
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.erro, "A chave …" + key.substr(key.size() - 6) +
                        " atingiu o limite de uso da OpenAI (HTTP 429) há menos de 1 hora e está em pausa. Aguarde a "
                        "pausa terminar ou cadastre uma chave extra.");
  // An extra key saved beside it answers instead.
  server.reply("POST", "/v1/chat/completions", fakes::json(R"({"choices":[{"message":{"content":"OK"}}]})"));
  const auto extra = test({"openai", "gpt-4o-mini", key, {fresh_key()}});
  ASSERT_TRUE(extra.ok) << extra.erro;
  EXPECT_EQ(extra.resposta, "OK");
}

TEST_F(SettingsLlmTest, UnreachableProviders) {
  std::string closed;
  {
    fakes::FakeServer gone;
    closed = gone.base_url();
  }
  for (const char* v : k_base_vars) core::set_runtime_env(v, closed);
  const auto hosted = test({"gemini", "gemini-2.5-flash", fresh_key(), {}});
  EXPECT_EQ(hosted.status, 502);
  EXPECT_EQ(hosted.erro, "Não foi possível conectar ao Google Gemini. Verifique a conexão com a internet e tente de novo.");
  const auto local = test({"ollama", "llama3.2", "", {}});
  EXPECT_EQ(local.erro, "Não foi possível conectar ao Ollama. Confira se ele está aberto nesta máquina (ollama serve) "
                        "e se OLLAMA_URL aponta para ele.");
}

}  // namespace
