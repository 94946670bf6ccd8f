#include "web/page.h"

#include <set>

#include <nlohmann/json.hpp>

#include "app/config.h"
#include "app/settings.h"
#include "atualizacao/atualizacao.h"
#include "core/clock.h"
#include "core/crypto.h"
#include "core/log.h"
#include "core/template.h"
#include "core/text.h"
#include "store/accounts.h"
#include "store/clone.h"
#include "store/instances.h"
#include "web/auth.h"
#include "web/palette.h"

namespace web {
namespace {

// Splits "a b" helper arguments.
std::vector<std::string> words(const std::string& s) {
  std::vector<std::string> out;
  // Repeated spaces yield empty pieces, which are dropped so that "a  b" still gives two
  // arguments.
  for (auto& w : core::split(core::trim(s), ' '))
    if (!w.empty()) out.push_back(w);
  return out;
}

// The whole text must be a number: "0.5" gives 0.5, while "0.5x" gives the fallback because stod
// stops early. Empty or out-of-range text makes stod throw, which also ends in the fallback.
double to_double(const std::string& s, double fallback) {
  try {
    size_t used = 0;
    double v = std::stod(s, &used);
    return used == s.size() ? v : fallback;
  } catch (...) {
    return fallback;
  }
}

// The lambdas keep their own copy of accent, since they are returned in the map. Missing arguments
// get defaults: "shade 0.3" runs with l = 0.3 and f = 1.0.
core::tpl::Helpers helpers(const std::string& accent) {
  core::tpl::Helpers h;
  h["icon"] = [](const std::string& arg) {
    auto w = words(arg);
    return crm_app::icon(w.empty() ? "" : w[0], w.size() > 1 ? w[1] : "1em");
  };
  h["shade"] = [accent](const std::string& arg) {
    auto w = words(arg);
    double l = w.empty() ? 0.5 : to_double(w[0], 0.5);
    double f = w.size() > 1 ? to_double(w[1], 1.0) : 1.0;
    return crm_app::_shade(accent, l, f);
  };
  h["shade_rgb"] = [accent](const std::string& arg) {
    auto w = words(arg);
    double l = w.empty() ? 0.5 : to_double(w[0], 0.5);
    double f = w.size() > 1 ? to_double(w[1], 1.0) : 1.0;
    return crm_app::_accent_rgb(crm_app::_shade(accent, l, f));
  };
  return h;
}

// Values the layouts read; everything else in a page's context stays with the page.
const std::set<std::string> k_layout_keys{
    "ACCENT",     "ACCENT_SOFT", "ACCENT_LIGHT", "ACCENT_BRIGHT", "ACCENT_HOVER", "ACCENT_DEEP",
    "ACCENT_TINT", "ACCENT_RGB", "APP_NAME",     "ATUALIZACAO",   "LOCAL_MODE",   "LOCAL_PROJECT_ID", "HAS_LOCAL_PROJECT",
    "COMPANY_NAME", "CLONE_MENU", "SETTINGS",  "ZONE",        "csrf_token",  "flashes",      "is_admin",      "is_superadmin", "proj",
    "session",    "signed_in",   "title",        "active_page"};

// The side menu's "Clone IA" count for an administrator: the replies of the menu's project
// waiting for approval, and the numbers whose live events keep it current. False when
// there is no project or the store cannot say.
nlohmann::json clone_menu(const nlohmann::json& ctx, const std::string& local_pid, bool admin) {
  if (!admin) return false;
  long long pid = 0;
  if (ctx.contains("proj") && ctx["proj"].is_object() && ctx["proj"].contains("id") && ctx["proj"]["id"].is_number_integer())
    pid = ctx["proj"]["id"].get<long long>();
  else if (!local_pid.empty() && !core::parse_long(local_pid, pid))
    pid = 0;
  if (pid <= 0) return false;
  try {
    const long long n = clone_db::pending_count(pid);
    std::string names;
    for (const auto& link : instances::of_project(pid)) names += (names.empty() ? "" : ",") + link.instance_name;
    return {{"count", n}, {"count_text", n > 99 ? std::string("99+") : std::to_string(n)}, {"waiting", n > 0},
            {"instances", names}};
  } catch (const std::exception& e) {
    core::log(std::string("[crm_app] contagem do clone não lida: ") + e.what());
    return false;
  }
}

}  // namespace

// Created once and then reused for the session, so forms in several open tabs carry the same
// token.
std::string csrf_token(Request& req) {
  std::string t = req.session->get_str("_csrf");
  if (t.empty()) {
    t = core::base64url_encode(core::random_bytes(32));
    req.session->set("_csrf", t);
  }
  return t;
}

Response render(Request& req, const std::string& tpl, const nlohmann::json& ctx, Layout layout) {
  // The explicit copy is a temporary, which selects the overload below; passing ctx itself would
  // call this function again without end.
  return render(req, tpl, nlohmann::json(ctx), layout);
}

Response render(Request& req, const std::string& tpl, nlohmann::json&& ctx, Layout layout) {
  const auto& cfg = crm_app::config();
  if (!ctx.is_object()) ctx = nlohmann::json::object();
  auto settings = crm_app::get_settings();
  nlohmann::json s = nlohmann::json::object();
  for (const auto& [k, v] : *settings) s[k] = v;
  std::string accent = settings->count("accent") ? settings->at("accent") : "";

  ctx["LOCAL_MODE"] = cfg.local_mode;
  ctx["APP_NAME"] = cfg.app_name;
  // The installation's clock, which the pages show whatever the browser's zone.
  ctx["ZONE"] = {{"name", core::zone_name()}, {"offset", core::utc_offset_minutes(core::now())}};
  ctx["SETTINGS"] = s;
  std::string local_pid;
  if (cfg.local_mode) {
    if (auto pid = crm_app::_ensure_local_project_id()) local_pid = std::to_string(*pid);
  }
  ctx["LOCAL_PROJECT_ID"] = local_pid;
  // Without a project (the last one was deleted) the side menu leads to the project list.
  ctx["HAS_LOCAL_PROJECT"] = !local_pid.empty();
  ctx["ATUALIZACAO"] = false;
  if (cfg.local_mode) {
    if (auto a = atualizacao::aviso()) {
      // The address came from the network: it becomes a link only when it is http(s).
      bool link = atualizacao::link_seguro(a->url);
      ctx["ATUALIZACAO"] = {{"versao", a->versao}, {"atual", a->atual}, {"url", a->url},
                            {"url_link", link}, {"notas", a->notas}};
      // An empty text counts as true in a template section.
      ctx["ATUALIZACAO"]["url_texto"] = link || a->url.empty() ? nlohmann::json(false) : nlohmann::json(a->url);
    }
  }
  for (const auto& [k, v] : crm_app::_accent_palette(accent)) ctx[k] = v;
  ctx["csrf_token"] = csrf_token(req);

  nlohmann::json flashes = nlohmann::json::array();
  for (auto& [cat, msg] : req.session->take_flashes()) flashes.push_back({{"category", cat}, {"message", msg}});
  ctx["flashes"] = flashes;

  nlohmann::json sess = nlohmann::json::parse(req.session->serialize(), nullptr, false);
  if (!sess.is_object()) sess = nlohmann::json::object();
  for (auto it = sess.begin(); it != sess.end();) {
    if (!it.key().empty() && it.key()[0] == '_') it = sess.erase(it);
    else ++it;
  }
  std::string role = req.session->get_str("role");
  std::string name = req.session->get_str("name");
  sess["initials"] = name.empty() ? "?" : core::utf8_truncate(name, 1);
  ctx["session"] = sess;
  ctx["signed_in"] = req.session->has("user_id");
  // The company under the product's name is the viewer's own: on a server each company has
  // its name, and the settings' copy is only the last one saved. A company still called by
  // the product's name (as the store seeds it) has none to show.
  nlohmann::json company_name = false;
  if (req.session->has("user_id")) {
    try {
      auto co = crm_db::get_company(req.session->get_int("company_id", 1));
      const std::string called = co ? core::trim(co->name) : "";
      if (!called.empty() && called != cfg.app_name) company_name = called;
    } catch (const std::exception& e) {
      core::log(std::string("[crm_app] empresa do menu não lida: ") + e.what());
    }
  }
  ctx["COMPANY_NAME"] = company_name;
  ctx["is_admin"] = role == "admin" || role == "superadmin";
  ctx["CLONE_MENU"] = clone_menu(ctx, local_pid, role == "admin" || role == "superadmin");
  ctx["is_superadmin"] = role == "superadmin";
  // The user chip names the role under the name, unless the name already says it (the
  // desktop's owner is called "Administrador").
  const std::string role_label =
      role == "superadmin" ? "Super-admin" : (role == "admin" ? "Administrador" : "Membro");
  ctx["role_label"] = core::trim(name) == role_label ? "" : role_label;
  if (!ctx.contains("title")) ctx["title"] = "";
  if (!ctx.contains("active_page")) ctx["active_page"] = "";
  if (ctx.contains("active_page") && ctx["active_page"].is_string())
    ctx["active_" + ctx["active_page"].get<std::string>()] = true;

  try {
    auto h = helpers(accent);
    std::string content = core::tpl::render_file(tpl, ctx, h);
    if (layout == Layout::none) return Response::html(content);
    // The layout sees the shared values only, not the page's own (a board carries hundreds
    // of cards that would otherwise be converted a second time).
    nlohmann::json shell = nlohmann::json::object();
    for (auto it = ctx.begin(); it != ctx.end(); ++it) {
      const std::string& k = it.key();
      if (k_layout_keys.count(k) || core::starts_with(k, "active_")) shell[k] = std::move(it.value());
    }
    shell["content"] = std::move(content);
    return Response::html(
        core::tpl::render_file(layout == Layout::app ? "layout.html" : "layout_public.html", shell, h));
  } catch (const std::exception& e) {
    core::log(std::string("[crm_app] erro ao renderizar ") + tpl + ": " + e.what());
    // Rendering itself failed, so this page is written out by hand.
    return Response::html(
        "<!doctype html><html lang=\"pt-BR\"><meta charset=\"utf-8\"><title>Erro</title>"
        "<p>Não foi possível montar esta página. Tente novamente em instantes.</p>"
        "<p><a href=\"/\">Voltar ao início</a></p></html>",
        500);
  }
}

Response render_error(Request& req, int status, const std::string& title, const std::string& message) {
  auto r = render(req, "error.html", nlohmann::json{{"title", title}, {"status", status}, {"message", message}},
                  req.session && req.session->has("user_id") ? Layout::app : Layout::public_);
  if (r.status == 200) r.status = status;  // a page that failed to render stays a 500
  return r;
}

// "2024-03-09 14:20" becomes "09/03/2024". The length test comes first because it makes the
// indexes and substrings valid; only the two dashes are checked, not the digits.
std::string date_br(const std::string& t) {
  if (t.size() < 10 || t[4] != '-' || t[7] != '-') return t;
  return t.substr(8, 2) + "/" + t.substr(5, 2) + "/" + t.substr(0, 4);
}

}  // namespace web
