/*
 * Tests the texts and placement helpers of the on-screen messages. These cover the four-digit PIN
 * check, the fading and corner placement of notices, the connecting, hint and preset lines, and
 * DisplayText, which makes outside strings fit to show.
 */
#include "client/overlay/screen_texts.h"

#include <gtest/gtest.h>

#include "client/overlay/display_text.h"

namespace orvane {
namespace {

TEST(ScreenTexts, Pin) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {{"0000", true}, {"1234", true}, {"123", false}, {"12345", false}, {"12+4", false},
               {"-123", false}, {"12.4", false}, {"", false}, {nullptr, false}};
  // Only exactly four digits pass; signs, dots, other lengths, empty text and null all fail.
  for (const Case& c : cases) EXPECT_EQ(IsFourDigitPin(c.text), c.ok) << (c.text ? c.text : "null");
}

TEST(ScreenTexts, NoticeFadeAndPlace) {
  // Full opacity is 0.82; at 0.2 the alpha is half of that, and a negative time gives 0.
  EXPECT_NEAR(NoticeAlpha(0.2), 0.41f, 1e-6);
  EXPECT_FLOAT_EQ(NoticeAlpha(1.0), 0.82f);
  EXPECT_FLOAT_EQ(NoticeAlpha(-1.0), 0.0f);
  // Notices sit 20 units in from the right edge, 1000 - 20 = 980. The flag moves them to the
  // bottom, 500 - 20 = 480, with the pivot's y changing from 0 to 1.
  EXPECT_EQ(NoticePlacement(false, 0, 0, 1000, 500), (CornerPlacement{980, 20, 1, 0}));
  EXPECT_EQ(NoticePlacement(true, 0, 0, 1000, 500), (CornerPlacement{980, 480, 1, 1}));
  // Each colour channel moves 0.4 of the way to 1 while alpha stays: 0.5 + 0.4 × 0.5 = 0.7.
  Rgba mixed = MixTowardsWhite({0.0f, 0.5f, 1.0f, 0.3f}, 0.4f);
  EXPECT_EQ(mixed, (Rgba{0.4f, 0.7f, 1.0f, 0.3f}));
}

TEST(ScreenTexts, Lines) {
  EXPECT_EQ(ConnectingLine({false, 1080, "Living room", true, ""}), "Connecting to Living room over the internet...");
  EXPECT_EQ(ConnectingLine({true, 720, "x", false, ""}), "Switching the stream to 720p...");
  EXPECT_EQ(ConnectingLine({true, 1440, "x", false, ""}), "Switching the stream to 1080p...");
  EXPECT_LE(ConnectingLine({false, 1080, std::string(10000, 'n') + "%s%n", false, ""}).size(), 100u);

  HotkeySettings keys;
  EXPECT_EQ(FirstPictureHint(Preset::Balanced, keys), "Balanced mode   |   F1 menu   |   Ctrl+Q disconnect");
  // A key of 0 or a switched-off hotkey drops that part of the hint.
  keys.menu.key = 0;
  keys.disconnect.on = false;
  EXPECT_EQ(FirstPictureHint(Preset::Story, keys), "Story mode   |   F1 menu");
  EXPECT_EQ(RawBannerText(HotkeySettings{}), "RAW STREAM  (F5)");

  EXPECT_EQ(TextOnAccent({0.12f, 0.55f, 1.0f, 1}), (Rgba{1, 1, 1, 1}));
  EXPECT_EQ(TextOnAccent({1.0f, 0.95f, 0.6f, 1}), (Rgba{0.04f, 0.05f, 0.08f, 1}));
  EXPECT_EQ(PresetLine(Preset::Custom, true), "Custom  -  Your own picture settings");
  EXPECT_EQ(PresetLine(Preset::Smooth, true), "Frame generation: 60 fps becomes 120");
}

TEST(DisplayTexts, HostileTexts) {
  struct Case {
    std::string in;
    std::size_t max;
    std::string out;
  } cases[] = {
      {"plain", 200, "plain"},
      {"%s%n%x", 200, "%s%n%x"},  // kept as characters, never a format
      {"a\xC3\x28z", 200, "a\xEF\xBF\xBD(z"},
      {"\xED\xA0\x80", 200, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate is three bad bytes
      {"\xC0\xAF", 200, "\xEF\xBF\xBD\xEF\xBF\xBD"},                   // overlong
      {"tab\there\nnew", 200, "tab here new"},
      {"abcdefghij", 8, "abcde..."},
      {"\xE2\x84\xA2\xE2\x84\xA2\xE2\x84\xA2", 8, "\xE2\x84\xA2..."},  // cut at a character boundary
      {"abcdefgh", 8, "abcdefgh"},
  };
  // Each invalid UTF-8 byte becomes U+FFFD, and tabs and newlines become spaces. Longer text is
  // cut to max bytes including the three dots, never inside a character: abcdefghij at 8 keeps
  // five letters.
  for (const Case& c : cases) EXPECT_EQ(DisplayText(c.in, c.max), c.out) << c.in;
  std::string huge(10000, 'y');
  EXPECT_EQ(DisplayText(huge).size(), kDisplayTextBytes);
  // The second '#' of each pair becomes a space, so "##" and "###" no longer act as Dear ImGui ID
  // markers.
  EXPECT_EQ(LabelText("Game##Name###x"), "Game# Name# #x");
}

}  // namespace
}  // namespace orvane
