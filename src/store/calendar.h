// The calendar's rows: events per user, the Google connection of each user, and the
// leads an event may point at.
#pragma once
#include <optional>
#include <string>
#include <vector>

namespace crm_db {

// Every operation opens its own connection and throws store::Error on a store failure.
// Safe from any thread.

// A row of calendar_events, with the owner's and the lead's names read beside it.
struct CalendarEvent {
  long long id = 0;
  long long user_id = 0;
  long long company_id = 1;
  std::string title;
  std::string description;
  std::string location;
  std::string start_time;  // "YYYY-MM-DD" (all-day) or an ISO date-time, as the page sent it
  std::string end_time;    // all-day events: the day after the last one
  bool all_day = false;
  std::string color = "#7c3aed";
  std::string attendees = "[]";  // a JSON list of e-mail texts
  std::string meeting_link;
  std::string google_event_id;  // empty while the event is not in Google
  std::string google_cal_id;
  std::optional<long long> lead_id;
  std::string owner_name;  // read only
  std::string lead_name;   // read only; empty when the lead is gone
  std::optional<long long> lead_project_id;  // read only
  std::string created_at;
  std::string updated_at;
};

// The events whose start_time lies between `start` and `end` inclusive, compared as
// text, ordered by start. `user_id` picks the owner; `company_id`, when given, must also
// match the event's.
std::vector<CalendarEvent> list_events(long long user_id, std::optional<long long> company_id,
                                       const std::string& start, const std::string& end);

std::optional<CalendarEvent> find_event(long long event_id);

// Inserts the event (id, timestamps and names are ignored) and answers its id.
long long insert_event(const CalendarEvent& e);

// Writes every editable field of the event and sets updated_at to now; false when the
// row is gone.
bool update_event(const CalendarEvent& e);

// Records the event's copy in Google.
void set_google_ids(long long event_id, const std::string& google_event_id, const std::string& google_cal_id);

// Deletes the row; false when it was not there.
bool delete_event(long long event_id);

// Inserts the events (Google copies) in one transaction, leaving out each whose
// google_event_id is already one of the user's own events (or repeats within the list);
// answers how many were inserted.
int import_events(long long user_id, const std::vector<CalendarEvent>& events);

// A row of google_calendar_tokens.
struct GoogleToken {
  long long user_id = 0;
  std::string access_token;
  std::string refresh_token;
  std::optional<std::string> token_expiry;  // ISO text, UTC
  std::string calendar_email;
};

std::optional<GoogleToken> find_google_token(long long user_id);
// Inserts or replaces the user's row (a replacement sets updated_at).
void save_google_token(const GoogleToken& t);
// Writes a renewed access token and its expiry back, and the refresh token when Google
// sent a new one; nothing when the row is gone (a disconnect meanwhile).
void update_google_access(long long user_id, const std::string& access_token,
                          const std::optional<std::string>& token_expiry, const std::string& new_refresh_token);
// Deletes the user's row; false when there was none.
bool delete_google_token(long long user_id);

// The active users of a company for the "Agenda de" choice, ordered by name.
struct TeamMember {
  long long id = 0;
  std::string name;
  std::string email;
};
std::vector<TeamMember> active_company_users(long long company_id);

// A lead an event may name.
struct LeadRef {
  long long id = 0;
  std::string name;  // the lead's name, else its phone
  std::optional<long long> project_id;
};
std::optional<LeadRef> find_lead_ref(long long lead_id);

// The events of the project's leads that start at or after `from` (compared as text),
// soonest first, for the board's cards.
std::vector<CalendarEvent> project_lead_events(long long project_id, const std::string& from);

// The lead's events from `from` on (compared as text), soonest first, at most `limit`.
std::vector<CalendarEvent> lead_events(long long lead_id, const std::string& from, int limit);

}  // namespace crm_db
