#include "store/db.h"

#include <set>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/log.h"
#include "store/rows.h"
#include "store/schema.h"

namespace db {
namespace {

constexpr const char* k_tables_sql = R"SQL(
CREATE TABLE IF NOT EXISTS leads (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  phone TEXT NOT NULL UNIQUE,
  phone_hash TEXT,
  name TEXT,
  first_name TEXT,
  source TEXT,
  source_id TEXT,
  status TEXT DEFAULT 'novo',
  fit_score INTEGER DEFAULT 0,
  eng_score INTEGER DEFAULT 0,
  tag TEXT DEFAULT '',
  custom_fields TEXT DEFAULT '{}',
  opt_out INTEGER DEFAULT 0,
  created_at TEXT DEFAULT (datetime('now')),
  updated_at TEXT DEFAULT (datetime('now'))
);
CREATE TABLE IF NOT EXISTS touches (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  lead_id INTEGER REFERENCES leads(id),
  direction TEXT,
  channel TEXT DEFAULT 'whatsapp',
  msg_type TEXT DEFAULT 'text',
  content TEXT,
  status TEXT DEFAULT 'sent',
  campaign_id TEXT,
  sent_at TEXT DEFAULT (datetime('now'))
);
CREATE TABLE IF NOT EXISTS inbox (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  lead_id INTEGER REFERENCES leads(id),
  remote_jid TEXT NOT NULL,
  msg_id TEXT UNIQUE,
  push_name TEXT,
  content TEXT,
  intent TEXT,
  handled INTEGER DEFAULT 0,
  raw TEXT,
  received_at TEXT DEFAULT (datetime('now'))
);
CREATE TABLE IF NOT EXISTS conversations (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  lead_id INTEGER REFERENCES leads(id),
  state TEXT DEFAULT 'idle',
  bant_score INTEGER DEFAULT 0,
  spin_q INTEGER DEFAULT 0,
  last_msg_at TEXT,
  updated_at TEXT DEFAULT (datetime('now'))
);
CREATE TABLE IF NOT EXISTS followup_jobs (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  lead_id INTEGER REFERENCES leads(id),
  cadencia TEXT,
  step INTEGER DEFAULT 0,
  scheduled_at TEXT,
  done INTEGER DEFAULT 0,
  created_at TEXT DEFAULT (datetime('now'))
);
CREATE TABLE IF NOT EXISTS pipeline_events (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  lead_id INTEGER REFERENCES leads(id),
  from_stage TEXT,
  to_stage TEXT,
  reason TEXT,
  created_at TEXT DEFAULT (datetime('now'))
);
CREATE TABLE IF NOT EXISTS campaigns (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL UNIQUE,
  type TEXT,
  status TEXT DEFAULT 'draft',
  target_count INTEGER DEFAULT 0,
  sent_count INTEGER DEFAULT 0,
  reply_count INTEGER DEFAULT 0,
  created_at TEXT DEFAULT (datetime('now')),
  finished_at TEXT
);
CREATE INDEX IF NOT EXISTS idx_leads_phone ON leads(phone);
CREATE INDEX IF NOT EXISTS idx_leads_status ON leads(status);
CREATE INDEX IF NOT EXISTS idx_touches_lead ON touches(lead_id);
CREATE INDEX IF NOT EXISTS idx_inbox_lead ON inbox(lead_id);
CREATE INDEX IF NOT EXISTS idx_inbox_handled ON inbox(handled);
CREATE INDEX IF NOT EXISTS idx_followup_sched ON followup_jobs(scheduled_at, done);
)SQL";

constexpr const char* k_report_tables[] = {"leads",         "touches",         "inbox",    "conversations",
                                           "followup_jobs", "pipeline_events", "campaigns"};

std::set<std::string> lead_columns(core::sql::Conn& c) {
  std::set<std::string> cols;
  SQLite::Statement q(c.db(), "SELECT name FROM pragma_table_info('leads')");
  while (q.executeStep()) cols.insert(q.getColumn(0).getString());
  return cols;
}

void bind_json(SQLite::Statement& q, int index, const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      q.bind(index);
      break;
    case nlohmann::json::value_t::boolean:
      q.bind(index, v.get<bool>() ? 1 : 0);
      break;
    case nlohmann::json::value_t::number_integer:
      q.bind(index, static_cast<int64_t>(v.get<long long>()));
      break;
    case nlohmann::json::value_t::number_unsigned:
      q.bind(index, static_cast<int64_t>(v.get<unsigned long long>()));
      break;
    case nlohmann::json::value_t::number_float:
      q.bind(index, v.get<double>());
      break;
    case nlohmann::json::value_t::string:
      q.bind(index, v.get_ref<const std::string&>());
      break;
    default:
      // Objects and lists (custom_fields) are stored as their JSON text.
      q.bind(index, v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
      break;
  }
}

std::string first_word(const std::string& s) {
  const char* ws = " \t\r\n\f\v";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  size_t e = s.find_first_of(ws, b);
  return s.substr(b, e == std::string::npos ? std::string::npos : e - b);
}

}  // namespace

core::sql::Conn get_conn() { return store::connect(); }

void init() {
  auto c = get_conn();
  {
    core::sql::Tx tx(c);
    c.db().exec(k_tables_sql);
    tx.commit();
  }
  store::add_columns(c, {
      {"touches", "msg_id", "TEXT"},
      // Older ledgers lack it; added here so that it keeps the ledger's own default.
      {"touches", "msg_type", "TEXT DEFAULT 'text'"},
      {"inbox", "instance_name", "TEXT"},
      {"inbox", "read_at", "TEXT"},
      {"leads", "profile_pic_url", "TEXT"},
      {"leads", "wa_name", "TEXT"},
  });
  core::log(fmt::format("[db] banco inicializado → {}", store::db_path()));
}

long long upsert_lead(const std::string& phone, const nlohmann::json& fields) {
  auto c = get_conn();
  core::sql::Tx tx(c);

  // Only real columns are used, so a field name can never become SQL text.
  const auto cols = lead_columns(c);
  std::vector<std::pair<std::string, const nlohmann::json*>> given;
  if (fields.is_object()) {
    for (auto it = fields.begin(); it != fields.end(); ++it) {
      if (it.key() == "id" || !cols.count(it.key())) continue;
      given.emplace_back(it.key(), &it.value());
    }
  }

  SQLite::Statement find(c.db(), "SELECT id FROM leads WHERE phone = ?");
  find.bind(1, phone);
  long long id = 0;
  if (find.executeStep()) {
    id = find.getColumn(0).getInt64();
    find.reset();
    if (!given.empty()) {
      std::string sql = "UPDATE leads SET ";
      for (const auto& [name, v] : given)
        if (name != "updated_at") sql += fmt::format("\"{}\" = ?, ", name);
      sql += "updated_at = ? WHERE id = ?";
      SQLite::Statement up(c.db(), sql);
      int i = 1;
      for (const auto& [name, v] : given)
        if (name != "updated_at") bind_json(up, i++, *v);
      up.bind(i++, core::local_iso_now());
      up.bind(i, static_cast<int64_t>(id));
      up.exec();
    }
  } else {
    find.reset();
    std::string names = "phone", marks = "?";
    for (const auto& [name, v] : given) {
      if (name == "phone") continue;
      names += fmt::format(", \"{}\"", name);
      marks += ", ?";
    }
    SQLite::Statement ins(c.db(), fmt::format("INSERT INTO leads ({}) VALUES ({})", names, marks));
    int i = 1;
    ins.bind(i++, phone);
    for (const auto& [name, v] : given)
      if (name != "phone") bind_json(ins, i++, *v);
    ins.exec();
    id = c.db().getLastInsertRowid();
  }
  tx.commit();
  return id;
}

bool get_lead(const std::string& phone, nlohmann::json& row) {
  auto c = get_conn();
  SQLite::Statement q(c.db(), "SELECT * FROM leads WHERE phone = ?");
  q.bind(1, phone);
  if (!q.executeStep()) return false;
  row = row_to_json(q);
  return true;
}

void log_touch(long long lead_id, const std::string& direction, const std::string& content,
               const std::string& msg_type, const std::optional<std::string>& campaign_id,
               const std::string& status) {
  auto c = get_conn();
  SQLite::Statement q(c.db(),
                      "INSERT INTO touches (lead_id, direction, content, msg_type, campaign_id, status) "
                      "VALUES (?, ?, ?, ?, ?, ?)");
  q.bind(1, static_cast<int64_t>(lead_id));
  q.bind(2, direction);
  q.bind(3, content);
  q.bind(4, msg_type);
  if (campaign_id)
    q.bind(5, *campaign_id);
  else
    q.bind(5);
  q.bind(6, status);
  q.exec();
}

long long log_inbox(const std::string& remote_jid, const std::string& msg_id, const std::string& content,
                    const std::string& push_name, const std::optional<std::string>& intent,
                    const nlohmann::json& raw, const std::optional<std::string>& instance_name) {
  const std::string phone = remote_jid.substr(0, remote_jid.find('@'));
  std::string first = first_word(push_name);
  if (first.empty()) first = phone;
  const long long lead_id = upsert_lead(phone, {{"name", push_name}, {"first_name", first}});

  try {
    auto c = get_conn();
    SQLite::Statement q(c.db(),
                        "INSERT OR IGNORE INTO inbox "
                        "(lead_id, remote_jid, msg_id, push_name, content, intent, raw, instance_name) "
                        "VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
    q.bind(1, static_cast<int64_t>(lead_id));
    q.bind(2, remote_jid);
    // A message without an id is still stored; an empty id would collide with the next one.
    if (msg_id.empty())
      q.bind(3);
    else
      q.bind(3, msg_id);
    q.bind(4, push_name);
    q.bind(5, content);
    if (intent)
      q.bind(6, *intent);
    else
      q.bind(6);
    q.bind(7, raw.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    if (instance_name)
      q.bind(8, *instance_name);
    else
      q.bind(8);
    q.exec();
  } catch (const std::exception&) {
    // The message row is best effort: the lead is already recorded, which is what callers need.
  }
  return lead_id;
}

void move_pipeline(long long lead_id, const std::string& stage, const std::string& reason) {
  auto c = get_conn();
  core::sql::Tx tx(c);
  SQLite::Statement cur(c.db(), "SELECT status FROM leads WHERE id = ?");
  cur.bind(1, static_cast<int64_t>(lead_id));
  if (!cur.executeStep()) throw std::runtime_error(fmt::format("lead {} não encontrado", lead_id));
  const bool had_stage = !cur.getColumn(0).isNull();
  const std::string from = had_stage ? cur.getColumn(0).getString() : "";
  cur.reset();

  SQLite::Statement up(c.db(), "UPDATE leads SET status = ?, updated_at = ? WHERE id = ?");
  up.bind(1, stage);
  up.bind(2, core::local_iso_now());
  up.bind(3, static_cast<int64_t>(lead_id));
  up.exec();

  SQLite::Statement ev(c.db(),
                       "INSERT INTO pipeline_events (lead_id, from_stage, to_stage, reason) VALUES (?, ?, ?, ?)");
  ev.bind(1, static_cast<int64_t>(lead_id));
  if (had_stage)
    ev.bind(2, from);
  else
    ev.bind(2);
  ev.bind(3, stage);
  ev.bind(4, reason);
  ev.exec();
  tx.commit();
}

void status_report() {
  auto c = get_conn();
  core::log("");
  core::log("=== STATUS DO BANCO ===");
  for (const char* table : k_report_tables) {
    // The table names are this program's constants.
    SQLite::Statement q(c.db(), fmt::format("SELECT COUNT(*) FROM \"{}\"", table));
    q.executeStep();
    core::log(fmt::format("  {:<20} {:>6} registros", table, q.getColumn(0).getInt64()));
  }
  core::log("");
  core::log("--- Pipeline ---");
  SQLite::Statement q(c.db(),
                      "SELECT status, COUNT(*) AS n FROM leads GROUP BY status ORDER BY n DESC, status");
  while (q.executeStep()) {
    const std::string status = q.getColumn(0).isNull() ? "" : q.getColumn(0).getString();
    core::log(fmt::format("  {:<18} {:>4}", status, q.getColumn(1).getInt64()));
  }
}

int db_main(int argc, char** argv) {
  init();
  if (argc > 1 && std::string(argv[1]) == "status") status_report();
  return 0;
}

}  // namespace db
