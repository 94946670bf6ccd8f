// The web application's configuration, fixed when the application is loaded.
#pragma once
#include <cstddef>
#include <string>

namespace crm_app {

inline constexpr const char* DEFAULT_ACCENT = "#00a846";
inline constexpr long long k_max_body_bytes = 67108864;  // 64 MiB
inline constexpr long long k_permanent_session_s = 30LL * 24 * 3600;
// Shortest CRM_SECRET that server mode accepts (bytes).
inline constexpr size_t k_min_secret_chars = 32;

struct Config {
  std::string secret;          // CRM_SECRET: signs the session cookie
  bool cookie_secure = false;  // SESSION_COOKIE_SECURE == "true" (any case)
  std::string instance;        // INSTANCE, default "morvi"
  bool local_mode = false;     // BV_LOCAL in {"1","true","yes"} (any case)
  std::string app_name;        // APP_NAME, default "Brenvo"
  std::string app_env;         // APP_ENV
};

// Loads the application: the working folder's .env (without replacing variables), then
// the configuration. Throws std::runtime_error when CRM_SECRET is missing or empty, or,
// outside local mode, shorter than k_min_secret_chars.
void load_app();
// The configuration of the last load_app (defaults before it).
const Config& config();
// The CRM_SECRET error text, including the shell command that makes a value.
std::string missing_secret_message();
// The text for a CRM_SECRET that is too short, with the same shell command.
std::string short_secret_message();

}  // namespace crm_app
