// The calendar: events per user with their access rules, and the sync of each user's
// events into the primary calendar of a connected Google account (OAuth 2.0 with PKCE,
// Calendar API v3 over core/http).
#pragma once
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app/access.h"
#include "core/result.h"
#include "store/calendar.h"

namespace calendar {

// Who is asking: the access rules' viewer record (a missing role counts as member, a
// missing company as company 1).
using Viewer = crm_app::Viewer;

// ------------------------------------------------------------------ dates

// A start or end as the calendar accepts it: "YYYY-MM-DD" or "YYYY-MM-DDTHH:MM[:SS]"
// with an optional "Z" or "±HH:MM", every part in range (no 30 February, no 25:61).
struct When {
  int year = 0, month = 0, day = 0;
  bool has_time = false;
  int hour = 0, minute = 0, second = 0;
  bool has_offset = false;
  int offset_minutes = 0;  // east of UTC
};
std::optional<When> parse_when(const std::string& text);
// Seconds since the epoch; a time without an offset (and a plain date, at midnight) is
// read in the zone Google is told, America/Sao_Paulo.
long long instant_of(const When& w);
// The text as Google takes a date-time: seconds always written ("…T10:00" → "…T10:00:00").
std::string full_date_time(const std::string& text);
// The day after a "YYYY-MM-DD" date.
std::string next_day(const std::string& date);

// ------------------------------------------------------------------ events

// An answer of the event operations: `status` and `error` as the route answers them.
struct Outcome {
  int status = 200;
  std::string error;        // empty on success
  long long id = 0;         // the new event's id (create)
  std::string google;       // "ok" or "falhou"; empty when the owner has no connection
};

// The event as the page reads it (id, title, start, end, allDay, color, extendedProps).
nlohmann::json event_json(const crm_db::CalendarEvent& e);

// The viewer's events, or those of `user_id` for an admin of the same company or a
// superadmin, whose start lies between `start` and `end` (texts); nothing matches
// without both.
std::vector<crm_db::CalendarEvent> list_events(const Viewer& v, const std::string& start, const std::string& end,
                                               std::optional<long long> user_id);

// Event access for change and delete: 404 "Evento não encontrado" when `e` is none, 403
// "Sem permissão" unless the viewer is a superadmin, or of the event's company and its
// admin or owner. Answers the refusal, or none when access is granted.
std::optional<Outcome> _assert_cal_access(const Viewer& v, const std::optional<crm_db::CalendarEvent>& e);

// Creates the viewer's event from the page's JSON object, then its copy in the
// viewer's Google calendar. Bad input answers 400 with the reason and writes nothing.
Outcome create_event(const Viewer& v, const nlohmann::json& body);
// Changes the event: absent fields (and an empty title) keep their stored values; the
// merged values are checked as on create. The Google copy is replaced through the
// owner's connection.
Outcome change_event(const Viewer& v, long long event_id, const nlohmann::json& body);
// Deletes the event and its Google copy (through the owner's connection).
Outcome delete_event(const Viewer& v, long long event_id);

// The lead's upcoming events (today on) of the viewer's company, soonest first; none
// when the viewer may not open the lead.
std::vector<crm_db::CalendarEvent> lead_events(const Viewer& v, long long lead_id);
// The next upcoming event of each lead of the project, as the board's cards show it.
std::map<long long, crm_db::CalendarEvent> next_lead_events(long long project_id);
// The card's words for an upcoming event, on the calendar's clock: "Reunião hoje 14:00",
// "Reunião amanhã", "Reunião sex 14:00" within the week, else "Reunião 12/03 14:00".
std::string meeting_label(const crm_db::CalendarEvent& e);

// ------------------------------------------------------------------ Google

// The page's values for the Google box.
struct GoogleState {
  bool configured = false;    // GOOGLE_CLIENT_ID and GOOGLE_CLIENT_SECRET both set
  std::string email;          // the connected calendar's e-mail; empty when not connected
};
GoogleState google_state(long long user_id);

// The callback address registered with Google: GOOGLE_REDIRECT_URI, or else
// `fallback` (the frame's own address for the running server).
std::string redirect_uri(const std::string& fallback);

// Starts a connection: the consent address to send the browser to, or the error notice.
core::Result<std::string> begin_connect(long long user_id, const std::string& redirect);

// What the callback's query carried.
struct Callback {
  std::string state;
  std::string code;
  std::string error;  // set when the user refused consent
};
// Finishes a connection; answers the notice ({category, message}) for the page.
std::pair<std::string, std::string> finish_connect(long long user_id, const Callback& cb);

// Forgets the user's connection (the grant stays at Google).
void disconnect(long long user_id);

// Imports the next 50 events of the viewer's primary Google calendar.
struct Imported {
  int status = 200;
  std::string error;
  int count = 0;
};
Imported import_upcoming(const Viewer& v);

// ------------------------------------------------------------------ pending connections

// The process-wide map of started connections (state → verifier, user, time), under one
// mutex. Entries older than 900 s are refused and purged; a user keeps at most 5.
struct Pending {
  std::string verifier;
  long long user_id = 0;
  long long created = 0;  // Unix seconds
  std::string redirect;
};
inline constexpr long long k_pending_ttl_s = 900;
inline constexpr size_t k_pending_per_user = 5;
// Stores a new entry for the user under a fresh random state, which it answers.
std::string _pending_put(long long user_id, const std::string& verifier, const std::string& redirect);
// Takes the entry out; none when unknown or stale.
std::optional<Pending> _pending_take(const std::string& state);
size_t _pending_size();

// A code verifier of 64 random bytes as 86 URL-safe characters, and its S256 challenge.
std::string make_verifier();
std::string s256_challenge(const std::string& verifier);

}  // namespace calendar
