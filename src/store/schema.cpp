#include "store/schema.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <stdexcept>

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

void make_db_private() {
  const std::string& path = db_path();
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) ::chmod((path + suffix).c_str(), 0600);
}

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

// The company a lead of project `project_sql` belongs to (an SQL expression on a project
// id): its project's company (a project without one is the installation's first), 0 for
// a lead without a project or whose project is gone.
std::string lead_company_of(const std::string& project_sql) {
  return "COALESCE((SELECT COALESCE(p.company_id, 1) FROM crm_projects p WHERE p.id = " + project_sql + "), 0)";
}

namespace {

// Every writer that moves a lead to another project (the board, adoption, the tools)
// moves it to that project's company with it, and a lead written with a project but
// without its company (a tool, an older writer) takes the project's.
void company_follows_project(core::sql::Conn& c) {
  c.db().exec(
      "CREATE TRIGGER IF NOT EXISTS leads_company_follows_project AFTER UPDATE OF project_id ON leads"
      " BEGIN UPDATE leads SET company_id = " + lead_company_of("NEW.project_id") + " WHERE id = NEW.id; END");
  c.db().exec(
      "CREATE TRIGGER IF NOT EXISTS leads_company_from_project AFTER INSERT ON leads"
      " WHEN NEW.company_id = 0 AND NEW.project_id IS NOT NULL"
      " BEGIN UPDATE leads SET company_id = " + lead_company_of("NEW.project_id") + " WHERE id = NEW.id; END");
}

bool unique_on_phone_alone(core::sql::Conn& c) {
  bool found = false;
  core::sql::query_each(
      c, "SELECT name FROM pragma_index_list('leads') WHERE \"unique\" = 1",
      [&](SQLite::Statement& q) {
        const std::string index = q.getColumn(0).getString();
        const auto cols = core::sql::query_all(
            c, "SELECT name FROM pragma_index_info(?) ORDER BY seqno",
            [](SQLite::Statement& r) { return r.getColumn(0).isNull() ? std::string() : r.getColumn(0).getString(); },
            index);
        if (cols.size() == 1 && cols[0] == "phone") found = true;
      });
  return found;
}

// The rebuilt table: every column as it is declared now (added columns included), the
// phone no longer unique by itself, and the company beside it.
std::string rebuilt_leads_sql(core::sql::Conn& c, std::vector<std::string>& columns) {
  const bool autoincrement =
      table_exists(c, "sqlite_sequence") &&
      core::sql::query_value<int>(c, "SELECT 1 FROM sqlite_master WHERE name = 'leads' AND sql LIKE '%AUTOINCREMENT%'")
          .has_value();
  std::string sql = "CREATE TABLE leads_rebuilt (";
  bool first = true;
  core::sql::query_each(c, "SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info('leads') ORDER BY cid",
                        [&](SQLite::Statement& q) {
                          const std::string name = q.getColumn(0).getString();
                          columns.push_back(name);
                          std::string col = quote_ident(name) + " " + q.getColumn(1).getString();
                          if (q.getColumn(4).getInt() == 1)
                            col += autoincrement ? " PRIMARY KEY AUTOINCREMENT" : " PRIMARY KEY";
                          if (q.getColumn(2).getInt() != 0) col += " NOT NULL";
                          if (!q.getColumn(3).isNull()) col += " DEFAULT (" + q.getColumn(3).getString() + ")";
                          sql += (first ? "" : ", ") + col;
                          first = false;
                        });
  const bool has_company = std::find(columns.begin(), columns.end(), "company_id") != columns.end();
  if (!has_company) sql += ", company_id INTEGER NOT NULL DEFAULT 0";
  return sql + ", UNIQUE (company_id, phone))";
}

}  // namespace

void leads_unique_per_company(core::sql::Conn& c) {
  if (!table_exists(c, "leads")) return;
  const bool has_project = c.has_column("leads", "project_id");
  const bool needs_rebuild = unique_on_phone_alone(c);
  if (!needs_rebuild && c.has_column("leads", "company_id")) {
    if (has_project && table_exists(c, "crm_projects")) company_follows_project(c);
    return;
  }
  // Foreign keys of other tables point at leads.id, which the rebuild keeps: they are
  // checked once at the end instead of failing on the drop. The setting cannot change
  // inside a transaction, and the connection may be lent again afterwards.
  c.db().exec("PRAGMA foreign_keys = OFF");
  struct Restore {
    core::sql::Conn& c;
    ~Restore() {
      try {
        c.db().exec("PRAGMA foreign_keys = ON");
      } catch (const std::exception&) {
      }
    }
  } restore{c};
  core::sql::Tx tx(c);
  // Checked again under the write lock: another process may have rebuilt it meanwhile.
  if (!unique_on_phone_alone(c)) return;
  std::vector<std::string> columns;
  const std::string create = rebuilt_leads_sql(c, columns);
  std::vector<std::string> keep;  // the table's own indexes and triggers, made again after
  core::sql::query_each(c,
                        "SELECT sql FROM sqlite_master WHERE tbl_name = 'leads' AND type IN ('index', 'trigger')"
                        " AND sql IS NOT NULL",
                        [&](SQLite::Statement& q) { keep.push_back(q.getColumn(0).getString()); });
  c.db().exec("DROP TABLE IF EXISTS leads_rebuilt");
  c.db().exec(create);
  std::string names;
  for (const auto& col : columns) names += (names.empty() ? "" : ", ") + quote_ident(col);
  const bool had_company = std::find(columns.begin(), columns.end(), "company_id") != columns.end();
  const bool projects = has_project && table_exists(c, "crm_projects");
  const std::string company = had_company ? std::string("company_id")
                              : projects  ? lead_company_of("leads.project_id")
                                          : std::string("0");
  c.db().exec("INSERT INTO leads_rebuilt (" + names + (had_company ? "" : ", company_id") + ") SELECT " + names +
              (had_company ? "" : ", " + company) + " FROM leads");
  c.db().exec("DROP TABLE leads");
  c.db().exec("ALTER TABLE leads_rebuilt RENAME TO leads");
  for (const auto& sql : keep) c.db().exec(sql);
  if (projects) company_follows_project(c);
  if (core::sql::query_value<int>(c, "SELECT 1 FROM pragma_foreign_key_check LIMIT 1"))
    throw std::runtime_error("a reconstrução de leads deixaria referências quebradas");
  tx.commit();
  core::log("[db] leads: um número por empresa");
}

}  // namespace store

namespace crm_app {

void _init_extra_columns() {
  auto c = store::connect();
  // Before the indexes below, which the rebuild would otherwise copy and then make again.
  store::leads_unique_per_company(c);
  c.db().exec("BEGIN IMMEDIATE");
  store::add_columns(c, {
      {"inbox", "msg_type", "TEXT DEFAULT 'conversation'"},
      {"inbox", "media_json", "TEXT"},
      // The ledger creates this column with default 'text'; on its databases this changes nothing.
      {"touches", "msg_type", "TEXT DEFAULT 'conversation'"},
      {"touches", "media_json", "TEXT"},
      {"touches", "msg_id", "TEXT"},
      // Who wrote an outgoing row the program sent itself ("clone"); NULL for the phone.
      {"touches", "origin", "TEXT"},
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
    if (c.has_column("leads", "project_id")) {
      c.db().exec(
          "CREATE INDEX IF NOT EXISTS idx_leads_dashboard"
          " ON leads(project_id, created_at, opt_out, status, updated_at, source)");
      // The reads of a project's messages walk its leads by id, in the order the message
      // indexes are kept in; the smallest index of leads by project gives that order.
      c.db().exec("CREATE INDEX IF NOT EXISTS idx_leads_project ON leads(project_id)");
      // The board's source filter lists a project's distinct sources.
      c.db().exec("CREATE INDEX IF NOT EXISTS idx_leads_sources ON leads(project_id, opt_out, source)");
    }
    // The money figures (stage, value and owner of every lead) in one read; it also
    // covers a board column's count and sum.
    if (c.has_column("leads", "project_id") && c.has_column("leads", "deal_cents") &&
        c.has_column("leads", "owner_id"))
      c.db().exec(
          "CREATE INDEX IF NOT EXISTS idx_leads_money ON leads(project_id, opt_out, status, deal_cents, owner_id)");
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
  // What the clone did with each message it was handed, per conversation (30 days).
  try {
    c.db().exec(
        "CREATE TABLE IF NOT EXISTS clone_activity ("
        " id INTEGER PRIMARY KEY AUTOINCREMENT,"
        " project_id INTEGER NOT NULL,"
        " instance_name TEXT NOT NULL,"
        " contact_phone TEXT NOT NULL,"
        " text TEXT NOT NULL,"
        " created_at TEXT NOT NULL DEFAULT (datetime('now')))");
    c.db().exec(
        "CREATE INDEX IF NOT EXISTS idx_clone_activity_contact ON clone_activity(project_id, contact_phone, created_at)");
    c.db().exec("CREATE INDEX IF NOT EXISTS idx_clone_activity_age ON clone_activity(created_at)");
    // Each reply reads the contact's log and the operator's newest examples.
    c.db().exec(
        "CREATE INDEX IF NOT EXISTS idx_clone_log_contact"
        " ON clone_message_log(project_id, instance_name, contact_phone, created_at)");
    c.db().exec(
        "CREATE INDEX IF NOT EXISTS idx_clone_log_kind ON clone_message_log(project_id, instance_name, generated_by, created_at)");
    // The queue page: a project's items of one status, newest first; the number and contact
    // filters and the count read the index alone.
    c.db().exec(
        "CREATE INDEX IF NOT EXISTS idx_clone_pending_list"
        " ON clone_pending(project_id, status, created_at, id, instance_name, contact_phone)");
    // The clone page's statistics and log browser count and page over every row of a
    // project or of one of its numbers.
    c.db().exec(
        "CREATE INDEX IF NOT EXISTS idx_clone_log_stats"
        " ON clone_message_log(project_id, generated_by, contact_phone, created_at)");
    c.db().exec(
        "CREATE INDEX IF NOT EXISTS idx_clone_log_stats_number"
        " ON clone_message_log(project_id, instance_name, generated_by, contact_phone, created_at)");
    c.db().exec(
        "CREATE INDEX IF NOT EXISTS idx_clone_log_corrected ON clone_message_log(project_id, was_corrected, instance_name)");
    // Newest first with every filter of the browser read off the index itself.
    c.db().exec(
        "CREATE INDEX IF NOT EXISTS idx_clone_log_browse"
        " ON clone_message_log(project_id, created_at, instance_name, contact_phone, generated_by, was_corrected)");
  } catch (const std::exception& e) {
    core::log(fmt::format("[clone] registro de atividade não criado: {}", e.what()));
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
