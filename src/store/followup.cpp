/*
 * Stores a lead's scheduled touches as rows of followup_jobs, where done = 0 means pending. One
 * function writes a plan, another lists what is due, and claim_followup flips done, which settles
 * who sends when two runs saw the same list. A sender therefore claims a job before sending it.
 */
#include "store/followup.h"

#include "core/sqlite.h"
#include "store/db.h"

namespace db {

namespace {

FollowupJob read_job(SQLite::Statement& q) {
  FollowupJob j;
  j.id = q.getColumn("id").getInt64();
  j.lead_id = q.getColumn("lead_id").getInt64();
  j.cadencia = q.getColumn("cadencia").getString();
  j.step = q.getColumn("step").getInt64();
  j.scheduled_at = q.getColumn("scheduled_at").getString();
  j.lead_name = q.getColumn("lead_name").getString();
  return j;
}

// The trailing space lets callers append their WHERE. The LEFT JOIN keeps a job whose lead row is
// gone, with an empty lead_name.
constexpr const char* k_job_columns =
    "SELECT j.id, j.lead_id, j.cadencia, j.step, j.scheduled_at, "
    "COALESCE(NULLIF(l.name, ''), l.phone, '') AS lead_name FROM followup_jobs j LEFT JOIN leads l ON l.id = j.lead_id ";

}  // namespace

bool schedule_followups(long long lead_id, const std::string& cadencia, const std::vector<std::string>& due) {
  auto c = get_conn();
  core::sql::Tx tx(c);
  if (!core::sql::query_value<long long>(c, "SELECT id FROM leads WHERE id = ?", lead_id)) return false;
  // This runs before the inserts, or it would close the new jobs too. With an empty `due` it just
  // cancels the pending plan.
  core::sql::exec(c, "UPDATE followup_jobs SET done = 1 WHERE lead_id = ? AND cadencia = ? AND done = 0", lead_id,
                  cadencia);
  for (size_t step = 0; step < due.size(); ++step)
    core::sql::exec(c, "INSERT INTO followup_jobs (lead_id, cadencia, step, scheduled_at, done) VALUES (?, ?, ?, ?, 0)",
                    lead_id, cadencia, static_cast<long long>(step), due[step]);
  tx.commit();
  return true;
}

std::vector<FollowupJob> due_followups(const std::string& now_iso) {
  auto c = get_conn();
  // Times compare as text, so `now_iso` must have the same layout as scheduled_at. A job without a
  // lead row has a NULL opt_out and drops out here.
  return core::sql::query_all(c,
                              std::string(k_job_columns) +
                                  "WHERE j.done = 0 AND j.scheduled_at <= ? AND l.opt_out = 0 "
                                  "AND COALESCE(l.status, '') NOT IN ('ganho', 'perdido') ORDER BY j.scheduled_at, j.id",
                              read_job, now_iso);
}

bool claim_followup(long long job_id) {
  auto c = get_conn();
  // Test and write are one statement: of two runs claiming the same job, one changes 1 row and the
  // other 0.
  return core::sql::exec(c, "UPDATE followup_jobs SET done = 1 WHERE id = ? AND done = 0", job_id) == 1;
}

void close_followup(long long job_id) { claim_followup(job_id); }

std::vector<FollowupJob> pending_followups(std::optional<long long> lead_id, int limit) {
  auto c = get_conn();
  if (lead_id)
    return core::sql::query_all(c, std::string(k_job_columns) + "WHERE j.done = 0 AND j.lead_id = ? ORDER BY j.scheduled_at, j.id LIMIT ?",
                                read_job, *lead_id, limit);
  return core::sql::query_all(c, std::string(k_job_columns) + "WHERE j.done = 0 ORDER BY j.scheduled_at, j.id LIMIT ?",
                              read_job, limit);
}

}  // namespace db
