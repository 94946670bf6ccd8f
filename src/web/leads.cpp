#include "web/leads.h"

namespace crm_app {

void register_lead_routes() {}

}  // namespace crm_app
