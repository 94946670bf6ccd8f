#include "whatsapp/inbound.h"

#include <cmath>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <list>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "app/config.h"
#include "core/clock.h"
#include "core/crypto.h"
#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "core/work_queue.h"
#include "store/messages.h"
#include "whatsapp/chat.h"
#include "whatsapp/live.h"
#include "whatsapp/own_sends.h"
#include "whatsapp/received_media.h"

namespace whatsapp {

using nlohmann::json;
using core::member;
using core::text_of;

namespace {

// ---------------------------------------------------------------- reading records

bool has(const json& v, const char* key) { return v.is_object() && v.contains(key); }

// `name` serves both as the key inside the `message` object and as the messageType value; `label`
// is the display text when the media has neither caption nor file name.
struct Kind {
  const char* name;
  const char* label;
};
// The order counts: _extract_message takes the first row that matches by key or by type.
constexpr Kind k_media_kinds[] = {
    {"imageMessage", "📷 Imagem"},    {"videoMessage", "🎥 Vídeo"},      {"audioMessage", "🎵 Áudio"},
    {"documentMessage", "📄 Documento"}, {"stickerMessage", "😊 Figurinha"}, {"gifPlayback", "🎞️ GIF"},
};

// `sub` may be null when only the message type named the kind; every field then keeps its empty
// default.
Media media_of(const char* kind, const json& sub) {
  Media m;
  m.type = kind;
  m.url = text_of(member(sub, "url"));
  m.base64 = text_of(member(sub, "base64"));
  m.mimetype = text_of(member(sub, "mimetype"));
  m.caption = text_of(member(sub, "caption"));
  m.fileName = text_of(member(sub, "fileName"));
  // Only a real JSON true counts; a number or the text "true" leaves the flag false.
  const json& ptt = member(sub, "ptt");
  m.ptt = ptt.is_boolean() && ptt.get<bool>();
  const json& secs = member(sub, "seconds");
  if (secs.is_number() && std::isfinite(secs.get<double>())) m.seconds = secs.get<double>();
  const json& anim = member(sub, "isAnimated");
  m.isAnimated = anim.is_boolean() && anim.get<bool>();
  return m;
}

// "YYYY-MM-DD HH:MM:SS" in local time, or "…T…Z" in UTC.
std::string format_time(long long seconds, bool utc) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  if (utc) gmtime_r(&t, &tm);
  else localtime_r(&t, &tm);
  // Both forms need at most 20 characters plus the terminator for four-digit years. strftime
  // returns 0 if the text did not fit, which would give an empty string.
  char buf[32];
  size_t n = std::strftime(buf, sizeof buf, utc ? "%Y-%m-%dT%H:%M:%SZ" : "%Y-%m-%d %H:%M:%S", &tm);
  return std::string(buf, n);
}

// The address's digits, as the broadcast writes them: 12-digit Brazilian numbers with the 9.
std::string broadcast_phone(const std::string& phone) {
  // For example 55, a two-digit area code and eight digits (12 in all) become 55, the area code, 9
  // and the same eight digits (13). Other lengths pass unchanged.
  if (phone.size() == 12 && core::starts_with(phone, "55")) return phone.substr(0, 4) + "9" + phone.substr(4);
  return phone;
}

// ---------------------------------------------------------------- hand-off queue

// A few threads, so that one slow model call does not hold the others; a bound, so that
// a flood cannot grow memory without end (past it a hand-off is dropped with a line); a
// lane per contact, so that one contact's messages reach the clone in arrival order.
core::WorkQueue& handoff_queue() {
  static auto* q = new core::WorkQueue("webhook", 4, 1000);  // lives as long as the process
  return *q;
}

// Guards the stored hooks only, not the calls to them.
std::mutex g_hooks_mu;
Handoffs& hooks() {
  static auto* h = new Handoffs();
  return *h;
}
// Returns a copy, so a slow hook runs without the mutex and set_handoffs never waits for it. A
// replacement affects later calls, not one already running.
Handoffs current_hooks() {
  std::lock_guard<std::mutex> lock(g_hooks_mu);
  return hooks();
}

// Ids of messages that were handed off without a stored row (no lead): a repeat of one
// is not handed off again. Bounded; the oldest ids are forgotten first.
class SeenIds {
 public:
  // The set answers the lookup and the deque remembers the order of arrival; both hold the same
  // ids. One id is added per call, so dropping one is enough to return to k_max. A forgotten id
  // counts as new again.
  bool first_time(const std::string& id) {
    std::lock_guard<std::mutex> lock(m_mu);
    if (!m_set.insert(id).second) return false;
    m_order.push_back(id);
    if (m_order.size() > k_max) {
      m_set.erase(m_order.front());
      m_order.pop_front();
    }
    return true;
  }

 private:
  static constexpr size_t k_max = 20000;
  std::mutex m_mu;
  std::unordered_set<std::string> m_set;
  std::deque<std::string> m_order;
};
SeenIds& seen_unstored() {
  static auto* s = new SeenIds();
  return *s;
}

// ---------------------------------------------------------------- media cache

class MediaCache {
 public:
  static constexpr size_t k_max = 500;
  // Records are kept without their content, but a record may still be large: the bytes
  // the cache holds are bounded too.
  static constexpr size_t k_max_bytes = 32u << 20;

  void put(const std::string& id, std::shared_ptr<const json> record, const std::string& instance) {
    const size_t bytes = record->dump(-1, ' ', false, json::error_handler_t::replace).size() + id.size();
    std::lock_guard<std::mutex> lock(m_mu);
    auto it = m_index.find(id);
    if (it != m_index.end()) drop(it->second);
    m_order.push_back({id, {std::move(record), instance}, bytes});
    m_index[id] = std::prev(m_order.end());
    m_bytes += bytes;
    while (m_order.size() > k_max || (m_bytes > k_max_bytes && m_order.size() > 1)) drop(m_order.begin());
  }
  std::shared_ptr<const json> get(const std::string& id) {
    std::lock_guard<std::mutex> lock(m_mu);
    auto it = m_index.find(id);
    return it == m_index.end() ? nullptr : it->second->value.first;
  }
  std::string instance(const std::string& id) {
    std::lock_guard<std::mutex> lock(m_mu);
    auto it = m_index.find(id);
    return it == m_index.end() ? std::string() : it->second->value.second;
  }
  size_t size() {
    std::lock_guard<std::mutex> lock(m_mu);
    return m_order.size();
  }

 private:
  struct Entry {
    std::string id;
    std::pair<std::shared_ptr<const json>, std::string> value;  // the record, its number
    size_t bytes = 0;
  };
  void drop(std::list<Entry>::iterator e) {
    m_bytes -= e->bytes;
    m_index.erase(e->id);
    m_order.erase(e);
  }
  std::mutex m_mu;
  std::list<Entry> m_order;  // oldest write first
  std::unordered_map<std::string, std::list<Entry>::iterator> m_index;
  size_t m_bytes = 0;
};
MediaCache& media_cache() {
  static auto* c = new MediaCache();
  return *c;
}

// Writes the record's Base64 content to its file; false when it is not Base64 or the file
// cannot be written (the content then stays in the row).
bool keep_inline_content(const std::string& msg_id, const std::string& base64) {
  auto clean = clean_base64(base64);
  std::string bytes;
  return clean && core::base64_decode(*clean, bytes) && keep_received_media(msg_id, bytes);
}

// The record without its Base64 content (at the message and in each kind's object).
void strip_content(json& record) {
  auto it = record.find("message");
  if (it == record.end() || !it->is_object()) return;
  it->erase("base64");
  for (auto& [kind, sub] : it->items())
    if (sub.is_object()) sub.erase("base64");
}

// With no caption and no file name the display text is just the audio label, which is nothing the
// person said; the caller then uses a transcription for the clone.
bool audio_without_text(const std::optional<Media>& m) {
  return m && m->type == "audioMessage" && m->caption.empty() && m->fileName.empty();
}

}  // namespace

// ---------------------------------------------------------------- extraction

Extracted _extract_message(const json& message, const std::string& type) {
  // The checks run from plain text to media to reactions and the first match returns, so an object
  // with both `conversation` and a media key yields text without media.
  Extracted out;
  if (!message.is_object() || message.empty()) return out;
  if (type == "conversation" || has(message, "conversation")) {
    out.text = text_of(member(message, "conversation"));
    return out;
  }
  if (type == "extendedTextMessage" || has(message, "extendedTextMessage")) {
    out.text = text_of(member(member(message, "extendedTextMessage"), "text"));
    return out;
  }
  for (const auto& k : k_media_kinds) {
    // Either the key or the type is enough. A type without its key still gives a descriptor, with
    // empty fields and the label as text.
    if (!has(message, k.name) && type != k.name) continue;
    Media m = media_of(k.name, member(message, k.name));
    out.text = !m.caption.empty() ? m.caption : !m.fileName.empty() ? m.fileName : std::string(k.label);
    out.media = std::move(m);
    return out;
  }
  if (has(message, "reactionMessage")) {
    out.text = "Reação: " + text_of(member(member(message, "reactionMessage"), "text"));
    return out;
  }
  // An unknown kind shows the start of its JSON. The replace handler matters because dump would
  // otherwise throw on invalid UTF-8.
  out.text = core::utf8_truncate(message.dump(-1, ' ', false, json::error_handler_t::replace), 100);
  return out;
}

json media_to_json(const Media& m) {
  json seconds = m.seconds;
  // Whole values are written as integers: 12.0 becomes 12, while 12.5 stays as it is. The 9e15
  // bound keeps the cast within range of long long.
  if (std::floor(m.seconds) == m.seconds && std::fabs(m.seconds) < 9e15) seconds = static_cast<long long>(m.seconds);
  return {{"type", m.type},         {"url", m.url},   {"base64", m.base64},   {"mimetype", m.mimetype},
          {"caption", m.caption},   {"fileName", m.fileName}, {"ptt", m.ptt}, {"seconds", seconds},
          {"isAnimated", m.isAnimated}};
}

long long message_seconds(const json& record) {
  const json& v = member(record, "messageTimestamp");
  double t = 0;
  if (v.is_number()) {
    t = v.get<double>();
  } else if (v.is_string()) {
    const std::string s = core::trim(v.get<std::string>());
    long long n = 0;
    if (core::parse_long(s, n)) t = static_cast<double>(n);
  } else if (v.is_object()) {
    // Some gateway versions send the protobuf Long as {low, high, unsigned}.
    const json& low = member(v, "low");
    // The low half is taken as unsigned because it can arrive negative: high 395 and low
    // -807049216 give 395 * 4294967296 + 3487918080 = 1700000000000, which the division below
    // turns into 1700000000 seconds.
    const json& high = member(v, "high");
    if (low.is_number_integer() && high.is_number_integer())
      t = static_cast<double>(static_cast<uint32_t>(low.get<long long>())) +
          static_cast<double>(high.get<long long>()) * 4294967296.0;
  }
  // Zero stands for "no usable time"; the caller then stores the current time instead.
  if (!std::isfinite(t) || t <= 0) return 0;
  if (t > 100000000000.0) t /= 1000.0;
  // The bound also keeps the year at four digits for format_time.
  if (t > 253402300799.0) return 0;  // past 9999-12-31
  return static_cast<long long>(t);
}

std::string stored_time(const json& record) {
  const long long seconds = message_seconds(record);
  return format_time(seconds ? seconds : std::chrono::system_clock::to_time_t(core::now()), false);
}

// ---------------------------------------------------------------- processing

std::optional<RecordKey> read_record_key(const json& record) {
  const json& key = member(record, "key");
  RecordKey k;
  k.jid = text_of(member(key, "remoteJid"));
  const std::string alt = text_of(member(key, "remoteJidAlt"));
  const json& from_me_v = member(key, "fromMe");
  k.from_me = from_me_v.is_boolean() && from_me_v.get<bool>();
  k.msg_id = text_of(member(key, "id"));
  k.push_name = text_of(member(record, "pushName"));
  if (k.jid.find("@lid") != std::string::npos && alt.find("@s.whatsapp.net") != std::string::npos) k.jid = alt;
  if (k.jid.empty() || (k.jid.find("@s.whatsapp.net") == std::string::npos && k.jid.find("@lid") == std::string::npos))
    return std::nullopt;  // groups, broadcast lists, channels, status posts
  k.phone = core::digits_only(k.jid.substr(0, k.jid.find('@')));
  if (k.phone.empty()) return std::nullopt;
  return k;
}

void _process_webhook_message(const std::string& instance, const json& record) {
  const auto read = read_record_key(record);
  if (!read) return;
  const bool from_me = read->from_me;
  const std::string& msg_id = read->msg_id;
  const std::string& push_name = read->push_name;
  std::string phone = read->phone;
  const json& message = member(record, "message");
  std::string msg_type = text_of(member(record, "messageType"));
  if (msg_type.empty()) msg_type = "conversation";
  const long long seconds = message_seconds(record);

  Extracted ex = _extract_message(message, msg_type);
  // The echo of the program's own send: the sender stores and shows it under the gateway's
  // id, and it is not the operator's writing.
  if (from_me && is_own_send_echo(instance, phone, msg_id, ex.text)) return;

  // Content that came inside the record is kept as a file: the row, the media cache and
  // the event carry only its reference (a picture of 20 MB would otherwise travel in
  // every conversation answer). The clone still hears a voice note's content.
  std::optional<Media> handed_media = ex.media;
  const json* cached_record = &record;
  json without_content;
  bool on_file = false;
  if (ex.media && !ex.media->base64.empty()) {
    if (!clean_base64(ex.media->base64)) {
      // Not Base64: no content at all, and the gateway may still give the real one.
      ex.media->base64.clear();
    } else if (!msg_id.empty() && keep_inline_content(msg_id, ex.media->base64)) {
      on_file = true;
      ex.media->base64.clear();
    }
    if (ex.media->base64.empty()) {
      without_content = record;
      strip_content(without_content);
      cached_record = &without_content;
    }
  }

  db::IncomingMessage in;
  in.instance = instance;
  in.reach = crm_app::config().local_mode ? db::LeadReach::company_and_unowned : db::LeadReach::company;
  in.phone = phone;
  in.push_name = push_name;
  in.from_me = from_me;
  in.msg_id = msg_id;
  in.content = ex.text;
  in.msg_type = msg_type;
  if (ex.media) {
    json stored_media = media_to_json(*ex.media);
    if (on_file) stored_media["file"] = true;  // the media proxy serves it without the gateway
    in.media_json = stored_media.dump();
  }
  in.when = stored_time(record);
  const db::StoredMessage stored = db::store_message(in);
  phone = stored.phone;

  if (ex.media && !msg_id.empty()) _media_cache_put(msg_id, *cached_record, instance);

  json media = nullptr;
  if (ex.media) {
    media = media_to_json(*ex.media);
    if (ex.media->base64.empty()) media["evo_id"] = msg_id;
    if (on_file) media["file"] = true;
  }
  _broadcast_later(instance, {{"type", "message"},
                              {"event", "messages.upsert"},
                              {"instance", instance},
                              {"phone", broadcast_phone(phone)},
                              {"name", push_name},
                              {"dir", from_me ? "out" : "in"},
                              {"msg_id", msg_id},
                              {"body", ex.text},
                              {"msg_type", msg_type},
                              {"media", std::move(media)},
                              {"timestamp", seconds},
                              {"received_at", seconds ? format_time(seconds, true) : std::string()}});

  // A repeat (the gateway delivers again after an error or a time-out) must not reach
  // the agent and the clone twice: customers would get two replies.
  const bool fresh = stored.lead_id ? stored.new_row : (msg_id.empty() || seen_unstored().first_time(msg_id));
  if (!fresh) return;
  const bool audio_only = audio_without_text(ex.media);
  const std::string text = ex.text;
  const std::optional<Media> media_desc = audio_only ? handed_media : ex.media;
  const std::optional<long long> lead_id = stored.lead_id;
  auto job = [=] {
    std::string clone_text = text;
    const bool transcribe = audio_only && !media_desc->base64.empty();
    auto audio_hook = transcribe ? current_hooks().clone_audio : CloneAudioHook();
    if (audio_only) {
      clone_text.clear();
      if (transcribe && !audio_hook) clone_text = _transcribe_audio_for_clone(instance, *media_desc).value_or("");
    }
    if (!from_me && !text.empty() && lead_id) _try_agent_reply(instance, phone, *lead_id, text);
    if (audio_hook) {
      audio_hook(instance, phone, push_name, *media_desc, from_me);
      return;
    }
    if (!from_me) {
      if (!clone_text.empty()) _try_clone_reply(instance, phone, push_name, clone_text, {});
    } else if (!clone_text.empty()) {
      _log_human_message_for_clone(instance, phone, clone_text);
    }
  };
  const std::string other = db::other_spelling(phone);
  const std::string lane = instance + "|" + (other.empty() ? phone : std::min(phone, other));
  if (!handoff_queue().post(lane, std::move(job)))
    core::log("[webhook] fila de respostas cheia: mensagem " + msg_id + " não repassada ao agente nem ao clone");
}

// ---------------------------------------------------------------- hooks

void set_handoffs(Handoffs h) {
  std::lock_guard<std::mutex> lock(g_hooks_mu);
  hooks() = std::move(h);
}

Handoffs handoffs() { return current_hooks(); }

void _try_agent_reply(const std::string& instance, const std::string& phone, long long lead_id, const std::string& text) {
  // An empty std::function tests as false, so an unset hook simply does nothing.
  if (auto f = current_hooks().try_agent_reply) f(instance, phone, lead_id, text);
}

std::optional<std::string> _transcribe_audio_for_clone(const std::string& instance, const Media& media) {
  if (auto f = current_hooks().transcribe_audio_for_clone) return f(instance, media);
  return std::nullopt;
}

void _try_clone_reply(const std::string& instance, const std::string& phone, const std::string& name,
                      const std::string& text, const std::vector<core::ChatMessage>& history) {
  if (auto f = current_hooks().try_clone_reply) f(instance, phone, name, text, history);
}

void _log_human_message_for_clone(const std::string& instance, const std::string& phone, const std::string& text) {
  if (auto f = current_hooks().log_human_message_for_clone) f(instance, phone, text);
}

bool wait_handoffs_idle(std::chrono::milliseconds within) { return handoff_queue().wait_idle(within); }

// ---------------------------------------------------------------- media cache

void _media_cache_put(const std::string& msg_id, const json& record, const std::string& instance) {
  media_cache().put(msg_id, std::make_shared<const json>(record), instance);
}
std::string _media_cache_instance(const std::string& msg_id) { return media_cache().instance(msg_id); }
std::shared_ptr<const json> _media_cache_get(const std::string& msg_id) { return media_cache().get(msg_id); }
size_t _media_cache_size() { return media_cache().size(); }

}  // namespace whatsapp
