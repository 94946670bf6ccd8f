// The reply the operator of a WhatsApp number would send to one incoming message: the
// prompt built from the reply context, one model call, a tolerant reading of the answer
// and a calibrated confidence. Sends and stores nothing.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "clone/context.h"
#include "core/result.h"

namespace clone_agent {

struct Reply {
  std::string response;  // never empty
  std::string intimacy;
  long long confidence = 0;
  std::optional<std::string> action;  // "search_needed" when the model asks for a search
  std::string search_query;
  std::string reasoning;
};

// A reply, or why there is none (Portuguese, for the conversation's activity line).
struct Generation {
  std::optional<Reply> reply;
  std::string silence;
};

// Nothing (with `silence` set) when the configuration is missing or disabled, the model
// gave nothing, or its answer had no reply text. Store errors and the model's transport
// failures come back as the error. `cfg` saves reading the configuration again.
core::Result<Generation> generate_response(long long project_id, const std::string& instance_name,
                                           const std::string& contact_phone, const std::string& contact_name,
                                           const std::string& message_in, const std::vector<HistoryItem>& history,
                                           const clone_db::CloneConfig* cfg = nullptr);

// ---------------------------------------------------------------- parts, for tests

// The first JSON object among the text's readings (as is, escapes fixed, without line
// breaks, without control characters), or nothing.
bool _try_parse(const std::string& text, nlohmann::json& out);
// The text without backslashes that start no JSON escape.
std::string _fix_escapes(const std::string& text);

}  // namespace clone_agent
