/*
 * Holds the SQL for document agents: their settings, documents and text chunks, the projects that
 * use them, and the messages they read and send. Each public function opens its own connection and
 * lets store errors reach the caller. Adding or deleting a document runs in one transaction and
 * also reports the agent's chunk stamp from just before the change, along with the chunk ids
 * concerned. Page queries take a Scope that limits them to one company, and their agents come back
 * with the API key reduced to a hint.
 */
#include "store/agents.h"

#include "core/log.h"
#include "core/sqlite.h"
#include "store/schema.h"

namespace agents {
namespace {

using core::sql::integer;
using core::sql::optional_integer;
using core::sql::text;

// Expects all the columns of crm_agents, as `SELECT *` or `a.*` gives them. A NULL company_id
// stays "none" and does not become company 0.
Agent read_agent(SQLite::Statement& q) {
  Agent a;
  a.id = integer(q, "id");
  a.name = text(q, "name");
  a.description = text(q, "description");
  a.system_prompt = text(q, "system_prompt");
  a.provider = text(q, "provider");
  a.model = text(q, "model");
  a.max_tokens = integer(q, "max_tokens");
  a.fallback_msg = text(q, "fallback_msg");
  a.active = integer(q, "active") != 0;
  a.llm_api_key = text(q, "llm_api_key");
  a.company_id = optional_integer(q, "company_id");
  return a;
}

}  // namespace

// Applies no company filter and returns llm_api_key whole, unlike visible_agent.
std::optional<Agent> find_agent(long long agent_id) {
  auto c = store::connect();
  return core::sql::query_one(c, "SELECT * FROM crm_agents WHERE id = ?", read_agent, agent_id);
}

namespace {

ChunkRow read_chunk(SQLite::Statement& q) { return {integer(q, "id"), text(q, "chunk_text")}; }

// Sums up an agent's chunks as count, highest id and the last id given out in the whole table.
// With chunks 4, 5 and 9 in a table that has reached 12 it gives 3, 9, 12; replacing chunk 9 by a
// new one gives 3, 13, 13. The last number also moves when other agents gain chunks, and a text
// edited in place would not show. The aggregate yields a row even without chunks: 0, 0 and the
// last id.
ChunkStamp stamp_of(core::sql::Conn& c, long long agent_id) {
  ChunkStamp s;
  core::sql::query_each(
      c,
      "SELECT COUNT(*) AS n, COALESCE(MAX(id), 0) AS top,"
      " COALESCE((SELECT seq FROM sqlite_sequence WHERE name = 'agent_chunks'), 0) AS last"
      " FROM agent_chunks WHERE agent_id = ?",
      [&s](SQLite::Statement& q) { s = {integer(q, "n"), integer(q, "top"), integer(q, "last")}; }, agent_id);
  return s;
}

}  // namespace

ChunkStamp chunk_stamp(long long agent_id) {
  auto c = store::connect();
  return stamp_of(c, agent_id);
}

// Stores a document and its chunks together: if one insert throws, the commit is not reached and
// nothing is kept. chunk_ids[i] is the row of chunks[i], and char_count is stored as the caller
// gives it.
StoredDocument insert_document(long long agent_id, const std::string& filename, const std::string& content,
                               long long char_count, const std::vector<std::string>& chunks) {
  auto c = store::connect();
  core::sql::Tx tx(c);
  StoredDocument out;
  // Read inside the transaction and before the first insert, so no other writer's change can fall
  // between this stamp and the new rows.
  out.before = stamp_of(c, agent_id);
  core::sql::exec(c, "INSERT INTO agent_docs (agent_id, filename, content, char_count) VALUES (?, ?, ?, ?)",
                  agent_id, filename, content, char_count);
  // Has to be read now: the first chunk insert replaces the connection's last row id.
  out.doc_id = c->getLastInsertRowid();
  out.chunk_ids.reserve(chunks.size());
  long long index = 0;
  for (const auto& chunk : chunks) {
    core::sql::exec(c, "INSERT INTO agent_chunks (doc_id, agent_id, chunk_text, chunk_index) VALUES (?, ?, ?, ?)",
                    out.doc_id, agent_id, chunk, index++);
    out.chunk_ids.push_back(c->getLastInsertRowid());
  }
  tx.commit();
  return out;
}

// Answers 0 for an unknown document.
long long document_agent(long long doc_id) {
  auto c = store::connect();
  return core::sql::query_value<long long>(c, "SELECT agent_id FROM agent_docs WHERE id = ?", doc_id).value_or(0);
}

// Whatever is reported about the document has to be read before the deletes remove it. For an
// unknown id the agent is 0, the chunk list is empty and the deletes match nothing.
RemovedDocument delete_document(long long doc_id) {
  auto c = store::connect();
  core::sql::Tx tx(c);
  RemovedDocument out;
  out.agent_id = core::sql::query_value<long long>(c, "SELECT agent_id FROM agent_docs WHERE id = ?", doc_id).value_or(0);
  out.before = stamp_of(c, out.agent_id);
  out.chunk_ids = core::sql::query_all(
      c, "SELECT id FROM agent_chunks WHERE doc_id = ? ORDER BY id", [](SQLite::Statement& q) { return integer(q, "id"); },
      doc_id);
  // Chunks go before their document, so no chunk refers to a missing row at any step, which an
  // enforced foreign key would refuse.
  core::sql::exec(c, "DELETE FROM agent_chunks WHERE doc_id = ?", doc_id);
  core::sql::exec(c, "DELETE FROM agent_docs WHERE id = ?", doc_id);
  tx.commit();
  return out;
}

// Ordered by id, as in chunks_after, so the positions in both lists agree for the same set of
// chunks.
std::vector<std::string> chunk_texts(long long agent_id) {
  auto c = store::connect();
  return core::sql::query_all(
      c, "SELECT chunk_text FROM agent_chunks WHERE agent_id = ? ORDER BY id",
      [](SQLite::Statement& q) { return text(q, "chunk_text"); }, agent_id);
}

// Brings a caller that knows the chunks up to known_max up to date: all current ids, but texts
// only for the newer ones. With chunks 4, 5 and 9 and known_max 5, ids is {4, 5, 9} and fresh
// holds only 9; an id the caller knows that is missing from ids has been deleted. A known_max of 0
// fetches every text.
ChunkSnapshot chunks_after(long long agent_id, long long known_max) {
  auto c = store::connect();
  ChunkSnapshot out;
  // One statement, so the ids and the texts are of the same moment.
  core::sql::query_each(
      c,
      "SELECT id, CASE WHEN id > ? THEN chunk_text END AS chunk_text,"
      " COALESCE((SELECT seq FROM sqlite_sequence WHERE name = 'agent_chunks'), 0) AS last"
      " FROM agent_chunks WHERE agent_id = ? ORDER BY id",
      [&out, known_max](SQLite::Statement& q) {
        const long long id = integer(q, "id");
        out.ids.push_back(id);
        out.stamp.last_id = integer(q, "last");
        if (id > known_max) out.fresh.push_back(read_chunk(q));
      },
      known_max, agent_id);
  // Worked out from the rows already read, since a separate stamp query could see a later state.
  // The last id is the highest because the rows come in id order.
  out.stamp.count = static_cast<long long>(out.ids.size());
  out.stamp.max_id = out.ids.empty() ? 0 : out.ids.back();
  return out;
}

// The answer follows id order, not the order asked for; a repeated id gives one row and an unknown
// id none. Asking for {9, 4, 9} gives 4, then 9. The list must stay within SQLite's limit on bound
// parameters.
std::vector<ChunkRow> chunks_by_id(const std::vector<long long>& ids) {
  if (ids.empty()) return {};
  std::string sql = "SELECT id, chunk_text FROM agent_chunks WHERE id IN (?";
  // The text above already holds the first placeholder, so the loop starts at 1: three ids give
  // "?, ?, ?". Only placeholders are joined in; the ids themselves are bound below, at positions
  // counted from 1.
  for (size_t i = 1; i < ids.size(); ++i) sql += ", ?";
  sql += ") ORDER BY id";
  auto c = store::connect();
  SQLite::Statement q(c.db(), sql);
  for (size_t i = 0; i < ids.size(); ++i) q.bind(static_cast<int>(i + 1), static_cast<int64_t>(ids[i]));
  std::vector<ChunkRow> out;
  while (q.executeStep()) out.push_back(read_chunk(q));
  return out;
}

// ------------------------------------------------------------------ pages and project mode

namespace {

// Needs crm_agents under the alias `a`. Counting in subqueries keeps the numbers apart: joining 3
// documents and 2 projects would make 6 rows for one agent.
constexpr const char* k_view_columns =
    "a.*, (SELECT COUNT(*) FROM agent_docs d WHERE d.agent_id = a.id) AS doc_count,"
    " (SELECT COUNT(*) FROM crm_projects p WHERE p.agent_id = a.id) AS project_count";

AgentView read_view(SQLite::Statement& q) {
  AgentView v;
  v.agent = read_agent(q);
  // The hint has to be taken before the next line clears the key, so that a view never carries the
  // key itself.
  v.key_hint = core::tail6(v.agent.llm_api_key);
  v.agent.llm_api_key.clear();
  v.created_at = text(q, "created_at");
  v.updated_at = text(q, "updated_at");
  v.doc_count = integer(q, "doc_count");
  v.project_count = integer(q, "project_count");
  return v;
}

ProjectRef read_project_ref(SQLite::Statement& q) {
  ProjectRef p;
  p.id = integer(q, "id");
  p.name = text(q, "name");
  p.agent_id = optional_integer(q, "agent_id");
  // A NULL mode leaves ProjectRef's own default in place rather than an empty text.
  if (!q.getColumn("agent_mode").isNull()) p.agent_mode = q.getColumn("agent_mode").getString();
  return p;
}

}  // namespace

// The company is bound twice, for the two tests in the WHERE. Without a company both are NULL, the
// first test holds and every agent is listed; with company 3 only its agents match, and an agent
// with no company is left out, as NULL = 3 is not true.
std::vector<AgentView> list_agents(const Scope& scope) {
  auto c = store::connect();
  const std::string sql = std::string("SELECT ") + k_view_columns + " FROM crm_agents a WHERE (? IS NULL OR a.company_id = ?)"
                          " ORDER BY a.created_at DESC, a.id DESC";
  return core::sql::query_all(c, sql, read_view, scope.company_id, scope.company_id);
}

// An agent of another company gives the same empty answer as one that does not exist.
std::optional<AgentView> visible_agent(long long agent_id, const Scope& scope) {
  auto c = store::connect();
  const std::string sql =
      std::string("SELECT ") + k_view_columns + " FROM crm_agents a WHERE a.id = ? AND (? IS NULL OR a.company_id = ?)";
  return core::sql::query_one(c, sql, read_view, agent_id, scope.company_id, scope.company_id);
}

// Columns not named here, such as the prompt and the provider, take the table's defaults until
// update_agent writes them.
long long create_agent(const std::string& name, const std::string& description, const std::string& model,
                       std::optional<long long> company_id) {
  auto c = store::connect();
  core::sql::exec(c, "INSERT INTO crm_agents (name, description, model, company_id) VALUES (?, ?, ?, ?)", name,
                  description, model, company_id);
  return c->getLastInsertRowid();
}

// Overwrites every listed field, so the caller must pass the unchanged ones too. The key is the
// exception: NULL keeps the stored one through COALESCE, while an empty text is not NULL and
// replaces it. An unknown id changes nothing and raises no error.
void update_agent(long long agent_id, const AgentEdit& e) {
  auto c = store::connect();
  core::sql::exec(c,
                  "UPDATE crm_agents SET name = ?, description = ?, system_prompt = ?, provider = ?, model = ?,"
                  " max_tokens = ?, fallback_msg = ?, active = ?, llm_api_key = COALESCE(?, llm_api_key),"
                  " updated_at = datetime('now') WHERE id = ?",
                  e.name, e.description, e.system_prompt, e.provider, e.model, e.max_tokens, e.fallback_msg, e.active,
                  e.llm_api_key, agent_id);
}

// Leaves out the content column, so listing does not load whole documents. The id settles the
// order of rows with equal created_at.
std::vector<DocumentRow> documents(long long agent_id) {
  auto c = store::connect();
  return core::sql::query_all(
      c,
      "SELECT id, filename, char_count, created_at FROM agent_docs WHERE agent_id = ? ORDER BY created_at DESC, id DESC",
      [](SQLite::Statement& q) {
        return DocumentRow{integer(q, "id"), text(q, "filename"), integer(q, "char_count"), text(q, "created_at")};
      },
      agent_id);
}

std::vector<ProjectRef> agent_projects(long long agent_id) {
  auto c = store::connect();
  return core::sql::query_all(
      c, "SELECT id, name, agent_id, agent_mode FROM crm_projects WHERE agent_id = ? ORDER BY name, id", read_project_ref,
      agent_id);
}

std::vector<ProjectRef> scope_projects(const Scope& scope) {
  auto c = store::connect();
  return core::sql::query_all(c,
                              "SELECT id, name, agent_id, agent_mode FROM crm_projects"
                              " WHERE (? IS NULL OR company_id = ?) ORDER BY name, id",
                              read_project_ref, scope.company_id, scope.company_id);
}

std::optional<ProjectRef> project_agent(long long project_id) {
  auto c = store::connect();
  return core::sql::query_one(c, "SELECT id, name, agent_id, agent_mode FROM crm_projects WHERE id = ?",
                              read_project_ref, project_id);
}

// None writes NULL and so detaches the agent; the project's mode stays as it was.
void set_project_agent(long long project_id, std::optional<long long> agent_id) {
  auto c = store::connect();
  core::sql::exec(c, "UPDATE crm_projects SET agent_id = ? WHERE id = ?", agent_id, project_id);
}

// The two levels of optional tell three wishes apart: an empty outer one leaves the agent alone,
// an empty inner one detaches it, and a value assigns it. Mode and agent change in one statement,
// so no reader sees the new mode with the old agent.
void set_project_mode(long long project_id, const std::string& mode, std::optional<std::optional<long long>> agent_id) {
  auto c = store::connect();
  if (agent_id)
    core::sql::exec(c, "UPDATE crm_projects SET agent_mode = ?, agent_id = ? WHERE id = ?", mode, *agent_id, project_id);
  else
    core::sql::exec(c, "UPDATE crm_projects SET agent_mode = ? WHERE id = ?", mode, project_id);
}

// The limit is strict: at 12:00:00 a last_seen of 11:50:01 counts and 11:50:00 does not. SQLite's
// 'now' is UTC, so last_seen must be UTC or carry its offset; a time SQLite cannot read becomes
// NULL and counts as absent.
bool recent_presence(long long project_id, const std::string& contact_jid) {
  auto c = store::connect();
  // datetime() on both sides: the comparison is of the same text form whatever the writer used.
  return core::sql::query_value<long long>(c,
                                           "SELECT 1 FROM agent_presence WHERE project_id = ? AND contact_jid = ?"
                                           " AND datetime(last_seen) > datetime('now', '-10 minutes')",
                                           project_id, contact_jid)
      .has_value();
}

// Takes the newest n messages, then turns them round so the oldest comes first. Empty ones are
// dropped after the LIMIT, so fewer than n may come back: with n = 3 and "c", "", "a" from newest
// to oldest, the answer is "a", "c".
std::vector<std::string> recent_incoming(long long lead_id, int n) {
  auto c = store::connect();
  auto newest = core::sql::query_all(
      c, "SELECT content FROM inbox WHERE lead_id = ? ORDER BY received_at DESC, id DESC LIMIT ?",
      [](SQLite::Statement& q) { return text(q, "content"); }, lead_id, n);
  std::vector<std::string> out;
  for (auto it = newest.rbegin(); it != newest.rend(); ++it)
    if (!it->empty()) out.push_back(std::move(*it));
  return out;
}

// The 'crm_agent' campaign is the mark by which latest_answers finds these rows. That function
// also sorts by sent_at as stored, so callers must keep to one sortable form.
void record_agent_send(long long lead_id, const std::string& text_, const std::string& msg_id,
                       const std::string& sent_at) {
  auto c = store::connect();
  // A missing message id is stored as NULL, not as an empty text that would look like an id.
  const std::optional<std::string> id = msg_id.empty() ? std::nullopt : std::optional(msg_id);
  core::sql::exec(c,
                  "INSERT INTO touches (lead_id, direction, content, msg_type, campaign_id, status, msg_id, sent_at)"
                  " VALUES (?, 'out', ?, 'conversation', 'crm_agent', 'sent', ?, ?)",
                  lead_id, text_, id, sent_at);
}

// The join drops a clone setting whose number is no longer linked to the project, even if it is
// still enabled.
std::vector<std::string> enabled_clone_numbers(long long project_id) {
  auto c = store::connect();
  return core::sql::query_all(
      c,
      "SELECT DISTINCT cc.instance_name FROM clone_configs cc JOIN crm_project_instances pi"
      " ON pi.project_id = cc.project_id AND pi.instance_name = cc.instance_name"
      " WHERE cc.project_id = ? AND cc.enabled = 1 ORDER BY cc.instance_name",
      [](SQLite::Statement& q) { return text(q, "instance_name"); }, project_id);
}

// Touches are tied to a project only through their lead, hence the join. The newest answers come
// first, and a lead without a name gives an empty one.
std::vector<AgentAnswer> latest_answers(long long project_id, int n) {
  auto c = store::connect();
  return core::sql::query_all(
      c,
      "SELECT l.phone, COALESCE(l.name, '') AS name, t.content, t.sent_at FROM touches t JOIN leads l ON l.id = t.lead_id"
      " WHERE t.campaign_id = 'crm_agent' AND l.project_id = ? ORDER BY t.sent_at DESC, t.id DESC LIMIT ?",
      [](SQLite::Statement& q) {
        return AgentAnswer{text(q, "phone"), text(q, "name"), text(q, "content"), text(q, "sent_at")};
      },
      project_id, n);
}

}  // namespace agents
