#include "app/settings.h"

#include <mutex>

#include "store/settings.h"

namespace crm_app {
namespace {

std::mutex g_cache_mutex;
std::shared_ptr<const Settings> g_cache;
// Bumped by every drop: a reader publishes what it read only if no drop came between the
// moment it found the cache empty and the moment it publishes, so a map read before a
// save can never be put back after the save dropped the cache.
unsigned long long g_generation = 0;

}  // namespace

const Settings& DEFAULT_SETTINGS() {
  static const Settings k_defaults{{"accent", "#00a846"}, {"theme", "system"}, {"timezone", "America/Sao_Paulo"}};
  return k_defaults;
}

std::shared_ptr<const Settings> get_settings() {
  unsigned long long generation = 0;
  {
    std::lock_guard lock(g_cache_mutex);
    if (g_cache) return g_cache;
    generation = g_generation;
  }
  auto fresh = std::make_shared<Settings>(crm_db::read_app_settings());
  fresh->insert(DEFAULT_SETTINGS().begin(), DEFAULT_SETTINGS().end());  // stored keys win
  std::lock_guard lock(g_cache_mutex);
  if (g_cache) return g_cache;
  // Publish the whole map at once; a reader holds either the old or the new one. After a
  // drop this read may predate the save, so it serves only this call.
  if (generation == g_generation) g_cache = fresh;
  return fresh;
}

void save_settings(const std::map<std::string, std::optional<std::string>>& changes) {
  crm_db::write_app_settings(changes);
  drop_settings_cache();
}

void drop_settings_cache() {
  std::lock_guard lock(g_cache_mutex);
  ++g_generation;
  g_cache.reset();
}

}  // namespace crm_app
