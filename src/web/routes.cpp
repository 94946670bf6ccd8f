#include "web/app.h"
#include "web/auth.h"
#include "web/leads.h"
#include "web/projects.h"

namespace web {

void register_all_routes() {
  crm_app::register_auth_routes();
  crm_app::register_project_routes();
  crm_app::register_lead_routes();
}

}  // namespace web
