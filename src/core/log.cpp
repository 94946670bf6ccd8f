/*
 * Writes whole lines to standard output and standard error under one shared mutex, so lines from
 * concurrent callers do not mix, and shortens secrets for display.
 */
#include "core/log.h"

#include <cstdio>
#include <mutex>

namespace core {
namespace {
std::mutex g_log_mutex;
}

void log(const std::string& line) {
  std::lock_guard lock(g_log_mutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void log_err(const std::string& line) {
  std::lock_guard lock(g_log_mutex);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

std::string tail6(const std::string& secret) {
  if (secret.empty()) return "";
  // For a shorter text the subtraction below would wrap around.
  if (secret.size() <= 6) return "…" + secret;
  return "…" + secret.substr(secret.size() - 6);
}

}  // namespace core
