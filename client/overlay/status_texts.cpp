/*
 * Turns live stream values into the status feed's strings, and applies the rule that pauses frame
 * generation. All functions are pure except ApplyFrameGenPause, which writes its pause window and
 * reason into the caller's `FrameGenStatus`. That same status is later read by FrameGenStatusText
 * and by the picture panel.
 */
#include "client/overlay/status_texts.h"

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

namespace orvane {

const char* CleanupModeName(std::int32_t mode) {
  switch (mode) {
    case 0: return "off";
    case 1: return "deband";
    case 2: return "deblock";
    default: return "?";
  }
}

const char* SharpeningModeName(std::int32_t mode) {
  switch (mode) {
    case 0: return "off";
    case 1: return "RCAS";
    case 2: return "CAS";
    default: return "?";
  }
}

const char* CodecText(bool hevc, bool pictureShown, std::uint32_t bitDepth) {
  if (!hevc) return "H.264";
  // The bit depth only counts once a picture was shown, so before that, HEVC reads as plain
  // "HEVC".
  return pictureShown && bitDepth >= 9 ? "HEVC Main10" : "HEVC";
}

bool IsHdrPicture(bool pictureShown, std::uint32_t transfer) {
  return pictureShown && (transfer == 16 || transfer == 18);
}

const char* HdrPathText(bool rtxHdrActive, bool hdr10Stream, bool hdr10Output) {
  // RTX HDR takes precedence over the stream's own HDR10 flag.
  if (rtxHdrActive) return "RTX Video HDR -> HDR10";
  if (hdr10Stream) return hdr10Output ? "HDR10 passthrough" : "HDR10 -> SDR (BT.2390 tonemap)";
  return hdr10Output ? "SDR (on HDR10 output)" : "SDR";
}

std::string UpscalerStatusText(std::string_view usedName, UpscalerMode used, UpscalerMode setting, bool compareRaw) {
  std::string text(usedName);
  // Compare mode never shows " (fallback)", even when the scaler in use differs from the setting.
  if (!compareRaw && used != setting) text += " (fallback)";
  return text;
}

double RealFrameRate(double averageIntervalMs) {
  if (averageIntervalMs > 50.0) return 20.0;
  // Clamping at 6 ms caps the reported rate at about 167 fps.
  return 1000.0 / std::max(averageIntervalMs, 6.0);
}

std::string FrameGenStatusText(const FrameGenTextInput& in) {
  // `status` must point to a valid FrameGenStatus, because it is dereferenced without a check.
  const FrameGenStatus& s = *in.status;
  // The order of checks decides the text: off or compare mode first, then an active pause, then
  // starting, then the full line.
  if (in.setting == FrameGenMode::Off || in.compareRaw) return "off";
  if (in.now < s.pausedUntil) return "paused (" + s.pauseReason + ")";
  if (s.multiplier < 1) return "starting";
  const double f = RealFrameRate(in.averageIntervalMs);
  char text[160];
  std::snprintf(text, sizeof text, "%s %dx (%.0f -> %.0f fps), motion: %s, %.2f ms/frame",
                s.extrapolating ? "extrapolation" : "interpolation", s.multiplier, f, s.multiplier * f,
                in.hardwareFlow ? "NVIDIA optical flow HW" : "GPU shaders",
                static_cast<double>(std::max(s.generatedMs, 0.0f)));
  return text;
}

std::string ApplyFrameGenPause(const FrameGenPauseInput& in, FrameGenStatus& status) {
  // No pause is applied when disconnected, with frame generation off, or with the option
  // unchecked; the status is left as it was.
  if (!in.connected || in.setting == FrameGenMode::Off || !in.pauseOption) return {};
  const bool lossy = in.packetLossPct > 2.0f;
  // A pause needs either more than 2 % loss or at least two stalls.
  if (!lossy && in.stalls < 2) return {};
  status.pauseReason = lossy ? "packet loss" : "stream stalling";
  std::string log;
  // Logs only when no pause is running, so repeated triggers extend the window silently; the
  // reason is still updated each time.
  if (in.now >= status.pausedUntil) {
    log = fmt::format("Frame generation paused: packet loss {:.1f}%, {} stalls in 0.5 s", in.packetLossPct, in.stalls);
  }
  // The window always restarts at 3 s from now, so steady loss keeps frame generation paused.
  status.pausedUntil = in.now + 3 * in.ticksPerSecond;
  return log;
}

}  // namespace orvane
