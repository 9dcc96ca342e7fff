#pragma once

// The console's feedback in the form a controller takes it: the DualSense effect block (the effect
// section of its output report, without report id, sequence or checksum) and the strength byte
// built from the console's two intensity levels.

#include <array>
#include <cstddef>
#include <cstdint>

namespace orvane {

// One trigger's adaptive effect as the console sends it; type 5 with zero parameters is "off".
struct TriggerEffect {
  static constexpr std::uint8_t kOff = 5;
  std::uint8_t type = kOff;
  std::array<std::uint8_t, 10> params{};

  bool operator==(const TriggerEffect&) const = default;
};

constexpr std::size_t kDualSenseEffectBlockSize = 47;
using DualSenseEffectBlock = std::array<std::uint8_t, kDualSenseEffectBlockSize>;

// rumbleWord: left (strong) motor in the high byte, right (weak) in the low byte. enhancedRumble:
// the controller's firmware takes full-resolution motor values (see EnhancedRumble). effectA is
// the left trigger's (L2), effectB the right trigger's (R2).
DualSenseEffectBlock BuildDualSenseEffectBlock(std::uint16_t rumbleWord, bool enhancedRumble,
                                               const TriggerEffect& effectA, const TriggerEffect& effectB,
                                               std::uint8_t intensity);

// Firmware 0 (not reported) or 0x0224 and later, or any DualSense Edge.
bool EnhancedRumble(std::uint16_t firmwareVersion, std::uint16_t productId);

// The strength byte from the console's haptics and trigger levels (0 off to 3 full; out-of-range
// levels are clamped): low nibble rumble and haptics, high nibble triggers.
std::uint8_t FeedbackIntensityByte(int hapticLevel, int triggerLevel);

}  // namespace orvane
