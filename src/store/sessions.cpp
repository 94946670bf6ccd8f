/*
 * Keeps the sign-in records in web_sessions, one row per session id. A sign-in inserts a row,
 * lookups join it with the user and company, and needs_touch in the result tells the caller when
 * the separate last_seen write is due. Lookups themselves write nothing.
 */
#include "store/sessions.h"

#include <fmt/format.h>

#include "core/crypto.h"
#include "store/schema.h"

namespace crm_db {
namespace {

// last_seen is written at most this often, so that reading a session is not a write on
// every request; pruning waits this much longer than the cookie's life to make up for it.
constexpr int k_touch_every_minutes = 60;

}  // namespace

std::string create_web_session(long long user_id) {
  std::string sid = core::base64url_encode(core::random_bytes(32));
  auto c = store::connect();
  core::sql::Tx tx(c);
  // With 30 days and 60 minutes, a row last used on day 0 at 10:00 is pruned by a sign-in after
  // 11:00 on day 30. A row never touched is aged by created_at.
  static const std::string prune = fmt::format(
      "DELETE FROM web_sessions WHERE COALESCE(last_seen, created_at) < datetime('now', '-{} days', '-{} minutes')",
      k_web_session_days, k_touch_every_minutes);
  core::sql::exec(c, prune);
  core::sql::exec(c, "INSERT INTO web_sessions (sid, user_id, last_seen) VALUES (?, ?, datetime('now'))", sid,
                  user_id);
  tx.commit();
  return sid;
}

std::optional<WebSession> find_web_session(const std::string& sid) {
  auto c = store::connect();
  // The LEFT JOIN keeps a session whose company is missing, and inactive users are returned too,
  // so the caller must check active and company_status. A row with neither time compares as '',
  // which sorts before every date and so asks for a touch.
  static const std::string sql = fmt::format(
      "SELECT s.user_id, u.role, u.name, COALESCE(u.company_id, 1), u.active, COALESCE(co.status, ''),"
      " COALESCE(s.last_seen, s.created_at, '') < datetime('now', '-{} minutes')"
      " FROM web_sessions s JOIN crm_users u ON u.id = s.user_id"
      " LEFT JOIN companies co ON co.id = COALESCE(u.company_id, 1)"
      " WHERE s.sid = ?",
      k_touch_every_minutes);
  return core::sql::query_one(
      c, sql,
      [](SQLite::Statement& q) {
        // Read by position: the indexes must follow the order of the SELECT list.
        WebSession w;
        w.user_id = q.getColumn(0).getInt64();
        w.role = q.getColumn(1).getString();
        w.name = q.getColumn(2).getString();
        w.company_id = q.getColumn(3).getInt64();
        w.active = q.getColumn(4).getInt64() != 0;
        w.company_status = q.getColumn(5).getString();
        w.needs_touch = q.getColumn(6).getInt() != 0;
        return w;
      },
      sid);
}

void touch_web_session(const std::string& sid) {
  auto c = store::connect();
  core::sql::exec(c, "UPDATE web_sessions SET last_seen = datetime('now') WHERE sid = ?", sid);
}

void delete_web_session(const std::string& sid) {
  auto c = store::connect();
  core::sql::exec(c, "DELETE FROM web_sessions WHERE sid = ?", sid);
}

}  // namespace crm_db
