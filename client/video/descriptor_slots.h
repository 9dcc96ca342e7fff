#pragma once

// The slots of the post chain's shader-resource heap, which frame generation shares, as named
// ranges. Every slot number of either comes from here, and the layout is checked when it is
// compiled: no two ranges share a slot and all of them fit the heap.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace orvane {

struct SlotRange {
  std::string_view name;
  std::uint32_t first = 0;
  std::uint32_t count = 1;
  constexpr std::uint32_t end() const { return first + count; }
  constexpr std::uint32_t at(std::uint32_t i) const { return first + i; }
};

// The first fault of a layout: two ranges that share a slot, or one that runs past the heap.
struct SlotLayoutFault {
  const SlotRange* range = nullptr;  // null: the layout is sound
  const SlotRange* other = nullptr;  // the range it overlaps; null when it runs past the heap
};

constexpr SlotLayoutFault FindSlotLayoutFault(std::span<const SlotRange> ranges, std::uint32_t heapSize) {
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    if (ranges[i].end() > heapSize) return {&ranges[i], nullptr};
    for (std::size_t j = 0; j < i; ++j) {
      if (ranges[i].first < ranges[j].end() && ranges[j].first < ranges[i].end()) return {&ranges[i], &ranges[j]};
    }
  }
  return {};
}

// The fault in words ("'scaled' (15..16) overlaps 'sharpened' (16..17)"), empty when sound.
std::string DescribeSlotLayoutFault(std::span<const SlotRange> ranges, std::uint32_t heapSize);

namespace slots {

constexpr std::uint32_t kHeapSize = 208;
constexpr std::uint32_t kPoolSlots = 4;   // the surface pool's pictures the post chain reads
constexpr std::uint32_t kFlowLevels = 5;  // frame generation's pyramid

// The post chain. A table of n shader-resource slots is read as t0 .. t<n-1>.
constexpr SlotRange kPoolPlanes{"pool planes", 0, 2 * kPoolSlots};  // luma and chroma of pool slot k at 2k, 2k + 1
constexpr SlotRange kConverted{"converted", 8};
constexpr SlotRange kConvertedNisTable{"converted NIS table", 9, 3};  // {converted, NIS scaler, NIS USM}
constexpr SlotRange kRtxNisTable{"RTX NIS table", 12, 3};             // {RTX output, NIS scaler, NIS USM}
constexpr SlotRange kScaled{"scaled", 15};
constexpr SlotRange kScaledUav{"scaled UAV", 16};
constexpr SlotRange kSharpened{"sharpened", 17};
constexpr SlotRange kSharpenedUav{"sharpened UAV", 18};
constexpr SlotRange kRtxOutput{"RTX output", 19};
constexpr SlotRange kOverlay{"overlay", 20};
constexpr SlotRange kLanczosConverted{"Lanczos converted table", 21, 2};  // {rows, converted}
constexpr SlotRange kLanczosRtx{"Lanczos RTX table", 23, 2};              // {rows, RTX output}
constexpr SlotRange kLanczosRowsUav{"Lanczos rows UAV", 25};

// Frame generation; "per level" ranges hold one slot (or table) for each pyramid level.
constexpr SlotRange kSrvLumaA{"luma A per level", 32, kFlowLevels};
constexpr SlotRange kSrvLumaB{"luma B per level", 37, kFlowLevels};
constexpr SlotRange kUavLumaB{"luma B UAV per level", 42, kFlowLevels};
constexpr SlotRange kSrvFlow{"flow per level", 47, kFlowLevels};
constexpr SlotRange kUavFlow{"flow UAV per level", 52, kFlowLevels};
constexpr SlotRange kSearchForward{"forward search tables", 57, 3 * kFlowLevels};    // {luma A, luma B, coarser flow}
constexpr SlotRange kSearchBackward{"backward search tables", 72, 3 * kFlowLevels};  // {luma B, luma A, coarser flow}
constexpr SlotRange kRefineForward{"forward refine table", 87, 2};                   // {flow 0, luma A 0}
constexpr SlotRange kRefineBackward{"backward refine table", 89, 2};                 // {flow 0, luma B 0}
constexpr SlotRange kUavForward{"forward flow UAV", 91};
constexpr SlotRange kUavBackward{"backward flow UAV", 92};
constexpr SlotRange kSceneTable{"scene table", 93, 3};  // {luma A 3, luma B 3, F01}
constexpr SlotRange kUavScene{"scene UAV", 96};
constexpr SlotRange kExtrapolateTable{"extrapolate table", 97, 5};  // {previous, current, F01, F10, scene}
constexpr SlotRange kUavGenerated{"generated UAV", 102};
constexpr SlotRange kSrvGenerated{"generated", 103};
// Per pool slot: flow[0], cost[0], flow[1], cost[1].
constexpr SlotRange kHardwareFlow{"hardware flow per pool slot", 104, 4 * kPoolSlots};
constexpr SlotRange kQualityTable{"quality table", 120, 2};  // {generated, reference}
constexpr SlotRange kUavEvaluation{"evaluation UAV", 122};
constexpr SlotRange kMiddleTable{"middle table", 123, 4};  // {luma A 0, luma B 0, F01, F10}
constexpr SlotRange kUavMiddle{"middle UAV", 127};
constexpr SlotRange kPictureTable{"picture table", 128, 5};  // {previous, current, middle flow, static mask, scene}
constexpr SlotRange kUavStatic{"static mask UAV", 133};
constexpr SlotRange kLumaBaseTable{"luma base tables per pool slot", 134, 2 * kPoolSlots};  // {luma plane, static mask}

constexpr SlotRange kAll[] = {
    kPoolPlanes,     kConverted,      kConvertedNisTable, kRtxNisTable,    kScaled,           kScaledUav,
    kSharpened,      kSharpenedUav,   kRtxOutput,         kOverlay,        kLanczosConverted, kLanczosRtx,
    kLanczosRowsUav, kSrvLumaA,       kSrvLumaB,          kUavLumaB,       kSrvFlow,          kUavFlow,
    kSearchForward,  kSearchBackward, kRefineForward,     kRefineBackward, kUavForward,       kUavBackward,
    kSceneTable,     kUavScene,       kExtrapolateTable,  kUavGenerated,   kSrvGenerated,     kHardwareFlow,
    kQualityTable,   kUavEvaluation,  kMiddleTable,       kUavMiddle,      kPictureTable,     kUavStatic,
    kLumaBaseTable,
};
static_assert(FindSlotLayoutFault(kAll, kHeapSize).range == nullptr,
              "two descriptor slot ranges overlap or one runs past the heap: DescribeSlotLayoutFault says which");

}  // namespace slots

}  // namespace orvane
