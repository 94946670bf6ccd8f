// Knowledge agents: documents cut into overlapping word windows, and the windows that
// best match a question found by BM25 ranking.
#pragma once
#include <string>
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
// stores nothing) when the content is blank. Content that is not valid UTF-8 throws
// std::invalid_argument with a Portuguese message, before anything is written.
long long add_document(long long agent_id, const std::string& filename, const std::string& content);

// Removes the document and its chunks.
void delete_document(long long doc_id);

// The agent, or an empty record (id 0, not active) when there is none.
Agent get_agent(long long agent_id);

// The agent's chunks that best match the query, best first.
std::vector<std::string> retrieve(long long agent_id, const std::string& query, int top_k = 5);

}  // namespace crm_agent
