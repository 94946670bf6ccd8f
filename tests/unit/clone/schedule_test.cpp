// Whether the clone takes part: the business-hours window in the configured zone (with
// the fixed offsets when the zone is unknown) and the allowed-number spellings.
#include <gtest/gtest.h>

#include <ctime>

#include "clone/orchestration.h"

namespace {

// A UTC moment from its calendar fields.
core::Clock::time_point utc(int y, int mo, int d, int h, int mi) {
  // struct tm counts years from 1900 and months from 0, hence the two subtractions; tm{} leaves
  // the seconds at 0. timegm reads the fields as UTC whatever TZ says, where mktime would make the
  // cases depend on the host's zone.
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  return core::Clock::from_time_t(timegm(&tm));
}

TEST(Schedule, TheWindowTheDaysAndTheZone) {
  // `now` is in UTC and the window in the case's zone. 21:30 UTC is 17:30 in Manaus, inside
  // 08:00-18:00, but 18:30 at the −3 fallback, outside: the two rows together show which offset
  // was applied.
  struct Case {
    const char* name;
    const char* start;
    const char* end;
    const char* days;
    const char* zone;
    core::Clock::time_point now;
    bool inside;
  };
  // 2027-01-08 is a Friday; São Paulo is UTC−3 (no daylight saving since 2019).
  const Case cases[] = {
      {"defaults, Wednesday 10:00", "", "", "", "", utc(2027, 1, 6, 13, 0), true},
      {"defaults, Wednesday 18:00 is still in", "", "", "", "", utc(2027, 1, 6, 21, 0), true},
      {"defaults, Wednesday 18:01", "", "", "", "", utc(2027, 1, 6, 21, 1), false},
      {"defaults, Saturday 10:00", "", "", "", "", utc(2027, 1, 9, 13, 0), false},
      {"across midnight, Friday 23:00", "22:00", "06:00", "[5]", "America/Sao_Paulo", utc(2027, 1, 9, 2, 0), true},
      {"across midnight, Saturday 02:00", "22:00", "06:00", "[5]", "America/Sao_Paulo", utc(2027, 1, 9, 5, 0), false},
      {"a one-minute window, at 08:00", "08:00", "08:00", "[3]", "", utc(2027, 1, 6, 11, 0), true},
      {"a one-minute window, at 08:01", "08:00", "08:00", "[3]", "", utc(2027, 1, 6, 11, 1), false},
      {"Manaus is UTC−4", "08:00", "18:00", "[3]", "America/Manaus", utc(2027, 1, 6, 21, 30), true},
      {"an unknown zone falls back to −3", "08:00", "18:00", "[3]", "Marte/Olympus", utc(2027, 1, 6, 21, 30), false},
      {"garbage days count as Monday to Friday", "", "", "{nada", "", utc(2027, 1, 6, 13, 0), true},
      {"garbage days count as Monday to Friday (Sunday)", "", "", "{nada", "", utc(2027, 1, 10, 13, 0), false},
      {"a zone that is a path", "", "", "", "../../../etc/passwd", utc(2027, 1, 6, 13, 0), true},
  };
  // Days follow the local date of the moment itself. With [5], 02:00 UTC on the 9th is Friday
  // 23:00 and inside; 05:00 UTC is already Saturday 02:00 and outside, although that window opened
  // on Friday.
  for (const auto& c : cases) {
    clone_db::CloneConfig cfg;
    cfg.schedule_enabled = true;
    cfg.schedule_start = c.start;
    cfg.schedule_end = c.end;
    cfg.schedule_days = c.days;
    cfg.schedule_timezone = c.zone;
    EXPECT_EQ(clone_agent::_is_within_schedule(cfg, c.now), c.inside) << c.name;
  }
  // schedule_enabled keeps its default here. The moment is Sunday 00:00 at −3, outside the default
  // days and hours, so a true answer cannot come from the window.
  clone_db::CloneConfig off;
  EXPECT_TRUE(clone_agent::_is_within_schedule(off, utc(2027, 1, 10, 3, 0))) << "no schedule: always";
}

TEST(AllowedNumbers, EverySpellingOfOneNumberIsTheSame) {
  struct Case {
    const char* stored;
    const char* normal;
  };
  // Punctuation and the @ suffix go, a missing 55 is added, and the 9 after area code 62 is
  // dropped, which leaves 12 digits. The last case also has 13 digits but a 3 in that place, and
  // stays whole: length alone must not decide.
  for (const Case& c : {Case{"(62) 99112-5523", "556291125523"}, Case{"556291125523", "556291125523"},
                        Case{"5562991125523@s.whatsapp.net", "556291125523"}, Case{"6291125523", "556291125523"},
                        Case{"5511387654321", "5511387654321"}})
    EXPECT_EQ(clone_agent::_normalize_phone(c.stored), c.normal) << c.stored;
}

}  // namespace
