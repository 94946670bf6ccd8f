// How the clone learns the operator's writing from a number's past chats: the gateway's
// recent history walked into (contact message, operator reply) pairs, stored once each,
// and the model's description of the operator's persona and style.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/result.h"
#include "store/clone.h"

namespace clone_agent {

// One operator reply and the contact's text before it (empty when none).
struct MessagePair {
  std::string phone;  // digits
  std::string received, sent;
};

// Stores the pairs as the operator's rows of the project and number, skipping empty
// replies and any reply text already held there (for any contact). Answers the rows
// added. Store failures throw.
int import_history_messages(long long project_id, const std::string& instance, const std::vector<MessagePair>& pairs);

// The model's reading of who the operator seems to be (`persona_description`) and how
// they write (`personality_notes`), from the operator's texts: nothing without texts or
// configuration, with fewer than five texts longer than three characters (media labels
// left out), or when the answer holds no JSON object. A transport failure of the model call is the error.
core::Result<std::optional<nlohmann::json>> analyze_persona_from_history(const std::vector<std::string>& texts,
                                                                         const clone_db::CloneConfig* cfg);

// Whether the configuration can reach its model: keyed providers need a key, Ollama none.
bool has_model_access(const clone_db::CloneConfig& cfg);

// The number's clone configuration, or, when it has none yet, one carrying the
// installation's model settings (what a first save would store). Store failures throw.
clone_db::CloneConfig config_or_installation(long long project_id, const std::string& instance);

struct ImportSummary {
  int chats_processed = 0;  // the chats read (skipped ones included)
  int messages_found = 0;   // pairs found
  int imported = 0;         // rows stored
  std::optional<std::string> analysis;  // the persona analysis as JSON text
};
inline constexpr int k_import_max_chats = 60;
inline constexpr int k_import_messages_per_chat = 40;

// Reads the number's chats from the gateway (groups left out, the first `max_chats` at
// most 60), pairs each chat's operator replies with the contact text before them, stores
// them, and with `analyze` asks the model about the persona (a failure is logged and
// leaves no analysis). Fails, with "Erro ao buscar conversas (HTTP {code})", only when
// the chat list cannot be read. Runs on the caller's thread: one gateway call per chat.
core::Result<ImportSummary> import_history(long long project_id, const std::string& instance, int max_chats,
                                           bool analyze);

}  // namespace clone_agent
