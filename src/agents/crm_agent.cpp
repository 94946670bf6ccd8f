#include "agents/crm_agent.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <stdexcept>
#include <utility>

#include <pcre2.h>

#include "core/text.h"

namespace crm_agent {
namespace {

constexpr double k_k1 = 1.5;
constexpr double k_b = 0.75;

// A pattern compiled once for the life of the process (matching on it is thread-safe).
// Invalid UTF-8 is matched around rather than refused, since questions come from outside.
class Pattern {
 public:
  explicit Pattern(const char* pattern) {
    int err = 0;
    PCRE2_SIZE at = 0;
    m_code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED,
                           PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &err, &at, nullptr);
    if (m_code == nullptr) throw std::logic_error("padrão inválido");
    pcre2_jit_compile(m_code, PCRE2_JIT_COMPLETE);
  }
  ~Pattern() { pcre2_code_free(m_code); }
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;

  // The [start, end) byte spans of every match, in order. The patterns used here never
  // match the empty string, so each search starts where the last match ended.
  std::vector<std::pair<size_t, size_t>> spans(const std::string& s) const {
    std::vector<std::pair<size_t, size_t>> out;
    std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> md(
        pcre2_match_data_create_from_pattern(m_code, nullptr), &pcre2_match_data_free);
    const auto* subject = reinterpret_cast<PCRE2_SPTR>(s.data());
    size_t offset = 0;
    while (offset < s.size()) {
      int rc = pcre2_match(m_code, subject, s.size(), offset, 0, md.get(), nullptr);
      if (rc < 0) break;
      const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.get());
      if (ov[1] <= ov[0]) break;
      out.emplace_back(ov[0], ov[1]);
      offset = ov[1];
    }
    return out;
  }

 private:
  pcre2_code* m_code = nullptr;
};

const Pattern& word_chars() {
  static const Pattern p(R"(\w+)");
  return p;
}

// Runs of anything but Unicode white space.
const Pattern& non_blank() {
  static const Pattern p(R"(\S+)");
  return p;
}

std::vector<std::string> words_of(const std::string& text) {
  std::vector<std::string> out;
  for (auto [b, e] : non_blank().spans(text)) out.push_back(text.substr(b, e - b));
  return out;
}

// The text without Unicode white space at either end.
std::string trim_unicode(const std::string& text) {
  auto spans = non_blank().spans(text);
  if (spans.empty()) return "";
  return text.substr(spans.front().first, spans.back().second - spans.front().first);
}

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
  const auto words = words_of(text);
  const size_t step = static_cast<size_t>(std::max(1, size - overlap));
  const size_t width = static_cast<size_t>(std::max(0, size));
  std::vector<std::string> out;
  for (size_t start = 0; start < words.size(); start += step) {
    const size_t end = std::min(words.size(), start + width);
    std::string window;
    for (size_t i = start; i < end; ++i) {
      if (i > start) window += ' ';
      window += words[i];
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
      const double f = it->second;
      const double d = df[t];
      const double idf = std::log((n - d + 0.5) / (d + 0.5) + 1);
      score += idf * f * (k_k1 + 1) / (f + k_k1 * (1 - k_b + k_b * dl / avgdl));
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

long long add_document(long long agent_id, const std::string& filename, const std::string& content) {
  if (!core::is_valid_utf8(content)) throw std::invalid_argument("O documento não é um texto UTF-8 válido.");
  const std::string trimmed = trim_unicode(content);
  if (trimmed.empty()) return 0;
  return agents::insert_document(agent_id, filename, trimmed, code_points(trimmed), chunk_text(trimmed));
}

void delete_document(long long doc_id) { agents::delete_document(doc_id); }

Agent get_agent(long long agent_id) { return agents::find_agent(agent_id).value_or(Agent{}); }

std::vector<std::string> retrieve(long long agent_id, const std::string& query, int top_k) {
  return bm25_rank(query, agents::chunk_texts(agent_id), top_k);
}

}  // namespace crm_agent
