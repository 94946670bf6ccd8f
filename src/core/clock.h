// The program's one clock: every "now" reads it, so that tests can substitute it.
#pragma once
#include <chrono>
#include <functional>
#include <string>

namespace core {

using Clock = std::chrono::system_clock;

// The current time (the system clock unless a test replaced it).
Clock::time_point now();
// Replaces the clock for tests; an empty function restores the system clock.
void set_clock_for_tests(std::function<Clock::time_point()> fn);

// Unix time in whole seconds.
long long unix_now();
// UTC "YYYY-MM-DD HH:MM:SS", as SQLite's datetime('now').
std::string utc_sql_now();
// Local "YYYY-MM-DD HH:MM:SS", as the message rows are written.
std::string local_sql_now();
// Local time in ISO 8601 with the letter T and microseconds: "2025-01-05T11:30:00.123456".
std::string local_iso_now();
// The same form for any moment.
std::string local_iso(Clock::time_point tp);
// UTC ISO to the second with the offset: "2025-01-05T14:30:00+00:00".
std::string utc_iso_now();

}  // namespace core
