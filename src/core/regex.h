// Unicode regular expressions (PCRE2): letters, digits and word boundaries take accented
// letters as letters; invalid UTF-8 is matched around rather than refused.
#pragma once
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

struct pcre2_real_code_8;

namespace core {

// A pattern compiled once (usually a function-local static); matching is thread-safe.
class Regex {
 public:
  // Throws std::logic_error for an invalid pattern (a programming error).
  explicit Regex(const char* pattern, bool caseless = false);
  ~Regex();
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  // The [start, end) byte spans of every match from `offset` on, in order, at most
  // `limit`. An empty match ends the search.
  std::vector<std::pair<size_t, size_t>> spans(const std::string& s, size_t offset = 0,
                                               size_t limit = static_cast<size_t>(-1)) const;
  // The matched texts, in order.
  std::vector<std::string> all(const std::string& s) const;
  // Whether the pattern matches anywhere; an empty match counts (as `^\s*$` on "").
  bool search(const std::string& s) const;
  // Every match replaced by `with` (taken literally).
  std::string replace(const std::string& s, const std::string& with) const;

 private:
  pcre2_real_code_8* m_code = nullptr;
};

}  // namespace core
