// The calendar's pure parts: the dates it accepts, the PKCE pair and the pending
// connections with the clock substituted.
#include <gtest/gtest.h>

#include "calendar/calendar.h"
#include "core/clock.h"

namespace {

// The accepted forms are a bare date, or a date, T and a time with optional seconds and an
// optional Z or signed hh:mm offset. Calendar and clock ranges are checked too: 2024-02-29 passes
// while 2025-02-29 fails, and trailing text after a complete offset is refused.
TEST(CalendarDates, OnlyRealDatesInTheAcceptedForms) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"2025-03-10", true},
      {"2024-02-29", true},
      {"2025-03-10T10:00", true},
      {"2025-03-10T10:00:59", true},
      {"2025-03-10T10:00Z", true},
      {"2025-03-10T10:00:00-03:00", true},
      {"2025-03-10T23:59+05:30", true},
      {"2025-02-29", false},
      {"2025-02-30", false},
      {"2025-13-01", false},
      {"2025-03-10T25:61", false},
      {"2025-03-10T10:60", false},
      {"2025-03-10T10:00:00.123Z", false},
      {"2025-03-10 10:00", false},
      {"99999-01-01", false},
      {"amanhã", false},
      {"", false},
      {"2025-03-10T10:00+3", false},
      {"2025-03-10T10:00-03:00x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(calendar::parse_when(c.text).has_value(), c.ok) << c.text;
}

TEST(CalendarDates, InstantsReadNaiveTimesInSaoPaulo) {
  // The optional is dereferenced unchecked, so each literal passed here must be one that
  // parse_when accepts.
  const auto at = [](const char* t) { return calendar::instant_of(*calendar::parse_when(t)); };
  // A time without an offset is read at -03:00, which makes 10:00 the same instant as 13:00Z.
  EXPECT_EQ(at("2025-03-10T10:00"), at("2025-03-10T13:00Z"));
  EXPECT_EQ(at("2025-03-10T10:00-03:00"), at("2025-03-10T10:00"));
  EXPECT_EQ(at("2025-03-10"), at("2025-03-10T00:00:00"));
  // Normalizing adds missing seconds but keeps the offset as written: none stays none, and Z is
  // not converted.
  EXPECT_EQ(calendar::full_date_time("2025-03-10T10:00"), "2025-03-10T10:00:00");
  EXPECT_EQ(calendar::full_date_time("2025-03-10T10:00Z"), "2025-03-10T10:00:00Z");
  EXPECT_EQ(calendar::full_date_time("2025-03-10T10:00-03:00"), "2025-03-10T10:00:00-03:00");
  EXPECT_EQ(calendar::full_date_time("2025-03-10T10:00:05"), "2025-03-10T10:00:05");
  EXPECT_EQ(calendar::next_day("2024-02-28"), "2024-02-29");
  EXPECT_EQ(calendar::next_day("2025-12-31"), "2026-01-01");
}

TEST(CalendarPkce, VerifierAndChallenge) {
  const std::string v = calendar::make_verifier();
  // 64 bytes are 512 bits, which at 6 bits a character need 86 characters of base64url without
  // padding.
  EXPECT_EQ(v.size(), 86u);
  EXPECT_EQ(v.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);
  EXPECT_NE(v, calendar::make_verifier());
  // The example pair of RFC 7636, appendix B.
  EXPECT_EQ(calendar::s256_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

class Pending : public ::testing::Test {
 protected:
  void SetUp() override {
    now = core::Clock::now();
    // The lambda reads the member at each call, so a test moves time by assigning to now.
    core::set_clock_for_tests([this] { return now; });
  }
  void TearDown() override {
    // Age every entry out so that the next test starts with an empty map.
    now += std::chrono::hours(1);
    // The put must run while the substituted clock is still installed, since the added hour is
    // what makes the entries old.
    calendar::_pending_put(0, "", "");
    // The clock lambda holds a pointer to this fixture and must be gone before the fixture is
    // destroyed.
    core::set_clock_for_tests({});
  }
  core::Clock::time_point now;
};

TEST_F(Pending, AnEntryIsTakenOnceAndOnlyWithinItsTime) {
  const std::string s = calendar::_pending_put(7, "verificador", "http://cb");
  auto p = calendar::_pending_take(s);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->user_id, 7);
  EXPECT_EQ(p->verifier, "verificador");
  EXPECT_FALSE(calendar::_pending_take(s)) << "used up";

  const std::string fresh = calendar::_pending_put(7, "v", "");
  const std::string stale = calendar::_pending_put(8, "v", "");
  // Both entries are now one second past their time. Taking the stale one must leave the other in
  // place, because it is taken later.
  now += std::chrono::seconds(calendar::k_pending_ttl_s + 1);
  EXPECT_FALSE(calendar::_pending_take(stale)) << "stale even though no connection purged it";
  // Two seconds back puts the remaining entry at one second under its limit, so it is valid again.
  now -= std::chrono::seconds(2);
  EXPECT_TRUE(calendar::_pending_take(fresh));
}

TEST_F(Pending, AUserKeepsAtMostFiveAndOldOnesArePurged) {
  std::vector<std::string> states;
  // Eight puts against a cap of five leave states[3] to states[7]; the one-second gaps give the
  // entries a clear age order.
  for (int i = 0; i < 8; ++i) {
    states.push_back(calendar::_pending_put(9, "v", ""));
    now += std::chrono::seconds(1);
  }
  // The cap counts per user, so this entry adds to the five of user 9 and the total is six.
  calendar::_pending_put(10, "v", "");
  EXPECT_EQ(calendar::_pending_size(), calendar::k_pending_per_user + 1);
  EXPECT_FALSE(calendar::_pending_take(states[0])) << "the oldest went first";
  EXPECT_TRUE(calendar::_pending_take(states[7]));
  now += std::chrono::seconds(calendar::k_pending_ttl_s + 10);
  // All six earlier entries are past their time here, and the put itself purges them, leaving its
  // own.
  calendar::_pending_put(11, "v", "");
  EXPECT_EQ(calendar::_pending_size(), 1u);
}

}  // namespace
