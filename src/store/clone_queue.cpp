#include "store/clone_queue.h"

#include <nlohmann/json.hpp>

#include "core/sqlite.h"
#include "store/rows.h"
#include "store/schema.h"

namespace clone_db {
namespace {

using core::sql::integer;
using core::sql::text;
using nlohmann::json;

}  // namespace

json queue_page(long long project_id, const QueueFilter& f) {
  auto c = store::connect();
  // Empty filters match everything; the list index serves (project, status, newest first).
  const std::string where =
      " FROM clone_pending WHERE project_id = ?1 AND status = ?2 AND (?3 = '' OR instance_name = ?3)"
      " AND (?4 = '' OR instr(contact_phone, ?4) > 0)";
  const long long total =
      core::sql::query_value<long long>(c, "SELECT COUNT(*)" + where, project_id, f.status, f.instance, f.contact_digits)
          .value_or(0);
  auto q = c.prepare("SELECT *" + where + " ORDER BY created_at DESC, id DESC LIMIT ?5 OFFSET ?6");
  core::sql::bind_all(*q, project_id, f.status, f.instance, f.contact_digits, f.limit, f.offset);
  return {{"items", rows_to_json(*q)}, {"total", total}};
}

json queue_row(long long project_id, long long item_id) {
  auto c = store::connect();
  auto q = c.prepare("SELECT * FROM clone_pending WHERE id = ? AND project_id = ?");
  core::sql::bind_all(*q, item_id, project_id);
  if (!q->executeStep()) return nullptr;
  return row_to_json(*q);
}

std::optional<QueueItem> queue_item(long long project_id, long long item_id) {
  auto c = store::connect();
  return core::sql::query_one(
      c, "SELECT * FROM clone_pending WHERE id = ? AND project_id = ?",
      [](SQLite::Statement& q) {
        return QueueItem{integer(q, "id"),         integer(q, "project_id"),         text(q, "instance_name"),
                         text(q, "contact_phone"), text(q, "message_in"),           text(q, "generated_response"),
                         text(q, "intimacy_level"), text(q, "status")};
      },
      item_id, project_id);
}

bool edit_pending(long long project_id, long long item_id, const std::string& text_) {
  auto c = store::connect();
  return core::sql::exec(c,
                         "UPDATE clone_pending SET generated_response = ? WHERE id = ? AND project_id = ?"
                         " AND status = 'pending'",
                         text_, item_id, project_id) > 0;
}

bool delete_queue_item(long long project_id, long long item_id) {
  auto c = store::connect();
  return core::sql::exec(c, "DELETE FROM clone_pending WHERE id = ? AND project_id = ?", item_id, project_id) > 0;
}

Claim claim_for_send(long long project_id, long long item_id) {
  auto c = store::connect();
  core::sql::Tx tx(c);
  auto status = core::sql::query_value<std::string>(c, "SELECT status FROM clone_pending WHERE id = ? AND project_id = ?",
                                                    item_id, project_id);
  if (!status) return {Claim::Outcome::missing, ""};
  if (*status == "sent") return {Claim::Outcome::already_sent, *status};
  core::sql::exec(c, "UPDATE clone_pending SET status = 'sent' WHERE id = ?", item_id);
  tx.commit();
  return {Claim::Outcome::claimed, *status};
}

void release_claim(long long item_id, const std::string& prior) {
  auto c = store::connect();
  core::sql::exec(c, "UPDATE clone_pending SET status = ? WHERE id = ? AND status = 'sent'", prior, item_id);
}

bool reject_queue_item(long long project_id, long long item_id, const std::string& correction) {
  auto c = store::connect();
  core::sql::Tx tx(c);
  auto item = core::sql::query_one(
      c, "SELECT instance_name, contact_phone, message_in, generated_response FROM clone_pending WHERE id = ? AND project_id = ?",
      [](SQLite::Statement& q) {
        return QueueItem{0, 0, text(q, "instance_name"), text(q, "contact_phone"), text(q, "message_in"),
                         text(q, "generated_response"), "", ""};
      },
      item_id, project_id);
  if (!item) return false;
  // What went out stays recorded as sent; the correction still teaches the clone.
  core::sql::exec(c, "UPDATE clone_pending SET status = 'rejected' WHERE id = ? AND status != 'sent'", item_id);
  if (!correction.empty())
    core::sql::exec(c,
                    "INSERT INTO clone_message_log (project_id, instance_name, contact_phone, message_in, message_out,"
                    " generated_by, was_corrected, correction, intimacy_level)"
                    " VALUES (?, ?, ?, ?, ?, 'clone', 1, ?, 'formal')",
                    project_id, item->instance, item->phone, item->message_in, item->proposal, correction);
  tx.commit();
  return true;
}

// ---------------------------------------------------------------- search requests

json search_requests(long long project_id) {
  auto c = store::connect();
  auto q = c.prepare("SELECT * FROM clone_search_requests WHERE project_id = ? ORDER BY created_at DESC, id DESC LIMIT 50");
  core::sql::bind_all(*q, project_id);
  return rows_to_json(*q);
}

std::optional<SearchRequest> search_request(long long search_id) {
  auto c = store::connect();
  return core::sql::query_one(
      c, "SELECT * FROM clone_search_requests WHERE id = ?",
      [](SQLite::Statement& q) {
        return SearchRequest{integer(q, "id"),    integer(q, "project_id"), text(q, "instance_name"), text(q, "contact_phone"),
                             text(q, "query"),    text(q, "context"),       text(q, "status")};
      },
      search_id);
}

SearchClaim claim_search(long long project_id, long long search_id) {
  auto c = store::connect();
  core::sql::Tx tx(c);
  auto status = core::sql::query_value<std::string>(
      c, "SELECT status FROM clone_search_requests WHERE id = ? AND project_id = ?", search_id, project_id);
  if (!status) return SearchClaim::missing;
  if (*status != "pending" && *status != "rejected") return SearchClaim::busy;
  core::sql::exec(c, "UPDATE clone_search_requests SET status = 'approved' WHERE id = ?", search_id);
  tx.commit();
  return SearchClaim::started;
}

void settle_search(long long search_id, const std::string& status, const std::string& result) {
  auto c = store::connect();
  core::sql::Tx tx(c);
  // An empty result keeps the one an earlier try left, for the operator to read.
  core::sql::exec(c, "UPDATE clone_search_requests SET result = COALESCE(NULLIF(?, ''), result) WHERE id = ?", result,
                  search_id);
  core::sql::exec(c, "UPDATE clone_search_requests SET status = ? WHERE id = ? AND status = 'approved'", status,
                  search_id);
  tx.commit();
}

bool search_still_approved(long long search_id) {
  auto c = store::connect();
  return core::sql::query_value<std::string>(c, "SELECT status FROM clone_search_requests WHERE id = ?", search_id)
             .value_or("") == "approved";
}

bool reject_search(long long project_id, long long search_id) {
  auto c = store::connect();
  return core::sql::exec(c,
                         "UPDATE clone_search_requests SET status = 'rejected' WHERE id = ? AND project_id = ?"
                         " AND status != 'done'",
                         search_id, project_id) > 0;
}

}  // namespace clone_db
