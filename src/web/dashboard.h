// The dashboards: a project's figures page, its figures endpoint, the finance fields and
// the older overview of every project.
#pragma once
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace crm_app {

// JSON text that can stand inside an HTML script element: standard JSON with every
// non-ASCII character written \uXXXX, then every "<", ">" and "&" written \u003c, \u003e,
// \u0026. It still parses to the same value. Invalid UTF-8 becomes U+FFFD.
std::string _json_seguro(const nlohmann::json& value);

// Registers /dashboard, /dashboard_old, /projects/{pid}/dashboard, /api/dashboard/{pid} and
// /api/projects/{pid}/finance.
void register_dashboard_routes();

}  // namespace crm_app
