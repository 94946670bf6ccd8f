// `brenvo inbox`: the terminal's WhatsApp daemon. It receives the gateway's message events
// on a small HTTP server of its own (or pulls them), stores each once, applies its intent's
// action to the lead in the same write, and then answers the contact or alerts the operator.
#pragma once
#include <functional>
#include <map>
#include <string>

namespace inbox {

// One request to the daemon's webhook, as the HTTP server hands it over.
struct Delivery {
  std::string method;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
};

// The webhook's answer to a request: 405 for any method but POST, 403 for a wrong or
// missing secret (and for every request while WEBHOOK_SECRET is empty), 200 once the
// event's message is stored with its action applied, 500 when it could not be stored
// (the gateway delivers again), 503 when too many events wait. Any thread.
int webhook(const Delivery& request);

// Runs the webhook server on 0.0.0.0:`port`, each request answered by `handler` with an
// empty body; answers a function that stops it, or an empty one (after printing why) when
// the port cannot be opened. The tools sit below the HTTP frame, so the entry point gives it.
using Handler = std::function<int(const Delivery&)>;
using Listen = std::function<std::function<void()>(int port, Handler handler)>;

// `brenvo inbox [serve|pull|triage|watch]`: 0 done (serve and watch: stopped by Ctrl+C or
// SIGTERM), 1 failed (the port taken, the gateway down for pull), 2 usage.
int inbox_main(int argc, char** argv, const Listen& listen);

}  // namespace inbox
