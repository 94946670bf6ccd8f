/*
 * Makes outside text fit to show in stages: shorten it, replace the secrets, clean the bytes, then
 * cut by characters. The order matters: cleaning first could alter a secret's bytes so that the
 * search misses it, and cutting first could leave part of one behind.
 */
#include "core/secrets.h"

#include <algorithm>

#include "core/text.h"

namespace core {
namespace {

// Length of the valid UTF-8 sequence starting at s[i], or 0.
size_t utf8_sequence(const std::string& s, size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  // The lead byte's high bits give the length: 0xC3 starts with 110, so two bytes. A stray
  // continuation byte gives 0.
  size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k)
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 0;
  // The bit patterns alone would admit overlong forms such as 0xC0 0x80.
  return is_valid_utf8(s.substr(i, n)) ? n : 0;
}

}  // namespace

std::string key_tail(const std::string& key) { return key.size() <= 6 ? key : key.substr(key.size() - 6); }

std::string excerpt(const std::string& text, const std::vector<std::string>& secrets, size_t max_chars) {
  // Only the head of a long answer can show; what is kept of it ends before any secret
  // that the cut would split.
  size_t longest = 0;
  for (const auto& secret : secrets) longest = std::max(longest, secret.size());
  // A UTF-8 character takes at most four bytes, hence the factor.
  const size_t keep = 4 * max_chars + 65536 + longest;
  std::string out = text.size() > keep ? text.substr(0, keep) : text;
  if (text.size() > keep)
    for (const auto& secret : secrets)
      for (size_t k = std::min(secret.size() - (secret.empty() ? 0 : 1), out.size()); k > 0; --k)
        if (out.compare(out.size() - k, k, secret, 0, k) == 0) {
          // The longest partial match is tried first: if the text ends in "abc" and the secret is
          // "abcdef", these three bytes go.
          out.resize(out.size() - k);
          break;
        }
  for (const auto& secret : secrets) {
    if (secret.size() <= 6) continue;
    const std::string shown = "..." + key_tail(secret);
    for (size_t at = out.find(secret); at != std::string::npos; at = out.find(secret, at + shown.size()))
      out.replace(at, secret.size(), shown);
  }
  std::string clean;
  clean.reserve(out.size());
  for (size_t i = 0; i < out.size();) {
    const size_t n = utf8_sequence(out, i);
    if (n == 0) {
      clean += '?';
      ++i;
      continue;
    }
    const auto b = static_cast<unsigned char>(out[i]);
    clean += (n == 1 && (b < 0x20 || b == 0x7F)) ? std::string(" ") : out.substr(i, n);
    i += n;
  }
  return utf8_truncate(clean, max_chars);
}

}  // namespace core
