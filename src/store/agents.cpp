/*
 * Loads agent records and stores, deletes and reads back their documents and the text chunks that
 * belong to them. Inserting and deleting run in one transaction that first takes a stamp of the
 * agent's chunks through stamp_of, so a caller holding a copy can tell whether it was current just
 * before the change. A reader that has fallen behind calls chunks_after with the highest id it
 * knows and gets the full id list plus only the newer texts.
 */
#include "store/agents.h"

#include "core/sqlite.h"
#include "store/schema.h"

namespace agents {
namespace {

using core::sql::integer;
using core::sql::optional_integer;
using core::sql::text;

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
  // Stays without a value when the column is NULL, so an agent without a company differs from one
  // in company 0.
  a.company_id = optional_integer(q, "company_id");
  return a;
}

}  // namespace

std::optional<Agent> find_agent(long long agent_id) {
  auto c = store::connect();
  return core::sql::query_one(c, "SELECT * FROM crm_agents WHERE id = ?", read_agent, agent_id);
}

namespace {

ChunkRow read_chunk(SQLite::Statement& q) { return {integer(q, "id"), text(q, "chunk_text")}; }

// Takes count, highest id and file-wide last id in one statement. With chunks 4 and 9 for this
// agent and 12 for another, the stamp is {2, 9, 12}. COALESCE gives 0 when the agent has no chunks
// or sqlite_sequence has no row yet.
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

StoredDocument insert_document(long long agent_id, const std::string& filename, const std::string& content,
                               long long char_count, const std::vector<std::string>& chunks) {
  auto c = store::connect();
  core::sql::Tx tx(c);
  StoredDocument out;
  out.before = stamp_of(c, agent_id);
  core::sql::exec(c, "INSERT INTO agent_docs (agent_id, filename, content, char_count) VALUES (?, ?, ?, ?)",
                  agent_id, filename, content, char_count);
  // Must be read before the loop, since each chunk insert replaces the connection's last row id.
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

long long document_agent(long long doc_id) {
  auto c = store::connect();
  return core::sql::query_value<long long>(c, "SELECT agent_id FROM agent_docs WHERE id = ?", doc_id).value_or(0);
}

RemovedDocument delete_document(long long doc_id) {
  auto c = store::connect();
  core::sql::Tx tx(c);
  RemovedDocument out;
  out.agent_id = core::sql::query_value<long long>(c, "SELECT agent_id FROM agent_docs WHERE id = ?", doc_id).value_or(0);
  out.before = stamp_of(c, out.agent_id);
  // The ids have to be collected before the deletes, as nothing could list them afterwards.
  out.chunk_ids = core::sql::query_all(
      c, "SELECT id FROM agent_chunks WHERE doc_id = ? ORDER BY id", [](SQLite::Statement& q) { return integer(q, "id"); },
      doc_id);
  core::sql::exec(c, "DELETE FROM agent_chunks WHERE doc_id = ?", doc_id);
  core::sql::exec(c, "DELETE FROM agent_docs WHERE id = ?", doc_id);
  tx.commit();
  return out;
}

std::vector<std::string> chunk_texts(long long agent_id) {
  auto c = store::connect();
  return core::sql::query_all(
      c, "SELECT chunk_text FROM agent_chunks WHERE agent_id = ? ORDER BY id",
      [](SQLite::Statement& q) { return text(q, "chunk_text"); }, agent_id);
}

// With known_max 7 and chunks 3, 7 and 9, ids holds all three, fresh only chunk 9, and the stamp
// has count 3 and max_id 9. The CASE yields NULL for known chunks, so their texts are not handed
// over again.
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
  out.stamp.count = static_cast<long long>(out.ids.size());
  // The query sorts by id, so the last one is the highest.
  out.stamp.max_id = out.ids.empty() ? 0 : out.ids.back();
  return out;
}

std::vector<ChunkRow> chunks_by_id(const std::vector<long long>& ids) {
  if (ids.empty()) return {};
  std::string sql = "SELECT id, chunk_text FROM agent_chunks WHERE id IN (?";
  // The first placeholder is already in the text, so three ids give "?, ?, ?".
  for (size_t i = 1; i < ids.size(); ++i) sql += ", ?";
  sql += ") ORDER BY id";
  auto c = store::connect();
  SQLite::Statement q(c.db(), sql);
  // SQLite numbers its parameters from 1, the vector from 0.
  for (size_t i = 0; i < ids.size(); ++i) q.bind(static_cast<int>(i + 1), static_cast<int64_t>(ids[i]));
  std::vector<ChunkRow> out;
  while (q.executeStep()) out.push_back(read_chunk(q));
  return out;
}

}  // namespace agents
