// The web frame's plain request/response types, sessions, gates and routing.
// Handler files include this header, never httplib.h.
#pragma once
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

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
  std::map<std::string, UploadedFile> files;       // multipart file fields
  std::map<std::string, std::string> path_params;  // "{pid}" in the route pattern → "pid"
  std::map<std::string, std::string> headers;      // names lower-cased
  Session* session = nullptr;

  std::string header(const std::string& name) const;  // case-insensitive; empty when absent
  bool has_form(const std::string& name) const { return form.count(name) > 0; }
  std::string form_value(const std::string& name, const std::string& fallback = "") const;
  std::string query_value(const std::string& name, const std::string& fallback = "") const;
  // The path parameter as a whole number, or -1 when it is not one.
  long long path_id(const std::string& name) const;
  bool is_api() const;   // path begins with "/api/"
  bool is_json() const;  // Content-Type is application/json
};

struct Response {
  int status = 200;
  std::string body;
  std::string content_type = "text/html; charset=utf-8";
  std::vector<std::pair<std::string, std::string>> headers;

  static Response html(std::string body, int status = 200);
  static Response text(std::string body, int status = 200);
  static Response json_text(std::string json_body, int status = 200);
  // 302 to a local address.
  static Response redirect(const std::string& to);
  static Response empty(int status);
};

// The one gate in front of a route.
enum class Gate { none, login, admin, superadmin };

using Handler = std::function<Response(Request&)>;

// Registers a route. `pattern` is a path whose "{name}" segments match one non-empty
// segment each, e.g. "/api/projects/{pid}/columns/{cid}". Routes are matched in
// registration order; a literal segment registered before a "{name}" one wins.
void route(const std::string& method, const std::string& pattern, Gate gate, Handler handler);

// Dispatches one request through the hooks, the router and its gate (used by the
// server and by in-process tests). `request.session` must be set.
Response dispatch(Request& request);

// The gate check alone: an answer when the gate refuses, nothing when it passes.
bool gate_refuses(Gate gate, Request& req, Response& out);

// The folder that holds static/ (and templates/); "." until set.
void set_resource_dir(const std::string& dir);

// Every handler area registers its routes here (routes.cpp).
void register_all_routes();

// Runs the HTTP server on host:port until the process ends. Answers false (after
// printing why) when the port cannot be bound. `threads` sizes the worker pool;
// `on_bound` runs once the port is ours, before the first request is taken.
bool serve(const std::string& host, int port, int threads, const std::function<void()>& on_bound = {});

}  // namespace web
