// The demo gateway: the part of the WhatsApp gateway's HTTP interface that Brenvo calls,
// answered from memory, with simulated contacts who write in and answer once a number
// is "paired". Lets a new user try Brenvo without a WhatsApp number.
#pragma once
#include <memory>
#include <string>

#include "web/server.h"

namespace gateway_demo {

struct Options {
  std::string key;          // the `apikey` header every call but GET / must carry
  std::string base_url;     // where it listens ("http://127.0.0.1:8080"), told in events
  double timer_scale = 1;   // divides every delay (pairing, replies, the contacts' messages)
};

class Gateway {
 public:
  explicit Gateway(Options options);
  ~Gateway();  // stops
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  // Answers one request (the server's handler). Never throws: bad input gets a 400 or
  // 404 JSON answer in the gateway's error shape. Thread-safe.
  web::Response handle(web::Request& req);

  // Ends the timers and the webhook deliveries (waiting for one in flight). Idempotent.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> m;
};

}  // namespace gateway_demo
