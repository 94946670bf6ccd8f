// What a classified message changes on its lead, and the batch of messages not yet handled.
#pragma once
#include <functional>
#include <optional>
#include <string>

#include "core/sqlite.h"

namespace db {

// Applies the intent's action to the lead on `c` (inside the caller's transaction): its
// updated_at always; opt_out, tags, status, a stage change through move_pipeline_on, or the
// conversation replaced by one awaiting a meeting. Answers the action's result line.
std::string apply_intent(core::sql::Conn& c, long long lead_id, const std::string& intent, const std::string& calendly);

struct PendingMessage {
  long long id = 0;
  std::optional<long long> lead_id;
  std::string content;
};
// Every inbox row with handled = 0, oldest first.
std::vector<PendingMessage> pending_inbox();
// Takes the row (handled 0 → 1), stores `intent` and runs `apply` in the same transaction;
// false when another run took it first. A throwing `apply` takes nothing.
bool handle_inbox(long long id, const std::string& intent, const std::function<void(core::sql::Conn&)>& apply);

}  // namespace db
