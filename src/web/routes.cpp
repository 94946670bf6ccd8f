/*
 * Fills the route table by running each area's registration function in a fixed order. The braces
 * decide where handlers run: areas registered while an OutsideCalls object lives go to the bounded
 * outside pool, the others to the ordinary workers.
 */
#include "web/agents.h"
#include "web/auth.h"
#include "web/backup_routes.h"
#include "web/calendar.h"
#include "web/campaigns.h"
#include "web/central.h"
#include "web/clone.h"
#include "web/clone_queue.h"
#include "web/clone_config.h"
#include "web/clone_learning.h"
#include "web/conversations.h"
#include "web/dashboard.h"
#include "web/health.h"
#include "web/instances.h"
#include "web/leads.h"
#include "web/live_routes.h"
#include "web/projects.h"
#include "web/router.h"
#include "web/settings_page.h"
#include "web/superadmin.h"
#include "web/team.h"
#include "web/versao.h"
#include "web/webhooks.h"

namespace web {

// Order matters when two patterns match a path with equally many literal segments: the one
// registered first wins. serve() runs this at most once per process, before listening, because the
// table is read without changes afterwards.
void register_all_routes() {
  crm_app::register_auth_routes();
  crm_app::register_project_routes();
  crm_app::register_lead_routes();
  crm_app::register_dashboard_routes();
  crm_app::register_settings_routes();
  crm_app::register_versao_routes();
  crm_app::register_team_routes();
  crm_app::register_superadmin_routes();
  crm_app::register_central_routes();
  {
    // The gateway's routes wait on it: they run on the outside pool.
    web::OutsideCalls outside;
    crm_app::register_instance_routes();
  }
  // The guard above ended at its brace; a single guard around both blocks would move these two
  // areas to the outside pool as well.
  crm_app::register_webhook_routes();
  crm_app::register_live_routes();
  {
    // Agents and the clone ask the models, the calendar Google, conversations the gateway.
    web::OutsideCalls outside;
    crm_app::register_agent_routes();
    crm_app::register_calendar_routes();
    crm_app::register_conversation_routes();
    crm_app::register_clone_routes();
    crm_app::register_clone_queue_routes();
    crm_app::register_clone_try_routes();
  }
  // No guard lives from here on, so a handler added below that waits on an outside service would
  // hold an ordinary worker.
  crm_app::register_clone_config_routes();
  crm_app::register_clone_learning_routes();
  crm_app::register_campaign_routes();
  crm_app::register_health_routes();
  crm_app::register_backup_routes();
}

}  // namespace web
