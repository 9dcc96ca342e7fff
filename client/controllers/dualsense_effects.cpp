/*
 * Packs the console's feedback into the controller's effect block and picks how rumble is encoded.
 * BuildDualSenseEffectBlock always writes both trigger effects and the strength byte, and adds
 * motor values and rumble flags only when the rumble word is non-zero. EnhancedRumble chooses
 * between the two rumble encodings, and FeedbackIntensityByte builds the strength byte passed in.
 */
#include "client/controllers/dualsense_effects.h"

#include <algorithm>
#include <cstring>

#include "client/controllers/pad_tracking.h"

namespace orvane {

namespace {

// Byte 0: 0x04 and 0x08 mark the right and left trigger effects valid, 0x02 drives the motors
// instead of audio haptics, 0x01 is the rumble emulation of firmware before 2.24.
constexpr std::uint8_t kFlagsTriggers = 0x0C;
constexpr std::uint8_t kFlagsMotors = 0x02;
constexpr std::uint8_t kFlagsLegacyRumble = 0x01;
constexpr std::uint8_t kFlags1 = 0x40;
// Byte 38: the rumble emulation of firmware 2.24 and later.
constexpr std::uint8_t kEnhancedRumble = 0x04;

constexpr std::size_t kRightMotor = 2;
constexpr std::size_t kLeftMotor = 3;
constexpr std::size_t kRightTrigger = 10;
constexpr std::size_t kLeftTrigger = 21;
constexpr std::size_t kIntensity = 36;
constexpr std::size_t kRumbleEmulation = 38;

constexpr std::uint16_t kFirstEnhancedFirmware = 0x0224;

// Writes the type byte and then the 10 parameters, so each trigger fills 11 bytes: right 10 to 20,
// left 21 to 31.
void PutTrigger(DualSenseEffectBlock& block, std::size_t at, const TriggerEffect& effect) {
  block[at] = effect.type;
  std::memcpy(block.data() + at + 1, effect.params.data(), effect.params.size());
}

}  // namespace

DualSenseEffectBlock BuildDualSenseEffectBlock(std::uint16_t rumbleWord, bool enhancedRumble,
                                               const TriggerEffect& effectA, const TriggerEffect& effectB,
                                               std::uint8_t intensity) {
  // Zero-filled, so motor bytes and byte 38 stay 0 when there is no rumble.
  DualSenseEffectBlock block{};
  PutTrigger(block, kRightTrigger, effectB);
  PutTrigger(block, kLeftTrigger, effectA);
  block[kIntensity] = intensity;
  block[0] = kFlagsTriggers;
  block[1] = kFlags1;
  if (rumbleWord != 0) {
    // A word of 0xC040 gives left 0xC0 and right 0x40. On older firmware these are halved to 0x60
    // and 0x20.
    auto right = static_cast<std::uint8_t>(rumbleWord & 0xFF);
    auto left = static_cast<std::uint8_t>(rumbleWord >> 8);
    if (enhancedRumble) {
      block[0] = kFlagsTriggers | kFlagsMotors;
      block[kRumbleEmulation] = kEnhancedRumble;
    } else {
      // Older firmware doubles what it is given.
      block[0] = kFlagsTriggers | kFlagsMotors | kFlagsLegacyRumble;
      right = static_cast<std::uint8_t>(right >> 1);
      left = static_cast<std::uint8_t>(left >> 1);
    }
    block[kRightMotor] = right;
    block[kLeftMotor] = left;
  }
  return block;
}

bool EnhancedRumble(std::uint16_t firmwareVersion, std::uint16_t productId) {
  // A firmware version of 0 counts as enhanced, so an unreported version gets full-resolution
  // values.
  return firmwareVersion == 0 || firmwareVersion >= kFirstEnhancedFirmware || productId == kDualSenseEdgeProductId;
}

std::uint8_t FeedbackIntensityByte(int hapticLevel, int triggerLevel) {
  static constexpr std::uint8_t kHaptic[4] = {0x0F, 0x03, 0x02, 0x00};
  static constexpr std::uint8_t kTrigger[4] = {0xF0, 0x90, 0x60, 0x00};
  // Haptic level 1 and trigger level 2 give 0x03 | 0x60 = 0x63.
  return static_cast<std::uint8_t>(kHaptic[std::clamp(hapticLevel, 0, 3)] | kTrigger[std::clamp(triggerLevel, 0, 3)]);
}

}  // namespace orvane
