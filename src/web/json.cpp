#include "web/json.h"

namespace web {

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

bool parse_json(std::string_view text, json& out) {
  // The parser itself is iterative, but every later copy or comparison of the tree
  // recurses: a deep body must never become a tree.
  if (!json_nesting_within(text, k_max_json_depth)) return false;
  out = json::parse(text.begin(), text.end(), nullptr, false);
  return !out.is_discarded();
}

Response json_response(const json& value, int status) {
  return Response::json_text(value.dump(-1, ' ', false, json::error_handler_t::replace), status);
}

Response json_error(const std::string& message, int status) { return json_response(json{{"error", message}}, status); }

json body_json(const Request& req, bool* ok) {
  json parsed;
  bool good = parse_json(req.body, parsed) && parsed.is_object();
  if (ok) *ok = good;
  if (!good) return json::object();
  return parsed;
}

}  // namespace web
