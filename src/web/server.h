// The HTTP server the frame runs on (its one implementation, with RESTinio, in server.cpp).
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "web/router.h"

namespace web {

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
