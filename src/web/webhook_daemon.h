// The terminal daemon's webhook server: the frame's HTTP server with a handler of its own
// (its deadlines, body cap, connection caps), serving no route of the web application.
#pragma once
#include <functional>

#include "tools/inbox.h"

namespace web {

// Serves `handler` on 0.0.0.0:`port`, every answer with an empty body (405 with Allow:
// POST); answers the function that stops it, or an empty one (after printing why) when the
// port cannot be opened.
std::function<void()> listen_daemon(int port, inbox::Handler handler);

}  // namespace web
