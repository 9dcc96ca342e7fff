#pragma once

// The rules of frame pacing, kept apart from the frame loop that applies them so that each can be
// checked on its own: the source-interval statistics, when a waiting picture is due, the
// frame-generation multiplier and the kind and phase of each output inside a source interval.
// Times are counter ticks; ticksPerMs converts them, so the rules never read a clock.

#include <cstdint>

#include "client/settings/settings_enums.h"

namespace orvane {

// What the loop learns from the pace of the real pictures.
struct SourceStats {
  double averageMs = 1000.0 / 60.0;
  double jitterMs = 0.0;
  int stalls = 0;                    // read and zeroed by the status panel
  std::int64_t previousHandover = 0;  // handoverQpc of the previous real picture; 0 for none yet
};

// One more real picture handed over at `handover`. Intervals outside (5, 50) ms move neither the
// average nor the jitter; one of more than three averages (but under a second) counts as a stall.
void NoteSourceInterval(SourceStats& stats, std::int64_t handover, double ticksPerMs);

// The average source interval as pacing uses it: within 6..40 ms.
double PacingIntervalMs(double averageMs);

// When the oldest waiting picture may be shown with the adaptive or smooth pacing: no sooner than
// a share of the interval after the last real picture was taken, and in smooth mode no sooner than
// half an interval after its own hand-over.
std::int64_t PacedDue(JitterMode mode, double averageMs, std::int64_t lastTaken, std::int64_t handover,
                      double ticksPerMs);

// Whether the adaptive or smooth pacing passes over the oldest waiting picture (handed over at
// `handover`) for a newer one: when it has waited more than two pacing intervals, the loop runs
// slower than the source, and showing the oldest would put every later picture a loop frame behind.
bool PassOverOldest(double averageMs, std::int64_t handover, std::int64_t now, double ticksPerMs);

// What one output shows: nothing new (the held picture again), a real picture, or a generated
// one at `phase` between (or, extrapolating, beyond) the real pictures. The numbers are the ones
// the render-loop counters and the bench figures have always used.
enum class PictureKind : int { kRepeat = 0, kReal = 1, kGenerated = 2 };
struct FrameOutput {
  PictureKind kind = PictureKind::kRepeat;
  float phase = 0.0f;
  bool operator==(const FrameOutput&) const = default;
};

// Output `index` of a source interval shown as `multiplier` outputs.
FrameOutput FrameGenPhase(int index, int multiplier, bool extrapolate);

// Outputs per source picture: the setting when above 1, else as many as the display's refresh
// allows for the source's rate; always 2..6.
int FrameGenMultiplier(int setting, double averageMs, double refreshHz);

// Whether a session should ask the console for HDR pictures.
bool WantsHdrStream(HdrMode mode, bool displayHdr);

// The picture height a resolution setting asks for.
std::uint32_t WantedStreamHeight(std::int32_t resolutionSetting);

// The PQ code value of an sRGB-encoded value shown at sdrWhiteNits.
float SrgbToPq(float value, float sdrWhiteNits);

}  // namespace orvane
