// `brenvo server` plus two routes for the HTTP benchmark: an event stream and a
// broadcast to every open stream. Not part of the product.
#include <mutex>
#include <string>
#include <vector>

#include "web/entry.h"
#include "web/server.h"

namespace {
std::mutex g_mu;
std::vector<web::StreamPtr> g_streams;
}  // namespace

int main() {
  web::route("GET", "/bench/stream", web::Gate::none, [](web::Request&) {
    return web::Response::stream(
        [](web::StreamPtr s) {
          std::lock_guard<std::mutex> lock(g_mu);
          g_streams.push_back(std::move(s));
        },
        "data: connected\n\n");
  });
  web::route(
      "POST", "/bench/broadcast", web::Gate::none,
      [](web::Request& req) {
        std::vector<web::StreamPtr> all;
        {
          std::lock_guard<std::mutex> lock(g_mu);
          all = g_streams;
        }
        const std::string event = "data: {\"type\":\"message\",\"t\":\"" + req.body.substr(0, 64) + "\"}\n\n";
        size_t open = 0;
        for (auto& s : all)
          if (s->send(event)) ++open;
        return web::Response::json_text("{\"ok\":true,\"streams\":" + std::to_string(open) + "}");
      },
      web::Csrf::exempt);
  return crm_app::server_main();
}
