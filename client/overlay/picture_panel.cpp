/*
 * Draws the picture settings of the compact menu with immediate-mode widgets, which write straight
 * into `settings.post` and `settings.stream.jitter` on every frame they change. Each choice is
 * followed by its measured GPU cost, and by warnings or hints built from `PictureFacts` through
 * the pure text functions of picture_section and status_texts. The two bool references pass user
 * requests back to the caller: a VSR self-check and raw-stream compare mode. Widget order matters
 * in places, such as the tonemap slider placed just before the HDR "next connect" note.
 */
#include "client/overlay/picture_panel.h"

#include <imgui.h>

#include <algorithm>

#include "client/overlay/display_text.h"
#include "client/overlay/hotkeys.h"
#include "client/overlay/overlay_widgets.h"

namespace orvane {
namespace {

// Prints a cost beside the last widget only when CostLine yields a string, so an unmeasured cost
// or a disconnected stream adds nothing to the row.
void Cost(float ms, bool connected) {
  if (auto line = CostLine(ms, connected)) {
    ImGui::SameLine();
    overlayui::TextDisabled(*line);
  }
}

// A combo over an enum stored as its index.
template <typename E>
void EnumCombo(const char* label, E& value, const char* items) {
  // Only works when the enum's values are 0, 1, 2… in the same order as the `\0`-separated items,
  // because the combo index and the enum value are cast straight into each other.
  ImGui::SetNextItemWidth(280);
  int index = static_cast<int>(value);
  if (ImGui::Combo(label, &index, items)) value = static_cast<E>(index);
}

}  // namespace

void DrawPicturePanel(Settings& settings, const PictureFacts& f, bool& vsrCheckRequested, bool& compareRaw) {
  PostSettings& post = settings.post;
  // Read once so the upscaler list, the cleanup lock and the HDR lines all use the same answer.
  const bool rtxUsable = f.rtxUsable();

  // Upscaler.
  ImGui::SetNextItemWidth(280);
  if (ImGui::BeginCombo("Upscaler", UpscalerComboName(post.upscaler))) {
    for (const UpscalerEntry& entry : UpscalerEntries()) {
      // The RTX VSR entry stays listed but cannot be picked without a usable RTX GPU; a mode
      // already stored as RtxVsr still shows as the preview.
      const bool disabled = entry.mode == UpscalerMode::RtxVsr && !rtxUsable;
      ImGui::BeginDisabled(disabled);
      if (ImGui::Selectable(entry.name, post.upscaler == entry.mode)) post.upscaler = entry.mode;
      ImGui::EndDisabled();
      if (disabled) {
        ImGui::SameLine();
        overlayui::TextDisabled("(needs an NVIDIA RTX GPU)");
      }
    }
    ImGui::EndCombo();
  }
  // For example, upscaleMs 0.40 with rtxVideoMs 1.10 shows "1.50 ms"; with both unmeasured (-1)
  // the sum is -1 and nothing shows.
  Cost(UpscaleCost(f.upscaleMs, f.rtxVideoMs), f.connected);
  if (post.upscaler == UpscalerMode::RtxVsr) {
    overlayui::TextDisabled("Strength is set in NVIDIA App > System > Video > RTX Video Enhancement:");
    overlayui::TextDisabled("turn Super Resolution on and pick Quality 4 for the best picture.");
    // The cost-based guess is dropped once a real check result exists, since VsrCheckLine then
    // gives the measured answer.
    if (f.rtxVsrLooksOff && !f.vsrCheck.valid) overlayui::Warning(VsrLooksOffWarning(f.measuredVsrMs));
    if (f.connected && f.rtxVsrActive) {
      // Disabling the button while the flag is set keeps a second request from being raised before
      // the first is handled.
      ImGui::BeginDisabled(vsrCheckRequested);
      if (ImGui::Button("Check if RTX VSR is working")) vsrCheckRequested = true;
      ImGui::EndDisabled();
      ImGui::SameLine();
      overlayui::TextDisabled("(compares the current frame with VSR off vs on)");
    }
    if (f.vsrCheck.valid) overlayui::Line(VsrCheckLine(f.vsrCheck));
  }
  // When this is true, the cleanup widgets below are greyed out and their cost is hidden.
  const bool vsrCleans = post.upscaler == UpscalerMode::RtxVsr && rtxUsable;

  // Cleanup.
  ImGui::BeginDisabled(vsrCleans);
  EnumCombo("Artifact cleanup", post.cleanup,
            "Off\0Deband (smooths color banding)\0Deblock (softens 8x8 blocks)\0");
  if (!vsrCleans) Cost(f.cleanupMs, f.connected);
  if (post.cleanup != CleanupMode::Off) {
    ImGui::SetNextItemWidth(280);
    ImGui::SliderFloat("Cleanup strength", &post.cleanupStrength, 0.0f, 1.0f, "%.2f");
  }
  ImGui::EndDisabled();
  if (vsrCleans) {
    ImGui::SameLine();
    overlayui::TextDisabled("(RTX VSR cleans compression artifacts itself)");
  }

  // Sharpening.
  EnumCombo("Sharpening", post.sharpening, "Off\0AMD RCAS (FSR 1 sharpener)\0AMD CAS\0");
  if (post.sharpening != SharpeningMode::Off) Cost(f.sharpenMs, f.connected);
  // The Sharpness slider also shows with the NIS upscaler, even when sharpening is Off.
  if (post.sharpening != SharpeningMode::Off || post.upscaler == UpscalerMode::Nis) {
    ImGui::SetNextItemWidth(280);
    ImGui::SliderFloat("Sharpness", &post.sharpness, 0.0f, 1.0f, "%.2f");
  }

  // HDR.
  EnumCombo("HDR", post.hdr,
            "Off (SDR stream)\0Auto (HDR10 when the display's HDR is on)\0Always HDR10 stream (tonemap on "
            "SDR)\0RTX Video HDR (AI SDR -> HDR)\0");
  overlayui::TextDisabled(DisplayHdrLine(f.windowsHdr, f.peakNits, f.sdrWhiteNits));
  HdrFacts hdr{post.hdr, rtxUsable, f.hdrDecodeAllowed, f.windowsHdr, f.session, f.wantsHdrStream, f.sessionHdr};
  std::vector<PanelLine> hdrLines = HdrLines(hdr);
  // The tonemap slider sits between the RTX lines and the next-connect note.
  const bool lastIsConnectNote =
      !hdrLines.empty() && hdrLines.back().text == "The stream's HDR setting changes on the next connect.";
  // Prints every line but the last one when that last one is the connect note, which is printed
  // after the slider below.
  for (std::size_t i = 0; i + (lastIsConnectNote ? 1 : 0) < hdrLines.size(); ++i) overlayui::Line(hdrLines[i]);
  if (post.hdr == HdrMode::SdrTonemap) {
    ImGui::SetNextItemWidth(280);
    ImGui::SliderFloat("Tonemap source peak (nits)", &post.hdrContentPeakNits, 400.0f, 4000.0f, "%.0f");
  }
  if (lastIsConnectNote) overlayui::Line(hdrLines.back());

  // Frame generation.
  post.frameGen = NormalizeFrameGenMode(post.frameGen);
  ImGui::SetNextItemWidth(280);
  int fg = FrameGenComboIndex(post.frameGen);
  if (ImGui::Combo("Frame generation", &fg,
                   "Off\0Interpolation (smoothest, holds frames back)\0Extrapolation (no added latency, more "
                   "artifacts)\0")) {
    post.frameGen = FrameGenFromCombo(fg);
  }
  if (post.frameGen != FrameGenMode::Off) {
    const double realFps = RealFrameRate(f.averageIntervalMs);
    const std::string matchLabel = MatchDisplayLabel(f.averageIntervalMs, f.refreshHz);
    // Index 0 holds the computed "Match display (Nx, F fps)" label, and the rest are fixed.
    // `matchLabel` has to stay alive until the Combo call below, which reads its `c_str()`.
    const char* multipliers[] = {matchLabel.c_str(), "2x", "3x", "4x", "5x", "6x"};
    ImGui::SetNextItemWidth(280);
    int index = MultiplierComboIndex(post.frameGenMultiplier);
    if (ImGui::Combo("Multiplier", &index, multipliers, 6)) post.frameGenMultiplier = MultiplierFromCombo(index);
    if (f.usesNvdec) {
      ImGui::SetNextItemWidth(280);
      // Combo index 0 means the optical-flow hardware and 1 means shaders. The choice is only
      // offered when NVDEC decodes the stream.
      int motion = post.frameGenHwFlow ? 0 : 1;
      if (ImGui::Combo("Motion estimation", &motion, "NVIDIA Optical Flow hardware (best)\0GPU shaders (any GPU)\0")) {
        post.frameGenHwFlow = motion == 0;
      }
    }
    MotionFacts motion{f.usesNvdec, post.frameGenHwFlow, f.session, f.hasDecoder, f.opticalFlowStatus,
                       f.pcHasNvidiaDecoder};
    if (auto line = MotionLine(motion)) overlayui::Line(*line);
    ImGui::Checkbox("Skip scene cuts", &post.frameGenSceneCutDetect);
    ImGui::SameLine();
    ImGui::Checkbox("Pause on packet loss / stalls", &post.frameGenAutoDisableOnJitter);
    // Stats need a running generator with a multiplier in use; while it is still starting, the
    // multiplier is 0.
    if (f.connected && f.frameGen.running && f.frameGen.multiplier > 0) {
      overlayui::TextDisabled(FrameGenStatsLine(realFps, f.frameGen.multiplier, f.frameGen.motionMs,
                                                f.frameGen.generatedMs, f.frameGen.extrapolating,
                                                f.frameGen.outputIntervalMs));
    }
    // `now` and `pausedUntil` use the same tick unit, so the warning shows only while
    // ApplyFrameGenPause's pause window is open.
    if (f.now < f.frameGen.pausedUntil) {
      overlayui::Warning("Paused for a moment: " + DisplayText(f.frameGen.pauseReason, 80) + ".");
    }
  }
  overlayui::TextDisabled(AlternativesLine(f.gpuVendorId));

  // Pacing and compare.
  EnumCombo("Frame pacing", settings.stream.jitter,
            "Immediate (lowest latency)\0Adaptive (smooths bursts)\0Smooth (+~8 ms buffer)\0");
  ImGui::Separator();
  // Appends the compare hotkey hint, so the label shows the key that also toggles this flag.
  const std::string compareLabel = "Compare with the raw stream" + HotkeyHint(settings.hotkeys.compare);
  ImGui::Checkbox(compareLabel.c_str(), &compareRaw);
  overlayui::TextDisabled("Costs are GPU time per frame.");
}

}  // namespace orvane
