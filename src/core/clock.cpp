#include "core/clock.h"

#include <ctime>
#include <mutex>

#include <fmt/format.h>

namespace core {
namespace {
std::mutex g_clock_mutex;
std::function<Clock::time_point()> g_clock;

std::string format_tm(const std::tm& t, const char* pattern) {
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, pattern, &t);
  return std::string(buf, n);
}
}  // namespace

Clock::time_point now() {
  std::lock_guard lock(g_clock_mutex);
  return g_clock ? g_clock() : Clock::now();
}

void set_clock_for_tests(std::function<Clock::time_point()> fn) {
  std::lock_guard lock(g_clock_mutex);
  g_clock = std::move(fn);
}

long long unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(now().time_since_epoch()).count();
}

std::string utc_sql_now() {
  std::time_t t = Clock::to_time_t(now());
  std::tm tm{};
  gmtime_r(&t, &tm);
  return format_tm(tm, "%Y-%m-%d %H:%M:%S");
}

std::string local_sql_now() {
  std::time_t t = Clock::to_time_t(now());
  std::tm tm{};
  localtime_r(&t, &tm);
  return format_tm(tm, "%Y-%m-%d %H:%M:%S");
}

std::string local_iso_now() { return local_iso(now()); }

std::string local_iso(Clock::time_point tp) {
  std::time_t t = Clock::to_time_t(tp);
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(tp.time_since_epoch()).count() % 1000000;
  if (us < 0) us += 1000000;
  std::tm tm{};
  localtime_r(&t, &tm);
  return format_tm(tm, "%Y-%m-%dT%H:%M:%S") + fmt::format(".{:06d}", us);
}

std::string utc_iso_now() {
  std::time_t t = Clock::to_time_t(now());
  std::tm tm{};
  gmtime_r(&t, &tm);
  return format_tm(tm, "%Y-%m-%dT%H:%M:%S") + "+00:00";
}

}  // namespace core
