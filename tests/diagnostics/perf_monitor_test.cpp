#include "client/diagnostics/perf_monitor.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace orvane {
namespace {

// One tick per millisecond keeps the crafted gaps exact; the start is far from 0 because a last
// frame time of 0 means "no frame yet".
constexpr std::int64_t kFrequency = 1000;
constexpr std::int64_t kStart = 1'000'000;

// Gaps in ms, in the order they happen.
using Gaps = std::vector<std::int64_t>;

Gaps Series(std::initializer_list<std::pair<int, std::int64_t>> parts) {
  Gaps gaps;
  for (auto [count, gap] : parts)
    for (int i = 0; i < count; ++i) gaps.push_back(gap);
  return gaps;
}

// Presents the first frame at kStart and one frame after each gap, then recomputes at the last
// frame so that every gap is in the figures.
void Present(PerfMonitor& monitor, const Gaps& gaps) {
  std::int64_t now = kStart;
  monitor.OnFrameAt(now, false);
  for (std::int64_t gap : gaps) {
    now += gap;
    monitor.OnFrameAt(now, false);
  }
  monitor.Recompute(now);
}

TEST(PerfMonitorTest, FrameFiguresFromCraftedGaps) {
  struct Case {
    const char* name;
    Gaps gaps;
    float avg;
    float low1;
    float low01;
    std::uint32_t hitches;
  };
  const Case cases[] = {
      {"steady", Series({{100, 10}}), 10.0f, 100.0f, 100.0f, 0},
      // Below 100 gaps both lows are the rate of the single longest gap.
      {"one slow gap", Series({{99, 10}, {1, 40}}), 10.3f, 25.0f, 25.0f, 1},
      // 50 is exactly 2.5 x the average of 20: not a hitch; 51 is.
      {"exactly at the hitch limit", Series({{3, 10}, {1, 50}}), 20.0f, 20.0f, 20.0f, 0},
      {"just over the hitch limit", Series({{3, 10}, {1, 51}}), 20.25f, 1000.0f / 51.0f, 1000.0f / 51.0f, 1},
      // 200 gaps: the 1 % low averages the two longest, the 0.1 % low takes the longest; counting
      // hitches stops at the first gap under the limit (26 ms).
      {"two hundred", Series({{197, 10}, {1, 60}, {1, 20}, {1, 30}}), 10.4f, 1000.0f / 45.0f, 1000.0f / 60.0f, 2},
      {"a thousand", Series({{995, 10}, {5, 50}}), 10.2f, 1000.0f / 30.0f, 20.0f, 5},
      // The ring keeps the newest 2000 gaps: the 100 slow ones at the start are overwritten.
      {"ring overwritten", Series({{100, 100}, {2000, 10}}), 10.0f, 100.0f, 100.0f, 0},
      // 2000 gaps: 1 % is 20 gaps, 0.1 % is 2.
      {"full ring", Series({{1980, 10}, {10, 40}, {10, 60}}), 10.4f, 20.0f, 1000.0f / 60.0f, 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PerfMonitor monitor(kFrequency, kStart);
    Present(monitor, c.gaps);
    EXPECT_EQ(monitor.gapCount, std::min<std::size_t>(c.gaps.size(), PerfMonitor::kGapRingSize));
    EXPECT_FLOAT_EQ(monitor.avgFrameTimeMs, c.avg);
    EXPECT_FLOAT_EQ(monitor.low1Fps, c.low1);
    EXPECT_FLOAT_EQ(monitor.low01Fps, c.low01);
    EXPECT_EQ(monitor.hitches, c.hitches);
  }
}

TEST(PerfMonitorTest, RecomputesEveryHalfSecondWithDisplayedAndGeneratedRates) {
  PerfMonitor monitor(kFrequency, kStart);
  // Frames every 10 ms from kStart + 10, every second one generated.
  for (int i = 1; i <= 49; ++i) monitor.OnFrameAt(kStart + 10 * i, i % 2 == 0);
  EXPECT_EQ(monitor.fpsHistory.count, 0u);
  EXPECT_EQ(monitor.frames, 49u);

  monitor.OnFrameAt(kStart + 500, true);
  EXPECT_EQ(monitor.fpsHistory.count, 1u);
  EXPECT_FLOAT_EQ(monitor.displayedFps, 100.0f);
  EXPECT_FLOAT_EQ(monitor.generatedFps, 50.0f);
  EXPECT_FLOAT_EQ(monitor.fpsHistory.Last(), 100.0f);
  EXPECT_EQ(monitor.frames, 0u);
  EXPECT_EQ(monitor.generatedFrames, 0u);
  EXPECT_EQ(monitor.lastRecomputeTime, kStart + 500);
  // The first frame stores no gap.
  EXPECT_EQ(monitor.gapCount, 49u);
  EXPECT_FLOAT_EQ(monitor.avgFrameTimeMs, 10.0f);
}

TEST(PerfMonitorTest, PauseBetweenSessionsIsOneGap) {
  PerfMonitor monitor(kFrequency, kStart);
  monitor.OnFrameAt(kStart, false);
  monitor.OnFrameAt(kStart + 16, false);
  monitor.OnFrameAt(kStart + 16 + 3000, false);
  ASSERT_EQ(monitor.gapCount, 2u);
  EXPECT_FLOAT_EQ(monitor.frameGaps[1], 3000.0f);
}

TEST(PerfMonitorTest, RecomputeWithoutGapsOnlyFeedsTheHistories) {
  PerfMonitor monitor(kFrequency, kStart);
  monitor.avgFrameTimeMs = 7.0f;
  monitor.low1Fps = 8.0f;
  monitor.low01Fps = 9.0f;
  monitor.hitches = 3;
  // Figures of a session that is not connected go into the graphs as 0.
  monitor.statsValid = false;
  monitor.bitrateNowMbps = 20.0f;
  monitor.packetLossPct = 1.0f;
  monitor.pingMs = 4.0f;
  monitor.Recompute(kStart + 500);

  EXPECT_FLOAT_EQ(monitor.avgFrameTimeMs, 7.0f);
  EXPECT_FLOAT_EQ(monitor.low1Fps, 8.0f);
  EXPECT_FLOAT_EQ(monitor.low01Fps, 9.0f);
  EXPECT_EQ(monitor.hitches, 3u);
  for (const PerfMonitor::History* h : {&monitor.fpsHistory, &monitor.latencyHistory, &monitor.bitrateHistory,
                                        &monitor.lossHistory, &monitor.pingHistory}) {
    EXPECT_EQ(h->count, 1u);
    EXPECT_FLOAT_EQ(h->Last(), 0.0f);
  }

  monitor.statsValid = true;
  monitor.measuredLatencyMs = 31.0f;
  monitor.Recompute(kStart + 1000);
  EXPECT_FLOAT_EQ(monitor.latencyHistory.Last(), 31.0f);
  EXPECT_FLOAT_EQ(monitor.bitrateHistory.Last(), 20.0f);
  EXPECT_FLOAT_EQ(monitor.lossHistory.Last(), 1.0f);
  EXPECT_FLOAT_EQ(monitor.pingHistory.Last(), 4.0f);
}

TEST(PerfMonitorTest, StagesSmoothAndRestartAfterClear) {
  PerfMonitor monitor(kFrequency, kStart);
  EXPECT_FLOAT_EQ(monitor.ClientLatency(), 0.0f);
  EXPECT_FLOAT_EQ(monitor.ClientLatencyOrNone(), -1.0f);

  monitor.SetStage(LatencyStage::Decode, 10.0f);
  EXPECT_FLOAT_EQ(monitor.stageMs[1], 10.0f);
  monitor.SetStage(LatencyStage::Decode, 20.0f);
  EXPECT_FLOAT_EQ(monitor.stageMs[1], 20.0f * 0.2f + 10.0f * 0.8f);
  monitor.SetStage(LatencyStage::PresentToScanout, 5.0f);
  EXPECT_FLOAT_EQ(monitor.ClientLatency(), 12.0f + 5.0f);
  EXPECT_FLOAT_EQ(monitor.ClientLatencyOrNone(), 17.0f);

  monitor.ClearStage(LatencyStage::Decode);
  EXPECT_FALSE(monitor.stagePresent[1]);
  EXPECT_FLOAT_EQ(monitor.ClientLatency(), 5.0f);
  monitor.SetStage(LatencyStage::Decode, 30.0f);
  EXPECT_FLOAT_EQ(monitor.stageMs[1], 30.0f);

  // A measured latency wins over the stages, 0 included.
  monitor.measuredLatencyMs = 0.0f;
  EXPECT_FLOAT_EQ(monitor.ClientLatency(), 0.0f);
  EXPECT_FLOAT_EQ(monitor.ClientLatencyOrNone(), 0.0f);

  // A stage number outside the nine changes nothing.
  auto before = monitor.stageMs;
  monitor.SetStage(static_cast<LatencyStage>(9), 99.0f);
  monitor.ClearStage(static_cast<LatencyStage>(-1));
  EXPECT_EQ(monitor.stageMs, before);
}

TEST(PerfMonitorTest, StageNames) {
  struct Case {
    int stage;
    const char* name;
  };
  const Case cases[] = {{0, "Network reassembly"},
                        {1, "Decode"},
                        {2, "Frame pacing"},
                        {3, "Color + cleanup (GPU)"},
                        {4, "Frame generation"},
                        {5, "Upscale + present (GPU)"},
                        {6, "Sharpen"},
                        {7, "Overlay (GPU)"},
                        {8, "Present -> scanout"},
                        {9, "?"},
                        {200, "?"}};
  for (const Case& c : cases) EXPECT_STREQ(LatencyStageName(static_cast<LatencyStage>(c.stage)), c.name) << c.stage;
}

TEST(PerfMonitorTest, HistoryRing) {
  PerfMonitor::History empty(4);
  float min = 1.0f, max = 1.0f;
  empty.MinMax(min, max);
  EXPECT_FLOAT_EQ(empty.Last(), 0.0f);
  EXPECT_FLOAT_EQ(min, 0.0f);
  EXPECT_FLOAT_EQ(max, 0.0f);

  // Slots not yet written are not values: 3 and 5 give 3..5, not 0..5.
  PerfMonitor::History partial(4);
  partial.Push(3.0f);
  partial.Push(5.0f);
  partial.MinMax(min, max);
  EXPECT_FLOAT_EQ(min, 3.0f);
  EXPECT_FLOAT_EQ(max, 5.0f);
  EXPECT_FLOAT_EQ(partial.Last(), 5.0f);

  PerfMonitor::History ring(3);
  for (float v : {5.0f, 1.0f, 9.0f, 4.0f}) ring.Push(v);
  EXPECT_EQ(ring.count, 3u);
  EXPECT_EQ(ring.writeIndex, 1u);
  EXPECT_FLOAT_EQ(ring.Last(), 4.0f);
  ring.MinMax(min, max);
  EXPECT_FLOAT_EQ(min, 1.0f);
  EXPECT_FLOAT_EQ(max, 9.0f);

  PerfMonitor monitor(kFrequency, kStart);
  EXPECT_EQ(monitor.fpsHistory.values.size(), PerfMonitor::kHistorySize);
  EXPECT_EQ(monitor.frameGaps.size(), PerfMonitor::kGapRingSize);
  EXPECT_TRUE(monitor.composed);
  EXPECT_TRUE(monitor.localNetwork);
  EXPECT_EQ(monitor.wifiSignal, -1);
  EXPECT_FLOAT_EQ(monitor.measuredLatencyMs, -1.0f);
  EXPECT_STREQ(monitor.lowLatencyText, "Off");
}

}  // namespace
}  // namespace orvane
