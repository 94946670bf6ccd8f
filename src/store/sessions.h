// Server-side records of signed-in sessions (table web_sessions): the cookie carries only
// the record's id, so deleting the row signs that cookie out wherever it is.
#pragma once
#include <optional>
#include <string>

namespace crm_db {

// Rows unused for longer than this are pruned: a session cookie is valid for 30 days after
// it was last issued, so no live cookie loses its row.
inline constexpr int k_web_session_days = 30;

// What one indexed read tells about a session record and its user.
struct WebSession {
  long long user_id = 0;
  std::string role;
  std::string name;
  long long company_id = 1;       // 1 when the user has none, as sign-in stores it
  bool active = false;            // crm_users.active
  std::string company_status;     // empty when the company is missing
  bool needs_touch = false;       // last_seen is old enough to be written again
};

// The operations below throw on store failures (callers must tell a failure from "no
// such session" and sign the request out either way).

// A new record for the user: 32 random bytes in URL-safe base64 (43 characters). Rows
// unused for longer than k_web_session_days are pruned first.
std::string create_web_session(long long user_id);
// The record joined with its user and the user's company, or none when the id is unknown
// or its user no longer exists.
std::optional<WebSession> find_web_session(const std::string& sid);
// Records that the session was used now.
void touch_web_session(const std::string& sid);
// Removes the record; an unknown id changes nothing.
void delete_web_session(const std::string& sid);

}  // namespace crm_db
