/*
 * Connects a project's campaign, blast and single-message requests to the modules that do the
 * sending. The route wrapper hands each handler the project id; the handler reads the form or JSON
 * body, works out whether the session may send from the chosen number, and passes that on as a
 * flag or refuses by itself. Campaigns are looked up through their project before they are changed
 * or shown, since the calls that follow take the campaign id alone.
 */
#include "web/campaigns.h"

#include <nlohmann/json.hpp>

#include "app/access.h"
#include "campaigns/campanhas.h"
#include "campaigns/criacao.h"
#include "core/text.h"
#include "store/campaigns.h"
#include "store/instances.h"
#include "tools/disparo.h"
#include "web/auth.h"
#include "web/json.h"
#include "web/page.h"
#include "web/router.h"
#include "whatsapp/evo.h"

namespace crm_app {
namespace {

using nlohmann::json;
using web::Gate;
using web::json_error;
using web::json_response;
using web::Request;
using web::Response;

const web::ProjectRefusal k_refusal{"sem acesso", ""};
const web::ProjectRefusal k_page_refusal{"sem acesso", "Sem acesso."};

// A number may send for the project when it is linked to it and the session may use it.
bool may_send_from(Request& req, long long pid, const std::string& instance) {
  return crm_app::project_instance_access(viewer_of(req), pid, instance);
}

// The stages named in a comma-separated field (the page's checkboxes).
std::vector<std::string> stages_of(const std::string& field) {
  std::vector<std::string> out;
  for (auto& s : core::split(field, ',')) {
    // Blank pieces are dropped, so "novo, ,ganho" gives "novo" and "ganho", and an empty field
    // gives an empty list.
    std::string t = core::trim(s);
    if (!t.empty()) out.push_back(std::move(t));
  }
  return out;
}

// A missing key and a value of another type both read as empty. Stages sent as a JSON array
// therefore count as none; the routes expect one comma-separated string.
std::string str_of(const json& body, const char* key) {
  auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

Response answer(const campanhas::Resposta& r) { return Response::json_text(r.corpo, r.status); }

Response page(Request& req, long long pid, const json& proj) {
  // Runs before the project's numbers are read, so that a link it adds is already in the list
  // below.
  whatsapp::_vincular_instancia_configurada(pid);
  json list = json::array();
  for (const auto& l : instances::of_project(pid))
    list.push_back({{"instance_name", l.instance_name},
                    {"display_name", l.display_name.empty() ? l.instance_name : l.display_name}});
  return web::render(req, "project_blast.html",
                     json{{"title", "Campanhas"}, {"proj", proj}, {"instances", list}, {"active_page", "disparo"}});
}

Response create_campaign(Request& req, long long pid, const json&) {
  campanhas::PedidoCampanha p;
  p.project_id = pid;
  p.user_id = req.session->get_int("user_id");
  p.campos = req.form;
  p.etapas = stages_of(req.form_value("etapas"));
  // Browsers send a file part with an empty filename when no file was chosen, so the name decides
  // whether there is an attachment.
  if (auto it = req.files.find("media_file"); it != req.files.end() && !it->second.filename.empty()) {
    p.arquivo_nome = it->second.filename;
    // Moved to avoid copying a possibly large file; the request's own content must not be read
    // after this.
    p.arquivo_conteudo = std::move(it->second.content);
  }
  // The permission is worked out here, where the session is at hand, and travels with the order as
  // a flag for criar_campanha.
  p.instancia_permitida = may_send_from(req, pid, core::trim(req.form_value("instance")));
  return answer(campanhas::criar_campanha(p));
}

Response campaign_action(Request& req, long long pid, const json&) {
  // Maps the verb in the path to the status stored: a POST ending in /pausar sets "paused" and
  // answers with that same word. A verb outside this table gets 400 before any campaign is looked
  // up.
  static const std::map<std::string, std::string> k_actions = {
      {"pausar", "paused"}, {"retomar", "running"}, {"cancelar", "canceled"}};
  auto action = k_actions.find(req.path_params["acao"]);
  if (action == k_actions.end()) return json_error("ação desconhecida", 400);
  const long long cid = req.path_id("cid");
  // This look-up ties the campaign to the project whose access was checked. mudar_status takes no
  // project, so without it the id of another project's campaign would be accepted.
  if (cid < 0 || blasts::of_project(pid, cid).is_null()) return json_error("nao encontrado", 404);
  campanhas::mudar_status(cid, action->second);
  return json_response({{"ok", true}, {"status", action->second}});
}

Response create_blast(Request& req, long long pid, const json&) {
  json body = web::body_json(req);
  auto inst = body.find("instance");
  // A missing or non-string instance becomes an empty name, and the permission is then asked for
  // that empty name.
  const std::string instance = inst != body.end() && inst->is_string() ? core::trim(inst->get<std::string>()) : "";
  return answer(campanhas::criar_blast(pid, req.session->get_int("user_id"), body, may_send_from(req, pid, instance)));
}

Response blast_status(Request& req, long long pid, const json&) {
  const long long cid = req.path_id("cid");
  // A negative id skips the look-up and leaves c null, so a malformed id and a campaign outside
  // the project end in the same 404. The logs are fetched by campaign id alone, which makes this
  // check necessary first.
  json c = cid < 0 ? json() : blasts::of_project(pid, cid);
  if (c.is_null()) return json_error("nao encontrado", 404);
  return json_response({{"campaign", c}, {"logs", campanhas::registros(cid)}});
}

Response single_message(Request& req, long long pid, const json&) {
  const std::string back = "/projects/" + std::to_string(pid);
  // Digits are kept before the emptiness test, so a phone typed as "abc" counts as missing.
  std::string phone = core::digits_only(req.form_value("phone"));
  const std::string text = core::trim(req.form_value("mensagem"));
  if (phone.empty() || text.empty()) {
    req.session->flash("error", "Telefone e mensagem obrigatórios.");
    return Response::redirect(back);
  }
  // The number goes out with Brazil's country code: "(11) 90000-0000" becomes 11900000000 and then
  // 5511900000000.
  if (!core::starts_with(phone, "55")) phone = "55" + phone;
  // The tools' instance is the installation's; a company sends only from a number it may use.
  if (!crm_app::_check_instance_access(viewer_of(req), disparo::instancia())) {
    req.session->flash("error", "Sem acesso ao número de WhatsApp configurado.");
    return Response::redirect(back);
  }
  const bool sent = disparo::x1(phone, text, "crm_manual_" + std::to_string(pid));
  req.session->flash(sent ? "success" : "error", sent ? "Mensagem enviada." : "Erro ao enviar.");
  return Response::redirect(back);
}

}  // namespace

// The page and the single message need an admin, while the JSON routes need a sign-in; all of them
// also pass through project_route, which supplies the project id. The older-style blast paths and
// the campanhas paths share blast_status.
void register_campaign_routes() {
  web::project_route("GET", "/projects/{pid}/disparo", Gate::admin, page, k_page_refusal);
  web::project_route("POST", "/projects/{pid}/disparo", Gate::admin, single_message, k_page_refusal);
  web::project_route("POST", "/api/projects/{pid}/campanhas", Gate::login, create_campaign, k_refusal);
  web::project_route("POST", "/api/projects/{pid}/campanhas/{cid}/{acao}", Gate::login, campaign_action, k_refusal);
  web::project_route(
      "GET", "/api/projects/{pid}/campanhas", Gate::login,
      [](Request&, long long pid, const json&) { return json_response(campanhas::listar(pid)); }, k_refusal);
  // What the page shows before sending: who receives, and the message for one real lead.
  web::project_route(
      "POST", "/api/projects/{pid}/campanhas/publico", Gate::login,
      [](Request& req, long long pid, const json&) {
        // Both this route and the preview read a JSON body, unlike campaign creation, which reads
        // a form because it can carry a file.
        json body = web::body_json(req);
        return json_response(campanhas::publico(pid, stages_of(str_of(body, "etapas")), str_of(body, "phones")));
      },
      k_refusal);
  web::project_route(
      "POST", "/api/projects/{pid}/campanhas/previa", Gate::login,
      [](Request& req, long long pid, const json&) {
        json body = web::body_json(req);
        return json_response(campanhas::previa(pid, stages_of(str_of(body, "etapas")), str_of(body, "message")));
      },
      k_refusal);
  web::project_route("GET", "/api/projects/{pid}/campanhas/{cid}/status", Gate::login, blast_status, k_refusal);
  web::project_route("POST", "/api/projects/{pid}/blast", Gate::login, create_blast, k_refusal);
  web::project_route(
      "GET", "/api/projects/{pid}/blast", Gate::login,
      [](Request&, long long pid, const json&) { return json_response({{"campaigns", blasts::list_newest(pid, 50)}}); },
      k_refusal);
  web::project_route("GET", "/api/projects/{pid}/blast/{cid}/status", Gate::login, blast_status, k_refusal);
}

}  // namespace crm_app
