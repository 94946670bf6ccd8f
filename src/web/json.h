// JSON answers and bodies for handlers (include only from .cpp files: it pulls in json.hpp).
#pragma once
#include <string>

#include <nlohmann/json.hpp>

#include "web/app.h"

namespace web {

using nlohmann::json;

Response json_response(const json& value, int status = 200);
// {"error": message} with the status.
Response json_error(const std::string& message, int status);
// The body parsed as JSON; an object when it is not valid JSON or not an object
// (`ok` tells which, when given).
json body_json(const Request& req, bool* ok = nullptr);

}  // namespace web
