// Rendering a page: the template, the route's values and the values every page receives.
#pragma once
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "web/router.h"

namespace web {

enum class Layout {
  app,     // side menu, header, notice area
  public_, // no side menu: landing, sign-in, sign-up, privacy, terms
  none     // the template is a whole document by itself
};

// Renders `tpl` with `ctx` inside the layout. The page's template sees its own values,
// the global ones (LOCAL_MODE, APP_NAME, LOCAL_PROJECT_ID, SETTINGS, ATUALIZACAO,
// ACCENT…ACCENT_RGB, csrf_token, session), the one-time notices (`flashes`, a list of
// {category, message}) and the helpers icon, shade and shade_rgb. The layout also reads
// `title` (page title) and `active_page` from ctx. A render failure answers 500.
Response render(Request& req, const std::string& tpl, const nlohmann::json& ctx, Layout layout = Layout::app);
// The same, taking the page's values over (a board's hundreds of cards are not copied).
Response render(Request& req, const std::string& tpl, nlohmann::json&& ctx, Layout layout = Layout::app);

// The error page (templates/error.html) with `status`, `title` and `message`, inside the
// app layout for a signed-in session and the public one otherwise.
Response render_error(Request& req, int status, const std::string& title, const std::string& message);

// The session's CSRF token, created when missing (32 random bytes, URL-safe base64).
std::string csrf_token(Request& req);

// A stored time "YYYY-MM-DD…" as the pages write dates, "dd/mm/aaaa"; anything else as it is.
std::string date_br(const std::string& t);

}  // namespace web
