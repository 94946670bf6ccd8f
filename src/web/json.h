// JSON answers and bodies for handlers (include only from .cpp files: it pulls in json.hpp).
#pragma once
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

}  // namespace web
