// The Evolution gateway as the web application calls it: one function for every call,
// instance access, webhook registration, instance creation and the QR pairing sequence.
#pragma once
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json_fwd.hpp>

namespace whatsapp {

// (answer, HTTP status): the JSON answer (object or list) as it came; {"raw": text} for an
// answer that is not JSON; {"error": text} with 500 when no answer came. Secrets never
// appear in it.
using EvoResult = std::pair<nlohmann::json, int>;

// Which spellings of the gateway variables a call reads: both (EVOLUTION_URL, else
// EVOLUTION_API_URL; EVOLUTION_APIKEY, else EVOLUTION_API_KEY) or the first alone.
enum class Spelling { both, first_only };

// The gateway's address (trailing "/" removed) and key as `spelling` reads them.
std::string _evo_url(Spelling spelling = Spelling::both);
std::string _evo_key(Spelling spelling = Spelling::both);

// One gateway call. A POST to /message/sendText/{instance} with a body, for an instance
// whose project uses Meta, goes to the channel layer instead (200 on success, 500 with
// the send result). `body` null: no body. Never throws; any thread.
EvoResult _evo(const std::string& method, const std::string& path, const nlohmann::json* body = nullptr,
               int timeout_s = 15, Spelling spelling = Spelling::both);

// What the gateway at `url` says of `key`, asked with one call (the instance list) before
// the settings keep them: accepted, refused (401 or 403), or no answer that says either
// (`detail` tells why, without the key). Never throws; any thread.
struct KeyCheck {
  enum class Verdict { accepted, refused, unknown } verdict = Verdict::unknown;
  std::string detail;
};
KeyCheck check_gateway_key(const std::string& url, const std::string& key);

// What a text send through _evo answered: success (200 or 201 with an object without
// `error`) with the message id (the gateway's key.id, or Meta's messages[0].id; empty when
// the answer names none), or a refusal.
struct SendAnswer {
  bool ok = false;
  std::string msg_id;
  int status = 0;
};
SendAnswer read_send_answer(const nlohmann::json& answer, int status);

// Whether the result is _evo's own "no answer came" (500 with only `error`).
bool _evo_unreachable(const nlohmann::json& answer, int status);

// The instance name in a gateway path, percent-encoded.
std::string _seg(const std::string& instance);

// The configured instance name: the setting `instance`, else env INSTANCE; trimmed.
std::string _instancia_configurada();

// Desktop installation only: links the configured instance to the project once the
// gateway confirms the name (status 200), logging the outcome. Never throws.
void _vincular_instancia_configurada(long long project_id);

// Points the instance's webhook at this program with the shared secret (the form used
// after a create or a re-pairing). The answer is ignored; never throws.
void _evo_register_webhook(const std::string& instance);
// Server start: the same for every linked instance name (with media in Base64), on a
// thread of its own so that an unreachable gateway never holds up the start.
void _auto_register_webhooks();
// The address the gateway should deliver events to, for each form.
std::string _webhook_url_criacao();
std::string _webhook_url_servidor();

// The instance name a text gives: spaces to "-", lower case, then only a-z, 0-9, "_" and
// "-" kept. Empty when nothing is left.
std::string _nome_instancia(const std::string& text);

// What a POST /instance/create answered.
struct CreateResult {
  bool reached = false;  // false: no answer; `failure` says why
  std::string failure;
  int status = 0;
  std::string message;  // response.message, else message (a list by its first element)
  std::string text;     // the answer's text (secrets hidden)
  bool created() const { return reached && (status == 200 || status == 201); }
  // The gateway refused because the name is taken: the instance exists, which counts as created.
  bool already_in_use() const;
};
// The body of POST /instance/create for the instance.
nlohmann::json _corpo_criacao(const std::string& instance);
// Creates the instance (qrcode true, integration WHATSAPP-BAILEYS), time-out 15 s.
CreateResult _evo_create(const std::string& instance, Spelling spelling);

// The QR code of the instance, forcing a fresh pairing step by step (log out, then delete
// and create anew) until the gateway answers one: (connect answer, 200), or the last
// connect answer with 503. A gateway that cannot be reached or refuses the key at the
// first ask ends it there, with that answer. Its waits are divided by the timer scale.
EvoResult _qr_code(const std::string& instance);

// Waits `seconds` divided by the timer scale.
void _esperar(double seconds);

}  // namespace whatsapp
