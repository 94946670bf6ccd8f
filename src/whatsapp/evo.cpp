#include "whatsapp/evo.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/config.h"
#include "core/env.h"
#include "core/http.h"
#include "core/json.h"
#include "core/log.h"
#include "core/service.h"
#include "core/text.h"
#include "core/work_queue.h"
#include "store/instances.h"
#include "store/settings.h"
#include "whatsapp/channel.h"

namespace whatsapp {
namespace {

using nlohmann::json;

constexpr long k_connect_timeout_ms = 5000;
// An answer body above this is refused rather than held in memory.
constexpr size_t k_max_answer_bytes = 32u << 20;
constexpr size_t k_text_chars = 400;
// An answer that is not JSON travels on as text, this long at most.
constexpr size_t k_raw_chars = 100000;

// The second name is consulted only when the first is unset or empty and the caller asked for both
// spellings.
std::string first_set(const char* first, const char* second, Spelling spelling) {
  std::string v = core::env(first);
  if (v.empty() && spelling == Spelling::both) v = core::env(second);
  return v;
}

// The answer text as it may travel on: secrets hidden.
json redacted(json v) {
  std::string text = v.dump(-1, ' ', false, json::error_handler_t::replace);
  std::string clean = _ocultar_segredos(text);
  // The usual case: nothing was hidden, so the parsed value is returned without a second parse.
  if (clean == text) return v;
  json again = json::parse(clean, nullptr, false);
  // A mark inside a string leaves the JSON valid, but one that replaces a bare number does not;
  // the cleaned text then travels as "raw".
  return again.is_discarded() ? json{{"raw", clean}} : again;
}

// A text or the first element of a list, as text; empty for anything else.
std::string text_or_first(const json& v) {
  // ["a", "b"] gives "a" and {"x": 1} gives its JSON text, while null, an empty object and an
  // empty list give "".
  const json& x = v.is_array() && !v.empty() ? v.front() : v;
  if (x.is_string()) return x.get<std::string>();
  if (x.is_null() || x.is_array() || (x.is_object() && x.empty())) return "";
  return x.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string create_message(const json& answer) {
  const json& a = answer.is_array() && !answer.empty() ? answer.front() : answer;
  if (!a.is_object()) return "";
  // The nested message is preferred to the top-level one: {"message": "Bad", "response":
  // {"message": ["in use"]}} gives "in use". An empty nested text falls back to the top level.
  if (auto r = a.find("response"); r != a.end() && r->is_object())
    if (auto m = r->find("message"); m != r->end())
      if (auto t = text_or_first(*m); !t.empty()) return t;
  if (auto m = a.find("message"); m != a.end()) return text_or_first(*m);
  return "";
}

bool has_qr(const json& answer) {
  if (!answer.is_object()) return false;
  auto b = answer.find("base64");
  return b != answer.end() && b->is_string() && !b->get<std::string>().empty();
}

// `reached` tells a transport failure from an HTTP error. When false, `failure` holds the reason
// and status stays 0; when true, status and body are the gateway's own, even for a 4xx or 5xx.
struct Raw {
  bool reached = false;
  std::string failure;
  long status = 0;
  std::string body;
};

Raw call(const std::string& method, const std::string& path, const json* body, int timeout_s, Spelling spelling) {
  core::http::Request q;
  q.method = method;
  q.url = _evo_url(spelling) + path;
  q.headers = {{"apikey", _evo_key(spelling)}, {"Content-Type", "application/json"}};
  if (body) q.body = body->dump(-1, ' ', false, json::error_handler_t::replace);
  // Raised to at least one second, so a zero or negative argument still gives a usable limit.
  q.timeout_ms = std::max(1, timeout_s) * 1000L;
  q.connect_timeout_ms = std::min<long>(k_connect_timeout_ms, q.timeout_ms);
  q.max_body_bytes = k_max_answer_bytes;
  auto r = core::http::send(q);
  if (!r.error.empty()) return {false, _ocultar_segredos(r.error), 0, ""};
  return {true, "", r.status, std::move(r.body)};
}

}  // namespace

KeyCheck check_gateway_key(const std::string& url, const std::string& key) {
  core::http::Request q;
  std::string base = url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  q.url = base + "/instance/fetchInstances";
  q.headers = {{"apikey", key}};
  q.timeout_ms = 8000;
  q.connect_timeout_ms = std::min<long>(k_connect_timeout_ms, q.timeout_ms);
  q.max_body_bytes = k_max_answer_bytes;
  const auto r = core::http::send(q);
  if (!r.error.empty()) return {KeyCheck::Verdict::unknown, _ocultar_segredos(r.error)};
  if (r.status == 401 || r.status == 403) return {KeyCheck::Verdict::refused, ""};
  if (r.status >= 200 && r.status < 300) return {KeyCheck::Verdict::accepted, ""};
  return {KeyCheck::Verdict::unknown, "HTTP " + std::to_string(r.status)};
}

namespace {

json webhook_body(const std::string& url, bool base64, std::vector<std::string> events) {
  json headers = json::object();
  const std::string& secret = crm_app::config().webhook_secret;
  // The gateway is asked to send this header with its events, and crm_app::_verify_webhook_request
  // compares it with the same configured secret.
  if (!secret.empty()) headers["X-Webhook-Token"] = secret;
  return {{"webhook",
           {{"url", url},
            {"enabled", true},
            {"webhookByEvents", false},
            {"webhookBase64", base64},
            {"headers", headers},
            {"events", events}}}};
}

std::string without_trailing_slash(std::string v) {
  while (!v.empty() && v.back() == '/') v.pop_back();
  return v;
}

}  // namespace

std::string _evo_url(Spelling spelling) {
  std::string v = first_set("EVOLUTION_URL", "EVOLUTION_API_URL", spelling);
  if (v.empty()) v = "http://localhost:8080";
  return without_trailing_slash(v);
}

std::string _evo_key(Spelling spelling) { return first_set("EVOLUTION_APIKEY", "EVOLUTION_API_KEY", spelling); }

bool _evo_unreachable(const json& answer, int status) {
  // Matches the exact shape _evo builds when the gateway was not reached: status 500 and a lone
  // "error" text. Changing that shape there means changing this test, on which _qr_code relies to
  // stop early.
  return status == 500 && answer.is_object() && answer.size() == 1 && answer.contains("error") &&
         answer["error"].is_string();
}

std::string _seg(const std::string& instance) { return core::http::escape(instance); }

EvoResult _evo(const std::string& method, const std::string& path, const json* body, int timeout_s,
               Spelling spelling) {
  std::string m = method;
  for (char& c : m)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  constexpr const char* k_send_text = "/message/sendText/";
  if (m == "POST" && core::starts_with(path, k_send_text) && body && !body->empty()) {
    std::string instance = path.substr(path.rfind('/') + 1);
    if (canal({}, core::http::unescape(instance)) == "meta") {
      auto field = [&](const char* key) {
        if (!body->is_object()) return std::string();
        auto it = body->find(key);
        if (it == body->end() || it->is_null()) return std::string();
        return it->is_string() ? it->get<std::string>() : it->dump();
      };
      json r = enviar_texto(core::http::unescape(instance), field("number"), field("text"));
      return {r, r.contains("error") ? 500 : 200};
    }
  }
  Raw r = call(m, path, body, timeout_s, spelling);
  if (!r.reached) return {json{{"error", r.failure}}, 500};
  // Writing a value out again recurses once per level: a deeper answer counts as text.
  json v = core::json_nesting_within(r.body, core::k_max_json_depth) ? json::parse(r.body, nullptr, false)
                                                                    : json(json::value_t::discarded);
  const int status = static_cast<int>(r.status);
  if (v.is_discarded())
    return {json{{"raw", _ocultar_segredos(core::utf8_truncate(_utf8_limpo(r.body), k_raw_chars))}}, status};
  return {redacted(std::move(v)), status};
}

SendAnswer read_send_answer(const json& answer, int status) {
  SendAnswer s;
  s.status = status;
  if ((status != 200 && status != 201) || !answer.is_object() || answer.contains("error")) return s;
  s.ok = true;
  const auto id_in = [](const json& v) {
    return v.is_object() && v.contains("id") && v["id"].is_string() ? v["id"].get<std::string>() : std::string();
  };
  if (answer.contains("key")) s.msg_id = id_in(answer["key"]);
  if (s.msg_id.empty() && answer.contains("messages") && answer["messages"].is_array() && !answer["messages"].empty())
    s.msg_id = id_in(answer["messages"][0]);
  return s;
}

// The stored setting wins over INSTANCE. Both are trimmed, so a setting of blanks counts as unset;
// an empty result means none is configured.
std::string _instancia_configurada() {
  auto settings = crm_db::read_app_settings();
  std::string name;
  if (auto it = settings.find("instance"); it != settings.end()) name = core::trim(it->second);
  if (name.empty()) name = core::trim(core::env("INSTANCE"));
  return name;
}

// Does its work in local mode only. The store is asked first, so an instance already linked costs
// no gateway call, and a store failure ends the attempt quietly.
void _vincular_instancia_configurada(long long project_id) {
  if (!crm_app::config().local_mode) return;
  const std::string name = _instancia_configurada();
  if (name.empty()) return;
  try {
    if (instances::is_linked(project_id, name)) return;
  } catch (const std::exception&) {
    return;
  }
  // A mistyped name must never become a link to a number that does not exist.
  if (_evo("GET", "/instance/connectionState/" + _seg(name)).second != 200) return;
  try {
    if (instances::link(project_id, name, name))
      core::log("[instancia] '" + name + "' vinculada ao projeto " + std::to_string(project_id));
  } catch (const std::exception& e) {
    core::log("[instancia] nao foi possivel vincular '" + name + "': " + _ocultar_segredos(e.what()));
  }
}

std::string _webhook_url_servidor() {
  return crm_app::config().public_url() + "/webhook/evolution";
}

std::string _webhook_url_criacao() {
  const auto& cfg = crm_app::config();
  // The desktop listens on loopback only: a gateway on the same machine reaches it there.
  if (cfg.mode == crm_app::Mode::desktop && !cfg.public_url_set())
    return "http://127.0.0.1:" + std::to_string(cfg.port) + "/webhook/evolution";
  return _webhook_url_servidor();
}

void _evo_register_webhook(const std::string& instance) {
  json body = webhook_body(_webhook_url_criacao(), false,
                           {"MESSAGES_UPSERT", "MESSAGES_UPDATE", "CONNECTION_UPDATE", "SEND_MESSAGE"});
  // The result is dropped: a failed registration does not stop the caller and is not logged here.
  _evo("POST", "/webhook/set/" + _seg(instance), &body);
}

void _auto_register_webhooks() {
  std::vector<std::string> names;
  try {
    names = instances::linked_names();
  } catch (const std::exception& e) {
    core::log(std::string("[webhook] registro automatico falhou: ") + _ocultar_segredos(e.what()));
    return;
  }
  if (names.empty()) return;
  const std::string url = _webhook_url_servidor();
  const std::string base = _evo_url();
  const std::string body =
      webhook_body(url, true, {"MESSAGES_UPSERT", "CONNECTION_UPDATE", "SEND_MESSAGE"}).dump(-1, ' ', false,
                                                                                         json::error_handler_t::replace);
  const core::http::Headers headers{{"apikey", _evo_key()}, {"Content-Type", "application/json"}};
  // The job holds copies only and touches nothing of the program's state but the console;
  // the end of the program waits for it, so a gateway that hangs is given up at the stop.
  core::spawn("webhook", [names, url, base, body, headers] {
    int ok = 0;
    for (const auto& name : names) {
      if (core::stopping()) return;
      core::http::Request q;
      q.method = "POST";
      q.url = base + "/webhook/set/" + _seg(name);
      q.headers = headers;
      q.body = body;
      q.timeout_ms = 15000;
      q.max_body_bytes = k_max_answer_bytes;
      q.ends_on_stop = true;
      auto r = core::http::send(q);
      if (r.error.empty() && r.status < 400) ++ok;
    }
    core::log("[webhook] " + std::to_string(ok) + " de " + std::to_string(names.size()) +
              " instancias registradas em " + url);
  });
}

std::string _nome_instancia(const std::string& text) {
  std::string out;
  for (char c : text) {
    // Works byte by byte: "Loja São 1" becomes "loja-so-1", as both bytes of the accented letter
    // are dropped. The result may be empty.
    char l = c == ' ' ? '-' : (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    if ((l >= 'a' && l <= 'z') || (l >= '0' && l <= '9') || l == '_' || l == '-') out += l;
  }
  return out;
}

bool CreateResult::already_in_use() const {
  // The extracted message decides; the answer's shortened text is searched only when no message
  // was found.
  return core::ascii_lower(message.empty() ? text : message).find("already in use") != std::string::npos;
}

json _corpo_criacao(const std::string& instance) {
  return {{"instanceName", instance}, {"qrcode", true}, {"integration", "WHATSAPP-BAILEYS"}};
}

// Goes through call directly, not _evo, because the caller needs `reached` and the answer's text
// even when it is not JSON.
CreateResult _evo_create(const std::string& instance, Spelling spelling) {
  json body = _corpo_criacao(instance);
  Raw r = call("POST", "/instance/create", &body, 15, spelling);
  CreateResult out;
  out.reached = r.reached;
  out.failure = r.failure;
  out.status = static_cast<int>(r.status);
  if (!r.reached) return out;
  out.text = _ocultar_segredos(core::utf8_truncate(_utf8_limpo(r.body), k_text_chars));
  // Parsed from the whole body, so the message is found even in an answer longer than the
  // shortened `text`.
  json v = json::parse(r.body, nullptr, false);
  if (!v.is_discarded()) out.message = _ocultar_segredos(create_message(v));
  return out;
}

void _esperar(double seconds) {
  // The scale divides the wait: with a scale of 10, 1.5 s becomes 0.15 s.
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds / core::timer_scale()));
}

// Tries the mildest step first: ask, then log out and ask again, then delete, recreate and poll.
// At scale 1 the full path sleeps 9.5 s on top of its requests, so a caller must expect a slow
// answer.
EvoResult _qr_code(const std::string& instance) {
  const std::string connect = "/instance/connect/" + _seg(instance);
  EvoResult r = _evo("GET", connect);
  if (has_qr(r.first)) return {r.first, 200};
  // No gateway, or one that refuses the key: logging out and recreating cannot help, and
  // would only hold the request for the whole sequence.
  if (_evo_unreachable(r.first, r.second) || r.second == 401 || r.second == 403) return r;

  _evo("DELETE", "/instance/logout/" + _seg(instance));
  _esperar(1.5);
  r = _evo("GET", connect);
  if (has_qr(r.first)) return {r.first, 200};

  // Reached only when logging out brought no code. From here the old instance is given up, and its
  // replacement is created under the same name.
  _evo("DELETE", "/instance/delete/" + _seg(instance));
  _esperar(1.0);
  (void)_evo_create(instance, Spelling::first_only);
  _esperar(2.0);
  // The webhook is set before polling starts, so it is requested before a code can be shown and
  // scanned.
  _evo_register_webhook(instance);
  _esperar(0.5);

  // Three attempts, each followed by a pause to let the code appear.
  for (int i = 0; i < 3; ++i) {
    r = _evo("GET", connect);
    if (has_qr(r.first)) return {r.first, 200};
    _esperar(1.5);
  }
  // Carries the last answer's body but replaces its status: a 200 without a code would otherwise
  // look like success.
  return {r.first, 503};
}

}  // namespace whatsapp
