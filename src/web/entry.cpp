#include "web/entry.h"

#include <signal.h>

#include <string>

#include "agents/project_agent.h"
#include "app/boot.h"
#include "app/config.h"
#include "backup/backup.h"
#include "campaigns/campanhas.h"
#include "clone/orchestration.h"
#include "core/env.h"
#include "core/log.h"
#include "core/service.h"
#include "core/template.h"
#include "store/crm_db.h"
#include "store/db.h"
#include "store/schema.h"
#include "web/server.h"
#include "whatsapp/evo.h"

namespace crm_app {

web::ServeOptions serve_options(const Config& c) {
  web::ServeOptions o;
  o.host = c.bind;
  o.port = c.port;
  o.workers = c.workers;
  o.max_connections = c.max_connections;
  o.max_connections_per_address = c.max_connections_per_address;
  o.uncapped_addresses = c.trusted_proxies;
  return o;
}

int server_main() {
  if (auto opened = app::open_store(app::Kind::server); !opened) {
    core::log_err("[crm_app] " + opened.error());
    return 1;
  }
  const Config& cfg = config();
  web::set_resource_dir(cfg.resource_dir);
  // Incoming messages reach the project's knowledge agent, then the clone of their number.
  crm_agent::install_handoffs();
  clone_agent::install_handoffs();
  // An operator who names a folder gets a daily copy there, with no cron to set up.
  if (std::string dir = core::env("BRENVO_BACKUP_DIR"); !dir.empty())
    core::run_service({"backup", 600, 24 * 3600, [dir] { backup::rodada_diaria(dir); }});
  // Campaigns created on the server send from the server, as on a desktop.
  bool engine = true;
  try {
    campanhas::migrar();
  } catch (const std::exception& e) {
    core::log(std::string("[campanhas] não iniciadas: ") + e.what());
    engine = false;
  }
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
  if (engine) campanhas::iniciar_motor();
  int sig = 0;
  sigwait(&sigs, &sig);
  server->stop();
  core::stop_services();
  return 0;
}

}  // namespace crm_app
