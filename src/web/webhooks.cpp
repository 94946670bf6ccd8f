/*
 * Takes in WhatsApp events from the Evolution gateway and from Meta and feeds their messages to
 * the same inbound processing. The routes have no login gate and are exempt from the CSRF check,
 * so both delivery handlers authenticate the request themselves before they parse it: the gateway
 * by a shared secret, Meta by a signature over the body.
 */
#include "web/webhooks.h"

#include <nlohmann/json.hpp>

#include "app/config.h"
#include "app/settings.h"
#include "core/crypto.h"
#include "core/env.h"
#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "web/json.h"
#include "whatsapp/inbound.h"
#include "whatsapp/live.h"
#include "whatsapp/meta.h"

namespace crm_app {

using nlohmann::json;
using web::Request;
using web::Response;

namespace {

// Not JSON, nested too deep or not an object: an empty object, as the gateway's odd
// deliveries deserve no error.
json body_object(const Request& req) {
  json body;
  if (!core::parse_json(req.body, body) || !body.is_object()) return json::object();
  return body;
}

Response evolution_event(Request& req) {
  if (!_verify_webhook_request(req)) return Response::text("Unauthorized", 401);
  const json body = body_object(req);
  const std::string event = core::text_field(body, "event");
  std::string instance = core::text_field(body, "instance");
  // The instance named in the body wins; the one in the address is used only when the body gives
  // none.
  if (instance.empty()) {
    auto it = req.path_params.find("instance");
    if (it != req.path_params.end()) instance = it->second;
  }
  // data is a reference into body or to this object, so both must live until the handler ends.
  const json empty = json::object();
  auto d = body.find("data");
  const json& data = d == body.end() ? empty : *d;
  // Events of other kinds, and upserts without data, fall through to the plain OK.
  if (event == "messages.upsert" && data.is_object() && !data.empty()) {
    try {
      whatsapp::_process_webhook_message(instance, data);
    } catch (const std::exception& e) {
      // The gateway delivers again after a 500; the repeat is stored once.
      core::log(std::string("[webhook] erro ao processar: ") + e.what());
      return Response::text("Internal Server Error", 500);
    }
  } else if (event == "connection.update") {
    std::string status = core::text_field(data, "state");
    if (status.empty()) status = core::text_field(data, "status");
    whatsapp::_broadcast_later(instance, {{"type", "connection"}, {"instance", instance}, {"status", status}});
  }
  return Response::text("OK");
}

Response meta_verification(Request& req) {
  // An unset token refuses the verification; without the empty test, a request that sends no token
  // would match it.
  const std::string token = whatsapp::credenciais_meta().verify_token;
  if (req.query_value("hub.mode") == "subscribe" && !token.empty() &&
      core::ct_equal(req.query_value("hub.verify_token"), token))
    return Response::text(req.query_value("hub.challenge"));
  return Response::text("Forbidden", 403);
}

Response meta_delivery(Request& req) {
  // The signature covers the exact bytes received, so it is checked on the raw body and not on
  // parsed JSON.
  if (!whatsapp::assinatura_valida(req.body, req.header("x-hub-signature-256")))
    return Response::text("Unauthorized", 401);
  const json records = whatsapp::normalizar_webhook_meta(body_object(req));
  std::string instance;
  {
    auto s = get_settings();
    auto it = s->find("instance");
    if (it != s->end()) instance = core::trim(it->second);
  }
  // The saved setting comes first, then the INSTANCE variable, then the built-in name.
  if (instance.empty()) instance = core::env("INSTANCE", "morvi");
  for (const auto& record : records) {
    // The try sits inside the loop, so one failing record is logged and the rest are still
    // processed.
    try {
      whatsapp::_process_webhook_message(instance, record);
    } catch (const std::exception& e) {
      core::log(std::string("[webhook/meta] erro ao processar: ") + e.what());
    }
  }
  return Response::text("OK");
}

}  // namespace

bool _verify_webhook_request(const Request& req) {
  const std::string& secret = config().webhook_secret;
  // Without a configured secret every delivery is refused, not let through.
  if (secret.empty()) {
    core::log("[webhook] recusado: WEBHOOK_SECRET nao configurado");
    return false;
  }
  std::string token = req.header("x-webhook-token");
  // The Authorization header counts only when x-webhook-token is empty. "Bearer abc" gives "abc";
  // a value without that prefix is compared whole.
  if (token.empty()) {
    token = req.header("authorization");
    if (core::starts_with(token, "Bearer ")) token = token.substr(7);
  }
  return !token.empty() && core::ct_equal(token, secret);
}

void register_webhook_routes() {
  using web::Csrf;
  using web::Gate;
  auto ok = [](Request&) { return Response::text("OK"); };
  for (const char* path : {"/webhook/evolution", "/webhook/evolution/{instance}"}) {
    web::route("GET", path, Gate::none, ok, Csrf::exempt);
    web::route("POST", path, Gate::none, evolution_event, Csrf::exempt);
  }
  web::route("GET", "/webhook/meta", Gate::none, meta_verification, Csrf::exempt);
  // Meta delivers media by id, never their bytes; the gateway's events may carry them.
  web::route("POST", "/webhook/meta", Gate::none, meta_delivery, Csrf::exempt, web::BodySize::small);
}

}  // namespace crm_app
