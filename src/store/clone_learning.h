// What the clone learned and how it did: the message log as the clone page browses it,
// the figures of its statistics, the operator's imported replies and the project's
// latest activity lines.
#pragma once
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace clone_db {

// Every operation opens its own connection; store failures throw SQLite's exception.
// Safe from any thread.

// One clone_message_log row; NULL texts stay null.
struct LogRow {
  long long id = 0;
  long long project_id = 0;
  std::string instance_name, contact_phone;
  std::optional<std::string> message_in, message_out;
  std::string generated_by;
  long long was_corrected = 0;
  std::optional<std::string> correction, intimacy_level;
  std::string created_at;
};

// Empty texts filter nothing. `contact_digits` must occur inside contact_phone; `from`
// and `to` are compared as text with created_at, both ends included.
struct HistoryFilter {
  std::string instance, contact_digits, generated_by, from, to;
  bool corrected_only = false;
  long long limit = 100;  // the caller keeps it within its bounds
  long long offset = 0;
};
struct HistoryPage {
  std::vector<LogRow> items;  // newest first
  long long total = 0;        // every match, not only this page
};
HistoryPage history_page(long long project_id, const HistoryFilter& filter);

// The statistics of the clone page; with an instance every figure but knowledge_items
// counts only that instance.
struct CloneStats {
  long long auto_replies = 0, human = 0, corrected = 0, last_7d = 0;
  long long pending = 0, sent = 0, rejected = 0;
  long long with_confidence = 0;
  double confidence_sum = 0;
  long long high = 0, medium = 0, low = 0;  // confidence 90 or more, 70 to 89, below 70
  long long knowledge_items = 0;
  std::vector<std::pair<std::string, long long>> top_contacts;  // most clone rows first, up to 5
};
// `since_utc` ("YYYY-MM-DD HH:MM:SS") starts the last_7d window.
CloneStats clone_stats(long long project_id, const std::optional<std::string>& instance, const std::string& since_utc);

// One operator reply to store: the contact's digits, the message before it (empty: none)
// and the reply, already trimmed and not empty.
struct HumanReply {
  std::string phone, received, sent;
};
// Stores the replies as operator rows of the project and instance, skipping each whose
// text an operator row there already holds (any contact), repeats within the list
// included. The test and the insertions are one write transaction, so imports running at
// once never store a reply twice. A reply that cannot be stored is skipped. Answers the
// rows added.
int add_human_replies(long long project_id, const std::string& instance, const std::vector<HumanReply>& replies);

// The project's newest activity lines (what the clone did with each message), newest
// first; `instance` empty: every number.
struct ActivityLine {
  long long id = 0;
  std::string instance, phone, text, created_at;
};
std::vector<ActivityLine> recent_activity(long long project_id, const std::string& instance, int limit);

}  // namespace clone_db
