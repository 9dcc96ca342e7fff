/*
 * Holds the pure logic behind the "Picture details" widgets: cost strings, the upscaler list, the
 * mapping between stored frame-generation values and combo indices, and the multiplier arithmetic.
 * It also builds the explanatory lines for HDR, motion estimation and the RTX VSR check. Nothing
 * here touches ImGui or settings. Each function maps plain facts to text or numbers, so the panel
 * only decides where each result goes.
 */
#include "client/overlay/picture_section.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace orvane {
namespace {

// Order here is the order of the combo, and UpscalerComboName searches this same table.
constexpr UpscalerEntry kUpscalers[] = {
    {UpscalerMode::RtxVsr, "RTX Video Super Resolution (AI)"},
    {UpscalerMode::Fsr1, "AMD FSR 1"},
    {UpscalerMode::Nis, "NVIDIA Image Scaling"},
    {UpscalerMode::Lanczos, "Lanczos-3"},
    {UpscalerMode::Off, "Off (bilinear, cheapest)"},
};

template <typename... Args>
std::string Format(const char* format, Args... args) {
  // snprintf cuts any result longer than 255 characters and always ends it with a terminator, so
  // each formatted line fits in this buffer.
  char text[256];
  std::snprintf(text, sizeof text, format, args...);
  return text;
}

}  // namespace

std::optional<std::string> CostLine(float costMs, bool connected) {
  // Written as `!(costMs >= 0)` so that a NaN cost, as well as the -1 "unmeasured" value, yields
  // no line.
  if (!(costMs >= 0.0f) || !connected) return std::nullopt;
  return Format("%.2f ms", static_cast<double>(costMs));
}

float UpscaleCost(float upscaleMs, float rtxVideoMs) {
  // A missing scaling pass (negative) falls back to RTX Video's figure, and a missing RTX figure
  // adds 0. For example, 0.4 and -1 give 0.4, while -1 and 1.2 give 1.2.
  return upscaleMs >= 0.0f ? upscaleMs + std::max(rtxVideoMs, 0.0f) : rtxVideoMs;
}

std::span<const UpscalerEntry> UpscalerEntries() { return kUpscalers; }

const char* UpscalerComboName(UpscalerMode mode) {
  for (const UpscalerEntry& e : kUpscalers) {
    if (e.mode == mode) return e.name;
  }
  return "?";
}

// Every mode other than Off and Extrapolation lands on index 1, interpolation.
int FrameGenComboIndex(FrameGenMode mode) {
  switch (mode) {
    case FrameGenMode::Off: return 0;
    case FrameGenMode::Extrapolation: return 2;
    default: return 1;
  }
}

// Any index other than 0 or 2, including out-of-range ones, yields FlowInterp.
FrameGenMode FrameGenFromCombo(int index) {
  switch (index) {
    case 0: return FrameGenMode::Off;
    case 2: return FrameGenMode::Extrapolation;
    default: return FrameGenMode::FlowInterp;
  }
}

FrameGenMode NormalizeFrameGenMode(FrameGenMode mode) { return FrameGenFromCombo(FrameGenComboIndex(mode)); }

int MatchDisplayMultiplier(double averageIntervalMs, float refreshHz) {
  // Same real-frame-rate rule as RealFrameRate: above 50 ms gives a fixed 20 fps, and intervals
  // under 6 ms count as 6 ms.
  const double f = averageIntervalMs > 50.0 ? 20.0 : 1000.0 / std::max(averageIntervalMs, 6.0);
  // For example, 60 fps on 144 Hz gives floor(141 / 60) = 2, and on 240 Hz it gives 3.
  int n = static_cast<int>(std::floor((refreshHz - 3.0) / f));
  // A quotient below 2 is raised to 2 when double the rate is within 3 fps above the refresh, as
  // with 60 fps on 120 Hz, where 120 ≤ 123. Otherwise it becomes 1, as with 60 fps on 60 Hz.
  if (n < 2) n = 2.0 * f <= refreshHz + 3.0 ? 2 : 1;
  return std::min(n, 6);
}

std::string MatchDisplayLabel(double averageIntervalMs, float refreshHz) {
  const double f = averageIntervalMs > 50.0 ? 20.0 : 1000.0 / std::max(averageIntervalMs, 6.0);
  const int n = MatchDisplayMultiplier(averageIntervalMs, refreshHz);
  // The fps shown is n times the real rate, so 16.7 ms on 120 Hz reads "Match display (2x, 60
  // fps)" with n = 2, i.e. "(2x, 120 fps)".
  return Format("Match display (%dx, %.0f fps)", n, n * f);
}

int MultiplierComboIndex(std::int32_t multiplier) {
  // Both 0 and 1 map to "Match display", so a stored 1 comes back from the combo as 0.
  if (multiplier <= 1) return 0;
  if (multiplier >= 6) return 5;
  return multiplier - 1;
}

// The inverse of MultiplierComboIndex: index 0 gives 0, meaning match the display, and indices 1
// to 5 give 2 to 6.
std::int32_t MultiplierFromCombo(int index) { return index <= 0 ? 0 : index + 1; }

std::string DisplayHdrLine(bool windowsHdr, float peakNits, float sdrWhiteNits) {
  std::string extra;
  if (windowsHdr) {
    // The casts drop the fractional part, so 999.9 nits prints as 999.
    extra = Format(", peak %lld nits, SDR white %lld nits", static_cast<long long>(peakNits),
                   static_cast<long long>(sdrWhiteNits));
  }
  return std::string("Display: HDR ") + (windowsHdr ? "on" : "off") + extra;
}

std::vector<PanelLine> HdrLines(const HdrFacts& f) {
  std::vector<PanelLine> lines;
  // At most one of these two warnings appears. RTX HDR is checked first, so the decode warning
  // only applies to the passthrough and tonemap modes.
  if (f.mode == HdrMode::RtxHdr && !f.rtxUsable) {
    lines.push_back({"RTX Video HDR needs an NVIDIA RTX card: the picture stays SDR.", LineStyle::Warning});
  } else if ((f.mode == HdrMode::Passthrough || f.mode == HdrMode::SdrTonemap) && !f.hdrDecodeAllowed) {
    lines.push_back({"An HDR stream needs 10-bit HEVC decoding, which this PC does not have: the stream stays SDR.",
                     LineStyle::Warning});
  }
  if (f.mode == HdrMode::RtxHdr) {
    if (!f.windowsHdr) {
      lines.push_back({"RTX Video HDR needs the display's HDR mode on.", LineStyle::Warning});
    }
    lines.push_back({"Also turn on RTX Video HDR in NVIDIA App > System > Video.", LineStyle::Disabled});
  }
  // Shown only while the session's stream HDR differs from what the settings now want. It is
  // pushed last because the panel detects it by that position and its exact text.
  if (f.session && f.wantsHdrStream != f.sessionHdr) {
    lines.push_back({"The stream's HDR setting changes on the next connect.", LineStyle::Disabled});
  }
  return lines;
}

std::optional<PanelLine> MotionLine(const MotionFacts& f) {
  // Without NVDEC, the result is always an explanation and never empty; its wording depends on
  // whether the PC has an NVIDIA decoder at all.
  if (!f.usesNvdec) {
    return PanelLine{f.pcHasNvidiaDecoder
                         ? "Motion estimation: GPU shaders (the optical flow hardware works with the NVIDIA video "
                           "decoder)."
                         : "Motion estimation: GPU shaders (NVIDIA's optical flow hardware needs an NVIDIA card).",
                     LineStyle::Disabled};
  }
  // With shaders chosen or no session, there is nothing to add.
  if (!f.hardwareFlow || !f.session) return std::nullopt;
  // Status 3, or no decoder, reports the fallback before status 2 is checked.
  if (!f.hasDecoder || f.opticalFlowStatus == 3) {
    return PanelLine{"Optical flow hardware unavailable: using GPU shader motion instead.", LineStyle::Warning};
  }
  if (f.opticalFlowStatus == 2) {
    return PanelLine{"HDR (10-bit) stream: using GPU shader motion instead.", LineStyle::Warning};
  }
  if (f.opticalFlowStatus == 1) {
    return PanelLine{"Motion from the GPU's optical flow engine (runs beside the decoder).", LineStyle::Disabled};
  }
  // Status 0 with the hardware chosen stays silent.
  return std::nullopt;
}

std::string FrameGenStatsLine(double realFps, std::int32_t multiplier, float motionMs, float generatedMs,
                              bool extrapolating, double outputIntervalMs) {
  const double motion = std::max(motionMs, 0.0f);
  // Interpolation holds back (multiplier - 1) output intervals, while extrapolation holds back
  // none; motion time is added in both cases. For example, 2x at 8.33 ms per output frame with 0
  // ms of motion gives "+8.3 ms latency".
  const double added = (extrapolating ? 0.0 : (multiplier - 1) * outputIntervalMs) + motion;
  return Format("%.0f -> %.0f fps. Motion estimation %.2f ms per real frame, %.2f ms per generated frame, +%.1f ms "
                "latency.",
                realFps, multiplier * realFps, motion, static_cast<double>(std::max(generatedMs, 0.0f)), added);
}

std::string AlternativesLine(std::uint32_t gpuVendorId) {
  // Only this vendor id gets the line that names NVIDIA's own alternative.
  return gpuVendorId == 0x10DE
             ? "Alternatives: NVIDIA Smooth Motion (NVIDIA App, per program) or Lossless Scaling - keep this off when "
               "using them."
             : "Alternative: Lossless Scaling - keep this off when using it.";
}

PanelLine VsrCheckLine(const VsrCheckResult& r) {
  // More than 0.5 % of pixels changed counts as working; anything at or below that counts as
  // identical.
  if (r.changedPercent > 0.5f) {
    return {Format("RTX VSR is WORKING: it changed %.0f%% of the pixels (avg %.1f levels). Cost %.2f ms vs %.2f ms "
                   "plain.",
                   static_cast<double>(r.changedPercent), static_cast<double>(r.averageLevels),
                   static_cast<double>(r.vsrMs), static_cast<double>(r.plainMs)),
            LineStyle::Good};
  }
  return {"RTX VSR is NOT active: the picture is identical to plain scaling. Turn Super Resolution on in NVIDIA App > "
          "System > Video, then check again.",
          LineStyle::Warning};
}

std::string VsrLooksOffWarning(float measuredVsrMs) {
  return Format("RTX VSR costs only %.2f ms here - it is probably switched off in the NVIDIA App.",
                static_cast<double>(measuredVsrMs));
}

}  // namespace orvane
