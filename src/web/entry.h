// Server mode: the web application's own entry for the multi-tenant server, and the
// HTTP server's options that both entry points derive from the configuration.
#pragma once

#include "app/config.h"
#include "web/server.h"

namespace crm_app {

// `brenvo server`; answers the exit status.
int server_main();

// The HTTP server's options for the configuration.
web::ServeOptions serve_options(const Config& c);

}  // namespace crm_app
