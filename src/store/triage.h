// What a classified message changes on its lead, and the batch of messages not yet handled.
#pragma once
#include <optional>
#include <string>
#include <vector>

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
// What taking one row gave: its action's result line; none when another run took the row
// first, or when its action failed (`error` says why; the row is then left untaken).
struct Handled {
  std::optional<std::string> result;
  std::string error;
};
// Takes each row (handled 0 → 1), stores its intent (intents[i] for rows[i]) and applies it
// to the row's lead (when it has one), all in one transaction; when an action fails, the
// rows are taken one transaction each instead, so that a failing row takes nothing and the
// others go on.
std::vector<Handled> handle_inbox(const std::vector<PendingMessage>& rows, const std::vector<std::string>& intents,
                                  const std::string& calendly);

// The lead's `limit` newest received texts (by received_at), oldest first.
std::vector<std::string> recent_received(long long lead_id, int limit);
// What the contact lookup found: wa_name; name too when it is empty or the bare number;
// profile_pic_url when `picture` is not empty.
void set_contact(long long lead_id, const std::string& name, const std::string& picture);

}  // namespace db
