// The native window, built as a module of its own: WebKitGTK costs ~150 ms and ~48 MB to
// load, so only a launcher that actually opens a window pays for it (dlopen).
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace {

// The page asks for notices only after a click on "Ativar avisos"; the window grants that
// kind of request and refuses every other (camera, microphone, location…), which the
// program never needs.
gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  if (WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request)) webkit_permission_request_allow(request);
  else webkit_permission_request_deny(request);
  return TRUE;
}

}  // namespace

extern "C" {

// Whether a display can be opened.
__attribute__((visibility("default"))) int brenvo_window_init() { return gtk_init_check(nullptr, nullptr) ? 1 : 0; }

// One window on `url` until it is closed.
__attribute__((visibility("default"))) int brenvo_window_run(const char* url, const char* title, int width, int height,
                                                             int min_width, int min_height) {
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(win), title);
  gtk_window_set_default_size(GTK_WINDOW(win), width, height);
  GdkGeometry geo{};
  geo.min_width = min_width;
  geo.min_height = min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(win), nullptr, &geo, GDK_HINT_MIN_SIZE);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(win), view);
  g_signal_connect(view, "permission-request", G_CALLBACK(on_permission_request), nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), url);
  g_signal_connect(win, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(win);
  gtk_main();
  return 0;
}
}
