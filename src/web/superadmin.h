// The super-admin pages of the multi-tenant server: companies, their approval and
// suspension, and each company's named keys.
#pragma once

namespace crm_app {

// Registers /superadmin and /superadmin/companies/{cid}/….
void register_superadmin_routes();

}  // namespace crm_app
