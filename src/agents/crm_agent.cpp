#include "agents/crm_agent.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/env.h"
#include "core/http.h"
#include "core/log.h"
#include "core/regex.h"
#include "core/secrets.h"
#include "core/text.h"
#include "store/schema.h"

namespace crm_agent {
namespace {

constexpr double k_k1 = 1.5;
constexpr double k_b = 0.75;

using Pattern = core::Regex;

const Pattern& word_chars() {
  static const Pattern p(R"(\w+)");
  return p;
}

// Runs of anything but Unicode white space.
const Pattern& non_blank() {
  static const Pattern p(R"(\S+)");
  return p;
}

// The text without Unicode white space at either end. Only the ends are searched: a
// document may run to tens of megabytes.
std::string trim_unicode(const std::string& text) {
  const auto first = non_blank().spans(text, 0, 1);
  if (first.empty()) return "";
  size_t end = first.front().second;
  for (size_t back = 256;; back *= 4) {
    size_t from = back >= text.size() ? 0 : text.size() - back;
    while (from > 0 && (static_cast<unsigned char>(text[from]) & 0xC0) == 0x80) --from;  // a character's start
    const auto tail = non_blank().spans(text, std::max(from, end));
    if (!tail.empty()) {
      end = tail.back().second;
      break;
    }
    if (from <= end) break;
  }
  return text.substr(first.front().first, end - first.front().first);
}

// One query token's share of a text's score; the index and the direct ranking both use
// it, so that their sums agree to the last bit.
inline double bm25_term(double idf, double tf, double dl, double avgdl) {
  return idf * tf * (k_k1 + 1) / (tf + k_k1 * (1 - k_b + k_b * dl / avgdl));
}

inline double bm25_idf(double n, double df) { return std::log((n - df + 0.5) / (df + 0.5) + 1); }

long long code_points(const std::string& s) {
  long long n = 0;
  for (unsigned char ch : s)
    if ((ch & 0xC0) != 0x80) ++n;
  return n;
}

}  // namespace

std::vector<std::string> tokenize(const std::string& text) {
  const std::string lower = core::unicode_lower(text);
  std::vector<std::string> out;
  for (auto [b, e] : word_chars().spans(lower)) out.push_back(lower.substr(b, e - b));
  return out;
}

std::vector<std::string> chunk_text(const std::string& text, int size, int overlap) {
  // Word positions, not copies: a document may run to tens of megabytes.
  const auto words = non_blank().spans(text);
  const size_t step = static_cast<size_t>(std::max(1, size - overlap));
  const size_t width = static_cast<size_t>(std::max(0, size));
  std::vector<std::string> out;
  for (size_t start = 0; start < words.size(); start += step) {
    const size_t end = std::min(words.size(), start + width);
    std::string window;
    for (size_t i = start; i < end; ++i) {
      if (i > start) window += ' ';
      window.append(text, words[i].first, words[i].second - words[i].first);
    }
    if (!window.empty()) out.push_back(std::move(window));
  }
  return out;
}

std::vector<std::string> bm25_rank(const std::string& query, const std::vector<std::string>& texts, int top_k) {
  if (texts.empty() || top_k <= 0) return {};
  const auto query_tokens = tokenize(query);

  std::vector<std::map<std::string, int>> tf(texts.size());
  std::vector<size_t> lengths(texts.size());
  std::map<std::string, int> df;
  size_t total = 0;
  for (size_t i = 0; i < texts.size(); ++i) {
    const auto tokens = tokenize(texts[i]);
    for (const auto& t : tokens) ++tf[i][t];
    for (const auto& [t, _] : tf[i]) ++df[t];
    lengths[i] = tokens.size();
    total += tokens.size();
  }
  const double n = static_cast<double>(texts.size());
  const double avgdl = total == 0 ? 1.0 : static_cast<double>(total) / n;

  std::vector<std::pair<double, size_t>> scored;
  scored.reserve(texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    const double dl = lengths[i] == 0 ? 1.0 : static_cast<double>(lengths[i]);
    double score = 0;
    for (const auto& t : query_tokens) {
      auto it = tf[i].find(t);
      if (it == tf[i].end()) continue;
      score += bm25_term(bm25_idf(n, df[t]), it->second, dl, avgdl);
    }
    scored.emplace_back(score, i);
  }
  std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.first > b.first; });

  std::vector<std::string> out;
  const size_t keep = std::min(scored.size(), static_cast<size_t>(top_k));
  for (size_t i = 0; i < keep; ++i)
    if (scored[i].first > 0) out.push_back(texts[scored[i].second]);
  return out;
}

namespace {

// The token statistics of one agent's chunks, so that a question costs the postings of
// its own tokens instead of tokenising every chunk again. Kept per database file and
// agent for the life of the process.
//
// It always holds exactly the agent's chunks of some moment of the file: it is filled
// from one consistent reading, and a document added or deleted here changes it only when
// the file held the same chunks just before, inside that change's transaction. Since
// ids only grow and chunks are never rewritten, equal count and highest id then mean
// equal chunks, so one small query per question tells whether it is current; documents
// written by another process are read in at the next question.
class AgentIndex {
 public:
  // Brings the index up to the stored chunks. Caller holds mu.
  void sync(long long agent_id) {
    const auto now = agents::chunk_stamp(agent_id);
    if (built && current(now)) return;
    // A file made anew under the same name starts its ids again: start over.
    if (now.last_id < max_id()) clear();
    const auto snap = agents::chunks_after(agent_id, max_id());
    std::vector<long long> gone;
    for (const auto& [id, slot] : m_ids)
      if (!std::binary_search(snap.ids.begin(), snap.ids.end(), id)) gone.push_back(id);
    for (long long id : gone) remove(id);
    for (const auto& row : snap.fresh) add(row.id, tokenize(row.text));
    built = true;
  }

  // Whether the file's chunks, as stamped, are the ones indexed.
  bool current(const agents::ChunkStamp& s) const {
    return s.last_id >= max_id() && s.same_chunks({static_cast<long long>(m_ids.size()), max_id(), 0});
  }

  long long max_id() const { return m_ids.empty() ? 0 : m_ids.rbegin()->first; }

  void add(long long id, const std::vector<std::string>& tokens) {
    if (m_ids.count(id)) return;
    std::unordered_map<uint32_t, uint32_t> tf;
    for (const auto& t : tokens) ++tf[term(t)];
    const auto slot = static_cast<uint32_t>(m_chunks.size());
    Chunk c{id, static_cast<uint32_t>(tokens.size()), {}};
    c.terms.reserve(tf.size());
    for (const auto& [term_id, count] : tf) {
      m_postings[term_id].push_back({slot, count});
      c.terms.push_back(term_id);
    }
    m_chunks.push_back(std::move(c));
    m_ids.emplace(id, slot);
    m_total += tokens.size();
  }

  void remove(long long id) {
    auto it = m_ids.find(id);
    if (it == m_ids.end()) return;
    const uint32_t slot = it->second;
    Chunk& c = m_chunks[slot];
    for (uint32_t term_id : c.terms) {
      auto& list = m_postings[term_id];
      list.erase(std::remove_if(list.begin(), list.end(), [slot](const Posting& p) { return p.slot == slot; }),
                 list.end());
    }
    m_total -= c.length;
    c.terms = {};
    c.id = 0;  // the slot stays, dead, so that the other slots keep their numbers
    m_ids.erase(it);
    ++m_dead;
    if (m_dead > 256 && m_dead > m_ids.size()) compact();
  }

  // The ids of the best chunks, best first: the direct ranking's result, computed from
  // the postings of the query's tokens.
  std::vector<long long> rank(const std::vector<std::string>& query_tokens, int top_k) const {
    if (m_ids.empty() || top_k <= 0) return {};
    const double n = static_cast<double>(m_ids.size());
    const double avgdl = m_total == 0 ? 1.0 : static_cast<double>(m_total) / n;
    std::vector<double> score(m_chunks.size(), 0.0);
    std::vector<uint32_t> touched;
    for (const auto& t : query_tokens) {
      auto term_it = m_terms.find(t);
      if (term_it == m_terms.end()) continue;
      const auto& list = m_postings[term_it->second];
      if (list.empty()) continue;
      const double idf = bm25_idf(n, static_cast<double>(list.size()));
      for (const auto& p : list) {
        const uint32_t len = m_chunks[p.slot].length;
        if (score[p.slot] == 0.0) touched.push_back(p.slot);
        score[p.slot] += bm25_term(idf, p.tf, len == 0 ? 1.0 : len, avgdl);
      }
    }
    std::vector<std::pair<double, long long>> hits;
    hits.reserve(touched.size());
    for (uint32_t slot : touched)
      if (score[slot] > 0) hits.emplace_back(score[slot], m_chunks[slot].id);
    // Equal scores keep the order the chunks were stored in, as the direct ranking does.
    auto better = [](const auto& a, const auto& b) { return a.first != b.first ? a.first > b.first : a.second < b.second; };
    const size_t keep = std::min(hits.size(), static_cast<size_t>(top_k));
    std::partial_sort(hits.begin(), hits.begin() + static_cast<std::ptrdiff_t>(keep), hits.end(), better);
    std::vector<long long> out;
    for (size_t i = 0; i < keep; ++i) out.push_back(hits[i].second);
    return out;
  }

  bool built = false;
  std::mutex mu;

 private:
  struct Posting {
    uint32_t slot;
    uint32_t tf;
  };
  struct Chunk {
    long long id;  // 0: removed
    uint32_t length;
    std::vector<uint32_t> terms;  // its distinct tokens
  };

  uint32_t term(const std::string& t) {
    auto [it, fresh] = m_terms.emplace(t, static_cast<uint32_t>(m_postings.size()));
    if (fresh) m_postings.emplace_back();
    return it->second;
  }

  void clear() {
    m_terms.clear();
    m_postings.clear();
    m_chunks.clear();
    m_ids.clear();
    m_total = 0;
    m_dead = 0;
  }

  // Drops the dead slots, renumbering the live ones.
  void compact() {
    std::vector<uint32_t> renumber(m_chunks.size(), 0);
    std::vector<Chunk> live;
    live.reserve(m_ids.size());
    for (uint32_t slot = 0; slot < m_chunks.size(); ++slot)
      if (m_chunks[slot].id != 0) {
        renumber[slot] = static_cast<uint32_t>(live.size());
        live.push_back(std::move(m_chunks[slot]));
      }
    for (auto& list : m_postings)
      for (auto& p : list) p.slot = renumber[p.slot];
    m_chunks = std::move(live);
    for (auto& [id, slot] : m_ids) slot = renumber[slot];
    m_dead = 0;
  }

  std::unordered_map<std::string, uint32_t> m_terms;
  std::vector<std::vector<Posting>> m_postings;  // by term id
  std::vector<Chunk> m_chunks;                   // by slot
  std::map<long long, uint32_t> m_ids;           // live chunk id → slot
  size_t m_total = 0;                            // tokens in the live chunks
  size_t m_dead = 0;
};

std::mutex g_indexes_mu;
using IndexKey = std::pair<std::string, long long>;  // database file, agent

std::map<IndexKey, std::shared_ptr<AgentIndex>>& indexes() {
  // Never destroyed: a request thread may still answer while the process exits.
  static auto* m = new std::map<IndexKey, std::shared_ptr<AgentIndex>>();
  return *m;
}

std::shared_ptr<AgentIndex> index_for(long long agent_id, bool create) {
  std::lock_guard lock(g_indexes_mu);
  auto& m = indexes();
  IndexKey key{store::db_path(), agent_id};
  auto it = m.find(key);
  if (it != m.end()) return it->second;
  if (!create) return nullptr;
  return m.emplace(key, std::make_shared<AgentIndex>()).first->second;
}

}  // namespace

long long add_document(long long agent_id, const std::string& filename, const std::string& content) {
  if (!core::is_valid_utf8(content)) throw std::invalid_argument("O documento não é um texto UTF-8 válido.");
  // No text file holds a zero byte; a binary file read as text would fill the chunks with noise.
  if (content.find('\0') != std::string::npos)
    throw std::invalid_argument("O documento parece ser um arquivo binário: envie o conteúdo como texto.");
  const std::string trimmed = trim_unicode(content);
  if (trimmed.empty()) return 0;
  const auto chunks = chunk_text(trimmed);
  auto index = index_for(agent_id, false);
  if (!index) return agents::insert_document(agent_id, filename, trimmed, code_points(trimmed), chunks).doc_id;
  // The agent's index takes the new chunks now, so that no question pays for them.
  std::vector<std::vector<std::string>> tokens;
  tokens.reserve(chunks.size());
  for (const auto& c : chunks) tokens.push_back(tokenize(c));
  std::lock_guard lock(index->mu);
  const auto stored = agents::insert_document(agent_id, filename, trimmed, code_points(trimmed), chunks);
  if (index->built && index->current(stored.before))
    for (size_t i = 0; i < chunks.size() && i < stored.chunk_ids.size(); ++i) index->add(stored.chunk_ids[i], tokens[i]);
  return stored.doc_id;
}

void delete_document(long long doc_id) {
  auto index = index_for(agents::document_agent(doc_id), false);
  if (!index) {
    agents::delete_document(doc_id);
    return;
  }
  std::lock_guard lock(index->mu);
  const auto removed = agents::delete_document(doc_id);
  if (index->built && index->current(removed.before))
    for (long long id : removed.chunk_ids) index->remove(id);
}

Agent get_agent(long long agent_id) { return agents::find_agent(agent_id).value_or(Agent{}); }

std::vector<std::string> retrieve(long long agent_id, const std::string& query, int top_k) {
  const auto query_tokens = tokenize(query);
  auto index = index_for(agent_id, false);
  if (!index) {
    // No index for an agent without chunks (or an id of no agent): nothing to keep.
    if (agents::chunk_stamp(agent_id).count == 0) return {};
    index = index_for(agent_id, true);
  }
  std::vector<long long> best;
  {
    std::lock_guard lock(index->mu);
    index->sync(agent_id);
    best = index->rank(query_tokens, top_k);
  }
  if (best.empty()) return {};
  std::map<long long, std::string> text_of;
  for (auto& row : agents::chunks_by_id(best)) text_of[row.id] = std::move(row.text);
  std::vector<std::string> out;
  for (long long id : best)
    if (auto it = text_of.find(id); it != text_of.end()) out.push_back(std::move(it->second));
  return out;
}

std::vector<std::string> _retrieve_direct(long long agent_id, const std::string& query, int top_k) {
  return bm25_rank(query, agents::chunk_texts(agent_id), top_k);
}

namespace {

using json = nlohmann::json;

constexpr double k_temperature = 0.3;
constexpr int k_history = 8;
constexpr int k_default_tokens = 600;
// A model's answer is a few kilobytes; anything far larger is refused, not held.
constexpr size_t k_max_answer_bytes = 8 * 1024 * 1024;

const char* const k_default_prompt =
    "Voce e um assistente de atendimento. Responda APENAS com base no contexto abaixo. "
    "Se a resposta nao estiver no contexto, diga exatamente: 'Nao tenho informacoes sobre isso. "
    "Vou acionar um especialista.' Nunca invente dados, precos, prazos ou informacoes que nao "
    "estejam no contexto. Seja conciso e direto. Responda em portugues.";

// Read on first use and kept: the process loaded its .env before anything runs.
struct Settings {
  std::string anthropic_key, openai_key, groq_key, openrouter_key, ollama_model, provider;
};

const Settings& settings() {
  static const Settings s{core::env("ANTHROPIC_API_KEY"), core::env("OPENAI_API_KEY"),
                          core::env("GROQ_API_KEY"),      core::env("OPENROUTER_API_KEY"),
                          core::env("OLLAMA_MODEL", "tinyllama"), core::env("AGENT_PROVIDER", "ollama")};
  return s;
}

json message_list(const std::string& system, const std::vector<Message>& messages, bool with_system) {
  json out = json::array();
  if (with_system) out.push_back({{"role", "system"}, {"content", system}});
  for (const auto& m : messages) out.push_back({{"role", m.role}, {"content", m.content}});
  return out;
}

std::optional<json> post_json(const std::string& url, const json& body, const Headers& headers,
                              int timeout_s = 60) {
  auto text = _post(url, body.dump(), headers, timeout_s);
  if (!text) return std::nullopt;
  return json::parse(*text);
}

// The string at the pointer, or nothing when the answer has another shape.
std::optional<std::string> text_at(const json& answer, const char* pointer) {
  const json::json_pointer ptr(pointer);
  if (!answer.contains(ptr) || !answer.at(ptr).is_string()) return std::nullopt;
  return answer.at(ptr).get<std::string>();
}

// Fails loudly when the list the text is read from came back empty, so that callers log it.
void require_items(const json& answer, const char* field) {
  if (answer.is_object() && answer.contains(field) && answer[field].is_array() && answer[field].empty())
    throw std::runtime_error(std::string("resposta do modelo sem itens em '") + field + "'");
}

// Groq, OpenAI and OpenRouter share the request and the answer's shape.
std::optional<std::string> chat_completions(const std::string& url, Headers headers, const std::string& model,
                                            const std::string& system, const std::vector<Message>& messages,
                                            int max_tokens, const std::string& key) {
  if (key.empty()) return std::nullopt;
  headers.insert(headers.begin(), {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + key}});
  const json body = {{"model", model},
                     {"messages", message_list(system, messages, true)},
                     {"max_tokens", max_tokens},
                     {"temperature", k_temperature}};
  auto answer = post_json(url, body, headers);
  if (!answer) return std::nullopt;
  require_items(*answer, "choices");
  return text_at(*answer, "/choices/0/message/content");
}

std::string or_default(const std::string& value, const std::string& fallback) {
  return value.empty() ? fallback : value;
}

}  // namespace

std::optional<std::string> _post(const std::string& url, const std::string& body, const Headers& headers,
                                 int timeout_s) {
  try {
    core::http::Request req;
    req.method = "POST";
    req.url = url;
    req.headers = headers;
    req.body = body;
    req.timeout_ms = static_cast<long>(timeout_s) * 1000;
    req.max_body_bytes = k_max_answer_bytes;
    const auto res = core::http::send(req);
    if (!res.error.empty()) {
      core::log("[agent] request erro: " + res.error);
      return std::nullopt;
    }
    if (res.status < 200 || res.status >= 300) {
      // Providers quote a refused key back; the key and its header never reach the log.
      std::vector<std::string> secrets;
      for (const auto& [name, value] : headers) {
        const std::string n = core::ascii_lower(name);
        if (n != "authorization" && n != "x-api-key") continue;
        secrets.push_back(value);
        if (core::starts_with(value, "Bearer ")) secrets.push_back(value.substr(7));
      }
      core::log("[agent] HTTP " + std::to_string(res.status) + ": " + core::excerpt(res.body, secrets, 200));
      return std::nullopt;
    }
    if (!json::accept(res.body)) {
      core::log("[agent] request erro: a resposta não é JSON");
      return std::nullopt;
    }
    return res.body;
  } catch (const std::exception& e) {
    core::log(std::string("[agent] request erro: ") + e.what());
    return std::nullopt;
  }
}

std::optional<std::string> _ollama(const std::string& model, const std::string& system,
                                   const std::vector<Message>& messages, int max_tokens) {
  const json body = {{"model", or_default(model, settings().ollama_model)},
                     {"messages", message_list(system, messages, true)},
                     {"stream", false},
                     {"options", {{"num_predict", max_tokens}, {"temperature", k_temperature}}}};
  const std::string base = core::http::base_url("OLLAMA_URL", "http://127.0.0.1:11434");
  auto answer = post_json(base + "/api/chat", body, {{"Content-Type", "application/json"}}, 120);
  if (!answer) return std::nullopt;
  return text_at(*answer, "/message/content");
}

std::optional<std::string> _claude(const std::string& model, const std::string& system,
                                   const std::vector<Message>& messages, int max_tokens, const std::string& key) {
  const std::string k = or_default(key, settings().anthropic_key);
  if (k.empty()) return std::nullopt;
  const json body = {{"model", model},
                     {"max_tokens", max_tokens},
                     {"system", system},
                     {"messages", message_list(system, messages, false)}};
  const std::string base = core::http::base_url("ANTHROPIC_BASE_URL", "https://api.anthropic.com");
  auto answer = post_json(base + "/v1/messages", body,
                          {{"Content-Type", "application/json"}, {"x-api-key", k}, {"anthropic-version", "2023-06-01"}});
  if (!answer) return std::nullopt;
  require_items(*answer, "content");
  return text_at(*answer, "/content/0/text");
}

std::optional<std::string> _groq(const std::string& model, const std::string& system,
                                 const std::vector<Message>& messages, int max_tokens, const std::string& key) {
  return chat_completions(core::http::base_url("GROQ_BASE_URL", "https://api.groq.com") + "/openai/v1/chat/completions",
                          {}, or_default(model, "llama-3.1-8b-instant"), system, messages, max_tokens,
                          or_default(key, settings().groq_key));
}

std::optional<std::string> _openai(const std::string& model, const std::string& system,
                                   const std::vector<Message>& messages, int max_tokens, const std::string& key) {
  return chat_completions(core::http::base_url("OPENAI_BASE_URL", "https://api.openai.com") + "/v1/chat/completions",
                          {}, or_default(model, "gpt-4o-mini"), system, messages, max_tokens,
                          or_default(key, settings().openai_key));
}

std::optional<std::string> _openrouter(const std::string& model, const std::string& system,
                                       const std::vector<Message>& messages, int max_tokens, const std::string& key) {
  Headers extra;
  const std::string site = core::env("BRENVO_SITE_URL");
  if (!site.empty()) extra.emplace_back("HTTP-Referer", site);
  extra.emplace_back("X-Title", "Brenvo");
  return chat_completions(
      core::http::base_url("OPENROUTER_BASE_URL", "https://openrouter.ai") + "/api/v1/chat/completions", extra,
      or_default(model, "meta-llama/llama-3.1-8b-instruct"), system, messages, max_tokens,
      or_default(key, settings().openrouter_key));
}

std::optional<std::string> _llm(const std::string& model, const std::string& system,
                                const std::vector<Message>& messages, int max_tokens, const std::string& provider,
                                const std::string& key) {
  const std::string p = core::ascii_lower(or_default(provider, settings().provider));
  if (p == "ollama") return _ollama(or_default(model, settings().ollama_model), system, messages, max_tokens);
  if (p == "groq") return _groq(model, system, messages, max_tokens, key);
  if (p == "claude") return _claude(model, system, messages, max_tokens, key);
  if (p == "openai") return _openai(model, system, messages, max_tokens, key);
  if (p == "openrouter") return _openrouter(model, system, messages, max_tokens, key);
  return std::nullopt;
}

std::optional<std::string> responder(long long agent_id, const std::string& question,
                                     const std::vector<Message>& history) {
  const Agent agent = get_agent(agent_id);
  if (agent.id == 0 || !agent.active) return std::nullopt;
  const auto chunks = retrieve(agent_id, question, 5);
  if (chunks.empty()) {
    if (agent.fallback_msg.empty()) return std::nullopt;
    return agent.fallback_msg;
  }
  std::string context;
  for (size_t i = 0; i < chunks.size(); ++i) context += (i ? "\n\n---\n\n" : "") + chunks[i];

  const size_t from = history.size() > k_history ? history.size() - k_history : 0;
  std::vector<Message> messages(history.begin() + static_cast<std::ptrdiff_t>(from), history.end());
  messages.push_back({"user", "[CONTEXTO]\n" + context + "\n\n[PERGUNTA DO CLIENTE]\n" + question});

  const int max_tokens = agent.max_tokens > 0 ? static_cast<int>(agent.max_tokens) : k_default_tokens;
  return _llm(or_default(agent.model, settings().ollama_model), or_default(agent.system_prompt, k_default_prompt),
              messages, max_tokens, or_default(agent.provider, settings().provider), agent.llm_api_key);
}

const char* default_system_prompt() { return k_default_prompt; }
std::string default_model() { return settings().ollama_model; }

}  // namespace crm_agent
