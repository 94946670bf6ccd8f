// The operator's side of the clone's rows: the approval queue as the queue page reads and
// changes it, and the web-search requests waiting for approval. Every change that decides
// whether a customer gets a message is one atomic step here, so that two operators (or a
// double click) never send the same item twice.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace clone_db {

// Every operation opens its own connection; store failures throw SQLite's exception.
// Safe from any thread.

// ---------------------------------------------------------------- queue

struct QueueFilter {
  std::string status = "pending";
  std::string instance;        // empty: every number
  std::string contact_digits;  // must occur inside contact_phone; empty: every contact
  long long limit = 50;
  long long offset = 0;
};
// The project's matching items (every column), newest first, as {items, total}: `total`
// counts every match.
nlohmann::json queue_page(long long project_id, const QueueFilter& filter);

// One queue item of the project with every column; null when it does not exist.
nlohmann::json queue_row(long long project_id, long long item_id);

// What an approval needs of an item.
struct QueueItem {
  long long id = 0;
  long long project_id = 0;
  std::string instance, phone, message_in, proposal, intimacy, status;
};
std::optional<QueueItem> queue_item(long long project_id, long long item_id);

// Replaces the proposal of a "pending" item of the project; false when there is none.
bool edit_pending(long long project_id, long long item_id, const std::string& text);
// Removes the item of the project in any status, with no log row; false when there was none.
bool delete_queue_item(long long project_id, long long item_id);

// The item taken for sending: marked "sent" in one step before the send, so that a second
// approval finds it sent. `prior` is the status it had, for giving it back when the send
// fails.
struct Claim {
  enum class Outcome { claimed, already_sent, missing } outcome = Outcome::missing;
  std::string prior;
};
Claim claim_for_send(long long project_id, long long item_id);
// The send failed: the item gets back the status it had before the claim.
void release_claim(long long item_id, const std::string& prior);

// Rejects the item of the project: "rejected" unless it was already sent (then it stays
// "sent"); a correction that is not empty is logged as a rejected suggestion either way.
// False when the item does not exist.
bool reject_queue_item(long long project_id, long long item_id, const std::string& correction);

// ---------------------------------------------------------------- search requests

struct SearchRequest {
  long long id = 0;
  long long project_id = 0;
  std::string instance, phone, query, context, status;
};
// The project's 50 newest requests, any status, every column.
nlohmann::json search_requests(long long project_id);
std::optional<SearchRequest> search_request(long long search_id);

// Starts a search: a "pending" or "rejected" request of the project becomes "approved" in
// one step. `busy` for one already approved or done (it is not searched again).
enum class SearchClaim { started, busy, missing };
SearchClaim claim_search(long long project_id, long long search_id);
// Ends an approved search: `status` ("done" once the answer went out, "pending" when it did
// not) with `result` (an empty one keeps the earlier result). A request rejected meanwhile
// keeps its status, and only gets the result.
void settle_search(long long search_id, const std::string& status, const std::string& result);
// Whether the request is still "approved" (not rejected while it was being searched).
bool search_still_approved(long long search_id);
// Rejects a request of the project unless it is "done" (it went out). False when nothing
// changed.
bool reject_search(long long project_id, long long search_id);

}  // namespace clone_db
