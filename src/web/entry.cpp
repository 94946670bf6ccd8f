#include "web/entry.h"

#include <signal.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <thread>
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
  long long threads = 64;
  std::string threads_text = core::env("BRENVO_THREADS");
  if (!threads_text.empty() && (!core::parse_long(threads_text, threads) || threads < 8 || threads > 4096)) threads = 64;
  core::log("=== " + config().app_name + " — servidor multiempresa em http://" + host + ":" + std::to_string(port) +
            " ===");
  // Ctrl-C or a service manager's SIGTERM ends the server with status 0; every write is
  // already committed where it happened, so there is nothing to flush.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  static std::atomic<bool> failed{false};
  std::thread([host, port, threads] {
    if (!web::serve(host, static_cast<int>(port), static_cast<int>(threads))) failed = true;
  }).detach();
  timespec tick{0, 200 * 1000 * 1000};
  while (!failed) {
    if (sigtimedwait(&sigs, nullptr, &tick) > 0) return 0;
  }
  return 1;
}

}  // namespace crm_app
