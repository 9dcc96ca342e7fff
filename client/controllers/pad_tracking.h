#pragma once

// What both producers of pad states (the SDL gamepad path and the direct DualSense reader) share:
// the sink they publish to, the status record they fill, when a state counts as changed, and how
// touch contacts are given ids and slots.

#include <cstdint>
#include <functional>
#include <string>

#include "client/controllers/controller_status.h"
#include "protocol/pad_state.h"

namespace orvane {

// Receives every published pad state, on the publishing thread.
using PadStateSink = std::function<void(const ove::PadState&)>;

// True when buttons, triggers, touches, sticks, gyro or accel differ; the sensor time and the
// new-motion flag are not compared. A NaN never equals anything, so it always counts as a change.
bool PadStateChanged(const ove::PadState& last, const ove::PadState& now);
// True when only the sticks and motion values may differ: buttons, triggers and touches are equal.
bool PadStateDigitalEqual(const ove::PadState& last, const ove::PadState& now);

// Two touch slots fed by two contacts (fingers 0 and 1, or a report's two contacts). A new contact
// takes the first empty slot with the next id of a 7-bit counter (127 wraps to 0) and keeps that id
// until it is lifted; a contact that finds both slots taken stays unmapped until it is lifted.
class TouchSlots {
 public:
  static constexpr std::uint8_t kNone = 255;

  void Reset();
  // contact is 0 or 1; down and motion alike.
  void Touch(int contact, std::uint16_t x, std::uint16_t y);
  void Lift(int contact);
  const ove::PadTouch& slot(int index) const { return slots_[index]; }

 private:
  ove::PadTouch slots_[2];
  std::uint8_t counter_ = 0;
  std::uint8_t mapped_[2] = {kNone, kNone};  // the id each contact holds, kNone when unmapped
};

// The input thread's tick: 1 ms while it is the one publishing to a sink, 8 ms while a gamepad is
// open otherwise, and 100 ms without one: then the tick only looks for a gamepad being connected.
int InputTickPeriodMs(bool gamepadOpen, bool directReaderActive, bool sinkSet);

// The DualSense (0x054C:0x0CE6) and the DualSense Edge (0x054C:0x0DF2).
constexpr std::uint16_t kSonyVendorId = 0x054C;
constexpr std::uint16_t kDualSenseProductId = 0x0CE6;
constexpr std::uint16_t kDualSenseEdgeProductId = 0x0DF2;
bool IsDualSense(std::uint16_t vendorId, std::uint16_t productId);

}  // namespace orvane
