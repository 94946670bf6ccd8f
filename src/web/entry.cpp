#include "web/entry.h"

#include <signal.h>

#include <string>

#include "agents/project_agent.h"
#include "backup/backup.h"
#include "clone/orchestration.h"
#include "core/env.h"
#include "core/service.h"
#include "core/log.h"
#include "core/template.h"
#include "store/crm_db.h"
#include "store/db.h"
#include "store/schema.h"
#include "web/app.h"
#include "web/config.h"
#include "whatsapp/evo.h"

namespace crm_app {

int server_main() {
  // The working folder's .env never replaces what the environment already says; it is
  // the one .env this process reads.
  core::load_dotenv(".env", core::Replace::no);
  if (core::env("BV_LOCAL").empty()) core::set_env("BV_LOCAL", "0");
  auto read = read_config(Mode::server);
  if (!read) {
    core::log_err("[crm_app] " + read.error());
    return 1;
  }
  set_config(std::move(read.value()));
  const Config& cfg = config();
  try {
    load_app();
  } catch (const std::exception& e) {
    core::log_err(std::string("[crm_app] ") + e.what());
    return 1;
  }
  web::set_resource_dir(cfg.resource_dir);
  core::tpl::set_dir(cfg.resource_dir + "/templates");
  try {
    // Every company's leads and messages: private to the server's user, as on a desktop.
    store::make_db_private();
    db::init();
    crm_db::init();
    _init_extra_columns();
  } catch (const std::exception& e) {
    core::log_err(std::string("[crm_app] erro ao preparar o banco: ") + e.what());
    return 1;
  }
  // Incoming messages reach the project's knowledge agent, then the clone of their number.
  crm_agent::install_handoffs();
  clone_agent::install_handoffs();
  // An operator who names a folder gets a daily copy there, with no cron to set up.
  if (std::string dir = core::env("BRENVO_BACKUP_DIR"); !dir.empty())
    core::run_service({"backup", 600, 24 * 3600, [dir] { backup::rodada_diaria(dir); }});
  // The gateway learns again where to deliver events for every linked number.
  whatsapp::_auto_register_webhooks();
  core::log("=== " + cfg.app_name + " — servidor multiempresa em http://" + cfg.bind + ":" +
            std::to_string(cfg.port) + " ===");
  // Ctrl-C or a service manager's SIGTERM ends the server with status 0; every write is
  // already committed where it happened, so stopping only waits for requests in flight.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  auto server = web::serve(serve_options(cfg));
  if (!server) return 1;
  int sig = 0;
  sigwait(&sigs, &sig);
  server->stop();
  core::stop_services();
  return 0;
}

}  // namespace crm_app
