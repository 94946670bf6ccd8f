#include "app/llm_settings.h"

#include <nlohmann/json.hpp>

#include "app/settings.h"

namespace crm_app {

using nlohmann::json;

namespace {

std::string setting(const Settings& s, const std::string& key) {
  auto it = s.find(key);
  return it == s.end() ? std::string() : it->second;
}

}  // namespace

const std::vector<LlmProvider>& LLM_PROVIDERS() {
  static const std::vector<LlmProvider> k{
      {"openai", "OpenAI", "GPT-4o, GPT-4o mini…", "OPENAI_API_KEY", "sk-…", "à OpenAI", "da OpenAI"},
      {"claude", "Anthropic", "Claude Haiku, Sonnet, Opus", "ANTHROPIC_API_KEY", "sk-ant-…", "à Anthropic",
       "da Anthropic"},
      {"ollama", "Ollama", "Roda na própria máquina", "", "", "ao Ollama", "do Ollama"},
      {"openrouter", "OpenRouter", "Llama grátis, Claude, GPT…", "OPENROUTER_API_KEY", "sk-or-…", "ao OpenRouter",
       "do OpenRouter"},
      {"gemini", "Google Gemini", "Flash grátis, Pro, 2.0…", "GEMINI_API_KEY", "AIza…", "ao Google Gemini",
       "do Google Gemini"},
  };
  return k;
}

const std::map<std::string, std::vector<LlmModel>>& LLM_MODELS() {
  static const std::map<std::string, std::vector<LlmModel>> k{
      {"openai",
       {{"gpt-4o-mini", "GPT-4o mini — rápido e econômico"},
        {"gpt-4o", "GPT-4o — mais capaz"},
        {"gpt-4-turbo", "GPT-4 Turbo"},
        {"gpt-3.5-turbo", "GPT-3.5 Turbo — econômico"}}},
      {"claude",
       {{"claude-haiku-4-5-20251001", "Claude Haiku — rápido e econômico"},
        {"claude-sonnet-4-6", "Claude Sonnet — equilibrado"},
        {"claude-opus-4-8", "Claude Opus — mais capaz"}}},
      {"ollama",
       {{"llama3.2", "Llama 3.2 — recomendado"},
        {"llama3.1:8b", "Llama 3.1 8B"},
        {"llama3", "Llama 3"},
        {"mistral", "Mistral 7B"},
        {"gemma2", "Gemma 2"},
        {"phi3", "Phi-3 Mini"},
        {"tinyllama", "TinyLlama — ultra leve"}}},
      {"openrouter",
       {{"meta-llama/llama-3.1-8b-instruct:free", "Llama 3.1 8B — grátis"},
        {"meta-llama/llama-3.3-70b-instruct:free", "Llama 3.3 70B — grátis"},
        {"google/gemma-2-9b-it:free", "Gemma 2 9B — grátis"},
        {"anthropic/claude-3-haiku", "Claude 3 Haiku"},
        {"openai/gpt-4o-mini", "GPT-4o mini"}}},
      {"gemini",
       {{"gemini-2.5-flash", "Gemini 2.5 Flash — recomendado"},
        {"gemini-2.5-flash-lite", "Gemini 2.5 Flash Lite — ultra rápido"},
        {"gemini-2.0-flash", "Gemini 2.0 Flash"},
        {"gemini-2.0-flash-lite", "Gemini 2.0 Flash Lite — econômico"},
        {"gemini-2.5-pro", "Gemini 2.5 Pro — mais capaz"}}},
  };
  return k;
}

std::map<std::string, ProviderKeys> _llm_keys_por_provedor() {
  std::map<std::string, ProviderKeys> out;
  json v = json::parse(setting(*get_settings(), "llm_keys"), nullptr, false);
  if (!v.is_object()) return out;
  for (auto it = v.begin(); it != v.end(); ++it) {
    ProviderKeys k;
    if (it->is_object()) {
      if (auto m = it->find("main"); m != it->end() && m->is_string()) k.main = m->get<std::string>();
      if (auto e = it->find("extras"); e != it->end() && e->is_array())
        for (const auto& x : *e)
          if (x.is_string()) k.extras.push_back(x.get<std::string>());
    }
    out[it.key()] = std::move(k);
  }
  return out;
}

GlobalLlm _global_llm() {
  auto cfg = get_settings();
  GlobalLlm g;
  g.provider = setting(*cfg, "llm_provider");
  if (g.provider.empty()) g.provider = "openai";
  g.model = setting(*cfg, "llm_model");
  if (g.model.empty()) {
    auto it = LLM_MODELS().find(g.provider);
    g.model = it != LLM_MODELS().end() ? it->second.front().id : "gpt-4o-mini";
  }
  auto keys = _llm_keys_por_provedor();
  if (auto it = keys.find(g.provider); it != keys.end()) {
    g.api_key = it->second.main;
    for (const auto& k : it->second.extras)
      if (!k.empty()) g.extra_keys.push_back(k);
  }
  return g;
}

}  // namespace crm_app
