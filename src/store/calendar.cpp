/*
 * Reads and writes calendar events, each user's Google token row, and the small user and lead
 * lookups an event needs. Event reads share one SELECT and one row reader, so a column added to
 * one must be added to the other under the same name. Single inserts and the import share one
 * insert helper that works on the caller's connection, which lets the import run it inside its own
 * transaction. Empty Google ids are stored as NULL, and the import goes by that to find the copies
 * a user already has. Date bounds are compared as text, so callers must pass them in the format
 * the rows hold.
 */
#include "store/calendar.h"

#include <set>

#include "core/sqlite.h"
#include "store/crm_db.h"

namespace crm_db {
namespace {

using core::sql::integer;
using core::sql::optional_integer;
using core::sql::text;

// Ends in a space so that callers append their WHERE directly. The LEFT JOINs keep an event whose
// owner or lead row is gone. A lead with an empty name shows its phone, and a missing lead gives
// an empty text.
constexpr const char* k_event_select =
    "SELECT e.id, e.user_id, e.company_id, e.title, e.description, e.location, e.start_time, e.end_time, "
    "e.all_day, e.color, e.attendees, e.meeting_link, e.google_event_id, e.google_cal_id, e.lead_id, "
    "e.created_at, e.updated_at, COALESCE(u.name, '') AS owner_name, "
    "COALESCE(NULLIF(l.name, ''), l.phone, '') AS lead_name, l.project_id AS lead_project_id "
    "FROM calendar_events e LEFT JOIN crm_users u ON u.id = e.user_id LEFT JOIN leads l ON l.id = e.lead_id ";

// Looks columns up by name, so it fits the queries built on k_event_select, whose aliases it
// needs.
CalendarEvent read_event(SQLite::Statement& q) {
  CalendarEvent e;
  e.id = integer(q, "id");
  e.user_id = integer(q, "user_id");
  e.company_id = integer(q, "company_id", 1);
  e.title = text(q, "title");
  e.description = text(q, "description");
  e.location = text(q, "location");
  e.start_time = text(q, "start_time");
  e.end_time = text(q, "end_time");
  e.all_day = integer(q, "all_day") != 0;
  e.color = text(q, "color");
  e.attendees = text(q, "attendees");
  // An empty text is not valid JSON; the empty list keeps the field parseable.
  if (e.attendees.empty()) e.attendees = "[]";
  e.meeting_link = text(q, "meeting_link");
  e.google_event_id = text(q, "google_event_id");
  e.google_cal_id = text(q, "google_cal_id");
  e.lead_id = optional_integer(q, "lead_id");
  e.created_at = text(q, "created_at");
  e.updated_at = text(q, "updated_at");
  e.owner_name = text(q, "owner_name");
  e.lead_name = text(q, "lead_name");
  // Empty both when the lead is gone and when a living lead has no project, so the check below
  // also asks for an empty name: a lead with a phone but no project keeps its link.
  e.lead_project_id = optional_integer(q, "lead_project_id");
  // A lead deleted since keeps no name and no link.
  if (e.lead_id && !e.lead_project_id && e.lead_name.empty()) e.lead_id.reset();
  return e;
}

// Turns an empty text into none, which is bound as NULL. The Google id columns then hold NULL for
// "not in Google", and COALESCE can fall back to the stored refresh token.
std::optional<std::string> nonempty(const std::string& s) {
  if (s.empty()) return std::nullopt;
  return s;
}

// The fourteen placeholders follow the column order, and insert_on must bind in that same order.
// The id and both timestamps are left to the table.
constexpr const char* k_insert =
    "INSERT INTO calendar_events (user_id, company_id, title, description, location, start_time, end_time, "
    "all_day, color, attendees, meeting_link, google_event_id, google_cal_id, lead_id) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

long long insert_on(core::sql::Conn& c, const CalendarEvent& e) {
  core::sql::exec(c, k_insert, e.user_id, e.company_id, e.title, e.description, e.location, e.start_time,
                  e.end_time, e.all_day, e.color, e.attendees, e.meeting_link, nonempty(e.google_event_id),
                  nonempty(e.google_cal_id), e.lead_id);
  // SQLite keeps this value per connection, so it must be read on the connection that inserted,
  // before its next insert.
  return c.db().getLastInsertRowid();
}

}  // namespace

// The company is bound twice: once for the NULL test that switches the filter off, once for the
// comparison. As text, a longer value sorts after its own prefix: an `end` of "2024-05-31" takes
// in an all-day event of that day but leaves out "2024-05-31T09:00".
std::vector<CalendarEvent> list_events(long long user_id, std::optional<long long> company_id,
                                       const std::string& start, const std::string& end) {
  auto c = get_conn();
  return core::sql::query_all(c,
                              std::string(k_event_select) +
                                  "WHERE e.user_id = ? AND (? IS NULL OR e.company_id = ?) "
                                  "AND e.start_time >= ? AND e.start_time <= ? ORDER BY e.start_time, e.id",
                              read_event, user_id, company_id, company_id, start, end);
}

// Neither user nor company takes part in the lookup; a caller that cares compares them on the
// returned event.
std::optional<CalendarEvent> find_event(long long event_id) {
  auto c = get_conn();
  return core::sql::query_one(c, std::string(k_event_select) + "WHERE e.id = ?", read_event, event_id);
}

long long insert_event(const CalendarEvent& e) {
  auto c = get_conn();
  return insert_on(c, e);
}

// Overwrites all the listed columns, so pass a complete event, normally one read first: a field
// left at its default replaces the stored value. Owner, company and Google ids are not written
// here.
bool update_event(const CalendarEvent& e) {
  auto c = get_conn();
  return core::sql::exec(c,
                         "UPDATE calendar_events SET title = ?, description = ?, location = ?, start_time = ?, "
                         "end_time = ?, all_day = ?, color = ?, attendees = ?, meeting_link = ?, lead_id = ?, "
                         "updated_at = datetime('now') WHERE id = ?",
                         e.title, e.description, e.location, e.start_time, e.end_time, e.all_day, e.color,
                         e.attendees, e.meeting_link, e.lead_id, e.id) > 0;
}

// Empty ids clear the link by storing NULL. updated_at stays as it was.
void set_google_ids(long long event_id, const std::string& google_event_id, const std::string& google_cal_id) {
  auto c = get_conn();
  core::sql::exec(c, "UPDATE calendar_events SET google_event_id = ?, google_cal_id = ? WHERE id = ?",
                  nonempty(google_event_id), nonempty(google_cal_id), event_id);
}

bool delete_event(long long event_id) {
  auto c = get_conn();
  return core::sql::exec(c, "DELETE FROM calendar_events WHERE id = ?", event_id) > 0;
}

int import_events(long long user_id, const std::vector<CalendarEvent>& events) {
  auto c = get_conn();
  core::sql::Tx tx(c);
  // Starts with the ids the user already has and grows with the list, so one test catches both
  // kinds of repeat.
  std::set<std::string> held;
  core::sql::query_each(
      c, "SELECT google_event_id FROM calendar_events WHERE user_id = ? AND google_event_id IS NOT NULL",
      [&](SQLite::Statement& q) { held.insert(q.getColumn(0).getString()); }, user_id);
  int added = 0;
  for (const auto& e : events) {
    // insert() reports false for an id already in the set. With "a" stored and the list a, b, b
    // and one without an id, a single event is added.
    if (e.google_event_id.empty() || !held.insert(e.google_event_id).second) continue;
    // The owner is forced to the importing user, whatever the event says; its company_id is stored
    // as given.
    CalendarEvent row = e;
    row.user_id = user_id;
    insert_on(c, row);
    ++added;
  }
  tx.commit();
  return added;
}

std::optional<GoogleToken> find_google_token(long long user_id) {
  auto c = get_conn();
  return core::sql::query_one(
      c,
      "SELECT user_id, access_token, refresh_token, token_expiry, calendar_email FROM google_calendar_tokens "
      "WHERE user_id = ?",
      [](SQLite::Statement& q) {
        GoogleToken t;
        t.user_id = integer(q, "user_id");
        t.access_token = text(q, "access_token");
        t.refresh_token = text(q, "refresh_token");
        // NULL stays none, so an unknown expiry is distinct from an empty text.
        if (!q.getColumn("token_expiry").isNull()) t.token_expiry = text(q, "token_expiry");
        t.calendar_email = text(q, "calendar_email");
        return t;
      },
      user_id);
}

// The conflict clause needs user_id to be unique in the table. A replacement overwrites the
// refresh token even with an empty one; update_google_access is the call that keeps it.
void save_google_token(const GoogleToken& t) {
  auto c = get_conn();
  core::sql::exec(c,
                  "INSERT INTO google_calendar_tokens (user_id, access_token, refresh_token, token_expiry, "
                  "calendar_email) VALUES (?, ?, ?, ?, ?) ON CONFLICT(user_id) DO UPDATE SET "
                  "access_token = excluded.access_token, refresh_token = excluded.refresh_token, "
                  "token_expiry = excluded.token_expiry, calendar_email = excluded.calendar_email, "
                  "updated_at = datetime('now')",
                  t.user_id, t.access_token, t.refresh_token, t.token_expiry, t.calendar_email);
}

// An empty new_refresh_token is bound as NULL, so COALESCE picks the stored one. An expiry of
// none, by contrast, overwrites the stored expiry with NULL.
void update_google_access(long long user_id, const std::string& access_token,
                          const std::optional<std::string>& token_expiry, const std::string& new_refresh_token) {
  auto c = get_conn();
  core::sql::exec(c,
                  "UPDATE google_calendar_tokens SET access_token = ?, token_expiry = ?, "
                  "refresh_token = COALESCE(?, refresh_token), updated_at = datetime('now') WHERE user_id = ?",
                  access_token, token_expiry, nonempty(new_refresh_token), user_id);
}

bool delete_google_token(long long user_id) {
  auto c = get_conn();
  return core::sql::exec(c, "DELETE FROM google_calendar_tokens WHERE user_id = ?", user_id) > 0;
}

std::vector<TeamMember> active_company_users(long long company_id) {
  auto c = get_conn();
  return core::sql::query_all(
      c, "SELECT id, name, email FROM crm_users WHERE company_id = ? AND active = 1 ORDER BY name, id",
      [](SQLite::Statement& q) { return TeamMember{integer(q, "id"), text(q, "name"), text(q, "email")}; },
      company_id);
}

// No result means no such lead; a result without project_id means the lead belongs to no project.
std::optional<LeadRef> find_lead_ref(long long lead_id) {
  auto c = get_conn();
  return core::sql::query_one(
      c, "SELECT id, COALESCE(NULLIF(name, ''), phone) AS name, project_id FROM leads WHERE id = ?",
      [](SQLite::Statement& q) { return LeadRef{integer(q, "id"), text(q, "name"), optional_integer(q, "project_id")}; },
      lead_id);
}

// Goes by the project the lead is in now, so a lead that moves takes its events along. The
// condition on the lead also drops events whose lead row is gone.
std::vector<CalendarEvent> project_lead_events(long long project_id, const std::string& from) {
  auto c = get_conn();
  return core::sql::query_all(
      c,
      std::string(k_event_select) +
          // From the coming events to their leads ("+" keeps the planner off the project's
          // leads index, which walked every lead of the project: 10 ms at 100,000).
          "WHERE +l.project_id = ? AND e.lead_id IS NOT NULL AND e.start_time >= ? ORDER BY e.start_time, e.id",
      read_event, project_id, from);
}

// With a `from` of "2024-05-10T12:00", an all-day event stored as "2024-05-10" sorts before it and
// is left out. SQLite reads a negative limit as no limit.
std::vector<CalendarEvent> lead_events(long long lead_id, const std::string& from, int limit) {
  auto c = get_conn();
  return core::sql::query_all(
      c, std::string(k_event_select) + "WHERE e.lead_id = ? AND e.start_time >= ? ORDER BY e.start_time, e.id LIMIT ?",
      read_event, lead_id, from, limit);
}

}  // namespace crm_db
