// The model settings: the providers and models the settings page offers, and the one
// model configuration (provider, model, keys) that the clone and the agents read.
#pragma once
#include <map>
#include <string>
#include <vector>

namespace crm_app {

// One model provider of the settings page.
struct LlmProvider {
  const char* id;
  const char* nome;
  const char* sub;
  const char* env;  // the environment variable of its key; empty: no key (ollama)
  const char* ph;   // placeholder with the start of the provider's key format
  const char* a;    // the name after "a" and "de" in Portuguese: "à OpenAI", "ao Ollama"
  const char* de;   // "da OpenAI", "do Ollama"
};
const std::vector<LlmProvider>& LLM_PROVIDERS();

struct LlmModel {
  const char* id;
  const char* label;
};
// Models per provider id; the first of each list is the provider's default.
const std::map<std::string, std::vector<LlmModel>>& LLM_MODELS();

// One provider's stored keys.
struct ProviderKeys {
  std::string main;
  std::vector<std::string> extras;
};
// The setting llm_keys, provider id → keys; invalid JSON or a value that is not an
// object gives an empty map (and an entry that is not an object, an empty entry).
std::map<std::string, ProviderKeys> _llm_keys_por_provedor();

// The one model configuration the clone reads.
struct GlobalLlm {
  std::string provider;
  std::string model;
  std::string api_key;
  std::vector<std::string> extra_keys;
};
GlobalLlm _global_llm();

}  // namespace crm_app
