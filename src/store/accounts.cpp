/*
 * Reads users and companies out of the store and prepares the account that the local mode runs
 * under. Each public function opens its own connection, and rows become records through two
 * readers that look columns up by name. Sign-in and the owner's set-up turn a store failure into a
 * logged "none", while the company read lets the exception through, so there "none" means only an
 * unknown id.
 */
#include "store/accounts.h"

#include <fmt/format.h>

#include "core/crypto.h"
#include "core/log.h"
#include "core/sqlite.h"
#include "store/crm_db.h"

namespace crm_db {
namespace {

// Must name every column that read_user asks for. The password hash is left out on purpose:
// verify_user, which alone needs it, adds it to its own query.
constexpr const char* k_user_columns = "id, name, email, role, active, company_id, avatar, created_at, updated_at";

// Columns are found by name, not position, so verify_user can put password_hash in front of the
// list without shifting anything.
User read_user(SQLite::Statement& q) {
  User u;
  u.id = core::sql::integer(q, "id");
  u.name = core::sql::text(q, "name");
  u.email = core::sql::text(q, "email");
  u.role = core::sql::text(q, "role");
  u.active = core::sql::integer(q, "active") != 0;
  u.company_id = core::sql::integer(q, "company_id", 1);
  u.avatar = core::sql::text(q, "avatar");
  u.created_at = core::sql::text(q, "created_at");
  u.updated_at = core::sql::text(q, "updated_at");
  return u;
}

Company read_company(SQLite::Statement& q) {
  Company co;
  co.id = core::sql::integer(q, "id");
  co.name = core::sql::text(q, "name");
  co.email = core::sql::text(q, "email");
  co.plan = core::sql::text(q, "plan");
  co.status = core::sql::text(q, "status");
  co.max_users = core::sql::integer(q, "max_users");
  co.max_projects = core::sql::integer(q, "max_projects");
  co.created_at = core::sql::text(q, "created_at");
  co.approved_at = core::sql::text(q, "approved_at");
  return co;
}

}  // namespace

// An unknown address, a deactivated user, a wrong password and a store failure all give the same
// empty answer; only the last one leaves a line in the log.
std::optional<User> verify_user(const std::string& email, const std::string& password) {
  try {
    auto c = get_conn();
    auto q = c.prepare(fmt::format("SELECT password_hash, {} FROM crm_users WHERE email = ? AND active = 1",
                                   k_user_columns));
    q->bind(1, email);
    if (!q->executeStep()) {
      // Same cost as a real check, so the answer time does not tell which addresses exist.
      _verify_hash(password, "pbkdf2:00000000000000000000000000000000:");
      return std::nullopt;
    }
    if (!_verify_hash(password, core::sql::text(*q, "password_hash"))) return std::nullopt;
    // The statement still stands on the row whose hash was just checked, so the record belongs to
    // that same row and no second query is needed.
    return read_user(*q);
  } catch (const std::exception& e) {
    core::log(fmt::format("[crm_db] erro: {}", e.what()));
    return std::nullopt;
  }
}

std::optional<User> ensure_local_owner(const std::string& name, const std::string& email,
                                       const std::string& company_name) {
  try {
    auto c = get_conn();
    // The CASE ranks roles before ids: with a member 2, a superadmin 3 and an admin 7, the ranks
    // are 2, 1 and 0, and user 7 is answered. On later starts this is normally the whole work.
    if (auto first = core::sql::query_one(
            c,
            fmt::format("SELECT {} FROM crm_users WHERE active = 1 ORDER BY "
                        "CASE role WHEN 'admin' THEN 0 WHEN 'superadmin' THEN 1 ELSE 2 END, id LIMIT 1",
                        k_user_columns),
            read_user))
      return first;
    {
      // The inner block ends the transaction before create_user, which is not handed this
      // connection: a write lock still held here would block a write made through another one.
      core::sql::Tx tx(c);
      core::sql::exec(c,
                      "INSERT INTO companies (id, name, email, plan, status) "
                      "SELECT 1, ?, '', 'local', 'active' WHERE NOT EXISTS (SELECT 1 FROM companies WHERE id = 1)",
                      company_name);
      // The seed's product name is no company's: the desktop's first start names the company
      // as it names its project, so the settings, the board and the snapshots agree.
      core::sql::exec(c, "UPDATE companies SET name = ? WHERE id = 1 AND plan = 'system' AND name = ?", company_name,
                      k_seed_company_name);
      // Must come after the rename, which looks for plan 'system'. The other way round the plan
      // would already be 'local' and the seeded name would stay.
      core::sql::exec(c, "UPDATE companies SET status = 'active', plan = 'local' WHERE id = 1");
      tx.commit();
    }
    // A second caller racing this one fails here on the taken e-mail; both read it below.
    create_user(name, email, core::random_hex(16), "admin", 1);
    return core::sql::query_one(c, fmt::format("SELECT {} FROM crm_users WHERE email = ?", k_user_columns),
                                read_user, email);
  } catch (const std::exception& e) {
    core::log(fmt::format("[crm_db] erro ao preparar o proprietário local: {}", e.what()));
    return std::nullopt;
  }
}

std::optional<Company> get_company(long long company_id) {
  auto c = get_conn();
  return core::sql::query_one(c,
                              "SELECT id, name, email, plan, status, max_users, max_projects, created_at, approved_at "
                              "FROM companies WHERE id = ?",
                              read_company, company_id);
}

}  // namespace crm_db
