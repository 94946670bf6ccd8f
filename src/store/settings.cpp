#include "store/settings.h"

#include "core/clock.h"
#include "core/sqlite.h"
#include "store/schema.h"

namespace crm_db {
namespace {

using Map = std::map<std::string, std::string>;

// The rows of a two-column query as a map; empty on any failure, a missing table included,
// because both callers fall back to what they have without the rows.
template <typename... Args>
Map read_pairs(const std::string& sql, const Args&... args) {
  Map out;
  try {
    auto c = store::connect();
    core::sql::query_each(
        c, sql, [&](SQLite::Statement& q) { out[q.getColumn(0).getString()] = q.getColumn(1).getString(); }, args...);
  } catch (const std::exception&) {
    return {};
  }
  return out;
}

}  // namespace

Map read_app_settings() { return read_pairs("SELECT key, value FROM app_settings"); }

void write_app_settings(const std::map<std::string, std::optional<std::string>>& changes) {
  auto c = store::connect();
  core::sql::Tx tx(c);
  const std::string now = core::utc_sql_now();
  for (const auto& [key, value] : changes)
    core::sql::exec(c,
                    "INSERT INTO app_settings (key, value, updated_at) VALUES (?, ?, ?) "
                    "ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at",
                    key, value.value_or(""), now);
  tx.commit();
}

Map company_api_keys(long long company_id) {
  return read_pairs("SELECT key_name, key_value FROM system_api_keys WHERE company_id = ?", company_id);
}

}  // namespace crm_db
