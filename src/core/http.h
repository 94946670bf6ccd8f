// HTTP client over libcurl: one call, explicit time-outs, never throws; connections reused.
#pragma once
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace core::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

// One field of a multipart/form-data body; a file when `filename` is set.
struct FormPart {
  std::string name;
  std::string data;
  std::string filename;
  std::string content_type;
};

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
  std::vector<FormPart> form;  // not empty: sent as multipart/form-data instead of `body`
  long connect_timeout_ms = 5000;
  long timeout_ms = 15000;
  bool follow_redirects = false;
  size_t max_body_bytes = 0;  // an answer body above this is cut off as an error; 0: no cap
  // Given up (error "interrompida: o programa está encerrando") within about a second of
  // stop_services(), instead of holding the end of the program for its whole time-out: for
  // calls whose answer nobody waits for once the program stops.
  bool ends_on_stop = false;
};

struct Response {
  long status = 0;       // 0 when no answer arrived
  std::string body;
  Headers headers;       // names lower-cased
  std::string error;     // transport error; empty when an answer arrived
  bool ok() const { return error.empty() && status >= 200 && status < 300; }
};

// Sends the request; every failure comes back in `error` (or as the status). Any thread:
// connections to a host are kept and reused by later calls (with DNS answers and TLS
// sessions), and each call keeps its own time-outs, so a host that hangs costs only the
// calls made to it their time-out.
Response send(const Request& req);

// The text percent-encoded for a path segment or a query value (RFC 3986 unreserved
// characters stay).
std::string escape(const std::string& text);
// The text with every "%XX" decoded (the reverse of escape).
std::string unescape(const std::string& text);

// The base address of an outside service: the variable's value without trailing "/",
// or `fallback` when unset or empty. Read at every call.
std::string base_url(const std::string& var, const std::string& fallback);

// Call once in main before any thread starts.
void global_init();

}  // namespace core::http
