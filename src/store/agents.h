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
// rewritten, so an id stands for one text for the life of the file, and chunks added
// later always have higher ids than any chunk before them.

// What a copy of an agent's chunks is compared with: equal count and highest id mean the
// same chunks, for a copy taken from the file at some earlier moment.
struct ChunkStamp {
  long long count = 0;
  long long max_id = 0;   // 0 without chunks
  long long last_id = 0;  // the highest chunk id the file ever handed out (any agent)
  bool same_chunks(const ChunkStamp& o) const { return count == o.count && max_id == o.max_id; }
};

ChunkStamp chunk_stamp(long long agent_id);

struct StoredDocument {
  long long doc_id = 0;
  std::vector<long long> chunk_ids;  // in the order of the chunks given
  ChunkStamp before;                 // the agent's chunks just before, in the same transaction
};

// Inserts the document and its chunks (numbered from 0 in the given order) in one
// transaction.
StoredDocument insert_document(long long agent_id, const std::string& filename, const std::string& content,
                               long long char_count, const std::vector<std::string>& chunks);

// The document's agent, or 0 when there is no such document.
long long document_agent(long long doc_id);

struct RemovedDocument {
  long long agent_id = 0;  // 0 when there was no such document
  std::vector<long long> chunk_ids;
  ChunkStamp before;  // the agent's chunks just before, in the same transaction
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

// The agent's chunks as one consistent reading: every id, ascending, and the texts of
// those above `known_max` (the ones a copy up to that id has not seen).
struct ChunkSnapshot {
  ChunkStamp stamp;
  std::vector<long long> ids;
  std::vector<ChunkRow> fresh;
};
ChunkSnapshot chunks_after(long long agent_id, long long known_max);

// The chunks with these ids (any agent), ascending; ids not found are left out.
std::vector<ChunkRow> chunks_by_id(const std::vector<long long>& ids);

}  // namespace agents
