#include "desktop/window.h"

#include <spawn.h>
#include <sys/wait.h>

#include <vector>

#ifdef BRENVO_HAVE_WINDOW
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#endif

extern char** environ;

namespace desktop {

#ifdef BRENVO_HAVE_WINDOW
namespace {
bool g_gtk_ready = false;
}

bool window_built() { return true; }

bool window_available() {
  // gtk_init_check is false without a display; then the default browser is used.
  if (!g_gtk_ready) g_gtk_ready = gtk_init_check(nullptr, nullptr);
  return g_gtk_ready;
}

int run_window(const std::string& url, const std::string& title, int width, int height, int min_width,
               int min_height) {
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(win), title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(win), width, height);
  GdkGeometry geo{};
  geo.min_width = min_width;
  geo.min_height = min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(win), nullptr, &geo, GDK_HINT_MIN_SIZE);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(win), view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), url.c_str());
  g_signal_connect(win, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(win);
  gtk_main();
  return 0;
}
#else
bool window_built() { return false; }
bool window_available() { return false; }
int run_window(const std::string&, const std::string&, int, int, int, int) { return 0; }
#endif

bool open_default_browser(const std::string& url) {
  std::vector<char*> argv{const_cast<char*>("xdg-open"), const_cast<char*>(url.c_str()), nullptr};
  pid_t pid = -1;
  if (posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv.data(), environ) != 0) return false;
  // xdg-open hands over to the browser and ends; reap it without blocking the launcher long.
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

}  // namespace desktop
