/*
 * Reads and writes settings, company keys and user profiles, each operation on a connection of its
 * own. The two map readers go through read_pairs, which turns a failure into an empty map, while
 * the writers let exceptions reach the caller. A save that touches several tables opens one
 * transaction, takes one timestamp for its rows, passes the same connection to upsert_settings and
 * commits last.
 */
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
    // Returns a new map instead of `out`, so rows collected before a failure midway are dropped
    // rather than passed off as the full set.
    return {};
  }
  return out;
}

// Opens no transaction of its own: the caller's must already be open on `c`, so that these rows
// commit together with its other writes. Keys missing from `changes` keep their rows.
void upsert_settings(core::sql::Conn& c, const std::map<std::string, std::optional<std::string>>& changes,
                     const std::string& now) {
  for (const auto& [key, value] : changes)
    core::sql::exec(c,
                    "INSERT INTO app_settings (key, value, updated_at) VALUES (?, ?, ?) "
                    "ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at",
                    key, value.value_or(""), now);
}

}  // namespace

Map read_app_settings() { return read_pairs("SELECT key, value FROM app_settings"); }

void write_app_settings(const std::map<std::string, std::optional<std::string>>& changes) {
  auto c = store::connect();
  core::sql::Tx tx(c);
  upsert_settings(c, changes, core::utc_sql_now());
  tx.commit();
}

// An empty map can mean either that the company has no keys or that the read failed; callers
// cannot tell the two apart.
Map company_api_keys(long long company_id) {
  return read_pairs("SELECT key_name, key_value FROM system_api_keys WHERE company_id = ?", company_id);
}

// An id that matches no row updates nothing and raises no error, so the company_name setting is
// still stored.
void save_company_name(long long company_id, const std::string& name, std::optional<long long> project_id) {
  auto c = store::connect();
  core::sql::Tx tx(c);
  const std::string now = core::utc_sql_now();
  core::sql::exec(c, "UPDATE companies SET name = ? WHERE id = ?", name, company_id);
  if (project_id)
    core::sql::exec(c, "UPDATE crm_projects SET name = ?, updated_at = ? WHERE id = ?", name, now, *project_id);
  upsert_settings(c, {{"company_name", name}}, now);
  tx.commit();
}

void save_whatsapp_settings(const SettingChanges& settings, std::optional<long long> project_id,
                            const std::string& wa_provider) {
  auto c = store::connect();
  core::sql::Tx tx(c);
  const std::string now = core::utc_sql_now();
  upsert_settings(c, settings, now);
  if (project_id)
    core::sql::exec(c, "UPDATE crm_projects SET wa_provider = ?, updated_at = ? WHERE id = ?", wa_provider, now,
                    *project_id);
  tx.commit();
}

void save_llm_settings(const SettingChanges& settings, const CloneLlm& llm, const CloneFollowers& followers,
                       long long company_id, const std::string& key_name, const std::string& key_value) {
  auto c = store::connect();
  core::sql::Tx tx(c);
  const std::string now = core::utc_sql_now();
  upsert_settings(c, settings, now);
  // The rows are chosen by the key they had: the key is written last.
  const std::string follows = " WHERE ?1 = 1 OR COALESCE(llm_api_key, '') IN ('', ?2)";
  // ?1 and ?2 belong to the shared condition, so each statement numbers its own values from ?3.
  // With all = 0 and previous key "k1", rows whose key is NULL, "" or "k1" match and a row holding
  // "k2" is left alone; with all = 1 every row matches.
  const int all = followers.all ? 1 : 0;
  core::sql::exec(c, "UPDATE clone_configs SET llm_provider = ?3, llm_model = ?4, llm_api_keys = ?5, updated_at = ?6" + follows,
                  all, followers.key, llm.provider, llm.model, llm.extra_keys_json, now);
  // Were this run before the update above, rows moved from "k1" to a new key would no longer match
  // "k1" and would miss the new provider and model. With an empty new key, the rows keep their
  // main key but still take the other values.
  if (!llm.api_key.empty())
    core::sql::exec(c, "UPDATE clone_configs SET llm_api_key = ?3" + follows, all, followers.key, llm.api_key);
  // Stores `key_value` even when it is empty, independently of llm.api_key. The upsert relies on
  // (company_id, key_name) being unique, so saving again replaces the company's row instead of
  // adding a second.
  core::sql::exec(c,
                  "INSERT INTO system_api_keys (company_id, key_name, key_value, category, updated_at) "
                  "VALUES (?, ?, ?, 'ia', ?) ON CONFLICT(company_id, key_name) DO UPDATE SET "
                  "key_value = excluded.key_value, category = excluded.category, updated_at = excluded.updated_at",
                  company_id, key_name, key_value, now);
  tx.commit();
}

std::optional<Profile> user_profile(long long user_id) {
  auto c = store::connect();
  return core::sql::query_one(
      c, "SELECT id, name, email, avatar FROM crm_users WHERE id = ?",
      [](SQLite::Statement& q) {
        Profile p;
        p.id = core::sql::integer(q, "id");
        p.name = core::sql::text(q, "name");
        p.email = core::sql::text(q, "email");
        p.avatar = core::sql::text(q, "avatar");
        return p;
      },
      user_id);
}

void set_user_name(long long user_id, const std::string& name) {
  auto c = store::connect();
  core::sql::exec(c, "UPDATE crm_users SET name = ?, updated_at = ? WHERE id = ?", name, core::utc_sql_now(), user_id);
}

// Unlike upsert_settings, which turns an absent value into "", this passes the optional on as it
// is, keeping "no picture" distinct from an empty string.
void set_user_avatar(long long user_id, const std::optional<std::string>& avatar) {
  auto c = store::connect();
  core::sql::exec(c, "UPDATE crm_users SET avatar = ?, updated_at = ? WHERE id = ?", avatar, core::utc_sql_now(),
                  user_id);
}

}  // namespace crm_db
