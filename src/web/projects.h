// Projects, the board page and the column API.
#pragma once
#include <nlohmann/json_fwd.hpp>

#include "core/sqlite.h"

namespace crm_app {

// The project's columns in ascending position, seeding the eight default stages first
// when it has none. Each element is a column object (every kanban_columns column).
nlohmann::json _get_or_seed_columns(core::sql::Conn& conn, long long project_id);

void register_project_routes();

}  // namespace crm_app
