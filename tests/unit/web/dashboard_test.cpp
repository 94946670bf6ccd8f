// The dashboard's JSON for script elements.
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "web/dashboard.h"

namespace {

using nlohmann::json;

TEST(JsonSeguro, NothingCanCloseTheScriptElementAndTheValueSurvives) {
  struct Case {
    const char* name;
    json value;
    std::string want;  // the exact text
  } cases[] = {
      {"closing tag", "</script><script>alert(1)</script>",
       R"("\u003c/script\u003e\u003cscript\u003ealert(1)\u003c/script\u003e")"},
      {"ampersand and entity", "Tom & Jerry &amp;", R"("Tom \u0026 Jerry \u0026amp;")"},
      {"quotes", "ele disse \"oi\" e 'tchau'", R"("ele disse \"oi\" e 'tchau'")"},
      {"accents", "Orgânico, Negociação", R"("Org\u00e2nico, Negocia\u00e7\u00e3o")"},
      {"outside the BMP", "🔥 quente", R"("\ud83d\udd25 quente")"},
      {"line separators", "a\u2028b\u2029c", R"("a\u2028b\u2029c")"},
      {"comment opener", "<!-- x", R"("\u003c!-- x")"},
      {"object", json{{"source", "<b>Feira</b>"}, {"count", 2}}, R"({"count":2,"source":"\u003cb\u003eFeira\u003c/b\u003e"})"},
      {"numbers", json::array({0.0, 12.5, 3}), "[0.0,12.5,3]"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string out = crm_app::_json_seguro(k.value);
    EXPECT_EQ(out, k.want);
    // These checks state the rule itself and hold for each case, even if an expected text were
    // typed wrongly.
    for (char ch : out) {
      EXPECT_TRUE(ch != '<' && ch != '>' && ch != '&') << out;
      // Where char is signed, a byte from 0x80 up is negative and would pass the comparison
      // without the cast.
      EXPECT_LT(static_cast<unsigned char>(ch), 0x80) << "ASCII only: " << out;
    }
    EXPECT_EQ(json::parse(out), k.value) << "parses back to the same value";
  }
  // Bytes that are not UTF-8 become U+FFFD instead of failing the page.
  EXPECT_EQ(crm_app::_json_seguro(std::string("a\xff" "b")), R"("a\ufffdb")");
}

}  // namespace
