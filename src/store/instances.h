// The WhatsApp numbers (gateway instances) linked to projects: table crm_project_instances.
#pragma once
#include <optional>
#include <string>
#include <vector>

namespace instances {

// Every operation opens its own connection; store failures throw (SQLite's exception).
// Safe from any thread.

// One crm_project_instances row; text columns read empty for NULL.
struct Link {
  long long id = 0;
  long long project_id = 0;
  std::string instance_name;
  std::string display_name;
  std::string phone_number;
  std::string created_at;
};

// The project's links, oldest first (then by id).
std::vector<Link> of_project(long long project_id);
// Whether the project has a link for that instance name.
bool is_linked(long long project_id, const std::string& instance_name);
// Writes the link; an existing one for the same project and name stays as it is.
// Answers whether a row was written.
bool link(long long project_id, const std::string& instance_name, const std::string& display_name,
          const std::optional<std::string>& phone_number = {});
// Removes the project's link for that name (nothing when there is none).
void unlink(long long project_id, const std::string& instance_name);
// The project of the first link for that instance name, or none.
std::optional<long long> project_of(const std::string& instance_name);
// The channel of the project (crm_projects.wa_provider as stored), or none when the
// project does not exist.
std::optional<std::string> wa_provider(long long project_id);
// Every distinct linked instance name, in name order.
std::vector<std::string> linked_names();
// Whether a project of another company than `company_id` links that instance name, in
// any spelling of it (case and surrounding blanks aside): a number belongs to the company
// that linked it.
bool linked_outside_company(const std::string& instance_name, long long company_id);
// Whether the user is a member of some project linked to that instance name.
bool user_reaches(long long user_id, const std::string& instance_name);

}  // namespace instances
