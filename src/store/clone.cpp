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
  c.created_at = text(q, "created_at");
  c.updated_at = text(q, "updated_at");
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

// The operator's own message: its log row, and the contact's waiting items resolved.
int log_human(core::sql::Conn& c, long long project_id, const std::string& instance, const std::string& phone,
              const std::optional<std::string>& message_in, const std::string& text) {
  core::sql::exec(c,
                  "INSERT INTO clone_message_log (project_id, instance_name, contact_phone, message_in, message_out,"
                  " generated_by) VALUES (?, ?, ?, ?, ?, 'human')",
                  project_id, instance, phone, message_in, text);
  return resolve_pending(c, project_id, instance, phone);
}

// A lead of the project's company, or of none (a number not yet on any board); the
// company's own first, the spelling asked for (?3) before the other. ?2 is the project.
constexpr const char* k_project_company =
    "(company_id = (SELECT company_id FROM crm_projects WHERE id = ?2) OR company_id = 0)"
    " ORDER BY company_id = 0, phone = ?3 DESC, id";

// A message the program sent, as the contact's lead (either spelling) shows it: an outgoing
// touches row under the gateway's message id, whose echo then adds nothing. False when the
// contact is no lead.
bool insert_touch(core::sql::Conn& c, long long project_id, const std::string& phone, const std::string& body,
                  const std::string& msg_id, const std::string& sent_at_local, const char* origin) {
  const auto s = spellings(phone);
  auto lead = core::sql::query_value<long long>(
      c, std::string("SELECT id FROM leads WHERE phone IN (?1, ?4) AND ") + k_project_company + " LIMIT 1", s[0], project_id,
      phone, s[1]);
  if (!lead) return false;
  std::optional<std::string> id;
  if (!msg_id.empty()) id = msg_id;
  core::sql::exec(c,
                  "INSERT INTO touches (lead_id, msg_id, content, sent_at, direction, msg_type, origin)"
                  " VALUES (?, ?, ?, ?, 'out', 'conversation', ?)",
                  *lead, id, body, sent_at_local, origin);
  return true;
}

}  // namespace

std::optional<CloneConfig> find_config(long long project_id, const std::string& instance) {
  auto c = store::connect();
  return core::sql::query_one(c, "SELECT * FROM clone_configs WHERE project_id = ? AND instance_name = ?", read_config,
                              project_id, instance);
}

void save_config(const CloneConfig& g, const std::string& fallback_key, const std::string& now_utc) {
  auto c = store::connect();
  // One statement: two saves at once never insert twice, and the key test sees the row it updates.
  core::sql::exec(
      c,
      "INSERT INTO clone_configs (project_id, instance_name, enabled, persona_name, persona_description,"
      " personality_notes, llm_provider, llm_model, llm_api_key, llm_api_keys, auto_respond, min_confidence,"
      " allow_web_search, web_search_requires_approval, responsible_phone, notify_on_defer, allowed_phones,"
      " business_area, agent_role, agent_objective, response_guidelines, forbidden_topics, standard_responses,"
      " schedule_enabled, schedule_start, schedule_end, schedule_days, schedule_timezone, created_at, updated_at)"
      " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, COALESCE(NULLIF(?9, ''), ?29), ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17,"
      " ?18, ?19, ?20, ?21, ?22, ?23, ?24, ?25, ?26, ?27, ?28, ?30, ?30)"
      " ON CONFLICT(project_id, instance_name) DO UPDATE SET enabled = excluded.enabled,"
      " persona_name = excluded.persona_name, persona_description = excluded.persona_description,"
      " personality_notes = excluded.personality_notes, llm_provider = excluded.llm_provider,"
      " llm_model = excluded.llm_model,"
      " llm_api_key = COALESCE(NULLIF(?9, ''), NULLIF(clone_configs.llm_api_key, ''), ?29),"
      " llm_api_keys = excluded.llm_api_keys, auto_respond = excluded.auto_respond,"
      " min_confidence = excluded.min_confidence, allow_web_search = excluded.allow_web_search,"
      " web_search_requires_approval = excluded.web_search_requires_approval,"
      " responsible_phone = excluded.responsible_phone, notify_on_defer = excluded.notify_on_defer,"
      " allowed_phones = excluded.allowed_phones, business_area = excluded.business_area,"
      " agent_role = excluded.agent_role, agent_objective = excluded.agent_objective,"
      " response_guidelines = excluded.response_guidelines, forbidden_topics = excluded.forbidden_topics,"
      " standard_responses = excluded.standard_responses, schedule_enabled = excluded.schedule_enabled,"
      " schedule_start = excluded.schedule_start, schedule_end = excluded.schedule_end,"
      " schedule_days = excluded.schedule_days, schedule_timezone = excluded.schedule_timezone,"
      " updated_at = excluded.updated_at",
      g.project_id, g.instance_name, g.enabled, g.persona_name, g.persona_description, g.personality_notes,
      g.llm_provider, g.llm_model, g.llm_api_key, g.llm_api_keys, g.auto_respond, g.min_confidence, g.allow_web_search,
      g.web_search_requires_approval, g.responsible_phone, g.notify_on_defer, g.allowed_phones, g.business_area,
      g.agent_role, g.agent_objective, g.response_guidelines, g.forbidden_topics, g.standard_responses,
      g.schedule_enabled, g.schedule_start, g.schedule_end, g.schedule_days, g.schedule_timezone, fallback_key, now_utc);
}

long long pending_count(long long project_id) {
  auto c = store::connect();
  return core::sql::query_value<long long>(c, "SELECT COUNT(*) FROM clone_pending WHERE project_id = ? AND status = 'pending'",
                                           project_id)
      .value_or(0);
}

long long pending_search_count(long long project_id) {
  auto c = store::connect();
  return core::sql::query_value<long long>(
             c, "SELECT COUNT(*) FROM clone_search_requests WHERE project_id = ? AND status = 'pending'", project_id)
      .value_or(0);
}

namespace {
KnowledgeRow read_knowledge(SQLite::Statement& q) {
  KnowledgeRow k;
  k.id = integer(q, "id");
  if (!q.getColumn("instance_name").isNull()) k.instance_name = text(q, "instance_name");
  k.title = text(q, "title");
  k.content = text(q, "content");
  k.content_type = text(q, "content_type");
  k.tags = text(q, "tags");
  k.source_file = text(q, "source_file");
  k.char_count = integer(q, "char_count");
  k.created_at = text(q, "created_at");
  k.updated_at = text(q, "updated_at");
  return k;
}
}  // namespace

std::vector<KnowledgeRow> knowledge_list(long long project_id) {
  auto c = store::connect();
  return core::sql::query_all(c,
                              "SELECT id, instance_name, title, '' AS content, content_type, tags, source_file, char_count,"
                              " created_at, updated_at FROM clone_knowledge WHERE project_id = ?"
                              " ORDER BY updated_at DESC, id DESC",
                              read_knowledge, project_id);
}

std::optional<KnowledgeRow> knowledge_item(long long project_id, long long id) {
  auto c = store::connect();
  return core::sql::query_one(c, "SELECT * FROM clone_knowledge WHERE project_id = ? AND id = ?", read_knowledge,
                              project_id, id);
}

long long add_knowledge(long long project_id, const KnowledgeRow& k, const std::string& now_utc) {
  auto c = store::connect();
  core::sql::exec(c,
                  "INSERT INTO clone_knowledge (project_id, instance_name, title, content, content_type, tags,"
                  " source_file, char_count, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, NULLIF(?, ''), ?, ?, ?)",
                  project_id, k.instance_name, k.title, k.content, k.content_type, k.tags, k.source_file, k.char_count,
                  now_utc, now_utc);
  return c->getLastInsertRowid();
}

bool update_knowledge(long long project_id, long long id, const KnowledgeRow& k, const std::string& now_utc) {
  auto c = store::connect();
  return core::sql::exec(c,
                         "UPDATE clone_knowledge SET title = ?, content = ?, tags = ?, char_count = ?, updated_at = ?"
                         " WHERE project_id = ? AND id = ?",
                         k.title, k.content, k.tags, k.char_count, now_utc, project_id, id) > 0;
}

bool delete_knowledge(long long project_id, long long id) {
  auto c = store::connect();
  return core::sql::exec(c, "DELETE FROM clone_knowledge WHERE project_id = ? AND id = ?", project_id, id) > 0;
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
  const bool wrote = insert_touch(c, project_id, phone, reply, msg_id, sent_at_local, "clone");
  tx.commit();
  return wrote;
}

int record_manual_send(long long project_id, const std::string& instance, const std::string& phone,
                       const std::optional<std::string>& context, const std::string& text_, const std::string& msg_id,
                       const std::string& sent_at_local) {
  auto c = store::connect();
  core::sql::Tx tx(c);
  const int resolved = log_human(c, project_id, instance, phone, context, text_);
  insert_touch(c, project_id, phone, text_, msg_id, sent_at_local, "human");
  tx.commit();
  return resolved;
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
  int n = log_human(c, project_id, instance, phone, message_in, text);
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
  add_activities({{project_id, instance, phone, text, now_utc}}, now_utc);
}

void add_activities(const std::vector<NewActivity>& lines, const std::string& now_utc) {
  if (lines.empty()) return;
  store::write_batched([&](core::sql::Conn& c) {
    for (const auto& l : lines)
      core::sql::exec(c,
                      "INSERT INTO clone_activity (project_id, instance_name, contact_phone, text, created_at)"
                      " VALUES (?, ?, ?, ?, ?)",
                      l.project_id, l.instance, l.phone, l.text, l.created_utc);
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
