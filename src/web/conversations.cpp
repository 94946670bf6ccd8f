#include "web/conversations.h"

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "clone/orchestration.h"
#include "core/env.h"
#include "core/text.h"
#include "store/messages.h"
#include "web/app.h"
#include "web/auth.h"
#include "web/config.h"
#include "web/json.h"
#include "whatsapp/channel.h"
#include "whatsapp/chat.h"
#include "whatsapp/evo.h"

namespace crm_app {

using nlohmann::json;
using web::json_error;
using web::json_response;
using web::Request;
using web::Response;

namespace {

constexpr const char* k_no_instance_access = "sem acesso a esta instância";
constexpr const char* k_meta_refusal = "Envio de arquivos pelo chat só está disponível na Evolution API.";

std::string default_instance() { return core::env("INSTANCE", "morvi"); }

// A body field as text: numbers as written (a phone may come as one), anything else empty.
std::string field(const json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end()) return "";
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number_integer()) return it->dump();
  return "";
}

// The lead of the phone when the session may open its project (in local mode also a lead
// without a project); a lead beyond the session's reach counts as no lead at all.
std::optional<db::ChatLead> reachable_lead(Request& req, const std::string& phone) {
  auto lead = db::chat_lead(phone);
  if (!lead) return std::nullopt;
  if (!lead->project_id) return config().local_mode ? lead : std::nullopt;
  json project;
  if (!project_access(req, *lead->project_id, project)) return std::nullopt;
  return lead;
}

// The given instance; else the first link of the lead's project; else the default one.
std::string chosen_instance(const json& body, const std::optional<db::ChatLead>& lead) {
  std::string instance = core::trim(field(body, "instance"));
  if (instance.empty() && lead && lead->project_id) instance = db::first_instance_of(*lead->project_id);
  if (instance.empty()) instance = default_instance();
  return instance;
}

json send_answer(const whatsapp::ChatSendResult& r) {
  json out = {{"ok", r.ok}, {"status", r.status}};
  if (!r.msg_id.empty()) out["msg_id"] = r.msg_id;
  if (!r.ok) out["error"] = r.error;
  return out;
}

// The audio and file sends share their checks and answers; `send` does the gateway call.
Response file_send(Request& req, const char* required,
                   const std::function<whatsapp::ChatSendResult(const std::string& instance, const std::string& phone,
                                                                const std::string& base64, const json& body)>& send) {
  const json body = web::body_json(req);
  const std::string raw_phone = field(body, "phone");
  const std::string raw_b64 = field(body, "base64");
  if (core::digits_only(raw_phone).empty() || core::trim(raw_b64).empty()) return json_error(required, 400);
  auto phone = whatsapp::chat_phone(raw_phone);
  if (!phone) return json_error("telefone inválido", 400);
  auto b64 = whatsapp::clean_base64(raw_b64);
  if (!b64) return json_error("arquivo inválido: o conteúdo não está em Base64", 400);
  const auto lead = reachable_lead(req, *phone);
  const std::string instance = chosen_instance(body, lead);
  if (!whatsapp::_check_instance_access(req, instance)) return json_error(k_no_instance_access, 403);
  if (whatsapp::canal({}, instance) == "meta") return json_response({{"ok", false}, {"error", k_meta_refusal}}, 400);
  const whatsapp::ChatSendResult r = send(instance, *phone, *b64, body);
  if (!r.reached) return json_response({{"ok", false}, {"error", r.error}}, 500);
  json out = send_answer(r);
  out["instance"] = instance;
  return json_response(out);
}

}  // namespace

void register_conversation_routes() {
  using web::Gate;

  web::route("POST", "/api/send/text", Gate::login, [](Request& req) {
    const json body = web::body_json(req);
    const std::string raw_phone = field(body, "phone");
    const std::string text = core::trim(field(body, "text"));
    if (core::digits_only(raw_phone).empty() || text.empty()) return json_error("phone e text obrigatorios", 400);
    auto phone = whatsapp::chat_phone(raw_phone);
    if (!phone) return json_error("telefone inválido", 400);
    const auto lead = reachable_lead(req, *phone);
    const std::string instance = chosen_instance(body, lead);
    if (!whatsapp::_check_instance_access(req, instance)) return json_error(k_no_instance_access, 403);
    const whatsapp::ChatSendResult r =
        whatsapp::send_chat_text(instance, *phone, text, lead ? std::optional(lead->id) : std::nullopt);
    // The operator's own words teach the clone, a proposal they edited as a correction.
    if (r.ok) clone_agent::operator_sent(instance, *phone, text, core::trim(field(body, "suggestion_id")));
    json out = send_answer(r);
    out["instance"] = instance;
    return json_response(out);
  });

  web::route("POST", "/api/send/audio", Gate::login, [](Request& req) {
    return file_send(req, "phone e base64 obrigatorios",
                     [](const std::string& instance, const std::string& phone, const std::string& b64, const json&) {
                       return whatsapp::send_chat_audio(instance, phone, b64);
                     });
  });

  web::route("POST", "/api/send/media", Gate::login, [](Request& req) {
    const json body = web::body_json(req);
    std::string mimetype = core::trim(field(body, "mimetype"));
    if (!mimetype.empty() && !whatsapp::valid_mimetype(mimetype)) return json_error("mimetype inválido", 400);
    return file_send(req, "phone e base64 obrigatorios",
                     [mimetype](const std::string& instance, const std::string& phone, const std::string& b64,
                                const json& b) {
                       whatsapp::ChatFile f;
                       f.base64 = b64;
                       const std::string name = core::trim(field(b, "filename"));
                       if (!name.empty()) f.filename = whatsapp::clean_file_name(name);
                       if (!mimetype.empty()) f.mimetype = mimetype;
                       const std::string type = core::trim(field(b, "type"));
                       if (!type.empty()) f.type = type;
                       return whatsapp::send_chat_file(instance, phone, f);
                     });
  });
}

}  // namespace crm_app
