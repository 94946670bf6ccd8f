// Knowledge agents' rows: the agent record, its documents and their retrieval chunks.
#pragma once
#include <optional>
#include <string>
#include <vector>

namespace agents {

// Every operation opens its own connection; store failures throw SQLite's exception.
// Safe from any thread.

// One crm_agents row. Empty text and zero numbers mean "use the default" to the
// answering code, so an empty record (id 0, not active) stands for a missing agent.
struct Agent {
  long long id = 0;
  std::string name;
  std::string description;
  std::string system_prompt;  // empty: the default prompt
  std::string provider;       // empty: the configured provider
  std::string model;          // empty: the configured model
  long long max_tokens = 0;   // 0: the default limit
  std::string fallback_msg;   // empty: no answer when nothing matches
  bool active = false;
  std::string llm_api_key;    // empty: the environment's key for the provider
  std::optional<long long> company_id;
};

std::optional<Agent> find_agent(long long agent_id);

// Chunk ids are never reused (the table counts its ids on) and a chunk is never
// rewritten, so an id stands for one text for the life of the file.
struct StoredDocument {
  long long doc_id = 0;
  std::vector<long long> chunk_ids;  // in the order of the chunks given
};

// Inserts the document and its chunks (numbered from 0 in the given order) in one
// transaction.
StoredDocument insert_document(long long agent_id, const std::string& filename, const std::string& content,
                               long long char_count, const std::vector<std::string>& chunks);

struct RemovedDocument {
  long long agent_id = 0;  // 0 when there was no such document
  std::vector<long long> chunk_ids;
};

// Removes the document's chunks, then the document, in one transaction; answers what
// went away.
RemovedDocument delete_document(long long doc_id);

// The texts of all the agent's chunks, in the order they were stored.
std::vector<std::string> chunk_texts(long long agent_id);

struct ChunkRow {
  long long id = 0;
  std::string text;
};

// The ids of the agent's chunks, ascending (the order they were stored).
std::vector<long long> chunk_ids(long long agent_id);
// The agent's chunks whose id is at least `min_id`, ascending.
std::vector<ChunkRow> chunks_from(long long agent_id, long long min_id);
// The chunks with these ids (any agent), ascending; ids not found are left out.
std::vector<ChunkRow> chunks_by_id(const std::vector<long long>& ids);
// The highest chunk id the file ever handed out; 0 before the first.
long long last_chunk_id();

}  // namespace agents
