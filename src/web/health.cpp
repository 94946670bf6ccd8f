#include "web/health.h"

#include <atomic>
#include <chrono>

#include <fmt/format.h>

#include "app/versao.h"
#include "core/log.h"
#include "store/backup.h"
#include "store/schema.h"
#include "store/writer.h"
#include "web/router.h"

namespace crm_app {
namespace {

const auto k_started = std::chrono::steady_clock::now();

// Plain JSON written by hand: a proxy may ask every second, so the answer stays cheap
// (one small read on a fresh read-only connection, no table scan, no session).
web::Response healthz(web::Request&) {
  const auto uptime = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - k_started);
  const size_t waiting = store::writer_stats().waiting;
  std::string error = store::probe_database(store::db_path());
  // Said once per change, not once per probe: a proxy asks every second.
  static std::atomic<bool> was_ok{true};
  if (was_ok.exchange(error.empty()) != error.empty())
    core::log(error.empty() ? "[healthz] banco de dados disponível de novo" : "[healthz] banco de dados indisponível: " + error);
  std::string body = fmt::format(R"({{"ok":{},"banco":"{}","fila_gravacao":{},"uptime_s":{},"versao":"{}"}})",
                                 error.empty() ? "true" : "false", error.empty() ? "ok" : "indisponível", waiting,
                                 uptime.count(), versao::VERSAO);
  auto r = web::Response::json_text(std::move(body), error.empty() ? 200 : 503);
  r.headers.emplace_back("Cache-Control", "no-store");
  return r;
}

}  // namespace

void register_health_routes() { web::route("GET", "/healthz", web::Gate::none, healthz, web::Csrf::exempt); }

}  // namespace crm_app
