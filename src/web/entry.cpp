#include "web/entry.h"

#include <signal.h>

#include <filesystem>
#include <string>

#include "core/env.h"
#include "core/log.h"
#include "core/template.h"
#include "core/text.h"
#include "store/crm_db.h"
#include "store/db.h"
#include "store/schema.h"
#include "web/app.h"
#include "web/config.h"

namespace crm_app {
namespace {

// A whole number from the environment within [lo, hi]; `fallback` when unset or not one.
long long env_number(const char* name, long long fallback, long long lo, long long hi) {
  long long v = 0;
  std::string text = core::trim(core::env(name));
  if (text.empty() || !core::parse_long(text, v) || v < lo || v > hi) return fallback;
  return v;
}

}  // namespace

int server_main() {
  // The working folder's .env never replaces what the environment already says.
  core::load_dotenv(".env", core::Replace::no);
  if (core::env("BV_LOCAL").empty()) core::set_env("BV_LOCAL", "0");
  try {
    load_app();
  } catch (const std::exception& e) {
    core::log_err(std::string("[crm_app] ") + e.what());
    return 1;
  }
  std::error_code ec;
  std::string res = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path().string();
  if (ec) res = ".";
  web::set_resource_dir(res);
  core::tpl::set_dir(res + "/templates");
  try {
    db::init();
    crm_db::init();
    _init_extra_columns();
  } catch (const std::exception& e) {
    core::log_err(std::string("[crm_app] erro ao preparar o banco: ") + e.what());
    return 1;
  }
  std::string host = core::env("CRM_BIND", "127.0.0.1");
  std::string port_text = core::env("CRM_PORT", "8090");
  long long port = 0;
  if (!core::parse_long(core::trim(port_text), port) || port < 1 || port > 65535) {
    core::log_err("[crm_app] CRM_PORT inválido: \"" + port_text + "\". Use um número de porta inteiro.");
    return 1;
  }
  web::ServeOptions opts;
  opts.host = host;
  opts.port = static_cast<int>(port);
  opts.workers = static_cast<int>(env_number("BRENVO_THREADS", 0, 1, 1024));
  opts.max_connections = static_cast<int>(env_number("CRM_MAX_CONNECTIONS", 10000, 16, 1000000));
  opts.max_connections_per_address = static_cast<int>(env_number("CRM_MAX_CONNECTIONS_PER_IP", 256, 1, 1000000));
  for (auto& a : core::split(core::env("CRM_TRUSTED_PROXIES", "127.0.0.1,::1"), ','))
    if (!core::trim(a).empty()) opts.uncapped_addresses.push_back(core::trim(a));
  core::log("=== " + config().app_name + " — servidor multiempresa em http://" + host + ":" + std::to_string(port) +
            " ===");
  // Ctrl-C or a service manager's SIGTERM ends the server with status 0; every write is
  // already committed where it happened, so stopping only waits for requests in flight.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  auto server = web::serve(opts);
  if (!server) return 1;
  int sig = 0;
  sigwait(&sigs, &sig);
  server->stop();
  return 0;
}

}  // namespace crm_app
