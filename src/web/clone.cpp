/*
 * Gives a project's page the clone's activity for one contact and a suggested reply on request.
 * Both routes reduce the phone to its digits and refuse an empty one before going further. The
 * suggestion also needs a number linked to the project, which project_instance settles before the
 * clone is called.
 */
#include "web/clone.h"

#include <nlohmann/json.hpp>

#include "clone/learning.h"
#include "clone/orchestration.h"
#include "core/text.h"
#include "store/clone.h"
#include "store/instances.h"
#include "web/json.h"
#include "web/router.h"

namespace crm_app {

using nlohmann::json;
using web::json_error;
using web::json_response;
using web::Request;
using web::Response;

namespace {

std::string text_field(const json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end()) return "";
  if (it->is_string()) return it->get<std::string>();
  // Lets a phone sent as a JSON number work like one sent as text: 5511900000000 becomes the same
  // digits. Fractions, booleans and null read as empty.
  if (it->is_number_integer()) return it->dump();
  return "";
}

// The number of the project to use: the one named when it is linked to the project, else
// the project's first link; empty when neither.
std::string project_instance(long long pid, const std::string& named) {
  // A named number that is not linked gives an empty result and does not fall back to the first
  // link, so the caller never gets a reply for a different number than the one asked for.
  if (!named.empty()) return instances::is_linked(pid, named) ? named : "";
  auto links = instances::of_project(pid);
  return links.empty() ? "" : links.front().instance_name;
}

}  // namespace

void register_clone_routes() {
  using web::Gate;
  const web::ProjectRefusal refusal{"sem acesso", ""};

  web::project_route(
      "GET", "/api/projects/{pid}/clone/activity", Gate::login,
      [](Request& req, long long pid, const json&) {
        const std::string phone = core::digits_only(req.query_value("phone"));
        if (phone.empty()) return json_error("informe o telefone do contato", 400);
        const std::string instance = core::trim(req.query_value("instance"));
        json entries = json::array();
        // The instance may be empty here and is passed on as it is; the look-up is limited to this
        // project's id.
        for (const auto& a : clone_db::activity_of({pid}, instance, phone))
          entries.push_back({{"instance", a.instance}, {"text", a.text}, {"created_at", a.created_at}});
        return json_response({{"entries", std::move(entries)}});
      },
      refusal);

  web::project_route(
      "POST", "/api/projects/{pid}/clone/suggest", Gate::login,
      [](Request& req, long long pid, const json&) {
        const json body = web::body_json(req);
        const std::string phone = core::digits_only(text_field(body, "phone"));
        if (phone.empty()) return json_error("informe o telefone do contato", 400);
        const std::string instance = project_instance(pid, core::trim(text_field(body, "instance")));
        if (instance.empty()) return json_error("este número não está ligado ao projeto", 400);
        auto s = clone_agent::suggest_reply(pid, instance, phone, clone_agent::config_or_installation(pid, instance));
        // A failed suggestion answers 502 with the clone's error text, keeping it apart from the
        // 400 answers for bad input.
        if (!s) return json_response({{"ok", false}, {"error", s.error()}}, 502);
        // The instance is sent back because the request may have left it out and had the project's
        // first link chosen for it.
        return json_response({{"ok", true},
                              {"response", s.value().response},
                              {"confidence", s.value().confidence},
                              {"suggestion_id", s.value().id},
                              {"instance", instance}});
      },
      refusal);
}

}  // namespace crm_app
