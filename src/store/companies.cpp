/*
 * Lists companies with their user and project counts, switches their status and stores their named
 * keys. Reading goes through one shared SELECT that read_row turns into records, and
 * list_companies adds the filter and the order to it. The console listing reuses that result,
 * reverses it and measures every cell before printing, so that the columns line up.
 */
#include "store/companies.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/clock.h"
#include "core/log.h"
#include "core/sqlite.h"
#include "store/schema.h"

namespace crm_db {
namespace {

using core::sql::integer;
using core::sql::text;

// Counting in subqueries gives 0 for a company without users or projects and keeps the two counts
// apart. Deactivated users are counted too. The text ends in a space because list_companies
// appends its clauses directly.
constexpr const char* k_company_sql =
    "SELECT co.id, co.name, co.email, co.plan, co.status, co.max_users, co.max_projects, co.created_at, "
    "co.approved_at, "
    "(SELECT COUNT(DISTINCT u.id) FROM crm_users u WHERE u.company_id = co.id) AS user_count, "
    "(SELECT COUNT(DISTINCT p.id) FROM crm_projects p WHERE p.company_id = co.id) AS project_count "
    "FROM companies co ";

CompanyRow read_row(SQLite::Statement& q) {
  CompanyRow r;
  auto& co = r.company;
  co.id = integer(q, "id");
  co.name = text(q, "name");
  co.email = text(q, "email");
  co.plan = text(q, "plan");
  co.status = text(q, "status");
  co.max_users = integer(q, "max_users");
  co.max_projects = integer(q, "max_projects");
  co.created_at = text(q, "created_at");
  co.approved_at = text(q, "approved_at");
  r.user_count = integer(q, "user_count");
  r.project_count = integer(q, "project_count");
  return r;
}

// Code points, for lining up columns of names with accents.
size_t width(const std::string& s) {
  // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so "São" is four bytes but
  // has width 3.
  return static_cast<size_t>(std::count_if(s.begin(), s.end(), [](char ch) { return (ch & 0xC0) != 0x80; }));
}

// The comparison comes before the subtraction because size_t would wrap around for a text wider
// than the column.
std::string pad(const std::string& s, size_t to) { return s + std::string(to > width(s) ? to - width(s) : 0, ' '); }

}  // namespace

std::vector<CompanyRow> list_companies(bool pending_only) {
  auto c = store::connect();
  return core::sql::query_all(
      c,
      std::string(k_company_sql) + (pending_only ? "WHERE co.status = 'pending' " : "") +
          "ORDER BY co.created_at DESC, co.id DESC",
      read_row);
}

bool activate_company(long long company_id) {
  auto c = store::connect();
  // SQLite counts a matched row as changed even if its values stay the same, so an already active
  // company still answers true and gets a new approved_at.
  return core::sql::exec(c, "UPDATE companies SET status = 'active', approved_at = ? WHERE id = ?",
                         core::utc_sql_now(), company_id) > 0;
}

bool suspend_company(long long company_id) {
  auto c = store::connect();
  return core::sql::exec(c, "UPDATE companies SET status = 'suspended' WHERE id = ?", company_id) > 0;
}

void save_company_key(long long company_id, const std::string& key_name, const std::string& key_value,
                      const std::string& category) {
  auto c = store::connect();
  core::sql::exec(c,
                  "INSERT INTO system_api_keys (company_id, key_name, key_value, category, updated_at) "
                  "VALUES (?, ?, ?, ?, ?) ON CONFLICT(company_id, key_name) DO UPDATE SET "
                  "key_value = excluded.key_value, updated_at = excluded.updated_at",
                  company_id, key_name, key_value, category, core::utc_sql_now());
}

int print_companies(bool pending_only) {
  auto rows = list_companies(pending_only);
  if (rows.empty()) {
    core::log(pending_only ? "Nenhuma empresa pendente." : "Nenhuma empresa.");
    return 0;
  }
  std::reverse(rows.begin(), rows.end());  // oldest first: the queue reads top-down
  // The starting widths are the lengths of the headings ID, NOME, E-MAIL and STATUS, so a column
  // is never narrower than its title.
  size_t wid = 2, wname = 4, wmail = 6, wstatus = 6;
  for (const auto& r : rows) {
    wid = std::max(wid, std::to_string(r.company.id).size());
    wname = std::max(wname, width(r.company.name));
    wmail = std::max(wmail, width(r.company.email));
    wstatus = std::max(wstatus, r.company.status.size());
  }
  auto line = [&](const std::string& id, const std::string& name, const std::string& mail,
                  const std::string& status, const std::string& created) {
    core::log(pad(id, wid) + "  " + pad(name, wname) + "  " + pad(mail, wmail) + "  " + pad(status, wstatus) + "  " +
              created);
  };
  line("ID", "NOME", "E-MAIL", "STATUS", "CRIADA EM");
  for (const auto& r : rows)
    line(std::to_string(r.company.id), r.company.name, r.company.email, r.company.status, r.company.created_at);
  return 0;
}

}  // namespace crm_db
