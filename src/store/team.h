// A company's people: the users the team page lists and changes, their project
// memberships, and the requests to join a project.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "store/accounts.h"

namespace crm_db {

// Every operation opens its own connection and throws on a store failure unless it says
// otherwise. Safe from any thread.

// The member roles that forms may set; any other value becomes "viewer".
bool valid_member_role(const std::string& role);

// One membership of a user, as the team page shows it.
struct Membership {
  long long project_id = 0;
  std::string project_name;
  std::string role;  // admin, member or viewer
};

struct TeamUser {
  User user;
  std::string company_name;  // empty when the company is missing
  std::vector<Membership> projects;  // by project name
};

// The users of the company (every user when `company_id` is none), ordered by role,
// then name, each with its memberships in any project.
std::vector<TeamUser> team_users(std::optional<long long> company_id);

struct ProjectRef {
  long long id = 0;
  std::string name;
  std::optional<long long> company_id;
};
// The projects of the company (every project when none), ordered by name.
std::vector<ProjectRef> team_projects(std::optional<long long> company_id);

// The user, or none when the id does not exist.
std::optional<User> find_user(long long user_id);

// Switches the user between active and inactive and answers the new state; none when
// there is no such user.
std::optional<bool> toggle_user_active(long long user_id);

// Stores a fresh hash of the password; false when there is no such user.
bool set_user_password(long long user_id, const std::string& password);

struct UserDeletion {
  bool deleted = false;
  bool found = true;
  // When the user is still referenced elsewhere: why, in Portuguese, completing
  // "… não pode ser excluído porque {reason}" (nothing was changed).
  std::string reason;
};
// Deletes the user's memberships, join requests, signed-in sessions and the user, all in
// one transaction; a user still referenced elsewhere (the creator of a project, calendar
// rows) is refused with the reason, and nothing changes.
UserDeletion delete_user(long long user_id);

// Makes the user a member of the project with `role`, replacing an existing membership
// (its role and added_at are renewed).
void set_member(long long project_id, long long user_id, const std::string& role);
// Removes the membership; none there changes nothing.
void remove_member(long long project_id, long long user_id);

// A pending request of the user for the project with the message, unless the pair has a
// request already (whatever its status). Store errors (a project that does not exist)
// are ignored. Never throws.
void request_join(long long project_id, long long user_id, const std::string& message);

// A join request with what deciding on it needs.
struct JoinRequestRow {
  long long id = 0;
  long long project_id = 0;
  long long user_id = 0;
  std::string status;                          // pending, approved or rejected
  std::optional<long long> project_company_id;  // none when the project has no company
  std::optional<long long> user_company_id;     // none when the user is gone
  std::string user_role;
};
std::optional<JoinRequestRow> find_join_request(long long request_id);

// A pending request becomes approved and its user a member with role "member" unless a
// member already (the existing role stays), in one transaction. False (nothing changed)
// when the request is not pending.
bool approve_join_request(long long request_id);
// A pending request becomes rejected; false when it is not pending.
bool reject_join_request(long long request_id);

}  // namespace crm_db
