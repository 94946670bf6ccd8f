#include "desktop/desktop.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "agents/project_agent.h"
#include "app/access.h"
#include "app/boot.h"
#include "app/config.h"
#include "atualizacao/atualizacao.h"
#include "backup/backup.h"
#include "campaigns/campanhas.h"
#include "clone/orchestration.h"
#include "core/clock.h"
#include "core/crypto.h"
#include "core/env.h"
#include "core/http.h"
#include "core/log.h"
#include "core/service.h"
#include "core/template.h"
#include "core/text.h"
#include "desktop/window.h"
#include "store/crm_db.h"
#include "store/db.h"
#include "store/retencao.h"
#include "store/schema.h"
#include "store/settings.h"
#include "telemetria/telemetria.h"
#include "web/entry.h"
#include "web/server.h"
#include "whatsapp/sincronizar.h"

namespace fs = std::filesystem;

namespace desktop {
namespace {

const char* k_app = "Brenvo";  // the launcher's own name in its console lines

std::atomic<bool> g_server_failed{false};
// Set once our server holds the port, so the readiness probe never counts another
// program that answers on it.
std::atomic<bool> g_server_bound{false};
// The running server; written by the server thread before g_server_bound is set.
std::unique_ptr<web::Server> g_server;

// The background services, in the order they start. A service whose round is not
// built yet prints its failure line instead.
struct ServiceRow {
  const char* failure_prefix;       // the line printed when it cannot start
  core::Service service;            // name, first delay, period, round
  std::function<void()> prepare;    // runs once before the service starts; may throw
  const char* missing;              // why it cannot start while `service.run` is empty
};

std::vector<ServiceRow> service_table() {
  return {
      // The snapshot counts the desktop's owner, whom the window's first page would make
      // only later: a slow first page must not send a round with no one in it.
      {"[telemetria] não iniciada: ",
       {"telemetria", telemetria::k_primeiro_envio_s, telemetria::k_periodo_s, telemetria::rodada},
       [] { crm_app::_ensure_local_owner(); },
       ""},
      {"[atualizacao] não iniciada: ",
       {"atualizacao", atualizacao::k_primeira_s, atualizacao::intervalo_efetivo(atualizacao::k_intervalo_s),
        [] { atualizacao::consultar(); }},
       {},
       ""},
      {"[backup] não iniciado: ", {"backup", 600, 24 * 3600, [] { backup::rodada_diaria(backup::pasta_backups()); }}, {}, ""},
      {"[campanhas] não iniciadas: ",
       {"campanhas", campanhas::INTERVALO_MOTOR, campanhas::INTERVALO_MOTOR, campanhas::rodada},
       [] { campanhas::migrar(); },
       ""},
      {"[sincronizar] não iniciado: ",
       {"sincronizar", sincronizar::k_primeiro_s, sincronizar::INTERVALO, sincronizar::rodada},
       [] { sincronizar::marcar_inicio(std::chrono::duration<double>(core::now().time_since_epoch()).count()); },
       ""},
      {"[retencao] não iniciada: ",
       {"retencao", retencao::k_primeira_s, retencao::intervalo_efetivo(retencao::INTERVALO), retencao::rodada},
       {},
       ""},
  };
}

// Each service is guarded by itself: a failure only prints its line.
void start_services() {
  for (auto& row : service_table()) {
    try {
      if (row.prepare) row.prepare();
      if (!row.service.run) throw std::runtime_error(row.missing);
      core::run_service(std::move(row.service));
    } catch (const std::exception& e) {
      core::log(std::string(row.failure_prefix) + e.what());
    }
  }
}

}  // namespace

int free_port() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  int port = 0;
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    socklen_t len = sizeof a;
    if (::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0) port = ntohs(a.sin_port);
  }
  ::close(s);
  return port;
}

bool wait_until_up(const std::string& url, double timeout_s) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
  while (std::chrono::steady_clock::now() < deadline) {
    if (g_server_failed) return false;
    if (!g_server_bound) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    core::http::Request req;
    req.url = url;
    req.connect_timeout_ms = 1000;
    req.timeout_ms = 1000;
    req.follow_redirects = true;
    if (core::http::send(req).ok()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
  }
  return false;
}

void start_server(int port) {
  if (auto opened = app::open_store(app::Kind::desktop); !opened) {
    core::log_err(std::string("[") + k_app + "] " + opened.error());
    g_server_failed = true;
    return;
  }
  const auto& cfg = crm_app::config();
  // Incoming messages reach the project's knowledge agent, then the clone of their number.
  crm_agent::install_handoffs();
  clone_agent::install_handoffs();
  start_services();

  web::ServeOptions opts = crm_app::serve_options(cfg);
  opts.port = port;
  g_server = web::serve(opts);
  if (g_server) g_server_bound = true;
  else g_server_failed = true;
}

// Window closed or interrupted: the server and the services stop before main returns,
// so no thread outlives the objects it uses.
int shut_down(int status) {
  if (g_server) g_server->stop();
  core::stop_services();
  g_server.reset();
  return status;
}

int desktop_main() {
  crm_app::Config cfg = crm_app::config();
  if (cfg.port == 0) {
    cfg.port = free_port();
    crm_app::set_config(cfg);
  }
  const std::string& dir = cfg.data_dir;
  web::set_resource_dir(cfg.resource_dir);
  std::string url = "http://127.0.0.1:" + std::to_string(cfg.port) + "/";

  // Interrupts are taken by the main thread alone (sigwait), so every thread started from
  // here on inherits them blocked.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);

  std::thread server_thread(start_server, cfg.port);
  bool up = wait_until_up(url);
  server_thread.join();
  if (!up) {
    core::log_err(std::string("[") + k_app + "] o servidor não subiu a tempo.");
    return shut_down(1);
  }
  core::log(std::string("[") + k_app + "] rodando em " + url);
  core::log(std::string("[") + k_app + "] dados em " + dir);

  auto sleep_until_interrupted = [&] {
    int sig = 0;
    sigwait(&sigs, &sig);
    return shut_down(0);
  };
  if (cfg.headless) return sleep_until_interrupted();
  if (!window_available()) {
    core::log(std::string("[") + k_app +
              (window_built() ? "] nenhuma tela disponível para a janela; abrindo no navegador padrão."
                              : "] componente de janela não instalado; abrindo no navegador padrão."));
    if (!open_default_browser(url))
      core::log(std::string("[") + k_app + "] não foi possível abrir o navegador; abra " + url + " nele.");
    return sleep_until_interrupted();
  }
  pthread_sigmask(SIG_UNBLOCK, &sigs, nullptr);
  return shut_down(run_window(url, "Brenvo", 1440, 900, 1024, 680));
}

}  // namespace desktop
