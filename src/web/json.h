// JSON answers and bodies for handlers (include only from .cpp files: it pulls in json.hpp).
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/json.h"
#include "web/router.h"

namespace web {

using nlohmann::json;

Response json_response(const json& value, int status = 200);
// {"error": message} with the status.
Response json_error(const std::string& message, int status);
// The body parsed as JSON; an empty object when it is not valid JSON, nested too
// deep, or not an object (`ok` tells which, when given).
json body_json(const Request& req, bool* ok = nullptr);

// Reading the fields of a body as people and forms send them.
// Texts that people and forms write for "off" ("", "0", "false", "não"…).
bool false_text(const std::string& s);
// A switch that is off unless given as true (true, a non-zero number, a text that is not "off").
bool on_when_true(const json& body, const char* key);
// A switch that is on unless given as false (false, 0, null, an "off" text).
bool on_unless_false(const json& body, const char* key);
// A whole number from a JSON number or a numeric text; a fraction is cut to its whole part
// (held within ±1e15). False for anything else.
bool whole_number(const json& v, long long& out);
// A query value as a whole number: `fallback` when absent or blank, none when it is not one.
std::optional<long long> query_number(const Request& req, const char* name, long long fallback);
// The answer for a field that must be a whole number: "{field} inválido: use um número inteiro."
std::string not_whole(const char* field);

}  // namespace web
