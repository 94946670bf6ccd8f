// Knowledge agents: documents cut into overlapping word windows, and the windows that
// best match a question found by BM25 ranking.
#pragma once
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "store/agents.h"

namespace crm_agent {

using Agent = agents::Agent;

// Every maximal run of word characters (any letter, accented ones included, digits and
// '_'), fully lower-cased, in order and with repetitions. Invalid UTF-8 never fails: its
// bad bytes just separate tokens.
std::vector<std::string> tokenize(const std::string& text);

// Windows of up to `size` whitespace-separated words joined by single spaces, starting
// every `size - overlap` words (at least 1).
std::vector<std::string> chunk_text(const std::string& text, int size = 480, int overlap = 80);

// Up to `top_k` of `texts`, best BM25 score for `query` first; equal scores keep the
// texts' order and texts scoring nothing are left out.
std::vector<std::string> bm25_rank(const std::string& query, const std::vector<std::string>& texts,
                                   int top_k = 5);

// Stores the trimmed content and its chunks; answers the new document's id, or 0 (and
// stores nothing) when the content is blank. Content that is not valid UTF-8, or holds
// a zero byte (a binary file), throws std::invalid_argument with a Portuguese message,
// before anything is written.
long long add_document(long long agent_id, const std::string& filename, const std::string& content);

// Removes the document and its chunks.
void delete_document(long long doc_id);

// The agent, or an empty record (id 0, not active) when there is none.
Agent get_agent(long long agent_id);

// The agent's chunks that best match the query, best first: bm25_rank over all of the
// agent's chunks in the order they were stored, computed from an index of their token
// statistics that is built at the agent's first question and kept up to date.
std::vector<std::string> retrieve(long long agent_id, const std::string& query, int top_k = 5);
// The same ranking computed directly from every chunk, without the index (for
// comparisons and measurements).
std::vector<std::string> _retrieve_direct(long long agent_id, const std::string& query, int top_k = 5);

// One message of a conversation: role "user" or "assistant" (or "system").
struct Message {
  std::string role;
  std::string content;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

// Posts the JSON text `body` and answers the JSON text that came back. Never throws:
// an HTTP error status, a transport failure or an answer that is not JSON is logged
// ("[agent] ...") and gives nothing.
std::optional<std::string> _post(const std::string& url, const std::string& body, const Headers& headers,
                                 int timeout_s = 60);

// One call per provider; each answers the model's text or nothing. The keyed ones use
// `key`, else the environment's key, and send nothing without either. An answer whose
// list of choices (or Anthropic's content) is empty throws std::runtime_error.
std::optional<std::string> _ollama(const std::string& model, const std::string& system,
                                   const std::vector<Message>& messages, int max_tokens);
std::optional<std::string> _claude(const std::string& model, const std::string& system,
                                   const std::vector<Message>& messages, int max_tokens,
                                   const std::string& key = "");
std::optional<std::string> _groq(const std::string& model, const std::string& system,
                                 const std::vector<Message>& messages, int max_tokens,
                                 const std::string& key = "");
std::optional<std::string> _openai(const std::string& model, const std::string& system,
                                   const std::vector<Message>& messages, int max_tokens,
                                   const std::string& key = "");
std::optional<std::string> _openrouter(const std::string& model, const std::string& system,
                                       const std::vector<Message>& messages, int max_tokens,
                                       const std::string& key = "");

// Sends to the provider named (empty: AGENT_PROVIDER, any case); an unknown name gives
// nothing.
std::optional<std::string> _llm(const std::string& model, const std::string& system,
                                const std::vector<Message>& messages, int max_tokens,
                                const std::string& provider = "", const std::string& key = "");

// The agent's answer to the question from its documents: nothing for a missing or
// inactive agent; the fallback message (or nothing) without a model call when no chunk
// matches.
std::optional<std::string> responder(long long agent_id, const std::string& question,
                                     const std::vector<Message>& history = {});

// The prompt of an agent without one, and the model of an agent without one (OLLAMA_MODEL,
// "tinyllama" by default), as the pages show them.
const char* default_system_prompt();
std::string default_model();

}  // namespace crm_agent
