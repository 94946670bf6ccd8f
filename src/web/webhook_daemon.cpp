#include "web/webhook_daemon.h"

#include <memory>

#include "web/server.h"

namespace web {

std::function<void()> listen_daemon(int port, inbox::Handler handler) {
  ServeOptions options;
  options.host = "0.0.0.0";
  options.port = port;
  options.workers = 16;
  // Idle connections cost the event loop only, and the header deadline closes them; one
  // gateway may hold many, so no cap per address.
  options.max_connections = 2048;
  options.handler = [handler = std::move(handler)](Request& req) {
    inbox::Delivery d{req.method, req.headers, std::move(req.body)};
    Response r = Response::empty(handler(d));
    if (r.status == 405) r.headers.emplace_back("Allow", "POST");
    return r;
  };
  std::shared_ptr<Server> server = serve(options);
  if (!server) return {};
  return [server] {
    server->stop();
    server->wait();
  };
}

}  // namespace web
