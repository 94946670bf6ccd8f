#include "whatsapp/chat.h"

#include <cctype>
#include <ctime>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "store/messages.h"
#include "whatsapp/channel.h"
#include "whatsapp/evo.h"
#include "whatsapp/inbound.h"
#include "whatsapp/live.h"
#include "whatsapp/own_sends.h"

namespace whatsapp {

using nlohmann::json;
using core::member;
using core::text_of;

namespace {

constexpr size_t k_max_phone_digits = 15;
constexpr size_t k_max_file_name = 120;
constexpr size_t k_reason_chars = 200;

bool is_base64_char(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
         c == '-' || c == '_';
}

// The gateway's own words for a refusal: response.message, message or error, as text.
std::string gateway_words(const json& answer) {
  auto as_text = [](const json& v) -> std::string {
    const json& x = v.is_array() && !v.empty() ? v.front() : v;
    if (x.is_string()) return x.get<std::string>();
    if (x.is_null() || (x.is_structured() && x.empty())) return "";
    return x.dump(-1, ' ', false, json::error_handler_t::replace);
  };
  for (const json* v : {&member(member(answer, "response"), "message"), &member(answer, "message"),
                        &member(answer, "error"), &member(answer, "raw")}) {
    std::string t = core::trim(as_text(*v));
    if (!t.empty()) return core::utf8_truncate(_utf8_limpo(t), k_reason_chars);
  }
  return "";
}

std::string message_id(const json& answer) {
  const json& a = answer.is_array() && !answer.empty() ? answer.front() : answer;
  std::string id = text_of(member(member(a, "key"), "id"));
  if (id.empty()) id = text_of(member(a, "id"));
  return id;
}

ChatSendResult result_of(const json& answer, int status) {
  ChatSendResult r;
  r.status = status;
  r.reached = !_evo_unreachable(answer, status);
  r.error = send_refusal(answer, status);
  r.ok = r.error.empty();
  if (r.ok) r.msg_id = message_id(answer);
  return r;
}

std::string local_time_now() {
  std::time_t t = core::Clock::to_time_t(core::now());
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  return std::string(buf, std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm));
}

std::string utc_time(long long seconds) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  return std::string(buf, std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm));
}

}  // namespace

std::optional<std::string> chat_phone(const std::string& raw) {
  std::string d = core::digits_only(raw);
  if (d.empty()) return std::nullopt;
  if (!core::starts_with(d, "55")) d = "55" + d;
  if (d.size() > k_max_phone_digits) return std::nullopt;
  return d;
}

std::string clean_file_name(const std::string& name) {
  std::string base = name.substr(name.find_last_of("/\\") == std::string::npos ? 0 : name.find_last_of("/\\") + 1);
  std::string out;
  for (unsigned char c : base)
    if (c >= 0x20 && c != 0x7f) out.push_back(static_cast<char>(c));
  out = core::utf8_truncate(_utf8_limpo(core::trim(out)), k_max_file_name);
  if (out.empty() || out == "." || out == "..") return "arquivo";
  return out;
}

bool valid_mimetype(const std::string& m) {
  const size_t slash = m.find('/');
  if (slash == std::string::npos || slash == 0 || slash + 1 >= m.size() || m.size() > 200) return false;
  for (unsigned char c : m)
    if (c < 0x20 || c == 0x7f) return false;
  for (size_t i = 0; i < m.size() && m[i] != ';'; ++i) {
    const unsigned char c = static_cast<unsigned char>(m[i]);
    if (!(std::isalnum(c) || c == '/' || c == '.' || c == '+' || c == '-' || c == '_')) return false;
  }
  return true;
}

std::optional<std::string> clean_base64(const std::string& text) {
  size_t start = 0;
  if (core::starts_with(text, "data:")) {
    const size_t comma = text.find(',');
    if (comma == std::string::npos || text.substr(0, comma).find(";base64") == std::string::npos)
      return std::nullopt;
    start = comma + 1;
  }
  std::string out;
  out.reserve(text.size() - start);
  size_t pad = 0;
  for (size_t i = start; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == ' ' || c == '\n' || c == '\r' || c == '\t') continue;
    if (c == '=') {
      ++pad;
    } else {
      if (pad || !is_base64_char(c)) return std::nullopt;
    }
    out.push_back(static_cast<char>(c));
  }
  if (out.empty() || pad > 2 || out.size() == pad) return std::nullopt;
  if (pad && out.size() % 4 != 0) return std::nullopt;
  if (out.size() % 4 == 1) return std::nullopt;  // no byte count gives that length
  return out;
}

std::string send_refusal(const json& answer, int status) {
  if (_evo_unreachable(answer, status)) {
    std::string why = gateway_words(answer);
    return "O WhatsApp não respondeu" + (why.empty() ? std::string(".") : ": " + why);
  }
  const bool error_in_answer = answer.is_object() && answer.contains("error") && !answer["error"].is_null() &&
                               !(answer["error"].is_boolean() && !answer["error"].get<bool>());
  if (status >= 200 && status < 300 && !error_in_answer) return "";
  std::string why = gateway_words(answer);
  if (why.empty()) why = "status " + std::to_string(status);
  return "O WhatsApp recusou o envio: " + why;
}

ChatSendResult send_chat_text(const std::string& instance, const std::string& phone, const std::string& text,
                              std::optional<long long> lead_id) {
  const uint64_t ticket = own_send_expect(instance, phone, text);
  json body = {{"number", _endereco_para_envio(instance, phone)}, {"text", text}};
  auto [answer, status] = _evo("POST", "/message/sendText/" + _seg(instance), &body);
  ChatSendResult r = result_of(answer, status);
  own_send_sent(ticket, r.msg_id);
  if (!r.ok) return r;
  if (lead_id) {
    try {
      db::log_chat_send(*lead_id, text, r.msg_id, local_time_now());
    } catch (const std::exception& e) {
      core::log(std::string("[chat] envio feito, registro não gravado: ") + e.what());
    }
  }
  const long long secs = core::unix_now();
  // On the number's ordered fan-out, with the customer's messages.
  _broadcast_later(instance, {{"type", "message"},
                              {"instance", instance},
                              {"phone", phone},
                              {"dir", "out"},
                              {"msg_id", r.msg_id},
                              {"body", text},
                              {"intent", "crm_chat"},
                              {"msg_type", "conversation"},
                              {"media", nullptr},
                              {"timestamp", secs},
                              {"received_at", utc_time(secs)}});
  return r;
}

ChatSendResult send_chat_audio(const std::string& instance, const std::string& phone, const std::string& base64) {
  json body = {{"number", phone + "@s.whatsapp.net"}, {"audio", base64}, {"encoding", true}};
  auto [answer, status] = _evo("POST", "/message/sendWhatsAppAudio/" + _seg(instance), &body, 15);
  return result_of(answer, status);
}

ChatSendResult send_chat_file(const std::string& instance, const std::string& phone, const ChatFile& file) {
  json body = {{"number", phone + "@s.whatsapp.net"},
               {"mediatype", file.type == "image" ? "image" : "document"},
               {"media", file.base64},
               {"fileName", file.filename},
               {"mimetype", file.mimetype}};
  auto [answer, status] = _evo("POST", "/message/sendMedia/" + _seg(instance), &body, 15);
  return result_of(answer, status);
}

}  // namespace whatsapp
