#include "web/json.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "core/text.h"

namespace web {

Response json_response(const json& value, int status) {
  return Response::json_text(value.dump(-1, ' ', false, json::error_handler_t::replace), status);
}

Response json_error(const std::string& message, int status) { return json_response(json{{"error", message}}, status); }

json body_json(const Request& req, bool* ok) {
  json parsed;
  bool good = core::parse_json(req.body, parsed) && parsed.is_object();
  if (ok) *ok = good;
  if (!good) return json::object();
  return parsed;
}

// Texts that people and forms write for "off".
bool false_text(const std::string& s) {
  const std::string t = core::ascii_lower(core::trim(s));
  return t.empty() || t == "0" || t == "false" || t == "off" || t == "no" || t == "nao" || t == "não" || t == "n";
}

// A switch that is off unless given as true (true, a non-zero number, a text that is not "off").
bool on_when_true(const json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return false;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_number()) return it->get<double>() != 0;
  if (it->is_string()) return !false_text(it->get<std::string>());
  return !it->empty();
}

// A switch that is on unless given as false (false, 0, null, an "off" text).
bool on_unless_false(const json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end()) return true;
  if (it->is_null()) return false;
  return on_when_true(body, key);
}

// A whole number from a JSON number or a numeric text; a fraction is cut to its whole part.
bool whole_number(const json& v, long long& out) {
  double d = 0;
  if (v.is_number_integer()) {
    out = v.get<long long>();
    return true;
  }
  if (v.is_number_float()) {
    d = v.get<double>();
  } else if (v.is_string()) {
    const std::string t = core::trim(v.get<std::string>());
    if (core::parse_long(t, out)) return true;
    char* end = nullptr;
    errno = 0;
    d = std::strtod(t.c_str(), &end);
    if (t.empty() || end == nullptr || *end != '\0' || errno != 0) return false;
  } else {
    return false;
  }
  if (!std::isfinite(d)) return false;
  d = std::trunc(d);
  if (d > 1e15) d = 1e15;
  if (d < -1e15) d = -1e15;
  out = static_cast<long long>(d);
  return true;
}

std::optional<long long> query_number(const Request& req, const char* name, long long fallback) {
  const std::string raw = core::trim(req.query_value(name));
  if (raw.empty()) return fallback;
  long long v = 0;
  if (!core::parse_long(raw, v)) return std::nullopt;
  return v;
}

std::string not_whole(const char* field) { return std::string(field) + " inválido: use um número inteiro."; }

}  // namespace web
