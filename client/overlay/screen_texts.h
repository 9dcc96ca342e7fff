#pragma once

// The facts of the stream screens and the compact menu, apart from their widgets: which texts
// they show, where the notice goes, how it fades, when the PIN can be sent, the accent-derived
// colours.

#include <cstdint>
#include <string>

#include "client/overlay/perf_overlay.h"
#include "client/settings/settings.h"

namespace orvane {

// Exactly four bytes, each '0'..'9'.
bool IsFourDigitPin(const char* text);

// r, g and b moved t of the way to white; alpha kept.
Rgba MixTowardsWhite(Rgba colour, float t);

// Background alpha of the notice: 0.82, fading to 0 over its last 0.4 s.
float NoticeAlpha(double remainingSeconds);
// The notice's place: top-right, or bottom-right while the performance overlay has the top-right.
CornerPlacement NoticePlacement(bool perfOverlayTopRight, float workX, float workY, float workW, float workH);

struct ConnectingFacts {
  bool switchingResolution = false;
  std::int32_t streamResolution = 1080;
  std::string consoleName;
  bool internet = false;
  std::string progress;
};
// The connecting window's main line; the progress line shows below it for an internet session.
std::string ConnectingLine(const ConnectingFacts& facts);

// "Balanced mode   |   F1 menu   |   Ctrl+Q disconnect"
std::string FirstPictureHint(Preset preset, const HotkeySettings& hotkeys);
// "RAW STREAM  (F5)"
std::string RawBannerText(const HotkeySettings& hotkeys);

// Text on a button in the accent colour: near-black on a light accent, white on a dark one.
Rgba TextOnAccent(Rgba accent);

// The compact menu's line under the preset buttons: "Custom  -  Your own picture settings".
std::string PresetLine(Preset preset, bool ai);

}  // namespace orvane
