/*
 * Turns one accent colour into a family of shades and draws the line icons as inline SVG text. A
 * colour travels from text to three channels, then to hue, lightness and saturation, where the
 * lightness is replaced and the saturation scaled, and back to a hexadecimal string. Malformed
 * colours do not raise an error: each path ends in the same fixed green. The icon side is a
 * constant table looked up by name, with the requested size filtered before it enters the markup.
 * Nothing here changes after the tables are built on first use.
 */
#include "web/palette.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "app/config.h"
#include "core/text.h"

namespace crm_app {
namespace {

// Channels as fractions from 0 to 1, not bytes; the HLS formulas below depend on that range.
struct Rgb {
  double r, g, b;
};

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads "#rgb" or "#rrggbb…"; false when a channel is missing or not hexadecimal.
bool parse_color(const std::string& color, int out[3]) {
  // Only a truly empty string takes the default here. Text made of spaces trims to nothing and
  // fails the length check below.
  std::string s = core::trim(color.empty() ? std::string(DEFAULT_ACCENT) : color);
  size_t start = s.find_first_not_of('#');
  // The npos case needs its own branch because substr would throw for a start beyond the end.
  s = start == std::string::npos ? "" : s.substr(start);
  // Short form doubles each digit: "#0af" becomes "00aaff".
  if (s.size() == 3) s = {s[0], s[0], s[1], s[1], s[2], s[2]};
  // Digits after the sixth are ignored, so the alpha of "#rrggbbaa" is dropped, while a four-digit
  // "#rgba" is refused.
  if (s.size() < 6) return false;
  for (int i = 0; i < 3; ++i) {
    int hi = hex_digit(s[2 * i]), lo = hex_digit(s[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    // On failure `out` may be partly filled or untouched, so callers must not read it after false.
    // Example: "a8" gives 10 × 16 + 8 = 168.
    out[i] = hi * 16 + lo;
  }
  return true;
}

// The fallback holds the same three numbers that _accent_rgb returns as text; change both
// together.
Rgb channels(const std::string& color) {
  int c[3];
  if (!parse_color(color, c)) return {0.0, 168.0 / 255.0, 70.0 / 255.0};
  return {c[0] / 255.0, c[1] / 255.0, c[2] / 255.0};
}

// floor, unlike a plain remainder, brings negatives into range too: -0.25 becomes 0.75.
double wrap1(double x) { return x - std::floor(x); }

// The standard RGB → HLS conversion (lightness = mean of the extreme channels).
void rgb_to_hls(const Rgb& c, double& h, double& l, double& s) {
  double maxc = std::max({c.r, c.g, c.b}), minc = std::min({c.r, c.g, c.b});
  double sumc = maxc + minc, rangec = maxc - minc;
  l = sumc / 2.0;
  // Greys leave here because rangec is zero and the hue formula divides by it; black and white
  // would also make a saturation divisor zero.
  if (minc == maxc) {
    h = 0.0;
    s = 0.0;
    return;
  }
  s = l <= 0.5 ? rangec / sumc : rangec / (2.0 - sumc);
  double rc = (maxc - c.r) / rangec, gc = (maxc - c.g) / rangec, bc = (maxc - c.b) / rangec;
  // The largest channel picks the sector of the colour wheel. For 0,168,70 green is largest, rc is
  // 1 and bc is 98/168 = 0.583, so h is 2.417 before the division by six and 0.403 after it.
  if (c.r == maxc) h = bc - gc;
  else if (c.g == maxc) h = 2.0 + rc - bc;
  else h = 4.0 + gc - rc;
  // With red largest and more blue than green, h is negative at this point, hence the wrap.
  h = wrap1(h / 6.0);
}

// One channel as a function of hue: it climbs from m1 to m2 over the first sixth, stays at m2
// until one half, falls back by two thirds and rests at m1. Callers shift the hue by a third
// either way, so it is wrapped first.
double hls_v(double m1, double m2, double hue) {
  hue = wrap1(hue);
  if (hue < 1.0 / 6.0) return m1 + (m2 - m1) * hue * 6.0;
  if (hue < 0.5) return m2;
  if (hue < 2.0 / 3.0) return m1 + (m2 - m1) * (2.0 / 3.0 - hue) * 6.0;
  return m1;
}

Rgb hls_to_rgb(double h, double l, double s) {
  if (s == 0.0) return {l, l, l};
  // m2 and m1 are the highest and lowest channel values, and their mean is l. With l = 0.24 and s
  // = 1 they are 0.48 and 0.
  double m2 = l <= 0.5 ? l * (1.0 + s) : l + s - (l * s);
  double m1 = 2.0 * l - m2;
  return {hls_v(m1, m2, h + 1.0 / 3.0), hls_v(m1, m2, h), hls_v(m1, m2, h - 1.0 / 3.0)};
}

// The clamp keeps each channel within two hexadecimal digits, which the "#rrggbb" output relies
// on.
int to_byte(double v) {
  // nearbyint rounds half to even under the default rounding mode.
  double r = std::nearbyint(v * 255.0);
  return static_cast<int>(std::clamp(r, 0.0, 255.0));
}

}  // namespace

// Keeps only the hue and the scaled saturation; the colour's own lightness is discarded. "#00a846"
// at lightness 0.24 and factor 1 gives "#007a33". A grey stays grey, since its saturation is zero.
std::string _shade(const std::string& color, double lightness, double saturation_factor) {
  double h, l, s;
  rgb_to_hls(channels(color), h, l, s);
  Rgb out = hls_to_rgb(h, lightness, std::min(1.0, s * saturation_factor));
  return fmt::format("#{:02x}{:02x}{:02x}", to_byte(out.r), to_byte(out.g), to_byte(out.b));
}

std::string _accent_rgb(const std::string& color) {
  int c[3];
  if (!parse_color(color, c)) return "0,168,70";
  return fmt::format("{},{},{}", c[0], c[1], c[2]);
}

std::vector<std::pair<std::string, std::string>> _accent_palette(const std::string& accent_in) {
  std::string accent = core::trim(accent_in).empty() ? std::string(DEFAULT_ACCENT) : accent_in;
  // Each lightness is absolute, so accents that differ only in lightness share the same derived
  // shades. ACCENT itself carries the given text unchanged.
  return {
      {"ACCENT", accent},
      {"ACCENT_SOFT", _shade(accent, 0.937, 0.63)},
      {"ACCENT_LIGHT", _shade(accent, 0.618, 0.72)},
      {"ACCENT_BRIGHT", _shade(accent, 0.451, 1.0)},
      {"ACCENT_HOVER", _shade(accent, 0.27, 1.0)},
      {"ACCENT_DEEP", _shade(accent, 0.24, 1.0)},
      {"ACCENT_TINT", _shade(accent, 0.16, 0.35)},
      {"ACCENT_RGB", _accent_rgb(accent)},
  };
}

const std::map<std::string, std::string>& ICON_PATHS() {
  // Shared by "note" and "edit", and declared before the table because the table copies it while
  // being built.
  static const std::string k_pencil =
      R"(<path d="M12 20h9"/><path d="M16.5 3.5a2.12 2.12 0 0 1 3 3L7 19l-4 1 1-4Z"/>)";
  static const std::map<std::string, std::string> k_icons{
      {"check", R"(<path d="M20 6 9 17l-5-5"/>)"},
      {"check_double", R"(<path d="M18 6 7 17l-5-5"/><path d="m22 10-7.5 7.5L13 16"/>)"},
      {"arrow_right", R"(<path d="M5 12h14"/><path d="m12 5 7 7-7 7"/>)"},
      {"arrow_left", R"(<path d="M19 12H5"/><path d="m12 19-7-7 7-7"/>)"},
      {"arrow_down", R"(<path d="M12 5v14"/><path d="m19 12-7 7-7-7"/>)"},
      {"download", R"(<path d="M21 15v4a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2v-4"/><path d="m7 10 5 5 5-5"/><path d="M12 15V3"/>)"},
      {"refresh", R"(<path d="M21 12a9 9 0 0 1-15.5 6.2L3 16"/><path d="M3 12a9 9 0 0 1 15.5-6.2L21 8"/><path d="M21 3v5h-5"/><path d="M3 21v-5h5"/>)"},
      {"close", R"(<path d="M18 6 6 18"/><path d="m6 6 12 12"/>)"},
      {"warning", R"(<path d="m21.7 18-8-14a2 2 0 0 0-3.4 0l-8 14A2 2 0 0 0 4 21h16a2 2 0 0 0 1.7-3Z"/><path d="M12 9v4"/><path d="M12 17h.01"/>)"},
      {"key", R"(<circle cx="7.5" cy="15.5" r="5.5"/><path d="m21 2-9.6 9.6"/><path d="m15.5 7.5 3 3L22 7l-3-3"/>)"},
      {"gift", R"(<rect x="3" y="8" width="18" height="4" rx="1"/><path d="M12 8v13"/><path d="M19 12v7a2 2 0 0 1-2 2H7a2 2 0 0 1-2-2v-7"/><path d="M7.5 8a2.5 2.5 0 0 1 0-5C11 3 12 8 12 8s1-5 4.5-5a2.5 2.5 0 0 1 0 5"/>)"},
      {"dna", R"(<path d="M2 15c6.67-6 13.33 0 20-6"/><path d="M2 9c6.67 6 13.33 0 20 6"/><path d="M7 10.5v3"/><path d="M12 9v6"/><path d="M17 10.5v3"/>)"},
      {"gear", R"(<circle cx="12" cy="12" r="3"/><path d="M19.4 15a1.65 1.65 0 0 0 .33 1.82l.06.06a2 2 0 1 1-2.83 2.83l-.06-.06a1.65 1.65 0 0 0-1.82-.33 1.65 1.65 0 0 0-1 1.51V21a2 2 0 1 1-4 0v-.09A1.65 1.65 0 0 0 9 19.4a1.65 1.65 0 0 0-1.82.33l-.06.06a2 2 0 1 1-2.83-2.83l.06-.06A1.65 1.65 0 0 0 4.6 15a1.65 1.65 0 0 0-1.51-1H3a2 2 0 1 1 0-4h.09A1.65 1.65 0 0 0 4.6 9a1.65 1.65 0 0 0-.33-1.82l-.06-.06a2 2 0 1 1 2.83-2.83l.06.06A1.65 1.65 0 0 0 9 4.6a1.65 1.65 0 0 0 1-1.51V3a2 2 0 1 1 4 0v.09a1.65 1.65 0 0 0 1 1.51 1.65 1.65 0 0 0 1.82-.33l.06-.06a2 2 0 1 1 2.83 2.83l-.06.06A1.65 1.65 0 0 0 19.4 9a1.65 1.65 0 0 0 1.51 1H21a2 2 0 1 1 0 4h-.09a1.65 1.65 0 0 0-1.51 1Z"/>)"},
      {"note", k_pencil},
      {"document", R"(<path d="M14 2H6a2 2 0 0 0-2 2v16a2 2 0 0 0 2 2h12a2 2 0 0 0 2-2V8Z"/><path d="M14 2v6h6"/><path d="M16 13H8"/><path d="M16 17H8"/><path d="M10 9H8"/>)"},
      {"question", R"(<circle cx="12" cy="12" r="10"/><path d="M9.1 9a3 3 0 0 1 5.8 1c0 2-3 3-3 3"/><path d="M12 17h.01"/>)"},
      {"chat", R"(<path d="M21 15a2 2 0 0 1-2 2H7l-4 4V5a2 2 0 0 1 2-2h14a2 2 0 0 1 2 2Z"/>)"},
      {"script", R"(<path d="m16 18 6-6-6-6"/><path d="m8 6-6 6 6 6"/>)"},
      {"edit", k_pencil},
      {"image", R"(<rect x="3" y="3" width="18" height="18" rx="2"/><circle cx="9" cy="9" r="2"/><path d="m21 15-3.1-3.1a2 2 0 0 0-2.8 0L6 21"/>)"},
      {"video", R"(<path d="m22 8-6 4 6 4V8Z"/><rect x="2" y="6" width="14" height="12" rx="2"/>)"},
      {"smile", R"(<circle cx="12" cy="12" r="10"/><path d="M8 14s1.5 2 4 2 4-2 4-2"/><path d="M9 9h.01"/><path d="M15 9h.01"/>)"},
  };
  return k_icons;
}

std::string icon(const std::string& name, const std::string& size_in) {
  const auto& icons = ICON_PATHS();
  auto it = icons.find(name);
  // The "question" entry must stay in the table: at() throws when the key is absent.
  const std::string& inner = it == icons.end() ? icons.at("question") : it->second;
  // The size lands inside attributes: keep only characters a CSS length can have.
  std::string size;
  // Characters outside the allowed set are dropped one by one, so "-1em" becomes "1em". The cast
  // matters because isalnum is undefined for negative char values, which bytes of accented letters
  // can be.
  for (char c : size_in.empty() ? std::string("1em") : size_in)
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '%') size += c;
  if (size.empty()) size = "1em";
  return "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 24 24\" width=\"" + size + "\" height=\"" + size +
         "\" fill=\"none\" stroke=\"currentColor\" stroke-width=\"2\" stroke-linecap=\"round\" "
         "stroke-linejoin=\"round\" style=\"display:inline-block;vertical-align:-.125em;flex-shrink:0\" "
         "aria-hidden=\"true\">" +
         inner + "</svg>";
}

}  // namespace crm_app
