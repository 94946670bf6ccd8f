// Sign-in, sessions and access control: local auto-login, gates' helpers, project access.
#pragma once
#include <cstddef>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "app/access.h"
#include "store/accounts.h"
#include "web/router.h"

namespace crm_app {

// Before every request (not static files), ahead of the local auto-login and the CSRF
// check: a signed-in session whose record is gone (sign-out), whose user is inactive, or
// whose company is suspended or pending (superadmins aside; not in local mode) is signed
// out and its record deleted; otherwise the session takes the user's current role, name
// and company. A session without a record id, or a store failure, counts as signed out.
void validate_session(web::Request& req);

// Before every request (not static files): in local mode, signs the session in as the
// installation's owner when it has no user_id.
void local_auto_login(web::Request& req);

// A redirect to /projects/{id} of the local project, or none.
std::optional<web::Response> _local_project_redirect();

// Sets the session's has_avatar and avatar_v (now, Unix seconds).
void _set_avatar_flag(web::Request& req, bool has_avatar);

// Stores the project as the session's ultimo_projeto.
void _lembrar_projeto(web::Request& req, long long project_id);

// The viewer the session names (local mode from the configuration); nobody without a session.
Viewer viewer_of(const web::Request& req);

// The project access rule (app/access.h) for the session's viewer; remembers the project
// as the session's ultimo_projeto when it may open it.
bool project_access(web::Request& req, long long project_id, nlohmann::json& project);

// The client address that the sign-in limits count: the connection's address, or, when
// the connection comes from a trusted proxy (the configuration's, default loopback), the
// right-most X-Forwarded-For entry that is not itself a trusted proxy (the left-most when
// all are). IPv4-mapped IPv6 addresses are written as plain IPv4.
std::string _client_address(const std::string& peer_address, const std::string& forwarded_for);

// The sign-in attempt counters, for tests: records one attempt (false when a limit refuses
// it) and answers how many keys the two counters hold.
bool _admit_attempt(const std::string& address, const std::string& account);
size_t _attempt_keys();

// Registers /, /privacy, /terms, /signup, /login, /logout.
void register_auth_routes();

}  // namespace crm_app
