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

// ------------------------------------------------------------------ pages and project mode

// Which agents (and projects) a reader may see: every one, or those of one company.
struct Scope {
  std::optional<long long> company_id;  // none: everything (a superadmin, the desktop)
};

// One agent as the pages show it: never its key, only the key's last six characters.
struct AgentView {
  Agent agent;                 // llm_api_key left empty
  std::string key_hint;        // "…" and the stored key's last six characters; empty without a key
  std::string created_at;
  std::string updated_at;
  long long doc_count = 0;
  long long project_count = 0;
};

// The agents the scope sees, newest first, with their counts.
std::vector<AgentView> list_agents(const Scope& scope);
// The agent when the scope sees it.
std::optional<AgentView> visible_agent(long long agent_id, const Scope& scope);

// Inserts an agent (every other column takes its default); answers its id.
long long create_agent(const std::string& name, const std::string& description, const std::string& model,
                       std::optional<long long> company_id);

// Every editable field; `llm_api_key` none keeps the stored key.
struct AgentEdit {
  std::string name, description, system_prompt, provider, model, fallback_msg;
  long long max_tokens = 600;
  bool active = false;
  std::optional<std::string> llm_api_key;
};
// Writes every field and updated_at (UTC now) at once.
void update_agent(long long agent_id, const AgentEdit& edit);

struct DocumentRow {
  long long id = 0;
  std::string filename;
  long long char_count = 0;
  std::string created_at;
};
// The agent's documents, newest first.
std::vector<DocumentRow> documents(long long agent_id);

struct ProjectRef {
  long long id = 0;
  std::string name;
  std::optional<long long> agent_id;
  std::optional<std::string> agent_mode;  // none: NULL in the row
};
// The projects the agent is assigned to, by name.
std::vector<ProjectRef> agent_projects(long long agent_id);
// The projects the scope sees, by name.
std::vector<ProjectRef> scope_projects(const Scope& scope);
// The project's agent fields, or none when there is no such project.
std::optional<ProjectRef> project_agent(long long project_id);

// Sets the project's agent (none clears it).
void set_project_agent(long long project_id, std::optional<long long> agent_id);
// Sets the mode, and the agent with it when `agent_id` is given (its inner none clears).
void set_project_mode(long long project_id, const std::string& mode,
                      std::optional<std::optional<long long>> agent_id = std::nullopt);

// Whether an operator reported presence on the conversation during the last ten minutes
// (by the database's UTC clock).
bool recent_presence(long long project_id, const std::string& contact_jid);

// The texts of the lead's `n` newest incoming messages, oldest first, empty ones left out.
std::vector<std::string> recent_incoming(long long lead_id, int n = 6);

// Stores the agent's sent answer as the lead's outgoing touch (campaign_id "crm_agent",
// the gateway's id in msg_id, sent_at local time as inbound writes it).
void record_agent_send(long long lead_id, const std::string& text, const std::string& msg_id,
                       const std::string& sent_at);

// The project's numbers whose clone is switched on (a customer writing to one of them
// would be answered by the clone as well as by the project's agent).
std::vector<std::string> enabled_clone_numbers(long long project_id);

struct AgentAnswer {
  std::string phone;
  std::string name;
  std::string content;
  std::string sent_at;
};
// The agent's latest answers to the project's leads, newest first.
std::vector<AgentAnswer> latest_answers(long long project_id, int n = 20);

}  // namespace agents
