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
  a.company_id = optional_integer(q, "company_id");
  return a;
}

}  // namespace

std::optional<Agent> find_agent(long long agent_id) {
  auto c = store::connect();
  return core::sql::query_one(c, "SELECT * FROM crm_agents WHERE id = ?", read_agent, agent_id);
}

StoredDocument insert_document(long long agent_id, const std::string& filename, const std::string& content,
                               long long char_count, const std::vector<std::string>& chunks) {
  auto c = store::connect();
  core::sql::Tx tx(c);
  core::sql::exec(c, "INSERT INTO agent_docs (agent_id, filename, content, char_count) VALUES (?, ?, ?, ?)",
                  agent_id, filename, content, char_count);
  StoredDocument out;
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

RemovedDocument delete_document(long long doc_id) {
  auto c = store::connect();
  core::sql::Tx tx(c);
  RemovedDocument out;
  out.agent_id = core::sql::query_value<long long>(c, "SELECT agent_id FROM agent_docs WHERE id = ?", doc_id).value_or(0);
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

namespace {
ChunkRow read_chunk(SQLite::Statement& q) { return {integer(q, "id"), text(q, "chunk_text")}; }
}  // namespace

std::vector<long long> chunk_ids(long long agent_id) {
  auto c = store::connect();
  return core::sql::query_all(
      c, "SELECT id FROM agent_chunks WHERE agent_id = ? ORDER BY id", [](SQLite::Statement& q) { return integer(q, "id"); },
      agent_id);
}

std::vector<ChunkRow> chunks_from(long long agent_id, long long min_id) {
  auto c = store::connect();
  return core::sql::query_all(c, "SELECT id, chunk_text FROM agent_chunks WHERE agent_id = ? AND id >= ? ORDER BY id",
                              read_chunk, agent_id, min_id);
}

std::vector<ChunkRow> chunks_by_id(const std::vector<long long>& ids) {
  if (ids.empty()) return {};
  std::string sql = "SELECT id, chunk_text FROM agent_chunks WHERE id IN (?";
  for (size_t i = 1; i < ids.size(); ++i) sql += ", ?";
  sql += ") ORDER BY id";
  auto c = store::connect();
  SQLite::Statement q(c.db(), sql);
  for (size_t i = 0; i < ids.size(); ++i) q.bind(static_cast<int>(i + 1), static_cast<int64_t>(ids[i]));
  std::vector<ChunkRow> out;
  while (q.executeStep()) out.push_back(read_chunk(q));
  return out;
}

long long last_chunk_id() {
  auto c = store::connect();
  return core::sql::query_value<long long>(c, "SELECT seq FROM sqlite_sequence WHERE name = 'agent_chunks'").value_or(0);
}

}  // namespace agents
