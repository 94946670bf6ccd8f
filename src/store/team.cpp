/*
 * Reads and changes the users behind the team page, their project memberships and their requests
 * to join a project. The lists are read whole and put together in memory, while the changes are
 * mostly single SQL statements whose WHERE or ON CONFLICT clause decides if anything happens.
 * Toggling, deleting and approving take several statements, so they run in a transaction, and a
 * return before its commit keeps nothing. User rows share one column list and one reader, and a
 * deletion first asks the schema's foreign keys what else points at the user.
 */
#include "store/team.h"

#include <map>
#include <set>

#include <fmt/format.h>

#include "core/sqlite.h"
#include "store/crm_db.h"
#include "store/error.h"
#include "store/schema.h"

namespace crm_db {
namespace {

using core::sql::integer;
using core::sql::optional_integer;
using core::sql::text;

// The columns read_user looks up, by name: a field added there needs its column here. The prefix
// obliges each query using the list to alias crm_users as u. The password hash is not among them,
// so a User read through this list carries none.
constexpr const char* k_user_columns =
    "u.id, u.name, u.email, u.role, u.active, u.company_id, u.avatar, u.created_at, u.updated_at";

User read_user(SQLite::Statement& q) {
  User u;
  u.id = integer(q, "id");
  u.name = text(q, "name");
  u.email = text(q, "email");
  u.role = text(q, "role");
  // Any non-zero value counts as active.
  u.active = integer(q, "active") != 0;
  u.company_id = integer(q, "company_id", 1);
  u.avatar = text(q, "avatar");
  u.created_at = text(q, "created_at");
  u.updated_at = text(q, "updated_at");
  return u;
}

// The rows left behind when deletion removes the user's own rows.
const std::set<std::string> k_owned_by_user{"crm_project_members", "project_join_requests", "crm_users"};

// How the team page words one kind of row that still points at the user.
std::string reference_words(const std::string& table, const std::string& column, long long n) {
  // Only the owner column gets these words; another column of crm_projects pointing at the user
  // falls through to the general sentence at the end, which names the table and gives no count.
  if (table == "crm_projects" && column == "owner_id")
    return n == 1 ? "é o criador de 1 projeto" : fmt::format("é o criador de {} projetos", n);
  if (table == "calendar_events")
    return n == 1 ? "tem 1 evento na agenda" : fmt::format("tem {} eventos na agenda", n);
  if (table == "google_calendar_tokens") return "tem a Agenda Google conectada";
  return fmt::format("ainda tem registros em {}", table);
}

// Why the user cannot be deleted (empty when nothing else points at it), read from the
// schema's foreign keys so that a table added later is counted too.
std::string references_of(core::sql::Conn& c, long long user_id) {
  std::vector<std::string> parts;
  // The tables in k_owned_by_user are handed over as the exceptions, since delete_user removes
  // those rows itself and they must not block it.
  for (const auto& fk : store::references_to(c, "crm_users", k_owned_by_user)) {
    // Identifiers cannot be bound as parameters, so table and column are quoted into the text,
    // while the user id is bound. Each foreign key costs one count, so a table with two columns
    // pointing at users is counted once per column.
    const long long n = core::sql::query_value<long long>(
                            c, fmt::format("SELECT COUNT(*) FROM {} WHERE {} = ?", store::quote_ident(fk.table),
                                           store::quote_ident(fk.column)),
                            user_id)
                            .value_or(0);
    if (n > 0) parts.push_back(reference_words(fk.table, fk.column, n));
  }
  std::string out;
  // Joins the parts as a Portuguese list: the first has nothing before it, the last " e " and
  // those between ", ". Three parts a, b, c give "a, b e c"; two give "a e b"; none leaves the
  // text empty, which delete_user takes as permission to go on.
  for (size_t i = 0; i < parts.size(); ++i)
    out += (i == 0 ? "" : i + 1 == parts.size() ? " e " : ", ") + parts[i];
  return out;
}

}  // namespace

// The match is exact, so "Admin" or an empty text is refused. set_member does not call this, so
// the check belongs to its callers.
bool valid_member_role(const std::string& role) { return role == "admin" || role == "member" || role == "viewer"; }

// Takes two queries whatever the number of users: one for the users, one for all memberships,
// which are then handed out through a map by user id.
std::vector<TeamUser> team_users(std::optional<long long> company_id) {
  auto c = store::connect();
  // The LEFT JOIN keeps a user whose company row is gone; an inner join would drop that user from
  // the list.
  const std::string base = fmt::format(
      "SELECT {}, COALESCE(co.name, '') AS company_name FROM crm_users u "
      "LEFT JOIN companies co ON co.id = u.company_id ",
      k_user_columns);
  auto read = [](SQLite::Statement& q) { return TeamUser{read_user(q), text(q, "company_name"), {}}; };
  // The id ends the sort so that users with the same role and name keep a fixed order between
  // calls.
  std::vector<TeamUser> users =
      company_id ? core::sql::query_all(c, base + "WHERE u.company_id = ? ORDER BY u.role, u.name, u.id", read, *company_id)
                 : core::sql::query_all(c, base + "ORDER BY u.role, u.name, u.id", read);
  // Holds pointers into `users`, so the vector must not grow or be reordered from here until the
  // memberships are handed out.
  std::map<long long, TeamUser*> by_id;
  for (auto& u : users) by_id[u.user.id] = &u;
  // Not filtered by company, because a user may belong to projects of any company. The order by
  // project name carries over to each user's list, as rows are appended as they come.
  core::sql::query_each(
      c,
      "SELECT m.user_id, m.project_id, p.name, m.role FROM crm_project_members m "
      "JOIN crm_projects p ON p.id = m.project_id ORDER BY p.name, p.id",
      [&](SQLite::Statement& q) {
        // These columns are read by position, so their order in the SELECT must match: user,
        // project, project name, role.
        auto it = by_id.find(q.getColumn(0).getInt64());
        // A membership of someone outside the requested company.
        if (it == by_id.end()) return;
        it->second->projects.push_back({q.getColumn(1).getInt64(), q.getColumn(2).getString(), q.getColumn(3).getString()});
      });
  return users;
}

std::vector<ProjectRef> team_projects(std::optional<long long> company_id) {
  auto c = store::connect();
  auto read = [](SQLite::Statement& q) {
    return ProjectRef{integer(q, "id"), text(q, "name"), optional_integer(q, "company_id")};
  };
  constexpr const char* base = "SELECT id, name, company_id FROM crm_projects ";
  // A NULL company_id never equals the bound value, so projects without a company appear only in
  // the unfiltered list.
  if (company_id)
    return core::sql::query_all(c, std::string(base) + "WHERE company_id = ? ORDER BY name, id", read, *company_id);
  return core::sql::query_all(c, std::string(base) + "ORDER BY name, id", read);
}

std::optional<User> find_user(long long user_id) {
  auto c = store::connect();
  return core::sql::query_one(c, fmt::format("SELECT {} FROM crm_users u WHERE u.id = ?", k_user_columns), read_user,
                              user_id);
}

std::optional<bool> toggle_user_active(long long user_id) {
  auto c = store::connect();
  core::sql::Tx tx(c);
  // The new state is computed inside the UPDATE, not from a value read earlier, so two toggles in
  // a row cancel out instead of both writing the same state. A NULL or any value other than 1
  // becomes 1.
  if (core::sql::exec(c,
                      "UPDATE crm_users SET active = CASE WHEN active = 1 THEN 0 ELSE 1 END, "
                      "updated_at = datetime('now') WHERE id = ?",
                      user_id) == 0)
    return std::nullopt;
  // Read before the commit, so the answer is the state this call wrote and not one set by a later
  // toggle.
  auto now_active = core::sql::query_value<long long>(c, "SELECT active FROM crm_users WHERE id = ?", user_id);
  tx.commit();
  return now_active.value_or(0) == 1;
}

bool set_user_password(long long user_id, const std::string& password) {
  // Hashed before connecting, so no connection is held open during the hashing.
  const std::string hash = _hash(password);
  auto c = store::connect();
  return core::sql::exec(c, "UPDATE crm_users SET password_hash = ?, updated_at = datetime('now') WHERE id = ?", hash,
                         user_id) > 0;
}

// Three outcomes: not found, found but refused with a reason, and deleted. The reference check
// shares the transaction with the deletes.
UserDeletion delete_user(long long user_id) {
  auto c = store::connect();
  core::sql::Tx tx(c);
  if (!core::sql::query_value<long long>(c, "SELECT 1 FROM crm_users WHERE id = ?", user_id))
    return {false, false, ""};
  if (std::string why = references_of(c, user_id); !why.empty()) return {false, true, why};
  try {
    // The rows that belong to the user go first and the user last; the other way round, a foreign
    // key on them could reject the deletion.
    core::sql::exec(c, "DELETE FROM crm_project_members WHERE user_id = ?", user_id);
    core::sql::exec(c, "DELETE FROM project_join_requests WHERE user_id = ?", user_id);
    core::sql::exec(c, "DELETE FROM web_sessions WHERE user_id = ?", user_id);
    core::sql::exec(c, "DELETE FROM crm_users WHERE id = ?", user_id);
    tx.commit();
  } catch (const std::exception& e) {
    // A reference the schema does not name (or one written meanwhile): all undone.
    if (core::sql::is_constraint_error(e))
      return {false, true, "ainda é referenciado por outros registros"};
    throw;
  }
  return {true, true, ""};
}

void set_member(long long project_id, long long user_id, const std::string& role) {
  auto c = store::connect();
  // `excluded` is the row that could not be inserted, so the update takes the new role and time.
  // The conflict clause needs a unique index on exactly (project_id, user_id); SQLite rejects the
  // statement without one.
  core::sql::exec(c,
                  "INSERT INTO crm_project_members (project_id, user_id, role, added_at) VALUES (?, ?, ?, datetime('now')) "
                  "ON CONFLICT(project_id, user_id) DO UPDATE SET role = excluded.role, added_at = excluded.added_at",
                  project_id, user_id, role);
}

void remove_member(long long project_id, long long user_id) {
  auto c = store::connect();
  core::sql::exec(c, "DELETE FROM crm_project_members WHERE project_id = ? AND user_id = ?", project_id, user_id);
}

void request_join(long long project_id, long long user_id, const std::string& message) {
  try {
    // Connecting is inside the try as well, so a store that cannot be opened is also silent to the
    // requester.
    auto c = store::connect();
    // DO NOTHING means that asking again neither reopens a rejected request nor replaces the
    // message of a pending one.
    core::sql::exec(c,
                    "INSERT INTO project_join_requests (project_id, user_id, status, message) VALUES (?, ?, 'pending', ?) "
                    "ON CONFLICT(project_id, user_id) DO NOTHING",
                    project_id, user_id, message);
  } catch (const std::exception&) {
    // The same answer for every case, so the requester learns nothing from an error.
  }
}

std::optional<JoinRequestRow> find_join_request(long long request_id) {
  auto c = store::connect();
  // The LEFT JOINs still return the request when its project or user no longer exists, with the
  // fields from that side empty. Both tables have a company_id, hence the aliases the reader looks
  // up.
  return core::sql::query_one(
      c,
      "SELECT r.id, r.project_id, r.user_id, r.status, p.company_id AS project_company_id, "
      "u.company_id AS user_company_id, COALESCE(u.role, '') AS user_role "
      "FROM project_join_requests r LEFT JOIN crm_projects p ON p.id = r.project_id "
      "LEFT JOIN crm_users u ON u.id = r.user_id WHERE r.id = ?",
      [](SQLite::Statement& q) {
        return JoinRequestRow{integer(q, "id"), integer(q, "project_id"), integer(q, "user_id"), text(q, "status"),
                              optional_integer(q, "project_company_id"), optional_integer(q, "user_company_id"),
                              text(q, "user_role")};
      },
      request_id);
}

bool approve_join_request(long long request_id) {
  auto c = store::connect();
  core::sql::Tx tx(c);
  // The status test inside the UPDATE is the guard: of two approvals of one request, the second
  // changes no row and returns false before touching the memberships.
  if (core::sql::exec(c, "UPDATE project_join_requests SET status = 'approved' WHERE id = ? AND status = 'pending'",
                      request_id) == 0)
    return false;
  // Project and user are copied from the request row itself, so the membership cannot differ from
  // what was asked for.
  core::sql::exec(c,
                  "INSERT INTO crm_project_members (project_id, user_id, role) "
                  "SELECT project_id, user_id, 'member' FROM project_join_requests WHERE id = ? "
                  "ON CONFLICT(project_id, user_id) DO NOTHING",
                  request_id);
  tx.commit();
  return true;
}

bool reject_join_request(long long request_id) {
  auto c = store::connect();
  // The same guard as for approving: a request decided once, either way, is not changed here.
  return core::sql::exec(c, "UPDATE project_join_requests SET status = 'rejected' WHERE id = ? AND status = 'pending'",
                         request_id) > 0;
}

}  // namespace crm_db
