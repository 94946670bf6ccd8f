#include "store/clone.h"

#include <algorithm>

#include "core/sqlite.h"
#include "core/text.h"
#include "store/messages.h"
#include "store/schema.h"
#include "store/writer.h"

namespace clone_db {
namespace {

using core::sql::integer;
using core::sql::text;

CloneConfig read_config(SQLite::Statement& q) {
  CloneConfig c;
  c.id = integer(q, "id");
  c.project_id = integer(q, "project_id");
  c.instance_name = text(q, "instance_name");
  c.enabled = integer(q, "enabled") != 0;
  c.persona_name = text(q, "persona_name");
  c.persona_description = text(q, "persona_description");
  c.personality_notes = text(q, "personality_notes");
  c.llm_provider = text(q, "llm_provider");
  c.llm_model = text(q, "llm_model");
  c.llm_api_key = text(q, "llm_api_key");
  c.llm_api_keys = text(q, "llm_api_keys");
  c.auto_respond = integer(q, "auto_respond") != 0;
  c.min_confidence = integer(q, "min_confidence");
  c.allow_web_search = integer(q, "allow_web_search") != 0;
  c.web_search_requires_approval = integer(q, "web_search_requires_approval", 1) != 0;
  c.responsible_phone = text(q, "responsible_phone");
  c.notify_on_defer = integer(q, "notify_on_defer") != 0;
  c.allowed_phones = text(q, "allowed_phones");
  c.business_area = text(q, "business_area");
  c.agent_role = text(q, "agent_role");
  c.agent_objective = text(q, "agent_objective");
  c.response_guidelines = text(q, "response_guidelines");
  c.forbidden_topics = text(q, "forbidden_topics");
  c.standard_responses = text(q, "standard_responses");
  c.schedule_enabled = integer(q, "schedule_enabled") != 0;
  c.schedule_start = text(q, "schedule_start");
  c.schedule_end = text(q, "schedule_end");
  c.schedule_days = text(q, "schedule_days");
  c.schedule_timezone = text(q, "schedule_timezone");
  return c;
}

LogPair read_pair(SQLite::Statement& q) { return {text(q, "a"), text(q, "b")}; }

// Both spellings of a Brazilian mobile number (the other one may be empty).
std::vector<std::string> spellings(const std::string& phone) {
  std::vector<std::string> out{phone};
  std::string other = db::other_spelling(phone);
  out.push_back(other.empty() ? phone : other);
  return out;
}

// The operator answered the contact: its waiting items are done.
int resolve_pending(core::sql::Conn& c, long long project_id, const std::string& instance, const std::string& phone) {
  const auto s = spellings(phone);
  return core::sql::exec(c,
                         "UPDATE clone_pending SET status = 'resolved' WHERE project_id = ? AND instance_name = ?"
                         " AND contact_phone IN (?, ?) AND status = 'pending'",
                         project_id, instance, s[0], s[1]);
}

}  // namespace

std::optional<CloneConfig> find_config(long long project_id, const std::string& instance) {
  auto c = store::connect();
  return core::sql::query_one(c, "SELECT * FROM clone_configs WHERE project_id = ? AND instance_name = ?", read_config,
                              project_id, instance);
}

std::vector<KnowledgeItem> knowledge_items(long long project_id, const std::string& instance) {
  auto c = store::connect();
  return core::sql::query_all(
      c,
      "SELECT title, content, content_type FROM clone_knowledge"
      " WHERE project_id = ? AND (instance_name = ? OR instance_name IS NULL) ORDER BY updated_at DESC, id DESC",
      [](SQLite::Statement& q) { return KnowledgeItem{text(q, "title"), text(q, "content"), text(q, "content_type")}; },
      project_id, instance);
}

std::pair<long long, long long> knowledge_stamp(long long project_id, const std::string& instance) {
  auto c = store::connect();
  return core::sql::query_one(
             c,
             "SELECT COUNT(*), COALESCE(MAX(id), 0) FROM clone_knowledge"
             " WHERE project_id = ? AND (instance_name = ? OR instance_name IS NULL)",
             [](SQLite::Statement& q) { return std::make_pair(q.getColumn(0).getInt64(), q.getColumn(1).getInt64()); },
             project_id, instance)
      .value_or(std::make_pair(0LL, 0LL));
}

std::vector<LogPair> contact_log(long long project_id, const std::string& instance, const std::string& phone,
                                 int limit) {
  auto c = store::connect();
  return core::sql::query_all(c,
                              "SELECT message_in AS a, message_out AS b FROM clone_message_log"
                              " WHERE project_id = ? AND instance_name = ? AND contact_phone = ?"
                              " AND message_out IS NOT NULL AND message_out != ''"
                              " ORDER BY created_at DESC, id DESC LIMIT ?",
                              read_pair, project_id, instance, phone, limit);
}

std::vector<LogPair> corrected_pairs(long long project_id, const std::string& instance, int limit) {
  auto c = store::connect();
  return core::sql::query_all(c,
                              "SELECT message_in AS a, correction AS b FROM clone_message_log"
                              " WHERE project_id = ? AND instance_name = ? AND generated_by = 'clone' AND was_corrected = 1"
                              " AND correction IS NOT NULL AND correction != ''"
                              " ORDER BY created_at DESC, id DESC LIMIT ?",
                              read_pair, project_id, instance, limit);
}

std::vector<LogPair> human_pairs(long long project_id, const std::string& instance, int limit) {
  auto c = store::connect();
  return core::sql::query_all(c,
                              "SELECT message_in AS a, message_out AS b FROM clone_message_log"
                              " WHERE project_id = ? AND instance_name = ? AND generated_by = 'human'"
                              " AND was_corrected = 0 AND message_out IS NOT NULL AND message_out != ''"
                              " ORDER BY created_at DESC, id DESC LIMIT ?",
                              read_pair, project_id, instance, limit);
}

// A lead of the project's company, or of none (a number not yet on any board); the
// company's own first, the spelling asked for (?3) before the other. ?2 is the project.
constexpr const char* k_project_company =
    "(company_id = (SELECT company_id FROM crm_projects WHERE id = ?2) OR company_id = 0)"
    " ORDER BY company_id = 0, phone = ?3 DESC, id";

std::optional<std::vector<StoredMessage>> lead_history(long long project_id, const std::string& phone) {
  auto c = store::connect();
  auto lead = core::sql::query_value<long long>(
      c, std::string("SELECT id FROM leads WHERE phone = ?1 AND ") + k_project_company + " LIMIT 1", phone, project_id);
  if (!lead) return std::nullopt;
  auto read_in = [](SQLite::Statement& q) { return StoredMessage{text(q, "body"), false, text(q, "t")}; };
  auto read_out = [](SQLite::Statement& q) { return StoredMessage{text(q, "body"), true, text(q, "t")}; };
  auto in = core::sql::query_all(c,
                                 "SELECT content AS body, received_at AS t FROM inbox WHERE lead_id = ?"
                                 " ORDER BY received_at DESC, id DESC LIMIT 15",
                                 read_in, *lead);
  auto out = core::sql::query_all(c,
                                  "SELECT content AS body, sent_at AS t FROM touches WHERE lead_id = ? AND direction = 'out'"
                                  " ORDER BY sent_at DESC, id DESC LIMIT 15",
                                  read_out, *lead);
  std::reverse(in.begin(), in.end());
  std::reverse(out.begin(), out.end());
  std::vector<StoredMessage> all;
  all.reserve(in.size() + out.size());
  all.insert(all.end(), in.begin(), in.end());
  all.insert(all.end(), out.begin(), out.end());
  std::stable_sort(all.begin(), all.end(), [](const StoredMessage& a, const StoredMessage& b) { return a.time < b.time; });
  if (all.size() > 20) all.erase(all.begin(), all.end() - 20);
  return all;
}

std::optional<std::string> last_incoming(const std::string& instance, const std::string& phone) {
  auto c = store::connect();
  const auto s = spellings(phone);
  return core::sql::query_value<std::string>(c,
                                             "SELECT content FROM inbox WHERE instance_name = ? AND remote_jid IN (?, ?)"
                                             " ORDER BY received_at DESC, id DESC LIMIT 1",
                                             instance, s[0] + "@s.whatsapp.net", s[1] + "@s.whatsapp.net");
}

bool record_sent_reply(long long project_id, const std::string& instance, const std::string& phone,
                       const std::string& message_in, const std::string& reply, const std::string& intimacy,
                       const std::string& msg_id, const std::string& sent_at_local) {
  auto c = store::connect();
  core::sql::Tx tx(c);
  core::sql::exec(c,
                  "INSERT INTO clone_message_log (project_id, instance_name, contact_phone, message_in, message_out,"
                  " generated_by, intimacy_level) VALUES (?, ?, ?, ?, ?, 'clone', ?)",
                  project_id, instance, phone, message_in, reply, intimacy);
  const auto s = spellings(phone);
  auto lead = core::sql::query_value<long long>(
      c, std::string("SELECT id FROM leads WHERE phone IN (?1, ?4) AND ") + k_project_company + " LIMIT 1", s[0], project_id,
      phone, s[1]);
  bool wrote = false;
  if (lead) {
    std::optional<std::string> id;
    if (!msg_id.empty()) id = msg_id;
    core::sql::exec(c,
                    "INSERT INTO touches (lead_id, msg_id, content, sent_at, direction, msg_type, origin)"
                    " VALUES (?, ?, ?, ?, 'out', 'conversation', 'clone')",
                    *lead, id, reply, sent_at_local);
    wrote = true;
  }
  tx.commit();
  return wrote;
}

long long insert_pending(const PendingItem& p) {
  auto c = store::connect();
  core::sql::exec(c,
                  "INSERT INTO clone_pending (project_id, instance_name, contact_phone, contact_name, message_in,"
                  " generated_response, intimacy_level, confidence) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                  p.project_id, p.instance, p.phone, p.name, p.message_in, p.reply, p.intimacy, p.confidence);
  return c->getLastInsertRowid();
}

long long insert_search_request(long long project_id, const std::string& instance, const std::string& phone,
                                const std::string& query, const std::string& context) {
  auto c = store::connect();
  core::sql::exec(c,
                  "INSERT INTO clone_search_requests (project_id, instance_name, contact_phone, query, context)"
                  " VALUES (?, ?, ?, ?, ?)",
                  project_id, instance, phone, query, context);
  return c->getLastInsertRowid();
}

int log_human_message(long long project_id, const std::string& instance, const std::string& phone,
                      const std::string& message_in, const std::string& text) {
  auto c = store::connect();
  core::sql::Tx tx(c);
  core::sql::exec(c,
                  "INSERT INTO clone_message_log (project_id, instance_name, contact_phone, message_in, message_out,"
                  " generated_by) VALUES (?, ?, ?, ?, ?, 'human')",
                  project_id, instance, phone, message_in, text);
  int n = resolve_pending(c, project_id, instance, phone);
  tx.commit();
  return n;
}

void log_suggestion_sent(long long project_id, const std::string& instance, const std::string& phone,
                         const std::string& message_in, const std::string& suggestion, const std::string& sent_text) {
  auto c = store::connect();
  core::sql::Tx tx(c);
  const bool edited = core::trim(sent_text) != core::trim(suggestion);
  core::sql::exec(c,
                  "INSERT INTO clone_message_log (project_id, instance_name, contact_phone, message_in, message_out,"
                  " generated_by, was_corrected, correction) VALUES (?, ?, ?, ?, ?, 'clone', ?, ?)",
                  project_id, instance, phone, message_in, suggestion, edited ? 1 : 0,
                  edited ? std::optional<std::string>(sent_text) : std::nullopt);
  resolve_pending(c, project_id, instance, phone);
  tx.commit();
}

std::string lead_name(long long project_id, const std::string& phone) {
  auto c = store::connect();
  const auto s = spellings(phone);
  return core::sql::query_value<std::string>(
             c, std::string("SELECT name FROM leads WHERE phone IN (?1, ?4) AND ") + k_project_company + " LIMIT 1", s[0],
             project_id, phone, s[1])
      .value_or("");
}

void add_activity(long long project_id, const std::string& instance, const std::string& phone, const std::string& text,
                  const std::string& now_utc) {
  // Through the one writer, in the batch of the messages arriving meanwhile: a burst that
  // fills the clone's queue writes a line per dropped message, and a commit of its own
  // for each took the write lock from the messages themselves.
  store::write_batched([&](core::sql::Conn& c) {
    core::sql::exec(c,
                    "INSERT INTO clone_activity (project_id, instance_name, contact_phone, text, created_at)"
                    " VALUES (?, ?, ?, ?, ?)",
                    project_id, instance, phone, text, now_utc);
    core::sql::exec(c, "DELETE FROM clone_activity WHERE created_at < datetime(?, '-30 days')", now_utc);
  });
}

std::vector<Activity> activity_of(const std::vector<long long>& project_ids, const std::string& instance,
                                  const std::string& phone) {
  std::vector<Activity> out;
  if (project_ids.empty()) return out;
  auto c = store::connect();
  const auto s = spellings(phone);
  for (long long pid : project_ids) {
    auto rows = core::sql::query_all(
        c,
        "SELECT id, instance_name, text, created_at FROM clone_activity"
        " WHERE project_id = ? AND contact_phone IN (?, ?) AND (? = '' OR instance_name = ?)"
        " ORDER BY created_at DESC, id DESC LIMIT 100",
        [](SQLite::Statement& q) {
          return Activity{integer(q, "id"), text(q, "instance_name"), text(q, "text"), text(q, "created_at")};
        },
        pid, s[0], s[1], instance, instance);
    out.insert(out.end(), rows.begin(), rows.end());
  }
  std::sort(out.begin(), out.end(), [](const Activity& a, const Activity& b) {
    return a.created_at != b.created_at ? a.created_at < b.created_at : a.id < b.id;
  });
  if (out.size() > 100) out.erase(out.begin(), out.end() - 100);
  return out;
}

}  // namespace clone_db
