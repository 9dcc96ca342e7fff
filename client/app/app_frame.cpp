// [SECTION] One iteration of the render loop, frame acquisition and pacing, and the statistics.
//
// Main thread only. Pictures come out of the surface pool through its own locked operations; the
// GPU queue (never the CPU) waits for a picture's decode fence, so recording never stalls on the
// decoder.

#include <algorithm>
#include <cmath>

#include <spdlog/spdlog.h>

#include "client/app/app.h"
#include "client/settings/log_text.h"
#include "platform/qpc_clock.h"

namespace orvane {

namespace {

constexpr double kStatsLineSeconds = 1.0;
constexpr double kHeightDifferenceSeconds = 1.0;
constexpr double kRestartDeadlineSeconds = 30.0;
constexpr int kIdleWaitMs = 50;
// Below this smoothed GPU time the video processor did not really scale the picture.
constexpr float kRtxVsrOffMs = 0.15f;

double TicksPerMs() { return platform::QpcFrequency() / 1000.0; }

double MsSince(std::int64_t from, std::int64_t to) { return platform::QpcTicksToMs(to - from); }

}  // namespace

bool App::WantsHdr() const { return WantsHdrStream(settings.post.hdr, presenter.display().hdr); }

bool App::RtxVsrLooksOff() const {
  return postChain.plan().rtxVsr && !compareRaw && gpuTimings.rtxAverage >= 0.0f &&
         gpuTimings.rtxAverage < kRtxVsrOffMs;
}

void App::PollBackgroundTasks() {
  BackgroundHost host;
  host.profile = &profile;
  host.settings = &settings;
  host.now = [] { return NowSeconds(); };
  host.setNotice = [this](const std::string& text, bool isError) { SetNotice(text, isError); };
  host.flash = [this](const std::string& text, double seconds) { FlashMessage(text, seconds); };
  host.saveConsoles = [this] { return SaveConsoles(); };
  host.pollUpdate = [this] { PollUpdate(); };
  host.collectRemotePrep = [this] { CollectRemotePrep(); };
  host.hasSession = [this] { return session != nullptr; };
  host.restartGameDetection = [this] {
    psnDetector.Stop(false);
    psnDetector.Start(profile.psn);
    gameDetector = &psnDetector;
  };
  host.registrationState = [this] { return registration.State(); };
  host.takeRegistrationResult = [this] {
    RegisteredConsole linked = registration.Result();
    registration.Cancel();
    return linked;
  };
  host.queryUsbStatus = [] { return usboc::QueryStatus(); };
  orvane::PollBackgroundTasks(tasks, host);
}

void App::ApplyVolume() {
  if (!session) return;
  const float gain = settings.audio.muted ? 0.0f : std::clamp(settings.audio.volume, 0.0f, 1.0f);
  if (gain == appliedVolume) return;
  appliedVolume = gain;
  session->audio().SetGain(gain);
}

void App::CheckStreamResolution() {
  const std::int64_t now = platform::QpcNow();
  const ove::SessionState state = session->state();
  if (restarting) {
    if (state == ove::SessionState::Connected || now > restartDeadline) {
      restarting = false;
    } else if (state == ove::SessionState::Ended && now >= restartTime) {
      RestartAtResolution(true);
    }
    return;
  }
  const std::uint32_t wanted = WantedStreamHeight(settings.stream.resolution);
  if (state == ove::SessionState::Connected && !session->internet() && !currentHost.empty() &&
      session->height() != wanted) {
    if (heightDiffSince == 0) heightDiffSince = now;
    if (now - heightDiffSince > platform::SecondsToQpcTicks(kHeightDifferenceSeconds)) {
      heightDiffSince = 0;
      spdlog::info("Stream resolution {}p -> {}p: restarting the stream", session->height(),
                   settings.stream.resolution);
      restartTime = now;
      restartDeadline = now + platform::SecondsToQpcTicks(kRestartDeadlineSeconds);
      restarting = true;
      RestartAtResolution(false);
    }
    return;
  }
  heightDiffSince = 0;
}

void App::LogRenderLoopStats(bool streaming) {
  const std::int64_t now = platform::QpcNow();
  if (lastStatsLine == 0) lastStatsLine = now;
  if (now - lastStatsLine < platform::SecondsToQpcTicks(kStatsLineSeconds)) return;
  if (streaming && loopStats.presents > 0) {
    RenderLoopContext context;
    context.skippedTotal = PicturesDropped();
    context.frameGen = FrameGenModeText();
    context.sourceIntervalMs = source.averageMs;
    context.decodeFenceCompleted = DecodeFenceCompleted();
    context.flowGpuMs = gpuTimings.flow;
    context.generatedGpuMs = gpuTimings.perGenerated;
    spdlog::debug("{}", FormatRenderLoopLine(loopStats, context));
  }
  loopStats = RenderLoopStats{};
  lastStatsLine = now;
}

void App::MeasureDisplayLatency() {
  std::uint32_t count = 0;
  std::uint64_t syncTime = 0;
  if (!presenter.FrameStatistics(count, syncTime)) return;
  std::optional<ScanoutLatency> latency = MatchScanout(presents, count, syncTime, TicksPerMs());
  if (!latency) return;
  perf.SetStage(LatencyStage::PresentToScanout, static_cast<float>(latency->presentToScanoutMs));
  perf.measuredLatencyMs = static_cast<float>(latency->sourceToScanoutMs);
  scanoutMeasured = true;
}

void App::UpdateGpuStages() {
  UpdateGpuTimings(
      gpuTimings, [this](GpuMark from, GpuMark to) { return presenter.TimestampMs(from, to); }, PlanUsesRtx(),
      PlanIsDirect());
  if (gpuTimings.colourCleanup >= 0) {
    perf.SetStage(LatencyStage::ColorCleanup, gpuTimings.colourCleanup);
  } else {
    perf.ClearStage(LatencyStage::ColorCleanup);
  }
  perf.SetStage(LatencyStage::UpscalePresent,
                std::max(gpuTimings.scaler, 0.0f) + std::max(gpuTimings.outputPass, 0.0f));
  if (gpuTimings.sharpen >= 0 && settings.post.sharpening != SharpeningMode::Off) {
    perf.SetStage(LatencyStage::Sharpen, gpuTimings.sharpen);
  } else {
    perf.ClearStage(LatencyStage::Sharpen);
  }
  UpdateFrameGenStage();
}

void App::Frame() {
  if (PageFrame()) return;

  // Pending disconnect.
  if (disconnectRequested) {
    disconnectRequested = false;
    if (session) Disconnect();
    return;
  }

  int newWidth = 0, newHeight = 0;
  if (window.TakeResize(newWidth, newHeight)) {
    presenter.Resize(static_cast<std::uint32_t>(newWidth), static_cast<std::uint32_t>(newHeight));
  }

  // The swap chain follows the display's HDR state, whatever the hdr setting says.
  if (presenter.UpdateDisplayInfo() || !hdrApplied) {
    hdrApplied = true;
    presenter.SetHdr(presenter.display().hdr);
    InvalidatePicturePlan();
  }

  // Without a stream the screen changes only with the user's input or a notice: wait for input a
  // little, as the launcher's frame does, rather than redraw an unchanged screen at display rate.
  if (!session && benchMode < 0) window.handle.WaitForEvent(kIdleWaitMs);

  const std::int64_t t0 = platform::QpcNow();
  presenter.WaitForFrameLatency();
  const std::int64_t t1 = platform::QpcNow();

  const bool bench = benchMode >= 0;
  const bool streaming = (session && session->state() == ove::SessionState::Connected) || bench;
  reflex.SetLowLatency(streaming && settings.display.lowLatency != LowLatencyMode::Off);

  const bool fgReady = streaming && FrameGenReady();
  if (fgReady != fgWasReady) {
    fgWasReady = fgReady;
    lastOutputGenerated = false;
    ResetFrameGen();
  }
  if (session) session->SetOpticalFlowEnabled(settings.post.frameGenHwFlow && fgReady);

  // Acquire.
  PictureKind kind = PictureKind::kRepeat;
  float phase = 0.0f;
  bool newPicture = false;
  if (streaming && fgReady) {
    newPicture = AcquireFrameFg(current, kind, phase);
  } else if (streaming) {
    newPicture = AcquireFrame(current);
    if (newPicture) kind = PictureKind::kReal;
  }
  frameChoice = {fgReady, newPicture, kind, phase};
  const std::int64_t t2 = platform::QpcNow();

  if (newPicture) {
    heldPicture = true;
    firstPictureSeen = true;
    ++frameId;
    reflex.Marker(LatencyMarker::kSimulationStart, frameId);
    reflex.Marker(LatencyMarker::kSimulationEnd, frameId);
    perf.SetStage(LatencyStage::Decode, current.decodeMs);
    perf.SetStage(LatencyStage::FramePacing,
                  static_cast<float>(MsSince(static_cast<std::int64_t>(current.handoverQpc), platform::QpcNow())));
  }

  // Session checks.
  if (!session && !bench) heldPicture = false;
  if (session) {
    CheckStreamResolution();
    if (session && !restarting && session->state() == ove::SessionState::Ended) {
      const bool failed = session->endedWithError();
      const std::string error = session->ErrorText();
      Disconnect();
      if (failed) {
        std::string text = "Stream ended: " + error;
        const std::string update = UpdateNoticeText();
        if (!update.empty()) text += ". " + update;
        SetNotice(std::move(text), true);
      } else {
        SetNotice("Stream ended.", false);
      }
    }
  }

  CheckWake();
  ApplyGameProfile();
  haptics.Update(session ? settings.input.haptics : false);
  ApplyVolume();
  PollBackgroundTasks();

  // Display facts for the performance overlay.
  platform::GpuSwapChain* chain = presenter.swapChain();
  perf.outputWidth = presenter.width();
  perf.outputHeight = presenter.height();
  perf.tearingSupported = presenter.tearingSupported();
  perf.tearingOn = presenter.tearingSupported() && settings.display.allowTearing && streaming;
  perf.composed = presenter.IsWindowSmallerThanOutput();
  perf.vrrActive = false;
  perf.lowLatencyText = reflex.lowLatency()  ? "NVIDIA Reflex (low latency + boost)"
                        : reflex.available() ? "Off"
                                             : "Unavailable";

  float clear[4] = {0.0f, 0.0f, 0.0f, 1.0f};
  if (!session && !bench) {
    clear[0] = 0.04f;
    clear[1] = 0.045f;
    clear[2] = 0.06f;
    if (presenter.hdrOutput()) {
      const float white = presenter.display().sdrWhiteNits;
      for (int i = 0; i < 3; ++i) clear[i] = SrgbToPq(clear[i], white);
    }
  }
  if (newPicture) reflex.Marker(LatencyMarker::kRenderSubmitStart, frameId);

  const std::int64_t t3 = platform::QpcNow();
  platform::GpuCommandList* list = chain != nullptr ? presenter.BeginFrame(clear) : nullptr;
  const std::int64_t t4 = platform::QpcNow();
  bool rendered = false;
  if (list != nullptr) {
    presenter.MarkTimestamp(GpuMark::kFrameStart);
    if ((session || bench) && heldPicture) rendered = RecordPicture(list);
    OverlayFrame(list, rendered);
    presenter.MarkTimestamp(GpuMark::kOverlayEnd);
  }
  const std::int64_t t5 = platform::QpcNow();
  if (list != nullptr) {
    presenter.Present(settings.display.allowTearing && streaming, newPicture ? &reflex : nullptr, frameId);
  }
  const std::int64_t t6 = platform::QpcNow();

  if (streaming) {
    loopStats.AddStep(LoopStep::kDisplayWait, MsSince(t0, t1));
    loopStats.AddStep(LoopStep::kAcquire, MsSince(t1, t2));
    loopStats.AddStep(LoopStep::kBegin, MsSince(t3, t4));
    loopStats.AddStep(LoopStep::kRecord, MsSince(t4, t5));
    loopStats.AddStep(LoopStep::kPresent, MsSince(t5, t6));
    loopStats.CountPresent(kind);
    if (benchMode >= 0) benchTotals.CountPresent(kind);
  }
  LogRenderLoopStats(streaming);

  if (rendered && (newPicture || !fgReady)) ReleasePicture();

  if (rendered && kind == PictureKind::kReal) {
    presents.Add(static_cast<std::uint32_t>(presenter.LastPresentCount()), current.sourceTimestamp,
                 static_cast<std::uint64_t>(t5));
    if (!scanoutMeasured) {
      perf.measuredLatencyMs =
          static_cast<float>(MsSince(static_cast<std::int64_t>(current.sourceTimestamp), platform::QpcNow()));
    }
  }

  if (streaming) {
    UpdateGpuStages();
    const float overlayMs = presenter.TimestampMs(GpuMark::kOutputEnd, GpuMark::kOverlayEnd);
    if (overlayMs >= 0 && settings.perf.mode != PerfOverlayMode::Off) perf.SetStage(LatencyStage::Overlay, overlayMs);
    MeasureDisplayLatency();
    if (rendered && kind != PictureKind::kRepeat) sessionLog.OnFrame(t5, kind == PictureKind::kReal);
  }
  perf.OnFrame(fgReady && lastOutputGenerated);
}

}  // namespace orvane
