// [SECTION] The in-stream overlay in the App: its start, frame and end, the window's raw events
// and key presses, the hotkeys and what they do, presets, fullscreen, mute, the short toast, the
// stream status feed and the polling-rate helper's start.
//
// Main thread only. The screens themselves live in client/overlay and reach the App only through
// the small host interfaces that OverlayHost below answers.

#include <SDL.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstring>

#include "client/app/app.h"
#include "client/app/decoder_choice.h"
#include "client/overlay/auto_tune_windows.h"
#include "client/overlay/hotkeys.h"
#include "client/overlay/perf_overlay.h"
#include "client/overlay/picture_panel.h"
#include "client/overlay/stream_menu.h"
#include "client/settings/log_text.h"
#include "client/settings/presets.h"
#include "client/ui/launcher_frames.h"
#include "platform/message_box.h"
#include "platform/qpc_clock.h"
#include "platform/shell_open.h"

namespace orvane {

namespace {

constexpr double kStatusSeconds = 0.5;

// What the screens ask of the App, answered from its members.
class OverlayHost final : public StreamScreenHost,
                          public StreamMenuHost,
                          public GameSectionHost,
                          public AutoTuneHost {
 public:
  // Built on the stack in StartOverlayFrame for one frame's drawing and holds only a reference to
  // the App. It never copies App state, so each answer reads the members as they are at that
  // moment.
  explicit OverlayHost(App& app) : app_(app) {}

  double Now() override { return App::NowSeconds(); }
  void SendLoginPin(const std::string& pin) override {
    // A PIN typed while no session exists is dropped.
    if (app_.session) app_.session->SendLoginPin(pin);
  }
  void Disconnect() override { app_.Disconnect(); }
  void FlashMessage(std::string text, double seconds) override { app_.FlashMessage(std::move(text), seconds); }
  // Reads screens.menuOpen, not streamMenuOpen. StartOverlayFrame copies one into the other before
  // any screen is drawn, so the answer matches the key presses handled before this frame.
  bool UseWebMenu() override {
    return orvane::UseWebMenu(app_.session != nullptr, app_.benchMode, app_.screens.menuOpen,
                              app_.settings.ui.streamMenu, app_.page->failed);
  }
  bool DrawStreamMenu() override {
    StreamMenuFacts facts;
    facts.rtxUsable = app_.postChain.rtxAvailable();
    facts.fullscreen = app_.window.fullScreen;
    facts.game = app_.currentGame;
    // Passes this host on, so the menu's buttons come back through SelectPreset, ToggleFullscreen
    // and the rest below. The menu edits screens.menuOpen directly, and StartOverlayFrame writes
    // that back afterwards.
    return orvane::DrawStreamMenu(app_.settings, app_.screens.menuOpen, facts, *this);
  }
  void OpenUrl(const std::string& url) override { platform::OpenInBrowser(url); }
  void OpenFolder(const std::string& path) override { platform::OpenInBrowser(path); }

  void SelectPreset(Preset preset) override { app_.SelectPreset(preset); }
  void ToggleFullscreen() override { app_.ToggleFullscreen(); }
  bool GameProfileChanged() override { return app_.GameProfileChanged(); }
  void SaveGameProfile() override { app_.SaveGameProfile(); }
  void RemoveGameProfile(const std::string& key) override { app_.RemoveGameProfile(key); }
  void DrawUpscalerPanel() override {
    // The panel may set vsrCheckRequested. RunRequestedVsrCheck consumes that request later, once
    // a frame's plan takes the RTX path.
    DrawPicturePanel(app_.settings, PictureFactsNow(), app_.overlayState.vsrCheckRequested, app_.screens.compareRaw);
  }
  void DrawGamePicker() override {
    GameFacts facts;
    facts.game = app_.currentGame;
    facts.detectorStatus = app_.psnDetector.StatusText();
    facts.detectorState = app_.psnDetector.State();
    // Each signed-in state is read from whether its token or account id is non-empty. The sign-in
    // counts as busy while the login window is open or a presence sign-in task exists.
    facts.presenceSignedIn = !app_.profile.psn.presence_refresh_token.empty();
    facts.psnSignedIn = !app_.profile.psn.account_id.empty();
    facts.signInBusy = app_.loginWindow.IsOpen() || app_.tasks.presenceSignIn.valid();
    orvane::DrawGamePicker(app_.settings, facts, app_.overlayState.typedGameName, *this);
  }
  void DrawHapticsPanel() override {
    HapticsFacts facts;
    facts.session = app_.session != nullptr;
    facts.deviceOpen = app_.haptics.isOpen();
    // The device name is asked for only when the device is open; otherwise it stays at its
    // default.
    if (facts.deviceOpen) facts.deviceName = app_.haptics.DeviceName();
    facts.vibrationIntensity = app_.hapticLevel.load();
    facts.triggerIntensity = app_.triggerLevel.load();
    // The panel returns true only when a setting changed, so the feedback settings are applied
    // only then.
    if (orvane::DrawHapticsPanel(app_.settings, facts)) app_.ApplyFeedbackSettings();
  }
  void DrawAutoTunePanel() override {
    orvane::DrawAutoTunePanel(app_.autoTune, app_.overlayState.autoTuneResultsShown, Connected(),
                              app_.AutoTuneProgress(), *this);
  }

  void AddRecentGame(const std::string& name, const std::string& titleId, bool pickedManually,
                     const std::string& imageUrl) override {
    app_.AddRecentGame(name, titleId, pickedManually, imageUrl);
  }
  void StartPresenceLogin() override { app_.StartPresenceLogin(); }
  void TurnOffGameDetection() override {
    // The tokens and expiry are cleared before SaveConsoles, so the saved profile holds no
    // presence credentials. Only after that is the detector stopped.
    app_.profile.psn.presence_access_token.clear();
    app_.profile.psn.presence_refresh_token.clear();
    app_.profile.psn.presence_token_expiry = 0;
    app_.SaveConsoles();
    app_.psnDetector.Stop(false);
  }

  void StartAutoTune() override { app_.StartAutoTune(); }
  void CancelAutoTune() override { app_.CancelAutoTune(); }
  void ApplyAutoTuneSelection() override { app_.ApplyAutoTuneSelection(); }

  // Any state other than Connected, such as while connecting, counts as not connected. So does
  // having no session at all.
  bool Connected() const { return app_.session && app_.session->state() == ove::SessionState::Connected; }

  // Builds a fresh snapshot each time the picture panel draws, so the panel never holds App
  // pointers.
  PictureFacts PictureFactsNow() const {
    PictureFacts f;
    const post_chain::Plan& plan = app_.postChain.plan();
    const Presenter::DisplayInfo& display = app_.presenter.display();
    const DecoderSelection decoder = ChooseDecoder(app_.decodeCaps, app_.settings.decoder);
    f.session = app_.session != nullptr;
    f.connected = Connected();
    f.rtxAvailable = app_.postChain.rtx().ready();
    // Counts as failed when the RTX Video object reports ready but the post chain does not offer
    // RTX.
    f.rtxFailed = f.rtxAvailable && !app_.postChain.rtxAvailable();
    f.rtxVsrActive = plan.valid && plan.rtxVsr;
    f.rtxVsrLooksOff = app_.RtxVsrLooksOff();
    f.cleanupMs = app_.gpuTimings.colourCleanup;
    f.upscaleMs = app_.gpuTimings.scaler;
    f.sharpenMs = app_.gpuTimings.sharpen;
    f.rtxVideoMs = app_.gpuTimings.rtx;
    f.measuredVsrMs = app_.gpuTimings.rtxAverage;
    f.vsrCheck = app_.overlayState.vsrCheck;
    f.windowsHdr = display.hdr;
    f.peakNits = display.peakNits;
    f.sdrWhiteNits = display.sdrWhiteNits;
    f.usesNvdec = decoder.useNvdec;
    f.hdrDecodeAllowed = decoder.hdrAllowed;
    f.pcHasNvidiaDecoder = app_.decodeCaps.nvdec;
    // A session whose decoder name is "none" counts as having no decoder.
    f.hasDecoder = app_.session && std::strcmp(app_.session->DecoderName(), "none") != 0;
    // The optical-flow hardware is NVIDIA's; no decoder of this build runs beside it.
    f.opticalFlowStatus = 3;
    f.gpuVendorId = app_.gpuVendor;
    f.averageIntervalMs = app_.source.averageMs;
    f.refreshHz = display.refreshHz;
    f.frameGen = app_.overlayState.frameGenStatus;
    f.now = platform::QpcNow();
    f.wantsHdrStream = app_.WantsHdr();
    f.sessionHdr = app_.session && app_.session->hdr();
    return f;
  }

 private:
  App& app_;
};

SessionView ViewOf(StreamSession& session) {
  SessionView view;
  view.state = static_cast<int>(session.state());
  view.internet = session.internet();
  view.consoleName = session.ConsoleName();
  view.progress = session.ProgressText();
  view.pictureStopped = session.pictureStopped();
  view.pinRequested = session.pinRequested();
  view.previousPinWrong = session.pinWrong();
  return view;
}

// Changes whenever the targets the overlay drew into may have been made anew.
std::uint64_t TargetsKey(const Presenter& presenter) {
  // Packs the height into bits 1 to 32, the width from bit 33 up and HDR output into bit 0. For
  // example, 1920x1080 with HDR gives (1920<<33)|(1080<<1)|1. Switching HDR alone still changes
  // the key through bit 0, and a height below 2^32 never overlaps the width's bits.
  return std::uint64_t{presenter.width()} << 33 | std::uint64_t{presenter.height()} << 1 |
         (presenter.hdrOutput() ? 1u : 0u);
}

}  // namespace

bool App::InitOverlay() {
  // An SDR back buffer's own format (the window system may give BGRA); HDR output draws the
  // overlay into an RGBA texture of the post chain.
  platform::GpuFormat format = platform::GpuFormat::kRgba8;
  // The swap chain's format is used only for SDR output with a swap chain present. Every other
  // case keeps kRgba8.
  if (presenter.swapChain() != nullptr && !presenter.hdrOutput()) format = presenter.swapChain()->Format();
  if (!overlay.Init(&window.handle, *presenter.device(), format)) {
    platform::ShowErrorBox("Quillon", "Quillon could not start its in-stream screens. See quillon.log.");
    return false;
  }
  // The hooks are installed only after Init succeeds. A failed start therefore leaves no observer
  // pointing at an uninitialised overlay.
  window.handle.SetEventObserver([this](const SDL_Event& event) { overlay.ProcessEvent(event); });
  window.onKey = [this](std::uint64_t vk, bool ctrl, bool alt) {
    // Virtual key codes are narrowed to 32 bits for RouteWindowKey and PackHotkey.
    OnWindowKey(static_cast<std::uint32_t>(vk), ctrl, alt);
  };
  // Records the current targets so the first DrawOverlay does not release them needlessly.
  overlayState.targetsKey = TargetsKey(presenter);
  return true;
}

void App::ShutdownOverlay() {
  // The hooks are cleared before the overlay shuts down, so no event or key reaches it afterwards.
  window.handle.SetEventObserver({});
  window.onKey = {};
  overlay.Shutdown();
}

void App::RunRequestedVsrCheck() {
  // The panel's check compares the RTX Video blit of the picture this frame showed (auto-tune's
  // self-test runs in the picture passes, which plan the picture).
  if (!overlayState.vsrCheckRequested || !postChain.plan().rtxPath) return;
  const RtxVideo::SelfTestResult result = postChain.rtx().SelfTest();
  overlayState.vsrCheckRequested = false;
  overlayState.vsrCheck = {result.ran, result.meanLevels, result.changedPercent, result.blitMsOff, result.blitMsOn};
}

bool App::StartOverlayFrame(bool streamFrame) {
  // Without an initialised overlay or a swap chain, nothing is begun. DrawOverlay then has no new
  // frame to render.
  if (!overlay.Initialised() || presenter.swapChain() == nullptr) return false;
  // Any benchMode of 0 or above means a bench is running, even with no session.
  const bool bench = benchMode >= 0;

  // The screens work on their own state record; the App's members go in and come back.
  screens.noticeTitle = toastTitle;
  screens.noticeText = toastBody;
  screens.noticeExpiry = toastExpiry;
  screens.menuOpen = streamMenuOpen;
  screens.compareRaw = compareRaw;
  screens.switchingResolution = restart_.active;
  screens.pictureShown = firstPictureSeen;
  screens.pageFailed = page->failed;
  screens.pageFailure = page->failure;
  // The hint is reset until the first picture, so each new session shows it again.
  if (!firstPictureSeen) screens.hintShown = false;  // a new session has shown no picture yet
  std::memset(screens.pinInput, 0, sizeof screens.pinInput);
  // pinInput is a fixed char buffer. Zeroing it first and copying at most its size minus one keeps
  // it NUL-terminated. With a 16-byte buffer, for example, a 20-character PIN keeps its first 15
  // characters.
  std::memcpy(screens.pinInput, pinText.data(), std::min(pinText.size(), sizeof screens.pinInput - 1));

  OverlayHost host(*this);
  overlay.NewFrame();
  if (streamFrame) DrawPerfOverlay(perf, settings);
  // Exactly one of three screens is drawn. A session gets the connecting overlay fed from ViewOf.
  // A bench without a session gets the native menu (unless the web menu is in use) and the
  // notices. Otherwise the no-launcher screen is shown.
  if (session) {
    const SessionView view = ViewOf(*session);
    DrawConnectingOverlay(screens, &view, settings, host);
  } else if (bench) {
    if (screens.menuOpen && !host.UseWebMenu()) host.DrawStreamMenu();
    DrawNoticeAndToast(screens, settings, host);
  } else {
    DrawNoLauncherScreen(screens, host);
  }
  // F1 shows at once that the menu is on its way: its page takes a while to paint.
  if ((session || bench) && screens.menuOpen && host.UseWebMenu() && !page->Shown()) {
    DrawPageWaiting(kMenuOpeningText, streamFrame, CurrentUiTheme().background);
  }
  // Auto-tune progress and results appear only on frames that show the stream.
  if (streamFrame) {
    DrawAutoTuneProgress(autoTune, AutoTuneProgress());
    DrawAutoTuneResults(autoTune, overlayState.autoTuneResultsShown, host);
  }

  // The screens' edits go back to the App. pinText is rebuilt from the buffer up to its first NUL.
  streamMenuOpen = screens.menuOpen;
  compareRaw = screens.compareRaw;
  page->failed = screens.pageFailed;  // "Try again" on the no-launcher screen
  pinText = screens.pinInput;
  return true;
}

void App::DrawOverlay(platform::GpuCommandList* list) {
  // Render runs even when there is no command list, so the frame begun in StartOverlayFrame is
  // always finished.
  const bool draw = overlay.Render();
  if (list == nullptr) return;
  // New swap-chain buffers or a new overlay texture: the framebuffers of the old ones go.
  if (const std::uint64_t key = TargetsKey(presenter); key != overlayState.targetsKey) {
    // Waits for the GPU before releasing the targets, so no command list still in flight uses
    // framebuffers of the old buffers.
    presenter.WaitForGpu();
    overlay.ReleaseTargets();
    // The key is updated even when nothing is drawn this frame, so the release happens once per
    // change.
    overlayState.targetsKey = key;
  }
  if (!draw) return;
  // In HDR output, nothing is drawn when the post chain has no overlay target. In SDR, nothing is
  // drawn when there is no back buffer.
  if (presenter.hdrOutput()) {
    // HDR10 output: drawn into a cleared 8-bit texture, then composed with the SDR white level.
    postChain.BeginOverlayTarget(list);
    if (platform::GpuResource* target = postChain.overlayTarget()) {
      overlay.Draw(*list, *target);
      postChain.ComposeOverlay(list, presenter.display().sdrWhiteNits);
    }
  } else if (platform::GpuResource* target = presenter.backBuffer()) {
    overlay.Draw(*list, *target);
  }
}

void App::OnWindowKey(std::uint32_t vk, bool ctrl, bool alt) {
  switch (RouteWindowKey(vk)) {
    case WindowKeyRoute::Ignore:
      return;
    case WindowKeyRoute::CloseMenu:
      streamMenuOpen = false;
      return;
    case WindowKeyRoute::Hotkey:
      // Shift is read from SDL's modifier state at this moment because the key callback passes
      // only Ctrl and Alt.
      OnHotkey(PackHotkey(vk, ctrl, alt, (SDL_GetModState() & KMOD_SHIFT) != 0));
      return;
  }
}

bool App::OnHotkey(std::uint32_t code) {
  // The launcher page's onHotkey also comes through here, so page-sent keys are logged the same
  // way.
  const bool handled = HandleHotkey(code);
  if (handled) spdlog::debug("Key {} used", HotkeyName(code));
  return handled;
}

bool App::HandleHotkey(std::uint32_t code) {
  // The match depends on whether a session or a bench is running, so one key may do different
  // things in each case.
  const HotkeyMatch match = MatchHotkey(settings.hotkeys, code, session != nullptr, benchMode >= 0);
  switch (match.action) {
    case HotkeyAction::None:
      return false;
    case HotkeyAction::ToggleMenu:
      streamMenuOpen = !streamMenuOpen;
      break;
    case HotkeyAction::ToggleMute:
      ToggleMute();
      break;
    case HotkeyAction::ToggleFullscreen:
      ToggleFullscreen();
      break;
    case HotkeyAction::NextStats:
      settings.perf.mode = NextStatsLevel(settings.perf.mode);
      break;
    case HotkeyAction::ToggleCompare:
      // Without a session, the compare key does nothing, yet it still counts as handled.
      if (session) {
        compareRaw = !compareRaw;
        Toast toast = CompareToast(compareRaw);
        FlashMessage(std::move(toast.text), toast.seconds);
      }
      break;
    case HotkeyAction::Disconnect:
      // Only asks for a disconnect, which happens elsewhere. With no session, the request is set
      // to false.
      disconnectRequested = session != nullptr;
      break;
    case HotkeyAction::NextPreset:
      SelectPreset(NextPreset(settings.preset));
      break;
    case HotkeyAction::SelectPreset:
      SelectPreset(match.preset);
      break;
  }
  // Every action other than None reports handled, including those that had no effect.
  return true;
}

void App::SelectPreset(Preset preset) {
  ApplyPreset(settings, preset);
  // On the local network the frame loop restarts the stream at the new height by itself.
  const bool later = session && session->internet() &&
                     session->height() != WantedStreamHeight(settings.stream.resolution);
  Toast toast = PresetToast(preset, postChain.rtxAvailable(), later);
  FlashMessage(std::move(toast.text), toast.seconds);
}

void App::ToggleFullscreen() {
  window.SetFullscreen(!window.fullScreen);
  // A choice made during a stream stays in the settings.
  if (session) settings.display.windowMode = window.fullScreen ? WindowMode::Borderless : WindowMode::Windowed;
  page->Resize();
}

void App::ToggleMute() {
  settings.audio.muted = !settings.audio.muted;
  ApplyVolume();
  // The mute toast shows for 2 seconds.
  FlashMessage(settings.audio.muted ? "Sound muted" : "Sound on", 2.0);
}

void App::FlashMessage(std::string text, double seconds) {
  screens.toastText = std::move(text);
  // The expiry is an absolute NowSeconds time. A call at 100.0 for 2.0 seconds expires at 102.0,
  // and a later call replaces the earlier toast.
  screens.toastExpiry = NowSeconds() + seconds;
}

void App::UpdateStreamStatus() {
  const std::int64_t now = platform::QpcNow();
  if (now - overlayState.lastStatusTick < platform::SecondsToQpcTicks(kStatusSeconds)) return;
  // Records the time before the work, so the next refresh is at least 0.5 s after this one starts.
  overlayState.lastStatusTick = now;

  PerfMonitor::TextsB video;
  bool connected = false;
  StreamSession::Stats stats;
  // With no session, the stage timings, picture texts and GPU timings are cleared. Measured
  // latency becomes -1, which means none.
  if (!session) {
    for (LatencyStage stage : {LatencyStage::Decode, LatencyStage::FramePacing, LatencyStage::ColorCleanup,
                               LatencyStage::UpscalePresent, LatencyStage::Sharpen, LatencyStage::Overlay,
                               LatencyStage::PresentToScanout}) {
      perf.ClearStage(stage);
    }
    perf.picture = PerfMonitor::TextsA{};
    gpuTimings = GpuTimings{};
    perf.measuredLatencyMs = -1.0f;
    // The bench shows pictures of its own without a stream: their size is the picture's.
    if (benchMode >= 0 && firstPictureSeen) {
      video.width = current.width;
      video.height = current.height;
    }
  } else {
    stats = session->TakeStats();
    connected = session->state() == ove::SessionState::Connected;

    video.valid = connected;
    video.console = session->ConsoleName();
    video.codec = CodecText(session->hevc(), firstPictureSeen, current.bitDepth);
    const char* decoder = session->DecoderName();
    video.decoder = std::strcmp(decoder, "none") != 0 ? decoder : "";
    // Before the first picture, the size reads 0x0 and the codec and HDR texts are given that the
    // picture is not yet seen.
    video.width = firstPictureSeen ? current.width : 0;
    video.height = firstPictureSeen ? current.height : 0;
    video.streamFps = stats.receivedFps;
    video.decodedFps = stats.decodedFps;
    video.hdr = IsHdrPicture(firstPictureSeen, current.transfer);

    const post_chain::Plan& plan = postChain.plan();
    PerfMonitor::TextsA picture;
    picture.valid = plan.valid;
    picture.compareRaw = compareRaw;
    const auto used = static_cast<UpscalerMode>(plan.params.upscaler);
    // The plan's upscaler can differ from the setting. Both go to UpscalerStatusText so the text
    // can show the difference.
    picture.upscaler =
        UpscalerStatusText(PostChain::UpscalerName(plan.params.upscaler), used, settings.post.upscaler, compareRaw);
    picture.cleanup = CleanupModeName(static_cast<std::int32_t>(plan.params.cleanup));
    picture.sharpening = SharpeningModeName(static_cast<std::int32_t>(plan.params.sharpening));
    picture.hdrPath = HdrPathText(plan.rtxHdrActive, plan.hdrContent, plan.hdrOutput);
    picture.notice = RtxVsrLooksOff() ? "RTX VSR looks switched off in the NVIDIA App (see Video settings)" : "";
    FrameGenTextInput fg;
    fg.setting = settings.post.frameGen;
    fg.compareRaw = compareRaw;
    fg.now = now;
    fg.status = &overlayState.frameGenStatus;
    fg.averageIntervalMs = source.averageMs;
    fg.hardwareFlow = false;
    picture.frameGen = FrameGenStatusText(fg);

    const auto stalls = static_cast<std::uint32_t>(std::max(source.stalls, 0));
    // Stalls are clamped to zero or above and then reset, so each sample counts only the stalls
    // since the previous refresh.
    source.stalls = 0;
    AddAutoTuneNetworkSample(stats, stalls);
    FrameGenPauseInput pause;
    pause.connected = connected;
    pause.setting = settings.post.frameGen;
    pause.pauseOption = settings.post.frameGenAutoDisableOnJitter;
    pause.packetLossPct = stats.lossPercent;
    pause.stalls = static_cast<std::int32_t>(stalls);
    pause.now = now;
    pause.ticksPerSecond = platform::QpcFrequency();
    // May change frameGenStatus, which FrameGenStatusText and PictureFactsNow read. A line is
    // logged only when the pause state produced one.
    const std::string line = ApplyFrameGenPause(pause, overlayState.frameGenStatus);
    if (!line.empty()) spdlog::info("{}", line);
    perf.picture = std::move(picture);
  }

  if (connected) {
    perf.localNetwork = !session->internet();
    perf.wifiSignal = netPath.valid && netPath.wifi ? netPath.signal : -1;
    // The current and average bitrate both take this sample's value, and jitter is always shown as
    // 0.
    perf.bitrateNowMbps = perf.bitrateAvgMbps = stats.mbps;
    perf.packetLossPct = stats.lossPercent;
    perf.jitterMs = 0.0f;
    perf.pingMs = stats.rttMs;
    perf.fecRecoveries = static_cast<std::uint32_t>(stats.fecFailures);
    perf.recoveryFramesRequested = static_cast<std::uint32_t>(stats.keyframeRequests);
    perf.statsValid = true;
    perf.framesSkipped = pool.dropped();
    if (benchMode < 0) {
      // Outside a bench, the session log starts on the first connected refresh and takes the
      // current dropped-frame count as its baseline. For example, a baseline of 40 with 52 dropped
      // now logs 12 skipped frames.
      if (!sessionLog.active()) {
        sessionLog.Start(video.console, settings.perf.sessionLog);
        overlayState.skippedBaseline = pool.dropped();
      }
      SessionSample sample;
      sample.fps = perf.displayedFps;
      sample.clientLatency = perf.ClientLatencyOrNone();
      sample.ping = stats.rttMs;
      sample.bitrate = stats.mbps;
      sample.packetLoss = stats.lossPercent;
      const auto decode = static_cast<std::size_t>(LatencyStage::Decode);
      // A decode time of -1 means the Decode stage has no measurement.
      sample.decodeMs = perf.stagePresent[decode] ? perf.stageMs[decode] : -1.0f;
      sample.framesSkipped = pool.dropped() - overlayState.skippedBaseline;
      sessionLog.AddSample(sample, currentGame.name, perf.picture.upscaler, perf.picture.frameGen);
    }
  } else {
    // Without a connection, every network figure is zeroed, the network counts as local and Wi-Fi
    // signal reads -1.
    perf.statsValid = false;
    perf.bitrateNowMbps = perf.bitrateAvgMbps = perf.packetLossPct = perf.jitterMs = perf.pingMs = 0.0f;
    perf.fecRecoveries = perf.recoveryFramesRequested = 0;
    perf.localNetwork = true;
    perf.wifiSignal = -1;
  }
  perf.video = std::move(video);
  // The controller status is refreshed on every refresh, connected or not.
  perf.controller = gamepad.GetStatus();
}

void App::StartOverclockOp(usboc::Op op, int rateHz) {
  // Sets a fresh message and clears any earlier error before the job starts. The page's
  // overclockBusy reads whether pollingRateJob is valid.
  tasks.pollingRateMessage = OverclockStartMessage(static_cast<int>(op));
  tasks.pollingRateError = false;
  tasks.pollingRateJob = usboc::RunElevated(op, rateHz);
}

}  // namespace orvane
