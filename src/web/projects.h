// Projects, the board page and the column API.
#pragma once
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/sqlite.h"

namespace crm_app {

// One of the stages every new board starts with.
struct DefaultStage {
  const char* name;
  const char* label;
  const char* color;
};
const std::vector<DefaultStage>& _default_stages();

// The colour a column gets when none is given, and what the page falls back to for a
// stored colour that is not a CSS hex colour.
inline constexpr const char* k_default_column_color = "#8a8078";

// The project's columns in ascending position, seeding the eight default stages first
// when it has none. Each element is a column object (every kanban_columns column).
nlohmann::json _get_or_seed_columns(core::sql::Conn& conn, long long project_id);

// The key a new column's label gives: full Unicode lower-casing, then every code point
// that is not [a-z0-9_] becomes one '_', cut to 32 characters.
std::string _column_key(const std::string& label);

// The colour when it is a CSS hex colour (#rgb, #rgba, #rrggbb, #rrggbbaa), else the default.
std::string _safe_color(const std::string& color);

void register_project_routes();

}  // namespace crm_app
