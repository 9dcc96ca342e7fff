#pragma once

// The facts of the "Picture details" section, apart from its widgets: the combo entries, the cost
// lines, the warnings and explanations, and the frame-generation multiplier arithmetic.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "client/settings/settings.h"

namespace orvane {

enum class LineStyle { Normal, Disabled, Warning, Good };
struct PanelLine {
  std::string text;
  LineStyle style = LineStyle::Normal;
  bool operator==(const PanelLine&) const = default;
};

// "%.2f ms" when the cost is measured (0 or more) and the stream is connected.
std::optional<std::string> CostLine(float costMs, bool connected);
// The upscaler's cost: the scaling pass plus what RTX Video took, or RTX Video's alone when the
// scaling pass was not measured.
float UpscaleCost(float upscaleMs, float rtxVideoMs);

struct UpscalerEntry {
  UpscalerMode mode;
  const char* name;
};
// In the order the combo lists them: RTX VSR first, bilinear last.
std::span<const UpscalerEntry> UpscalerEntries();
// The combo's preview; "?" for a mode the list does not hold.
const char* UpscalerComboName(UpscalerMode mode);

// The frame-generation combo shows off, interpolation and extrapolation; the retired modes 2 to 4
// show (and are stored back) as interpolation.
int FrameGenComboIndex(FrameGenMode mode);
FrameGenMode FrameGenFromCombo(int index);
FrameGenMode NormalizeFrameGenMode(FrameGenMode mode);

// The multiple of the real frame rate that "Match display" gives: the largest n up to 6 with
// n x fps at most 3 below the refresh, at least 1; 2 where the display shows twice the rate
// within 3 fps (60 fps on 120 Hz), 1 where it cannot (60 fps on 60 Hz).
int MatchDisplayMultiplier(double averageIntervalMs, float refreshHz);
// "Match display (2x, 120 fps)".
std::string MatchDisplayLabel(double averageIntervalMs, float refreshHz);
// Stored multiplier <-> combo index (0 "Match display", 1..5 "2x".."6x").
int MultiplierComboIndex(std::int32_t multiplier);
std::int32_t MultiplierFromCombo(int index);

// "Display: HDR on, peak 1000 nits, SDR white 240 nits" / "Display: HDR off".
std::string DisplayHdrLine(bool windowsHdr, float peakNits, float sdrWhiteNits);

struct HdrFacts {
  HdrMode mode = HdrMode::Off;
  bool rtxUsable = false;
  bool hdrDecodeAllowed = false;  // the decoder selection allows HDR
  bool windowsHdr = false;
  bool session = false;
  bool wantsHdrStream = false;
  bool sessionHdr = false;
};
// The lines under the HDR combo (after the display line), in order.
std::vector<PanelLine> HdrLines(const HdrFacts& facts);

struct MotionFacts {
  bool usesNvdec = false;
  bool hardwareFlow = false;
  bool session = false;
  bool hasDecoder = false;
  std::uint32_t opticalFlowStatus = 0;  // 0 off, 1 active, 2 not for 10-bit, 3 unavailable
  bool pcHasNvidiaDecoder = false;
};
// The explanation under "Motion estimation"; none when there is nothing to say.
std::optional<PanelLine> MotionLine(const MotionFacts& facts);

// "60 -> 120 fps. Motion estimation ... +8.3 ms latency."
std::string FrameGenStatsLine(double realFps, std::int32_t multiplier, float motionMs, float generatedMs,
                              bool extrapolating, double outputIntervalMs);
std::string AlternativesLine(std::uint32_t gpuVendorId);

struct VsrCheckResult {
  bool valid = false;
  float averageLevels = 0;
  float changedPercent = 0;
  float plainMs = 0;
  float vsrMs = 0;
};
PanelLine VsrCheckLine(const VsrCheckResult& result);
std::string VsrLooksOffWarning(float measuredVsrMs);

}  // namespace orvane
