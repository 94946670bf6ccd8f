#include "web/app.h"
#include "web/auth.h"
#include "web/leads.h"
#include "web/projects.h"
#include "web/soon.h"

namespace web {

void register_all_routes() {
  crm_app::register_auth_routes();
  crm_app::register_project_routes();
  crm_app::register_lead_routes();
  crm_app::register_soon_routes();
}

}  // namespace web
