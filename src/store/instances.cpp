/*
 * Reads and writes the links between projects and WhatsApp instance names, and answers who may use
 * a name through them. Access follows two joins: from a link to the members of its project, and
 * from a link to the company of its project. Several projects may hold the same name, so the
 * lookups by name alone either pick the first link or ask whether some link matches. Names are
 * compared exactly, except in the company check.
 */
#include "store/instances.h"

#include "core/sqlite.h"
#include "store/schema.h"

namespace instances {
namespace {

using core::sql::integer;
using core::sql::text;

Link read_link(SQLite::Statement& q) {
  Link l;
  l.id = integer(q, "id");
  l.project_id = integer(q, "project_id");
  l.instance_name = text(q, "instance_name");
  l.display_name = text(q, "display_name");
  l.phone_number = text(q, "phone_number");
  l.created_at = text(q, "created_at");
  return l;
}

}  // namespace

std::vector<Link> of_project(long long project_id) {
  auto c = store::connect();
  return core::sql::query_all(c, "SELECT * FROM crm_project_instances WHERE project_id = ? ORDER BY created_at, id",
                              read_link, project_id);
}

bool is_linked(long long project_id, const std::string& instance_name) {
  auto c = store::connect();
  return core::sql::query_value<long long>(
             c, "SELECT 1 FROM crm_project_instances WHERE project_id = ? AND instance_name = ?", project_id,
             instance_name)
      .has_value();
}

bool link(long long project_id, const std::string& instance_name, const std::string& display_name,
          const std::optional<std::string>& phone_number) {
  auto c = store::connect();
  // OR IGNORE turns a uniqueness clash into zero changed rows instead of an exception, so the
  // count tells a new link from one already there. A missing phone number is stored as NULL and
  // reads back as empty text.
  return core::sql::exec(c,
                         "INSERT OR IGNORE INTO crm_project_instances (project_id, instance_name, display_name, "
                         "phone_number) VALUES (?, ?, ?, ?)",
                         project_id, instance_name, display_name, phone_number) > 0;
}

void unlink(long long project_id, const std::string& instance_name) {
  auto c = store::connect();
  core::sql::exec(c, "DELETE FROM crm_project_instances WHERE project_id = ? AND instance_name = ?", project_id,
                  instance_name);
}

std::optional<long long> project_of(const std::string& instance_name) {
  auto c = store::connect();
  // When several projects link the name, the lowest link id wins, which keeps the answer stable
  // between calls.
  return core::sql::query_value<long long>(
      c, "SELECT project_id FROM crm_project_instances WHERE instance_name = ? ORDER BY id LIMIT 1", instance_name);
}

std::optional<std::string> wa_provider(long long project_id) {
  auto c = store::connect();
  auto q = c.prepare("SELECT COALESCE(wa_provider, '') FROM crm_projects WHERE id = ?");
  // The cast selects the int64_t overload of bind; long long is a different type on platforms
  // where int64_t is long.
  q->bind(1, static_cast<int64_t>(project_id));
  // No row means no such project, while a project with a NULL provider gives an empty string;
  // callers can tell the two apart.
  if (!q->executeStep()) return std::nullopt;
  return q->getColumn(0).getString();
}

std::vector<std::string> linked_names() {
  auto c = store::connect();
  return core::sql::query_all(
      c, "SELECT DISTINCT instance_name FROM crm_project_instances WHERE instance_name <> '' ORDER BY instance_name",
      [](SQLite::Statement& q) { return q.getColumn(0).getString(); });
}

bool linked_outside_company(const std::string& instance_name, long long company_id) {
  auto c = store::connect();
  // A project without a company counts as the installation's first, as it does everywhere.
  return core::sql::query_value<long long>(c,
                                           "SELECT 1 FROM crm_project_instances i JOIN crm_projects p ON p.id = i.project_id"
                                           " WHERE lower(trim(i.instance_name)) = lower(trim(?))"
                                           " AND COALESCE(p.company_id, 1) <> ? LIMIT 1",
                                           instance_name, company_id)
      .has_value();
}

bool user_reaches(long long user_id, const std::string& instance_name) {
  auto c = store::connect();
  return core::sql::query_value<long long>(c,
                                           "SELECT 1 FROM crm_project_instances i JOIN crm_project_members m "
                                           "ON m.project_id = i.project_id WHERE i.instance_name = ? AND m.user_id = ? "
                                           "LIMIT 1",
                                           instance_name, user_id)
      .has_value();
}

}  // namespace instances
