/*
 * Builds the small texts, colours and placement figures for the stream screens as pure functions,
 * so the drawing code only places their results. These cover PIN validation, the notice's fade and
 * corner, the connecting line, the first-picture hint, the raw-stream banner and the preset line.
 */
#include "client/overlay/screen_texts.h"

#include <algorithm>

#include "client/overlay/display_text.h"
#include "client/overlay/hotkeys.h"
#include "client/settings/presets.h"

namespace orvane {

bool IsFourDigitPin(const char* text) {
  if (text == nullptr) return false;
  for (int i = 0; i < 4; ++i) {
    // Each character is checked in turn, so a shorter string stops at its terminator, which fails
    // the digit test, and no byte past it is read.
    if (text[i] < '0' || text[i] > '9') return false;
  }
  return text[4] == '\0';
}

Rgba MixTowardsWhite(Rgba c, float t) {
  return {c.r + (1 - c.r) * t, c.g + (1 - c.g) * t, c.b + (1 - c.b) * t, c.a};
}

float NoticeAlpha(double remaining) {
  const double k = remaining / 0.4;
  // For example, 0.2 s left gives k = 0.5 and an alpha of 0.41. A negative time gives 0, and 0.4 s
  // or more keeps the full 0.82.
  return k > 1 ? 0.82f : static_cast<float>(std::max(k, 0.0) * 0.82);
}

CornerPlacement NoticePlacement(bool above, float x, float y, float w, float h) {
  // A 20-pixel inset from the right edge. The vertical pivot is 1 when anchored to the bottom edge
  // and 0 when anchored to the top.
  return {x + w - 20, above ? y + h - 20 : y + 20, 1.0f, above ? 1.0f : 0.0f};
}

std::string ConnectingLine(const ConnectingFacts& f) {
  if (f.switchingResolution) {
    // Any resolution other than 720 reads as 1080p.
    return f.streamResolution == 720 ? "Switching the stream to 720p..." : "Switching the stream to 1080p...";
  }
  return "Connecting to " + DisplayText(f.consoleName, 80) + (f.internet ? " over the internet" : "") + "...";
}

std::string FirstPictureHint(Preset preset, const HotkeySettings& h) {
  // An unpressable menu key falls back to F1 in the hint.
  const std::uint32_t menuKey = IsPressableHotkey(h.menu.key) ? static_cast<std::uint32_t>(h.menu.key) : kKeyF1;
  std::string hint = std::string(PresetDisplayName(preset)) + " mode   |   " + HotkeyName(menuKey) + " menu";
  if (h.disconnect.on && IsPressableHotkey(h.disconnect.key)) {
    hint += "   |   " + HotkeyName(static_cast<std::uint32_t>(h.disconnect.key)) + " disconnect";
  }
  return hint;
}

std::string RawBannerText(const HotkeySettings& h) { return "RAW STREAM" + HotkeyHint(h.compare); }

Rgba TextOnAccent(Rgba a) {
  const float luma = 0.2126f * a.r + 0.7152f * a.g + 0.0722f * a.b;
  // Uses Rec. 709 luma weights; an accent brighter than 0.62 gets near-black text.
  return luma > 0.62f ? Rgba{0.04f, 0.05f, 0.08f, 1.0f} : Rgba{1, 1, 1, 1};
}

std::string PresetLine(Preset preset, bool ai) {
  return std::string(preset == Preset::Custom ? "Custom  -  " : "") + std::string(PresetDescription(preset, ai));
}

}  // namespace orvane
