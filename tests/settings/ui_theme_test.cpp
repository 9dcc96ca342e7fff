/*
 * Checks how ResolveUiTheme picks dark or light from the theme word, the system-light flag and an
 * optional background colour. It also checks that ParseHexColor accepts only exact "#rrggbb" text
 * and that RelativeLuminance gives known values for fixed colours. Each theme case builds a
 * UiSettings, resolves it and compares every field of the returned UiTheme.
 */
#include <gtest/gtest.h>

#include "client/settings/ui_theme.h"

namespace orvane {
namespace {

// Theme words match case-sensitively, so "Dark" and "" fall back to light. "system" follows
// systemLight. A valid background overrides the word, and its brightness decides: "#FFFFFF" under
// "dark" gives light, and "#101010" under "light" gives dark. The last case has only five digits,
// so it is refused and the word decides.
TEST(ResolveUiTheme, ThemeWordsSystemFlagAndBackgrounds) {
  const RgbColor white{1.0f, 1.0f, 1.0f};
  // The value "#101010" must parse to: 0x10 is 16 in each channel, scaled to the 0..1 range.
  const RgbColor gray10{16 / 255.0f, 16 / 255.0f, 16 / 255.0f};
  struct Case {
    const char* theme;
    const char* background;
    bool systemLight;
    bool dark;
    RgbColor expectedBackground;
    bool hasBackground;
  };
  const Case cases[] = {
      {"dark", "", false, true, kDarkBackground, false},
      {"dark", "", true, true, kDarkBackground, false},
      {"system", "", true, false, kLightBackground, false},
      {"system", "", false, true, kDarkBackground, false},
      {"light", "", false, false, kLightBackground, false},
      {"Dark", "", false, false, kLightBackground, false},
      {"", "", false, false, kLightBackground, false},
      {"dark", "#FFFFFF", false, false, white, true},
      {"light", "#101010", true, true, gray10, true},
      {"system", "#101010", true, true, gray10, true},
      {"light", "#10101", false, false, kLightBackground, false},  // refused background
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.theme) + " / " + c.background);
    UiSettings ui;
    ui.theme = c.theme;
    ui.background = c.background;
    const UiTheme theme = ResolveUiTheme(ui, c.systemLight);
    EXPECT_EQ(theme.dark, c.dark);
    EXPECT_EQ(theme.background, c.expectedBackground);
    EXPECT_EQ(theme.hasBackground, c.hasBackground);
    // No case sets an accent, so the built-in accent and hasAccent false are expected throughout.
    EXPECT_EQ(theme.accent, kBuiltInAccent);
    EXPECT_FALSE(theme.hasAccent);
  }
}

TEST(ResolveUiTheme, BackgroundBrightnessDecidesAtTheBoundary) {
  // A gray's luminance crosses 0.2 between 123 and 124 of 255.
  UiSettings ui;
  // 0x7b is 123, which is dark even when the system is light. 0x7C is 124, which is light even
  // when the system is dark. The upper-case digits also show that hex parsing ignores case.
  ui.background = "#7b7b7b";
  EXPECT_TRUE(ResolveUiTheme(ui, true).dark);
  ui.background = "#7C7C7C";
  EXPECT_FALSE(ResolveUiTheme(ui, false).dark);
}

TEST(ParseHexColor, AcceptsOnlyHashAndSixHexDigits) {
  RgbColor color{};
  ASSERT_TRUE(ParseHexColor("#ff8000", color));
  EXPECT_EQ(color, (RgbColor{1.0f, 128 / 255.0f, 0.0f}));
  ASSERT_TRUE(ParseHexColor("#A0b1C2", color));
  EXPECT_EQ(color, (RgbColor{0xA0 / 255.0f, 0xB1 / 255.0f, 0xC2 / 255.0f}));
  // Refused in turn: too short, no hash, a non-hex digit, too long, empty, a leading space and a
  // sign. The output colour must stay untouched on refusal.
  for (const char* refused : {"#abc", "abcdef", "#12345g", "#1234567", "", " #123456", "#-12345"}) {
    RgbColor untouched{0.5f, 0.5f, 0.5f};
    EXPECT_FALSE(ParseHexColor(refused, untouched)) << refused;
    EXPECT_EQ(untouched, (RgbColor{0.5f, 0.5f, 0.5f}));
  }
  // An accent that does not parse leaves hasAccent false rather than giving a partial colour.
  UiSettings ui;
  ui.accent = "#12345g";
  EXPECT_FALSE(ResolveUiTheme(ui, false).hasAccent);
  ui.accent = "#00ff00";
  const UiTheme theme = ResolveUiTheme(ui, false);
  EXPECT_TRUE(theme.hasAccent);
  EXPECT_EQ(theme.accent, (RgbColor{0.0f, 1.0f, 0.0f}));
}

TEST(RelativeLuminance, KnownColours) {
  EXPECT_FLOAT_EQ(RelativeLuminance({0.0f, 0.0f, 0.0f}), 0.0f);
  EXPECT_FLOAT_EQ(RelativeLuminance({1.0f, 1.0f, 1.0f}), 1.0f);
  // 0.2126 is the red weight. For a gray, the weights sum to one, so the luminance equals the
  // linearised channel; 0.04045 lies on the sRGB curve's linear branch, giving value / 12.92.
  EXPECT_FLOAT_EQ(RelativeLuminance({1.0f, 0.0f, 0.0f}), 0.2126f);
  EXPECT_FLOAT_EQ(RelativeLuminance({0.04045f, 0.04045f, 0.04045f}), 0.04045f / 12.92f);
}

}  // namespace
}  // namespace orvane
