#include "web/projects.h"

#include <nlohmann/json.hpp>

namespace crm_app {

nlohmann::json _get_or_seed_columns(core::sql::Conn&, long long) { return nlohmann::json::array(); }

void register_project_routes() {}

}  // namespace crm_app
