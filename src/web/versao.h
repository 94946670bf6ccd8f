// The version endpoint this code base serves, and the update check and dismissal the
// pages call.
#pragma once

namespace crm_app {

// Registers GET /api/versao (public), POST /api/versao/verificar and
// POST /api/versao/dispensar (signed in).
void register_versao_routes();

}  // namespace crm_app
