// ctest: LABELS display_slow TIMEOUT 600
// The quality bench ("--fgbench quality") in process: the frame loop keeps every odd picture of the
// bench's test picture as the truth, generates the middle of the even ones around it and compares
// the two; the report sums the comparisons up by the picture's regions.
#include <gtest/gtest.h>

#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "client/app/app.h"
#include "client/overlay/perf_overlay.h"
#include "client/video/frame_gen_bench_picture.h"
#include "tests/app/client_session_support.h"
#include "tests/support/client_log_capture.h"
#include "tests/video/post_chain_support.h"

namespace orvane {
namespace {

using namespace std::chrono_literals;
using FgBenchQuality = sessiontest::SessionTest;

// Lower bounds by region (all, background, HUD, objects), some 5-7 dB under what this test measures
// on Mesa's CPU driver (38.4, 47.2, 32.4, 34.0). The earlier picture shown in place of the middle
// one scores 20.3 dB over the whole picture and 24.6 dB on the HUD.
constexpr double kLeastDb[] = {32.0, 40.0, 27.0, 28.0};
constexpr int kPairs = 4;

// Stands in for the App's own source, which draws 60 pictures a second whatever the loop does: on
// a CPU graphics driver under the sanitizers the loop shows a few a second, and only pictures in
// unbroken order are measured. This one hands the next picture over once the loop took the last,
// drawn as the source draws it in this mode (one step per picture).
class PacedBenchSource {
 public:
  explicit PacedBenchSource(App& app)
      : app_(app),
        luma_(std::size_t{FrameGenBenchPicture::kWidth} * FrameGenBenchPicture::kHeight),
        chroma_(luma_.size() / 2) {}

  void Push(std::uint64_t sequence) {
    picture_.Draw(sequence - 1, luma_.data(), FrameGenBenchPicture::kWidth, chroma_.data(),
                  FrameGenBenchPicture::kWidth);
    // The slot of the picture before is another one; the GPU may still be reading that one.
    const auto slot = static_cast<std::uint32_t>(sequence % VideoSurfacePool::kSlotCount);
    app_.presenter.WaitForGpu();
    {
      std::lock_guard lock(app_.pool.surfaceMutex());
      VideoSurfacePool::Slot& target = app_.pool.slot(slot);
      platform::GpuDevice& device = *app_.presenter.device();
      postchaintest::Upload(device, *target.y, 0, luma_.data(), platform::kGpuStateCommon, platform::kGpuStateCommon);
      postchaintest::Upload(device, *target.uv, 0, chroma_.data(), platform::kGpuStateCommon,
                            platform::kGpuStateCommon);
    }
    DecodedFrame frame;
    frame.slot = slot;
    frame.sequence = sequence;
    frame.width = FrameGenBenchPicture::kWidth;
    frame.height = FrameGenBenchPicture::kHeight;
    app_.pool.Push(frame);
  }

 private:
  App& app_;
  const FrameGenBenchPicture picture_;
  std::vector<std::uint8_t> luma_, chroma_;
};

TEST_F(FgBenchQuality, MiddlePicturesComeCloseToTheRealOnes) {
  testsupport::ClientLogCapture log;
  App app;
  app.benchMode = 3;
  ASSERT_TRUE(app.Init());
  ASSERT_TRUE(sessiontest::FrameUntil(app, [&] { return app.heldPicture && app.current.sequence >= 3; }))
      << "no bench picture";
  app.benchSource.Stop();
  ASSERT_TRUE(sessiontest::FrameUntil(app, [&] { return app.pool.PendingCount() == 0; }));
  // The App's own source moves its picture one step per picture in this mode.
  app.presenter.WaitForGpu();
  std::vector<std::uint8_t> expected(std::size_t{FrameGenBenchPicture::kWidth} * FrameGenBenchPicture::kHeight),
      chroma(expected.size() / 2);
  FrameGenBenchPicture().Draw(app.current.sequence - 1, expected.data(), FrameGenBenchPicture::kWidth, chroma.data(),
                              FrameGenBenchPicture::kWidth);
  EXPECT_TRUE(testsupport::ReadBack(*app.presenter.device(), *app.pool.slot(app.current.slot).y,
                                    platform::kGpuStateCommon) == expected)
      << "picture " << app.current.sequence << " is not the bench picture of step " << app.current.sequence - 1;

  PacedBenchSource source(app);
  const std::uint64_t first = app.current.sequence;
  std::uint64_t sequence = first;
  while (app.fgQuality.pairs < kPairs) {
    source.Push(++sequence);
    ASSERT_TRUE(sessiontest::FrameUntil(
        app, [&] { return app.current.sequence == sequence; }, 30s))
        << "picture " << sequence << " was not taken";
    ASSERT_LT(sequence - first, 4u * kPairs + 4) << "pairs are not measured";
  }
  app.ReportFgQuality();

  const std::string all = log.All();
  std::smatch m;
  const std::regex line(
      R"(FG quality over (\d+) pairs: all ([\d.]+) dB \| background ([\d.]+) dB \| HUD ([\d.]+) dB \| )"
      R"(objects ([\d.]+) dB \| worst tile \((\d+),(\d+)\) ([\d.]+) dB)");
  ASSERT_TRUE(std::regex_search(all, m, line)) << all;
  EXPECT_EQ(std::stoi(m[1]), kPairs);
  for (int k = 0; k < 4; ++k) EXPECT_GT(std::stod(m[k + 2]), kLeastDb[k]) << m[0];
  EXPECT_LT(std::stoi(m[6]), 32);
  EXPECT_LT(std::stoi(m[7]), 18);
  EXPECT_LE(std::stod(m[8]), std::stod(m[2])) << "the worst tile is no better than the whole";
  app.Shutdown();

  // A run in which nothing was measured says so rather than report figures of nothing.
  App idle;
  idle.ReportFgQuality();
  EXPECT_TRUE(log.Has(spdlog::level::warn, "FG quality: no frame pairs were measured"));
}

// The interpolation bench's first picture has no picture before it to make a pair with: it is shown
// as it is, and counted as a real picture, not a generated one; the overlay gives its size.
TEST_F(FgBenchQuality, APictureShownWithoutAPairCountsAsReal) {
  App app;
  app.benchMode = 1;
  ASSERT_TRUE(app.Init());
  ASSERT_TRUE(sessiontest::FrameUntil(app, [&] { return app.heldPicture; })) << "no bench picture";
  EXPECT_EQ(app.benchTotals.real, 1u);
  EXPECT_EQ(app.benchTotals.generated, 0u);
  // The overlay gives the bench picture's size.
  app.overlayState.lastStatusTick = 0;
  app.UpdateStreamStatus();
  EXPECT_EQ(app.perf.video.width, FrameGenBenchPicture::kWidth);
  EXPECT_EQ(app.perf.video.height, FrameGenBenchPicture::kHeight);
  app.Shutdown();
}

// The plain bench shows pictures of its own, received from nowhere: every level of the performance
// overlay says so alike in every frame ("-- (no stream)"), never a receive-to-screen latency in one
// frame and none in the next.
TEST_F(FgBenchQuality, ThePanelsAgreeThatTheBenchHasNoStreamLatency) {
  App app;
  app.benchMode = 0;
  ASSERT_TRUE(app.Init());
  ASSERT_TRUE(sessiontest::FrameUntil(app, [&] { return app.heldPicture; })) << "no bench picture";
  Settings compact = app.settings, full = app.settings;
  compact.perf.mode = PerfOverlayMode::Compact;
  full.perf.mode = PerfOverlayMode::Full;
  auto latencyRow = [&](const Settings& settings) {
    for (const PerfItem& item : BuildPerfItems(app.perf, settings)) {
      if (item.label.find("latency") != std::string::npos) return item.label + " " + item.value;
    }
    return std::string("none");
  };
  const std::uint64_t until = app.current.sequence + 3;
  ASSERT_TRUE(sessiontest::FrameUntil(app, [&] {
    EXPECT_EQ(latencyRow(compact), "Total client latency -- (no stream)") << "picture " << app.current.sequence;
    EXPECT_EQ(latencyRow(full), "Total client latency -- (no stream)") << "picture " << app.current.sequence;
    return HasFailure() || app.current.sequence >= until;
  }));
  app.Shutdown();
}

}  // namespace
}  // namespace orvane
