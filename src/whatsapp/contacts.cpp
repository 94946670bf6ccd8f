#include "whatsapp/contacts.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <list>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/json.h"
#include "core/text.h"
#include "store/messages.h"
#include "whatsapp/evo.h"
#include "whatsapp/inbound.h"

namespace whatsapp {

using nlohmann::json;
using core::member;
using core::text_of;

namespace {

constexpr long long k_photo_ttl_s = 3600;

class PhotoCache {
 public:
  std::optional<std::string> get(const std::string& phone) {
    std::lock_guard<std::mutex> lock(m_mu);
    auto it = m_index.find(phone);
    if (it == m_index.end()) return std::nullopt;
    const auto& [address, at] = it->second->second;
    if (address.empty() || core::unix_now() - at >= k_photo_ttl_s) return std::nullopt;
    return address;
  }
  void put(const std::string& phone, const std::string& address) {
    std::lock_guard<std::mutex> lock(m_mu);
    if (auto it = m_index.find(phone); it != m_index.end()) m_order.erase(it->second);
    m_order.push_back({phone, {address, core::unix_now()}});
    m_index[phone] = std::prev(m_order.end());
    while (m_order.size() > k_photo_cache_max) {
      m_index.erase(m_order.front().first);
      m_order.pop_front();
    }
  }
  size_t size() {
    std::lock_guard<std::mutex> lock(m_mu);
    return m_order.size();
  }

 private:
  using Entry = std::pair<std::string, std::pair<std::string, long long>>;
  std::mutex m_mu;
  std::list<Entry> m_order;  // oldest lookup first
  std::unordered_map<std::string, std::list<Entry>::iterator> m_index;
};
PhotoCache& photos() {
  static auto* c = new PhotoCache();
  return *c;
}

const json* list_in(const json& answer, std::initializer_list<const char*> keys) {
  if (answer.is_array()) return &answer;
  for (const char* k : keys)
    if (const json& v = member(answer, k); v.is_array()) return &v;
  return nullptr;
}

std::string digits_before_at(const std::string& address) { return core::digits_only(address.substr(0, address.find('@'))); }

}  // namespace

ContactInfo _find_contact(const std::string& instance, const std::string& phone) {
  const std::string jid = phone + "@s.whatsapp.net";
  const std::string path = "/chat/findContacts/" + _seg(instance);
  json body = {{"where", {{"remoteJid", jid}}}};
  auto [answer, status] = _evo("POST", path, &body);
  const json* list = list_in(answer, {});
  json picked;
  if (list && !list->empty()) {
    picked = list->front();
  } else {
    json all_body = {{"where", json::object()}};
    auto [all, st] = _evo("POST", path, &all_body);
    if (const json* l = list_in(all, {}))
      for (const json& c : *l)
        if (text_of(member(c, "remoteJid")) == jid) {
          picked = c;
          break;
        }
  }
  ContactInfo out;
  if (!picked.is_object()) return out;
  out.found = true;
  out.pic = text_of(member(picked, "profilePicUrl"));
  if (out.pic.empty()) out.pic = text_of(member(picked, "profilePictureUrl"));
  out.name = core::trim(text_of(member(picked, "pushName")));
  if (out.name.empty()) out.name = core::trim(text_of(member(picked, "name")));
  return out;
}

std::optional<std::string> cached_photo(const std::string& phone) { return photos().get(phone); }
void remember_photo(const std::string& phone, const std::string& address) { photos().put(phone, address); }
size_t photo_cache_size() { return photos().size(); }

bool photo_address_ok(const std::string& address) {
  for (const char* scheme : {"http://", "https://"}) {
    if (!core::starts_with(core::ascii_lower(address), scheme)) continue;
    const std::string rest = address.substr(std::string(scheme).size());
    const std::string host = rest.substr(0, rest.find_first_of("/?#"));
    return !host.empty() && host.find_first_of(" \r\n\t\\") == std::string::npos;
  }
  return false;
}

const json* chat_list(const json& answer) {
  static const json none = json::array();
  if (answer.is_array()) return &answer;
  if (!answer.is_object()) return nullptr;
  const json* picked = &none;
  for (const char* k : {"chats", "records"}) {
    const json& v = member(answer, k);
    if (v.is_null() || (v.is_array() && v.empty()) || (v.is_string() && v.get_ref<const std::string&>().empty())) continue;
    picked = &v;
    break;
  }
  return picked->is_array() ? picked : nullptr;
}

ChatAddress chat_address(const json& chat) {
  ChatAddress a;
  a.listed = text_of(member(chat, "remoteJid"));
  if (a.listed.empty()) a.listed = text_of(member(chat, "id"));
  a.real = a.listed;
  a.lid = a.listed.find("@lid") != std::string::npos;
  if (a.lid) {
    const std::string alt = text_of(member(member(member(chat, "lastMessage"), "key"), "remoteJidAlt"));
    if (alt.find("@s.whatsapp.net") != std::string::npos) a.real = alt;
  }
  return a;
}

const json* message_records(const json& answer) {
  if (answer.is_array()) return &answer;
  const json& m = answer.is_object() && answer.contains("messages") ? answer["messages"] : answer;
  if (m.is_array()) return &m;
  return list_in(m, {"records", "messages"});
}

json _chats_from(const json& answer, const std::string& instance) {
  json out = json::array();
  const json* list = chat_list(answer);
  if (!list) return out;
  std::unordered_map<std::string, size_t> at;  // phone → index in out
  for (const json& chat : *list) {
    const ChatAddress address = chat_address(chat);
    const std::string& listed = address.listed;
    const std::string& real = address.real;
    const bool is_lid = address.lid;
    if (listed.empty() || listed.find("@g.us") != std::string::npos) continue;
    std::string phone = digits_before_at(real);
    if (phone.size() < 8) continue;
    if (phone.size() == 12 && core::starts_with(phone, "55")) phone = phone.substr(0, 4) + "9" + phone.substr(4);
    std::string name = text_of(member(chat, "name"));
    if (name.empty()) name = text_of(member(chat, "pushName"));
    if (name.empty()) name = phone;
    std::string last_time = text_of(member(chat, "updatedAt"));
    if (last_time.empty()) last_time = text_of(member(chat, "lastMessageAt"));
    const json& unread = member(chat, "unreadCount");
    json entry = {{"phone", phone},
                  {"name", name},
                  {"jid", real},
                  {"lid", is_lid ? listed : ""},
                  {"unread", unread.is_number_integer() ? unread.get<long long>() : 0},
                  {"last_msg", text_of(member(member(member(chat, "lastMessage"), "message"), "conversation"))},
                  {"last_time", last_time},
                  {"pic", text_of(member(chat, "profilePicUrl"))},
                  {"instance", instance}};
    auto it = at.find(phone);
    if (it == at.end()) {
      at[phone] = out.size();
      out.push_back(std::move(entry));
      continue;
    }
    json& held = out[it->second];
    if (held["name"] == phone && entry["name"] != phone) {
      std::string later = std::max(held["last_time"].get<std::string>(), entry["last_time"].get<std::string>());
      held = std::move(entry);
      held["last_time"] = later;
    } else if (entry["last_time"].get<std::string>() > held["last_time"].get<std::string>()) {
      held["last_msg"] = entry["last_msg"];
      held["last_time"] = entry["last_time"];
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const json& a, const json& b) {
    return a["last_time"].get<std::string>() > b["last_time"].get<std::string>();
  });
  return out;
}

json _evo_history(const std::string& instance, const std::string& phone, int limit, const std::string& lid) {
  limit = std::clamp(limit, 1, k_history_max);
  std::vector<std::string> addresses = {phone + "@s.whatsapp.net"};
  if (const std::string other = db::other_spelling(phone); !other.empty()) addresses.push_back(other + "@s.whatsapp.net");
  std::vector<json> records;
  std::unordered_set<std::string> seen;
  // Answers how many records the address gave (new or not).
  auto fetch = [&](const std::string& address) {
    json body = {{"where", {{"key", {{"remoteJid", address}}}}}, {"limit", limit}, {"offset", 0}};
    auto [answer, status] = _evo("POST", "/chat/findMessages/" + _seg(instance), &body);
    const json* list = message_records(answer);
    size_t given = 0;
    if (!list) return given;
    for (const json& r : *list) {
      if (!r.is_object()) continue;
      ++given;
      std::string key = text_of(member(r, "id"));
      if (key.empty()) key = text_of(member(member(r, "key"), "id"));
      if (key.empty() || !seen.insert(key).second) continue;
      records.push_back(r);
    }
    return given;
  };
  // The first phone address asked already (without a lid) counts as the first of the round.
  bool done = false;
  if (!lid.empty()) fetch(lid);
  else done = fetch(addresses.front()) > 0;
  for (size_t i = lid.empty() ? 1 : 0; !done && i < addresses.size(); ++i) done = fetch(addresses[i]) > 0;

  json out = json::array();
  for (const json& r : records) {
    const json& key = member(r, "key");
    const bool mine = member(key, "fromMe").is_boolean() && member(key, "fromMe").get<bool>();
    const std::string type = text_of(member(r, "messageType"));
    Extracted ex = _extract_message(member(r, "message"), type.empty() ? "conversation" : type);
    const std::string id = text_of(member(r, "id"));
    json media = nullptr;
    if (ex.media) {
      media = media_to_json(*ex.media);
      if (ex.media->base64.empty() && !id.empty()) {
        _media_cache_put(id, r, instance);
        media["evo_id"] = id;
      }
    }
    const long long secs = message_seconds(r);
    std::string when;
    if (secs) {
      std::time_t t = static_cast<std::time_t>(secs);
      std::tm tm{};
      gmtime_r(&t, &tm);
      char buf[32];
      when.assign(buf, std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm));
    }
    const json& status = member(r, "status");
    out.push_back({{"id", id.empty() ? text_of(member(key, "id")) : id},
                   {"msg_id", text_of(member(key, "id"))},
                   {"dir", mine ? "out" : "in"},
                   {"body", ex.text},
                   {"msg_type", type.empty() ? "conversation" : type},
                   {"media", std::move(media)},
                   {"received_at", when},
                   {"timestamp", secs},
                   {"status", status.is_string() ? status.get<std::string>() : std::string()}});
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const json& a, const json& b) { return a["timestamp"].get<long long>() < b["timestamp"].get<long long>(); });
  return out;
}

}  // namespace whatsapp
