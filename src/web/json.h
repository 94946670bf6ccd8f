// JSON answers and bodies for handlers (include only from .cpp files: it pulls in json.hpp).
#pragma once
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "web/app.h"

namespace web {

using nlohmann::json;

// Bodies nested deeper than this are refused as malformed.
inline constexpr size_t k_max_json_depth = 64;

// Whether no array or object in `text` is nested deeper than `max_depth` (strings are
// skipped, so brackets inside them do not count). Linear, no allocation.
bool json_nesting_within(std::string_view text, size_t max_depth);

// Parses `text` into `out`; false for malformed text or nesting over k_max_json_depth.
bool parse_json(std::string_view text, json& out);

Response json_response(const json& value, int status = 200);
// {"error": message} with the status.
Response json_error(const std::string& message, int status);
// The body parsed as JSON; an empty object when it is not valid JSON, nested too
// deep, or not an object (`ok` tells which, when given).
json body_json(const Request& req, bool* ok = nullptr);

}  // namespace web
