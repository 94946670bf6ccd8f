// Keeping secrets out of what people read: log lines and error messages that quote an
// outside service's answer.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

namespace core {

// The last six characters of a key: all of it that a log line or a message may show.
std::string key_tail(const std::string& key);

// An excerpt of an outside answer fit to show: every secret given (longer than six
// characters) replaced by "..." and its tail, before the cut, so that a cut cannot leave
// a secret's head showing; bytes that are not UTF-8 become "?" and line breaks and other
// control characters spaces, so the excerpt stays on one line; then cut to `max_chars`
// characters.
std::string excerpt(const std::string& text, const std::vector<std::string>& secrets, size_t max_chars);

}  // namespace core
