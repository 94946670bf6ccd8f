// One line per event, "[tag] message", safe to call from any thread.
#pragma once
#include <string>

namespace core {

// Prints one line to standard output and flushes it.
void log(const std::string& line);
// Prints one line to standard error.
void log_err(const std::string& line);
// The last six characters of a secret, for log lines ("…abc123"); empty stays empty.
std::string tail6(const std::string& secret);

}  // namespace core
