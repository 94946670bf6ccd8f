// The Meta Cloud API's side of the webhook path: the credentials, the signature of a
// delivery and its translation into the gateway's message form, so one processing path
// serves both transports.
#pragma once
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace whatsapp {

struct MetaCredentials {
  std::string token;         // meta_token, sent as a bearer token
  std::string phone_id;      // meta_phone_id, part of the send path
  std::string verify_token;  // meta_verify_token, echoed by the webhook verification
};

// Read from app_settings at every call (never cached, so a saved change counts at once);
// every field empty when the settings cannot be read.
MetaCredentials credenciais_meta();

// Whether `header` (X-Hub-Signature-256) is "sha256=" + the lower-case hex HMAC-SHA256 of
// the raw body under meta_app_secret, compared in constant time. Without an app secret
// no delivery is accepted.
bool assinatura_valida(const std::string& raw_body, const std::string& header);

// The messages of a Meta delivery as gateway-shaped message records (a JSON list), in
// order; statuses and everything else are ignored. Any shape of input is accepted.
nlohmann::json normalizar_webhook_meta(const nlohmann::json& body);

}  // namespace whatsapp
