// Text helpers: trimming, digits, full Unicode case folding (ICU), UTF-8 checks.
#pragma once
#include <string>
#include <vector>

namespace core {

std::string trim(const std::string& s);           // removes ASCII and Unicode-agnostic blanks at both ends
std::string ascii_lower(const std::string& s);
// Full Unicode lower-casing ("NEGOCIAÇÃO" → "negociação"); invalid UTF-8 falls back to ASCII.
std::string unicode_lower(const std::string& s);
// Full Unicode upper-casing ("joão" → "JOÃO"); invalid UTF-8 falls back to ASCII.
std::string unicode_upper(const std::string& s);
// Case folded with the accents removed, for searching ("João ARAÚJO" → "joao araujo");
// invalid UTF-8 falls back to ASCII lower-casing. Safe from any thread.
std::string search_fold(const std::string& s);
std::string digits_only(const std::string& s);
bool is_valid_utf8(const std::string& s);
std::vector<std::string> split(const std::string& s, char sep);
bool starts_with(const std::string& s, const std::string& prefix);
// Cuts to at most `max_chars` code points, never in the middle of a UTF-8 sequence.
std::string utf8_truncate(const std::string& s, size_t max_chars);
// Parses a whole decimal number (optional sign); false for anything else.
bool parse_long(const std::string& s, long long& out);

}  // namespace core
