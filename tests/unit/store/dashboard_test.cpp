// The dashboard's rounding, rates and finance rules (the SQL is covered by the
// integration tests against a real store).
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "store/dashboard.h"

namespace {

TEST(DashboardFormulas, RoundsToNearestWithTiesToEven) {
  // Exact ties go to the even neighbour: 12.5 gives 12 but 37.5 gives 38, and 0.25 gives 0.2.
  // Infinity and NaN become 0.
  struct Case {
    double v;
    int digits;
    double want;
  } cases[] = {
      {0.25, 1, 0.2},    {0.35, 1, 0.3} /* 0.35 is 0.34999… in binary */, {0.45, 1, 0.5} /* 0.450000…01 */,
      {2.5, 0, 2},       {3.5, 0, 4},    {-2.5, 0, -2},  {12.5, 0, 12},  {37.5, 0, 38},
      {28.571428, 1, 28.6}, {100.0, 1, 100.0}, {-0.04, 1, 0.0}, {1e300, 0, 1e300},
      {std::numeric_limits<double>::infinity(), 1, 0}, {std::nan(""), 1, 0},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(testing::Message() << k.v << " to " << k.digits);
    const double got = dashboard::round_even(k.v, k.digits);
    EXPECT_DOUBLE_EQ(got, k.want);
    // -0.0 equals 0 in a comparison, so only the sign bit reveals it; -0.04 rounded to one digit
    // is the case that could produce it.
    EXPECT_FALSE(std::signbit(got) && got == 0) << "never -0";
  }
  EXPECT_DOUBLE_EQ(dashboard::percent(1, 3), 33.3);
  EXPECT_DOUBLE_EQ(dashboard::percent(2, 3), 66.7);
  // A total of zero gives 0 instead of a division by zero.
  EXPECT_DOUBLE_EQ(dashboard::percent(5, 0), 0);
}

TEST(DashboardFormulas, FinanceRatiosAndValues) {
  // 250 / 100 is the ratio 2.5, and the gain of 150 over a cost of 100 is 150 percent.
  auto f = dashboard::finance_of(100, 250);
  EXPECT_DOUBLE_EQ(f.ratio_ltv_cac, 2.5);
  EXPECT_DOUBLE_EQ(f.roi_medio, 150);
  // A cost that cannot serve as a divisor is shown as 0, and both ratios follow it.
  for (double cac : {0.0, -10.0, std::nan(""), std::numeric_limits<double>::infinity()}) {
    f = dashboard::finance_of(cac, 250);
    EXPECT_DOUBLE_EQ(f.cac_value, 0);
    EXPECT_DOUBLE_EQ(f.ratio_ltv_cac, 0);
    EXPECT_DOUBLE_EQ(f.roi_medio, 0);
  }
  // Even the widest accepted spread stays finite.
  f = dashboard::finance_of(0.01, dashboard::k_max_finance_value);
  EXPECT_TRUE(std::isfinite(f.ratio_ltv_cac) && std::isfinite(f.roi_medio));

  // The dot groups thousands and the comma marks decimals, so "1,234.56" is refused below. Blank
  // text counts as 0, not as an error.
  EXPECT_DOUBLE_EQ(dashboard::finance_text("1.234,56").value(), 1234.56);
  EXPECT_DOUBLE_EQ(dashboard::finance_text(" R$ 99 ").value(), 99);
  EXPECT_DOUBLE_EQ(dashboard::finance_text("   ").value(), 0);
  for (const char* bad : {"-1", "abc", "1e5", "NaN", "1,234.56"}) EXPECT_FALSE(dashboard::finance_text(bad)) << bad;
  EXPECT_FALSE(dashboard::finance_number(-0.01));
  EXPECT_FALSE(dashboard::finance_number(std::numeric_limits<double>::infinity()));
  EXPECT_FALSE(dashboard::finance_number(1e13));
  // The error text is compared whole, so rewording it breaks this test.
  EXPECT_EQ(dashboard::finance_number(-1).error(), "O valor não pode ser negativo.");
}

}  // namespace
