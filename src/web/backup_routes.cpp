/*
 * Serves the state of the backups as JSON and makes a new one on request. Both handlers check the
 * session's role themselves, because the routes' gate asks for no more than a sign-in, and both
 * build their answer from the same look-up of the newest backup.
 */
#include "web/backup_routes.h"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "app/config.h"
#include "backup/backup.h"
#include "web/json.h"
#include "web/router.h"

namespace crm_app {
namespace {

using nlohmann::json;

// Below 100,000 bytes the size is in whole kilobytes, rounded up, so 1 byte reads "1 KB";
// 2,340,000 bytes read "2,3 MB", with the decimal comma.
std::string size_text(std::int64_t bytes) {
  double mb = static_cast<double>(bytes) / 1e6;
  std::string s = mb < 0.1 ? fmt::format("{} KB", (bytes + 999) / 1000) : fmt::format("{:.1f} MB", mb);
  for (auto& c : s)
    if (c == '.') c = ',';
  return s;
}

json latest() {
  json out = {{"pasta", backup::pasta_backups()}, {"ultimo", nullptr}};
  if (auto u = backup::ultimo_backup())
    out["ultimo"] = {{"quando", u->when}, {"tamanho", size_text(u->bytes)}, {"arquivo", u->file}};
  return out;
}

web::Response show(web::Request& req) {
  if (!may_back_up(req)) return web::json_error("Sem permissão.", 403);
  return web::json_response(latest());
}

web::Response make(web::Request& req) {
  if (!may_back_up(req)) return web::json_error("Sem permissão.", 403);
  backup::Made m = backup::fazer_backup();
  if (!m.error.empty()) return web::json_error("O backup não foi feito: " + m.error, 500);
  // Looked up after the backup has been made, so that the answer can describe the new file.
  json out = latest();
  out["ok"] = true;
  return web::json_response(out);
}

}  // namespace

bool may_back_up(const web::Request& req) {
  const std::string role = req.session->get_str("role");
  return role == "superadmin" || (config().local_mode && role == "admin");
}

void register_backup_routes() {
  web::route("GET", "/api/backup", web::Gate::login, show);
  web::route("POST", "/api/backup", web::Gate::login, make);
}

}  // namespace crm_app
