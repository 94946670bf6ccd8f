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

// Inserts the document and its chunks (numbered from 0 in the given order) in one
// transaction; answers the document's id.
long long insert_document(long long agent_id, const std::string& filename, const std::string& content,
                          long long char_count, const std::vector<std::string>& chunks);

// Removes the document's chunks, then the document, in one transaction.
void delete_document(long long doc_id);

// The texts of all the agent's chunks, in the order they were stored.
std::vector<std::string> chunk_texts(long long agent_id);

}  // namespace agents
