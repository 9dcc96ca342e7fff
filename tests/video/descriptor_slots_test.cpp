#include "client/video/descriptor_slots.h"

#include <gtest/gtest.h>

namespace {

using orvane::DescribeSlotLayoutFault;
using orvane::SlotRange;

// The check the layout is compiled against: it must find what it is there to find.
TEST(DescriptorSlots, CheckFindsOverlapsAndRangesPastTheHeap) {
  struct Case {
    std::vector<SlotRange> ranges;
    std::uint32_t heapSize;
    std::string fault;
  };
  const Case cases[] = {
      {{{"a", 0, 4}, {"b", 4, 2}, {"c", 6}}, 8, ""},
      {{{"a", 0, 4}, {"b", 3, 2}}, 8, "'b' (3..4) overlaps 'a' (0..3)"},
      {{{"wide", 2, 10}, {"inside", 5}}, 16, "'inside' (5..5) overlaps 'wide' (2..11)"},
      {{{"a", 0, 4}, {"b", 6, 4}}, 8, "'b' (6..9) runs past the heap of 8 slots"},
  };
  for (const Case& c : cases) EXPECT_EQ(DescribeSlotLayoutFault(c.ranges, c.heapSize), c.fault);
  EXPECT_EQ(DescribeSlotLayoutFault(orvane::slots::kAll, orvane::slots::kHeapSize), "");
}

}  // namespace
