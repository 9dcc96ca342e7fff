/*
 * Collects the frame loop's counters and turns them into report text and latencies.
 * RenderLoopStats sums and maxes each timed step and counts presents by kind, and
 * FormatRenderLoopLine divides those sums by the present count. BenchOutcome states the bench
 * run's length and picture counts, and explains a kind frame generation rarely showed.
 * UpdateGpuTimings folds one frame's GPU mark spans into values kept across frames.
 * PresentRing::Add records each present so that a later MatchScanout call can pair it with a
 * vertical-sync time.
 */
#include "client/app/frame_stats.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace orvane {

namespace {

// Latencies beyond these are a stale or mismatched record, not a measurement.
constexpr double kMaxSourceToScanoutMs = 200.0;
constexpr double kMaxPresentToScanoutMs = 100.0;

}  // namespace

void RenderLoopStats::AddStep(LoopStep step, double ms) {
  const auto i = static_cast<std::size_t>(step);
  // FormatRenderLoopLine divides this sum by the present count, so its average is per present, not
  // per call.
  sumMs[i] += ms;
  maxMs[i] = std::max(maxMs[i], ms);
}

void RenderLoopStats::CountPresent(PictureKind kind) {
  ++presents;
  if (kind == PictureKind::kReal) {
    ++real;
  } else if (kind == PictureKind::kGenerated) {
    ++generated;
  } else {
    // Any kind other than real or generated counts as a repeat.
    ++repeats;
  }
}

namespace {

// A kind shown fewer times than this share of all pictures needs its reason said: frame
// generation showing it so seldom is not what the mode is for.
constexpr std::uint64_t kRareOneIn = 10;

// Multiplying avoids integer division: 2 of 29 gives 20 < 29, rare; 3 of 29 gives 30 ≥ 29, not
// rare.
bool Rare(std::uint64_t count, std::uint64_t all) { return count * kRareOneIn < all; }

// "No real picture was shown" or "Only 1 of the 29 pictures shown was real".
std::string HowFew(std::uint64_t count, std::uint64_t all, const char* none, const char* kind) {
  if (count == 0) return none;
  return fmt::format("Only {} of the {} pictures shown {} {}", count, all, count == 1 ? "was" : "were", kind);
}

}  // namespace

std::string BenchOutcome(int benchMode, double askedSeconds, double seconds, const RenderLoopStats& shown,
                         const std::string& quality, double sourceIntervalMs) {
  static constexpr const char* kModeNames[] = {"plain picture", "interpolation", "extrapolation", "quality"};
  // A mode outside 0..3 is named as the plain picture.
  const char* name = benchMode >= 0 && benchMode <= 3 ? kModeNames[benchMode] : "plain picture";
  // In tenths, so that the parts said add up to the whole said.
  const long long total = std::llround(std::max(seconds, 0.0) * 10.0);
  const long long asked = std::llround(std::max(askedSeconds, 0.0) * 10.0);
  const std::string length =
      total >= asked ? fmt::format("{}.{} s run ({}.{} s asked + {}.{} s settling tail)", total / 10, total % 10,
                                   asked / 10, asked % 10, (total - asked) / 10, (total - asked) % 10)
                     : fmt::format("{}.{} s run ({}.{} s asked, ended early)", total / 10, total % 10, asked / 10,
                                   asked % 10);
  std::string text = fmt::format("FG bench, {}, {}: ", name, length);
  // A quality report replaces the picture counts entirely.
  if (!quality.empty()) return text + quality + ".";
  if (seconds <= 0.0 || shown.presents == 0) return text + "no picture was shown.";
  text += fmt::format("{} pictures shown ({} real + {} generated + {} repeated), {:.1f} a second.", shown.presents,
                      shown.real, shown.generated, shown.repeats, static_cast<double>(shown.presents) / seconds);
  // Frame generation fills the time between two source pictures; a loop slower than the source
  // mostly finds the next picture waiting, which leaves one kind out or nearly so. Said, so the
  // small count does not read as a counter that was never fed.
  const double frameMs = seconds * 1000.0 / static_cast<double>(shown.presents);
  const bool slowerThanSource = sourceIntervalMs > 0.0 && frameMs > sourceIntervalMs;
  // Few real pictures matter only for interpolation; few generated ones matter for both generating
  // modes.
  const bool fewReal = benchMode == 1 && Rare(shown.real, shown.presents);
  const bool fewGenerated = (benchMode == 1 || benchMode == 2) && Rare(shown.generated, shown.presents);
  const std::string real = HowFew(shown.real, shown.presents, "No real picture was shown", "real");
  const std::string generated = HowFew(shown.generated, shown.presents, "No picture was generated", "generated");
  // At most one explanation is appended. A slow loop is checked before the plain cases, and rare
  // real pictures take precedence over rare generated ones.
  if (fewReal && slowerThanSource) {
    text += fmt::format(" {}: a frame took {:.1f} ms, longer than the {:.1f} ms between the source's pictures, so a "
                        "newer one was {} waiting and interpolation showed the generated picture leading to it in "
                        "its place.",
                        real, frameMs, sourceIntervalMs, shown.real == 0 ? "always" : "mostly");
  } else if (fewGenerated && slowerThanSource) {
    text += fmt::format(" {}: a frame took {:.1f} ms, longer than the {:.1f} ms between the source's pictures, so a "
                        "new real one was {} waiting.",
                        generated, frameMs, sourceIntervalMs, shown.generated == 0 ? "always" : "mostly");
  } else if (fewGenerated) {
    text += fmt::format(" {}: frame generation did not run{} (the log says why).", generated,
                        shown.generated == 0 ? "" : " most of the time");
  } else if (fewReal) {
    text += fmt::format(" {}, though the loop kept up with the source (the log's render-loop lines say why).", real);
  }
  return text;
}

bool BenchMeasuredNothing(double seconds, const RenderLoopStats& shown, bool qualityMeasured, int benchMode) {
  if (benchMode == 3) return !qualityMeasured;
  return seconds <= 0.0 || shown.presents == 0;
}

std::string FormatRenderLoopLine(const RenderLoopStats& s, const RenderLoopContext& c) {
  // With no presents the divisor is 1, so the averages show the raw sums instead of dividing by
  // zero.
  const double n = s.presents > 0 ? static_cast<double>(s.presents) : 1.0;
  auto avg = [&](LoopStep step) { return s.sumMs[static_cast<std::size_t>(step)] / n; };
  auto max = [&](LoopStep step) { return s.maxMs[static_cast<std::size_t>(step)]; };
  return fmt::format(
      "Render loop: {} presents (real {}, generated {}, repeat {}), skipped total {} | avg/max ms: display-wait "
      "{:.2f}/{:.2f}, acquire {:.2f}/{:.2f}, begin {:.2f}/{:.2f}, record {:.2f}/{:.2f}, present {:.2f}/{:.2f} | FG {} "
      "hw-pairs {} flow-waits {} src {:.2f} ms, decode fence {}, GPU ms: flow {:.2f}, per generated frame {:.2f}",
      s.presents, s.real, s.generated, s.repeats, c.skippedTotal, avg(LoopStep::kDisplayWait),
      max(LoopStep::kDisplayWait), avg(LoopStep::kAcquire), max(LoopStep::kAcquire), avg(LoopStep::kBegin),
      max(LoopStep::kBegin), avg(LoopStep::kRecord), max(LoopStep::kRecord), avg(LoopStep::kPresent),
      max(LoopStep::kPresent), c.frameGen, s.hwPairs, s.flowWaits, c.sourceIntervalMs, c.decodeFenceCompleted,
      c.flowGpuMs > 0 ? c.flowGpuMs : 0.0f, c.generatedGpuMs > 0 ? c.generatedGpuMs : 0.0f);
}

void UpdateGpuTimings(GpuTimings& t, const MarkSpan& span, bool rtxPath, bool direct) {
  // Only when the conversion span exists are the scaling-chain stages updated; otherwise they keep
  // their earlier values.
  const float a = span(GpuMark::kFrameStart, GpuMark::kConverted);
  if (a >= 0) {
    const float b = span(GpuMark::kRtxStart, GpuMark::kRtxDone);
    t.rtx = b;
    // The first measurement seeds an exponential average weighted 0.1. For example, an average of
    // 2.0 and a span of 3.0 give 2.1.
    if (b >= 0) t.rtxAverage = t.rtxAverage < 0 ? b : 0.9f * t.rtxAverage + 0.1f * b;
    // On the RTX path colour cleanup is marked as not measured.
    t.colourCleanup = rtxPath ? -1.0f : a;
    // Conversion-to-scaled plus the RTX span, with each missing span counting as 0.
    t.scaler = std::max(span(GpuMark::kConverted, GpuMark::kScaled), 0.0f) + std::max(b, 0.0f);
    t.sharpen = span(GpuMark::kScaled, GpuMark::kSharpened);
    const float flow = span(GpuMark::kSharpened, GpuMark::kFlowDone);
    // Flow and perGenerated keep their last value when a span is missing; they start at 0, not -1.
    if (flow >= 0) t.flow = flow;
  }
  const float generated = span(GpuMark::kGenerateStart, GpuMark::kGenerateEnd);
  if (generated >= 0) t.perGenerated = generated;
  const float output = span(GpuMark::kOutputStart, GpuMark::kOutputEnd);
  if (output >= 0) {
    t.outputPass = output;
    // The direct path overrides the stage values set above, and its scaler reads 0 instead of -1.
    if (direct) {
      t.rtx = -1.0f;
      t.rtxAverage = -1.0f;
      t.sharpen = -1.0f;
      t.colourCleanup = -1.0f;
      t.scaler = 0.0f;
    }
  }
}

void PresentRing::Add(std::uint32_t presentCount, std::uint64_t sourceTimestamp, std::uint64_t presentTime) {
  entries[static_cast<std::size_t>(index)] = {presentCount, sourceTimestamp, presentTime};
  // After 16 presents the slot wraps to 0 and overwrites the oldest entry.
  index = (index + 1) % kSize;
}

std::optional<ScanoutLatency> MatchScanout(PresentRing& ring, std::uint32_t presentCount, std::uint64_t syncTime,
                                           double ticksPerMs) {
  // A count already matched gives nothing. Because lastMatched starts at 0, a present count of 0
  // never matches.
  if (presentCount == ring.lastMatched) return std::nullopt;
  for (const PresentRing::Entry& e : ring.entries) {
    if (e.presentCount != presentCount || e.presentTime == 0) continue;
    // This is recorded before the plausibility check, so a rejected present is not tried again.
    ring.lastMatched = presentCount;
    ScanoutLatency latency;
    latency.presentToScanoutMs =
        static_cast<double>(static_cast<std::int64_t>(syncTime - e.presentTime)) / ticksPerMs;
    latency.sourceToScanoutMs =
        static_cast<double>(static_cast<std::int64_t>(syncTime - e.sourceTimestamp)) / ticksPerMs;
    // Both latencies must be non-negative and below their limits; failing either discards the
    // match.
    if (latency.sourceToScanoutMs < kMaxSourceToScanoutMs && latency.sourceToScanoutMs >= 0 &&
        latency.presentToScanoutMs >= 0 && latency.presentToScanoutMs < kMaxPresentToScanoutMs) {
      return latency;
    }
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace orvane
