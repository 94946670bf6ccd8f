// Reply generation against a real store file and stand-in providers: the prompts as the
// model receives them, the tolerant reading of JSON answers, the Ollama guard against
// invented facts, and each provider's request from a real reply.
#include "clone/generate.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/env.h"
#include "core/text.h"
#include "fakes/fake_server.h"
#include "unit/store/fixture.h"

namespace {

using clone_agent::HistoryItem;
using nlohmann::json;

const char* const k_base_vars[] = {"OPENAI_BASE_URL", "ANTHROPIC_BASE_URL", "OPENROUTER_BASE_URL", "GEMINI_BASE_URL",
                                   "OLLAMA_URL"};

class Generate : public store_test::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    run_all_steps();
    exec("INSERT INTO crm_projects (id, name) VALUES (1, 'Vendas')");
    for (const char* v : k_base_vars) core::set_runtime_env(v, model.base_url());
    clone_agent::_hist_cache_clear();
  }
  void TearDown() override {
    for (const char* v : k_base_vars) core::unset_env(v);
    if (capturing) testing::internal::GetCapturedStdout();
  }

  clone_db::CloneConfig cfg(const std::string& provider = "openai") {
    static int n = 0;
    clone_db::CloneConfig c;
    c.project_id = 1;
    c.instance_name = "loja";
    c.enabled = true;
    c.persona_name = "Ana";
    c.llm_provider = provider;
    c.llm_api_key = "sk-gerar-" + std::to_string(++n) + "-XYZ789";
    return c;
  }
  void says(const std::string& content) {
    model.reply("POST", "/v1/chat/completions",
                fakes::json(json({{"choices", {{{"message", {{"content", content}}}}}}}).dump()));
    model.reply("POST", "/api/chat", fakes::json(json({{"message", {{"content", content}}}}).dump()));
  }
  core::Result<clone_agent::Generation> run(const clone_db::CloneConfig& c, const std::string& text = "Oi, tudo certo?",
                                            const std::vector<HistoryItem>& history = {}) {
    return clone_agent::generate_response(1, "loja", "5562991125523", "Maria", text, history, &c);
  }
  void capture() {
    testing::internal::CaptureStdout();
    capturing = true;
  }
  std::string captured() {
    capturing = false;
    return testing::internal::GetCapturedStdout();
  }

  fakes::FakeServer model;
  bool capturing = false;
};

TEST_F(Generate, TheJsonModePromptsAsTheModelReceivesThem) {
  exec("INSERT INTO clone_knowledge (project_id, instance_name, title, content) VALUES"
       " (1, NULL, 'Horário de funcionamento', 'Abrimos das 9h às 18h.')");
  exec("INSERT INTO clone_message_log (project_id, instance_name, contact_phone, message_in, message_out, generated_by)"
       " VALUES (1, 'loja', '5511900000000', 'oi', 'Oi! Tudo bem?', 'human')");
  auto c = cfg();
  c.business_area = "Moda";
  c.agent_role = " Vendedora ";
  c.agent_objective = "   ";
  c.persona_description = "Dona da loja";
  c.personality_notes = "direta";
  c.response_guidelines = " Seja breve ";
  c.forbidden_topics = "- política\n• religião •\n\n";
  c.standard_responses = R"([{"trigger":"preço","response":"Depende do modelo"},{"trigger":"","response":"só resposta"}])";
  c.allow_web_search = true;
  c.web_search_requires_approval = true;
  says(R"({"raciocinio":"horário","response":"Das 9h às 18h!","intimacy":"formal","confidence":85})");
  auto g = run(c, "qual o horário de funcionamento?", {{"Oi", false}});
  ASSERT_TRUE(g) << g.error();
  ASSERT_TRUE(g.value().reply);
  EXPECT_EQ(g.value().reply->confidence, 89) << "85 and 4 for the knowledge";

  ASSERT_EQ(model.count(), 1u);
  json body = json::parse(model.requests()[0].body);
  EXPECT_EQ(body["max_tokens"], 600);
  EXPECT_EQ(body["temperature"], 0.7);
  ASSERT_EQ(body["messages"].size(), 2u);
  EXPECT_EQ(body["messages"][0]["role"], "system");
  EXPECT_EQ(body["messages"][0]["content"],
            "Você é Ana respondendo WhatsApp em tempo real. Não é IA — é a pessoa real.\n"
            "SAÍDA: APENAS JSON puro, sem markdown, sem texto fora do JSON.\n\n"
            "[IDENTIDADE]\nNome: Ana\nÁrea: Moda\nCargo: Vendedora\nDona da loja\n\n"
            "[ESTILO]\ndireta\n"
            "• respostas muito curtas (média ≤30 chars) — frases de 1 a 5 palavras são normais\n"
            "• raramente usa emojis\n\n"
            "[EXEMPLOS REAIS — aprenda o padrão, não copie]\nrecebeu: \"oi\" → respondeu: \"Oi! Tudo bem?\"\n\n"
            "[HISTORICO COM MARIA]\n(primeira conversa com este contato)\n\n"
            "[BASE DE CONHECIMENTO — ALTA RELEVANCIA]\n**Horário de funcionamento**\nAbrimos das 9h às 18h.\n\n"
            "[TOM: FORMAL] Use linguagem formal e profissional. Trate com 'você'. Seja cortês e objetivo.\n"
            "[RESPOSTAS PADRAO] Quando o cliente disser algo parecido com os gatilhos abaixo, use a resposta "
            "correspondente como base (adapte ao tom da conversa):\n"
            "• Gatilho: \"preço\" → Resposta: \"Depende do modelo\"\n"
            "[DIRETRIZES] Seja breve\n\n"
            "REGRAS: nunca invente dado factual (preco/prazo/endereço — diga \"deixa eu checar\"); nunca revele que é "
            "IA; sem linguagem corporativa; sem markdown; tamanho natural.\n"
            "PROIBIDO: NUNCA faça ou responda:\n• política\n• religião\n"
            "BASE forte: use SOMENTE o conteudo acima, sem suposicoes.\n\n"
            "Se precisar de informação externa: {\"action\":\"search_needed\",\"search_query\":\"...\"}\n\n"
            "SAIDA OBRIGATORIA — 4 campos exatos, sem adicionar outros:\n"
            "{\"raciocinio\":\"resumo em 1 frase\",\"response\":\"mensagem de Ana — NUNCA vazio\","
            "\"intimacy\":\"formal\",\"confidence\":85}");
  EXPECT_EQ(body["messages"][1]["content"],
            "[CONVERSA]\nMaria: Oi\n[REF OBRIGATORIA]\n**Horário de funcionamento**\nAbrimos das 9h às 18h.\n\n"
            "[MENSAGEM NOVA]\nMaria: qual o horário de funcionamento?\n\nJSON:");
}

TEST_F(Generate, TheOllamaPromptWarnsWithoutKnowledgeAndAsksForTheBareReply) {
  auto c = cfg("ollama");
  says("Oi Maria!");
  auto g = run(c, "Oi", {{"Oi", false}, {"Olá, Maria", true}});
  ASSERT_TRUE(g && g.value().reply);
  json body = json::parse(model.requests("POST", "/api/chat")[0].body);
  EXPECT_EQ(body["options"]["num_predict"], 400);
  EXPECT_FALSE(body.contains("temperature"));
  EXPECT_EQ(body["messages"][0]["content"],
            "Você é Ana atendendo clientes pelo WhatsApp. Não é IA — é a pessoa real.\n\n"
            "[QUEM VOCÊ É]\nNome: Ana\n\n\n\n"
            "[COMO VOCÊ ESCREVE — aprenda o padrão]\n(sem exemplos)\n\n"
            "[HISTÓRICO COM MARIA]\n(primeira conversa com este contato)\n\n"
            "[BASE DE CONHECIMENTO]\n(nenhuma)\n\n"
            "[TOM: FORMAL] Use linguagem formal e profissional. Trate com 'você'. Seja cortês e objetivo.\n\n\n"
            "\nALERTA CRITICO: Você não tem nenhuma informação sobre este negócio cadastrada.\n"
            "Para qualquer pergunta sobre preços, horários, entrega, endereço, disponibilidade, produtos ou qualquer "
            "detalhe operacional, responda SOMENTE: \"Deixa eu verificar aqui e já te falo!\"\n"
            "Pode cumprimentar normalmente, mas NUNCA afirme nenhum dado do negócio.\n\n"
            "REGRAS ABSOLUTAS:\n"
            "- NUNCA invente preço, prazo, data, endereço ou qualquer valor — diga \"deixa eu verificar\" ou \"vou "
            "checar\"\n"
            "- NUNCA revele que é IA, bot ou automação\n"
            "- Sem linguagem corporativa, sem bullet points, sem markdown\n"
            "- Escreva como Ana escreveria no WhatsApp\n\n\n"
            "Responda APENAS com a mensagem que Ana enviaria — sem explicação, sem prefixo, só o texto da resposta:");
  EXPECT_EQ(body["messages"][1]["content"],
            "Conversa:\nMaria: Oi\nAna: Olá, Maria\n\nMensagem de Maria: Oi\n\nSua resposta como Ana:");
}

TEST_F(Generate, JsonAnswersAreReadTolerantly) {
  struct Case {
    const char* name;
    std::string answer;
    bool allow_search;
    bool replied;
    std::string response;
    long long confidence;
    std::string intimacy;
    bool search;
  };
  std::string deep(10000, '[');
  deep += std::string(10000, ']');
  std::string deep_objects;
  for (int i = 0; i < 10000; ++i) deep_objects += "{\"a\":";
  deep_objects += "1" + std::string(10000, '}');
  const std::vector<Case> cases = {
      {"fenced, a line break inside a string", "```json\n{\"response\":\"linha 1\nlinha 2\",\"confidence\":90}\n```",
       false, true, "linha 1 linha 2", 90, "formal", false},
      {"confidence as text with a percent sign", R"({"response":"Sim","confidence":"90%"})", false, true, "Sim", 80,
       "formal", false},
      {"confidence as whole-number text", R"({"response":"Sim","confidence":"85"})", false, true, "Sim", 85, "formal",
       false},
      {"a fractional confidence is cut", R"({"response":"Sim","confidence":74.9})", false, true, "Sim", 74, "formal",
       false},
      {"no lower bound", R"({"response":"Sim","confidence":10})", false, true, "Sim", 10, "formal", false},
      {"an enormous confidence is capped", R"({"response":"Sim","confidence":1e308})", false, true, "Sim", 98,
       "formal", false},
      {"NaN as text", R"({"response":"Sim","confidence":"NaN"})", false, true, "Sim", 80, "formal", false},
      {"an intimacy object counts as missing", R"({"response":"Sim","intimacy":{"x":1}})", false, true, "Sim", 80,
       "formal", false},
      {"the model's intimacy", R"({"response":"Sim","intimacy":"informal"})", false, true, "Sim", 80, "informal",
       false},
      {"text around the object and a bad escape", "Claro! {\"response\":\"R\\$ 10 à vista\"} fim", false, true,
       "R$ 10 à vista", 80, "formal", false},
      {"a fallback field", R"({"response":"","decisao":"Pode sim"})", false, true, "Pode sim", 80, "formal", false},
      {"'não responder' is no reply", R"({"response":"","resposta":"não responder"})", false, false, "", 0, "", false},
      {"HTML", "<html><body>502</body></html>", false, false, "", 0, "", false},
      {"a JSON list", R"(["Sim"])", false, false, "", 0, "", false},
      {"nested 10,000 deep", deep, false, false, "", 0, "", false},
      {"objects nested 10,000 deep", deep_objects, false, false, "", 0, "", false},
      {"a search request without a reply", R"({"action":"search_needed","search_query":"frete"})", true, true, "", 80,
       "formal", true},
      {"a search request when searches are off", R"({"action":"search_needed","search_query":"frete"})", false, false,
       "", 0, "", false},
  };
  capture();
  for (const auto& t : cases) {
    auto c = cfg();
    c.allow_web_search = t.allow_search;
    says(t.answer);
    auto g = run(c);
    ASSERT_TRUE(g) << t.name << ": " << g.error();
    ASSERT_EQ(g.value().reply.has_value(), t.replied) << t.name;
    if (!t.replied) {
      EXPECT_EQ(g.value().silence, "resposta do modelo ilegível") << t.name;
      continue;
    }
    EXPECT_EQ(g.value().reply->response, t.response) << t.name;
    EXPECT_EQ(g.value().reply->confidence, t.confidence) << t.name;
    EXPECT_EQ(g.value().reply->intimacy, t.intimacy) << t.name;
    EXPECT_EQ(g.value().reply->action.has_value() && *g.value().reply->action == "search_needed", t.search) << t.name;
  }
  const std::string log = captured();
  EXPECT_NE(log.find("[clone] falha JSON: parse ok mas sem campo response | len=43 | raw="), std::string::npos) << log;
  EXPECT_NE(log.find("[clone] falha JSON: pos="), std::string::npos);
}

TEST_F(Generate, CalibrationAddsKnowledgeAndExamplesUpTo98) {
  exec("INSERT INTO clone_knowledge (project_id, instance_name, title, content) VALUES (1, 'loja', 'Nada a ver', 'x')");
  for (int i = 0; i < 5; ++i)
    exec("INSERT INTO clone_message_log (project_id, instance_name, contact_phone, message_in, message_out, generated_by)"
         " VALUES (1, 'loja', '1', 'oi', 'Olá " + std::to_string(i) + "', 'human')");
  struct Case {
    const char* confidence;
    long long calibrated;
  };
  for (const Case& t : {Case{"95", 98}, Case{"80", 89}, Case{"10", 19}}) {
    says(std::string(R"({"response":"Sim","confidence":)") + t.confidence + "}");
    auto g = run(cfg());
    ASSERT_TRUE(g && g.value().reply);
    EXPECT_EQ(g.value().reply->confidence, t.calibrated) << t.confidence;
  }
}

TEST_F(Generate, TheOllamaGuardReplacesInventedPricesAndTimes) {
  struct Case {
    const char* knowledge;  // empty: none
    const char* reply;
    const char* sent;
    long long confidence;
    const char* log;  // part of the log line; empty: none
  };
  const Case cases[] = {
      {"", "O valor é 150 reais", "Deixa eu verificar aqui e já te falo!", 72, "preco '150 reais' nao na KB"},
      {"", "Resposta: Oi, tudo bem?", "Oi, tudo bem?", 80, ""},
      {"", "ana: Bom dia!", "Bom dia!", 80, ""},
      {"", "Passo aí às 14:30", "Deixa eu verificar aqui e já te falo!", 72, "fato numerico '14:30' sem KB"},
      {"Abrimos até as 18h.", "fechamos às 18h", "fechamos às 18h", 85, ""},
      {"Abrimos até as 18h.", "fechamos às 19h", "Deixa eu verificar aqui e já te falo!", 72, "horario '19h' nao na KB"},
      {"Plano: r$ 1.500,00", "Custa R$ 1.500,00", "Deixa eu verificar aqui e já te falo!", 72, "preco 'R$ 1.500,00' nao na KB"},
      {"Plano: 150000 ao ano", "Custa R$ 1.500,00", "Custa R$ 1.500,00", 85, ""},
  };
  for (const auto& t : cases) {
    exec("DELETE FROM clone_knowledge");
    if (*t.knowledge)
      exec(std::string("INSERT INTO clone_knowledge (project_id, instance_name, title, content) VALUES (1, 'loja', "
                       "'Info', '") + t.knowledge + "')");
    says(t.reply);
    capture();
    auto g = run(cfg("ollama"));
    const std::string log = captured();
    ASSERT_TRUE(g && g.value().reply) << t.reply;
    EXPECT_EQ(g.value().reply->response, t.sent) << t.reply;
    EXPECT_EQ(g.value().reply->confidence, t.confidence) << t.reply;
    if (*t.log) EXPECT_NE(log.find(std::string("[clone/ollama] ALUCINACAO (") + t.log + "): "), std::string::npos) << log;
    else EXPECT_EQ(log.find("ALUCINACAO"), std::string::npos) << log;
  }
  says("Resposta:   ");
  capture();
  auto empty = run(cfg("ollama"));
  EXPECT_NE(captured().find("[clone/ollama] resposta vazia. raw=\"Resposta:   \""), std::string::npos);
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty.value().reply);
}

TEST_F(Generate, EachProviderGetsItsRequestFromARealReplyAndA429MovesOn) {
  const std::string content = R"({"response":"Oi!","confidence":90})";
  model.reply("POST", "/v1/chat/completions",
              fakes::json(json({{"choices", {{{"message", {{"content", content}}}}}}}).dump()));
  model.reply("POST", "/api/v1/chat/completions",
              fakes::json(json({{"choices", {{{"message", {{"content", content}}}}}}}).dump()));
  model.reply("POST", "/v1/messages", fakes::json(json({{"content", {{{"type", "text"}, {"text", content}}}}}).dump()));
  model.reply("POST", "/v1beta/models/*",
              fakes::json(json({{"candidates", {{{"content", {{"parts", {{{"text", content}}}}}}}}}}).dump()));
  model.reply("POST", "/api/chat", fakes::json(json({{"message", {{"content", "Oi!"}}}}).dump()));
  struct Case {
    const char* provider;
    const char* path;
    bool temperature;
  };
  for (const Case& t : {Case{"openai", "/v1/chat/completions", true}, Case{"claude", "/v1/messages", true},
                        Case{"openrouter", "/api/v1/chat/completions", false},
                        Case{"gemini", "/v1beta/models/gemini-1.5-flash:generateContent", true},
                        Case{"ollama", "/api/chat", false}}) {
    model.clear();
    auto g = run(cfg(t.provider), "vc tem?? blz", {{"vc tem?? blz", false}});
    ASSERT_TRUE(g && g.value().reply) << t.provider;
    EXPECT_EQ(g.value().reply->response, "Oi!");
    ASSERT_EQ(model.count(), 1u) << t.provider;
    const auto r = model.requests()[0];
    EXPECT_EQ(r.path, t.path) << t.provider;
    json body = json::parse(r.body);
    const json* temp = body.contains("temperature")             ? &body["temperature"]
                       : body.contains("generationConfig")      ? &body["generationConfig"]["temperature"]
                                                                : nullptr;
    ASSERT_EQ(temp != nullptr, t.temperature) << t.provider;
    if (temp) {
      EXPECT_EQ(*temp, 0.85) << t.provider << ": an informal contact";
    }
  }

  // Two keys, the first refused with 429: the second answers within the same reply.
  model.reset();
  model.enqueue("POST", "/v1/chat/completions", fakes::json(R"({"error":"rate"})", 429));
  model.reply("POST", "/v1/chat/completions",
              fakes::json(json({{"choices", {{{"message", {{"content", content}}}}}}}).dump()));
  auto c = cfg();
  c.llm_api_keys = R"(["sk-segunda-chave-000111"])";
  capture();
  auto g = run(c);
  captured();
  ASSERT_TRUE(g && g.value().reply);
  auto reqs = model.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].header("authorization"), "Bearer " + c.llm_api_key);
  EXPECT_EQ(reqs[1].header("authorization"), "Bearer sk-segunda-chave-000111");
}

TEST_F(Generate, LongAndBrokenTextsEnterThePromptCutAndValid) {
  says(R"({"response":"Ok","confidence":80})");
  std::string huge;
  while (huge.size() < 65536) huge += "ação😀";
  std::string broken = "oi \xC3\x28 tudo \xFF bem";
  std::vector<HistoryItem> history(16, HistoryItem{huge, false});
  auto g = run(cfg(), broken + huge, history);
  ASSERT_TRUE(g && g.value().reply) << g.error();
  json body = json::parse(model.requests("POST", "/v1/chat/completions").back().body);
  const std::string user = body["messages"][1]["content"];
  // 16 history lines and the message, each at most 2,000 characters (an emoji is 4 bytes).
  EXPECT_LT(user.size(), 17u * (2000 * 4 + 20) + 200);
  const std::string cut_line = "Maria: " + core::utf8_truncate(huge, 2000);
  EXPECT_NE(user.find(cut_line + "\n"), std::string::npos);
  EXPECT_NE(user.find("[MENSAGEM NOVA]\nMaria: oi ( tudo  bem" + core::utf8_truncate(huge, 1986) + "\n\nJSON:"),
            std::string::npos)
      << "invalid bytes dropped, then 2,000 characters";
}

}  // namespace
