// The follow-up jobs: the touches of a cadence scheduled for a lead, each sent at most once.
#pragma once
#include <optional>
#include <string>
#include <vector>

namespace db {

struct FollowupJob {
  long long id = 0;
  long long lead_id = 0;
  std::string cadencia;
  long long step = 0;
  std::string scheduled_at;  // local ISO time with microseconds
  std::string lead_name;     // the lead's name, else its phone (listings)
};

// Replaces the lead's pending plan of `cadencia` by jobs due at `due` (one per step, in
// order), in one transaction. False, with nothing changed, when the lead does not exist.
bool schedule_followups(long long lead_id, const std::string& cadencia, const std::vector<std::string>& due);

// Pending jobs due at `now_iso` or before, oldest first, of leads still open (not opted out,
// not won or lost).
std::vector<FollowupJob> due_followups(const std::string& now_iso);

// Takes the job for this run: true when it was pending and is now done, false when another
// run took it first. A job taken is never sent again, also after a crash.
bool claim_followup(long long job_id);
// Marks the job done without sending (its lead or cadence is gone).
void close_followup(long long job_id);

// Pending jobs, due or not, of one lead (or all when none), oldest first, at most `limit`.
std::vector<FollowupJob> pending_followups(std::optional<long long> lead_id, int limit = 50);

}  // namespace db
