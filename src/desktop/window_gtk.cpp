// The native window, built as a module of its own: WebKitGTK costs ~150 ms and ~48 MB to
// load, so only a launcher that actually opens a window pays for it (dlopen).
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

namespace {

// The app's own address ("http://127.0.0.1:PORT/") and its localhost spelling: what the
// window shows itself.
std::string g_own_origin, g_own_localhost;

std::string origin_of(const std::string& url) {
  const auto scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  const auto path = url.find('/', scheme + 3);
  return (path == std::string::npos ? url : url.substr(0, path)) + "/";
}

bool is_own(const std::string& uri) {
  return uri.rfind(g_own_origin, 0) == 0 || uri.rfind(g_own_localhost, 0) == 0 || uri.rfind("about:", 0) == 0 ||
         uri.rfind("data:", 0) == 0 || uri.rfind("blob:", 0) == 0;
}

// Outside addresses (Google's sign-in, which refuses embedded views; links to wa.me…) open
// in the system's browser, the window stays on the app.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  if (!uri || is_own(uri)) return FALSE;
  const std::string u = uri;
  if (u.rfind("http://", 0) == 0 || u.rfind("https://", 0) == 0)
    g_app_info_launch_default_for_uri(uri, nullptr, nullptr);
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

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
  g_own_origin = origin_of(url);
  g_own_localhost = g_own_origin;
  if (const auto at = g_own_localhost.find("127.0.0.1"); at != std::string::npos) g_own_localhost.replace(at, 9, "localhost");
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), url);
  g_signal_connect(win, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(win);
  gtk_main();
  return 0;
}
}
