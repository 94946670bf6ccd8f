// The web frame's plain request/response types, sessions, gates and routing.
// Handler files include this header, never the HTTP server library.
#pragma once
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/stream.h"

namespace web {

// The signed session cookie's contents. Values are JSON scalars kept behind a pimpl so
// that this header stays light. Not thread-safe: one request owns one session.
class Session {
 public:
  Session();
  ~Session();
  Session(const Session&);
  Session& operator=(const Session&);

  bool has(const std::string& key) const;
  long long get_int(const std::string& key, long long fallback = 0) const;
  std::string get_str(const std::string& key, const std::string& fallback = "") const;
  bool get_bool(const std::string& key, bool fallback = false) const;
  void set(const std::string& key, long long value);
  void set(const std::string& key, int value) { set(key, static_cast<long long>(value)); }
  void set(const std::string& key, const std::string& value);
  void set(const std::string& key, const char* value) { set(key, std::string(value)); }
  void set_bool(const std::string& key, bool value);
  void erase(const std::string& key);
  // Empties the session (sign-out); the cookie is then removed.
  void clear();

  // Permanent sessions live 30 days and are renewed by every answer.
  void set_permanent(bool on);
  bool permanent() const;

  // One-time notices, category "success" or "error", shown by the next rendered page.
  void flash(const std::string& category, const std::string& message);
  std::vector<std::pair<std::string, std::string>> take_flashes();

  bool modified() const;
  bool empty() const;
  std::string serialize() const;            // JSON text
  bool deserialize(const std::string& js);  // false on malformed text

 private:
  struct Impl;
  std::unique_ptr<Impl> m;
};

struct UploadedFile {
  std::string name;          // form field
  std::string filename;
  std::string content_type;
  std::string content;
};

struct Request {
  std::string method;
  std::string path;
  std::string body;
  std::string remote_addr;
  std::map<std::string, std::string> query;        // query-string values
  std::map<std::string, std::string> form;         // url-encoded fields and multipart text fields
  // The same fields in the order sent, repeated names included (form keeps the first).
  std::vector<std::pair<std::string, std::string>> form_all;
  std::map<std::string, UploadedFile> files;       // multipart file fields
  std::map<std::string, std::string> path_params;  // "{pid}" in the route pattern → "pid"
  std::map<std::string, std::string> headers;      // names lower-cased
  int local_port = 0;                              // the port the server listens on (0 in tests)
  Session* session = nullptr;

  std::string header(const std::string& name) const;  // case-insensitive; empty when absent
  bool has_form(const std::string& name) const { return form.count(name) > 0; }
  std::string form_value(const std::string& name, const std::string& fallback = "") const;
  std::string query_value(const std::string& name, const std::string& fallback = "") const;
  // The path parameter as a whole number, or -1 when it is not one.
  long long path_id(const std::string& name) const;
  bool is_api() const;   // path begins with "/api/"
  bool is_json() const;  // Content-Type is application/json
  // Whether refusals must be JSON: an /api/ path, or a script that asked for JSON
  // (Accept: application/json), which would otherwise follow a redirect and take the
  // page for success.
  bool wants_json() const;
};

using core::EventStream;
using core::StreamPtr;

struct Response {
  int status = 200;
  std::string body;
  std::string content_type = "text/html; charset=utf-8";
  std::vector<std::pair<std::string, std::string>> headers;
  // Stream mode: the headers and `body` go out first, then `on_stream` receives the
  // handle that later events are written to (it runs once, on a worker thread).
  std::function<void(StreamPtr)> on_stream;

  static Response html(std::string body, int status = 200);
  static Response text(std::string body, int status = 200);
  static Response json_text(std::string json_body, int status = 200);
  // 302 to a local address.
  static Response redirect(const std::string& to);
  static Response empty(int status);
  // An event stream; `first` is sent with the headers.
  static Response stream(std::function<void(StreamPtr)> on_open, std::string first = "");
};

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

struct ServeOptions {
  std::string host = "127.0.0.1";
  int port = 0;                      // 0: any free port (see Server::port)
  int workers = 0;                   // handler threads; 0: one per core, at least 4
  int loop_threads = 0;              // event-loop threads; 0: chosen from the cores
  int max_connections = 4096;        // parallel connections; more wait to be accepted
  int max_connections_per_address = 0;  // 0: no cap (the desktop: every client is local)
  std::vector<std::string> uncapped_addresses;  // never capped: the trusted proxies
  // Answers every request in place of the web frame (a server of another kind, such as
  // the demo gateway); the frame's routes are then not registered. Must not throw.
  Handler handler;
};

// The running HTTP server: every connection lives on a small event loop; handlers run
// on a worker pool, so a slow client or a long handler never holds the loop.
class Server {
 public:
  virtual ~Server() = default;
  virtual int port() const = 0;
  // Stops accepting, lets requests in flight finish for a short grace period, closes
  // every connection and stream, and joins every thread. Idempotent; any thread.
  virtual void stop() = 0;
  // Blocks until stop() has finished.
  virtual void wait() = 0;
};

// Binds and starts serving. Answers nullptr (after printing why) when the address
// cannot be bound.
std::unique_ptr<Server> serve(const ServeOptions& options);

}  // namespace web
