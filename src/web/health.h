// GET /healthz: whether the process can serve, for a reverse proxy or a supervisor.
#pragma once

namespace crm_app {
void register_health_routes();
}  // namespace crm_app
