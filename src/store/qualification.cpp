/*
 * Keeps a lead's qualification progress in conversations and its fit score in leads. Progress
 * moves by compare-and-set on spin_q: a caller names the question it read, and the update applies
 * only if the row is still there. Each function takes its own connection, so nothing but the row
 * links a read, an advance and a restore.
 */
#include "store/qualification.h"

#include "core/sqlite.h"
#include "store/db.h"

namespace db {

// Should a lead have several rows, the highest id wins. NULL columns read as idle and 0.
std::optional<Conversation> get_conversation(long long lead_id) {
  auto c = get_conn();
  return core::sql::query_one(
      c,
      "SELECT COALESCE(state, 'idle') AS state, COALESCE(spin_q, 0) AS spin_q, COALESCE(bant_score, 0) AS bant_score"
      " FROM conversations WHERE lead_id = ? ORDER BY id DESC LIMIT 1",
      [](SQLite::Statement& q) {
        return Conversation{q.getColumn("state").getString(), q.getColumn("spin_q").getInt64(),
                            q.getColumn("bant_score").getInt64()};
      },
      lead_id);
}

void replace_conversation(long long lead_id, const Conversation& v) {
  auto c = get_conn();
  // Without the transaction, a failed insert would leave the lead with no row.
  core::sql::Tx tx(c);
  core::sql::exec(c, "DELETE FROM conversations WHERE lead_id = ?", lead_id);
  core::sql::exec(c,
                  "INSERT INTO conversations (lead_id, state, spin_q, bant_score, updated_at)"
                  " VALUES (?, ?, ?, ?, datetime('now'))",
                  lead_id, v.state, v.spin_q, v.bant_score);
  tx.commit();
}

// With the row at 2, two calls with from_q 2 that write 3 give one true and one false, as the
// second no longer matches. `to` must change spin_q or leave qualificando, or both would match.
bool advance_conversation(long long lead_id, long long from_q, const Conversation& to) {
  auto c = get_conn();
  return core::sql::exec(c,
                         "UPDATE conversations SET state = ?, spin_q = ?, bant_score = ?, updated_at = datetime('now')"
                         " WHERE lead_id = ? AND state = 'qualificando' AND COALESCE(spin_q, 0) = ?",
                         to.state, to.spin_q, to.bant_score, lead_id, from_q) > 0;
}

// at_q is the spin_q the advance wrote, so a row that has since moved to another question stays
// untouched.
void restore_conversation(long long lead_id, long long at_q, const Conversation& back) {
  auto c = get_conn();
  core::sql::exec(c,
                  "UPDATE conversations SET state = ?, spin_q = ?, bant_score = ?, updated_at = datetime('now')"
                  " WHERE lead_id = ? AND spin_q = ?",
                  back.state, back.spin_q, back.bant_score, lead_id, at_q);
}

void set_fit_score(long long lead_id, long long score) {
  auto c = get_conn();
  core::sql::exec(c, "UPDATE leads SET fit_score = ? WHERE id = ?", score, lead_id);
}

}  // namespace db
