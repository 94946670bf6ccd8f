/*
 * Takes the present from one replaceable source and writes moments as text, in UTC or in the
 * process's zone. Whatever needs the current time goes through now(), so a substituted clock
 * reaches it too; that substitute is the state kept here, under a mutex. Stored texts go the other
 * way: they are checked strictly, split into calendar fields and written again with the zone's
 * offset.
 */
#include "core/clock.h"

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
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
  // The replacement runs with the lock held, so it must not call now() or set_clock_for_tests
  // itself: the mutex is not recursive.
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

namespace {

// "YYYY-MM-DD HH:MM:SS" or "YYYY-MM-DDTHH:MM:SS", with a "Z" when `zulu`; nothing else.
bool read_time_text(const std::string& s, std::tm& tm, bool zulu) {
  // The length is tested first, so the fixed positions read below are always inside the text.
  const size_t n = zulu ? 20 : 19;
  if (s.size() != n || (zulu && s[19] != 'Z') || s[4] != '-' || s[7] != '-' || (s[10] != ' ' && s[10] != 'T') ||
      s[13] != ':' || s[16] != ':')
    return false;
  // With digits proven here, std::stoi below cannot throw, nor accept a sign or a blank.
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18})
    if (s[i] < '0' || s[i] > '9') return false;
  auto num = [&](size_t at, size_t len) { return std::stoi(s.substr(at, len)); };
  tm = {};
  tm.tm_year = num(0, 4) - 1900;
  tm.tm_mon = num(5, 2) - 1;
  tm.tm_mday = num(8, 2);
  tm.tm_hour = num(11, 2);
  tm.tm_min = num(14, 2);
  tm.tm_sec = num(17, 2);
  // The day is held to 31 whatever the month, and second 60 passes as a leap second.
  return tm.tm_mon >= 0 && tm.tm_mon < 12 && tm.tm_mday >= 1 && tm.tm_mday <= 31 && tm.tm_hour < 24 &&
         tm.tm_min < 60 && tm.tm_sec < 61;
}

// The sign is taken off before dividing, or both parts would carry it: -12600 seconds is -210
// minutes, then 210 / 60 and 210 % 60 give "-03:30".
std::string offset_text(long gmtoff) {
  const long minutes = gmtoff / 60;
  const long a = minutes < 0 ? -minutes : minutes;
  return fmt::format("{}{:02d}:{:02d}", minutes < 0 ? '-' : '+', a / 60, a % 60);
}

std::string zone_from_tz(const char* tz) {
  std::string z = tz ? tz : "";
  if (!z.empty() && z[0] == ':') z.erase(0, 1);
  // A name of the zone database, not a rule such as "BRT3" or a path.
  if (z.empty() || z[0] == '/' || z.find("..") != std::string::npos || z.find('/') == std::string::npos) return "";
  return z;
}

}  // namespace

std::string zone_name() {
  // A TZ that is set decides alone: when it holds no zone name the answer is empty, and the
  // system's files are not consulted.
  if (const char* tz = std::getenv("TZ")) return zone_from_tz(tz);
  std::error_code ec;
  const std::string link = std::filesystem::read_symlink("/etc/localtime", ec).string();
  if (!ec) {
    const auto at = link.find("zoneinfo/");
    // 9 is the length of "zoneinfo/", so "/usr/share/zoneinfo/America/Sao_Paulo" leaves
    // "America/Sao_Paulo".
    if (at != std::string::npos) return zone_from_tz(link.c_str() + at + 9);
  }
  std::ifstream in("/etc/timezone");
  std::string line;
  if (std::getline(in, line)) return zone_from_tz(line.c_str());
  return "";
}

int utc_offset_minutes(Clock::time_point tp) {
  std::time_t t = Clock::to_time_t(tp);
  std::tm tm{};
  localtime_r(&t, &tm);
  return static_cast<int>(tm.tm_gmtoff / 60);
}

std::string local_text_with_offset(const std::string& local) {
  std::tm tm{};
  if (!read_time_text(local, tm, false)) return local;
  // -1 lets mktime work out whether summer time applies; 0 would declare standard time and could
  // give the wrong offset.
  tm.tm_isdst = -1;
  std::tm copy = tm;
  if (std::mktime(&copy) == -1) return local;
  // Date and time are copied from the given text and only the offset comes from mktime, so the
  // written hour never shifts.
  return local.substr(0, 10) + "T" + local.substr(11, 8) + offset_text(copy.tm_gmtoff);
}

std::string utc_text_with_offset(const std::string& utc) {
  std::tm tm{};
  if (!read_time_text(utc, tm, false) && !read_time_text(utc, tm, true)) return utc;
  // timegm reads the fields as UTC; mktime would take them as local. In a zone at -03:00,
  // "2025-01-05 14:30:00" becomes "2025-01-05T11:30:00-03:00".
  const std::time_t t = timegm(&tm);
  std::tm local{};
  localtime_r(&t, &local);
  return format_tm(local, "%Y-%m-%dT%H:%M:%S") + offset_text(local.tm_gmtoff);
}

}  // namespace core
