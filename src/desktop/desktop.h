// The desktop launcher: data folder, secrets, environment, the server thread, the window.
#pragma once
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace desktop {

// The per-user data folder ("Brenvo" under the platform's data location), created if missing.
std::string data_dir();
// The folder that holds templates/ and static/: the executable's own folder.
std::string resource_dir();
// Reads config.json in `dir` (unreadable or invalid counts as empty), generates the
// missing CRM_SECRET (32 bytes) and WEBHOOK_SECRET (24 bytes) as lowercase hex, and
// rewrites the file (mode 0600) only when something was generated.
void load_config(const std::string& dir, nlohmann::json& config);
// A TCP port that was free on 127.0.0.1 a moment ago.
int free_port();
// GETs `url` (1 s per try, redirects followed) until a success answer or the deadline.
bool wait_until_up(const std::string& url, double timeout_s = 30.0);
// Copies saved settings and company-1 keys into the runtime environment values
// (core::set_runtime_env); a store that cannot be read copies nothing.
void load_saved_settings_into_env();
// The server thread's body: schema, settings, application, services, then serving.
void start_server(int port);

// `brenvo` with no arguments; answers the exit status.
int desktop_main();

}  // namespace desktop
