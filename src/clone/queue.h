// The operator's hand on the clone: approving, rejecting and removing the proposals it
// queued, the web searches it asked for, and replies sent from the clone page. A customer
// gets each approved message once: an item is taken before its send, and nothing is
// recorded as sent that the gateway did not take.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "store/clone_queue.h"

namespace clone_agent {

// Tells the number's open pages that the project's queue changed (live event
// clone_pending, with `pending`, the project's count of waiting items). Never throws.
void tell_queue_pages(const std::string& instance, long long project_id);

// A text sent to a contact on an instance, marked as the program's own so that its echo
// adds nothing.
struct Delivery {
  bool ok = false;
  bool reached = true;       // false: the gateway gave no answer at all
  std::string msg_id;        // the gateway's message id, when it named one
  std::string jid;           // the address it went to
  std::string answer_json;   // the gateway's answer as it came (JSON text), for the operator
};
Delivery deliver(const std::string& instance, const std::string& phone, const std::string& text);

// Approving one queued item of the project: `text` (trimmed) or else its proposal is sent
// to the contact and, once the gateway took it, logged as the clone's reply.
struct Approval {
  enum class Outcome { sent, already_sent, missing, empty_text, send_failed } outcome = Outcome::missing;
  std::string answer_json;  // send_failed: the gateway's answer
};
Approval approve_queue_item(long long project_id, long long item_id, const std::optional<std::string>& text);

// Rejecting (with an optional correction, trimmed) and removing; false when the project has
// no such item. Each tells the item's open pages.
bool reject_queue_item(long long project_id, long long item_id, const std::string& correction);
bool delete_queue_item(long long project_id, long long item_id);

enum class BulkAction { approve, reject, remove };
struct BulkResult {
  long long processed = 0;
  long long failed = 0;  // approvals the gateway did not take (the items keep their status)
};
// One action on each item of the project named (missing ones skipped); every approval is
// taken, sent and recorded on its own. Once the gateway cannot be reached at all, the
// approvals left are counted as failed without being tried.
BulkResult bulk_queue(long long project_id, BulkAction action, const std::vector<long long>& item_ids);

// The answer of an approved search: what the web gave and what the model made of it
// (empty when it gave nothing).
struct SearchAnswer {
  std::string results;
  std::string answer;
};
// Searches the web for the request's query and asks the number's model to answer the
// contact from the results. None when the request or the clone configuration is missing.
// Writes nothing. Never throws.
std::optional<SearchAnswer> execute_approved_search(long long project_id, const std::string& instance,
                                                    long long search_id);

// Approves a "pending" or "rejected" request of the project and starts its search on a
// background job: the answer is sent to the contact and the request becomes "done" only
// once the gateway took it; otherwise it is "pending" again with the results kept.
clone_db::SearchClaim approve_search(long long project_id, long long search_id);

// A reply typed on the clone page, to a number linked to the project: sent, then logged as
// the operator's (with `context`, the message it answers) and closing the contact's waiting
// items in either spelling. `phone` is digits.
Delivery manual_send(long long project_id, const std::string& instance, const std::string& phone, const std::string& text,
                     const std::optional<std::string>& context);

}  // namespace clone_agent
