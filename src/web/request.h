// The web frame's plain request and response types and the session: what a handler
// receives and answers. Never the HTTP server library.
#pragma once
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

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

}  // namespace web
