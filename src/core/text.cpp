#include "core/text.h"

#include <cerrno>
#include <cstdlib>

#include <unicode/casemap.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ucasemap.h>
#include <unicode/utf8.h>

namespace core {

std::string trim(const std::string& s) {
  const char* ws = " \t\r\n\f\v";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

std::string ascii_lower(const std::string& s) {
  std::string out = s;
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

namespace {

using CaseFn = int32_t (*)(const UCaseMap*, char*, int32_t, const char*, int32_t, UErrorCode*);

std::string convert_case(const std::string& s, CaseFn fn, std::string (*fallback)(const std::string&)) {
  if (!is_valid_utf8(s)) return fallback(s);
  UErrorCode status = U_ZERO_ERROR;
  UCaseMap* map = ucasemap_open("", 0, &status);
  if (U_FAILURE(status)) return fallback(s);
  std::string out(s.size() * 3 + 16, '\0');
  status = U_ZERO_ERROR;
  int32_t n = fn(map, out.data(), static_cast<int32_t>(out.size()), s.data(), static_cast<int32_t>(s.size()), &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    out.resize(static_cast<size_t>(n) + 1);
    status = U_ZERO_ERROR;
    n = fn(map, out.data(), static_cast<int32_t>(out.size()), s.data(), static_cast<int32_t>(s.size()), &status);
  }
  ucasemap_close(map);
  if (U_FAILURE(status)) return fallback(s);
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string ascii_upper(const std::string& s) {
  std::string out = s;
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

}  // namespace

namespace {

// ASCII and the Latin-1 letters (the accents of Portuguese) without ICU, which costs ten
// times more; false, with `out` unfinished, for any other character.
bool latin_lower(const std::string& s, std::string& out) {
  out.resize(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : static_cast<char>(c);
      continue;
    }
    if (c != 0xC3 || i + 1 >= s.size()) return false;
    const auto d = static_cast<unsigned char>(s[i + 1]);
    if (d < 0x80 || d > 0xBF) return false;
    out[i] = static_cast<char>(c);
    // À–Þ (but ×) become à–þ; ß and the lower-case letters stay.
    out[i + 1] = static_cast<char>(d >= 0x80 && d <= 0x9E && d != 0x97 ? d + 0x20 : d);
    ++i;
  }
  return true;
}

}  // namespace

std::string unicode_lower(const std::string& s) {
  std::string out;
  if (latin_lower(s, out)) return out;
  return convert_case(s, ucasemap_utf8ToLower, ascii_lower);
}

std::string unicode_upper(const std::string& s) { return convert_case(s, ucasemap_utf8ToUpper, ascii_upper); }

std::string search_fold(const std::string& s) {
  if (!is_valid_utf8(s)) return ascii_lower(s);
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
  if (U_FAILURE(status)) return unicode_lower(s);
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(s);
  // Full folding can turn one letter into two: "ß" becomes "ss", so "Straße" and "STRASSE" fold
  // alike.
  u.foldCase();
  icu::UnicodeString decomposed = nfd->normalize(u, status);
  if (U_FAILURE(status)) return unicode_lower(s);
  // Decomposition puts every accent in a mark of its own, which is then dropped.
  icu::UnicodeString bare;
  for (int32_t i = 0; i < decomposed.length();) {
    const UChar32 ch = decomposed.char32At(i);
    if (u_charType(ch) != U_NON_SPACING_MARK) bare.append(ch);
    // Characters above U+FFFF take two UTF-16 units, so the step follows the character.
    i += U16_LENGTH(ch);
  }
  std::string out;
  bare.toUTF8String(out);
  return out;
}

std::string digits_only(const std::string& s) {
  std::string out;
  for (char c : s)
    if (c >= '0' && c <= '9') out += c;
  return out;
}

bool is_valid_utf8(const std::string& s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  int32_t len = static_cast<int32_t>(s.size());
  int32_t i = 0;
  while (i < len) {
    UChar32 c;
    U8_NEXT(p, i, len, c);
    if (c < 0) return false;
  }
  return true;
}

// Answers one piece more than there are separators, empty ones included: "a,,b" gives "a", "" and
// "b", and an empty string gives one empty piece.
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t pos = s.find(sep, start);
    if (pos == std::string::npos) {
      out.push_back(s.substr(start));
      break;
    }
    out.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
  return out;
}

bool starts_with(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

std::string utf8_truncate(const std::string& s, size_t max_chars) {
  size_t count = 0, i = 0;
  while (i < s.size()) {
    if (count == max_chars) return s.substr(0, i);
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length of the sequence; a stray byte counts as one character. For
    // "ação" cut to 2, the steps are 1 and 2 bytes, so the cut falls at byte 3, after "aç".
    size_t step = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    i += step;
    ++count;
  }
  return s;
}

bool parse_long(const std::string& s, long long& out) {
  // Twenty characters hold the longest value, "-9223372036854775808". Longer input is refused even
  // if it is only zero-padded, and `out` is left untouched on every failure.
  if (s.empty() || s.size() > 20) return false;
  size_t i = (s[0] == '-' || s[0] == '+') ? 1 : 0;
  if (i == s.size()) return false;
  for (size_t j = i; j < s.size(); ++j)
    if (s[j] < '0' || s[j] > '9') return false;
  // strtoll sets errno on overflow but does not clear it on success.
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(s.c_str(), &end, 10);
  if (errno == ERANGE || *end) return false;
  out = v;
  return true;
}

}  // namespace core
