/*
 * Serves the chat side of the application: sending text, audio and files, contact pictures and
 * names, group import, the gateway's chats and history, received media, and a company's quick
 * replies. A send normalizes the phone, finds a lead the session may reach, picks an instance and
 * checks access to it before the gateway is called. That order matters because the instance may
 * come straight from the request. The audio and file routes share these steps in file_send, and
 * the media route tries stored content before asking the gateway.
 */
#include "web/conversations.h"

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/config.h"
#include "clone/orchestration.h"
#include "core/crypto.h"
#include "core/env.h"
#include "core/text.h"
#include "store/contacts.h"
#include "store/messages.h"
#include "store/quick_replies.h"
#include "tools/disparo.h"
#include "web/auth.h"
#include "web/json.h"
#include "web/router.h"
#include "whatsapp/channel.h"
#include "whatsapp/chat.h"
#include "whatsapp/contacts.h"
#include "whatsapp/evo.h"
#include "whatsapp/inbound.h"
#include "whatsapp/received_media.h"

namespace crm_app {

using nlohmann::json;
using web::json_error;
using web::json_response;
using web::Request;
using web::Response;

namespace {

constexpr const char* k_no_instance_access = "sem acesso a esta instância";
constexpr const char* k_meta_refusal = "Envio de arquivos pelo chat só está disponível na Evolution API.";

// Reads the variable at each call, with the same name and fallback as load_app uses for the
// configuration.
std::string default_instance() { return core::env("INSTANCE", "morvi"); }

// A body field as text: numbers as written (a phone may come as one), anything else empty.
std::string field(const json& body, const char* key) {
  // Guards against a body that is a list or a bare value. Callers can then treat a missing field,
  // a wrong kind and an empty string alike.
  if (!body.is_object()) return "";
  auto it = body.find(key);
  if (it == body.end()) return "";
  if (it->is_string()) return it->get<std::string>();
  // A phone sent as the number 5511987654321 becomes the same digits as text. A fraction or a
  // boolean falls through to empty.
  if (it->is_number_integer()) return it->dump();
  return "";
}

// The lead of the phone when the session may open its project (in local mode also a lead
// without a project); a lead beyond the session's reach counts as no lead at all.
std::optional<db::ChatLead> reachable_lead(Request& req, const std::string& phone) {
  // The lookup is already narrowed to the viewer's message scope; the checks below add the right
  // to open the lead's project.
  auto lead = db::chat_lead(phone, message_scope(viewer_of(req)));
  if (!lead) return std::nullopt;
  if (!lead->project_id) return config().local_mode ? lead : std::nullopt;
  json project;
  // project is only an output slot that project_access asks for; its content is not used here.
  if (!project_access(req, *lead->project_id, project)) return std::nullopt;
  return lead;
}

// The given instance; else the first link of the lead's project; else the default one.
std::string chosen_instance(const json& body, const std::optional<db::ChatLead>& lead) {
  // The result is a choice, not a permission. A name given in the body wins over the lead's
  // project, so callers must run _check_instance_access on what comes back before using it.
  std::string instance = core::trim(field(body, "instance"));
  if (instance.empty() && lead && lead->project_id) instance = db::first_instance_of(*lead->project_id);
  if (instance.empty()) instance = default_instance();
  return instance;
}

json send_answer(const whatsapp::ChatSendResult& r) {
  // msg_id appears only when there is one and error only on failure, so the page should test ok
  // rather than the presence of a key.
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
  // Presence is tested on the raw fields first, so a missing value gets the caller's own message
  // and a malformed one gets the more precise refusals below.
  if (core::digits_only(raw_phone).empty() || core::trim(raw_b64).empty()) return json_error(required, 400);
  auto phone = whatsapp::chat_phone(raw_phone);
  if (!phone) return json_error("telefone inválido", 400);
  auto b64 = whatsapp::clean_base64(raw_b64);
  if (!b64) return json_error("arquivo inválido: o conteúdo não está em Base64", 400);
  const auto lead = reachable_lead(req, *phone);
  const std::string instance = chosen_instance(body, lead);
  // Checked after the choice because any of the three sources may have supplied the name,
  // including the request body.
  if (!crm_app::_check_instance_access(crm_app::viewer_of(req), instance)) return json_error(k_no_instance_access, 403);
  // The channel is looked up only once access is granted, and a number on the "meta" channel is
  // refused before anything is sent.
  if (whatsapp::canal({}, instance) == "meta") return json_response({{"ok", false}, {"error", k_meta_refusal}}, 400);
  const whatsapp::ChatSendResult r = send(instance, *phone, *b64, body);
  // A gateway that was not reached gives 500. One that was reached but refused the message goes
  // through send_answer, with ok false and the gateway's status in the body.
  if (!r.reached) return json_response({{"ok", false}, {"error", r.error}}, 500);
  json out = send_answer(r);
  // The page learns which number was used, since it may have named none.
  out["instance"] = instance;
  return json_response(out);
}

// The instance a contact's picture and name are asked on: the lead's project's first
// number, else the default one.
std::string contact_instance(const std::optional<db::ChatLead>& lead) {
  std::string instance;
  if (lead && lead->project_id) instance = db::first_instance_of(*lead->project_id);
  return instance.empty() ? default_instance() : instance;
}

// The gateway's media types a page may show inline; anything else (a page or a script
// among them) is only ever downloaded.
bool shown_inline(const std::string& mimetype) {
  // Parameters are cut off before comparing: "audio/ogg; codecs=opus" becomes "audio/ogg". With no
  // semicolon, find gives npos and substr keeps the whole string.
  const std::string m = core::ascii_lower(mimetype.substr(0, mimetype.find(';')));
  // SVG would pass the image/ prefix below, yet it can carry script that runs when opened as a
  // page, so it is ruled out first.
  if (m == "image/svg+xml") return false;
  return core::starts_with(m, "image/") || core::starts_with(m, "audio/") || core::starts_with(m, "video/") ||
         m == "application/pdf";
}

// Whether the session may see a stored message's media: by the number it came to, else
// by the lead's project (in local mode everything is open).
bool may_open_stored(Request& req, const db::StoredMedia& m) {
  if (config().local_mode) return true;
  // When the message records its number, that alone decides; the project is consulted only for a
  // row without one.
  if (!m.instance.empty()) return _check_instance_access(viewer_of(req), m.instance);
  json project;
  // A row with neither an instance nor a project is refused in server mode.
  return m.project_id && project_access(req, *m.project_id, project);
}

Response media_bytes(std::string bytes, std::string mimetype, const std::string& file_name) {
  if (mimetype.empty()) mimetype = "application/octet-stream";
  Response r = Response::text(std::move(bytes));
  // Both tests are needed: the type is written into a response header, so it must be well formed
  // as well as on the inline list. For example, text/html is well formed but not listed, so it
  // goes out as application/octet-stream with an attachment header.
  const bool inline_ok = whatsapp::valid_mimetype(mimetype) && shown_inline(mimetype);
  r.content_type = inline_ok ? mimetype : "application/octet-stream";
  r.headers.emplace_back("Cache-Control", "max-age=3600");
  // The file name is cleaned before it goes between the quotes of the header, and then cut to 100
  // bytes.
  if (!inline_ok)
    r.headers.emplace_back("Content-Disposition",
                           "attachment; filename=\"" + whatsapp::clean_file_name(file_name).substr(0, 100) + "\"");
  return r;
}

// A participant's phone for the group import: none for a hidden (@lid) id, whose digits
// are no phone, and for a number shorter than 12 digits.
std::optional<std::string> participant_phone(const json& p) {
  std::string address = p.is_object() && p.contains("id") && p["id"].is_string() ? p["id"].get<std::string>() : "";
  // jid is a fallback, read only when id is absent, empty or not a string.
  if (address.empty() && p.is_object() && p.contains("jid") && p["jid"].is_string()) address = p["jid"].get<std::string>();
  // Tested before the digits are taken, because afterwards a hidden id would look like an ordinary
  // number.
  if (address.find("@lid") != std::string::npos) return std::nullopt;
  std::string phone = core::digits_only(address.substr(0, address.find('@')));
  if (phone.empty()) return std::nullopt;
  // A number without the 55 prefix gets it: 11987654321 becomes 5511987654321, which has 13 digits
  // and is kept.
  if (!core::starts_with(phone, "55")) phone = "55" + phone;
  // A 12-digit number whose fifth digit is 6 to 9 gets a 9 inserted before it: 551187654321
  // becomes 5511987654321. With 551132654321 the fifth digit is 3, so it stays at 12 digits. The
  // prefix must be in place first, since the position is counted from it.
  if (phone.size() == 12 && phone[4] >= '6' && phone[4] <= '9') phone.insert(4, "9");
  if (phone.size() < 12) return std::nullopt;
  return phone;
}

// A viewer without a company works on the quick replies of company 1.
long long company_of(const Request& req) { return viewer_of(req).company_id.value_or(1); }

// A quick reply's shortcut as typed after "/": lower case, no blanks, at most 30
// characters; empty when it is not one.
std::string shortcut_of(std::string raw) {
  raw = core::trim(raw);
  // Only one leading slash is taken off, so "/Oi" becomes "oi", while "//oi" keeps a slash and is
  // refused by the loop below.
  if (!raw.empty() && raw[0] == '/') raw.erase(0, 1);
  raw = core::unicode_lower(raw);
  // Truncating and comparing tests the length in characters without counting them. An overlong
  // shortcut is refused rather than shortened, so it is never saved under a different word.
  if (raw.empty() || core::utf8_truncate(raw, quick_replies::k_max_atalho) != raw) return "";
  // The loop looks at bytes. Those of an accented letter in UTF-8 are all 0x80 or above, so
  // "preço" passes. The unsigned type matters: as signed chars they would be negative and count as
  // blanks.
  for (unsigned char c : raw)
    if (c <= 0x20 || c == 0x7f || c == '/') return "";
  return raw;
}

}  // namespace

void register_conversation_routes() {
  using web::Gate;

  web::route("POST", "/api/send/text", Gate::login, [](Request& req) {
    const json body = web::body_json(req);
    const std::string raw_phone = field(body, "phone");
    const std::string text = core::trim(field(body, "text"));
    // The phone is checked for digits here and for its form by chat_phone below, which gives two
    // different messages.
    if (core::digits_only(raw_phone).empty() || text.empty()) return json_error("phone e text obrigatorios", 400);
    auto phone = whatsapp::chat_phone(raw_phone);
    if (!phone) return json_error("telefone inválido", 400);
    // A lead out of the session's reach does not stop the send; it merely gives no project to
    // choose an instance from and no lead id to pass on.
    const auto lead = reachable_lead(req, *phone);
    const std::string instance = chosen_instance(body, lead);
    if (!crm_app::_check_instance_access(crm_app::viewer_of(req), instance)) return json_error(k_no_instance_access, 403);
    const whatsapp::ChatSendResult r =
        whatsapp::send_chat_text(instance, *phone, text, lead ? std::optional(lead->id) : std::nullopt);
    // The operator's own words teach the clone, a proposal they edited as a correction.
    if (r.ok) clone_agent::operator_sent(instance, *phone, text, core::trim(field(body, "suggestion_id")));
    json out = send_answer(r);
    // Added on failure as well, so the page can tell which number the attempt was made on.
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
    // The type is checked before file_send starts, so a bad one is refused ahead of the phone and
    // content checks. A missing type is allowed.
    if (!mimetype.empty() && !whatsapp::valid_mimetype(mimetype)) return json_error("mimetype inválido", 400);
    return file_send(req, "phone e base64 obrigatorios",
                     [mimetype](const std::string& instance, const std::string& phone, const std::string& b64,
                                const json& b) {
                       // Fields left out of the request keep the defaults of ChatFile. The type
                       // comes from the captured copy, the trimmed value already validated above,
                       // and not from a second reading of the body.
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

  web::route("GET", "/api/contact/photo/{phone}", Gate::login, [](Request& req) {
    const std::string phone = core::digits_only(req.path_params["phone"]);
    if (phone.empty() || phone.size() > 15) return Response::empty(404);
    // Without a reachable lead, server mode answers 404. Local mode goes on for a phone that has
    // no lead, but stops when a lookup with the default scope does find one.
    const auto lead = reachable_lead(req, phone);
    // In server mode only the session's own leads are looked up.
    if (!lead && (!config().local_mode || db::chat_lead(phone, db::MessageScope{}))) return Response::empty(404);
    // A remembered picture answers before the gateway is asked, so the name is refreshed only on a
    // miss.
    if (auto hit = whatsapp::cached_photo(phone)) return Response::redirect(*hit);
    const whatsapp::ContactInfo info = whatsapp::_find_contact(contact_instance(lead), phone);
    // The lookup returns the name along with the picture, so it is saved on the way. Failing to
    // save it must not cost the page its picture.
    if (!info.name.empty() && lead) {
      try {
        db::set_wa_name(lead->id, info.name);
      } catch (const std::exception&) {
        // The picture still answers.
      }
    }
    whatsapp::remember_photo(phone, info.pic);
    // A contact without a picture, or with an address that photo_address_ok turns down, gives 404
    // instead of a redirect.
    if (!info.pic.empty() && whatsapp::photo_address_ok(info.pic)) return Response::redirect(info.pic);
    return Response::empty(404);
  });

  web::route("POST", "/api/contact/refresh/{phone}", Gate::login, [](Request& req) {
    const std::string phone = core::digits_only(req.path_params["phone"]);
    // An unusable phone and a lead beyond the session's reach give the same 404, so the answer
    // does not reveal that such a lead exists.
    const auto lead = phone.empty() || phone.size() > 15 ? std::nullopt : reachable_lead(req, phone);
    if (!lead) return json_error("lead nao encontrado", 404);
    const whatsapp::ContactInfo info = whatsapp::_find_contact(contact_instance(lead), lead->phone);
    if (!info.found) return json_response({{"ok", false}, {"error", "contato nao encontrado no WhatsApp"}});
    // An address that fails the check is handed over as empty, so the lead's name can still be
    // refreshed without storing that address.
    db::refresh_contact(lead->id, info.name, whatsapp::photo_address_ok(info.pic) ? info.pic : "");
    return json_response({{"ok", true}, {"name", info.name}, {"pic", info.pic}});
  });

  web::route("GET", "/api/grupos", Gate::admin, [](Request& req) {
    // The groups of the tools' number: only for who may use that number.
    if (!_check_instance_access(viewer_of(req), disparo::instancia())) return json_error(k_no_instance_access, 403);
    return json_response({{"grupos", disparo::listar_grupos()}});
  });

  web::project_route(
      "POST", "/projects/{pid}/sync-group", Gate::login,
      [](Request& req, long long pid, const json&) {
        const json body = web::body_json(req);
        const std::string jid = core::trim(field(body, "jid"));
        if (jid.empty()) return json_error("jid obrigatorio", 400);
        // The route only vouches for the project. The participants are read through the tools'
        // number, which needs a permission of its own.
        if (!_check_instance_access(viewer_of(req), disparo::instancia())) return json_error(k_no_instance_access, 403);
        std::vector<std::string> phones;
        long long skipped = 0;
        // Each participant either yields a phone or adds to skipped. That count goes out as
        // ignorados, so hidden and too short numbers are reported and not silently lost.
        for (const json& p : disparo::participantes_grupo(jid)) {
          if (auto phone = participant_phone(p)) phones.push_back(*phone);
          else ++skipped;
        }
        // A participant's lead without a project is taken only by whoever may adopt such
        // leads (else the company gets a lead of its own, as for another company's lead).
        const long long novos = db::import_group(pid, phones, "grupo_wa:" + core::utf8_truncate(jid, 20),
                                                 may_adopt_unowned(viewer_of(req)) ? db::LeadReach::company_and_unowned
                                                                                   : db::LeadReach::company);
        return json_response({{"ok", true}, {"novos", novos}, {"ignorados", skipped}});
      },
      web::ProjectRefusal{"sem acesso", ""});

  web::project_route(
      "GET", "/api/projects/{pid}/evo/chats", Gate::login,
      [](Request& req, long long pid, const json&) {
        std::string instance = core::trim(req.query_value("instance"));
        // No single lead is involved here, so the project's first number stands in directly, then
        // the default one. Access is checked on the final choice.
        if (instance.empty()) instance = db::first_instance_of(pid);
        if (instance.empty()) instance = default_instance();
        if (!_check_instance_access(viewer_of(req), instance)) return json_error(k_no_instance_access, 403);
        const json empty = json::object();
        auto [answer, status] = whatsapp::_evo("POST", "/chat/findChats/" + whatsapp::_seg(instance), &empty);
        // A status other than 200 gives an empty list with a normal answer, so the page shows no
        // chats instead of an error.
        json chats = status == 200 ? whatsapp::_chats_from(answer, instance) : json::array();
        return json_response({{"chats", std::move(chats)}, {"instance", instance}});
      },
      web::ProjectRefusal{"sem acesso", ""});

  web::project_route(
      "GET", "/api/projects/{pid}/evo/messages", Gate::login,
      [](Request& req, long long, const json&) {
        const std::string instance = core::trim(req.query_value("instance"));
        const std::string phone = core::digits_only(req.query_value("phone"));
        // Missing or overlong input gives an empty history, not an error, and the gateway is not
        // called.
        if (instance.empty() || phone.empty() || phone.size() > 15) return json_response({{"messages", json::array()}});
        if (!_check_instance_access(viewer_of(req), instance)) return json_error(k_no_instance_access, 403);
        long long limit = 50;
        // Text that is no number falls back to 50, while a number out of range is clamped: 0
        // becomes 1 and a very large one becomes k_history_max. The clamp also keeps the later
        // cast to int within range.
        if (!core::parse_long(core::trim(req.query_value("limit", "50")), limit)) limit = 50;
        limit = std::clamp<long long>(limit, 1, whatsapp::k_history_max);
        std::string lid = core::trim(req.query_value("lid"));
        // A value without the @lid mark is dropped, so the history call gets either a hidden id or
        // an empty string.
        if (lid.find("@lid") == std::string::npos) lid.clear();
        return json_response(
            {{"messages", whatsapp::_evo_history(instance, phone, static_cast<int>(limit), lid)}});
      },
      web::ProjectRefusal{"sem acesso", ""});

  web::route("GET", "/api/media/proxy", Gate::login, [](Request& req) {
    const std::string evo_id = core::trim(req.query_value("evo_id"));
    if (evo_id.empty()) return Response::text("evo_id required", 400);
    // A stored message's content: its file, or the Base64 an older version kept in the row.
    if (auto stored = db::message_media(evo_id)) {
      // The refusal has the same text and status as an unknown id further down, so it does not
      // tell the session that the message exists.
      if (!may_open_stored(req, *stored)) return Response::text("media not in cache", 404);
      json media;
      // Unreadable metadata is replaced by an empty object, so a file on disk can still be served,
      // as an unnamed download of unknown type.
      if (!core::parse_json(stored->media_json, media) || !media.is_object()) media = json::object();
      const std::string mimetype = core::trim(field(media, "mimetype"));
      const std::string name = field(media, "fileName");
      if (auto bytes = whatsapp::read_received_media(evo_id)) return media_bytes(std::move(*bytes), mimetype, name);
      // If the file is gone and the row's Base64 is absent or does not decode, control leaves this
      // block and goes on to the gateway.
      std::string bytes;
      if (auto b64 = whatsapp::clean_base64(field(media, "base64")); b64 && core::base64_decode(*b64, bytes))
        return media_bytes(std::move(bytes), mimetype, name);
    }
    auto record = whatsapp::_media_cache_get(evo_id);
    // The record's own number decides; one of another company's numbers is not there at all.
    std::string instance = whatsapp::_media_cache_instance(evo_id);
    // The query's instance counts only when the record names none, so a caller cannot swap in a
    // number of their own to get at another number's record.
    if (instance.empty()) instance = core::trim(req.query_value("instance"));
    if (instance.empty()) instance = default_instance();
    if (!record || !_check_instance_access(viewer_of(req), instance)) return Response::text("media not in cache", 404);
    const json body = {{"message", *record}, {"convertToMp4", false}};
    auto [answer, status] = whatsapp::_evo("POST", "/chat/getBase64FromMediaMessage/" + whatsapp::_seg(instance),
                                           &body, 30, whatsapp::Spelling::first_only);
    // An unreachable gateway gives 500 with its error text. An answer without usable content gives
    // 404 below.
    if (whatsapp::_evo_unreachable(answer, status)) return Response::text(answer["error"].get<std::string>(), 500);
    // field returns empty when the answer is not an object, so an odd answer from the gateway ends
    // in the 404 as well.
    const std::string b64 = field(answer, "base64");
    std::string bytes;
    if (b64.empty()) return Response::text("media not available from Evolution API", 404);
    auto clean = whatsapp::clean_base64(b64);
    if (!clean || !core::base64_decode(*clean, bytes)) return Response::text("media not available from Evolution API", 404);
    return media_bytes(std::move(bytes), core::trim(field(answer, "mimetype")), field(answer, "fileName"));
  });

  // Reading needs only a login, while saving and removing need an admin. All three work on the
  // viewer's own company.
  web::route("GET", "/api/quick-replies", Gate::login, [](Request& req) {
    json out = json::array();
    for (const auto& q : quick_replies::of_company(company_of(req)))
      out.push_back({{"id", q.id}, {"atalho", q.atalho}, {"texto", q.texto}});
    return json_response({{"respostas", std::move(out)}});
  });

  web::route("POST", "/api/quick-replies", Gate::admin, [](Request& req) {
    const json body = web::body_json(req);
    const std::string atalho = shortcut_of(field(body, "atalho"));
    const std::string texto = core::trim(field(body, "texto"));
    if (atalho.empty()) return json_error("Atalho inválido: uma palavra de até 30 letras, sem espaços.", 400);
    if (texto.empty()) return json_error("Escreva o texto da resposta.", 400);
    // As with the shortcut, the text is refused when truncation would change it, so an operator's
    // reply is never cut short unnoticed.
    if (core::utf8_truncate(texto, quick_replies::k_max_texto) != texto)
      return json_error("Texto longo demais: até 2.000 caracteres.", 400);
    // The normalized shortcut goes back to the page, since it may differ from what was typed:
    // "/Oi" is saved as "oi".
    return json_response({{"ok", true}, {"id", quick_replies::save(company_of(req), atalho, texto)}, {"atalho", atalho}});
  });

  web::route("DELETE", "/api/quick-replies/{id}", Gate::admin, [](Request& req) {
    const long long id = req.path_id("id");
    // A negative id is refused before the store is asked. The company goes along with the id, and
    // a removal that finds nothing gives 404.
    if (id < 0 || !quick_replies::remove(company_of(req), id)) return json_error("Resposta rápida não encontrada.", 404);
    return json_response({{"ok", true}});
  });
}

}  // namespace crm_app
