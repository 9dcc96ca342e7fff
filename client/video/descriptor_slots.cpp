/*
 * Turns the first fault that FindSlotLayoutFault finds into text naming each range and its
 * inclusive slot span.
 */
#include "client/video/descriptor_slots.h"

#include <fmt/format.h>

namespace orvane {

std::string DescribeSlotLayoutFault(std::span<const SlotRange> ranges, std::uint32_t heapSize) {
  const SlotLayoutFault fault = FindSlotLayoutFault(ranges, heapSize);
  if (fault.range == nullptr) return {};
  const SlotRange& r = *fault.range;
  if (fault.other == nullptr) {
    // end() - 1 is the last slot, so a range starting at 15 with count 2 prints as 15..16.
    return fmt::format("'{}' ({}..{}) runs past the heap of {} slots", r.name, r.first, r.end() - 1, heapSize);
  }
  const SlotRange& o = *fault.other;
  return fmt::format("'{}' ({}..{}) overlaps '{}' ({}..{})", r.name, r.first, r.end() - 1, o.name, o.first,
                     o.end() - 1);
}

}  // namespace orvane
