// Placeholder until sign-in lands: pages answer, nobody is signed in.
#include "web/auth.h"

#include <nlohmann/json.hpp>

#include "web/page.h"

namespace crm_app {

void local_auto_login(web::Request&) {}
bool _ensure_local_owner(nlohmann::json&) { return false; }
std::optional<long long> _ensure_local_project_id() { return std::nullopt; }
std::optional<web::Response> _local_project_redirect() { return std::nullopt; }
void _set_avatar_flag(web::Request& req, bool has_avatar) { req.session->set_bool("has_avatar", has_avatar); }
void _lembrar_projeto(web::Request& req, long long project_id) { req.session->set("ultimo_projeto", project_id); }
nlohmann::json get_user_projects(long long, const std::string&, long long) { return nlohmann::json::array(); }
bool project_access(web::Request&, long long, nlohmann::json& project) {
  project = nullptr;
  return false;
}

void register_auth_routes() {
  web::route("GET", "/", web::Gate::none, [](web::Request& req) {
    return web::render(req, "home.html", nlohmann::json{{"title", "Início"}});
  });
}

}  // namespace crm_app
