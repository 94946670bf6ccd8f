// The team page (users of a company and their projects), project membership from the
// project side, and the requests to join a project.
#pragma once

namespace crm_app {

// Registers /team and /team/…, /projects/{pid}/members/add, /projects/{pid}/request-join,
// /projects/requests/{rid}/approve and /reject.
void register_team_routes();

}  // namespace crm_app
