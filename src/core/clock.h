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

// The installation's one time zone is the process's (TZ, else the system's). Times go to
// the pages with their offset, so every page shows that clock whatever the browser's zone.
// The zone's name ("America/Sao_Paulo") when it can be told, else empty.
std::string zone_name();
// Minutes east of UTC of the zone at that moment (-180 for São Paulo).
int utc_offset_minutes(Clock::time_point tp);
// A stored local time "YYYY-MM-DD HH:MM:SS" (or with a T) as ISO 8601 with the zone's
// offset at that time: "2025-01-05T11:30:00-03:00". Any other text comes back unchanged.
std::string local_text_with_offset(const std::string& local);
// A stored UTC time "YYYY-MM-DD HH:MM:SS" (or "…T…Z") as the same moment in the zone,
// with its offset. Any other text comes back unchanged.
std::string utc_text_with_offset(const std::string& utc);

}  // namespace core
