#include "core/json.h"

namespace core {

bool json_nesting_within(std::string_view text, size_t max_depth) {
  size_t depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;  // the escaped character cannot end the string
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == '[' || c == '{') {
      if (++depth > max_depth) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

bool parse_json(std::string_view text, nlohmann::json& out) {
  // The parser itself is iterative, but every later copy or comparison of the tree
  // recurses: a deep text must never become a tree.
  if (!json_nesting_within(text, k_max_json_depth)) return false;
  out = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  return !out.is_discarded();
}

const nlohmann::json& member(const nlohmann::json& v, const char* key) {
  static const nlohmann::json k_null;
  if (!v.is_object()) return k_null;
  auto it = v.find(key);
  return it == v.end() ? k_null : *it;
}

std::string text_of(const nlohmann::json& v) { return v.is_string() ? v.get<std::string>() : std::string(); }

std::string text_field(const nlohmann::json& v, const char* key) {
  const nlohmann::json& f = member(v, key);
  if (f.is_string()) return f.get<std::string>();
  if (f.is_number()) return f.dump();
  return "";
}

}  // namespace core
