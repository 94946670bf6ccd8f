// Who may open what: the access rules on a plain viewer record, so that the web frame,
// the engines and the tools apply the same rule with or without a request.
#pragma once
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "store/accounts.h"
#include "store/messages.h"
#include "store/projects.h"

namespace crm_app {

// The person a rule is asked about. The web frame builds it from the session
// (viewer_of); an engine or a tool builds its own.
struct Viewer {
  long long user_id = 0;                 // 0: nobody signed in
  std::string role;                      // "superadmin", "admin", "member"; empty: nobody
  std::optional<long long> company_id;   // the viewer's company, when known
  bool local = false;                    // the desktop installation (local mode)
};

// The project as the pages and the access check carry it: every crm_projects column
// (NULL numbers as null), plus company_name.
nlohmann::json project_json(const projects::Project& project);

// Fills `project` with the project row (null when it does not exist) and answers whether
// the viewer may open it. Local mode: every existing project is open (the installation's
// project is made first when there is none). Otherwise a superadmin opens any project,
// anyone else (admins included) only projects of their company they are a member of.
// Store failures throw.
bool project_access(const Viewer& viewer, long long project_id, nlohmann::json& project);

// Whether the viewer may use the instance: superadmins always; admins when it is linked
// to a project of their company (company 1 when the viewer names none) or to none (in
// local mode every admin); others when they are a member of a project linked to it. An
// empty name never; a store failure refuses.
bool _check_instance_access(const Viewer& viewer, const std::string& instance);

// Whether the viewer may use the instance for the project: it is linked to that project
// and within the viewer's reach (_check_instance_access). A store failure refuses.
bool project_instance_access(const Viewer& viewer, long long project_id, const std::string& instance);

// Whose messages the viewer reads, as project_access decides projects: every message in
// local mode and for a superadmin; otherwise only those of the leads in the projects of
// the viewer's company that the viewer is a member of (none without a company).
db::MessageScope message_scope(const Viewer& viewer);

// How far a lookup of a lead by phone reaches in this installation: a server's company
// reaches its own leads; the desktop holds one company, whose leads without a project stay
// within reach, as they always were.
db::LeadReach lead_reach();

// Whether the viewer may take leads of no company into a project: on the desktop, and the
// super-admin; on a server they are the installation's (its tools' imports and sends), and
// a company's administrator never takes them, by any route.
bool may_adopt_unowned(const Viewer& viewer);

// The local owner (created, with company 1, when needed), or none when the store failed.
std::optional<crm_db::User> _ensure_local_owner();

// In local mode the id of the installation's project (created when needed); otherwise none.
// After that project was deleted in this run: the project with the smallest id, or none.
std::optional<long long> _ensure_local_project_id();

// Tells that a project was deleted: when it was the installation's, the next call above
// looks again instead of answering the deleted id.
void _forget_local_project(long long project_id);

}  // namespace crm_app
