/*
 * Creates and upgrades the CRM tables of the SQLite store, and writes the first rows of companies
 * and users. init() has to run before the other operations, since they count on its tables and
 * columns. A new company starts as pending together with its admin user, and approve_company makes
 * it active later. Passwords reach the table only as salted hash text, which _hash builds and
 * _verify_hash takes apart again. Operations share nothing in memory: each opens its own
 * connection, and those that create or approve log a failure instead of throwing it.
 */
#include "store/crm_db.h"

#include <vector>

#include <fmt/format.h>

#include "core/clock.h"
#include "core/crypto.h"
#include "core/log.h"
#include "core/text.h"
#include "store/companies.h"
#include "store/schema.h"

namespace crm_db {
namespace {

// Company 1 is the system company; its address only has to be unique and fixed.
constexpr const char* k_system_email = "sistema@brenvo.local";

// IF NOT EXISTS leaves a table that is already there exactly as it is, so a column added only to
// this text never reaches an existing database; it has to go into the add_columns list of init()
// too. For the same reason an index here may only name columns that even the oldest form of its
// table has; the others are created in init() after the upgrade. Times are text written by
// datetime('now'), which is UTC and sorts in time order. The leads and inbox tables, which init()
// extends, are not created here.
constexpr const char* k_tables_sql = R"SQL(
CREATE TABLE IF NOT EXISTS companies (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL,
  email TEXT NOT NULL UNIQUE,
  plan TEXT NOT NULL DEFAULT 'starter',
  status TEXT NOT NULL DEFAULT 'pending',
  max_users INTEGER NOT NULL DEFAULT 10,
  max_projects INTEGER NOT NULL DEFAULT 5,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  approved_at TEXT
);
CREATE TABLE IF NOT EXISTS crm_users (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL,
  email TEXT NOT NULL UNIQUE,
  password_hash TEXT NOT NULL,
  role TEXT NOT NULL DEFAULT 'member',
  active INTEGER NOT NULL DEFAULT 1,
  company_id INTEGER REFERENCES companies(id),
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE TABLE IF NOT EXISTS system_api_keys (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  company_id INTEGER NOT NULL DEFAULT 1,
  key_name TEXT NOT NULL,
  key_value TEXT NOT NULL DEFAULT '',
  category TEXT NOT NULL DEFAULT 'outros',
  updated_at TEXT NOT NULL DEFAULT (datetime('now')),
  UNIQUE (company_id, key_name)
);
CREATE TABLE IF NOT EXISTS crm_projects (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL,
  client_name TEXT,
  client_phone TEXT,
  description TEXT,
  status TEXT NOT NULL DEFAULT 'active',
  instance TEXT,
  owner_id INTEGER REFERENCES crm_users(id),
  company_id INTEGER REFERENCES companies(id),
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE TABLE IF NOT EXISTS crm_project_members (
  project_id INTEGER NOT NULL REFERENCES crm_projects(id),
  user_id INTEGER NOT NULL REFERENCES crm_users(id),
  role TEXT NOT NULL DEFAULT 'viewer',
  added_at TEXT NOT NULL DEFAULT (datetime('now')),
  PRIMARY KEY (project_id, user_id)
);
CREATE TABLE IF NOT EXISTS project_join_requests (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  project_id INTEGER NOT NULL REFERENCES crm_projects(id),
  user_id INTEGER NOT NULL REFERENCES crm_users(id),
  status TEXT NOT NULL DEFAULT 'pending',
  message TEXT,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  UNIQUE (project_id, user_id)
);
CREATE TABLE IF NOT EXISTS kanban_columns (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  project_id INTEGER NOT NULL REFERENCES crm_projects(id),
  name TEXT NOT NULL,
  label TEXT NOT NULL,
  color TEXT NOT NULL DEFAULT '#8a8078',
  position INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  UNIQUE (project_id, name)
);
CREATE TABLE IF NOT EXISTS crm_project_instances (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  project_id INTEGER NOT NULL REFERENCES crm_projects(id),
  instance_name TEXT NOT NULL,
  phone_number TEXT,
  display_name TEXT,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  UNIQUE (project_id, instance_name)
);
CREATE TABLE IF NOT EXISTS agent_presence (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  project_id INTEGER NOT NULL,
  contact_jid TEXT NOT NULL,
  operator_id INTEGER,
  last_seen TEXT NOT NULL DEFAULT (datetime('now')),
  UNIQUE (project_id, contact_jid)
);
CREATE TABLE IF NOT EXISTS clone_configs (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  project_id INTEGER NOT NULL REFERENCES crm_projects(id),
  instance_name TEXT NOT NULL,
  enabled INTEGER NOT NULL DEFAULT 0,
  persona_name TEXT,
  persona_description TEXT,
  personality_notes TEXT,
  llm_provider TEXT NOT NULL DEFAULT 'openai',
  llm_model TEXT NOT NULL DEFAULT 'gpt-4o-mini',
  llm_api_key TEXT,
  auto_respond INTEGER NOT NULL DEFAULT 0,
  min_confidence INTEGER NOT NULL DEFAULT 75,
  allow_web_search INTEGER NOT NULL DEFAULT 0,
  web_search_requires_approval INTEGER NOT NULL DEFAULT 1,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now')),
  UNIQUE (project_id, instance_name)
);
CREATE TABLE IF NOT EXISTS clone_knowledge (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  project_id INTEGER NOT NULL REFERENCES crm_projects(id),
  instance_name TEXT,
  title TEXT NOT NULL,
  content TEXT NOT NULL DEFAULT '',
  content_type TEXT NOT NULL DEFAULT 'note',
  tags TEXT NOT NULL DEFAULT '[]',
  source_file TEXT,
  char_count INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE TABLE IF NOT EXISTS clone_message_log (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  project_id INTEGER NOT NULL,
  instance_name TEXT NOT NULL,
  contact_phone TEXT NOT NULL,
  message_in TEXT,
  message_out TEXT,
  generated_by TEXT NOT NULL DEFAULT 'clone',
  was_corrected INTEGER NOT NULL DEFAULT 0,
  correction TEXT,
  intimacy_level TEXT,
  created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE TABLE IF NOT EXISTS clone_pending (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  project_id INTEGER NOT NULL,
  instance_name TEXT NOT NULL,
  contact_phone TEXT NOT NULL,
  contact_name TEXT,
  message_in TEXT NOT NULL,
  generated_response TEXT,
  intimacy_level TEXT,
  confidence INTEGER,
  status TEXT NOT NULL DEFAULT 'pending',
  created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE TABLE IF NOT EXISTS clone_search_requests (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  project_id INTEGER NOT NULL,
  instance_name TEXT NOT NULL,
  contact_phone TEXT NOT NULL,
  query TEXT NOT NULL,
  context TEXT,
  status TEXT NOT NULL DEFAULT 'pending',
  result TEXT,
  created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE TABLE IF NOT EXISTS crm_agents (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL,
  description TEXT,
  system_prompt TEXT,
  provider TEXT NOT NULL DEFAULT 'ollama',
  model TEXT NOT NULL DEFAULT 'tinyllama',
  max_tokens INTEGER NOT NULL DEFAULT 600,
  fallback_msg TEXT,
  active INTEGER NOT NULL DEFAULT 1,
  company_id INTEGER REFERENCES companies(id),
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE TABLE IF NOT EXISTS agent_docs (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  agent_id INTEGER NOT NULL,
  filename TEXT,
  content TEXT NOT NULL,
  char_count INTEGER DEFAULT 0,
  created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE TABLE IF NOT EXISTS agent_chunks (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  doc_id INTEGER NOT NULL,
  agent_id INTEGER NOT NULL,
  chunk_text TEXT NOT NULL,
  chunk_index INTEGER DEFAULT 0
);
CREATE TABLE IF NOT EXISTS calendar_events (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  user_id INTEGER NOT NULL REFERENCES crm_users(id),
  company_id INTEGER NOT NULL,
  title TEXT NOT NULL,
  description TEXT,
  location TEXT,
  start_time TEXT NOT NULL,
  end_time TEXT NOT NULL,
  all_day INTEGER NOT NULL DEFAULT 0,
  color TEXT NOT NULL DEFAULT '#7c3aed',
  attendees TEXT NOT NULL DEFAULT '[]',
  meeting_link TEXT,
  google_event_id TEXT,
  google_cal_id TEXT,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE TABLE IF NOT EXISTS google_calendar_tokens (
  user_id INTEGER PRIMARY KEY REFERENCES crm_users(id),
  access_token TEXT,
  refresh_token TEXT NOT NULL,
  token_expiry TEXT,
  calendar_email TEXT,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE TABLE IF NOT EXISTS blast_campaigns (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  project_id INTEGER NOT NULL,
  company_id INTEGER NOT NULL DEFAULT 1,
  user_id INTEGER NOT NULL DEFAULT 0,
  name TEXT NOT NULL DEFAULT '',
  instance TEXT NOT NULL DEFAULT '',
  message TEXT NOT NULL DEFAULT '',
  total INTEGER NOT NULL DEFAULT 0,
  sent INTEGER NOT NULL DEFAULT 0,
  failed INTEGER NOT NULL DEFAULT 0,
  status TEXT NOT NULL DEFAULT 'pending',
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  finished_at TEXT
);
CREATE TABLE IF NOT EXISTS blast_logs (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  campaign_id INTEGER NOT NULL,
  phone TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT 'pending',
  error TEXT,
  sent_at TEXT
);
CREATE INDEX IF NOT EXISTS idx_agent_chunks_agent ON agent_chunks(agent_id);
CREATE INDEX IF NOT EXISTS idx_agent_docs_agent ON agent_docs(agent_id);
CREATE INDEX IF NOT EXISTS idx_proj_inst ON crm_project_instances(project_id);
CREATE INDEX IF NOT EXISTS idx_kanban_cols ON kanban_columns(project_id, position);
CREATE INDEX IF NOT EXISTS idx_clone_knowledge_proj ON clone_knowledge(project_id);
CREATE INDEX IF NOT EXISTS idx_clone_log_proj ON clone_message_log(project_id, instance_name);
CREATE INDEX IF NOT EXISTS idx_clone_pending_proj ON clone_pending(project_id, status);
CREATE INDEX IF NOT EXISTS idx_cal_events_user ON calendar_events(user_id);
CREATE INDEX IF NOT EXISTS idx_cal_events_company ON calendar_events(company_id);
CREATE INDEX IF NOT EXISTS idx_blast_project ON blast_campaigns(project_id);
CREATE INDEX IF NOT EXISTS idx_blast_logs_campaign ON blast_logs(campaign_id);
)SQL";

// Finds the id of the row with this address, or nullopt when there is none. Both tables declare
// email UNIQUE, so at most one row can match. The comparison is exact, so "Ana@x" and "ana@x" are
// two addresses. SQL cannot bind a table name as a parameter, which is why it is formatted into
// the text while the address is bound.
std::optional<long long> id_by_email(core::sql::Conn& c, const char* table, const std::string& email) {
  // `table` is one of this file's constants.
  return core::sql::query_value<long long>(c, fmt::format("SELECT id FROM {} WHERE email = ?", table), email);
}

}  // namespace

core::sql::Conn get_conn() { return store::connect(); }

// Brings the store to the current schema in a fixed order: tables, added columns, the indexes that
// need those columns, the system company, then the rows without a company. It can run at every
// start, because each step skips or leaves alone what is already done. Only the seed's failure is
// caught; a failure in another step leaves through the exception and the final OK is not logged.
void init() {
  auto c = get_conn();
  {
    // SQLite's CREATE statements are transactional, so the whole script takes effect at the commit
    // or not at all, and a failed start leaves no half-made schema.
    core::sql::Tx tx(c);
    c.db().exec(k_tables_sql);
    tx.commit();
  }
  // Upgrades databases whose tables are older than the text above; some columns stand in both
  // places for that reason. SQLite adds a NOT NULL column only with a default that is not null, as
  // the existing rows need a value. A column with REFERENCES must default to NULL while foreign
  // keys are enforced, so company_id is added empty and filled further down.
  store::add_columns(c, {
      {"leads", "project_id", "INTEGER"},
      {"crm_projects", "agent_id", "INTEGER"},
      {"crm_agents", "provider", "TEXT NOT NULL DEFAULT 'ollama'"},
      {"inbox", "instance_name", "TEXT"},
      {"inbox", "read_at", "TEXT"},
      {"crm_users", "company_id", "INTEGER REFERENCES companies(id)"},
      {"crm_projects", "company_id", "INTEGER REFERENCES companies(id)"},
      {"crm_agents", "company_id", "INTEGER REFERENCES companies(id)"},
      {"crm_agents", "llm_api_key", "TEXT"},
      {"crm_projects", "agent_mode", "TEXT DEFAULT 'inactive'"},
      {"clone_configs", "responsible_phone", "TEXT"},
      {"clone_configs", "notify_on_defer", "INTEGER DEFAULT 1"},
      {"clone_configs", "allowed_phones", "TEXT DEFAULT '[]'"},
      {"clone_configs", "llm_api_keys", "TEXT DEFAULT '[]'"},
      {"clone_configs", "business_area", "TEXT DEFAULT ''"},
      {"clone_configs", "agent_role", "TEXT DEFAULT ''"},
      {"clone_configs", "agent_objective", "TEXT DEFAULT ''"},
      {"clone_configs", "response_guidelines", "TEXT DEFAULT ''"},
      {"clone_configs", "forbidden_topics", "TEXT DEFAULT ''"},
      {"clone_configs", "standard_responses", "TEXT DEFAULT '[]'"},
      {"crm_projects", "cac_value", "REAL DEFAULT 0"},
      {"crm_projects", "ticket_medio", "REAL DEFAULT 0"},
      {"system_api_keys", "company_id", "INTEGER NOT NULL DEFAULT 1"},
      {"clone_configs", "schedule_enabled", "INTEGER NOT NULL DEFAULT 0"},
      {"clone_configs", "schedule_start", "TEXT NOT NULL DEFAULT '08:00'"},
      {"clone_configs", "schedule_end", "TEXT NOT NULL DEFAULT '18:00'"},
      {"clone_configs", "schedule_days", "TEXT NOT NULL DEFAULT '[1,2,3,4,5]'"},
      {"clone_configs", "schedule_timezone", "TEXT NOT NULL DEFAULT 'America/Sao_Paulo'"},
      {"calendar_events", "lead_id", "INTEGER"},
  });
  // A month of one user's calendar, a lead's next meeting and the board's coming meetings
  // are read by these.
  c.db().exec(
      "CREATE INDEX IF NOT EXISTS idx_cal_events_user_start ON calendar_events(user_id, start_time);"
      "CREATE INDEX IF NOT EXISTS idx_cal_events_lead ON calendar_events(lead_id, start_time);"
      "CREATE INDEX IF NOT EXISTS idx_cal_events_lead_start ON calendar_events(start_time) WHERE lead_id IS NOT NULL");

  // A seed that cannot be written (say, another company took the address) must not stop
  // the start: the rest of the store works without it.
  try {
    // The id is given explicitly because the backfill below and the company_id defaults in the
    // tables all point at company 1. The SELECT yields no row once that company exists, so later
    // starts insert nothing and keep its edited name or plan. It starts as active and so never
    // waits for approval.
    core::sql::exec(c,
                    "INSERT INTO companies (id, name, email, plan, status) "
                    "SELECT 1, ?, ?, 'system', 'active' "
                    "WHERE NOT EXISTS (SELECT 1 FROM companies WHERE id = 1)",
                    k_seed_company_name, k_system_email);
  } catch (const std::exception& e) {
    core::log(fmt::format("[crm_db] erro: {}", e.what()));
  }

  {
    // Rows from before companies existed have no company_id and go to company 1. One transaction
    // covers the three tables, so they change together. Rows that already have a company are not
    // matched, which makes a repeat harmless.
    core::sql::Tx tx(c);
    for (const char* table : {"crm_users", "crm_projects", "crm_agents"})
      c.db().exec(fmt::format("UPDATE {} SET company_id = 1 WHERE company_id IS NULL", table));
    tx.commit();
  }
  // These two stand apart from the table script because an older crm_users or crm_projects gets
  // company_id only from add_columns; in the script, the missing column would make the whole
  // transaction fail.
  c.db().exec("CREATE INDEX IF NOT EXISTS idx_users_company ON crm_users(company_id)");
  c.db().exec("CREATE INDEX IF NOT EXISTS idx_projects_company ON crm_projects(company_id)");
  core::log("[crm_db] OK");
}

// Builds the stored form "pbkdf2:<salt>:<hex>". The same password and salt give the same text,
// which is what verification relies on. The salt must not contain a colon, since _verify_hash
// splits there. Neither the iteration count nor the length 32 is part of the text, so changing
// either one makes every hash stored earlier fail to verify.
std::string _hash_with_salt(const std::string& password, const std::string& salt) {
  // The salt text's own characters are the PBKDF2 salt, not the bytes they spell in hex.
  return "pbkdf2:" + salt + ":" + core::pbkdf2_sha256_hex(password, salt, k_pbkdf2_iterations, 32);
}

// A fresh salt for each call gives two users with the same password different hashes, so a stored
// hash can be checked only through _verify_hash, not by hashing again and comparing.
std::string _hash(const std::string& password) { return _hash_with_salt(password, core::random_hex(16)); }

// Derives the hash again from the password and the stored salt and compares the two hex texts.
// Text in another form, an empty one included, answers false and does not throw.
bool _verify_hash(const std::string& password, const std::string& stored) {
  if (!core::starts_with(stored, "pbkdf2:")) return false;
  // The prefix check guarantees this colon, at index 6. With "pbkdf2:ab12:9f..." the second one is
  // at 11, so the salt is the 4 characters from index 7, "ab12", and the expected hash starts at
  // 12.
  const size_t first = stored.find(':');
  const size_t second = stored.find(':', first + 1);
  // Without a second colon there is no hash to compare; going on would also make second + 1 wrap
  // round to 0 and take the whole text as the hash.
  if (second == std::string::npos) return false;
  const std::string salt = stored.substr(first + 1, second - first - 1);
  const std::string expected = stored.substr(second + 1);
  return core::ct_equal(core::pbkdf2_sha256_hex(password, salt, k_pbkdf2_iterations, 32), expected);
}

// Answers the new user's id, or nullopt after logging any failure. An address already in use is
// one such failure: the UNIQUE email makes the insert throw. The role is stored as given, without
// a check here.
std::optional<long long> create_user(const std::string& name, const std::string& email,
                                     const std::string& password, const std::string& role,
                                     long long company_id) {
  try {
    // Hashed before the connection is opened, so the deliberately slow derivation does not keep
    // one open.
    const std::string hash = _hash(password);
    auto c = get_conn();
    core::sql::exec(c,
                    "INSERT INTO crm_users (name, email, password_hash, role, company_id) "
                    "VALUES (?, ?, ?, ?, ?)",
                    name, email, hash, role, company_id);
    // The id is read back through the address, which is unique and was just inserted.
    auto id = id_by_email(c, "crm_users", email);
    core::log(fmt::format("[crm_db] usuario criado: {} ({}) empresa={}", email, role, company_id));
    return id;
  } catch (const std::exception& e) {
    core::log(fmt::format("[crm_db] erro: {}", e.what()));
    return std::nullopt;
  }
}

// Registers a company and its first user, an admin with the same address, and answers {company id,
// user id}. Both are empty when the address already belongs to a user or when a step throws; as
// the inserts commit apart, an empty pair does not prove that no company was written.
std::pair<std::optional<long long>, std::optional<long long>> create_company(
    const std::string& company_name, const std::string& email, const std::string& owner_name,
    const std::string& owner_password, const std::string& plan) {
  try {
    auto c = get_conn();
    // Checked before the first insert: otherwise a user's address that no company has would pass
    // the companies insert, fail only at the owner, and leave a company behind.
    if (id_by_email(c, "crm_users", email)) return {};

    // An address that another company holds breaks the UNIQUE email here and ends in the catch,
    // before the owner is written. The user and project limits come from the table's defaults, 10
    // and 5.
    core::sql::exec(c, "INSERT INTO companies (name, email, plan, status) VALUES (?, ?, ?, 'pending')", company_name,
                    email, plan);
    const auto company_id = id_by_email(c, "companies", email);

    // The company stays even if its owner cannot be written: the two inserts commit apart.
    const std::string hash = _hash(owner_password);
    core::sql::exec(c,
                    "INSERT INTO crm_users (name, email, password_hash, role, company_id) "
                    "VALUES (?, ?, ?, 'admin', ?)",
                    owner_name, email, hash, company_id);
    const auto user_id = id_by_email(c, "crm_users", email);
    return {company_id, user_id};
  } catch (const std::exception& e) {
    core::log(fmt::format("[crm_db] create_company erro: {}", e.what()));
    return {};
  }
}

// Sets the company active whatever its status was, and a repeated call moves approved_at to the
// new time. An unknown id changes no row and is not reported, and a store failure is only logged;
// activate_company in companies.h is the variant that answers false or throws.
void approve_company(long long company_id) {
  try {
    auto c = get_conn();
    core::sql::exec(c, "UPDATE companies SET status = 'active', approved_at = ? WHERE id = ?", core::utc_sql_now(),
                    company_id);
  } catch (const std::exception& e) {
    core::log(fmt::format("[crm_db] erro: {}", e.what()));
  }
}

}  // namespace crm_db
