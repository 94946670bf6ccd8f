// The accent palette and the line icons offered to every page template.
#pragma once
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace crm_app {

// The colour (or DEFAULT_ACCENT when empty) recomputed in HLS with the given lightness
// and saturation × factor (capped at 1): "#rrggbb". A malformed colour uses the default's.
std::string _shade(const std::string& color, double lightness, double saturation_factor = 1.0);
// "r,g,b" in decimal; the default accent's channels for a malformed colour.
std::string _accent_rgb(const std::string& color);
// ACCENT, ACCENT_SOFT, ACCENT_LIGHT, ACCENT_BRIGHT, ACCENT_HOVER, ACCENT_DEEP, ACCENT_TINT,
// ACCENT_RGB for the accent (the default accent when empty), in that order.
std::vector<std::pair<std::string, std::string>> _accent_palette(const std::string& accent);

// Icon name → inner SVG elements of a 24 × 24 line icon (22 names).
const std::map<std::string, std::string>& ICON_PATHS();
// One <svg> element; unknown or empty names draw `question`. Size defaults to "1em".
std::string icon(const std::string& name, const std::string& size = "1em");

}  // namespace crm_app
