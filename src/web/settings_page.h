// The settings page (/configuracoes), the profile picture route and the runtime keys.
#pragma once
#include <map>
#include <optional>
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
};
const std::vector<LlmProvider>& LLM_PROVIDERS();

struct LlmModel {
  const char* id;
  const char* label;
};
// Models per provider id; the first of each list is the provider's default.
const std::map<std::string, std::vector<LlmModel>>& LLM_MODELS();

struct AccentPreset {
  const char* color;
  const char* nome;
};
const std::vector<AccentPreset>& ACCENT_PRESETS();

inline constexpr size_t MAX_AVATAR_BYTES = 819200;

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

// Sets each given variable as a runtime value (an empty one included; absent ones are
// skipped), so that every later read on any thread sees it. Never logs the values.
void _apply_runtime_env(const std::map<std::string, std::optional<std::string>>& values);

// "evolution" or "meta": in local mode the installation project's channel, else evolution.
std::string _wa_provider_atual();

// The address to register in the Meta developer console.
std::string _webhook_meta_url();

// The file's size as "500 B", "1.5 KB", …; "—" when it cannot be read.
std::string _db_size_label(const std::string& path);

// What the page shows of a stored secret: "" when none, else dots and its last four
// characters (dots only for a short one).
std::string _mascara(const std::string& secret);

// The AI section's "Testar": one short message through the clone's gateway with the
// saved provider, model and keys. Either the model's answer, or the reason it failed in
// Portuguese, saying what to do, with the status the page's JSON answer carries. Never
// shows more of a key than its last six characters.
struct LlmTestResult {
  bool ok = false;
  int status = 200;
  std::string resposta;  // the answer, when ok
  std::string erro;      // the reason, when not
  std::string provedor;  // the provider's name as shown
  std::string modelo;
  long long ms = 0;  // how long the provider took
};
LlmTestResult _testar_llm(const GlobalLlm& llm);

void register_settings_routes();

}  // namespace crm_app
