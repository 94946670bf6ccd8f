/*
 * Compiles a pattern once and runs it over byte strings. all() and replace() walk the pairs that
 * spans() collects, while search() asks PCRE2 directly, because it needs no positions. The
 * compiled code is only read after construction, and match state lives in a block per call or per
 * thread, so threads can share one object.
 */
#include "core/regex.h"

#include <memory>
#include <stdexcept>

#include <pcre2.h>

namespace core {

Regex::Regex(const char* pattern, bool caseless) {
  int err = 0;
  PCRE2_SIZE at = 0;
  uint32_t flags = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF;
  if (caseless) flags |= PCRE2_CASELESS;
  m_code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED, flags, &err, &at, nullptr);
  if (m_code == nullptr) throw std::logic_error("padrão inválido");
  pcre2_jit_compile(m_code, PCRE2_JIT_COMPLETE);
}

Regex::~Regex() { pcre2_code_free(m_code); }

std::vector<std::pair<size_t, size_t>> Regex::spans(const std::string& s, size_t offset, size_t limit) const {
  std::vector<std::pair<size_t, size_t>> out;
  std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> md(
      pcre2_match_data_create_from_pattern(m_code, nullptr), &pcre2_match_data_free);
  const auto* subject = reinterpret_cast<PCRE2_SPTR>(s.data());
  while (offset <= s.size() && out.size() < limit) {
    int rc = pcre2_match(m_code, subject, s.size(), offset, 0, md.get(), nullptr);
    if (rc < 0) break;
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.get());
    // An empty match would leave `offset` in place and loop forever: `a*` on "baa" matches empty
    // at 0 and yields no spans.
    if (ov[1] <= ov[0]) break;
    out.emplace_back(ov[0], ov[1]);
    // The next match still gets the whole subject, so \b and lookbehind see the text before
    // `offset`.
    offset = ov[1];
  }
  return out;
}

bool Regex::search(const std::string& s) const {
  // Whether it matches needs only the whole match's pair: one block per thread serves every
  // pattern, instead of an allocation per call.
  thread_local std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> md(
      pcre2_match_data_create(1, nullptr), &pcre2_match_data_free);
  return pcre2_match(m_code, reinterpret_cast<PCRE2_SPTR>(s.data()), s.size(), 0, 0, md.get(), nullptr) >= 0;
}

std::vector<std::string> Regex::all(const std::string& s) const {
  std::vector<std::string> out;
  for (auto [a, b] : spans(s)) out.push_back(s.substr(a, b - a));
  return out;
}

std::string Regex::replace(const std::string& s, const std::string& with) const {
  std::string out;
  size_t last = 0;
  for (auto [a, b] : spans(s)) {
    // With `\d` and "#", "a1b2" has spans 1-2 and 3-4 and becomes "a#b#".
    out.append(s, last, a - last);
    out += with;
    last = b;
  }
  out.append(s, last, std::string::npos);
  return out;
}

}  // namespace core
