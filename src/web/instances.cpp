/*
 * Ties the gateway's WhatsApp numbers to projects and runs them from the interface. A request
 * passes its project or instance check, then the gateway is called where needed, and the link is
 * written to or removed from the store. The panel's routes answer JSON, while the form routes
 * leave a flash message in the session and redirect to the project's messages page. Creating
 * follows a fixed order: normalise the name, refuse another company's number, create at the
 * gateway, and link last.
 */
#include "web/instances.h"

#include <future>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "store/instances.h"
#include "web/auth.h"
#include "web/json.h"
#include "web/page.h"
#include "web/router.h"
#include "whatsapp/channel.h"
#include "whatsapp/evo.h"

namespace crm_app {
namespace {

using nlohmann::json;
using web::Gate;
using web::Request;
using web::Response;
using whatsapp::Spelling;

constexpr const char* k_no_instance_access = "sem acesso a esta instância";
constexpr const char* k_not_configured =
    "A conexão com o WhatsApp ainda não foi configurada. Abra Configurações → Conexão com o WhatsApp.";
// Seconds a status read of the gateway may take.
constexpr int k_status_timeout_s = 5;
// An outside service's refusal is never our own 401, which the pages take for an ended
// session: the gateway refusing its key is a 502 with what to do.
constexpr const char* k_key_refused = "O gateway recusou a chave. Confira em Configurações.";

// The address comes from the configuration and ends up on the user's screen, so the finished
// sentence goes through the masking of secrets.
std::string unreachable_message(const std::string& evo_url) {
  return whatsapp::_ocultar_segredos("Não foi possível falar com a Evolution API em " + evo_url +
                                     ". Confira o endereço e a chave em Configurações.");
}

constexpr const char* k_other_company = "Este número pertence a outra empresa.";

// The company of a project row (a project without one is the installation's first).
long long company_of(const json& project) {
  // A missing, null or non-integer company_id all count as company 1, so the caller needs no check
  // of its own.
  auto it = project.find("company_id");
  return it != project.end() && it->is_number_integer() ? it->get<long long>() : 1;
}

// Whether a route of the project must leave the number alone: another company's project
// links it. Its links, its webhook and the gateway's copy stay as they are.
bool held_by_other_company(const json& project, const std::string& name) {
  // The comparison is by name, so callers must pass the name in the form in which it would be
  // linked. The two creating routes therefore normalise it first.
  return instances::linked_outside_company(name, company_of(project));
}

std::string messages_page(long long pid) { return "/projects/" + std::to_string(pid) + "/messages"; }

// The message waits in the session for the page that follows the redirect. Answering a form this
// way also means that reloading that page does not send the form again.
Response back_to_messages(Request& req, long long pid, const std::string& category, const std::string& message) {
  req.session->flash(category, message);
  return Response::redirect(messages_page(pid));
}

json link_json(const instances::Link& l) {
  return {{"id", l.id},
          {"project_id", l.project_id},
          {"instance_name", l.instance_name},
          {"display_name", l.display_name},
          {"phone_number", l.phone_number},
          {"created_at", l.created_at}};
}

// Whether a gateway answer marks the instance as a demonstration number.
bool is_demo(const json& answer) {
  // The mark may sit at the top of the answer or inside its "instance" object. It has to be the
  // JSON value true; a text "true" does not count.
  if (!answer.is_object()) return false;
  auto flag = [](const json& o) {
    auto it = o.find("demo");
    return it != o.end() && it->is_boolean() && it->get<bool>();
  };
  if (flag(answer)) return true;
  auto inst = answer.find("instance");
  return inst != answer.end() && inst->is_object() && flag(*inst);
}

// Reads {"instance": {"state": "open"}} as "open". Any other shape, a missing state or an empty
// one gives "close", so an odd answer shows a number as disconnected instead of throwing.
std::string state_of(const json& answer) {
  if (!answer.is_object()) return "close";
  auto inst = answer.find("instance");
  if (inst == answer.end() || !inst->is_object()) return "close";
  auto st = inst->find("state");
  return st != inst->end() && st->is_string() && !st->get<std::string>().empty() ? st->get<std::string>() : "close";
}

Response list_project_instances(Request&, long long pid, const json&) {
  // Runs before the links are read, so that a link it adds is already in this answer.
  whatsapp::_vincular_instancia_configurada(pid);
  auto links = instances::of_project(pid);
  // The states are asked at once: a slow gateway costs the list one time-out, not one per number.
  std::vector<std::future<whatsapp::EvoResult>> states;
  // std::launch::async matters: a deferred task would run inside get(), one after the other. With
  // six numbers and a silent gateway the wait is about 5 seconds instead of 30. The name is copied
  // into the task, which therefore needs nothing from the loop variable.
  for (const auto& l : links)
    states.push_back(std::async(std::launch::async, [name = l.instance_name] {
      return whatsapp::_evo("GET", "/instance/connectionState/" + whatsapp::_seg(name), nullptr, k_status_timeout_s);
    }));
  json out = json::array();
  bool unreachable = false;
  for (size_t i = 0; i < links.size(); ++i) {
    // Results are collected in the order of the links, which keeps states[i] matched to links[i].
    // A future can be read once, so the answer and the status are taken together.
    auto [answer, status] = states[i].get();
    unreachable = unreachable || whatsapp::_evo_unreachable(answer, status);
    json row = {{"instance_name", links[i].instance_name},
                {"display_name", links[i].display_name},
                {"phone_number", links[i].phone_number},
                {"status", status == 200 ? state_of(answer) : "close"}};
    if (is_demo(answer)) row["demo"] = true;
    out.push_back(std::move(row));
  }
  // The list is sent even when the states are unknown. A missing key is reported before an
  // unreachable gateway, as it is the cause to settle first, and "aviso" is absent when neither
  // applies.
  json reply = {{"instances", out}};
  // Beside the list, what the panel tells the user when the states cannot be known.
  if (whatsapp::_evo_key().empty()) reply["aviso"] = k_not_configured;
  else if (unreachable) reply["aviso"] = unreachable_message(whatsapp::_evo_url());
  return web::json_response(reply);
}

Response create_instance(Request& req, long long pid, const json& project) {
  json body = web::body_json(req);
  const std::string display = core::trim(core::text_field(body, "display_name"));
  // Blanks around a typed name are no part of it (they would become dashes).
  std::string given = core::trim(core::text_field(body, "instance_name"));
  // The display name stands in when no technical name was typed; both empty leads to the refusal
  // below.
  if (given.empty()) given = display;
  // From here on this normalised name is the one that is checked, created, linked and returned. It
  // can come out empty, hence the test that follows.
  const std::string name = whatsapp::_nome_instancia(given);
  if (name.empty()) return web::json_error("Nome inválido", 400);
  if (held_by_other_company(project, name)) return web::json_error(k_other_company, 403);
  // Without a key no gateway call is made. The key test, the address and the creation all use the
  // same Spelling, so what is tested here matches what the call uses.
  if (whatsapp::_evo_key(Spelling::first_only).empty())
    return web::json_error(k_not_configured, 400);

  const std::string evo_url = whatsapp::_evo_url(Spelling::first_only);
  auto created = whatsapp::_evo_create(name, Spelling::first_only);
  // The detailed failure goes to the log with secrets masked, and the user gets the general
  // sentence with a 502.
  if (!created.reached) {
    core::log(whatsapp::_ocultar_segredos("[instancia] Evolution inacessivel em " + evo_url + ": " + created.failure));
    return web::json_error(unreachable_message(evo_url), 502);
  }
  // The gateway answers a taken name with 403 too: that is no refusal of the key.
  if ((created.status == 401 || created.status == 403) && !created.already_in_use()) {
    // A refusal may mean that the key manages a single number and cannot create others. Reading
    // the configured number's state with the key tells the cases apart: a 200 shows that it works
    // there, so the number is linked and the answer explains the limit. That 403 therefore comes
    // with a link made for the project.
    const std::string configured = whatsapp::_instancia_configurada();
    if (!configured.empty() &&
        whatsapp::_evo("GET", "/instance/connectionState/" + whatsapp::_seg(configured)).second == 200) {
      whatsapp::_vincular_instancia_configurada(pid);
      return web::json_error(fmt::format("Esta chave administra apenas o número “{0}” e não pode criar outros. Criar "
                                         "números novos é feito por quem fornece o sistema. O número “{0}” já está "
                                         "disponível — feche esta janela e use-o na lista.",
                                         configured),
                             403);
    }
    // Reached when no number is configured or its state could not be read either, which leaves the
    // key itself as the thing to check.
    return web::json_error(k_key_refused, 502);
  }
  // A name already in use is not an error here: the flow goes on, links the existing number, and
  // the reply says so with "existing".
  if (!created.created() && !created.already_in_use())
    return web::json_error(created.message.empty() ? "Erro" : created.message, 400);

  // Gives the gateway half a second between creating the number and receiving its webhook.
  whatsapp::_esperar(0.5);
  whatsapp::_evo_register_webhook(name);
  const std::string shown = display.empty() ? name : display;
  instances::link(pid, name, shown);
  json reply = {{"ok", true}, {"instance_name", name}, {"display_name", shown}};
  if (!created.created()) {
    reply["existing"] = true;
    reply["message"] = "O número “" + name + "” já existia no WhatsApp e foi vinculado a este projeto.";
  }
  return web::json_response(reply);
}

Response remove_instance(Request& req, long long pid, const json& project) {
  const std::string name = req.path_params["inst"];
  // Read before unlink, because afterwards the answer would be false and the deletion at the
  // gateway would never run.
  const bool ours = instances::is_linked(pid, name);
  if (!ours && held_by_other_company(project, name)) return web::json_error(k_other_company, 403);
  // A number linked nowhere also gets this far and is answered with ok, so repeating the request
  // does no harm.
  instances::unlink(pid, name);
  // Only a number this project linked is deleted at the gateway.
  if (ours && core::ascii_lower(req.query_value("delete_evo")) == "true")
    whatsapp::_evo("DELETE", "/instance/delete/" + whatsapp::_seg(name));
  return web::json_response({{"ok", true}});
}

Response link_form(Request& req, long long pid, const json& project) {
  // The name is trimmed but not normalised, unlike in the creating routes: it should name an
  // instance that exists, and changing its letters could point the link at another one.
  const std::string name = core::trim(req.form_value("instance_name"));
  if (name.empty()) return back_to_messages(req, pid, "error", "Selecione uma instancia.");
  if (held_by_other_company(project, name)) return back_to_messages(req, pid, "error", k_other_company);
  const std::string display = req.form_value("display_name");
  // A failure of the store is turned into a message on the page, so the user returns to the form's
  // page and not to a bare error.
  try {
    instances::link(pid, name, display, req.form_value("phone_number"));
  } catch (const std::exception& e) {
    return back_to_messages(req, pid, "error", std::string("Erro: ") + e.what());
  }
  return back_to_messages(req, pid, "success", "Numero '" + (display.empty() ? name : display) + "' vinculado.");
}

Response unlink_form(Request& req, long long pid, const json& project) {
  const std::string name = req.path_params["inst"];
  // The project's own link may always go; another company's number is not its to touch.
  if (!instances::is_linked(pid, name) && held_by_other_company(project, name))
    return back_to_messages(req, pid, "error", k_other_company);
  // Removes the link and nothing else; the number stays at the gateway and can be linked again.
  instances::unlink(pid, name);
  return back_to_messages(req, pid, "success", "Numero desvinculado.");
}

// The form's counterpart of create_instance. It does not test for a key beforehand and creates
// with Spelling::both, and its errors go back as flash messages.
Response create_and_link_form(Request& req, long long pid, const json& project) {
  const std::string name = whatsapp::_nome_instancia(core::trim(req.form_value("instance_name")));
  if (name.empty()) return back_to_messages(req, pid, "error", "Nome da instancia invalido.");
  if (held_by_other_company(project, name)) return back_to_messages(req, pid, "error", k_other_company);
  auto created = whatsapp::_evo_create(name, Spelling::both);
  if (!created.reached) return back_to_messages(req, pid, "error", "Erro ao criar instância: " + created.failure);
  std::string notice;
  // The pause and the webhook registration are for a number created just now. One that already
  // existed is linked without either, whereas create_instance registers the webhook in both cases.
  if (created.created()) {
    whatsapp::_esperar(1.0);
    whatsapp::_evo_register_webhook(name);
    notice = "Número '" + name + "' criado. Clique em Conectar para gerar o QR Code.";
  } else if (created.already_in_use()) {
    notice = "Instância '" + name + "' já existia — vinculada ao projeto.";
  } else {
    return back_to_messages(req, pid, "error",
                            "Erro ao criar instância: " + (created.message.empty() ? created.text : created.message));
  }
  // By now the number exists at the gateway. If linking fails it remains there unlinked, which is
  // why this message speaks of linking and not of creating.
  try {
    instances::link(pid, name, req.form_value("display_name"));
  } catch (const std::exception& e) {
    return back_to_messages(req, pid, "error", std::string("Erro ao vincular: ") + e.what());
  }
  return back_to_messages(req, pid, "success", notice);
}

Response gateway_list(Request& req) {
  auto [answer, status] = whatsapp::_evo("GET", "/instance/fetchInstances", nullptr, 10);
  // The reply keeps an empty "instances" beside the error, so the page can read the list the same
  // way in both cases.
  if (whatsapp::_evo_unreachable(answer, status))
    return web::json_response({{"instances", json::array()}, {"error", answer["error"]}});
  json out = json::array();
  if (status < 400 && answer.is_array()) {
    for (const auto& item : answer) {
      if (!item.is_object()) continue;
      auto inner = item.find("instance");
      // The gateway's items come in two shapes, the fields nested under "instance" or directly in
      // the item. The lookups below accept either, with "instanceName" before "name" and "state"
      // before "status".
      const json& o = inner != item.end() && inner->is_object() ? *inner : item;
      std::string name = core::text_field(o, "instanceName");
      if (name.empty()) name = core::text_field(o, "name");
      // The gateway knows the numbers of all companies it serves, so those the viewer has no
      // access to are dropped here, along with items without a name.
      if (name.empty() || !crm_app::_check_instance_access(crm_app::viewer_of(req), name)) continue;
      std::string state = core::text_field(o, "state");
      if (state.empty()) state = core::text_field(o, "status");
      if (state.empty()) state = "unknown";
      json row = {{"name", name}, {"state", state}, {"phone", core::text_field(o, "owner")}};
      if (is_demo(item) || is_demo(o)) row["demo"] = true;
      out.push_back(std::move(row));
    }
  }
  return web::json_response({{"instances", out}});
}

// Passes the gateway's status through, except for 401, which becomes a 502 so that the pages do
// not send the user to log in again.
Response answer(const whatsapp::EvoResult& r) {
  if (r.second == 401) return web::json_error(k_key_refused, 502);
  return web::json_response(r.first, r.second);
}

// An instance route behind its gate and the instance access check.
void instance_route(const std::string& method, const std::string& action, Gate gate,
                    std::function<Response(Request&, const std::string&)> handler) {
  // The handler is copied into the route because it has to outlive this call. With action "qr" the
  // path becomes /api/evo/instances/{name}/qr, and a handler runs after the access check, so it
  // can rely on the name being allowed for this viewer.
  web::route(method, "/api/evo/instances/{name}/" + action, gate, [handler](Request& req) {
    const std::string name = req.path_params["name"];
    if (!crm_app::_check_instance_access(crm_app::viewer_of(req), name)) {
      // An administrator is refused only a number of another company; say so.
      const bool admin = req.session->get_str("role") == "admin";
      return web::json_error(admin ? k_other_company : k_no_instance_access, 403);
    }
    return handler(req, name);
  });
}

Response messages_page_route(Request& req, long long pid, const json& proj) {
  json rows = json::array();
  // The page is built from the stored links alone, so a slow gateway does not delay it; the live
  // states come from the JSON list.
  for (const auto& l : instances::of_project(pid)) rows.push_back(link_json(l));
  json ctx = {{"title", "Conversas"},
              {"proj", proj},
              {"instances", rows},
              {"has_instances", !rows.empty()},
              {"instance_count", rows.size()},
              {"active_page", "whatsapp"},
              // The side menu lights Conversas by this key.
              {"active_messages", true}};
  return web::render(req, "project_messages.html", std::move(ctx));
}

}  // namespace

void register_instance_routes() {
  web::project_route("GET", "/api/projects/{pid}/instances", Gate::login, list_project_instances);
  web::project_route("POST", "/api/projects/{pid}/instances", Gate::admin, create_instance);
  web::project_route("DELETE", "/api/projects/{pid}/instances/{inst}", Gate::admin, remove_instance);
  web::project_route("POST", "/projects/{pid}/instances/link", Gate::admin, link_form,
                     web::ProjectRefusal{"sem acesso", "Sem acesso.", "/projects/{pid}/messages"});
  web::project_route("POST", "/projects/{pid}/instances/{inst}/unlink", Gate::admin, unlink_form,
                     web::ProjectRefusal{"sem acesso", "Você não tem acesso a este projeto."});
  web::project_route("POST", "/projects/{pid}/instances/create-and-link", Gate::admin, create_and_link_form,
                     web::ProjectRefusal{"sem acesso", "Sem acesso."});
  web::project_route("GET", "/projects/{pid}/messages", Gate::login, messages_page_route,
                     web::ProjectRefusal{"sem acesso", "Sem acesso.", "/dashboard"});

  web::route("GET", "/api/evo/instances", Gate::login, gateway_list);
  instance_route("GET", "qr", Gate::login, [](Request&, const std::string& name) {
    auto r = whatsapp::_qr_code(name);
    // Tested before the status codes, so that a silent gateway is reported with its address and
    // not as a refused key.
    if (whatsapp::_evo_unreachable(r.first, r.second))
      return web::json_error(unreachable_message(whatsapp::_evo_url()), 502);
    // Here a 403 is read as a refused key too, which answer() would pass on unchanged.
    if (r.second == 401 || r.second == 403) return web::json_error(k_key_refused, 502);
    return answer(r);
  });
  instance_route("GET", "status", Gate::login, [](Request&, const std::string& name) {
    // A status read is quick or not worth waiting for: the panel asks again.
    return answer(whatsapp::_evo("GET", "/instance/connectionState/" + whatsapp::_seg(name), nullptr, k_status_timeout_s));
  });
  // Logs the number out of WhatsApp but keeps the instance, which is what separates this from the
  // delete action below.
  instance_route("POST", "disconnect", Gate::admin, [](Request&, const std::string& name) {
    return answer(whatsapp::_evo("DELETE", "/instance/logout/" + whatsapp::_seg(name)));
  });
  instance_route("POST", "restart", Gate::admin, [](Request&, const std::string& name) {
    return answer(whatsapp::_evo("POST", "/instance/restart/" + whatsapp::_seg(name)));
  });
  // Acts on the gateway alone: the handler does not call instances::unlink, which belongs to the
  // project's own routes.
  instance_route("POST", "delete-instance", Gate::admin, [](Request&, const std::string& name) {
    return answer(whatsapp::_evo("DELETE", "/instance/delete/" + whatsapp::_seg(name)));
  });
  instance_route("POST", "recreate", Gate::admin, [](Request&, const std::string& name) {
    // The result is not looked at, so a number the gateway no longer has can still be created
    // again. The pause after it gives the gateway time to release the name before it is reused.
    whatsapp::_evo("DELETE", "/instance/delete/" + whatsapp::_seg(name));
    whatsapp::_esperar(1.0);
    json body = whatsapp::_corpo_criacao(name);
    auto r = whatsapp::_evo("POST", "/instance/create", &body);
    // The new instance needs its webhook registered anew, or its events would not be delivered.
    // This is skipped when creation failed, and the creation's own answer is returned in both
    // cases.
    if (r.second == 200 || r.second == 201) {
      whatsapp::_esperar(1.0);
      whatsapp::_evo_register_webhook(name);
    }
    return answer(r);
  });
}

}  // namespace crm_app
