// The installation-wide settings store (table app_settings) with its process-wide cache.
#pragma once
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace crm_app {

using Settings = std::map<std::string, std::string>;

// The defaults under every read: accent, theme, timezone.
const Settings& DEFAULT_SETTINGS();

// Every stored key over the defaults. The first call reads the table and publishes the
// map as the cache; later calls share it until save_settings drops it. An unreadable
// table gives (and caches) the defaults alone. Thread-safe: once save_settings has
// returned, every later call on any thread answers what it saved.
std::shared_ptr<const Settings> get_settings();

// Inserts or replaces each key (an absent value is stored as ""), updated_at now (UTC),
// in one transaction; then drops the cache. Throws on a store failure.
void save_settings(const std::map<std::string, std::optional<std::string>>& changes);

// Drops the cache (tests, and writers that bypass save_settings on purpose).
void drop_settings_cache();

}  // namespace crm_app
