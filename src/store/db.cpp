/*
 * Stores leads and their messages, touches and stage changes in SQLite. Every lookup or write by
 * phone first settles a LeadScope, since the same phone may be a separate lead in several
 * companies; target_of then lets a project in the given fields override that scope, and
 * lead_in_scope finds the row. Incoming messages take the longest path: receiving number to scope,
 * scope to lead through upsert_lead, then a row in inbox. The tables and the columns added by init
 * must exist before the other operations run. No state is kept in memory between calls.
 */
#include "store/db.h"

#include <set>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/log.h"
#include "store/messages.h"
#include "store/schema.h"

namespace db {
namespace {

// IF NOT EXISTS leaves a table in an existing file as it is, so a column added to this text
// reaches new files only; older ones get it through the add_columns list in init. company_id is
// NOT NULL with 0 for "no company" because SQLite treats NULLs as distinct in a UNIQUE constraint,
// and two unowned leads could then share a phone. The datetime('now') defaults are UTC, while
// several writers below pass local time explicitly.
constexpr const char* k_tables_sql = R"SQL(
CREATE TABLE IF NOT EXISTS leads (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  phone TEXT NOT NULL,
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
  updated_at TEXT DEFAULT (datetime('now')),
  company_id INTEGER NOT NULL DEFAULT 0,
  UNIQUE (company_id, phone)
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
CREATE INDEX IF NOT EXISTS idx_followup_pending ON followup_jobs(done, scheduled_at);
)SQL";

// Each name must be a table that exists: status_report counts them one by one and a missing table
// makes its query throw.
constexpr const char* k_report_tables[] = {"leads",         "touches",         "inbox",    "conversations",
                                           "followup_jobs", "pipeline_events", "campaigns"};

// Binds a field's value by its JSON type.
void bind_json(SQLite::Statement& q, int index, const nlohmann::json& v) {
  using core::sql::bind_value;
  // The JSON type decides the SQLite type stored, so the number 5 and the string "5" are bound
  // differently. A JSON null writes SQL NULL and thus clears a column on update.
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      bind_value(q, index, nullptr);
      break;
    case nlohmann::json::value_t::boolean:
      bind_value(q, index, v.get<bool>());
      break;
    case nlohmann::json::value_t::number_integer:
      bind_value(q, index, v.get<long long>());
      break;
    case nlohmann::json::value_t::number_unsigned:
      bind_value(q, index, v.get<unsigned long long>());
      break;
    case nlohmann::json::value_t::number_float:
      bind_value(q, index, v.get<double>());
      break;
    case nlohmann::json::value_t::string:
      bind_value(q, index, v.get_ref<const std::string&>());
      break;
    // The replace handler turns invalid UTF-8 into the replacement character; the default handler
    // would throw and lose the whole write because of one bad byte.
    default:
      // Objects and lists (custom_fields) are stored as their JSON text.
      bind_value(q, index, v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
      break;
  }
}

// Ends in a space so that callers can append their WHERE clause. profile_pic_url and wa_name come
// from init's added columns, so this query fails on a file where init has not run.
constexpr const char* k_lead_select =
    "SELECT id, phone, phone_hash, name, first_name, source, source_id, status, fit_score, eng_score, tag,"
    " custom_fields, opt_out, created_at, updated_at, profile_pic_url, wa_name FROM leads ";

// Columns are found by name, so their order in k_lead_select is free, but a field added here must
// be added to that list too.
LeadRow read_lead_row(SQLite::Statement& q) {
  using core::sql::integer;
  using core::sql::text;
  LeadRow l;
  l.id = integer(q, "id");
  l.phone = text(q, "phone");
  l.phone_hash = text(q, "phone_hash");
  l.name = text(q, "name");
  l.first_name = text(q, "first_name");
  l.source = text(q, "source");
  l.source_id = text(q, "source_id");
  l.status = text(q, "status");
  l.fit_score = integer(q, "fit_score");
  l.eng_score = integer(q, "eng_score");
  l.tag = text(q, "tag");
  l.custom_fields = text(q, "custom_fields");
  l.opt_out = integer(q, "opt_out") != 0;
  l.created_at = text(q, "created_at");
  l.updated_at = text(q, "updated_at");
  l.profile_pic_url = text(q, "profile_pic_url");
  l.wa_name = text(q, "wa_name");
  return l;
}

// For "  Ana Maria" the word starts at 2 and the next blank is at 5, so 3 characters from 2 give
// "Ana". A text of blanks only gives "", which log_inbox replaces with the phone.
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
    // The block closes this transaction before the column additions start on the same connection.
    // The tables have to come first, because a column can only be added to a table that exists.
    core::sql::Tx tx(c);
    c.db().exec(k_tables_sql);
    tx.commit();
  }
  // Apart from msg_type, these columns are absent from k_tables_sql, so a fresh file gets them
  // here as well. log_inbox and k_lead_select depend on them.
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

namespace {

using Given = std::vector<std::pair<std::string, const nlohmann::json*>>;

// Only real columns are used, so a field name can never become SQL text; the company
// follows the project, never a field.
Given given_fields(const std::set<std::string>& columns, const nlohmann::json& fields) {
  // Holds pointers into `fields`, which must outlive the result. Anything but a JSON object gives
  // an empty list; upsert_lead then still creates a missing lead but leaves an existing one
  // untouched.
  Given given;
  if (fields.is_object())
    for (auto it = fields.begin(); it != fields.end(); ++it)
      if (it.key() != "id" && it.key() != "company_id" && columns.count(it.key()))
        given.emplace_back(it.key(), &it.value());
  return given;
}

// Asks the live table instead of a fixed list, so columns added by other migrations, such as
// project_id, are accepted as soon as they exist and dropped silently before that.
std::set<std::string> lead_columns(core::sql::Conn& c) {
  std::set<std::string> columns;
  auto q = c.prepare("SELECT name FROM pragma_table_info('leads')");
  while (q->executeStep()) columns.insert(q->getColumn(0).getString());
  return columns;
}

// Where the lead of these fields is looked for, and the company a new one gets: a lead
// put in a project is one of the project's company.
struct Target {
  LeadScope scope;
  // Can differ from scope.company: the default scope searches company 1 and the unowned leads, yet
  // a new lead without a project is stored with company 0.
  long long new_company = 0;
};

// Example: with scope {3, company} and no project, the lead is sought and created in company 3. If
// the fields carry a project of company 7, both become 7. The reach is kept, so a scope that
// includes unowned leads still finds them beside the project's company.
Target target_of(core::sql::Conn& c, const Given& given, const LeadScope& scope) {
  Target t{scope, scope.reach == LeadReach::company_and_unowned ? 0 : scope.company};
  for (const auto& [name, v] : given) {
    // A null or textual project_id is passed over, and the caller's scope stands.
    if (name != "project_id" || !v->is_number_integer()) continue;
    // 0 when the query yields no company, which puts the lead among those of no company.
    const long long company = core::sql::query_value<long long>(
                                  c, "SELECT " + store::lead_company_of("?"), v->get<long long>())
                                  .value_or(0);
    t.scope.company = company;
    t.new_company = company;
  }
  return t;
}

// The id of the lead with exactly this phone within the scope, the company's own first.
std::optional<long long> lead_in_scope(core::sql::Conn& c, const std::string& phone, const LeadScope& scope) {
  // The unique (company_id, phone) pair allows at most two matches here, the company's row and the
  // unowned one. The comparison in ORDER BY is 1 for the company's own, so descending order puts
  // it first. With reach `company`, ?3 is 0 and the unowned branch never matches.
  return core::sql::query_value<long long>(
      c,
      "SELECT id FROM leads WHERE phone = ?1 AND (company_id = ?2 OR (?3 = 1 AND company_id = 0))"
      " ORDER BY company_id = ?2 DESC, id LIMIT 1",
      phone, scope.company, scope.reach == LeadReach::company_and_unowned ? 1 : 0);
}

// The new lead's row from the fields already checked against the table's columns.
long long insert_lead(core::sql::Conn& c, const std::string& phone, const Given& given, long long company) {
  // Names, markers and bound values must follow one order: phone, company, then the given fields.
  // For name and source this gives four columns and four markers. A "phone" among the fields is
  // skipped in both loops, since the argument already fills that column and skipping it in one
  // loop only would shift the later values.
  std::string names = "phone, company_id", marks = "?, ?";
  for (const auto& [name, v] : given) {
    if (name == "phone") continue;
    names += fmt::format(", \"{}\"", name);
    marks += ", ?";
  }
  auto ins = c.prepare(fmt::format("INSERT INTO leads ({}) VALUES ({})", names, marks));
  int i = 1;
  core::sql::bind_value(*ins, i++, phone);
  core::sql::bind_value(*ins, i++, company);
  for (const auto& [name, v] : given)
    if (name != "phone") bind_json(*ins, i++, *v);
  ins->exec();
  return c.db().getLastInsertRowid();
}

}  // namespace

// Company 0 marks the leads of none. With reach `company` the scope is {0, company} and matches
// just those; with the wider reach it is {1, company_and_unowned}, where lead_in_scope adds the 0
// rows itself.
LeadScope scope_of_none(LeadReach reach) { return {reach == LeadReach::company_and_unowned ? 1 : 0, reach}; }

// Starts from scope_of_none, so a number without a link keeps 1 or 0 according to the reach. When
// a number has several links, the one with the lowest id decides, which keeps the answer stable as
// links are added.
LeadScope scope_of_number(core::sql::Conn& c, const std::string& instance, LeadReach reach) {
  LeadScope scope = scope_of_none(reach);
  // A bare ledger (its own command line on a fresh file) has no numbers yet.
  const auto company = !c.has_column("crm_project_instances", "instance_name") ? std::nullopt : core::sql::query_one(
      c,
      "SELECT " + store::lead_company_of("i.project_id") +
          " FROM crm_project_instances i WHERE i.instance_name = ? ORDER BY i.id LIMIT 1",
      [](SQLite::Statement& q) { return q.getColumn(0).getInt64(); }, instance);
  if (company) scope.company = *company;
  return scope;
}

LeadScope scope_of_number(const std::string& instance, LeadReach reach) {
  auto c = get_conn();
  return scope_of_number(c, instance, reach);
}

// Lookup and write share one transaction. The phone is matched exactly as spelled, unlike in
// add_new_leads, which also tries the other spelling.
long long upsert_lead(const std::string& phone, const nlohmann::json& fields, const LeadScope& scope) {
  auto c = get_conn();
  core::sql::Tx tx(c);
  const Given given = given_fields(lead_columns(c), fields);
  const Target target = target_of(c, given, scope);
  auto id = lead_in_scope(c, phone, target.scope);
  if (id) {
    if (!given.empty()) {
      std::string sql = "UPDATE leads SET ";
      // A given updated_at is left out because the statement sets that column itself at the end.
      // The binding loop below must skip it in the same way, or each later value would land in the
      // wrong column. On insert a given updated_at is kept.
      for (const auto& [name, v] : given)
        if (name != "updated_at") sql += fmt::format("\"{}\" = ?, ", name);
      sql += "updated_at = ? WHERE id = ?";
      auto up = c.prepare(sql);
      int i = 1;
      for (const auto& [name, v] : given)
        if (name != "updated_at") bind_json(*up, i++, *v);
      core::sql::bind_value(*up, i++, core::local_iso_now());
      core::sql::bind_value(*up, i, *id);
      up->exec();
    }
  } else {
    id = insert_lead(c, phone, given, target.new_company);
  }
  tx.commit();
  return *id;
}

size_t add_new_leads(const std::vector<std::pair<std::string, nlohmann::json>>& rows, const LeadScope& scope,
                     bool durable) {
  auto c = get_conn();
  // One disk flush per batch was most of a long import's time. The connection goes back to
  // the pool as it came.
  struct Sync {
    // Must be built before the transaction and destroyed after it, because SQLite does not allow
    // the synchronous setting to change inside one. Locals are destroyed in reverse order, so
    // declaring `sync` between `c` and `tx` ensures this, also when an exception leaves the
    // function.
    core::sql::Conn& c;
    bool changed;
    Sync(core::sql::Conn& conn, bool durable) : c(conn), changed(!durable) {
      if (changed) c.db().exec("PRAGMA synchronous=NORMAL");
    }
    ~Sync() {
      if (!changed) return;
      // An exception escaping a destructor would end the program, so a failure to restore the
      // setting is swallowed.
      try {
        c.db().exec("PRAGMA synchronous=FULL");
      } catch (...) {
      }
    }
  } sync(c, durable);
  core::sql::Tx tx(c);
  // The table's columns once per batch: asking for each field of each row was most of an
  // import's time.
  const std::set<std::string> columns = lead_columns(c);
  size_t added = 0;
  for (const auto& [phone, fields] : rows) {
    const Given given = given_fields(columns, fields);
    const Target target = target_of(c, given, scope);
    const std::string other = other_spelling(phone);
    // The lookup runs on the connection that inserts, so it sees rows added earlier in this batch;
    // that is how a phone repeated in `rows` is created once. A lead already there is skipped
    // whole, and its fields are not updated.
    if (lead_in_scope(c, phone, target.scope) || (!other.empty() && lead_in_scope(c, other, target.scope))) continue;
    insert_lead(c, phone, given, target.new_company);
    ++added;
  }
  tx.commit();
  return added;
}

std::optional<LeadRow> get_lead(const std::string& phone, const LeadScope& scope) {
  auto c = get_conn();
  const auto id = lead_in_scope(c, phone, scope);
  if (!id) return std::nullopt;
  return core::sql::query_one(c, std::string(k_lead_select) + "WHERE id = ?", read_lead_row, *id);
}

// No scope applies: the id finds its row whatever company the lead belongs to.
std::optional<LeadRow> get_lead_by_id(long long id) {
  auto c = get_conn();
  return core::sql::query_one(c, std::string(k_lead_select) + "WHERE id = ?", read_lead_row, id);
}

void log_touch(std::optional<long long> lead_id, const std::string& direction, const std::string& content,
               const std::string& msg_type, const std::optional<std::string>& campaign_id,
               const std::string& status) {
  // sent_at is passed explicitly because the column's default would be UTC.
  auto c = get_conn();
  // In the installation's local time, as every other writer of the message tables.
  core::sql::exec(c,
                  "INSERT INTO touches (lead_id, direction, content, msg_type, campaign_id, status, sent_at) "
                  "VALUES (?, ?, ?, ?, ?, ?, ?)",
                  lead_id, direction, content, msg_type, campaign_id, status, core::local_sql_now());
}

long long log_inbox(const std::string& remote_jid, const std::string& msg_id, const std::string& content,
                    const std::string& push_name, const std::optional<std::string>& intent,
                    const nlohmann::json& raw, const std::optional<std::string>& instance_name,
                    LeadReach reach) {
  // Without an '@', find gives npos and substr keeps the whole text as the phone.
  const std::string phone = remote_jid.substr(0, remote_jid.find('@'));
  std::string first = first_word(push_name);
  if (first.empty()) first = phone;
  // The message is the receiving number's company's: another company's lead of the same
  // customer is neither renamed nor given the message.
  const LeadScope scope = instance_name ? scope_of_number(*instance_name, reach) : scope_of_none(reach);
  // Finishes on its own connection and commits before the message is stored, so the lead remains
  // even if the insert below fails. It also runs for a repeated message, whose row is then
  // ignored.
  const long long lead_id = upsert_lead(phone, {{"name", push_name}, {"first_name", first}}, scope);

  try {
    // NULL works where "" would not: a UNIQUE column accepts many NULLs but only one empty string,
    // so OR IGNORE would drop the second message without an id.
    auto c = get_conn();
    // A message without an id is still stored; an empty id would collide with the next one.
    const std::optional<std::string> stored_id = msg_id.empty() ? std::nullopt : std::optional(msg_id);
    core::sql::exec(c,
                    "INSERT OR IGNORE INTO inbox "
                    "(lead_id, remote_jid, msg_id, push_name, content, intent, raw, instance_name) "
                    "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                    lead_id, remote_jid, stored_id, push_name, content, intent,
                    raw.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), instance_name);
  } catch (const std::exception&) {
    // The message row is best effort: the lead is already recorded, which is what callers need.
  }
  return lead_id;
}

long long move_pipeline(long long lead_id, const std::string& stage, const std::string& reason) {
  auto c = get_conn();
  core::sql::Tx tx(c);
  const long long id = move_pipeline_on(c, lead_id, stage, reason);
  tx.commit();
  return id;
}

// Needs the caller's transaction, since the lead's new stage and its event are two statements that
// must stand or fall together. The stage is stored as given, without a check against the board's
// columns, and a move to the stage the lead already has still records an event.
long long move_pipeline_on(core::sql::Conn& c, long long lead_id, const std::string& stage, const std::string& reason) {
  // The outer optional tells whether the lead exists, the inner whether it had a stage.
  const auto from = core::sql::query_one(
      c, "SELECT status FROM leads WHERE id = ?",
      [](SQLite::Statement& q) {
        return q.getColumn(0).isNull() ? std::nullopt : std::optional(q.getColumn(0).getString());
      },
      lead_id);
  if (!from) throw std::runtime_error(fmt::format("lead {} não encontrado", lead_id));

  // Comes after the old stage was read; otherwise the event would show the new stage on both
  // sides. updated_at is local time here, while the event's created_at takes its UTC default, so
  // the two are not directly comparable.
  core::sql::exec(c, "UPDATE leads SET status = ?, updated_at = ? WHERE id = ?", stage, core::local_iso_now(),
                  lead_id);
  core::sql::exec(c, "INSERT INTO pipeline_events (lead_id, from_stage, to_stage, reason) VALUES (?, ?, ?, ?)",
                  lead_id, *from, stage, reason);
  // Has to follow the event insert directly, as another insert on this connection would change the
  // id answered.
  return c->getLastInsertRowid();
}

void status_report() {
  auto c = get_conn();
  core::log("");
  core::log("=== STATUS DO BANCO ===");
  for (const char* table : k_report_tables) {
    // The table names are this program's constants.
    const auto n = core::sql::query_value<long long>(c, fmt::format("SELECT COUNT(*) FROM \"{}\"", table));
    core::log(fmt::format("  {:<20} {:>6} registros", table, n.value_or(0)));
  }
  core::log("");
  core::log("--- Pipeline ---");
  // Counts leads of all companies, opted-out ones included, so these numbers can exceed the
  // dashboard's. Sorting by status after the count keeps the order of ties fixed.
  core::sql::query_each(
      c, "SELECT status, COUNT(*) AS n FROM leads GROUP BY status ORDER BY n DESC, status",
      [](SQLite::Statement& q) {
        core::log(fmt::format("  {:<18} {:>4}", core::sql::text(q, "status"), q.getColumn(1).getInt64()));
      });
}

}  // namespace db
