#include "web/soon.h"

#include <nlohmann/json.hpp>

#include "web/page.h"
#include "web/router.h"

namespace crm_app {

namespace {

struct Area {
  const char* path;         // route pattern
  const char* active_page;  // the menu item it lights
  const char* title;
  const char* what;         // one sentence on what the page will do
};

// The side menu's project areas that have no page yet.
constexpr Area k_areas[] = {
    {"/projects/{pid}/clone", "clone", "Clone IA",
     "Aqui você vai configurar o clone que responde no seu estilo e aprovar as respostas dele."},
};

// A null proj leaves proj and board_url out of the context. For a project whose id is 7, board_url
// becomes /projects/7/kanban.
web::Response soon_page(web::Request& req, const Area& a, const nlohmann::json& proj) {
  nlohmann::json ctx = {{"title", a.title}, {"active_page", a.active_page}, {"what", a.what}};
  if (!proj.is_null()) {
    ctx["proj"] = proj;
    ctx["board_url"] = "/projects/" + std::to_string(proj.value("id", 0LL)) + "/kanban";
  }
  return web::render(req, "soon.html", ctx);
}

}  // namespace

void register_soon_routes() {
  for (const auto& a : k_areas) {
    web::project_route("GET", a.path, web::Gate::login,
                       [&a](web::Request& req, long long, const nlohmann::json& proj) { return soon_page(req, a, proj); },
                       web::ProjectRefusal{"sem acesso", "Sem acesso a este projeto."});
  }
}

}  // namespace crm_app
