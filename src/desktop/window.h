// The native window (GTK 3 + WebKitGTK) that shows the app, when the build has it.
#pragma once
#include <string>

namespace desktop {

// Whether this build has the window component at all.
bool window_built();
// Whether the window component can open a window (a display is there).
bool window_available();
// Opens one window titled `title` on `url` and runs the loop until it is closed; answers 0.
int run_window(const std::string& url, const std::string& title, int width, int height, int min_width,
               int min_height);
// Opens the address in the system's default browser (xdg-open); false when it cannot.
bool open_default_browser(const std::string& url);

}  // namespace desktop
