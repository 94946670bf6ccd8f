#include "web/json.h"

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

}  // namespace web
