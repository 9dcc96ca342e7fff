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

// Runs one render-loop iteration: Frame takes a picture from the pool, handles session end and
// upkeep, records and presents, then counts, releases and measures the frame. ChoosePicture fills
// frameChoice and current, which the later steps read, and a FrameRun carries the step timestamps
// from start to finish. The stream's height is also watched here: a lasting mismatch with the
// setting stops the stream and drives the restart that RestartAtResolution carries out. The bench
// counts as streaming throughout, but latency figures are kept only while a session exists.
constexpr double kStatsLineSeconds = 1.0;
constexpr double kHeightDifferenceSeconds = 1.0;
// A restart that has not reconnected within 30 seconds is given up.
constexpr double kRestartDeadlineSeconds = 30.0;
constexpr int kIdleWaitMs = 50;
// Below this smoothed GPU time the video processor did not really scale the picture.
constexpr float kRtxVsrOffMs = 0.15f;

// For example, a counter frequency of 10,000,000 gives 10,000 ticks per millisecond.
double TicksPerMs() { return platform::QpcFrequency() / 1000.0; }

double MsSince(std::int64_t from, std::int64_t to) { return platform::QpcTicksToMs(to - from); }

}  // namespace

bool App::WantsHdr() const { return WantsHdrStream(settings.post.hdr, presenter.display().hdr); }

bool App::RtxVsrLooksOff() const {
  // A negative average means no measurement yet, so it never reports off.
  return postChain.plan().rtxVsr && !compareRaw && gpuTimings.rtxAverage >= 0.0f &&
         gpuTimings.rtxAverage < kRtxVsrOffMs;
}

void App::PollBackgroundTasks() {
  // The host is rebuilt on each call; its callbacks reach back into App and its detectors.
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
  // Clamped to 0 to 1, e.g. a volume of 1.4 gives gain 1.0; SetGain is called only when the value
  // changes.
  const float gain = settings.audio.muted ? 0.0f : std::clamp(settings.audio.volume, 0.0f, 1.0f);
  if (gain == appliedVolume) return;
  appliedVolume = gain;
  session->audio().SetGain(gain);
}

// Called only while a session exists.
void App::CheckStreamResolution() {
  const std::int64_t now = platform::QpcNow();
  const ove::SessionState state = session->state();
  if (restart_.active) {
    // A restart ends once a session connects or the deadline passes; an ended session is restarted
    // only after restart_.time.
    if (state == ove::SessionState::Connected || now > restart_.deadline) {
      restart_.active = false;
    } else if (state == ove::SessionState::Ended && now >= restart_.time) {
      RestartAtResolution(true);
    }
    return;
  }
  const std::uint32_t wanted = WantedStreamHeight(settings.stream.resolution);
  // Only a connected local stream with a known host is checked; heightDiffSince is 0 while no
  // mismatch is being timed.
  if (state == ove::SessionState::Connected && !session->internet() && !currentHost.empty() &&
      session->height() != wanted) {
    if (restart_.heightDiffSince == 0) restart_.heightDiffSince = now;
    if (now - restart_.heightDiffSince > platform::SecondsToQpcTicks(kHeightDifferenceSeconds)) {
      restart_.heightDiffSince = 0;
      spdlog::info("Stream resolution {}p -> {}p: restarting the stream", session->height(),
                   settings.stream.resolution);
      // RestartAtResolution(false) moves this time 3 seconds on.
      restart_.time = now;
      restart_.deadline = now + platform::SecondsToQpcTicks(kRestartDeadlineSeconds);
      restart_.active = true;
      RestartAtResolution(false);
    }
    return;
  }
  // A matching height clears the timer, so only a mismatch lasting more than a second without a
  // break triggers a restart.
  restart_.heightDiffSince = 0;
}

void App::LogRenderLoopStats(bool streaming) {
  const std::int64_t now = platform::QpcNow();
  // The first call only starts the interval.
  if (loop_.lastStatsLine == 0) loop_.lastStatsLine = now;
  if (now - loop_.lastStatsLine < platform::SecondsToQpcTicks(kStatsLineSeconds)) return;
  if (streaming && loop_.stats.presents > 0) {
    RenderLoopContext context;
    context.skippedTotal = PicturesDropped();
    context.frameGen = FrameGenModeText();
    context.sourceIntervalMs = source.averageMs;
    context.decodeFenceCompleted = DecodeFenceCompleted();
    context.flowGpuMs = gpuTimings.flow;
    context.generatedGpuMs = gpuTimings.perGenerated;
    spdlog::debug("{}", FormatRenderLoopLine(loop_.stats, context));
  }
  // Counts are cleared each interval whether or not a line was written, so each line covers about
  // one second.
  loop_.stats = RenderLoopStats{};
  loop_.lastStatsLine = now;
}

void App::MeasureDisplayLatency() {
  std::uint32_t count = 0;
  std::uint64_t syncTime = 0;
  if (!presenter.FrameStatistics(count, syncTime)) return;
  // Matches the presenter's present count and sync time with the recorded presents of real
  // pictures.
  std::optional<ScanoutLatency> latency = MatchScanout(loop_.presents, count, syncTime, TicksPerMs());
  if (!latency || !session) return;
  perf.SetStage(LatencyStage::PresentToScanout, static_cast<float>(latency->presentToScanoutMs));
  perf.measuredLatencyMs = static_cast<float>(latency->sourceToScanoutMs);
  // Stops FinishPicture from replacing the measured latency with the picture's age.
  loop_.scanoutMeasured = true;
}

void App::UpdateGpuStages() {
  UpdateGpuTimings(
      gpuTimings, [this](GpuMark from, GpuMark to) { return presenter.TimestampMs(from, to); }, PlanUsesRtx(),
      PlanIsDirect());
  // The latency rows are a stream's: the bench's own pictures were received from nowhere, and
  // figures of its frames shown between two status ticks would contradict its "no stream".
  if (!session) {
    UpdateFrameGenStage();
    return;
  }
  if (gpuTimings.colourCleanup >= 0) {
    perf.SetStage(LatencyStage::ColorCleanup, gpuTimings.colourCleanup);
  } else {
    perf.ClearStage(LatencyStage::ColorCleanup);
  }
  // A stage without a measurement (negative) counts as 0 in the sum.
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
  if (TakeDisconnectRequest()) return;
  FollowWindowAndDisplay();
  // Without a stream the screen changes only with the user's input or a notice: wait for input a
  // little, as the launcher's frame does, rather than redraw an unchanged screen at display rate.
  if (!session && benchMode < 0) window.handle.WaitForEvent(kIdleWaitMs);

  FrameRun run;
  run.times.start = platform::QpcNow();
  presenter.WaitForFrameLatency();
  run.times.waited = platform::QpcNow();
  run.bench = benchMode >= 0;
  // The bench counts as streaming, so pictures are taken from the pool without a session.
  run.streaming = (session && session->state() == ove::SessionState::Connected) || run.bench;
  reflex.SetLowLatency(run.streaming && settings.display.lowLatency != LowLatencyMode::Off);
  ChoosePicture(run.streaming);
  run.times.acquired = platform::QpcNow();
  if (frameChoice.newPicture) TakeNewPicture();

  CheckSessionEnd(run.bench);
  FrameUpkeep();
  SetDisplayFacts(run.streaming);
  run.overlayStarted = StartOverlayFrame((session || run.bench) && heldPicture && presenter.swapChain() != nullptr);
  RecordAndPresent(run);

  CountFrame(run);
  FinishPicture(run);
  MeasureFrame(run);
  perf.OnFrame(frameChoice.fgReady && fgState.lastOutputGenerated);
}

bool App::TakeDisconnectRequest() {
  if (!disconnectRequested) return false;
  disconnectRequested = false;
  if (session) Disconnect();
  return true;
}

void App::FollowWindowAndDisplay() {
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
}

void App::ChoosePicture(bool streaming) {
  const bool fgReady = streaming && FrameGenReady();
  // Switching frame generation on or off resets its state so no pictures of the other mode are
  // used.
  if (fgReady != fgState.wasReady) {
    fgState.wasReady = fgReady;
    fgState.lastOutputGenerated = false;
    ResetFrameGen();
  }
  if (session) session->SetOpticalFlowEnabled(settings.post.frameGenHwFlow && fgReady);

  PictureKind kind = PictureKind::kRepeat;
  float phase = 0.0f;
  bool newPicture = false;
  if (streaming && fgReady) {
    // With frame generation a generated picture and its phase may be chosen; without it only a new
    // picture counts as real.
    newPicture = AcquireFrameFg(current, kind, phase);
  } else if (streaming) {
    newPicture = AcquireFrame(current);
    if (newPicture) kind = PictureKind::kReal;
  }
  frameChoice = {fgReady, newPicture, kind, phase};
}

void App::TakeNewPicture() {
  heldPicture = true;
  firstPictureSeen = true;
  ++frameId;
  reflex.Marker(LatencyMarker::kSimulationStart, frameId);
  reflex.Marker(LatencyMarker::kSimulationEnd, frameId);
  // From the unit's arrival at the client: the wait in the decode queue is part of decoding it.
  const float decodeMs = current.arrivalQpc != 0 && current.handoverQpc > current.arrivalQpc
                             ? static_cast<float>(MsSince(static_cast<std::int64_t>(current.arrivalQpc),
                                                          static_cast<std::int64_t>(current.handoverQpc)))
                             : current.decodeMs;
  if (session) {
    perf.SetStage(LatencyStage::Decode, decodeMs);
    perf.SetStage(LatencyStage::FramePacing,
                  static_cast<float>(MsSince(static_cast<std::int64_t>(current.handoverQpc), platform::QpcNow())));
  }
}

void App::CheckSessionEnd(bool bench) {
  // Without a session the held picture is dropped, except in the bench.
  if (!session && !bench) heldPicture = false;
  if (!session) return;
  CheckStreamResolution();
  // The error is read before Disconnect destroys the session.
  if (!session || restart_.active || session->state() != ove::SessionState::Ended) return;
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

void App::FrameUpkeep() {
  CheckWake();
  UpdateStreamStatus();
  ApplyGameProfile();
  haptics.Update(session ? settings.input.haptics : false);
  ApplyVolume();
  PollBackgroundTasks();
}

void App::SetDisplayFacts(bool streaming) {
  perf.outputWidth = presenter.width();
  perf.outputHeight = presenter.height();
  perf.tearingSupported = presenter.tearingSupported();
  perf.tearingOn = presenter.tearingSupported() && settings.display.allowTearing && streaming;
  perf.composed = presenter.IsWindowSmallerThanOutput();
  perf.vrrActive = false;
  perf.lowLatencyText = reflex.lowLatency()  ? "NVIDIA Reflex (low latency + boost)"
                        : reflex.available() ? "Off"
                                             : "Unavailable";
}

void App::RecordAndPresent(FrameRun& run) {
  float clear[4] = {0.0f, 0.0f, 0.0f, 1.0f};
  // Only the launcher gets the dark background; on HDR output it is converted to PQ relative to
  // the display's SDR white.
  if (!session && !run.bench) {
    clear[0] = 0.04f;
    clear[1] = 0.045f;
    clear[2] = 0.06f;
    if (presenter.hdrOutput()) {
      const float white = presenter.display().sdrWhiteNits;
      for (int i = 0; i < 3; ++i) clear[i] = SrgbToPq(clear[i], white);
    }
  }
  const bool newPicture = frameChoice.newPicture;
  if (newPicture) reflex.Marker(LatencyMarker::kRenderSubmitStart, frameId);

  run.times.beginning = platform::QpcNow();
  // Without a swap chain nothing is recorded or presented and run.presented stays false.
  platform::GpuCommandList* list = presenter.swapChain() != nullptr ? presenter.BeginFrame(clear) : nullptr;
  run.times.begun = platform::QpcNow();
  if (list != nullptr) {
    presenter.MarkTimestamp(GpuMark::kFrameStart);
    if ((session || run.bench) && heldPicture) run.rendered = RecordPicture(list);
    if (run.rendered) RunRequestedVsrCheck();
  }
  if (run.overlayStarted) DrawOverlay(list);
  if (list != nullptr) presenter.MarkTimestamp(GpuMark::kOverlayEnd);
  run.times.recorded = platform::QpcNow();
  if (list != nullptr) {
    // The latency markers go only with a new picture.
    presenter.Present(settings.display.allowTearing && run.streaming, newPicture ? &reflex : nullptr, frameId);
  }
  run.times.presented = platform::QpcNow();
  run.presented = list != nullptr;
}

void App::CountFrame(const FrameRun& run) {
  if (run.streaming) {
    const FrameTimes& t = run.times;
    loop_.stats.AddStep(LoopStep::kDisplayWait, MsSince(t.start, t.waited));
    loop_.stats.AddStep(LoopStep::kAcquire, MsSince(t.waited, t.acquired));
    loop_.stats.AddStep(LoopStep::kBegin, MsSince(t.beginning, t.begun));
    loop_.stats.AddStep(LoopStep::kRecord, MsSince(t.begun, t.recorded));
    loop_.stats.AddStep(LoopStep::kPresent, MsSince(t.recorded, t.presented));
    loop_.stats.CountPresent(frameChoice.kind);
    if (run.bench) benchTotals.CountPresent(frameChoice.kind);
  }
  LogRenderLoopStats(run.streaming);
}

void App::FinishPicture(const FrameRun& run) {
  if (!run.rendered) return;
  // With frame generation ready, a repeated or generated frame keeps the picture for later frames.
  if (frameChoice.newPicture || !frameChoice.fgReady) ReleasePicture();
  // The age of the picture on screen, also while it is shown again: a picture held while the
  // decoder waits for a key frame grows older with every frame, and the figure says so.
  if (!loop_.scanoutMeasured && session) {
    perf.measuredLatencyMs =
        static_cast<float>(MsSince(static_cast<std::int64_t>(current.sourceTimestamp), platform::QpcNow()));
  }
  // Only real pictures feed the scanout matching of MeasureDisplayLatency.
  if (frameChoice.kind != PictureKind::kReal) return;
  loop_.presents.Add(static_cast<std::uint32_t>(presenter.LastPresentCount()), current.sourceTimestamp,
                     static_cast<std::uint64_t>(run.times.recorded));
}

void App::MeasureFrame(const FrameRun& run) {
  if (run.streaming) UpdateGpuStages();
  // Auto-tune reads the GPU time of this very frame; a run also ends once the session is gone,
  // when no stream frame comes any more.
  const bool connected = session && session->state() == ove::SessionState::Connected;
  // Also sampled without a rendered picture once the session is no longer connected, so a tuning
  // run can end.
  if (run.presented && (run.rendered || !connected)) SampleAutoTune();
  if (!run.streaming) return;
  const float overlayMs = presenter.TimestampMs(GpuMark::kOutputEnd, GpuMark::kOverlayEnd);
  if (session && overlayMs >= 0 && settings.perf.mode != PerfOverlayMode::Off)
    perf.SetStage(LatencyStage::Overlay, overlayMs);
  MeasureDisplayLatency();
  const PictureKind kind = frameChoice.kind;
  // Repeated frames are not logged; the flag marks real against generated pictures.
  if (run.rendered && kind != PictureKind::kRepeat) sessionLog.OnFrame(run.times.recorded, kind == PictureKind::kReal);
}

}  // namespace orvane
