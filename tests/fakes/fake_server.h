// A stand-in for an outside HTTP service (the Evolution gateway, the Meta API, model
// providers): listens on 127.0.0.1 on a port of its own, records every request and answers
// what the test scripted. Nothing here includes httplib.h.
#pragma once
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace fakes {

// One request as the stand-in received it.
struct Recorded {
  std::string method;
  std::string path;   // without the query
  std::string query;  // the raw text after "?", empty when there is none
  std::multimap<std::string, std::string> params;   // decoded query (and form) parameters
  std::multimap<std::string, std::string> headers;  // names lower-cased
  std::string body;
  struct Part {
    std::string name, filename, content_type, content;
  };
  std::vector<Part> parts;  // multipart/form-data fields and files; `body` is then empty
  int remote_port = -1;     // the client's port: one connection, one port

  // First value of the header (any case) or of the parameter; empty when absent.
  std::string header(const std::string& name) const;
  std::string param(const std::string& name) const;
  const Part* part(const std::string& name) const;
};

// What the stand-in answers.
struct Reply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::chrono::milliseconds delay{0};  // waited before answering (cut short by stop())
  std::multimap<std::string, std::string> headers;
  // Announces twice the body's length, sends the body and closes the connection: an
  // answer cut off in mid-transfer.
  bool cut_mid_body = false;
};

// Shorthands for the common answers.
Reply json(const std::string& body, int status = 200);
Reply text(const std::string& body, int status = 200, const std::string& content_type = "text/plain");

class FakeServer {
 public:
  using Handler = std::function<Reply(const Recorded&)>;

  // Binds 127.0.0.1 (port 0 picks a free one) and serves on its own thread; throws
  // std::runtime_error when it cannot bind. An idle kept-alive connection is closed after
  // `keep_alive_s` seconds; the default serves one request per connection, since the
  // client's connection cache would otherwise hold a server thread that stopping waits for
  // (benchmarks that measure reuse keep it open longer).
  explicit FakeServer(int port = 0, int keep_alive_s = 0);
  ~FakeServer();  // stops and joins
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  int port() const;
  // "http://127.0.0.1:PORT", no trailing slash: what the base-address variables take.
  std::string base_url() const;

  // Scripts for (method, path). `method` "*" matches any method; a `path` ending in "*"
  // matches every path with that prefix. For a request, the first matching script wins in
  // this order: an exact path before a prefix (longest prefix first); within one
  // (method, path) a queued reply is used up before the fixed reply or handler.
  void reply(const std::string& method, const std::string& path, Reply r);  // fixed, replaces
  void enqueue(const std::string& method, const std::string& path, Reply r);  // answered once
  void on(const std::string& method, const std::string& path, Handler h);   // computed, replaces
  // Answer when nothing matches (404 {"error":"not scripted"} unless set).
  void set_default(Reply r);

  // Thread-safe copies of what arrived so far, in arrival order (the request is recorded
  // before its answer is sent).
  std::vector<Recorded> requests() const;
  std::vector<Recorded> requests(const std::string& method, const std::string& path) const;
  std::size_t count() const;
  // Waits until at least `n` requests arrived in total; false at the time-out.
  bool wait_for(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  // The same, counting only requests matching (method, path) as a script would match them.
  bool wait_for(const std::string& method, const std::string& path, std::size_t n,
                std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

  // Forgets the recorded requests (scripts stay).
  void clear();
  // Forgets the recorded requests and every script.
  void reset();
  // Stops serving; pending delays end at once. Called by the destructor.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> m;
};

}  // namespace fakes
