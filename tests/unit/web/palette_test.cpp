/*
 * Checks the helpers that pages are built from: tones derived from one accent colour, inline SVG
 * icons and text templates. The palette and the shade function share one fallback, the default
 * accent, for a colour that is empty or cannot be read. The template test ties icons and rendering
 * together by registering the icon function as a helper, whose markup goes in untouched while
 * ordinary values are escaped. No fixture is needed, since the results depend on the arguments
 * alone.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/template.h"
#include "web/palette.h"

namespace {

// The accent itself comes back as given and the other tones are computed from it. The RGB form is
// its three bytes in decimal: 00, a8 and 46 give 0,168,70. An empty accent yields the default's
// tones.
TEST(Palette, DefaultAndBlueAccentTones) {
  struct Case {
    const char* accent;
    const char* key;
    const char* want;
  } cases[] = {
      {"#00a846", "ACCENT", "#00a846"},       {"#00a846", "ACCENT_SOFT", "#e5f9ed"},
      {"#00a846", "ACCENT_LIGHT", "#57e492"}, {"#00a846", "ACCENT_BRIGHT", "#00e660"},
      {"#00a846", "ACCENT_HOVER", "#008a39"}, {"#00a846", "ACCENT_DEEP", "#007a33"},
      {"#00a846", "ACCENT_TINT", "#1b3726"},  {"#00a846", "ACCENT_RGB", "0,168,70"},
      {"", "ACCENT_SOFT", "#e5f9ed"},         {"#2563eb", "ACCENT_SOFT", "#e7ecf7"},
      {"#2563eb", "ACCENT_DEEP", "#0a2a70"},  {"#2563eb", "ACCENT_RGB", "37,99,235"},
  };
  for (const auto& c : cases) {
    auto pal = crm_app::_accent_palette(c.accent);
    // A key missing from the palette leaves this empty, so the comparison fails instead of passing
    // unnoticed.
    std::string got;
    for (auto& [k, v] : pal)
      if (k == c.key) got = v;
    EXPECT_EQ(got, c.want) << c.accent << " " << c.key;
  }
}

TEST(Palette, ShadeParsingEdgeCases) {
  // #abc works as #aabbcc; malformed colours fall back to the default accent's tones.
  EXPECT_EQ(crm_app::_shade("#abc", 0.5, 1.0), crm_app::_shade("#aabbcc", 0.5, 1.0));
  // Blanks around the colour and repeated # signs are dropped before the digits are read.
  EXPECT_EQ(crm_app::_shade("  ##abc ", 0.5, 1.0), crm_app::_shade("#aabbcc", 0.5, 1.0));
  // The second argument is the wanted lightness and the third multiplies the saturation. This is
  // the tone that each unreadable colour below must also give.
  const std::string def = crm_app::_shade("#00a846", 0.937, 0.63);
  for (const char* bad : {"zzz", "#12345", "#12", "#gg0000", "not a colour"})
    EXPECT_EQ(crm_app::_shade(bad, 0.937, 0.63), def) << bad;
  EXPECT_EQ(crm_app::_accent_rgb("zzz"), "0,168,70");
  EXPECT_EQ(crm_app::_accent_rgb("#2563ebff"), "37,99,235") << "characters after the sixth are ignored";
  // A grey has no saturation; the factor cannot invent one. Saturation is capped at 1.
  EXPECT_EQ(crm_app::_shade("#808080", 0.9, 5.0), "#e6e6e6");
  // The default accent is already fully saturated, so a factor of 10 is cut back to the same
  // result as 1. For the grey above, lightness 0.9 of 255 is 229.5, which rounds to 230, or e6 in
  // each channel.
  EXPECT_EQ(crm_app::_shade("#00a846", 0.5, 10.0), crm_app::_shade("#00a846", 0.5, 1.0));
}

TEST(Icons, AllNamesAndFallback) {
  const char* names[] = {"check", "check_double", "arrow_right", "arrow_left", "arrow_down", "download",
                         "refresh", "close", "warning", "key", "gift", "dna", "gear", "note", "document",
                         "question", "chat", "script", "edit", "image", "video", "smile"};
  // The exact size together with the lookups below makes the list complete, so adding an icon
  // means changing both the number and the names.
  EXPECT_EQ(crm_app::ICON_PATHS().size(), 22u);
  for (const char* n : names) EXPECT_EQ(crm_app::ICON_PATHS().count(n), 1u) << n;
  EXPECT_EQ(crm_app::ICON_PATHS().at("note"), crm_app::ICON_PATHS().at("edit"));
  // An unknown or empty name draws the question mark, so a misspelt icon shows up on the page
  // instead of vanishing.
  EXPECT_EQ(crm_app::icon("nao-existe"), crm_app::icon("question"));
  EXPECT_EQ(crm_app::icon(""), crm_app::icon("question"));

  std::string svg = crm_app::icon("check", "20px");
  // Only the opening tag is compared, since the drawing follows it. The one size argument fills
  // both width and height.
  EXPECT_EQ(svg.rfind(
                "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 24 24\" width=\"20px\" height=\"20px\" "
                "fill=\"none\" stroke=\"currentColor\" stroke-width=\"2\" stroke-linecap=\"round\" "
                "stroke-linejoin=\"round\" style=\"display:inline-block;vertical-align:-.125em;flex-shrink:0\" "
                "aria-hidden=\"true\">",
                0),
            0u)
      << svg;
  EXPECT_NE(crm_app::icon("check").find("width=\"1em\""), std::string::npos);
  // The size lands inside an attribute, so a quote and a tag in it must not come out as markup.
  EXPECT_EQ(crm_app::icon("check", "20px\"><script>").find("<script>"), std::string::npos);
}

TEST(Templates, EscapesValuesAndInsertsHelperMarkupAsIs) {
  core::tpl::Helpers h;
  h["icon"] = [](const std::string& arg) { return crm_app::icon(arg); };
  nlohmann::json ctx{{"nome", "<b>&\"'"}, {"lista", {1, 2}}, {"nada", nullptr}, {"sim", true}};
  // The list section repeats for each item, with {{.}} as the item. Null counts as false, so its
  // section is skipped and the inverted one is shown, while true shows its section once.
  std::string out = core::tpl::render_text("{{nome}}|{{#lista}}{{.}},{{/lista}}|{{#nada}}X{{/nada}}|{{^nada}}vazio{{/nada}}|{{#sim}}S{{/sim}}|{{#icon}}check{{/icon}}", ctx, h);
  // The text is compared up to the icon, whose long markup only has to be present unescaped.
  EXPECT_EQ(out.substr(0, out.find("|<svg")), "&lt;b&gt;&amp;&quot;&apos;|1,2,||vazio|S");
  EXPECT_NE(out.find("<svg"), std::string::npos);
  // A section that is never closed throws instead of giving back part of the page.
  EXPECT_THROW(core::tpl::render_text("{{#aberto}}", ctx), std::runtime_error);
}

}  // namespace
