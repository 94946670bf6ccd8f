#include "store/schema.h"

#include <mutex>

#include <fmt/format.h>
#include <sqlite3.h>

#include "core/env.h"
#include "core/log.h"
#include "store/backup.h"

namespace store {
namespace {

std::mutex g_path_mutex;
bool g_path_read = false;

std::string& path_slot() {
  static std::string path;
  return path;
}

bool in_transaction(core::sql::Conn& c) { return !sqlite3_get_autocommit(c.db().getHandle()); }

bool table_exists(core::sql::Conn& c, const char* table) {
  return core::sql::query_value<int>(c, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?", table)
      .has_value();
}

}  // namespace

const std::string& db_path() {
  std::lock_guard lock(g_path_mutex);
  if (!g_path_read) {
    path_slot() = core::env("DB_PATH", "data.db");
    g_path_read = true;
  }
  return path_slot();
}

void set_db_path(const std::string& path) {
  std::lock_guard lock(g_path_mutex);
  path_slot() = path;
  g_path_read = true;
}

core::sql::Conn connect() { return core::sql::open(db_path()); }

bool add_column(core::sql::Conn& c, const Migration& m) {
  try {
    // A missing table counts as a failed migration: a later start adds the column.
    if (!table_exists(c, m.table) || c.has_column(m.table, m.column)) return false;
    // Names and declarations are constants of this program, never input.
    c.db().exec(fmt::format("ALTER TABLE \"{}\" ADD COLUMN \"{}\" {}", m.table, m.column, m.decl));
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

void add_columns(core::sql::Conn& c, std::initializer_list<Migration> ms) {
  for (const auto& m : ms) add_column(c, m);
}

void add_columns_together(core::sql::Conn& c, std::initializer_list<Migration> ms) {
  c.db().exec("BEGIN IMMEDIATE");
  for (const auto& m : ms) add_column(c, m);
  // Some errors end the transaction by themselves; commit only what is still open.
  if (in_transaction(c)) c.db().exec("COMMIT");
}

std::vector<ForeignKey> references_to(core::sql::Conn& conn, const std::string& parent,
                                      const std::set<std::string>& skip) {
  std::vector<ForeignKey> out;
  const auto tables = core::sql::query_all(
      conn, "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'",
      [](SQLite::Statement& q) { return q.getColumn(0).getString(); });
  for (const auto& table : tables) {
    if (skip.count(table)) continue;
    core::sql::query_each(
        conn, "SELECT \"from\" FROM pragma_foreign_key_list(?) WHERE \"table\" = ?",
        [&](SQLite::Statement& q) { out.push_back({table, q.getColumn(0).getString()}); }, table, parent);
  }
  return out;
}

std::string quote_ident(const std::string& name) {
  std::string out = "\"";
  for (char ch : name) {
    if (ch == '"') out += "\"\"";
    else out += ch;
  }
  return out + "\"";
}

}  // namespace store

namespace crm_app {

void _init_extra_columns() {
  auto c = store::connect();
  c.db().exec("BEGIN IMMEDIATE");
  store::add_columns(c, {
      {"inbox", "msg_type", "TEXT DEFAULT 'conversation'"},
      {"inbox", "media_json", "TEXT"},
      // The ledger creates this column with default 'text'; on its databases this changes nothing.
      {"touches", "msg_type", "TEXT DEFAULT 'conversation'"},
      {"touches", "media_json", "TEXT"},
      {"touches", "msg_id", "TEXT"},
      {"crm_users", "avatar", "TEXT"},
      {"crm_projects", "wa_provider", "TEXT NOT NULL DEFAULT 'evolution'"},
      // The board's deals: value in centavos (none = not priced), the user who owns the
      // lead, and per board the days after which a lead counts as stopped.
      {"leads", "deal_cents", "INTEGER"},
      {"leads", "owner_id", "INTEGER"},
      {"crm_projects", "stale_days", "INTEGER NOT NULL DEFAULT 7"},
  });
  // Notes on a lead, newest read first; the history index makes "parado há N dias" (the
  // last stage change) one index probe per card.
  try {
    c.db().exec(
        "CREATE TABLE IF NOT EXISTS lead_notes ("
        " id INTEGER PRIMARY KEY AUTOINCREMENT,"
        " lead_id INTEGER NOT NULL REFERENCES leads(id),"
        " author_id INTEGER,"
        " author_name TEXT NOT NULL DEFAULT '',"
        " body TEXT NOT NULL,"
        " created_at TEXT NOT NULL DEFAULT (datetime('now')))");
    c.db().exec("CREATE INDEX IF NOT EXISTS idx_lead_notes_lead ON lead_notes(lead_id, id)");
    c.db().exec("CREATE INDEX IF NOT EXISTS idx_pipeline_events_lead ON pipeline_events(lead_id, created_at)");
  } catch (const std::exception& e) {
    core::log(fmt::format("[db] notas dos leads não criadas: {}", e.what()));
  }
  // The board reads each column's cards by project, stage and opt-out, newest first; this
  // index serves both the filter and the order. leads.project_id comes from the account
  // store's migrations, so a file without it gets the index at a later start. Like a
  // migration, a failure only costs speed and does not stop the start.
  try {
    if (c.has_column("leads", "project_id"))
      c.db().exec("CREATE INDEX IF NOT EXISTS idx_leads_board ON leads(project_id, status, opt_out, updated_at)");
  } catch (const std::exception& e) {
    core::log(fmt::format("[db] índice do quadro não criado: {}", e.what()));
  }
  // The dashboard's figures on a project of tens of thousands of leads: its leads' counts
  // and series read from one index without the table, loss reasons by
  // target stage, each lead's stage changes in order with their stage (one index read, no
  // table), the leads each number received messages from, and per lead its intents and
  // sent messages. Like the board's index, a failure only costs speed.
  try {
    if (c.has_column("leads", "project_id"))
      c.db().exec(
          "CREATE INDEX IF NOT EXISTS idx_leads_dashboard"
          " ON leads(project_id, created_at, opt_out, status, updated_at, source)");
    c.db().exec("CREATE INDEX IF NOT EXISTS idx_pipeline_events_stage ON pipeline_events(to_stage, lead_id, reason)");
    c.db().exec("CREATE INDEX IF NOT EXISTS idx_pipeline_events_order ON pipeline_events(lead_id, created_at, id, to_stage)");
    c.db().exec("CREATE INDEX IF NOT EXISTS idx_inbox_instance ON inbox(instance_name, lead_id)");
    c.db().exec("CREATE INDEX IF NOT EXISTS idx_inbox_lead_intent ON inbox(lead_id, intent, received_at)");
    c.db().exec("CREATE INDEX IF NOT EXISTS idx_touches_lead_direction ON touches(lead_id, direction)");
  } catch (const std::exception& e) {
    core::log(fmt::format("[db] índices do painel não criados: {}", e.what()));
  }
  try {
    c.db().exec(
        "CREATE TABLE IF NOT EXISTS central_snapshots ("
        " install_id TEXT PRIMARY KEY,"
        " codigo_cliente TEXT NOT NULL,"
        " empresa TEXT NOT NULL,"
        " payload TEXT NOT NULL,"
        " recebido_em TEXT NOT NULL DEFAULT (datetime('now')))");
    c.db().exec("CREATE INDEX IF NOT EXISTS idx_central_cliente ON central_snapshots(codigo_cliente)");
  } catch (const std::exception& e) {
    core::log(fmt::format("[central] {}", e.what()));
  }
  c.db().exec(
      "CREATE TABLE IF NOT EXISTS app_settings ("
      " key TEXT PRIMARY KEY,"
      " value TEXT NOT NULL DEFAULT '',"
      " updated_at TEXT NOT NULL DEFAULT (datetime('now')))");
  // Signed-in sessions: a cookie whose row is gone is signed out (sign-out, deactivation).
  // Nobody can sign in without it, so a failure here stops the start like app_settings.
  c.db().exec(
      "CREATE TABLE IF NOT EXISTS web_sessions ("
      " sid TEXT PRIMARY KEY,"
      " user_id INTEGER NOT NULL,"
      " created_at TEXT DEFAULT CURRENT_TIMESTAMP,"
      " last_seen TEXT)");
  c.db().exec("CREATE INDEX IF NOT EXISTS idx_web_sessions_user ON web_sessions(user_id)");
  // The last schema step of a start: a backup of this file is known to be of this generation.
  store::mark_schema_version(c);
  if (sqlite3_get_autocommit(c.db().getHandle()) == 0) c.db().exec("COMMIT");
}

}  // namespace crm_app
