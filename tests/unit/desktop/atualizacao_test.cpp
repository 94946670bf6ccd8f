// Version comparison, the time label and the link rule of the update notice.
#include <cstdlib>
#include <ctime>
#include <string>

#include <gtest/gtest.h>

#include "atualizacao/atualizacao.h"

namespace {

TEST(Atualizacao, ComparesNumberByNumber) {
  struct Case {
    const char* candidata;
    const char* atual;
    bool nova;
  };
  const Case cases[] = {
      {"1.1.1", "1.1.0", true},  {"1.2", "1.1.0", true},    {"2", "1.1.0", true},     {"1.10.0", "1.1.0", true},
      {"1.1", "1.1.0", false},   {"1.1.0.9", "1.1.0", false}, {"1.0.99", "1.1.0", false}, {"", "1.1.0", false},
      {"1.12", "1.3", true},     {"v2", "1.9.9", true},     {"1.2-beta3", "1.20", true},  {"1.1.0", "1.1.0", false},
      {"abc", "0", false},       {"1..5", "1.0.4", true},   {"99999999999999999999999", "1", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(atualizacao::e_mais_nova(c.candidata, c.atual), c.nova) << c.candidata << " vs " << c.atual;
  // The digits inside one dotted part are joined, so "2-beta3" gives 23 and "v4" gives 4, and a
  // missing third part is 0. That is why "1.2-beta3" counts as 1.23 in the table above and beats
  // "1.20".
  EXPECT_EQ(atualizacao::_partes("2-beta3.v4"), (std::array<unsigned long long, 3>{23, 4, 0}));
}

TEST(Atualizacao, LabelIsLocalTime) {
  const char* old = std::getenv("TZ");
  // Copied because the pointer from getenv may no longer hold the old value once setenv has run.
  std::string saved = old ? old : "";
  // POSIX zone of UTC−3 (the sign is inverted in this notation).
  setenv("TZ", "<-03>3", 1);
  // Makes the C library reread TZ; a conversion to local time could otherwise keep using the
  // earlier zone.
  tzset();
  struct Case {
    const char* iso;
    const char* label;
  };
  // An offset is taken off before the local zone applies: 14:30 at -02:00 is 16:30 UTC, shown as
  // 13:30 at UTC-3. Text that does not parse to its very end gives an empty label.
  const Case cases[] = {
      {"2025-01-05T14:30:00+00:00", "05/01/2025 às 11:30"},
      {"2025-01-05T14:30:00", "05/01/2025 às 11:30"},  // no offset: UTC
      {"2025-01-05T14:30:00Z", "05/01/2025 às 11:30"},
      {"2025-01-05T14:30:00.123456-02:00", "05/01/2025 às 13:30"},
      {"", ""},
      {"ontem", ""},
      {"2025-13-05T14:30:00", ""},
      {"2025-01-05T14:30:00+00:00lixo", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(atualizacao::quando_label(c.iso), c.label) << c.iso;
  if (old) setenv("TZ", saved.c_str(), 1);
  else unsetenv("TZ");
  tzset();
}

TEST(Atualizacao, OnlyHttpAddressesAreLinks) {
  EXPECT_TRUE(atualizacao::link_seguro("https://exemplo.com/baixar"));
  EXPECT_TRUE(atualizacao::link_seguro("HTTP://exemplo.com"));
  for (const char* bad : {"javascript:alert(1)", "data:text/html,x", "ftp://exemplo.com", "//exemplo.com", "https://", ""})
    EXPECT_FALSE(atualizacao::link_seguro(bad)) << bad;
}

TEST(Atualizacao, IntervalNeverBelowAnHour) {
  EXPECT_EQ(atualizacao::intervalo_efetivo(60), 3600);
  EXPECT_EQ(atualizacao::intervalo_efetivo(21600), 21600);
}

}  // namespace
