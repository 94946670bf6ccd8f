// Leads on the board: add, move, edit, delete, adopt, and the project report.
#pragma once

namespace crm_app {

void register_lead_routes();

}  // namespace crm_app
