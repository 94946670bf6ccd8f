// Server mode: the web application's own entry for the multi-tenant server.
#pragma once

namespace crm_app {

// `brenvo server`; answers the exit status.
int server_main();

}  // namespace crm_app
