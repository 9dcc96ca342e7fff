#pragma once

// The frame loop's statistics as plain records with their rules: the per-second render-loop line,
// the GPU stages from the presenter's time stamps, and the match of presents with the display's
// scanouts that gives the latency from a picture's source time to the screen. The frame loop feeds
// them and hands their results to the performance monitor and the log; nothing here reads a clock.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "client/app/frame_pacing.h"
#include "client/video/gpu_mark.h"

namespace orvane {

// The frame loop's timed steps, in the order of the render-loop line.
enum class LoopStep : int { kDisplayWait = 0, kAcquire, kBegin, kRecord, kPresent, kCount };

struct RenderLoopStats {
  std::uint64_t presents = 0;
  std::uint64_t real = 0;
  std::uint64_t generated = 0;
  std::uint64_t repeats = 0;
  std::uint64_t hwPairs = 0;
  std::uint64_t flowWaits = 0;
  std::array<double, static_cast<int>(LoopStep::kCount)> sumMs{};
  std::array<double, static_cast<int>(LoopStep::kCount)> maxMs{};

  void AddStep(LoopStep step, double ms);
  void CountPresent(PictureKind kind);
};

// The bench run's figure in one sentence: how long it ran (`seconds`), as the time asked
// (`askedSeconds`) and the settling tail after it, then the pictures shown by kind as counts that add
// up, or the quality bench's report (`quality`) when there is one. Modes: 0 plain, 1 interpolation,
// 2 extrapolation, 3 quality. A kind frame generation showed rarely or never is explained, with the
// source's time between pictures (`sourceIntervalMs`) when the loop was slower than that.
std::string BenchOutcome(int benchMode, double askedSeconds, double seconds, const RenderLoopStats& shown,
                         const std::string& quality, double sourceIntervalMs);
// Whether a bench run measured nothing it could report: no picture shown, or for the quality bench
// (mode 3) no pair compared.
bool BenchMeasuredNothing(double seconds, const RenderLoopStats& shown, bool qualityMeasured, int benchMode);

// What the render-loop line shows besides the counters.
struct RenderLoopContext {
  std::uint64_t skippedTotal = 0;  // the surface pool's dropped count
  const char* frameGen = "off";    // "interp", "extrap" or "off"
  double sourceIntervalMs = 0;
  std::uint64_t decodeFenceCompleted = 0;
  float flowGpuMs = 0;
  float generatedGpuMs = 0;
};

std::string FormatRenderLoopLine(const RenderLoopStats& stats, const RenderLoopContext& context);

// The GPU values kept between frames; -1 means not measured.
struct GpuTimings {
  float colourCleanup = -1.0f;
  float scaler = -1.0f;
  float sharpen = -1.0f;
  float outputPass = -1.0f;
  float rtx = -1.0f;
  float rtxAverage = -1.0f;
  float flow = 0.0f;
  float perGenerated = 0.0f;
};

// Milliseconds between two GPU marks of the last completed frame; negative when either is missing.
using MarkSpan = std::function<float(GpuMark from, GpuMark to)>;

// Updates the values from this frame's marks. rtxPath: RTX Video did the scaling; direct: the
// picture went straight to the back buffer.
void UpdateGpuTimings(GpuTimings& timings, const MarkSpan& span, bool rtxPath, bool direct);

// The recent presents, matched later with the swap chain's statistics.
struct PresentRing {
  struct Entry {
    std::uint32_t presentCount = 0;
    std::uint64_t sourceTimestamp = 0;
    std::uint64_t presentTime = 0;  // 0: empty
  };
  static constexpr int kSize = 16;
  std::array<Entry, kSize> entries{};
  int index = 0;
  std::uint32_t lastMatched = 0;

  void Add(std::uint32_t presentCount, std::uint64_t sourceTimestamp, std::uint64_t presentTime);
};

struct ScanoutLatency {
  double presentToScanoutMs = 0;
  double sourceToScanoutMs = 0;
};

// Matches the swap chain's last present (its count and vertical-sync time) with the ring. Nothing
// when it was matched before, is not in the ring or gives an implausible time.
std::optional<ScanoutLatency> MatchScanout(PresentRing& ring, std::uint32_t presentCount, std::uint64_t syncTime,
                                           double ticksPerMs);

}  // namespace orvane
