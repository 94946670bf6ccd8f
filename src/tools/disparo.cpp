/*
 * Fills message texts from a contact's record and sends them through the gateway over HTTP.
 * x1_motivo() runs the whole path: _registro() finds the record, an opt-out stops it,
 * _renderizar() fills the text, enviar() sends it, and a touch is logged for a stored lead.
 * enviar() alone checks no opt-out, fills nothing and logs nothing, so a caller using it directly
 * answers for those steps. A send reports failure as a reason in text, with empty meaning sent;
 * the group listings turn failure into an empty array.
 */
#include "tools/disparo.h"

#include <nlohmann/json.hpp>

#include "app/access.h"
#include "core/env.h"
#include "core/http.h"
#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "store/db.h"
#include "store/messages.h"
#include "whatsapp/channel.h"

namespace disparo {
namespace {

using nlohmann::json;

constexpr long k_timeout_ms = 15000;

// A value fills nothing when it is empty, zero, false or null.
std::string fill_of(const json& v) {
  if (v.is_null()) return "";
  // Strings pass unchanged, so the text "0" fills as "0" while the number 0 fills nothing.
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "true" : "";
  if (v.is_number_integer()) return v.get<long long>() == 0 ? "" : std::to_string(v.get<long long>());
  if (v.is_number_unsigned()) return v.get<unsigned long long>() == 0 ? "" : std::to_string(v.get<unsigned long long>());
  // dump() writes the short form, 2.5 as "2.5", where std::to_string would give "2.500000".
  if (v.is_number_float()) return v.get<double>() == 0 ? "" : v.dump();
  if (v.empty()) return "";
  // The replace handler swaps invalid UTF-8 for a substitute character; the default one would
  // throw.
  return v.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The keys are the names a `{{field}}` can use. opt_out is written as the number 1 or 0 because
// the senders compare it with 1, and custom_fields goes in unopened for _renderizar() to unpack.
json lead_record(const db::LeadRow& l) {
  return {{"id", l.id},
          {"phone", l.phone},
          {"phone_hash", l.phone_hash},
          {"name", l.name},
          {"first_name", l.first_name},
          {"source", l.source},
          {"source_id", l.source_id},
          {"status", l.status},
          {"fit_score", l.fit_score},
          {"eng_score", l.eng_score},
          {"tag", l.tag},
          {"custom_fields", l.custom_fields},
          {"opt_out", l.opt_out ? 1 : 0},
          {"created_at", l.created_at},
          {"updated_at", l.updated_at},
          {"profile_pic_url", l.profile_pic_url},
          {"wa_name", l.wa_name}};
}

// A GET of the gateway as the tools make it; null when it fails or answers no JSON.
json gateway_get(const std::string& path) {
  core::http::Request q;
  q.method = "GET";
  q.url = core::http::base_url("EVOLUTION_URL", "http://localhost:8080") + path;
  q.headers = {{"Content-Type", "application/json"}, {"apikey", core::env("EVOLUTION_APIKEY")}};
  q.timeout_ms = k_timeout_ms;
  auto r = core::http::send(q);
  json answer;
  // The null returned here is no array and no object, so list_or() makes it an empty list.
  if (!r.ok() || !core::parse_json(r.body, answer)) return nullptr;
  return answer;
}

// Follows `path` key by key when the answer is not itself a list: with {"data", "participants"},
// the answer {"data": {"participants": [...]}} gives the inner list. A missing key, or a step that
// is no object, gives an empty array.
json list_or(const json& answer, std::initializer_list<const char*> path) {
  if (answer.is_array()) return answer;
  const json* v = &answer;
  for (const char* k : path) {
    if (!v->is_object() || !v->contains(k)) return json::array();
    v = &(*v)[k];
  }
  return v->is_array() ? *v : json::array();
}

}  // namespace

json listar_grupos() {
  return list_or(gateway_get("/group/fetchAllGroups/" + core::http::escape(instancia()) + "?getParticipants=false"),
                 {"data"});
}

json participantes_grupo(const std::string& group_jid) {
  return list_or(gateway_get("/group/findParticipants/" + core::http::escape(instancia()) +
                             "?id=" + core::http::escape(group_jid)),
                 {"data", "participants"});
}

std::string _renderizar(const std::string& text, const json& record) {
  if (text.find("{{") == std::string::npos || !record.is_object()) return text;
  json fields = record;
  // The lookup is on `record` while the overlay writes to `fields`, so `it` stays valid. A custom
  // field replaces a record field of the same name.
  if (auto it = record.find("custom_fields"); it != record.end()) {
    json extra;
    if (it->is_object()) extra = *it;
    else if (it->is_string() && !it->get<std::string>().empty()) core::parse_json(it->get<std::string>(), extra);
    // Text that is not a JSON object ends up here as a non-object and adds no fields.
    if (extra.is_object())
      for (auto& [k, v] : extra.items()) fields[k] = v;
  }
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    size_t open = text.find("{{", i);
    if (open == std::string::npos) break;
    size_t close = text.find("}}", open + 2);
    // An opening without a closing ends the scan; the rest is appended as written after the loop.
    if (close == std::string::npos) break;
    out.append(text, i, open - i);
    // The name is taken exactly, blanks included, so "{{ name }}" does not match the field "name".
    const std::string name = text.substr(open + 2, close - open - 2);
    // A name holding "{{" means a later opening is nearer to this closing. In "{{{{name}}" the
    // first pass sees "{{name", copies two braces and moves to position 2; the second pass sees
    // "name" and fills it.
    auto f = name.find("{{") == std::string::npos ? fields.find(name) : fields.end();
    if (f != fields.end()) {
      out += fill_of(*f);
      i = close + 2;
    } else {
      // Not a field: keep the braces and read on after them, so "{{{{name}}" still fills.
      out.append(text, open, 2);
      i = open + 2;
    }
  }
  out.append(text, i, std::string::npos);
  return out;
}

// Writes `lead_id` only when a lead is found, so callers set it to 0 first and read 0 as no lead.
// The fallback record has no opt_out key, which is why callers read it with a default.
json _registro(const std::string& number, long long* lead_id) {
  try {
    // One person, one lead: the number as written, else its other Brazilian spelling, among
    // the leads of the sending number's company (the customer may be another company's too).
    const db::LeadScope scope = db::scope_of_number(instancia(), crm_app::lead_reach());
    auto l = db::get_lead(number, scope);
    if (!l) {
      const std::string other = db::other_spelling(number);
      if (!other.empty()) l = db::get_lead(other, scope);
    }
    if (l) {
      if (lead_id) *lead_id = l->id;
      return lead_record(*l);
    }
  } catch (const std::exception& e) {
    core::log(std::string("[x1] lead não lido: ") + e.what());
  }
  return {{"phone", number}, {"name", number}, {"first_name", number}, {"custom_fields", ""}};
}

std::string instancia() { return core::env("INSTANCE", "morvi"); }

bool x1(const std::string& number, const std::string& text, const std::optional<std::string>& campaign_id) {
  return x1_motivo(number, text, campaign_id).empty();
}

std::string x1_motivo(const std::string& number, const std::string& text, const std::optional<std::string>& campaign_id) {
  long long lead_id = 0;
  const json record = _registro(number, &lead_id);
  // Whoever asked to stop gets nothing more, whatever sends it.
  if (record.value("opt_out", 0) == 1) return "opt-out: o contato pediu para não receber mensagens";
  const std::string filled = _renderizar(text, record);
  std::string reason = enviar(number, filled);
  if (!reason.empty()) return reason;
  // The message has already left, so a failed log is only noted: returning it as a reason would
  // report an unsent message and invite a second send. The touch holds the filled text, as the
  // contact received it.
  if (lead_id > 0) {
    try {
      db::log_touch(lead_id, "out", filled, "text", campaign_id);
    } catch (const std::exception& e) {
      core::log(std::string("[x1] envio não registrado: ") + e.what());
    }
  }
  return {};
}

std::string enviar(const std::string& number, const std::string& text, bool mention_all) {
  const std::string instance = instancia();
  core::http::Request q;
  q.method = "POST";
  q.url = core::http::base_url("EVOLUTION_URL", "http://localhost:8080") + "/message/sendText/" +
          core::http::escape(instance);
  q.headers = {{"Content-Type", "application/json"}, {"apikey", core::env("EVOLUTION_APIKEY")}};
  json body{{"number", whatsapp::_endereco_para_envio(instance, number)}, {"text", text}};
  if (mention_all) body["mentionEveryOne"] = true;
  // Without the replace handler, invalid UTF-8 in the text would make dump() throw, and nothing
  // here catches it.
  q.body = body.dump(-1, ' ', false, json::error_handler_t::replace);
  q.timeout_ms = k_timeout_ms;
  auto r = core::http::send(q);
  // The gateway answers JSON: a body that is none, or one carrying "error", is a failure.
  json answer;
  const bool parsed = r.ok() && core::parse_json(r.body, answer);
  const bool ok = parsed && !(answer.is_object() && answer.contains("error"));
  if (!ok) {
    // The order goes from the transport inwards: no connection, an HTTP refusal, a body that is
    // not JSON, then an "error" field in a readable answer.
    if (!r.error.empty()) return "gateway inacessível (" + r.error + ")";
    if (r.status >= 400) return "o gateway recusou o envio (HTTP " + std::to_string(r.status) + ")";
    if (!parsed) return "o gateway respondeu algo que não é JSON";
    // Reached only when the answer parsed and is an object with "error", so the index finds an
    // existing key.
    const json& e = answer["error"];
    return "o gateway recusou o envio (" + core::utf8_truncate(e.is_string() ? e.get<std::string>() : e.dump(), 200) + ")";
  }
  return {};
}

}  // namespace disparo
