// The desktop launcher: the server thread, its services, the window.
#pragma once
#include <string>

namespace desktop {

// A TCP port that was free on 127.0.0.1 a moment ago.
int free_port();
// GETs `url` (1 s per try, redirects followed) until a success answer or the deadline.
bool wait_until_up(const std::string& url, double timeout_s = 30.0);
// The server thread's body: the services, then serving (app::boot has run).
void start_server(int port);

// `brenvo` with no arguments, after app::boot(Kind::desktop); answers the exit status.
int desktop_main();

}  // namespace desktop
