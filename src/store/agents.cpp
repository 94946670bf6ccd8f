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

long long insert_document(long long agent_id, const std::string& filename, const std::string& content,
                          long long char_count, const std::vector<std::string>& chunks) {
  auto c = store::connect();
  core::sql::Tx tx(c);
  core::sql::exec(c, "INSERT INTO agent_docs (agent_id, filename, content, char_count) VALUES (?, ?, ?, ?)",
                  agent_id, filename, content, char_count);
  const long long doc_id = c->getLastInsertRowid();
  long long index = 0;
  for (const auto& chunk : chunks)
    core::sql::exec(c, "INSERT INTO agent_chunks (doc_id, agent_id, chunk_text, chunk_index) VALUES (?, ?, ?, ?)",
                    doc_id, agent_id, chunk, index++);
  tx.commit();
  return doc_id;
}

void delete_document(long long doc_id) {
  auto c = store::connect();
  core::sql::Tx tx(c);
  core::sql::exec(c, "DELETE FROM agent_chunks WHERE doc_id = ?", doc_id);
  core::sql::exec(c, "DELETE FROM agent_docs WHERE id = ?", doc_id);
  tx.commit();
}

std::vector<std::string> chunk_texts(long long agent_id) {
  auto c = store::connect();
  return core::sql::query_all(
      c, "SELECT chunk_text FROM agent_chunks WHERE agent_id = ? ORDER BY id",
      [](SQLite::Statement& q) { return text(q, "chunk_text"); }, agent_id);
}

}  // namespace agents
