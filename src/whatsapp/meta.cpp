/*
 * Turns Meta's side of the webhook into what the gateway path already understands, with
 * credentials and the app secret read from the stored settings. The functions share no state, so
 * they may be called in any order. The signature check needs the body exactly as received: parsing
 * and writing it out again could change bytes and so the HMAC. The translation takes the parsed
 * form and reads no settings.
 */
#include "whatsapp/meta.h"

#include <cmath>

#include <nlohmann/json.hpp>

#include "core/crypto.h"
#include "core/json.h"
#include "core/text.h"
#include "store/settings.h"

namespace whatsapp {

namespace {

using nlohmann::json;
using core::member;
using core::text_of;

// A missing key and an empty value look the same to callers.
std::string setting(const std::map<std::string, std::string>& s, const char* key) {
  auto it = s.find(key);
  return it == s.end() ? std::string() : it->second;
}

// Meta writes the time as text of whole seconds; a number is taken too.
long long seconds_of(const json& v) {
  // Text "1700000000" gives 1700000000, the number 12.9 gives 12, and unreadable text ends as 0.
  // The finiteness test matters because converting NaN or infinity to an integer is undefined.
  long long n = 0;
  if (v.is_string() && core::parse_long(v.get<std::string>(), n)) return n;
  if (v.is_number_integer()) return v.get<long long>();
  if (v.is_number_float() && std::isfinite(v.get<double>())) return static_cast<long long>(v.get<double>());
  return 0;
}

}  // namespace

MetaCredentials credenciais_meta() {
  auto s = crm_db::read_app_settings();
  return {setting(s, "meta_token"), setting(s, "meta_phone_id"), setting(s, "meta_verify_token")};
}

bool assinatura_valida(const std::string& raw_body, const std::string& header) {
  std::string secret = setting(crm_db::read_app_settings(), "meta_app_secret");
  const std::string scheme = "sha256=";
  if (secret.empty() || !core::starts_with(header, scheme)) return false;
  std::string expected = core::to_hex(core::hmac_sha256(secret, raw_body));
  // The prefix test above guarantees the 7 characters that substr skips.
  return core::ct_equal(expected, header.substr(scheme.size()));
}

json normalizar_webhook_meta(const json& body) {
  json out = json::array();
  const json& entries = member(body, "entry");
  if (!entries.is_array()) return out;
  for (const auto& entry : entries) {
    const json& changes = member(entry, "changes");
    if (!changes.is_array()) continue;
    for (const auto& change : changes) {
      const json& value = member(change, "value");
      std::map<std::string, std::string> names;
      // Names are collected per change, before its messages, so each sender is looked up only
      // among the contacts delivered alongside.
      if (const json& contacts = member(value, "contacts"); contacts.is_array())
        for (const auto& c : contacts)
          names[text_of(member(c, "wa_id"))] = text_of(member(member(c, "profile"), "name"));
      const json& messages = member(value, "messages");
      if (!messages.is_array()) continue;
      for (const auto& m : messages) {
        std::string type = text_of(member(m, "type"));
        if (type.empty()) type = "text";
        std::string from = text_of(member(m, "from"));
        // Without a sender no remoteJid can be built, so the message is left out.
        if (from.empty()) continue;
        // Other kinds keep their caption under a key named after the type: "image" reads
        // image.caption.
        std::string text = type == "text" ? text_of(member(member(m, "text"), "body"))
                                          : text_of(member(member(m, type.c_str()), "caption"));
        auto name = names.find(from);
        out.push_back({{"key", {{"remoteJid", core::digits_only(from) + "@s.whatsapp.net"},
                                {"fromMe", false},
                                {"id", text_of(member(m, "id"))}}},
                       {"pushName", name == names.end() ? std::string() : name->second},
                       {"message", {{"conversation", text}}},
                       {"messageType", type == "text" ? std::string("conversation") : type},
                       {"messageTimestamp", seconds_of(member(m, "timestamp"))}});
      }
    }
  }
  return out;
}

}  // namespace whatsapp
