// The start of every entry point: the environment and its .env files, the configuration,
// the database file and its schema, the resource folder.
#pragma once
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "core/result.h"

namespace app {

// Which entry point is starting.
enum class Kind {
  desktop,  // the launcher: data folder, config.json secrets, saved settings
  server,   // `brenvo server`
  tool,     // a command-line tool working on the same store
};

// Prepares the process for `kind`:
// - desktop: the data folder and its config.json secrets, the launcher defaults (only where
//   the environment has no value), the data folder's .env (it replaces inherited values),
//   then the resource folder's .env (it fills in what is still unset);
// - server and tool: the working folder's .env, which never replaces a variable already set;
// then reads the configuration and makes it the process's (set_config) and sets the
// template folder. The server also refuses a missing or weak CRM_SECRET. Answers the
// reason, in Portuguese, when the process cannot go on; the caller prints it under its
// own tag. Start-up only, before any other thread runs.
core::Result<bool> boot(Kind kind);

// Creates or migrates the database: the lead ledger, the account store, the extra
// columns. On the desktop the saved settings and company 1's keys then become runtime
// values and the configuration is read again (the port and folders kept), so that they
// count from the start, and the application's secret is checked. The reason when it
// fails ("erro ao iniciar o servidor: …" on the desktop, "erro ao preparar o banco: …"
// otherwise). Before the server serves; on the desktop from the server thread while the
// launcher only waits. A tool's own init prints its own lines and does not call this.
core::Result<bool> open_store(Kind kind);

// The per-user data folder ("Brenvo" under the platform's data location), created if missing.
std::string data_dir();
// Reads config.json in `dir` (unreadable or invalid counts as empty), generates the
// missing CRM_SECRET (32 bytes) and WEBHOOK_SECRET (24 bytes) as lowercase hex, and
// rewrites the file (mode 0600) only when something was generated.
void load_config(const std::string& dir, nlohmann::json& config);
// Copies saved settings and company-1 keys into the runtime environment values
// (core::set_runtime_env); a store that cannot be read copies nothing.
void load_saved_settings_into_env();

}  // namespace app
