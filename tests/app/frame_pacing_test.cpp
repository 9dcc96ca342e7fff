// The frame loop's rules on their own: source-interval statistics, pacing due times, the
// frame-generation multiplier and phases, the HDR choice, and the statistics of the render loop,
// the GPU stages and the scanout match. Times are in ticks of a 1 MHz counter here.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <utility>

#include "client/app/frame_pacing.h"
#include "client/app/frame_stats.h"

namespace orvane {
namespace {

// A 1 MHz counter gives a thousand ticks per millisecond, the divisor every call below passes
// along with its tick values.
constexpr double kTicksPerMs = 1000.0;

// Truncates to whole ticks: Ms(1000.0 / 60) is 16666 ticks, so steady intervals fed from it fall a
// fraction of a microsecond short of 60 Hz, well inside the 0.01 ms tolerance.
std::int64_t Ms(double ms) { return static_cast<std::int64_t>(ms * kTicksPerMs); }

// Steady pictures every `interval` ms, then the gaps given, from a first hand-over at 1 s.
SourceStats Feed(int steady, double interval, std::initializer_list<double> gaps) {
  SourceStats stats;
  std::int64_t t = Ms(1000);
  // The first hand-over only sets the starting point; the steady and gap calls after it each
  // measure one interval from the time before.
  NoteSourceInterval(stats, t, kTicksPerMs);
  for (int i = 0; i < steady; ++i) NoteSourceInterval(stats, t += Ms(interval), kTicksPerMs);
  for (double gap : gaps) NoteSourceInterval(stats, t += Ms(gap), kTicksPerMs);
  return stats;
}

TEST(SourceStats, StallsAndTheAverage) {
  struct Case {
    const char* what;
    std::initializer_list<double> gaps;
    int stalls;
    double average;
  };
  const double steady = 1000.0 / 60.0;
  const Case cases[] = {
      {"steady", {}, 0, steady},
      {"a 200 ms gap is one stall and teaches nothing", {200}, 1, steady},
      {"a 1.5 s gap is a pause, not a stall", {1500}, 0, steady},
      {"a 20 ms interval moves the average a twentieth", {20}, 0, 0.95 * steady + 0.05 * 20},
      {"5 ms and shorter teach nothing", {5}, 0, steady},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // 300 steady intervals at the starting average keep it there, so each case's single gap shows
    // alone in the stall count and the average.
    SourceStats stats = Feed(300, steady, c.gaps);
    EXPECT_EQ(stats.stalls, c.stalls);
    EXPECT_NEAR(stats.averageMs, c.average, 0.01);
  }
  // The blend worked out: 0.95 × 16.667 + 0.05 × 20 = 15.833 + 1.0 = 16.83 ms.
  EXPECT_NEAR(Feed(300, steady, {20}).averageMs, 16.83, 0.01);
  // The first picture only starts the count.
  SourceStats first;
  // With no previous hand-over there is no interval: the stats keep the time and the 60 Hz
  // starting average, and count no stall.
  NoteSourceInterval(first, Ms(5000), kTicksPerMs);
  EXPECT_EQ(first.previousHandover, Ms(5000));
  EXPECT_EQ(first.stalls, 0);
  EXPECT_DOUBLE_EQ(first.averageMs, 1000.0 / 60.0);
}

TEST(Pacing, DueTimesOfTheAdaptiveAndSmoothModes) {
  struct Case {
    const char* what;
    JitterMode mode;
    double averageMs;
    double lastTakenMs;
    double handoverMs;
    double dueMs;
  };
  // Worked: adaptive 100 + 0.75 × 16 = 112; smooth 100 + 0.95 × 20 = 119; a hand-over at 115 plus
  // half of 20 gives 125, later than 119, and the later time wins; 2 ms counts as 6 (100 + 4.5)
  // and 100 ms as 40 (100 + 30).
  const Case cases[] = {
      {"adaptive: three quarters of an interval after the last", JitterMode::Adaptive, 16.0, 100, 90, 112},
      {"smooth: nineteen twentieths after the last", JitterMode::Smooth, 20.0, 100, 90, 119},
      {"smooth: held half an interval after its hand-over", JitterMode::Smooth, 20.0, 100, 115, 125},
      {"the interval counts at least 6 ms", JitterMode::Adaptive, 2.0, 100, 0, 104.5},
      {"and at most 40 ms", JitterMode::Adaptive, 100.0, 100, 0, 130},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(PacedDue(c.mode, c.averageMs, Ms(c.lastTakenMs), Ms(c.handoverMs), kTicksPerMs), Ms(c.dueMs));
  }
}

// A loop slower than the source passes over a picture that waited more than two intervals; one
// that keeps up shows every picture.
TEST(Pacing, TheOldestPictureIsPassedOverOnlyWhenTheLoopFellBehind) {
  struct Case {
    const char* what;
    double averageMs;
    double handoverMs;
    double nowMs;
    bool passOver;
  };
  // The limit is the hand-over plus two intervals: 100 + 2 × 16 = 132 still shows, 133 passes
  // over; a 100 ms interval counts as 40, so the limit is 180 and 181 passes over.
  const Case cases[] = {
      {"waited one interval", 16.0, 100, 116, false},
      {"waited just two intervals", 16.0, 100, 132, false},
      {"waited longer", 16.0, 100, 133, true},
      {"a loop frame of 250 ms", 16.0, 100, 350, true},
      {"the interval counts at most 40 ms", 100.0, 100, 181, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(PassOverOldest(c.averageMs, Ms(c.handoverMs), Ms(c.nowMs), kTicksPerMs), c.passOver);
  }
}

TEST(FrameGeneration, MultiplierFromTheDisplayAndTheSetting) {
  struct Case {
    int setting;
    double averageMs;
    double refreshHz;
    int multiplier;
  };
  const double fps60 = 1000.0 / 60.0;
  // At 60 fps a setting of 0 gives 2, 3 and 5 at 144, 240 and 360 Hz; a setting of 8 comes back as
  // 6, as does a 60 ms source at 240 Hz.
  const Case cases[] = {
      {0, fps60, 144, 2}, {0, fps60, 240, 3}, {0, fps60, 360, 5}, {1, fps60, 240, 3},
      {8, fps60, 60, 6},  {3, fps60, 60, 3},  {0, fps60, 60, 2},  {0, 60.0, 240, 6},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FrameGenMultiplier(c.setting, c.averageMs, c.refreshHz), c.multiplier)
        << "setting " << c.setting << " at " << c.refreshHz << " Hz";
  }
}

TEST(FrameGeneration, PhasesOfOneSourceInterval) {
  using K = PictureKind;
  // Interpolation shows the generated pictures first and the real one last; extrapolation the
  // real one first.
  EXPECT_EQ(FrameGenPhase(0, 3, false), (FrameOutput{K::kGenerated, 1.0f / 3}));
  // Under interpolation the generated picture k of n sits at (k + 1) / n; under extrapolation the
  // real one takes phase 0 and picture k sits at k / n.
  EXPECT_EQ(FrameGenPhase(1, 3, false), (FrameOutput{K::kGenerated, 2.0f / 3}));
  EXPECT_EQ(FrameGenPhase(2, 3, false), (FrameOutput{K::kReal, 0}));
  EXPECT_EQ(FrameGenPhase(0, 3, true), (FrameOutput{K::kReal, 0}));
  EXPECT_EQ(FrameGenPhase(1, 3, true), (FrameOutput{K::kGenerated, 1.0f / 3}));
  EXPECT_EQ(FrameGenPhase(2, 3, true), (FrameOutput{K::kGenerated, 2.0f / 3}));
}

TEST(Hdr, StreamWantedByModeAndDisplay) {
  // Each pair is (SDR display, HDR display): only the tonemap mode asks for an HDR stream on an
  // SDR display, passthrough only on an HDR one.
  const std::pair<HdrMode, std::pair<bool, bool>> cases[] = {
      {HdrMode::Off, {false, false}},
      {HdrMode::Passthrough, {false, true}},
      {HdrMode::SdrTonemap, {true, true}},
      {HdrMode::RtxHdr, {false, false}},
  };
  for (const auto& [mode, wanted] : cases) {
    EXPECT_EQ(WantsHdrStream(mode, false), wanted.first) << static_cast<int>(mode);
    EXPECT_EQ(WantsHdrStream(mode, true), wanted.second) << static_cast<int>(mode);
  }
  EXPECT_EQ(WantedStreamHeight(720), 720u);
  EXPECT_EQ(WantedStreamHeight(1080), 1080u);
  // Heights above 1080 are asked for as 1080.
  EXPECT_EQ(WantedStreamHeight(1440), 1080u);
}

TEST(Hdr, SrgbToPq) {
  EXPECT_NEAR(SrgbToPq(0.0f, 200), 0.0f, 1e-5);
  EXPECT_NEAR(SrgbToPq(1.0f, 10000), 1.0f, 1e-5);
  EXPECT_NEAR(SrgbToPq(1.0f, 100), 0.5081f, 1e-3);  // 100 nits in PQ
  // PQ output must rise with the sRGB input at a fixed peak.
  EXPECT_LT(SrgbToPq(0.04f, 200), SrgbToPq(0.06f, 200));
}

TEST(RenderLoopStats, OneLinePerSecondWithAveragesAndMaxima) {
  RenderLoopStats stats;
  // Averages divide by the frame's presents, not by each step's samples: display-wait (1 + 3) / 2
  // = 2.00, acquire 0.5 / 2 = 0.25 from one sample, present 2.0 / 2 = 1.00; steps never added show
  // 0.00/0.00.
  stats.AddStep(LoopStep::kDisplayWait, 1.0);
  stats.AddStep(LoopStep::kDisplayWait, 3.0);
  stats.AddStep(LoopStep::kAcquire, 0.5);
  stats.AddStep(LoopStep::kPresent, 2.0);
  stats.CountPresent(PictureKind::kReal);
  stats.CountPresent(PictureKind::kRepeat);
  RenderLoopContext context;
  context.skippedTotal = 7;
  context.sourceIntervalMs = 16.6667;
  context.decodeFenceCompleted = 42;
  context.flowGpuMs = -1.0f;  // not measured shows as 0
  EXPECT_EQ(FormatRenderLoopLine(stats, context),
            "Render loop: 2 presents (real 1, generated 0, repeat 1), skipped total 7 | avg/max ms: display-wait "
            "2.00/3.00, acquire 0.25/0.50, begin 0.00/0.00, record 0.00/0.00, present 1.00/2.00 | FG off hw-pairs 0 "
            "flow-waits 0 src 16.67 ms, decode fence 42, GPU ms: flow 0.00, per generated frame 0.00");
}

TEST(GpuTimings, StagesFromTheMarksAndWhatMissingMarksLeave) {
  std::map<std::pair<std::uint32_t, std::uint32_t>, float> marks;
  // A span whose pair of marks was not written reads as -1, as a GPU query without its marks
  // would.
  auto span = [&](GpuMark from, GpuMark to) {
    auto found = marks.find({static_cast<std::uint32_t>(from), static_cast<std::uint32_t>(to)});
    return found == marks.end() ? -1.0f : found->second;
  };
  GpuTimings t;
  // Mark pairs 0-1, 1-2, 2-3 and 12-4 give the colour, scaler, sharpen and output stages; without
  // RTX Video its time stays -1.
  marks = {{{0, 1}, 2.0f}, {{1, 2}, 3.0f}, {{2, 3}, 0.5f}, {{12, 4}, 1.5f}};
  UpdateGpuTimings(t, span, false, false);
  EXPECT_FLOAT_EQ(t.colourCleanup, 2.0f);
  EXPECT_FLOAT_EQ(t.scaler, 3.0f);
  EXPECT_FLOAT_EQ(t.sharpen, 0.5f);
  EXPECT_FLOAT_EQ(t.outputPass, 1.5f);
  EXPECT_FLOAT_EQ(t.rtx, -1.0f);

  // A frame without its marks keeps the values it had.
  marks.clear();
  UpdateGpuTimings(t, span, false, false);
  EXPECT_FLOAT_EQ(t.colourCleanup, 2.0f);
  EXPECT_FLOAT_EQ(t.outputPass, 1.5f);

  // RTX Video: its time joins the scaler's and is averaged; the colour stage is its own no more.
  marks = {{{0, 1}, 0.1f}, {{6, 8}, 4.0f}, {{1, 2}, 1.0f}};
  // The scaler time is RTX Video's 4.0 plus the scaler's 1.0; the 0-1 span of 0.1 is ignored and
  // colour cleanup reads -1.
  UpdateGpuTimings(t, span, true, false);
  EXPECT_FLOAT_EQ(t.colourCleanup, -1.0f);
  EXPECT_FLOAT_EQ(t.scaler, 5.0f);
  EXPECT_FLOAT_EQ(t.rtxAverage, 4.0f);
  marks[{6, 8}] = 2.0f;
  UpdateGpuTimings(t, span, true, false);
  // The first sample seeds the average, later ones weigh a tenth: 0.9 × 4.0 + 0.1 × 2.0 = 3.8.
  EXPECT_FLOAT_EQ(t.rtxAverage, 3.8f);

  // The direct path draws straight from the pool: no separate colour, sharpen or scaler stages.
  marks = {{{12, 4}, 0.7f}};
  UpdateGpuTimings(t, span, false, true);
  EXPECT_FLOAT_EQ(t.outputPass, 0.7f);
  EXPECT_FLOAT_EQ(t.colourCleanup, -1.0f);
  EXPECT_FLOAT_EQ(t.sharpen, -1.0f);
  EXPECT_FLOAT_EQ(t.rtxAverage, -1.0f);
  // The scaler reads 0 rather than -1 on the direct path.
  EXPECT_FLOAT_EQ(t.scaler, 0.0f);
}

TEST(ScanoutLatency, PresentsMatchedOnceAndOnlyWhenPlausible) {
  PresentRing ring;
  // Present i is recorded with its source time 1000 + 16i ms and its present time 1010 + 16i ms,
  // as the last check below pins with 100 and 110.
  for (std::uint32_t i = 1; i <= 20; ++i) ring.Add(i, Ms(1000.0 + 16 * i), Ms(1010.0 + 16 * i));
  struct Case {
    const char* what;
    std::uint32_t count;
    double syncMs;
    bool measured;
  };
  // Present 20 went out at 1330 from a source picture of 1320, so a scanout at 1338 is 8 and 18
  // ms; present 19 went out at 1314, after a scanout at 1313; present 18's source time of 1288
  // puts a scanout at 1488 exactly 200 ms after it.
  const Case cases[] = {
      {"present 20: 8 ms to scanout, 18 ms from the source", 20, 1010.0 + 320 + 8, true},
      {"the same present again", 20, 1010.0 + 320 + 9, false},
      {"overwritten long ago", 2, 1100, false},
      {"a scanout before the present", 19, 1010.0 + 304 - 1, false},
      {"source to scanout of 200 ms or more", 18, 1000.0 + 288 + 200, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<ScanoutLatency> got = MatchScanout(ring, c.count, Ms(c.syncMs), kTicksPerMs);
    EXPECT_EQ(got.has_value(), c.measured);
  }
  PresentRing fresh;
  fresh.Add(5, Ms(100), Ms(110));
  // A ring with a single present still matches it: 118 - 110 = 8 ms to scanout, 118 - 100 = 18 ms
  // from the source.
  std::optional<ScanoutLatency> got = MatchScanout(fresh, 5, Ms(118), kTicksPerMs);
  ASSERT_TRUE(got);
  EXPECT_DOUBLE_EQ(got->presentToScanoutMs, 8.0);
  EXPECT_DOUBLE_EQ(got->sourceToScanoutMs, 18.0);
}

}  // namespace
}  // namespace orvane
