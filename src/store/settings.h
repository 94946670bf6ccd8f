// The installation-wide settings (table app_settings) and company keys (system_api_keys),
// as rows. The cached reader the pages use is crm_app::get_settings (web/settings.h).
#pragma once
#include <map>
#include <optional>
#include <string>

namespace crm_db {

// Every app_settings row, key → value; empty when the table cannot be read (on a first
// start it does not exist yet). Never throws. Any thread.
std::map<std::string, std::string> read_app_settings();

// Inserts or replaces each key (an absent value is stored as ""), updated_at now (UTC),
// in one transaction: all keys or none. Throws on a store failure. Any thread.
void write_app_settings(const std::map<std::string, std::optional<std::string>>& changes);

// The company's system_api_keys, key name → key value (empty values included); empty
// when they cannot be read. Never throws. Any thread.
std::map<std::string, std::string> company_api_keys(long long company_id);

}  // namespace crm_db
