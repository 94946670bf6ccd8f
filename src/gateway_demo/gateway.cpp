/*
 * Plays a messaging gateway in memory: HTTP calls create instances, pair them with an invented
 * number, send messages and read history, while simulated contacts write and answer by timer.
 * Gateway::handle passes a request to Impl::dispatch, which checks the key, finds the route and
 * calls its handler. Handlers check the input, then take one mutex and work on the instances map.
 * Timed jobs run on the scheduler's thread, take the same mutex and look their instance up again
 * by name and generation. Changes go out through emit(), which queues webhook deliveries under the
 * lock, in the order of the changes.
 */
#include "gateway_demo/gateway.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/crypto.h"
#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "gateway_demo/background.h"
#include "gateway_demo/media.h"
#include "gateway_demo/people.h"
#include "web/json.h"

namespace gateway_demo {
namespace {

using nlohmann::json;
using web::Request;
using web::Response;

// Seconds before the timer scale: what a person would wait.
constexpr double k_pairing_s = 8;
// Bounds of a random wait drawn by delay(), which divides it by the timer scale: at scale 10 a
// reply comes after 0.2 to 0.5 seconds.
constexpr double k_reply_min_s = 2, k_reply_max_s = 5;
constexpr double k_first_message_min_s = 8, k_first_message_max_s = 15;
constexpr double k_next_message_min_s = 45, k_next_message_max_s = 75;

// Memory stays bounded however long the demonstration runs.
constexpr size_t k_max_instances = 100;
constexpr size_t k_max_messages = 2000;  // per instance; the oldest go first
constexpr size_t k_max_media = 200;      // stored media contents per instance
// The cap counts encoded characters: 134,217,728 of them hold about 96 MiB of file bytes, as
// Base64 spends four characters on three bytes.
constexpr size_t k_max_media_bytes = size_t{128} << 20;  // their Base64 text, per instance
constexpr size_t k_max_numbers = 1000;   // per number lookup
constexpr long long k_max_limit = 1000;  // records per history page

constexpr const char* k_profile_name = "Brenvo Demonstração";

struct Group {
  const char* id;
  const char* subject;
  const char* desc;
  // Used as people()[m] with no range check; the largest index in the table is 4, so people() must
  // keep at least five entries.
  std::vector<size_t> members;  // indexes into people()
};

// Built on the first call and constant afterwards, so pointers from group_by_id() stay valid and
// reading the table needs no lock.
const std::vector<Group>& groups() {
  static const std::vector<Group> g{
      {"120363000000000101@g.us", "Clientes VIP (demonstração)", "Grupo de demonstração do Brenvo.", {0, 1, 2, 3, 4}},
      {"120363000000000102@g.us", "Feira de Negócios (demonstração)", "Contatos da feira (demonstração).", {1, 3, 4}},
  };
  return g;
}

const Group* group_by_id(const std::string& id) {
  for (const auto& g : groups())
    if (id == g.id) return &g;
  return nullptr;
}

// Replaced as a whole by webhook_set(). A new instance has it disabled and without an address, and
// either of these keeps emit() silent.
struct Webhook {
  bool enabled = false;
  std::string url;
  bool by_events = false;
  bool base64 = false;
  std::vector<std::string> events;  // upper-case names (MESSAGES_UPSERT); empty: every event
  core::http::Headers headers;
};

// Kept apart from the message record so that history answers stay small; with_content() and
// get_base64() join the two by key.id.
struct Media {
  std::string base64;
  std::string mimetype;
  std::string file_name;
  // Decoded length in bytes, unlike Instance::media_bytes, which adds up the Base64 text.
  size_t size = 0;
};

// One named connection, read and changed under Impl::mu. The state goes from "close" through
// "connecting" to "open", and back to "close" on logout. Messages and media outlive a logout; they
// go when store() trims them or the instance is deleted.
struct Instance {
  std::string name;
  std::string id;
  std::string state = "close";
  std::string owner;        // the paired number's address
  uint64_t generation = 0;  // changes on logout: timers of an older one do nothing
  bool pairing = false;
  // Counts the connect() calls made while not open; neither pairing nor logout resets it.
  int qr_count = 0;
  Webhook webhook;
  std::vector<json> messages;  // oldest first
  std::map<std::string, Media> media;  // by key.id
  // Keys of `media` in order of arrival, so that store() knows the oldest; the two must change
  // together.
  std::deque<std::string> media_order;
  size_t media_bytes = 0;
  // While a chat is in this set its reply timer is pending, and further sends to it start no
  // second one.
  std::set<std::string> reply_pending;      // chats whose contact is about to answer
  std::map<std::string, size_t> turns;      // replies given per chat
  std::set<std::string> talked_with;        // addresses beyond the simulated people
  size_t step = 0;                          // the contacts' next message of their own
};

Response answer(const json& j, int status = 200) { return web::json_response(j, status); }

// Errors in the gateway's shape: the reason under response.message, and under error for
// readers that look there.
Response fail(int status, const std::string& message) {
  return answer({{"status", status}, {"error", message}, {"response", {{"message", json::array({message})}}}}, status);
}

Response unknown_instance(const std::string& name) { return fail(404, "A instância \"" + name + "\" não existe."); }

Response not_open(const std::string& name) {
  return fail(400, "A instância \"" + name + "\" não está conectada: peça o QR Code (connect) e espere a conexão.");
}

// The body as a JSON object; an empty body counts as {} where `empty_ok`.
bool read_body(const Request& req, json& out, Response& err, bool empty_ok) {
  // Whitespace alone counts as empty. On false, `err` holds the finished 400 answer, which the
  // caller must return without using `out`.
  if (core::trim(req.body).empty()) {
    if (empty_ok) {
      out = json::object();
      return true;
    }
    err = fail(400, "Envie um corpo JSON com os campos do pedido.");
    return false;
  }
  if (!core::parse_json(req.body, out)) {
    err = fail(400, "O corpo do pedido não é JSON válido.");
    return false;
  }
  if (!out.is_object()) {
    err = fail(400, "O corpo do pedido deve ser um objeto JSON.");
    return false;
  }
  return true;
}

// A value of another type, such as the text "true" or the number 1, gives the fallback and not an
// error.
bool bool_of(const json& j, const char* key, bool fallback) {
  auto it = j.find(key);
  return it != j.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

// The milliseconds are a literal .000 because the input has whole seconds: 0 gives
// 1970-01-01T00:00:00.000Z. gmtime_r writes to a local struct, so threads do not share a result.
std::string iso_utc(long long secs) {
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S.000Z", &tm);
  return buf;
}

// The cast matters: toupper() is undefined for negative values, which the bytes of UTF-8 letters
// are where char is signed.
std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Names as the gateway accepts them: letters without accents, digits, "-", "_", ".".
bool valid_instance_name(const std::string& n) {
  if (n.empty() || n.size() > 100) return false;
  return std::all_of(n.begin(), n.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.';
  });
}

bool http_address(const std::string& url) {
  for (const char* scheme : {"http://", "https://"}) {
    if (core::starts_with(url, scheme) && url.size() > std::string(scheme).size()) {
      return std::none_of(url.begin(), url.end(), [](char c) { return static_cast<unsigned char>(c) <= ' '; });
    }
  }
  return false;
}

// A header that curl can send as it stands: a token for the name, no control bytes.
bool valid_header(const std::string& name, const std::string& value) {
  if (name.empty() || name.size() > 200 || value.size() > 4096) return false;
  for (char c : name)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
  // A line break in a value would end the header early. The cast lets UTF-8 bytes from 0x80 up
  // pass, and DEL (0x7f) is named because it lies above the space.
  for (char c : value)
    if (static_cast<unsigned char>(c) < ' ' || c == 0x7f) return false;
  return true;
}

// The address that a chat filter means: a person's in its 13-digit spelling.
std::string canonical_jid(const std::string& jid) {
  // Groups pass through unchanged. A person's address for which whatsapp_jid() answers empty is
  // kept as given: an empty result would act as no filter and match every chat.
  if (jid.find("@s.whatsapp.net") == std::string::npos) return jid;
  std::string j = whatsapp_jid(jid);
  return j.empty() ? jid : j;
}

std::string record_text(const json& rec) {
  // value() returns a copy, which the const reference keeps alive to the end of the function. A
  // media record falls through to the empty text, even when it has a caption.
  const json& m = rec.value("message", json::object());
  if (m.contains("conversation") && m["conversation"].is_string()) return m["conversation"].get<std::string>();
  if (m.contains("extendedTextMessage")) return m["extendedTextMessage"].value("text", "");
  return "";
}

std::string default_mimetype(const std::string& mediatype) {
  if (mediatype == "image") return "image/jpeg";
  if (mediatype == "video") return "video/mp4";
  if (mediatype == "audio") return "audio/ogg; codecs=opus";
  return "application/octet-stream";
}

// What a send carries as media: a web address (kept as it is) or Base64 content,
// optionally as a data: address. False when it is neither.
struct MediaInput {
  // After a successful read_media() just one of url and base64 is filled; the senders take an
  // empty base64 as the sign that there is no content to store.
  std::string url;
  std::string base64;
  std::string mimetype;  // from a data: address
  // Decoded bytes; stays 0 for a web address, which is not fetched.
  size_t size = 0;
};
bool read_media(std::string text, MediaInput& out) {
  text = core::trim(text);
  if (http_address(text)) {
    out.url = text;
    return true;
  }
  if (core::starts_with(text, "data:")) {
    auto comma = text.find(',');
    auto marker = text.find(";base64");
    // In "data:image/png;base64,AAAA" the marker is at 14 and the comma at 21, so the type is the
    // 9 characters from position 5, "image/png", and the content starts at 22. A marker found
    // after the comma is part of the content and does not count.
    if (comma == std::string::npos || marker == std::string::npos || marker > comma) return false;
    out.mimetype = text.substr(5, marker - 5);
    text = text.substr(comma + 1);
  }
  std::string bytes;
  // Decoding checks the content and gives its length; the encoded text is what is kept, so later
  // answers need no new encoding.
  if (text.empty() || !core::base64_decode(text, bytes) || bytes.empty()) return false;
  out.base64 = std::move(text);
  out.size = bytes.size();
  return true;
}

}  // namespace

// Holds the gateway's whole state behind one mutex. Handlers and timed jobs lock `mu` themselves,
// while the helpers expect it to be held. It is not recursive, so code under the lock must not
// call a handler or a timed job directly.
struct Gateway::Impl {
  explicit Impl(Options o) : opt(std::move(o)), rng(std::random_device{}()) {
    // The negated test catches NaN together with zero and negative values; every delay is divided
    // by this scale.
    if (!(opt.timer_scale > 0)) opt.timer_scale = 1;
  }

  Options opt;
  std::mutex mu;
  // A std::map keeps its elements in place while others come and go, so an Instance* from find()
  // stays good until that instance is erased, provided the lock is held.
  std::map<std::string, Instance> instances;
  // Shared by all instances, so one deleted and created again under the same name gets a new
  // number and ignores the timers of its predecessor.
  uint64_t next_generation = 1;
  int next_owner = 1;
  std::mt19937 rng;
  WebhookSender sender;
  Scheduler scheduler;  // last: stopped first, its jobs use everything above

  using Fn = Response (Impl::*)(Request&, const std::string&);
  // A path may have one row per method, as instance/restart has for POST and PUT.
  struct Route {
    const char* method;
    const char* path;  // the first two segments; per-instance routes take a third
    bool per_instance;
    Fn fn;
  };
  // A new call needs a row here with the right per_instance value, which decides whether its
  // address has two segments or three. Handlers share the signature of Fn, even where they ignore
  // an argument, so that one table can hold them.
  static const std::vector<Route>& routes() {
    static const std::vector<Route> r{
        {"POST", "instance/create", false, &Impl::create},
        {"GET", "instance/fetchInstances", false, &Impl::fetch_instances},
        {"GET", "instance/connectionState", true, &Impl::connection_state},
        {"GET", "instance/connect", true, &Impl::connect},
        {"DELETE", "instance/logout", true, &Impl::logout},
        {"DELETE", "instance/delete", true, &Impl::remove},
        {"POST", "instance/restart", true, &Impl::restart},
        {"PUT", "instance/restart", true, &Impl::restart},
        {"POST", "webhook/set", true, &Impl::webhook_set},
        {"GET", "webhook/find", true, &Impl::webhook_find},
        {"POST", "message/sendText", true, &Impl::send_text},
        {"POST", "message/sendMedia", true, &Impl::send_media},
        {"POST", "message/sendWhatsAppAudio", true, &Impl::send_audio},
        {"POST", "chat/whatsappNumbers", true, &Impl::whatsapp_numbers},
        {"POST", "chat/findContacts", true, &Impl::find_contacts},
        {"POST", "chat/findChats", true, &Impl::find_chats},
        {"POST", "chat/findMessages", true, &Impl::find_messages},
        {"POST", "chat/getBase64FromMediaMessage", true, &Impl::get_base64},
        {"POST", "chat/markMessageAsRead", true, &Impl::mark_read},
        {"GET", "group/fetchAllGroups", true, &Impl::fetch_groups},
        {"GET", "group/findParticipants", true, &Impl::find_participants},
    };
    return r;
  }

  // ------------------------------------------------------------ dispatch

  Response dispatch(Request& req) {
    const std::string method = req.method == "HEAD" ? "GET" : req.method;
    // Parts of the address are copied into JSON answers, which must be valid UTF-8; refusing here
    // spares each handler the check.
    if (!core::is_valid_utf8(req.path)) return fail(400, "Endereço inválido.");
    for (const auto& [k, v] : req.query)
      if (!core::is_valid_utf8(k) || !core::is_valid_utf8(v)) return fail(400, "Endereço inválido.");
    // Empty segments are dropped, so extra slashes make no difference: "/instance//connect/loja/"
    // gives instance, connect, loja.
    std::vector<std::string> segs;
    for (auto& s : core::split(req.path, '/'))
      if (!s.empty()) segs.push_back(s);
    // Reachability needs no key, as with the real gateway.
    if (segs.empty() && method == "GET")
      return answer({{"status", 200}, {"message", "Brenvo — gateway de demonstração"}, {"demo", true}});
    // Checked before the route lookup, so without the key known and unknown addresses alike answer
    // 401.
    if (!core::ct_equal(req.header("apikey"), opt.key))
      return fail(401, "Chave da API ausente ou errada: envie a chave do gateway no cabeçalho apikey.");
    // Tells a wrong method (405) from an unknown address (404).
    bool path_known = false;
    if (segs.size() == 2 || segs.size() == 3) {
      const std::string path = segs[0] + "/" + segs[1];
      const bool with_instance = segs.size() == 3;
      for (const auto& r : routes()) {
        // The number of segments must fit the row: instance/connect without a name, or
        // instance/create with one, ends as 404.
        if (path != r.path || r.per_instance != with_instance) continue;
        path_known = true;
        if (method == r.method) return (this->*r.fn)(req, with_instance ? segs[2] : std::string());
      }
    }
    if (path_known) return fail(405, "Método não permitido neste endereço.");
    return fail(404, "Endereço desconhecido no gateway de demonstração: " + method + " " +
                         core::utf8_truncate(req.path, 200));
  }

  // ------------------------------------------------------------ helpers (lock held)

  double delay(double lo, double hi) {
    // The generator is shared and not thread-safe, hence the need for the lock. With bounds 45 and
    // 75 and scale 30 the wait is 1.5 to 2.5 seconds.
    std::uniform_real_distribution<double> d(lo, hi);
    return d(rng) / opt.timer_scale;
  }

  // Null for an unknown name; operator[] would instead create an empty instance for each mistyped
  // one.
  Instance* find(const std::string& name) {
    auto it = instances.find(name);
    return it == instances.end() ? nullptr : &it->second;
  }

  json instance_json(const Instance& i) const {
    return {{"instanceName", i.name}, {"instanceId", i.id}, {"state", i.state}, {"connectionStatus", i.state},
            {"owner", i.owner}, {"profileName", i.state == "open" ? k_profile_name : ""},
            {"integration", "WHATSAPP-BAILEYS"}, {"demo", true}};
  }

  // The shape shared by connectionState, restart, and connect on an instance that is already open.
  json state_json(const Instance& i) const {
    return {{"instance", {{"instanceName", i.name}, {"state", i.state}, {"demo", true}}}};
  }

  json webhook_json(const Instance& i) const {
    const Webhook& w = i.webhook;
    // The registered headers carry the receiver's secret: they are never read back.
    return {{"instanceName", i.name}, {"enabled", w.enabled}, {"url", w.url}, {"webhookByEvents", w.by_events},
            {"webhookBase64", w.base64}, {"events", w.events}};
  }

  // Sends the event to the instance's webhook, when one is registered for it.
  void emit(const Instance& i, const std::string& event, const json& data) {
    // Called with the lock held, which is affordable because the delivery is only queued here; the
    // sender's thread does the network call.
    const Webhook& w = i.webhook;
    if (!w.enabled || w.url.empty()) return;
    // The filter compares names in the form webhook_set() stores: "messages.upsert" becomes
    // MESSAGES_UPSERT.
    std::string name = upper(event);
    std::replace(name.begin(), name.end(), '.', '_');
    if (!w.events.empty() && std::find(w.events.begin(), w.events.end(), name) == w.events.end()) return;
    json payload{{"event", event},          {"instance", i.name},    {"data", data},
                 {"destination", w.url},    {"date_time", iso_utc(core::unix_now())},
                 {"sender", i.owner},       {"server_url", opt.base_url}, {"demo", true}};
    Delivery d;
    d.url = w.url;
    // With one address per event, "messages.upsert" goes to the registered address plus
    // "/messages-upsert"; the payload's destination keeps the address without the suffix.
    if (w.by_events) {
      std::string suffix = event;
      std::replace(suffix.begin(), suffix.end(), '.', '-');
      d.url += "/" + suffix;
    }
    d.headers = w.headers;
    // A registered Content-Type wins, whatever its case; adding another beside it would send the
    // header twice.
    if (std::none_of(d.headers.begin(), d.headers.end(),
                     [](const auto& h) { return core::ascii_lower(h.first) == "content-type"; }))
      d.headers.emplace_back("Content-Type", "application/json");
    // The replace handler puts U+FFFD in place of invalid UTF-8. The default one would throw, and
    // in contact_writes() that would skip the scheduling of the next message.
    d.body = payload.dump(-1, ' ', false, json::error_handler_t::replace);
    d.event = event;
    sender.post(std::move(d));
  }

  // Call it after the fields have changed, as it reports them as they stand: logout() clears the
  // owner first, so its event has an empty wuid, while remove() still sends the owner the instance
  // had. The reason is 200 for connecting or open and 401 for an ended connection.
  void emit_state(const Instance& i, int reason) {
    emit(i, "connection.update",
         {{"instance", i.name}, {"state", i.state}, {"statusReason", reason}, {"wuid", i.owner},
          {"profileName", i.state == "open" ? k_profile_name : ""}});
  }

  // The record with its media content inside, as a webhook with Base64 on receives it.
  json with_content(const Instance& i, const json& rec) const {
    // Works on a copy, so the stored record stays without content. A record that has no stored
    // media, or has lost it to the caps, is returned as it is.
    auto it = i.media.find(rec["key"].value("id", ""));
    const std::string type = rec.value("messageType", "");
    if (it == i.media.end() || !rec["message"].contains(type)) return rec;
    json copy = rec;
    copy["message"][type]["base64"] = it->second.base64;
    return copy;
  }

  void emit_upsert(const Instance& i, const json& rec) {
    emit(i, "messages.upsert", i.webhook.base64 ? with_content(i, rec) : rec);
  }

  // A record has two identifiers, its own id and key.id; media is filed under key.id, and
  // get_base64() accepts either. The status of a sent record turns to READ in contact_replies(),
  // that of a received one in mark_read().
  json new_record(const Instance& i, const std::string& jid, bool from_me, const std::string& push_name,
                  const std::string& type, json message) {
    const std::string key_id = (from_me ? "3EB0" : "A5D1") + upper(core::random_hex(8));
    return {{"id", "demo" + core::random_hex(10)},
            {"key", {{"remoteJid", jid}, {"fromMe", from_me}, {"id", key_id}}},
            {"pushName", push_name},
            {"messageType", type},
            {"message", std::move(message)},
            {"messageTimestamp", core::unix_now()},
            {"status", from_me ? "SERVER_ACK" : "DELIVERY_ACK"},
            {"instanceId", i.id}};
  }

  // `content` is null for texts and for media given by web address. Records and contents have
  // separate caps, so a record may outlive its content.
  void store(Instance& i, const json& rec, const Media* content) {
    i.messages.push_back(rec);
    // Runs after each push, so one removal is enough to stay at 2000. It shifts the vector, so
    // references to records do not survive a call to store().
    if (i.messages.size() > k_max_messages) i.messages.erase(i.messages.begin());
    if (!content) return;
    const std::string id = rec["key"]["id"].get<std::string>();
    i.media[id] = *content;
    i.media_order.push_back(id);
    i.media_bytes += content->base64.size();
    // The oldest contents go first (their records stay); the newest always stays.
    while (i.media_order.size() > 1 && (i.media_order.size() > k_max_media || i.media_bytes > k_max_media_bytes)) {
      // The iterator is used unchecked, which relies on media_order and media holding the same
      // ids. The size must be subtracted before the erase destroys the text it is read from.
      auto it = i.media.find(i.media_order.front());
      i.media_bytes -= it->second.base64.size();
      i.media.erase(it);
      i.media_order.pop_front();
    }
  }

  // Where a send goes: a person's address, or one of the demo groups; empty when the
  // number has no WhatsApp here.
  static std::string target(const std::string& number) {
    // A group must be one from groups(); any other @g.us address gives the empty string, which the
    // senders answer with no_whatsapp().
    if (number.find("@g.us") != std::string::npos) return group_by_id(core::trim(number)) ? core::trim(number) : "";
    return whatsapp_jid(number);
  }

  static Response no_whatsapp(const std::string& number) {
    // Without an "@" find() gives npos and substr() takes the whole text, so plain numbers and
    // full addresses both work.
    const std::string digits = core::digits_only(number.substr(0, number.find('@')));
    return answer({{"status", 400},
                   {"error", "O número " + number + " não tem WhatsApp."},
                   {"response", {{"message", json::array({{{"exists", false},
                                                           {"jid", digits + "@s.whatsapp.net"},
                                                           {"number", number}}})}}}},
                  400);
  }

  std::string contact_name(const Instance& i, const std::string& jid) const {
    // A simulated person's own name wins. For others the newest received message gives the name,
    // which is how the default name stored by contact_replies() is found again. Empty when the
    // contact has not written.
    if (const Person* p = person_by_phone(core::digits_only(jid.substr(0, jid.find('@'))))) return p->name;
    for (auto it = i.messages.rbegin(); it != i.messages.rend(); ++it) {
      const json& k = (*it)["key"];
      if (!k.value("fromMe", false) && k.value("remoteJid", "") == jid) return it->value("pushName", "");
    }
    return "";
  }

  // A sent message: stored, told to the webhook, and answered by its contact soon.
  Response sent(Instance& i, const std::string& jid, const std::string& type, json message, const Media* content) {
    // The common end of the three send handlers, with the lock held and the instance open. Storing
    // comes before the event because with_content() looks the media up in the store; the HTTP
    // answer carries the record without the content.
    json rec = new_record(i, jid, true, "", type, std::move(message));
    store(i, rec, content);
    if (jid.find("@g.us") == std::string::npos) i.talked_with.insert(jid);
    emit(i, "send.message", i.webhook.base64 ? with_content(i, rec) : rec);
    // Groups do not answer. One timer serves all sends to a chat until it fires, so three messages
    // within the wait get a single reply.
    if (jid.find("@s.whatsapp.net") != std::string::npos && !i.reply_pending.count(jid)) {
      i.reply_pending.insert(jid);
      // The job captures copies of the name, generation and address and not the Instance pointer,
      // since the instance may be gone when it fires.
      const uint64_t gen = i.generation;
      const std::string name = i.name;
      scheduler.after(delay(k_reply_min_s, k_reply_max_s), [this, name, gen, jid] { contact_replies(name, gen, jid); });
    }
    return answer(rec, 201);
  }

  // ------------------------------------------------------------ timed events

  void pair(const std::string& name, uint64_t gen) {
    // Runs on the scheduler's thread. A logout or removal since connect() makes one of the tests
    // below fail, so a late timer cannot open the instance.
    std::lock_guard<std::mutex> lock(mu);
    Instance* i = find(name);
    if (!i || i->generation != gen || !i->pairing) return;
    i->pairing = false;
    i->state = "open";
    char owner[32];  // 55 11 99999-09xx, beside the contacts' numbers
    // next_owner 1 gives 5511999990901 and 99 gives 5511999990999; then the count returns to 1,
    // which keeps the suffix at three digits and the number at 13.
    std::snprintf(owner, sizeof owner, "5511999990%03d", 900 + next_owner);
    next_owner = next_owner % 99 + 1;
    i->owner = std::string(owner) + "@s.whatsapp.net";
    core::log("[gateway-demo] '" + name + "' conectada como o número de demonstração " + owner);
    emit_state(*i, 200);
    // Starts the contacts' own messages, one chain per pairing, which contact_writes() then keeps
    // going.
    scheduler.after(delay(k_first_message_min_s, k_first_message_max_s),
                    [this, name, gen] { contact_writes(name, gen); });
  }

  void contact_writes(const std::string& name, uint64_t gen) {
    std::lock_guard<std::mutex> lock(mu);
    Instance* i = find(name);
    // This is where the chain ends: after a logout or removal the job returns without scheduling
    // itself again.
    if (!i || i->generation != gen || i->state != "open") return;
    // The step survives a logout, so a new pairing goes on with the series where it stopped.
    const Spontaneous s = spontaneous_message(i->step++);
    const Person& p = people()[s.person];
    const std::string jid = p.phone + "@s.whatsapp.net";
    if (s.kind == Spontaneous::Kind::text) {
      json rec = new_record(*i, jid, false, p.name, "conversation", {{"conversation", s.text}});
      store(*i, rec, nullptr);
      emit_upsert(*i, rec);
    } else {
      const bool image = s.kind == Spontaneous::Kind::image;
      Media m;
      const std::string& bytes = image ? demo_photo_png() : demo_voice_wav();
      m.base64 = core::base64_encode(bytes);
      m.mimetype = image ? "image/png" : "audio/wav";
      m.size = bytes.size();
      json sub{{"url", ""}, {"mimetype", m.mimetype}, {"fileLength", m.size}};
      if (image) {
        sub["caption"] = s.text;
        sub["width"] = 480;
        sub["height"] = 320;
      } else {
        sub["ptt"] = true;
        sub["seconds"] = demo_voice_seconds();
      }
      const std::string type = image ? "imageMessage" : "audioMessage";
      json rec = new_record(*i, jid, false, p.name, type, {{type, sub}});
      // The content goes into the store before the event, because emit_upsert() takes it from
      // there when the webhook wants Base64.
      store(*i, rec, &m);
      emit_upsert(*i, rec);
    }
    scheduler.after(delay(k_next_message_min_s, k_next_message_max_s), [this, name, gen] { contact_writes(name, gen); });
  }

  void contact_replies(const std::string& name, uint64_t gen, const std::string& jid) {
    std::lock_guard<std::mutex> lock(mu);
    Instance* i = find(name);
    if (!i || i->generation != gen || i->state != "open") return;
    // Lets the next send start a new timer. Messages sent from here on belong to a later reply.
    i->reply_pending.erase(jid);
    // The contact reads what was sent before answering it.
    std::string last_sent;
    // emit() does not touch the messages, so `rec` stays valid during the loop; store() must wait
    // until after it, as adding a record can move the others.
    for (auto& rec : i->messages) {
      json& k = rec["key"];
      if (!k.value("fromMe", false) || k.value("remoteJid", "") != jid) continue;
      // Records run oldest first, so the loop ends with the newest sent text. It is taken before
      // the READ test, so messages already read count too; a media message leaves it empty.
      last_sent = record_text(rec);
      if (rec.value("status", "") == "READ") continue;
      rec["status"] = "READ";
      emit(*i, "messages.update",
           {{"messageId", rec["id"]}, {"keyId", k["id"]}, {"remoteJid", jid}, {"fromMe", true}, {"status", "READ"},
            {"instanceId", i->id}});
    }
    std::string push = contact_name(*i, jid);
    if (push.empty()) push = "Contato de demonstração";
    // The first reply in a chat is turn 0; operator[] starts the count for a new chat.
    const std::string text = reply_to(last_sent, i->turns[jid]++);
    json rec = new_record(*i, jid, false, push, "conversation", {{"conversation", text}});
    store(*i, rec, nullptr);
    emit_upsert(*i, rec);
  }

  // ------------------------------------------------------------ instances

  Response create(Request& req, const std::string&) {
    json b;
    Response err;
    if (!read_body(req, b, err, false)) return err;
    const std::string name = core::trim(core::text_field(b, "instanceName"));
    if (name.empty()) return fail(400, "Informe instanceName, o nome da instância.");
    if (!valid_instance_name(name))
      return fail(400, "Nome de instância inválido: use até 100 letras sem acento, números, \"-\", \"_\" ou \".\".");
    // Taken only once the body has been checked, so parsing does not hold up other calls or the
    // timers.
    std::lock_guard<std::mutex> lock(mu);
    // Tested before the cap, so a name in use gets 403 even when the gateway is full.
    if (find(name))
      return answer({{"status", 403},
                     {"error", "Já existe uma instância com o nome \"" + name + "\"."},
                     {"response", {{"message", json::array({"This name \"" + name + "\" is already in use."})}}}},
                    403);
    if (instances.size() >= k_max_instances)
      return fail(400, "O gateway de demonstração guarda no máximo " + std::to_string(k_max_instances) + " instâncias.");
    Instance& i = instances[name];
    i.name = name;
    i.id = core::random_hex(16);
    i.generation = next_generation++;
    core::log("[gateway-demo] instância '" + name + "' criada");
    json out{{"instance", instance_json(i)}, {"demo", true}};
    return answer(out, 201);
  }

  Response fetch_instances(Request& req, const std::string&) {
    // An unknown name gives an empty list here and not a 404.
    const std::string only = req.query_value("instanceName");
    std::lock_guard<std::mutex> lock(mu);
    json list = json::array();
    for (const auto& [name, i] : instances)
      if (only.empty() || only == name) list.push_back({{"instance", instance_json(i)}, {"connectionStatus", i.state}});
    return answer(list);
  }

  Response connection_state(Request&, const std::string& name) {
    std::lock_guard<std::mutex> lock(mu);
    Instance* i = find(name);
    if (!i) return unknown_instance(name);
    return answer(state_json(*i));
  }

  Response connect(Request&, const std::string& name) {
    std::string code;
    int count = 0;
    {
      std::lock_guard<std::mutex> lock(mu);
      Instance* i = find(name);
      if (!i) return unknown_instance(name);
      // A paired instance gets its state without a code, and qr_count does not rise.
      if (i->state == "open") return answer(state_json(*i));
      count = ++i->qr_count;
      // Further calls while pairing get a fresh code but no new timer, so polling does not
      // postpone the connection: at scale 1 it comes 8 seconds after the first call.
      if (!i->pairing) {
        // The phone "scans" by itself: the number connects a few seconds after the first QR.
        i->pairing = true;
        i->state = "connecting";
        emit_state(*i, 200);
        const uint64_t gen = i->generation;
        scheduler.after(k_pairing_s / opt.timer_scale, [this, name, gen] { pair(name, gen); });
      }
      code = "Brenvo — gateway de demonstração. Este QR Code não conecta um WhatsApp de verdade: o número "
             "de demonstração se conecta sozinho em alguns segundos. Código " +
             core::random_hex(6);
    }
    // Drawn after the lock is released, from local copies, so that making the image does not delay
    // other requests or timers.
    const std::string image = qr_png_data_url(code);
    if (image.empty()) return fail(500, "Não foi possível desenhar o QR Code.");
    return answer({{"code", code}, {"base64", image}, {"count", count}, {"demo", true}});
  }

  Response logout(Request&, const std::string& name) {
    std::lock_guard<std::mutex> lock(mu);
    Instance* i = find(name);
    if (!i) return unknown_instance(name);
    // Read before the state is overwritten: an instance already closed sends no event, and
    // repeating the logout still succeeds.
    const bool was_closed = i->state == "close";
    i->state = "close";
    i->pairing = false;
    i->owner.clear();
    // From here on, pending timers for pairing, replies and contacts' messages find a different
    // generation and do nothing.
    i->generation = next_generation++;
    // Those reply timers return before taking their chat out of the set; left there, it would keep
    // sent() from scheduling a reply in that chat after the next pairing.
    i->reply_pending.clear();
    if (!was_closed) {
      emit_state(*i, 401);
      core::log("[gateway-demo] '" + name + "' desconectada");
    }
    return answer({{"status", "SUCCESS"}, {"error", false}, {"response", {{"message", "Instância desconectada."}}}});
  }

  Response remove(Request&, const std::string& name) {
    std::lock_guard<std::mutex> lock(mu);
    Instance* i = find(name);
    if (!i) return unknown_instance(name);
    if (i->state != "close") {
      i->state = "close";
      // Sent before the erase, as emit() reads the webhook from the instance. Pending timers need
      // no further care: they no longer find the name, or find a new instance with another
      // generation.
      emit_state(*i, 401);
    }
    instances.erase(name);
    core::log("[gateway-demo] instância '" + name + "' apagada");
    return answer({{"status", "SUCCESS"}, {"error", false}, {"response", {{"message", "Instância apagada."}}}});
  }

  Response restart(Request&, const std::string& name) {
    std::lock_guard<std::mutex> lock(mu);
    Instance* i = find(name);
    if (!i) return unknown_instance(name);
    // Nothing is torn down: the generation stays, so the timers go on, and an open instance just
    // announces its state again.
    if (i->state == "open") emit_state(*i, 200);
    return answer(state_json(*i));
  }

  Response webhook_set(Request& req, const std::string& name) {
    json b;
    Response err;
    if (!read_body(req, b, err, false)) return err;
    // The current form nests the settings under "webhook"; the older one sends them flat.
    const json& w = b.contains("webhook") && b["webhook"].is_object() ? b["webhook"] : b;
    // Filled from the request alone and moved into place at the end. A refused call therefore
    // leaves the earlier webhook as it was, and a field left out returns to its default instead of
    // keeping its earlier value.
    Webhook hook;
    hook.url = core::trim(core::text_field(w, "url"));
    if (!http_address(hook.url)) return fail(400, "Informe webhook.url, um endereço http:// ou https://.");
    // Registering an address turns the webhook on unless the request says otherwise, although a
    // fresh Webhook starts disabled.
    hook.enabled = bool_of(w, "enabled", true);
    // The camel-case key wins over the one with underscores, which serves as its fallback.
    hook.by_events = bool_of(w, "webhookByEvents", bool_of(w, "webhook_by_events", false));
    hook.base64 = bool_of(w, "webhookBase64", bool_of(w, "webhook_base64", false));
    if (w.contains("headers") && !w["headers"].is_null()) {
      if (!w["headers"].is_object()) return fail(400, "webhook.headers deve ser um objeto de nomes e textos.");
      for (const auto& [k, v] : w["headers"].items()) {
        if (!v.is_string() || !valid_header(k, v.get<std::string>()))
          return fail(400, "Cabeçalho inválido em webhook.headers: \"" + core::utf8_truncate(k, 100) + "\".");
        hook.headers.emplace_back(k, v.get<std::string>());
      }
    }
    if (w.contains("events") && !w["events"].is_null()) {
      if (!w["events"].is_array()) return fail(400, "webhook.events deve ser uma lista de nomes de eventos.");
      for (const auto& e : w["events"]) {
        if (!e.is_string() || e.get<std::string>().empty() || e.get<std::string>().size() > 100)
          return fail(400, "webhook.events deve ser uma lista de nomes de eventos.");
        // "messages.upsert" and "MESSAGES_UPSERT" are both accepted and stored as the second, the
        // form emit() compares.
        std::string ev = upper(e.get<std::string>());
        std::replace(ev.begin(), ev.end(), '.', '_');
        hook.events.push_back(ev);
      }
    }
    std::lock_guard<std::mutex> lock(mu);
    Instance* i = find(name);
    if (!i) return unknown_instance(name);
    i->webhook = std::move(hook);
    core::log("[gateway-demo] webhook de '" + name + "': " + i->webhook.url);
    return answer({{"webhook", webhook_json(*i)}});
  }

  Response webhook_find(Request&, const std::string& name) {
    std::lock_guard<std::mutex> lock(mu);
    Instance* i = find(name);
    if (!i) return unknown_instance(name);
    return answer(webhook_json(*i));
  }

  // ------------------------------------------------------------ messages

  // The instance a message call works on: known and connected.
  Instance* open_instance(const std::string& name, Response& err) {
    // `err` is written only when the result is null: 404 for an unknown name, 400 for an instance
    // that is not open. The pointer is good only while the caller holds the lock.
    Instance* i = find(name);
    if (!i) err = unknown_instance(name);
    else if (i->state != "open") err = not_open(name);
    return i && i->state == "open" ? i : nullptr;
  }

  Response send_text(Request& req, const std::string& name) {
    json b;
    Response err;
    if (!read_body(req, b, err, false)) return err;
    const std::string number = core::trim(core::text_field(b, "number"));
    const std::string text = core::text_field(b, "text");
    // The text is trimmed only for this test; its spaces and line breaks are passed on.
    if (number.empty() || core::trim(text).empty()) return fail(400, "Informe number e text.");
    std::lock_guard<std::mutex> lock(mu);
    Instance* i = open_instance(name, err);
    if (!i) return err;
    const std::string jid = target(number);
    if (jid.empty()) return no_whatsapp(number);
    return sent(*i, jid, "conversation", {{"conversation", text}}, nullptr);
  }

  Response send_media(Request& req, const std::string& name) {
    json b;
    Response err;
    if (!read_body(req, b, err, false)) return err;
    const std::string number = core::trim(core::text_field(b, "number"));
    const std::string mediatype = core::ascii_lower(core::text_field(b, "mediatype"));
    if (number.empty() || mediatype.empty() || core::text_field(b, "media").empty())
      return fail(400, "Informe number, mediatype e media.");
    if (mediatype != "image" && mediatype != "video" && mediatype != "audio" && mediatype != "document")
      return fail(400, "mediatype deve ser image, video, audio ou document.");
    MediaInput in;
    if (!read_media(core::text_field(b, "media"), in))
      return fail(400, "media deve ser um endereço http(s) ou o conteúdo do arquivo em Base64.");
    // The values follow the field order of Media, so reordering that struct would mix them up.
    Media m{in.base64, core::text_field(b, "mimetype"), core::text_field(b, "fileName"), in.size};
    // The request's own mimetype comes first, then the one in a data: address, then the default
    // for the kind.
    if (m.mimetype.empty()) m.mimetype = in.mimetype.empty() ? default_mimetype(mediatype) : in.mimetype;
    if (m.file_name.empty() && mediatype == "document") m.file_name = "arquivo";
    json sub{{"url", in.url}, {"mimetype", m.mimetype}, {"caption", core::text_field(b, "caption")}, {"fileLength", m.size}};
    if (!m.file_name.empty()) sub["fileName"] = m.file_name;
    // A rough length from the size, at least 1: 48,000 bytes count as 3 seconds, and media given
    // by web address, with size 0, as 1.
    if (mediatype == "audio" || mediatype == "video") sub["seconds"] = std::max<size_t>(1, m.size / 16000);
    std::lock_guard<std::mutex> lock(mu);
    Instance* i = open_instance(name, err);
    if (!i) return err;
    const std::string jid = target(number);
    if (jid.empty()) return no_whatsapp(number);
    const std::string type = mediatype + "Message";
    // With a web address the record keeps the url, no content is stored, and get_base64() later
    // answers 400 for it.
    return sent(*i, jid, type, {{type, sub}}, in.base64.empty() ? nullptr : &m);
  }

  Response send_audio(Request& req, const std::string& name) {
    json b;
    Response err;
    if (!read_body(req, b, err, false)) return err;
    const std::string number = core::trim(core::text_field(b, "number"));
    if (number.empty() || core::text_field(b, "audio").empty()) return fail(400, "Informe number e audio.");
    MediaInput in;
    if (!read_media(core::text_field(b, "audio"), in))
      return fail(400, "audio deve ser um endereço http(s) ou o áudio em Base64.");
    // At 2,000 bytes a second, 10,000 bytes give 5 seconds; a web address, with size 0, gives the
    // minimum of 1.
    Media m{in.base64, "audio/ogg; codecs=opus", "", in.size};
    // A voice note of about 16 kbit/s.
    json sub{{"url", in.url}, {"mimetype", m.mimetype}, {"ptt", true}, {"seconds", std::max<size_t>(1, m.size / 2000)},
             {"fileLength", m.size}};
    std::lock_guard<std::mutex> lock(mu);
    Instance* i = open_instance(name, err);
    if (!i) return err;
    const std::string jid = target(number);
    if (jid.empty()) return no_whatsapp(number);
    return sent(*i, jid, "audioMessage", {{"audioMessage", sub}}, in.base64.empty() ? nullptr : &m);
  }

  Response whatsapp_numbers(Request& req, const std::string& name) {
    json b;
    Response err;
    if (!read_body(req, b, err, false)) return err;
    if (!b.contains("numbers") || !b["numbers"].is_array() || b["numbers"].size() > k_max_numbers)
      return fail(400, "Informe numbers, uma lista de até " + std::to_string(k_max_numbers) + " números.");
    json out = json::array();
    for (const auto& n : b["numbers"]) {
      if (!n.is_string() && !n.is_number_integer()) return fail(400, "Cada item de numbers deve ser um número.");
      // An integer is written out as its digits and then treated like a text, so both forms of a
      // number give the same address.
      const std::string number = n.is_string() ? n.get<std::string>() : n.dump();
      std::string jid = whatsapp_jid(number);
      const bool exists = !jid.empty();
      // A number without WhatsApp still gets an address made from its digits; "exists" is what
      // tells the two cases apart.
      if (!exists) jid = core::digits_only(number.substr(0, number.find('@'))) + "@s.whatsapp.net";
      json item{{"exists", exists}, {"jid", jid}, {"number", number}};
      if (const Person* p = person_by_phone(core::digits_only(jid.substr(0, jid.find('@'))))) item["name"] = p->name;
      out.push_back(std::move(item));
    }
    std::lock_guard<std::mutex> lock(mu);
    if (!open_instance(name, err)) return err;
    return answer(out);
  }

  Response find_contacts(Request& req, const std::string& name) {
    json b;
    Response err;
    if (!read_body(req, b, err, true)) return err;
    if (b.contains("where") && !b["where"].is_object()) return fail(400, "where deve ser um objeto.");
    // Empty means no filter. Both sides of the comparison go through canonical_jid(), so different
    // spellings of one number match.
    const std::string wanted = canonical_jid(core::text_field(b.value("where", json::object()), "remoteJid"));
    std::lock_guard<std::mutex> lock(mu);
    Instance* i = find(name);
    if (!i) return unknown_instance(name);
    std::vector<std::string> jids;
    // The simulated people are listed even before a message has been exchanged with them.
    for (const auto& p : people()) jids.push_back(p.phone + "@s.whatsapp.net");
    for (const auto& j : i->talked_with)
      if (std::find(jids.begin(), jids.end(), j) == jids.end()) jids.push_back(j);
    json out = json::array();
    for (const auto& j : jids) {
      if (!wanted.empty() && canonical_jid(j) != wanted) continue;
      out.push_back({{"id", j}, {"remoteJid", j}, {"pushName", contact_name(*i, j)}, {"instanceId", i->id}});
    }
    return answer(out);
  }

  Response find_chats(Request& req, const std::string& name) {
    json b;
    Response err;
    if (!read_body(req, b, err, true)) return err;
    std::lock_guard<std::mutex> lock(mu);
    Instance* i = find(name);
    if (!i) return unknown_instance(name);
    // Pointers into i->messages, good because the lock is held and no record is added before the
    // answer is built. Records run oldest first, so the last one assigned per chat is the newest.
    std::map<std::string, const json*> last;
    std::map<std::string, int> unread;
    for (const auto& rec : i->messages) {
      const std::string jid = rec["key"].value("remoteJid", "");
      last[jid] = &rec;
      if (!rec["key"].value("fromMe", false) && rec.value("status", "") != "READ") ++unread[jid];
    }
    std::vector<std::pair<std::string, const json*>> order(last.begin(), last.end());
    // The entries arrive in address order, and the stable sort keeps it for chats whose last
    // messages fall in the same second.
    std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b2) {
      return a.second->value("messageTimestamp", 0LL) > b2.second->value("messageTimestamp", 0LL);
    });
    json out = json::array();
    for (const auto& [jid, rec] : order) {
      const Group* g = group_by_id(jid);
      json chat{{"id", jid},
                {"remoteJid", jid},
                {"pushName", g ? g->subject : contact_name(*i, jid)},
                {"unreadCount", unread[jid]},
                {"updatedAt", iso_utc(rec->value("messageTimestamp", 0LL))},
                {"lastMessage", *rec}};
      if (const Person* p = person_by_phone(core::digits_only(jid.substr(0, jid.find('@'))))) chat["name"] = p->name;
      out.push_back(std::move(chat));
    }
    return answer(out);
  }

  Response find_messages(Request& req, const std::string& name) {
    json b;
    Response err;
    if (!read_body(req, b, err, true)) return err;
    // The default applies only to a missing key; a value of another type, null included, comes
    // through and is refused on the next line.
    json where = b.value("where", json::object());
    if (!where.is_object()) return fail(400, "where deve ser um objeto.");
    json key = where.value("key", json::object());
    if (!key.is_object()) return fail(400, "where.key deve ser um objeto.");
    std::string jid = core::text_field(key, "remoteJid");
    if (jid.empty()) jid = core::text_field(where, "remoteJid");
    jid = canonical_jid(core::trim(jid));
    const std::string id = core::text_field(key, "id");
    // Kept apart from the wanted value, because a missing fromMe must match both sent and received
    // messages.
    const bool by_from_me = key.contains("fromMe") && key["fromMe"].is_boolean();
    const bool from_me = by_from_me && key["fromMe"].get<bool>();
    long long limit = 50, offset = 0, page = 0;
    for (auto [field, out, least] : {std::tuple{"limit", &limit, 1LL}, std::tuple{"offset", &offset, 0LL},
                                     std::tuple{"page", &page, 1LL}}) {
      // An explicit null counts as absent and leaves the default. The lower bound of 1 on limit
      // also protects the divisions in the answer.
      if (!b.contains(field) || b[field].is_null()) continue;
      if (!b[field].is_number_integer() || b[field].get<long long>() < least)
        return fail(400, std::string(field) + " deve ser um número inteiro" + (least ? " positivo." : " não negativo."));
      *out = b[field].get<long long>();
    }
    limit = std::min(limit, k_max_limit);
    // An explicit offset wins over page. The cap is applied first, so pages are counted in the
    // limit really used: page 3 at limit 50 starts at 100.
    if (page > 0 && !b.contains("offset")) offset = (page - 1) * limit;
    std::lock_guard<std::mutex> lock(mu);
    Instance* i = find(name);
    if (!i) return unknown_instance(name);
    json records = json::array();
    long long total = 0;
    // Newest first, as the gateway lists its history.
    for (auto it = i->messages.rbegin(); it != i->messages.rend(); ++it) {
      const json& k = (*it)["key"];
      if (!jid.empty() && canonical_jid(k.value("remoteJid", "")) != jid) continue;
      if (by_from_me && k.value("fromMe", false) != from_me) continue;
      if (!id.empty() && k.value("id", "") != id) continue;
      // `total` counts matches outside the page as well, so the answer can tell the whole extent:
      // 120 matches at limit 50 give (120 + 49) / 50 = 3 pages, and offset 100 is page 3.
      if (total >= offset && total < offset + limit) records.push_back(*it);
      ++total;
    }
    return answer({{"messages",
                    {{"total", total},
                     {"pages", (total + limit - 1) / limit},
                     {"currentPage", offset / limit + 1},
                     {"records", records}}}});
  }

  Response get_base64(Request& req, const std::string& name) {
    json b;
    Response err;
    if (!read_body(req, b, err, false)) return err;
    if (!b.contains("message") || !b["message"].is_object())
      return fail(400, "Informe message, o registro da mensagem.");
    const json& msg = b["message"];
    // Only the identifiers are read from the record sent; type, caption and content come from the
    // stored one.
    const std::string key_id = msg.contains("key") && msg["key"].is_object() ? core::text_field(msg["key"], "id") : "";
    const std::string record_id = core::text_field(msg, "id");
    if (key_id.empty() && record_id.empty()) return fail(400, "O registro da mensagem não tem key.id.");
    std::lock_guard<std::mutex> lock(mu);
    Instance* i = find(name);
    if (!i) return unknown_instance(name);
    const json* rec = nullptr;
    for (const auto& r : i->messages)
      if ((!key_id.empty() && r["key"].value("id", "") == key_id) || (!record_id.empty() && r.value("id", "") == record_id))
        rec = &r;
    if (!rec) return fail(404, "Mensagem não encontrada nesta instância.");
    // Nothing is found for a text, for media sent by web address, or for a content that the caps
    // in store() have dropped.
    auto it = i->media.find((*rec)["key"].value("id", ""));
    if (it == i->media.end()) return fail(400, "Esta mensagem não tem mídia guardada no gateway.");
    const std::string type = rec->value("messageType", "");
    const json sub = (*rec)["message"].value(type, json::object());
    return answer({{"mediaType", type},
                   {"fileName", it->second.file_name},
                   {"caption", sub.value("caption", "")},
                   {"size", {{"fileLength", it->second.size}}},
                   {"mimetype", it->second.mimetype},
                   {"base64", it->second.base64}});
  }

  Response mark_read(Request& req, const std::string& name) {
    json b;
    Response err;
    if (!read_body(req, b, err, false)) return err;
    if (!b.contains("readMessages") || !b["readMessages"].is_array())
      return fail(400, "Informe readMessages, uma lista de {id, fromMe, remoteJid}.");
    // Matched against key.id alone; the fromMe and remoteJid of the request are not consulted, and
    // a repeated id changes nothing.
    std::set<std::string> ids;
    for (const auto& m : b["readMessages"]) {
      if (!m.is_object() || core::text_field(m, "id").empty())
        return fail(400, "Cada item de readMessages precisa de id.");
      ids.insert(core::text_field(m, "id"));
    }
    std::lock_guard<std::mutex> lock(mu);
    Instance* i = find(name);
    if (!i) return unknown_instance(name);
    // Sent messages are skipped, as their READ comes from contact_replies(). Unknown ids are
    // ignored and no event goes out; the effect shows in the unreadCount of find_chats().
    for (auto& rec : i->messages)
      if (!rec["key"].value("fromMe", false) && ids.count(rec["key"].value("id", ""))) rec["status"] = "READ";
    return answer({{"message", "Read messages"}, {"read", "success"}});
  }

  // ------------------------------------------------------------ groups

  // The paired number (the group's admin) and the simulated members.
  static json participants(const Instance& i, const Group& g) {
    // The owner is empty until pairing, so both callers take their instance from open_instance().
    json out = json::array({{{"id", i.owner}, {"admin", "superadmin"}}});
    for (size_t m : g.members) out.push_back({{"id", people()[m].phone + "@s.whatsapp.net"}});
    return out;
  }

  Response fetch_groups(Request& req, const std::string& name) {
    const bool with_participants = core::ascii_lower(req.query_value("getParticipants")) == "true";
    std::lock_guard<std::mutex> lock(mu);
    Response err;
    Instance* i = open_instance(name, err);
    if (!i) return err;
    json out = json::array();
    for (const auto& g : groups()) {
      // The size counts the paired number too: the group with five simulated members reports 6, in
      // step with participants().
      json item{{"id", g.id},         {"subject", g.subject},   {"subjectOwner", i->owner},
                {"size", g.members.size() + 1}, {"creation", 1735689600}, {"owner", i->owner},
                {"desc", g.desc},     {"restrict", false},      {"announce", false}};
      if (with_participants) item["participants"] = participants(*i, g);
      out.push_back(std::move(item));
    }
    return answer(out);
  }

  Response find_participants(Request& req, const std::string& name) {
    const std::string id = core::trim(req.query_value("id"));
    if (id.empty()) return fail(400, "Informe id, o endereço do grupo (…@g.us).");
    std::lock_guard<std::mutex> lock(mu);
    Response err;
    Instance* i = open_instance(name, err);
    if (!i) return err;
    const Group* g = group_by_id(id);
    if (!g) return fail(404, "Grupo não encontrado: " + core::utf8_truncate(id, 100));
    return answer(participants(*i, *g));
  }
};

Gateway::Gateway(Options options) : m(std::make_unique<Impl>(std::move(options))) {}

// Both threads are joined before a member is destroyed, since their work uses the instances and
// the mutex.
Gateway::~Gateway() { stop(); }

Response Gateway::handle(Request& req) {
  // Turns an exception from a handler into a 500: unwinding releases the lock, the log gets the
  // detail, and the caller gets only a general message.
  try {
    return m->dispatch(req);
  } catch (const std::exception& e) {
    core::log(std::string("[gateway-demo] erro em ") + req.method + " " + core::utf8_truncate(req.path, 200) + ": " +
              e.what());
    return fail(500, "Erro interno do gateway de demonstração.");
  }
}

void Gateway::stop() {
  // The scheduler goes first because its jobs call emit(): once it is joined, no timer can queue
  // another delivery. Do not call this with `mu` held, as a running job may be waiting for that
  // lock while stop() waits for the job.
  m->scheduler.stop();
  m->sender.stop();
}

}  // namespace gateway_demo
