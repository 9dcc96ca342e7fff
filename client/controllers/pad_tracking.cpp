/*
 * Decides when a new pad state differs from the last one, gives touch contacts ids in two touch
 * slots, picks the input thread's tick period and recognises DualSense vendor and product ids.
 * PadStateChanged checks the cheap digital fields first, then the sticks, and only then the six
 * motion floats.
 */
#include "client/controllers/pad_tracking.h"

namespace orvane {

namespace {

// Not std::memcmp and not ==, on purpose: == on the whole record would compare the sensor time,
// and a bytewise compare would take NaN == NaN.
bool FloatsDiffer(float a, float b) { return !(a == b); }

}  // namespace

bool PadStateDigitalEqual(const ove::PadState& last, const ove::PadState& now) {
  return last.buttons == now.buttons && last.l2 == now.l2 && last.r2 == now.r2 &&
         last.touches[0] == now.touches[0] && last.touches[1] == now.touches[1];
}

bool PadStateChanged(const ove::PadState& last, const ove::PadState& now) {
  if (!PadStateDigitalEqual(last, now)) return true;
  if (last.left_x != now.left_x || last.left_y != now.left_y || last.right_x != now.right_x ||
      last.right_y != now.right_y) {
    return true;
  }
  // Motion values go through FloatsDiffer, so a NaN on either side always reads as a change. The
  // sensor time and the new-motion flag are left out, so a state that differs only in them counts
  // as unchanged.
  return FloatsDiffer(last.gyro_x, now.gyro_x) || FloatsDiffer(last.gyro_y, now.gyro_y) ||
         FloatsDiffer(last.gyro_z, now.gyro_z) || FloatsDiffer(last.accel_x, now.accel_x) ||
         FloatsDiffer(last.accel_y, now.accel_y) || FloatsDiffer(last.accel_z, now.accel_z);
}

void TouchSlots::Reset() {
  slots_[0] = ove::PadTouch{};
  slots_[1] = ove::PadTouch{};
  counter_ = 0;
  mapped_[0] = kNone;
  mapped_[1] = kNone;
}

void TouchSlots::Touch(int contact, std::uint16_t x, std::uint16_t y) {
  std::uint8_t id = mapped_[contact];
  if (id != kNone) {
    for (ove::PadTouch& slot : slots_) {
      if (slot.id == id) {
        slot.x = x;
        slot.y = y;
      }
    }
    return;
  }
  // Only an unmapped contact claims a slot here; a contact that already holds an id just moved,
  // and the loop above updated its slot.
  for (ove::PadTouch& slot : slots_) {
    if (slot.id != kNone) continue;
    slot.id = counter_;
    slot.x = x;
    slot.y = y;
    mapped_[contact] = counter_;
    // The mask keeps ids in 0..127, so the counter can never produce kNone (255). After id 127 the
    // next id is 0.
    counter_ = static_cast<std::uint8_t>((counter_ + 1) & 0x7F);
    return;
  }
  // Both slots taken: this contact is ignored until it lifts.
}

void TouchSlots::Lift(int contact) {
  std::uint8_t id = mapped_[contact];
  if (id == kNone) return;
  for (ove::PadTouch& slot : slots_) {
    if (slot.id == id) slot = ove::PadTouch{};
  }
  mapped_[contact] = kNone;
}

int InputTickPeriodMs(bool gamepadOpen, bool directReaderActive, bool sinkSet) {
  if (!gamepadOpen) return 100;
  // Example: with a gamepad open, the direct reader inactive and a sink set, the tick is 1 ms.
  // With the direct reader active it is 8 ms, even when a sink is set.
  return !directReaderActive && sinkSet ? 1 : 8;
}

bool IsDualSense(std::uint16_t vendorId, std::uint16_t productId) {
  return vendorId == kSonyVendorId && (productId == kDualSenseProductId || productId == kDualSenseEdgeProductId);
}

}  // namespace orvane
