/*
 * Serves application settings from a shared in-memory snapshot, filled from the app_settings table
 * on first use. Stored rows are laid over the defaults, so a key without a row keeps its default.
 * Saving writes the changes in one transaction, then drops the snapshot so that a later read loads
 * again.
 */
#include "web/settings.h"

#include <atomic>
#include <mutex>

#include "core/clock.h"
#include "store/schema.h"

namespace crm_app {
namespace {
std::mutex g_cache_mutex;
std::shared_ptr<const Settings> g_cache;
}  // namespace

const Settings& DEFAULT_SETTINGS() {
  static const Settings k_defaults{{"accent", "#00a846"}, {"theme", "system"}, {"timezone", "America/Sao_Paulo"}};
  return k_defaults;
}

std::shared_ptr<const Settings> get_settings() {
  {
    std::lock_guard lock(g_cache_mutex);
    if (g_cache) return g_cache;
  }
  auto fresh = std::make_shared<Settings>(DEFAULT_SETTINGS());
  // A failure midway discards rows already read, so the result is never a partial mix.
  try {
    auto conn = store::connect();
    SQLite::Statement q(conn.db(), "SELECT key, value FROM app_settings");
    while (q.executeStep()) (*fresh)[q.getColumn("key").getString()] = q.getColumn("value").getString();
  } catch (const std::exception&) {
    *fresh = DEFAULT_SETTINGS();
  }
  // The query ran without the lock, so another thread may have published first; its map then wins
  // and this one is discarded.
  std::lock_guard lock(g_cache_mutex);
  // Publish the whole map at once; a reader holds either the old or the new one.
  if (!g_cache) g_cache = std::move(fresh);
  return g_cache;
}

void save_settings(const std::map<std::string, std::optional<std::string>>& changes) {
  auto conn = store::connect();
  core::sql::Tx tx(conn);
  SQLite::Statement q(conn.db(),
                      "INSERT INTO app_settings (key, value, updated_at) VALUES (?, ?, ?) "
                      "ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at");
  std::string now = core::utc_sql_now();
  for (const auto& [key, value] : changes) {
    q.bind(1, key);
    q.bind(2, value.value_or(""));
    q.bind(3, now);
    q.exec();
    q.reset();
  }
  tx.commit();
  // Dropped only after the commit, since an earlier reload could cache the old rows.
  drop_settings_cache();
}

void drop_settings_cache() {
  std::lock_guard lock(g_cache_mutex);
  g_cache.reset();
}

}  // namespace crm_app
