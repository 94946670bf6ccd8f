/*
 * Answers questions about the leads: who sits in a stage, who has gone quiet, what a report window
 * holds, and how many leads another database file has. The first three use a connection from
 * get_conn, while the last opens the given path itself. Time filters and time orders go through
 * moment, which yields SQL text without placeholders, so bound values simply follow the order of
 * the question marks.
 */
#include "store/toolkit.h"

#include <filesystem>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "core/clock.h"
#include "core/sqlite.h"
#include "store/db.h"

namespace db {

namespace {

// A stored time as a Julian day in UTC: the writers keep UTC as "YYYY-MM-DD HH:MM:SS" and
// local time as "YYYY-MM-DDTHH:MM:SS.ffffff", so the second is turned to UTC first.
std::string moment(const char* column) {
  return std::string("(CASE WHEN instr(") + column + ", 'T') > 0 THEN julianday(" + column + ", 'utc') ELSE julianday(" +
         column + ") END)";
}


// The query must give the name in column 0 and the count in column 1, and take `now` before
// `days`.
std::vector<NamedCount> named_counts(core::sql::Conn& c, const std::string& sql, const std::string& now, int days) {
  return core::sql::query_all(
      c, sql, [](SQLite::Statement& q) { return NamedCount{q.getColumn(0).getString(), q.getColumn(1).getInt64()}; },
      now, days);
}

}  // namespace

StageLeads stage_leads(const std::string& status, int latest) {
  auto c = get_conn();
  StageLeads out;
  out.count = core::sql::query_value<long long>(c, "SELECT COUNT(*) FROM leads WHERE opt_out = 0 AND status = ?", status)
                  .value_or(0);
  // NULLIF turns an empty name into NULL so that COALESCE moves on to the phone. The LIMIT caps
  // this list only: `count` can be 40 while `latest` holds 3.
  out.latest = core::sql::query_all(
      c,
      "SELECT COALESCE(NULLIF(name, ''), phone, '') FROM leads WHERE opt_out = 0 AND status = ? ORDER BY " +
          moment("updated_at") + " DESC, id DESC LIMIT ?",
      [](SQLite::Statement& q) { return q.getColumn(0).getString(); }, status, latest);
  return out;
}

std::vector<StalledLead> stalled_leads(int days, int limit) {
  auto c = get_conn();
  // A NULL or empty updated_at gives a NULL Julian day, the comparison is then not true, and the
  // lead is left out.
  return core::sql::query_all(
      c,
      "SELECT id, COALESCE(name, '') AS name, COALESCE(phone, '') AS phone, COALESCE(status, '') AS status,"
      " COALESCE(updated_at, '') AS updated_at FROM leads"
      " WHERE opt_out = 0 AND COALESCE(status, '') NOT IN ('ganho', 'perdido')"
      " AND " + moment("updated_at") + " < julianday(?, '-' || ? || ' days')"
      " ORDER BY " + moment("updated_at") + ", id LIMIT ?",
      [](SQLite::Statement& q) {
        return StalledLead{q.getColumn("id").getInt64(), q.getColumn("name").getString(), q.getColumn("phone").getString(),
                           q.getColumn("status").getString(), q.getColumn("updated_at").getString()};
      },
      core::utc_sql_now(), days, limit);
}

ReportCounts report_counts(int days) {
  auto c = get_conn();
  // One snapshot, so that the figures agree with each other.
  c.db().exec("BEGIN");
  const std::string now = core::utc_sql_now();
  // With days = 7 the pieces join to '-7 days', a cutoff 168 hours before `now`, which is read
  // once so that the windows share it.
  const std::string window = " >= julianday(?, '-' || ? || ' days')";
  // Binds now and days, so a query passed here needs exactly the two placeholders of `window`; the
  // all-time statuses query has none and runs on its own.
  auto count = [&](const std::string& sql) {
    return core::sql::query_value<long long>(c, sql, now, days).value_or(0);
  };
  ReportCounts r;
  r.new_leads = count("SELECT COUNT(*) FROM leads WHERE " + moment("created_at") + window);
  r.sent = count("SELECT COUNT(*) FROM touches WHERE direction = 'out' AND " + moment("sent_at") + window);
  r.received = count("SELECT COUNT(*) FROM inbox WHERE " + moment("received_at") + window);
  r.wins = count("SELECT COUNT(*) FROM pipeline_events WHERE to_stage = 'ganho' AND " + moment("created_at") + window);
  r.opt_outs = count("SELECT COUNT(*) FROM leads WHERE opt_out = 1 AND " + moment("updated_at") + window);
  r.intents = named_counts(c,
                           "SELECT intent, COUNT(*) AS n FROM inbox WHERE intent IS NOT NULL AND intent <> '' AND " +
                               moment("received_at") + window + " GROUP BY intent ORDER BY n DESC, intent",
                           now, days);
  r.statuses = core::sql::query_all(
      c, "SELECT COALESCE(status, '') AS s, COUNT(*) AS n FROM leads WHERE opt_out = 0 GROUP BY s ORDER BY n DESC, s",
      [](SQLite::Statement& q) { return NamedCount{q.getColumn(0).getString(), q.getColumn(1).getInt64()}; });
  return r;
}

// `error` is written on failure only, so pass it in empty to tell a failed 0 from a file with no
// leads.
long long count_leads_of_file(const std::string& path, std::string& error) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) {
    error = "arquivo não encontrado: " + path;
    return 0;
  }
  try {
    SQLite::Database d(path, SQLite::OPEN_READONLY);
    // Waits up to two seconds on another connection's lock before the query fails.
    d.setBusyTimeout(2000);
    SQLite::Statement q(d, "SELECT COUNT(*) FROM leads");
    q.executeStep();
    return q.getColumn(0).getInt64();
  } catch (const std::exception& e) {
    error = e.what();
    return 0;
  }
}

}  // namespace db
