// The settings page (/configuracoes), the profile picture route and the runtime keys.
#pragma once
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/llm_settings.h"

namespace crm_app {

struct AccentPreset {
  const char* color;
  const char* nome;
};
const std::vector<AccentPreset>& ACCENT_PRESETS();

inline constexpr size_t MAX_AVATAR_BYTES = 819200;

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
