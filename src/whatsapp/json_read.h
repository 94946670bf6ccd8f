// Reading outside payloads (gateway and Meta records) without trusting their shape.
// Include only from .cpp files: it pulls in json.hpp.
#pragma once
#include <string>

#include <nlohmann/json.hpp>

namespace whatsapp {

// A member of an object, or null for anything else.
inline const nlohmann::json& member(const nlohmann::json& v, const char* key) {
  static const nlohmann::json k_null;
  if (!v.is_object()) return k_null;
  auto it = v.find(key);
  return it == v.end() ? k_null : *it;
}

// The text of a string value; empty for anything else.
inline std::string text_of(const nlohmann::json& v) { return v.is_string() ? v.get<std::string>() : std::string(); }

}  // namespace whatsapp
