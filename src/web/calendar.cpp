/*
 * Turns the calendar's HTTP requests into calls on the calendar module, and the results into JSON,
 * redirects or the rendered page. Each handler takes the viewer from the session and passes it, or
 * its user id, down with the call. Connecting Google takes two requests: the first sends the
 * browser to the address begin_connect returns, the second is the browser's return to the
 * callback, where finish_connect ends the exchange and its message is flashed on /calendar.
 */
#include "web/calendar.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/config.h"
#include "calendar/calendar.h"
#include "core/env.h"
#include "core/text.h"
#include "web/auth.h"
#include "web/json.h"
#include "web/page.h"
#include "web/router.h"

namespace crm_app {

using nlohmann::json;
using web::json_error;
using web::json_response;
using web::Request;
using web::Response;

namespace {

bool is_admin(const calendar::Viewer& v) { return v.role == "admin" || v.role == "superadmin"; }

// The callback address of this server when GOOGLE_REDIRECT_URI does not name one: the
// public address, or on the desktop (whose port changes at each start unless BV_PORT
// fixes it) the port it serves on now.
std::string own_callback(const Request& req) {
  // Must stay equal to the callback route registered below, or the browser coming back from Google
  // would reach no handler.
  const char* path = "/calendar/google/callback";
  if (config().local_mode && !config().public_url_set()) {
    // The port the request came in on wins over the configured one: a request on port 51234 gives
    // localhost:51234. A local_port of 0 or less falls back to the configuration.
    const int port = req.local_port > 0 ? req.local_port : config().port;
    return fmt::format("http://localhost:{}{}", port, path);
  }
  return config().public_url() + path;
}

Response back_to_page(Request& req, const std::string& category, const std::string& message) {
  // The redirect starts a new request, so the message has to travel in the session.
  req.session->flash(category, message);
  return Response::redirect("/calendar");
}

// The answer of a create, change or delete: the Google result beside ok when there is one.
Response outcome_answer(const calendar::Outcome& o, json ok) {
  // An error wins even when a Google result is present. The outcome supplies the status for
  // success as well as for failure, so the calendar module chooses both.
  if (!o.error.empty()) return json_error(o.error, o.status);
  if (!o.google.empty()) ok["google"] = o.google;
  return json_response(ok, o.status);
}

// An event id in the path that is not a whole number.
Response bad_event_id() { return json_error("Evento inválido.", 400); }

Response calendar_page(Request& req) {
  const auto v = viewer_of(req);
  const auto g = calendar::google_state(v.user_id);
  // Stays empty for anyone but an admin, which also makes has_team false. The list can hold the
  // viewer, marked with me, hence has_team asks for more than one entry. A viewer without a
  // company gets the users of company 1.
  json team = json::array();
  if (is_admin(v))
    for (const auto& m : crm_db::active_company_users(v.company_id.value_or(1)))
      team.push_back({{"id", m.id}, {"name", m.name}, {"email", m.email}, {"me", m.id == v.user_id}});
  // fixed_port is false just for a local installation with no public address, BV_PORT or
  // GOOGLE_REDIRECT_URI set, where the callback address can change from one start to the next.
  json ctx = {{"title", "Agenda"},
              {"active_page", "calendar"},
              {"gcal_email", g.email.empty() ? json(nullptr) : json(g.email)},
              {"gcal_configured", g.configured},
              {"team", team},
              {"has_team", team.size() > 1},
              {"role", v.role.empty() ? "member" : v.role},
              {"is_admin", is_admin(v)},
              {"me_id", v.user_id},
              {"redirect_uri", calendar::redirect_uri(own_callback(req))},
              {"fixed_port", !config().local_mode || config().public_url_set() || core::env_is_set("BV_PORT") ||
                                 core::env_is_set("GOOGLE_REDIRECT_URI")}};
  return web::render(req, "calendar.html", ctx);
}

}  // namespace

void register_calendar_routes() {
  using web::Gate;

  web::route("GET", "/calendar", Gate::login, calendar_page);

  web::route("GET", "/api/calendar/events", Gate::login, [](Request& req) {
    std::optional<long long> user_id;
    // A missing or empty user_id leaves the filter unset, while text that does not parse, such as
    // "abc", is refused instead of being read as no filter.
    if (const std::string u = req.query_value("user_id"); !u.empty()) {
      long long id = 0;
      if (!core::parse_long(u, id)) return json_error("Usuário inválido.", 400);
      user_id = id;
    }
    // Created as an array so that a range without events answers [] and not null.
    json list = json::array();
    for (const auto& e : calendar::list_events(viewer_of(req), req.query_value("start"), req.query_value("end"), user_id))
      list.push_back(calendar::event_json(e));
    return json_response(list);
  });

  web::route("POST", "/api/calendar/events", Gate::login, [](Request& req) {
    // A body that is no JSON object reads as empty and is refused for its missing title.
    const auto o = calendar::create_event(viewer_of(req), web::body_json(req));
    return outcome_answer(o, {{"id", o.id}, {"ok", true}});
  });

  web::route("PUT", "/api/calendar/events/{eid}", Gate::login, [](Request& req) {
    const long long eid = req.path_id("eid");
    if (eid < 0) return bad_event_id();
    return outcome_answer(calendar::change_event(viewer_of(req), eid, web::body_json(req)), {{"ok", true}});
  });

  web::route("DELETE", "/api/calendar/events/{eid}", Gate::login, [](Request& req) {
    const long long eid = req.path_id("eid");
    if (eid < 0) return bad_event_id();
    return outcome_answer(calendar::delete_event(viewer_of(req), eid), {{"ok", true}});
  });

  // A lead's upcoming events, for its drawer.
  web::route("GET", "/api/calendar/lead/{lid}", Gate::login, [](Request& req) {
    const long long lid = req.path_id("lid");
    if (lid < 0) return json_error("Lead não encontrado.", 400);
    json list = json::array();
    for (const auto& e : calendar::lead_events(viewer_of(req), lid)) list.push_back(calendar::event_json(e));
    return json_response(list);
  });

  web::route("GET", "/calendar/google/connect", Gate::login, [](Request& req) {
    // Built the same way as the redirect_uri shown on the page, because Google accepts a redirect
    // address only if it matches a registered one exactly.
    auto url = calendar::begin_connect(viewer_of(req).user_id, calendar::redirect_uri(own_callback(req)));
    if (!url) return back_to_page(req, "error", url.error());
    return Response::redirect(url.value());
  });

  web::route("GET", "/calendar/google/callback", Gate::login, [](Request& req) {
    // When the user declines, Google sends error in place of code, so all three values are handed
    // on and finish_connect picks the flash category and text.
    calendar::Callback cb{req.query_value("state"), req.query_value("code"), req.query_value("error")};
    const auto [category, message] = calendar::finish_connect(viewer_of(req).user_id, cb);
    return back_to_page(req, category, message);
  });

  web::route("POST", "/calendar/google/disconnect", Gate::login, [](Request& req) {
    calendar::disconnect(viewer_of(req).user_id);
    // The same route serves scripts, which get JSON, and the page's form, which gets a redirect.
    if (req.wants_json()) return json_response({{"ok", true}});
    return back_to_page(req, "success", "Google Agenda desconectado.");
  });

  web::route("POST", "/api/calendar/google/import", Gate::login, [](Request& req) {
    const auto r = calendar::import_upcoming(viewer_of(req));
    if (!r.error.empty()) return json_error(r.error, r.status);
    return json_response({{"ok", true}, {"imported", r.count}});
  });
}

}  // namespace crm_app
