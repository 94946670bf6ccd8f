// The AI clone's rows: its configuration per project and number, its knowledge items,
// its message log, the approval queue, the web-search requests and the activity entries
// of each conversation, plus the reads of the lead's messages that its replies draw on.
#pragma once
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace clone_db {

// Every operation opens its own connection; store failures throw SQLite's exception.
// Safe from any thread.

// One clone_configs row; NULL text reads as empty.
struct CloneConfig {
  long long id = 0;
  long long project_id = 0;
  std::string instance_name;
  bool enabled = false;
  std::string persona_name, persona_description, personality_notes;
  std::string llm_provider, llm_model, llm_api_key, llm_api_keys;
  bool auto_respond = false;
  long long min_confidence = 0;  // 0 also for NULL
  bool allow_web_search = false;
  bool web_search_requires_approval = true;
  std::string responsible_phone;
  bool notify_on_defer = false;
  std::string allowed_phones;
  std::string business_area, agent_role, agent_objective, response_guidelines, forbidden_topics, standard_responses;
  bool schedule_enabled = false;
  std::string schedule_start, schedule_end, schedule_days, schedule_timezone;
  std::string created_at, updated_at;  // read only: the store sets them
};

// The project of an instance: instances::project_of.
std::optional<CloneConfig> find_config(long long project_id, const std::string& instance);

// Writes the configuration of (cfg.project_id, cfg.instance_name), every field replaced;
// `llm_api_key` empty keeps a stored non-empty key, else stores `fallback_key`.
// `updated_at` becomes `now_utc`.
void save_config(const CloneConfig& cfg, const std::string& fallback_key, const std::string& now_utc);

// The project's queue items and search requests waiting for an operator.
long long pending_count(long long project_id);
long long pending_search_count(long long project_id);

struct KnowledgeItem {
  std::string title, content, content_type;
};

// One clone_knowledge row as the knowledge pages show it; `content` is empty in lists.
struct KnowledgeRow {
  long long id = 0;
  std::optional<std::string> instance_name;  // none: every number of the project
  std::string title, content, content_type, tags, source_file;
  long long char_count = 0;
  std::string created_at, updated_at;
};
// Every item of the project without its content, most recently updated first.
std::vector<KnowledgeRow> knowledge_list(long long project_id);
// The whole item, only within its project.
std::optional<KnowledgeRow> knowledge_item(long long project_id, long long id);
// Answers the new id; created_at and updated_at become `now_utc`.
long long add_knowledge(long long project_id, const KnowledgeRow& item, const std::string& now_utc);
// Title, content, tags and char_count of the project's item; false when none matched.
bool update_knowledge(long long project_id, long long id, const KnowledgeRow& item, const std::string& now_utc);
bool delete_knowledge(long long project_id, long long id);
// The project's items for the instance or for every instance (NULL), most recently
// updated first.
std::vector<KnowledgeItem> knowledge_items(long long project_id, const std::string& instance);
// The count and the newest id of those items, read from the index alone: what tells a
// cached copy that an item came or went.
std::pair<long long, long long> knowledge_stamp(long long project_id, const std::string& instance);

struct LogPair {
  std::string message_in, message_out;
};
// The log rows with this contact that have a reply, newest first.
std::vector<LogPair> contact_log(long long project_id, const std::string& instance, const std::string& phone,
                                 int limit);
// Rejected suggestions with their correction, as (message_in, correction), newest first.
std::vector<LogPair> corrected_pairs(long long project_id, const std::string& instance, int limit);
// The operator's own messages, newest first.
std::vector<LogPair> human_pairs(long long project_id, const std::string& instance, int limit);

// The name of the lead with this phone (either spelling) in the project's company (or of no
// company), empty when none.
std::string lead_name(long long project_id, const std::string& phone);

struct StoredMessage {
  std::string body;
  bool from_me = false;
  std::string time;
};
// The lead with exactly this phone in the project's company (or of no company): its 15
// newest incoming and 15 newest outgoing rows, merged by time (missing times first), the
// last 20. None when no such lead has that phone.
std::optional<std::vector<StoredMessage>> lead_history(long long project_id, const std::string& phone);

// The contact's newest incoming message on this instance (either spelling of the phone).
std::optional<std::string> last_incoming(const std::string& instance, const std::string& phone);

// One reply sent by the clone: its log row and, when the contact is a lead (either
// spelling), the lead's outgoing touches row under the gateway's message id (origin
// "clone"), in one transaction. Answers whether a touches row was written.
bool record_sent_reply(long long project_id, const std::string& instance, const std::string& phone,
                       const std::string& message_in, const std::string& reply, const std::string& intimacy,
                       const std::string& msg_id, const std::string& sent_at_local);

// A text the operator sent from the clone page: the operator's log row (`context`, the
// message it answers, null when none), the contact's "pending" items on the instance
// resolved (either spelling), and the lead's outgoing touches row under the gateway's
// message id, in one transaction. Answers the items resolved.
int record_manual_send(long long project_id, const std::string& instance, const std::string& phone,
                       const std::optional<std::string>& context, const std::string& text, const std::string& msg_id,
                       const std::string& sent_at_local);

struct PendingItem {
  long long project_id = 0;
  std::string instance, phone, name, message_in, reply, intimacy;
  long long confidence = 0;
};
long long insert_pending(const PendingItem& p);

long long insert_search_request(long long project_id, const std::string& instance, const std::string& phone,
                                const std::string& query, const std::string& context);

// An operator's message: its log row, and every "pending" item of this contact on this
// instance set "resolved", in one transaction. Answers the items resolved.
int log_human_message(long long project_id, const std::string& instance, const std::string& phone,
                      const std::string& message_in, const std::string& text);

// A proposal the operator sent from the send box: as the clone's reply when sent as it
// was, else as a rejected suggestion with the operator's text as its correction; every
// "pending" item of the contact on the instance resolved, in one transaction.
void log_suggestion_sent(long long project_id, const std::string& instance, const std::string& phone,
                         const std::string& message_in, const std::string& suggestion, const std::string& sent_text);

// ---------------------------------------------------------------- activity

// What the clone did with one message, shown in the conversation (Portuguese text).
// Entries older than 30 days (by `now_utc`, "YYYY-MM-DD HH:MM:SS") are removed as new
// ones are added.
void add_activity(long long project_id, const std::string& instance, const std::string& phone,
                  const std::string& text, const std::string& now_utc);
struct NewActivity {
  long long project_id = 0;
  std::string instance, phone, text, created_utc;
};
// Many lines in one write (a burst's), the old ones removed as above.
void add_activities(const std::vector<NewActivity>& lines, const std::string& now_utc);

struct Activity {
  long long id = 0;
  std::string instance, text, created_at;
};
// The contact's entries (either spelling) in the projects given, oldest first, the 100
// newest; `instance` empty: every number.
std::vector<Activity> activity_of(const std::vector<long long>& project_ids, const std::string& instance,
                                  const std::string& phone);

}  // namespace clone_db
