/*
 * Lists the companies, changes their status and stores named keys for them, all behind the
 * superadmin gate. Both page handlers build a company through the same helper, so the list and the
 * key page hand their templates the same company fields. Status changes and failed page lookups
 * leave a flash message in the session and redirect to the list, while the key save takes a JSON
 * body and answers JSON with a status code. Nothing is kept here between requests: data sits in
 * the store and messages in the session.
 */
#include "web/superadmin.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "store/companies.h"
#include "store/settings.h"
#include "web/json.h"
#include "web/page.h"
#include "web/router.h"

namespace crm_app {

using nlohmann::json;
using web::Request;
using web::Response;

namespace {

// Counted in bytes, since it is compared with std::string::size(); an accented letter takes two or
// more. The category is held to this limit too.
constexpr size_t k_max_key_name = 120;
constexpr size_t k_max_key_value = 8192;

// A status outside the three known ones is shown as its raw text rather than left blank.
std::string status_label(const std::string& status) {
  if (status == "active") return "Ativa";
  if (status == "suspended") return "Suspensa";
  if (status == "pending") return "Aguardando aprovação";
  return status;
}

// Tests the same three values as status_label, so a new status needs a case in both; until then it
// gets the muted badge.
std::string status_badge(const std::string& status) {
  if (status == "active") return "badge-success";
  if (status == "suspended") return "badge-danger";
  if (status == "pending") return "badge-warning";
  return "badge-muted";
}

// Company 1 is marked as the system company. For a status outside the three known ones,
// is_pending, is_active and is_suspended are all false, so a template cannot assume that one of
// them is set.
json company_json(const crm_db::Company& co) {
  return {{"id", co.id},
          {"name", co.name},
          {"email", co.email},
          {"plan", co.plan},
          {"status", co.status},
          {"status_label", status_label(co.status)},
          {"status_badge", status_badge(co.status)},
          {"is_pending", co.status == "pending"},
          {"is_active", co.status == "active"},
          {"is_suspended", co.status == "suspended"},
          {"is_system", co.id == 1},
          {"max_users", co.max_users},
          {"max_projects", co.max_projects},
          {"created_at", co.created_at},
          {"created_fmt", web::date_br(co.created_at)},
          {"approved_at", co.approved_at},
          {"approved_fmt", web::date_br(co.approved_at)}};
}

Response companies_page(Request& req) {
  json list = json::array();
  long long pending = 0;
  for (const auto& row : crm_db::list_companies()) {
    json c = company_json(row.company);
    c["user_count"] = row.user_count;
    c["project_count"] = row.project_count;
    // Counted in the pass that builds the rows, so the pending total and the list come from the
    // same read of the store.
    if (row.company.status == "pending") ++pending;
    list.push_back(std::move(c));
  }
  return web::render(req, "superadmin.html",
                     {{"title", "Empresas"},
                      {"active_page", "superadmin"},
                      {"companies", list},
                      {"has_companies", !list.empty()},
                      {"company_count", list.size()},
                      {"pending_count", pending},
                      {"has_pending", pending > 0}});
}

// The id as the address wrote it, cut short: it is shown back to the user.
std::string cid_text(const Request& req) {
  // A missing parameter or bytes that are not valid UTF-8 give an empty string, so the messages
  // built from it never carry broken text.
  auto it = req.path_params.find("cid");
  if (it == req.path_params.end() || !core::is_valid_utf8(it->second)) return "";
  return core::utf8_truncate(it->second, 20);
}

Response not_found(Request& req) {
  req.session->flash("error", fmt::format("Empresa {} não encontrada.", cid_text(req)));
  return Response::redirect("/superadmin");
}

// approve, suspend, activate: each says so, or that the company does not exist.
template <typename F>
web::Handler status_change(F change, const char* done, const char* verb) {
  // The lambda outlives this call, so it copies its captures. The two texts are copied as pointers
  // only and must last as long as the route does, as string literals do.
  return [change, done, verb](Request& req) -> Response {
    const long long cid = req.path_id("cid");
    // The sign is tested first, so a negative id never reaches the store; a false result from the
    // change is reported as a missing company.
    if (cid < 0 || !change(cid)) return not_found(req);
    core::log(fmt::format("[superadmin] empresa {} {}", cid, verb));
    req.session->flash("success", done);
    return Response::redirect("/superadmin");
  };
}

Response keys_page(Request& req) {
  const long long cid = req.path_id("cid");
  // A negative id skips the query and ends in the same answer as an unknown company.
  auto company = cid < 0 ? std::nullopt : crm_db::get_company(cid);
  if (!company) {
    req.session->flash("error", "Empresa não encontrada.");
    return Response::redirect("/superadmin");
  }
  json keys = json::object(), rows = json::array();
  for (const auto& [name, value] : crm_db::company_api_keys(cid)) {
    keys[name] = value;
    rows.push_back({{"name", name}, {"value", value}, {"tail", value.size() > 6 ? "…" + value.substr(value.size() - 6) : value},
                    {"has_value", !value.empty()}});
  }
  return web::render(req, "superadmin_api.html",
                     {{"title", "Chaves da empresa"},
                      {"active_page", "superadmin"},
                      {"company", company_json(*company)},
                      {"api_keys", keys},
                      {"key_rows", rows},
                      {"has_keys", !rows.empty()}});
}

Response save_key(Request& req) {
  const long long cid = req.path_id("cid");
  const json body = web::body_json(req);
  // Trimming comes before the empty test, so a name of spaces only is refused as missing. An empty
  // value is not refused: it is saved, and keys_page reports it with has_value false.
  const std::string name = core::trim(core::text_field(body, "key_name"));
  const std::string value = core::trim(core::text_field(body, "key_value"));
  std::string category = core::trim(core::text_field(body, "category"));
  if (category.empty()) category = "outros";
  if (name.empty()) return web::json_error("key_name obrigatorio", 400);
  if (name.size() > k_max_key_name || value.size() > k_max_key_value || category.size() > k_max_key_name ||
      !core::is_valid_utf8(name) || !core::is_valid_utf8(value) || !core::is_valid_utf8(category))
    return web::json_error("Nome, valor ou categoria inválidos ou longos demais.", 400);
  // The body is checked before the company, so a malformed request gets 400 even when the company
  // does not exist, and 404 is left for well-formed ones.
  if (cid < 0 || !crm_db::get_company(cid))
    return web::json_error(fmt::format("Empresa {} não encontrada.", cid_text(req)), 404);
  crm_db::save_company_key(cid, name, value, category);
  return web::json_response(json{{"ok", true}});
}

}  // namespace

// Approving and activating run the same store call and differ only in the flash text and the verb
// written to the log.
void register_superadmin_routes() {
  using web::Gate;
  web::route("GET", "/superadmin", Gate::superadmin, companies_page);
  web::route("GET", "/superadmin/companies/{cid}/api", Gate::superadmin, keys_page);
  web::route("POST", "/superadmin/companies/{cid}/api/save", Gate::superadmin, save_key);
  web::route("POST", "/superadmin/companies/{cid}/approve", Gate::superadmin,
             status_change(crm_db::activate_company, "Empresa aprovada.", "aprovada"));
  web::route("POST", "/superadmin/companies/{cid}/suspend", Gate::superadmin,
             status_change(crm_db::suspend_company, "Empresa suspensa.", "suspensa"));
  web::route("POST", "/superadmin/companies/{cid}/activate", Gate::superadmin,
             status_change(crm_db::activate_company, "Empresa ativada.", "ativada"));
}

}  // namespace crm_app
