#include "web/leads.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/text.h"
#include "store/leads.h"
#include "web/auth.h"
#include "web/json.h"

namespace crm_app {

using nlohmann::json;
using web::json_error;
using web::json_response;
using web::Request;
using web::Response;

namespace {

// Every lead route but the adoption answers 403 {"error": "sem acesso"} when the check fails.
const web::ProjectRefusal k_refusal{"sem acesso", ""};
const char* const k_lead_missing = "Lead não encontrado";

std::string str_field(const json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

}  // namespace

void register_lead_routes() {
  using web::Gate;

  web::project_route("POST", "/projects/{pid}/leads/add", Gate::login, [](Request& req, long long pid, const json&) {
    db::ManualLead lead{req.form_value("phone"), req.form_value("name")};
    if (req.has_form("source")) lead.source = req.form_value("source");
    if (req.has_form("initial_stage")) lead.stage = req.form_value("initial_stage");
    switch (db::add_lead_by_hand(pid, lead)) {
      case db::Added::invalid_phone: req.session->flash("error", "Telefone inválido."); break;
      case db::Added::other_company: req.session->flash("error", db::k_phone_elsewhere); break;
      case db::Added::moved:
        req.session->flash("success", "Este número já era um lead: ele foi trazido para este quadro.");
        break;
      case db::Added::added: req.session->flash("success", "Lead adicionado."); break;
    }
    return Response::redirect(fmt::format("/projects/{}", pid));
  }, k_refusal);

  web::project_route("POST", "/projects/{pid}/leads/{lid}/move", Gate::login, [](Request& req, long long pid, const json&) {
    bool ok = true;
    json body = web::body_json(req, &ok);
    // An empty body means "no stage given"; text that is not a JSON object is refused
    // rather than read as a move to the first stage.
    if (!ok && !core::trim(req.body).empty()) return json_error("Requisição inválida: envie um objeto JSON.", 400);
    std::string stage = "novo";
    if (body.contains("stage")) {
      if (!body["stage"].is_string()) return json_error("Etapa inválida.", 400);
      stage = body["stage"].get<std::string>();
    }
    if (!db::move_lead(pid, req.path_id("lid"), stage, "crm_move_by=" + req.session->get_str("name")))
      return json_error(k_lead_missing, 404);
    return json_response(json{{"ok", true}});
  }, k_refusal);

  web::project_route("POST", "/projects/{pid}/leads/{lid}/edit", Gate::login, [](Request& req, long long pid, const json&) {
    json body = web::body_json(req);
    const db::LeadEdit edit{str_field(body, "name"), str_field(body, "phone"), str_field(body, "source")};
    switch (db::edit_lead(pid, req.path_id("lid"), edit)) {
      case db::Edited::nothing_given: return json_error("Nome ou telefone obrigatório", 400);
      case db::Edited::invalid_phone: return json_error("Telefone inválido.", 400);
      case db::Edited::not_found: return json_error(k_lead_missing, 404);
      case db::Edited::phone_taken: return json_error(db::k_phone_taken, 409);
      case db::Edited::saved: break;
    }
    return json_response(json{{"ok", true}});
  }, k_refusal);

  web::project_route("POST", "/projects/{pid}/leads/{lid}/delete", Gate::login, [](Request& req, long long pid, const json&) {
    if (!db::delete_lead(pid, req.path_id("lid"))) return json_error(k_lead_missing, 404);
    return json_response(json{{"ok", true}});
  }, k_refusal);

  web::route("POST", "/projects/{pid}/import", Gate::admin, [](Request& req) -> Response {
    long long pid = req.path_id("pid");
    json proj;
    if (pid < 0 || !project_access(req, pid, proj)) {
      req.session->flash("error", "Sem acesso.");
      return Response::redirect("/dashboard");
    }
    const int n = db::adopt_leads_without_project(pid);
    req.session->flash("success", fmt::format("{} leads sem projeto atribuídos a este projeto.", n));
    return Response::redirect(fmt::format("/projects/{}", pid));
  });

  web::project_route("GET", "/projects/{pid}/report", Gate::login, [](Request&, long long pid, const json&) {
    const auto report = db::project_report(pid);
    json pipeline = json::object();
    for (const auto& [stage, n] : report.pipeline) pipeline[stage] = n;
    json intents = json::array();
    for (const auto& i : report.intents) intents.push_back({{"intent", i.intent}, {"n", i.n}});
    return json_response(json{{"pipeline", pipeline}, {"intents", intents}});
  }, k_refusal);
}

}  // namespace crm_app
