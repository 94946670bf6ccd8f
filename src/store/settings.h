// The installation-wide settings (table app_settings) and company keys (system_api_keys),
// as rows. The cached reader the pages use is crm_app::get_settings (web/settings.h).
#pragma once
#include <map>
#include <optional>
#include <string>
#include <vector>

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

// ---------------------------------------------------------------- the settings page
// Each section's writes go in one transaction: all of them or none. Each throws on a
// store failure. Any thread. The caller drops the settings cache afterwards.

using SettingChanges = std::map<std::string, std::optional<std::string>>;

// The company's name, the same name for the installation's project when one is given,
// and the setting company_name.
void save_company_name(long long company_id, const std::string& name, std::optional<long long> project_id);

// The settings, and the channel (evolution or meta) of the project when one is given.
void save_whatsapp_settings(const SettingChanges& settings, std::optional<long long> project_id,
                            const std::string& wa_provider);

// The model configuration that every clone configuration takes.
struct CloneLlm {
  std::string provider;
  std::string model;
  std::string api_key;           // written into every row only when not empty
  std::string extra_keys_json;   // JSON list of the extra keys
};
// Which clone configurations follow a change of the installation's model: every one (the
// desktop's, which are all the installation's), or only those still on the installation's
// defaults, that is without a key or with the installation's previous main key `key`;
// a company's clone with a key of its own keeps its provider, model and keys.
struct CloneFollowers {
  bool all = true;
  std::string key;  // the installation's previous main key (when not all)
};
// The settings, then the clone_configs rows that follow the installation to `llm`, then
// the company's system_api_keys row `key_name` (category ia) to `key_value`.
void save_llm_settings(const SettingChanges& settings, const CloneLlm& llm, const CloneFollowers& followers,
                       long long company_id,
                       const std::string& key_name, const std::string& key_value);

// The user's profile as the settings page needs it (name and picture), or none.
struct Profile {
  long long id = 0;
  std::string name;
  std::string email;
  std::string avatar;  // data: address; empty when none
};
std::optional<Profile> user_profile(long long user_id);
void set_user_name(long long user_id, const std::string& name);
// Stores the picture, or removes it when none is given.
void set_user_avatar(long long user_id, const std::optional<std::string>& avatar);

}  // namespace crm_db
