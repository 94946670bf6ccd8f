// The process's configuration: read once at start-up, by the launcher or by `brenvo server`,
// and then read by the launcher, the server mode and the web frame.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

#include "core/result.h"

namespace crm_app {

inline constexpr const char* DEFAULT_ACCENT = "#00a846";
inline constexpr long long k_max_body_bytes = 67108864;  // 64 MiB
inline constexpr long long k_permanent_session_s = 30LL * 24 * 3600;
// Shortest CRM_SECRET that server mode accepts (bytes).
inline constexpr size_t k_min_secret_chars = 32;

// How the process was started: the desktop launcher, `brenvo server`, or a command-line tool.
enum class Mode { desktop, server, tool };

struct Config {
  Mode mode = Mode::server;
  std::string bind = "127.0.0.1";  // CRM_BIND; the desktop listens on loopback only
  int port = 0;                    // CRM_PORT (default 8090), or BV_PORT (0: the launcher picks a free one)
  int workers = 0;                 // BRENVO_THREADS (server); 0: one per core, at least 4
  int max_connections = 4096;      // CRM_MAX_CONNECTIONS (server, default 10000)
  int max_connections_per_address = 0;  // CRM_MAX_CONNECTIONS_PER_IP (server, default 256); 0: no cap
  // CRM_TRUSTED_PROXIES as plain addresses (IPv4-mapped IPv6 written as IPv4): the
  // sign-in limits believe their X-Forwarded-For, and the per-address cap skips them.
  std::vector<std::string> trusted_proxies{"127.0.0.1", "::1"};
  bool local_mode = false;     // BV_LOCAL in {"1","true","yes"} (any case)
  bool headless = false;       // BV_HEADLESS == "1" (desktop): no window
  std::string secret;          // CRM_SECRET: signs the session cookie
  std::string webhook_secret;  // WEBHOOK_SECRET: what webhook calls must carry
  std::string app_name = "Brenvo";  // APP_NAME
  std::string app_env;              // APP_ENV ("production" adds HSTS)
  bool cookie_secure = false;       // SESSION_COOKIE_SECURE == "true" (any case)
  double timer_scale = 1.0;         // BRENVO_TIMER_SCALE: divides background delays
  std::string data_dir;             // the desktop's data folder; the server's database folder
  std::string resource_dir = ".";   // the folder of templates/ and static/

  // The address other machines reach this program at (webhooks, OAuth redirects):
  // WEBHOOK_HOST trimmed, else "http://{CRM_HOST}:{CRM_PORT}" (localhost, 8090); no
  // trailing "/". Read at each call, since the settings may set these at run time.
  std::string public_url() const;
  // Whether WEBHOOK_HOST names the public address (read at each call, as above).
  bool public_url_set() const;
};

// The configuration for `mode`, read from the environment (no .env is read here). Fails
// only on a port that is not a whole number in 1–65535 (CRM_PORT, or a non-empty BV_PORT;
// a tool reads no port);
// a missing secret is load_app's to refuse. The resource folder is the executable's, the
// data folder that of DB_PATH (the launcher sets its own).
core::Result<Config> read_config(Mode mode);

// An address as the trusted-proxy list holds it: trimmed, IPv4-mapped IPv6 as plain IPv4.
std::string plain_address(const std::string& address);

// Makes `c` the process's configuration (and its timer scale the services'). Start-up
// only, before any thread that reads config() runs.
void set_config(Config c);
// The configuration of the last set_config (the defaults above before it).
const Config& config();

// Loads the application on the configuration. Throws std::runtime_error when CRM_SECRET
// is missing or empty, or, outside local mode, shorter than k_min_secret_chars.
void load_app();
// The CRM_SECRET error text, including the shell command that makes a value.
std::string missing_secret_message();
// The text for a CRM_SECRET that is too short, with the same shell command.
std::string short_secret_message();

}  // namespace crm_app
