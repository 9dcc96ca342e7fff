/*
 * Pure pacing rules with no clock or state of their own: all times arrive as counter ticks and are
 * converted to milliseconds with ticksPerMs. The frame loop feeds each real picture's hand-over
 * into NoteSourceInterval, and the average it keeps drives PacedDue, PassOverOldest and the
 * automatic multiplier.
 */
#include "client/app/frame_pacing.h"

#include <algorithm>
#include <cmath>

namespace orvane {

namespace {

// Intervals this short or long are not the console's pace (a burst, a pause) and teach nothing.
constexpr double kShortestIntervalMs = 5.0;
constexpr double kLongestIntervalMs = 50.0;
// A gap this long is the stream resuming after a pause, not a stall in it.
constexpr double kLongestStallMs = 1000.0;

}  // namespace

void NoteSourceInterval(SourceStats& stats, std::int64_t handover, double ticksPerMs) {
  if (stats.previousHandover != 0) {
    // At 10,000 ticks per ms, a hand-over 166,667 ticks after the previous one gives 16.67 ms.
    double b = static_cast<double>(handover - stats.previousHandover) / ticksPerMs;
    if (b > kShortestIntervalMs && b < kLongestIntervalMs) {
      // Jitter is updated first, so it measures the deviation from the average as it stood before
      // this interval.
      stats.jitterMs = 0.9 * stats.jitterMs + 0.1 * std::fabs(b - stats.averageMs);
      stats.averageMs = 0.95 * stats.averageMs + 0.05 * b;
    }
    // With an average of 16.7 ms, a 60 ms gap counts as a stall, while a 1.2 s gap, a resumed
    // stream, does not.
    if (b < kLongestStallMs && b > 3.0 * stats.averageMs) ++stats.stalls;
  }
  // The first call only records the hand-over, because there is no interval yet.
  stats.previousHandover = handover;
}

double PacingIntervalMs(double averageMs) { return std::clamp(averageMs, 6.0, 40.0); }

std::int64_t PacedDue(JitterMode mode, double averageMs, std::int64_t lastTaken, std::int64_t handover,
                      double ticksPerMs) {
  // With an average of 16.7 ms, adaptive pacing is due 12.5 ms after the last take; smooth pacing
  // waits 15.9 ms after it and 8.35 ms after the hand-over, whichever is later.
  const double share = mode == JitterMode::Smooth ? 0.95 : 0.75;
  const double g = PacingIntervalMs(averageMs);
  const auto afterLast = lastTaken + static_cast<std::int64_t>(share * g * ticksPerMs);
  const double hold = mode == JitterMode::Smooth ? 0.5 * g : 0.0;
  const auto afterHandover = handover + static_cast<std::int64_t>(hold * ticksPerMs);
  return std::max(afterLast, afterHandover);
}

bool PassOverOldest(double averageMs, std::int64_t handover, std::int64_t now, double ticksPerMs) {
  // With an average of 16.7 ms, the oldest picture is passed over once it has waited more than
  // 33.4 ms.
  return static_cast<double>(now - handover) > 2.0 * PacingIntervalMs(averageMs) * ticksPerMs;
}

FrameOutput FrameGenPhase(int index, int multiplier, bool extrapolate) {
  const float m = static_cast<float>(multiplier);
  if (!extrapolate) {
    // With three outputs, interpolation gives phases 1/3 and 2/3 and then the real picture;
    // extrapolation shows the real picture first and then 1/3 and 2/3.
    if (index >= multiplier - 1) return {PictureKind::kReal, 0.0f};
    return {PictureKind::kGenerated, static_cast<float>(index + 1) / m};
  }
  if (index == 0) return {PictureKind::kReal, 0.0f};
  return {PictureKind::kGenerated, static_cast<float>(index) / m};
}

int FrameGenMultiplier(int setting, double averageMs, double refreshHz) {
  int m = setting;
  if (m <= 1) {
    // With a 60 fps source, a 144 Hz display gives floor(141 / 60) = 2 and a 240 Hz display gives
    // 3; an average above 50 ms counts as 20 fps.
    const double fps = averageMs > 50.0 ? 20.0 : 1000.0 / std::max(averageMs, 6.0);
    m = static_cast<int>(std::floor((refreshHz - 3.0) / fps));
  }
  return std::clamp(m, 2, 6);
}

bool WantsHdrStream(HdrMode mode, bool displayHdr) {
  switch (mode) {
    case HdrMode::SdrTonemap:
      return true;
    case HdrMode::Passthrough:
      return displayHdr;
    case HdrMode::Off:
    case HdrMode::RtxHdr:
      return false;
  }
  return false;
}

std::uint32_t WantedStreamHeight(std::int32_t resolutionSetting) { return resolutionSetting == 720 ? 720 : 1080; }

float SrgbToPq(float value, float sdrWhiteNits) {
  const double v = value;
  // Decodes sRGB to linear light and scales it so that 1.0 is sdrWhiteNits out of the 10,000 nits
  // that PQ encodes.
  const double linear = v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
  const double y = std::max(0.0, linear * sdrWhiteNits / 10000.0);
  constexpr double m1 = 2610.0 / 16384.0, m2 = 78.84375, c1 = 0.8359375, c2 = 18.8515625, c3 = 18.6875;
  const double p = std::pow(y, m1);
  return static_cast<float>(std::pow((c1 + c2 * p) / (1.0 + c3 * p), m2));
}

}  // namespace orvane
