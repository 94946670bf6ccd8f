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
#include "backup/backup.h"
#include "campaigns/campanhas.h"
#include "clone/orchestration.h"
#include "core/crypto.h"
#include "core/env.h"
#include "core/http.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/service.h"
#include "core/template.h"
#include "core/clock.h"
#include "core/text.h"
#include "desktop/atualizacao.h"
#include "desktop/window.h"
#include "store/crm_db.h"
#include "store/db.h"
#include "store/retencao.h"
#include "store/schema.h"
#include "store/settings.h"
#include "telemetria/telemetria.h"
#include "web/app.h"
#include "web/config.h"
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

std::string home_dir() {
  std::string h = core::env("HOME");
  if (!h.empty()) return h;
  if (passwd* pw = getpwuid(getuid())) return pw->pw_dir;
  return "/tmp";
}

// Writes the file whole or not at all, never readable by others even for a moment.
bool write_private_file(const std::string& path, const std::string& text) {
  std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return false;
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n <= 0) {
      ::close(fd);
      ::unlink(tmp.c_str());
      return false;
    }
    off += static_cast<size_t>(n);
  }
  ::fsync(fd);
  ::close(fd);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  ::chmod(path.c_str(), 0600);  // a failure to set the mode is ignored
  return true;
}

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
      {"[telemetria] não iniciada: ",
       {"telemetria", telemetria::k_primeiro_envio_s, telemetria::k_periodo_s, telemetria::rodada}, {}, ""},
      {"[atualizacao] não iniciada: ",
       {"atualizacao", atualizacao::k_primeira_s, atualizacao::intervalo_efetivo(atualizacao::k_intervalo_s),
        [] { atualizacao::consultar(); }},
       {},
       ""},
      {"[backup] não iniciado: ", {"backup", 600, 24 * 3600, [] { backup::rodada_diaria(backup::pasta_backups()); }}, {}, ""},
      {"[campanhas] não iniciadas: ", {"campanhas", 20, 20, {}}, [] { campanhas::migrar(); }, "motor de campanhas ausente"},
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

std::string data_dir() {
  std::string base = core::env("XDG_DATA_HOME");
  if (base.empty()) base = home_dir() + "/.local/share";
  std::string d = base + "/Brenvo";
  std::error_code ec;
  fs::create_directories(base, ec);
  ::mkdir(d.c_str(), 0700);
  // Leads, messages and secrets live here: nobody else on the machine may read them.
  ::chmod(d.c_str(), 0700);
  return d;
}

std::string resource_dir() { return core::resource_dir(); }

void load_config(const std::string& dir, nlohmann::json& config) {
  std::string path = dir + "/config.json";
  config = nlohmann::json::object();
  std::ifstream f(path, std::ios::binary);
  if (f) {
    std::stringstream ss;
    ss << f.rdbuf();
    auto parsed = nlohmann::json::parse(ss.str(), nullptr, false);
    if (!parsed.is_discarded() && parsed.is_object()) config = std::move(parsed);
  }
  bool generated = false;
  for (auto [key, bytes] : {std::pair{"CRM_SECRET", 32}, std::pair{"WEBHOOK_SECRET", 24}}) {
    auto it = config.find(key);
    bool missing = it == config.end() || it->is_null() || (it->is_string() && it->get<std::string>().empty());
    if (missing) {
      config[key] = core::random_hex(static_cast<size_t>(bytes));
      generated = true;
    }
  }
  if (generated) write_private_file(path, config.dump(2, ' ', false) + "\n");
}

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

void load_saved_settings_into_env() {
  // Runtime values, not setenv: other threads (and libraries) may already read environ.
  // A table that cannot be read yet (a first start) reads as empty, so nothing is copied.
  const auto saved = crm_db::read_app_settings();
  auto setting = [&](const char* key) {
    auto it = saved.find(key);
    return it == saved.end() ? std::string() : it->second;
  };
  for (auto [key, var] : {std::pair{"evolution_url", "EVOLUTION_URL"}, std::pair{"evolution_apikey", "EVOLUTION_APIKEY"},
                          std::pair{"instance", "INSTANCE"}})
    if (std::string v = setting(key); !v.empty()) core::set_runtime_env(var, v);

  static const std::map<std::string, std::string> k_provider_vars{{"openai", "OPENAI_API_KEY"},
                                                                    {"claude", "ANTHROPIC_API_KEY"},
                                                                    {"openrouter", "OPENROUTER_API_KEY"},
                                                                    {"gemini", "GEMINI_API_KEY"}};
  const std::string provider = setting("llm_provider");
  auto var = k_provider_vars.find(provider);
  auto keys = nlohmann::json::parse(setting("llm_keys"), nullptr, false);
  if (var != k_provider_vars.end() && keys.is_object() && keys.contains(provider) && keys[provider].is_object()) {
    auto main = keys[provider].value("main", nlohmann::json());
    if (main.is_string() && !main.get<std::string>().empty()) core::set_runtime_env(var->second, main.get<std::string>());
  }

  // Company 1's keys come last, so one named like a provider's variable wins.
  for (const auto& [name, value] : crm_db::company_api_keys(1))
    if (!value.empty()) core::set_runtime_env(name, value);
}

void start_server(int port) {
  const auto& cfg = crm_app::config();
  try {
    store::make_db_private();
    db::init();
    crm_db::init();
    load_saved_settings_into_env();
    crm_app::load_app();
    crm_app::_init_extra_columns();
  } catch (const std::exception& e) {
    core::log_err(std::string("[") + k_app + "] erro ao iniciar o servidor: " + e.what());
    g_server_failed = true;
    return;
  }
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
  std::string dir = data_dir();
  nlohmann::json config;
  load_config(dir, config);

  auto secret = [&](const char* key) {
    auto it = config.find(key);
    return it != config.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  // Launcher defaults apply only where the inherited environment has no value.
  const std::pair<std::string, std::string> defaults[] = {
      {"BV_LOCAL", "1"},
      {"APP_NAME", "Brenvo"},
      {"DB_PATH", dir + "/brenvo.db"},
      {"CRM_SECRET", secret("CRM_SECRET")},
      {"WEBHOOK_SECRET", secret("WEBHOOK_SECRET")},
      {"APP_ENV", "local"},
  };
  for (const auto& [k, v] : defaults)
    if (core::env(k).empty()) core::set_env(k, v);
  core::load_dotenv(dir + "/.env", core::Replace::yes);

  std::string res = resource_dir();
  std::error_code ec;
  fs::current_path(res, ec);
  // The working folder's .env fills in what is still unset (the application's own file).
  core::load_dotenv(res + "/.env", core::Replace::no);

  // Everything the process reads from its environment at start-up, read once, here.
  auto read = crm_app::read_config(crm_app::Mode::desktop);
  if (!read) {
    core::log_err(std::string("[") + k_app + "] " + read.error());
    return 1;
  }
  crm_app::Config cfg = std::move(read.value());
  cfg.data_dir = dir;
  cfg.resource_dir = res;
  if (cfg.port == 0) cfg.port = free_port();
  crm_app::set_config(cfg);
  web::set_resource_dir(res);
  core::tpl::set_dir(res + "/templates");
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
