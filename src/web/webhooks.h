// The webhook routes: the Evolution gateway's events and Meta's deliveries.
#pragma once
#include "web/router.h"

namespace crm_app {

// Whether the request carries the webhook secret (X-Webhook-Token, else a bearer token),
// compared in constant time; without a configured secret nothing is accepted.
bool _verify_webhook_request(const web::Request& req);

// Registers /webhook/evolution, /webhook/evolution/{instance} and /webhook/meta.
void register_webhook_routes();

}  // namespace crm_app
