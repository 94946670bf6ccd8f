/*
 * Stores quick replies per company in a table that the local connect() creates when missing, so
 * each operation works on a new database. Every query carries the company id, which keeps one
 * company from reading or changing another's rows.
 */
#include "store/quick_replies.h"

#include "store/schema.h"

namespace quick_replies {

namespace {
core::sql::Conn connect() {
  auto c = store::connect();
  // save() names this UNIQUE pair as its conflict target; without it SQLite rejects the upsert.
  c.db().exec(
      "CREATE TABLE IF NOT EXISTS quick_replies (id INTEGER PRIMARY KEY AUTOINCREMENT, company_id INTEGER NOT NULL,"
      " atalho TEXT NOT NULL, texto TEXT NOT NULL, created_at TEXT DEFAULT (datetime('now')),"
      " UNIQUE (company_id, atalho))");
  return c;
}
}  // namespace

std::vector<QuickReply> of_company(long long company_id) {
  auto c = connect();
  return core::sql::query_all(
      c, "SELECT id, atalho, texto FROM quick_replies WHERE company_id = ? ORDER BY atalho",
      [](SQLite::Statement& q) {
        return QuickReply{q.getColumn(0).getInt64(), q.getColumn(1).getString(), q.getColumn(2).getString()};
      },
      company_id);
}

long long save(long long company_id, const std::string& atalho, const std::string& texto) {
  auto c = connect();
  core::sql::Tx tx(c);
  core::sql::exec(c,
                  "INSERT INTO quick_replies (company_id, atalho, texto) VALUES (?, ?, ?)"
                  " ON CONFLICT (company_id, atalho) DO UPDATE SET texto = excluded.texto",
                  company_id, atalho, texto);
  // Read back by key, since SQLite's last insert rowid does not change when the upsert takes the
  // update path. An updated row keeps its id.
  const long long id =
      core::sql::query_value<long long>(c, "SELECT id FROM quick_replies WHERE company_id = ? AND atalho = ?",
                                        company_id, atalho)
          .value_or(0);
  tx.commit();
  return id;
}

bool remove(long long company_id, long long id) {
  auto c = connect();
  core::sql::Tx tx(c);
  // An id of another company matches nothing and answers false.
  const bool gone = core::sql::exec(c, "DELETE FROM quick_replies WHERE id = ? AND company_id = ?", id, company_id) > 0;
  tx.commit();
  return gone;
}

}  // namespace quick_replies
