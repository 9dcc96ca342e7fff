/*
 * Turns the ui settings into a UiTheme: hex accent and background texts are parsed into 0..1
 * channels, and a parsed background's sRGB luminance overrides the dark or light choice the theme
 * word made.
 */
#include "client/settings/ui_theme.h"

#include <cmath>

namespace orvane {

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

float ToLinear(float c) {
  return c <= 0.04045f ? c / 12.92f : std::pow((c + 0.055f) / 1.055f, 2.4f);
}

}  // namespace

bool ParseHexColor(std::string_view text, RgbColor& color) {
  // Only the exact #rrggbb form passes; "#fff" or any other length returns false, and `color` is
  // assigned only after all six digits are read.
  if (text.size() != 7 || text[0] != '#') return false;
  RgbColor parsed{};
  for (int channel = 0; channel < 3; ++channel) {
    const int high = HexDigit(text[1 + channel * 2]);
    const int low = HexDigit(text[2 + channel * 2]);
    if (high < 0 || low < 0) return false;
    // Two digits make one byte scaled to 0..1: "80" gives 128/255, about 0.502.
    parsed[channel] = static_cast<float>(high * 16 + low) / 255.0f;
  }
  color = parsed;
  return true;
}

float RelativeLuminance(const RgbColor& color) {
  return 0.2126f * ToLinear(color[0]) + 0.7152f * ToLinear(color[1]) + 0.0722f * ToLinear(color[2]);
}

UiTheme ResolveUiTheme(const UiSettings& ui, bool systemUsesLightTheme) {
  UiTheme theme;
  theme.accent = kBuiltInAccent;
  theme.background = kDarkBackground;
  theme.hasAccent = ParseHexColor(ui.accent, theme.accent);
  if (ui.theme == "dark") {
    theme.dark = true;
  } else if (ui.theme == "system") {
    theme.dark = !systemUsesLightTheme;
  } else {
    theme.dark = false;
  }
  theme.hasBackground = ParseHexColor(ui.background, theme.background);
  if (theme.hasBackground) {
    // "#808080" has luminance about 0.216, above 0.2, so the theme turns light even when the word
    // is "dark".
    theme.dark = RelativeLuminance(theme.background) <= 0.2f;
  } else if (!theme.dark) {
    theme.background = kLightBackground;
  }
  return theme;
}

}  // namespace orvane
