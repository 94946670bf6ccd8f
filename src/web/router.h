// Routes, their gates and the frame's dispatch: what a handler file registers with.
#pragma once
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "web/request.h"

namespace web {

// The one gate in front of a route.
enum class Gate { none, login, admin, superadmin };

using Handler = std::function<Response(Request&)>;

// What a route declares about itself beyond its gate.
// exempt: called by other machines, never by a page. required: the token of a page is
// needed even by a session that has none yet (sign-in and sign-up on a server, where a
// forged form would otherwise sign the victim in to an account of the forger's).
enum class Csrf { checked, exempt, required };

// How large a body a route takes. small: never more than k_small_body_bytes (sign-in,
// sign-up, deliveries without media), refused by its announced length before it is read.
enum class BodySize { large, small };
inline constexpr long long k_small_body_bytes = 1 << 20;  // 1 MiB

// Registers a route. `pattern` is a path whose "{name}" segments match one non-empty
// segment each, e.g. "/api/projects/{pid}/columns/{cid}". The route with the most
// literal segments wins; among equals, the one registered first.
void route(const std::string& method, const std::string& pattern, Gate gate, Handler handler,
           Csrf csrf = Csrf::checked, BodySize body = BodySize::large);

// Routes registered while one of these lives call outside services (the gateway, the
// models, Google, search): the server runs them on a bounded pool of their own, so that
// a hung service never holds the workers that every other request needs. Start-up only.
class OutsideCalls {
 public:
  OutsideCalls();
  ~OutsideCalls();
  OutsideCalls(const OutsideCalls&) = delete;
  OutsideCalls& operator=(const OutsideCalls&) = delete;
};

// Whether the route dispatch would choose for the method and (still escaped) path was
// registered under OutsideCalls. Reads only the route table: any thread.
bool calls_outside(const std::string& method, const std::string& raw_path);

// The largest body a request may carry, from its method and (still escaped) path alone:
// k_small_body_bytes for a small route and for a path that no route serves, the
// server-wide maximum otherwise. Reads only the route table (fixed before serving): any thread.
long long body_limit(const std::string& method, const std::string& raw_path);

// How a project route answers when the project access check refuses.
struct ProjectRefusal {
  ProjectRefusal(std::string error_ = "sem acesso", std::string notice_ = "", std::string to_ = "/projects")
      : error(std::move(error_)), notice(std::move(notice_)), to(std::move(to_)) {}
  std::string error;   // JSON routes: 403 {"error": error}
  std::string notice;  // pages: this notice and a redirect to `to`;
                       // empty: the route answers JSON even to a page
  std::string to;      // where a refused page goes; "{pid}" stands for the project id
};

// A route under /projects/{pid} or /api/projects/{pid}: behind the gate it runs the
// project access check once and answers its refusal (a script that asked for JSON
// always gets the JSON one), then calls the handler with the project id and its row.
using ProjectHandler = std::function<Response(Request&, long long project_id, const nlohmann::json& project)>;
void project_route(const std::string& method, const std::string& pattern, Gate gate, ProjectHandler handler,
                   ProjectRefusal refusal = {});

// Dispatches one request through the hooks, the router and its gate (used by the
// server and by in-process tests). `request.session` must be set.
Response dispatch(Request& request);

// The whole answer to one request as the server sends it: the session read from and
// written back to its cookie, dispatch, and the security headers. Never throws.
Response handle(Request& request);

// The security headers every answer carries, the server's own refusals included.
const std::vector<std::pair<std::string, std::string>>& security_headers();

// The gate check alone: an answer when the gate refuses, nothing when it passes.
bool gate_refuses(Gate gate, Request& req, Response& out);

// The folder that holds static/ (and templates/); "." until set.
void set_resource_dir(const std::string& dir);

// Every handler area registers its routes here (routes.cpp).
void register_all_routes();

}  // namespace web
