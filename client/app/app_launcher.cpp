// [SECTION] The launcher page in the App: the pages' share of each frame, the state the page draws
// from, and the theme.
//
// The frames, the state object and the commands live in client/ui and know nothing of the App; this
// file hands them the App's records and operations. Main thread only.

#include <algorithm>
#include <chrono>

#include <spdlog/spdlog.h>

#include "client/app/app.h"
#include "client/app/decoder_choice.h"
#include "client/app/frame_pacing.h"
#include "client/controllers/usboc_helper.h"
#include "client/overlay/stream_screens.h"
#include "client/settings/autostart.h"
#include "client/video/post_chain.h"
#include "platform/qpc_clock.h"
#include "platform/system_theme.h"
#include "platform/webview.h"

namespace orvane {

namespace {

void FillStateInput(App& app, WebStateInput& in) {
  in.update = app.UpdateStateJson();
  in.noticeText = app.noticeText;
  in.noticeError = app.noticeIsError;
  in.signInBusy = app.signIn.Busy();
  const bool bench = app.benchMode >= 0;
  in.streamActive = app.session != nullptr || bench;
  in.streamConsole = app.session ? app.session->ConsoleName() : bench ? "Test stream" : "";
  in.streamConnecting = app.session && app.session->state() == ove::SessionState::Connecting;
  in.currentGame = app.currentGame;
  in.gameChanged = app.GameProfileChanged();
  in.discovered = app.discovery.Consoles();
  in.wakeNickname = app.pendingWake ? app.pendingWake->console.nickname : std::string();
  const bool preparing = app.internetPrep.valid();
  in.internetNickname = preparing ? app.internetConsole.nickname : std::string();
  in.settings = &app.settings;
  in.profile = &app.profile;

  app.GatherEffectState(in.effectFiles, in.effectStatuses);
  in.effectsFolder = (app.settingsPath.parent_path() / "effects").string();
  in.effectsHdr = app.session != nullptr && app.postChain.plan().valid && app.postChain.plan().hdrContent;

  const DecoderSelection choice = ChooseDecoder(app.decodeCaps, app.settings.decoder);
  auto& caps = in.caps;
  caps.rtxVsr = app.postChain.rtxAvailable();
  caps.reflex = app.reflex.available();
  caps.canStream = app.decodeCaps.nvdec || app.decodeCaps.h264;
  caps.decoder = choice.name;
  caps.nvdec = app.decodeCaps.nvdec;
  caps.hevc = choice.hevcAllowed;
  caps.hdrStream = choice.hdrAllowed;
  caps.hevcInstalled = app.decodeCaps.hevc;
  caps.winDecoder = app.decodeCaps.h264;
  caps.gpuVendorId = app.gpuVendor;
  caps.hdrDisplay = app.presenter.display().hdr;
  caps.refreshHz = app.presenter.display().refreshHz;
  caps.tearing = app.presenter.tearingSupported();
  caps.gpu = app.perf.gpuName;
  caps.engine = app.engine.EngineName();

  auto& c = in.controller;
  c.gamepadOpen = app.gamepad.connected();
  c.gamepadName = c.gamepadOpen ? app.gamepad.ControllerName() : std::string();
  c.status = app.gamepad.GetStatus();
  c.health = usboc::RateHealthName(usboc::RateHealth(c.status));
  const usboc::Status& usb = app.tasks.usbStatus;
  c.usb = usb.controllerFound;
  c.driverInstalled = usb.serviceInstalled;
  c.overclockActive = usb.filterInstalled;
  c.configuredHz = usb.hz;
  c.overclockBusy = app.tasks.pollingRateJob.valid();
  c.overclockMessage = app.tasks.pollingRateMessage;
  c.overclockError = app.tasks.pollingRateError;

  in.link = app.netPath;
  in.fullscreen = app.window.fullScreen;
  in.autostart = IsAutostartEnabled();
  in.registrationState = app.registration.State();
  if (in.registrationState == 3) in.registrationMessage = app.registration.Message();
  in.linkFinished = app.tasks.linkFinished;
  in.summary = &app.lastSummary;
  in.showSummary = app.showSummary;
  in.upscalerName = [](int mode) { return std::string(PostChain::UpscalerName(static_cast<std::uint32_t>(mode))); };
}

// The launcher's wait between frames. While the user does something (window messages, page
// messages) frames follow at the launcher's own rhythm; once nothing has happened for a while the
// wait stretches, so an untouched launcher wakes a few times a second instead of twenty. Page
// messages end any wait at once; the first window message after a rest is taken at most one
// resting wait late, and a pointer that comes to the window brings the rhythm back before a click.
class LauncherRest {
 public:
  void Wait(const AppWindow& window, int timeoutMs) {
    const auto now = std::chrono::steady_clock::now();
    if (window.messagesHandled != messagesSeen_ || pageWoke_) {
      messagesSeen_ = window.messagesHandled;
      lastActivity_ = now;
    }
    const bool resting = now - lastActivity_ >= kQuietBeforeRest;
    const int waitMs = resting ? std::max(timeoutMs, kRestingWaitMs) : timeoutMs;
    platform::WaitWebViewEvents(waitMs);
    pageWoke_ = std::chrono::steady_clock::now() - now < std::chrono::milliseconds(waitMs);
  }

 private:
  static constexpr auto kQuietBeforeRest = std::chrono::seconds(2);
  static constexpr int kRestingWaitMs = 250;
  std::uint64_t messagesSeen_ = 0;
  bool pageWoke_ = false;
  std::chrono::steady_clock::time_point lastActivity_ = std::chrono::steady_clock::now();
};

void DrawPlainFrame(App& app, const RgbColor& background, std::string_view text) {
  if (app.presenter.swapChain() == nullptr) return;
  app.presenter.WaitForFrameLatency();
  float clear[4] = {background[0], background[1], background[2], 1.0f};
  if (app.presenter.hdrOutput()) {
    const float white = app.presenter.display().sdrWhiteNits;
    for (int i = 0; i < 3; ++i) clear[i] = SrgbToPq(clear[i], white);
  }
  const bool withText = !text.empty() && app.overlay.Initialised();
  if (withText) {
    app.overlay.NewFrame();
    DrawPageWaiting(text, false, background);
  }
  platform::GpuCommandList* list = app.presenter.BeginFrame(clear);
  if (withText) app.DrawOverlay(list);  // ends the overlay's frame also when nothing can be drawn
  if (list != nullptr) app.presenter.Present(false, nullptr, 0);
}

}  // namespace

void App::WirePage() {
  // Init may move the settings file after the first wiring; the commands' folder follows it.
  pageCommands.host.dataFolder = settingsPath.parent_path();
  if (launcherHost.page != nullptr) return;
  if (uiFolder.empty()) uiFolder = usboc::ExeFolder() / "ui";
  WirePageCommands();

  statePush.now = [] { return NowSeconds(); };
  statePush.gather = [this](WebStateInput& in) { FillStateInput(*this, in); };
  statePush.saveProfile = [this] { SaveConsoles(); };

  LauncherFrameHost& host = launcherHost;
  host.page = page.get();
  host.hostWindow = &window.handle;
  host.uiFolder = uiFolder;
  host.push = &statePush;
  host.commands = &pageCommands;
  host.settings = &settings;
  host.profile = &profile;
  host.theme = [this] { return CurrentUiTheme(); };
  host.setCaptionStyle = [this](bool dark, const RgbColor& background) { window.SetCaptionStyle(dark, background); };
  host.takeResize = [this](int& width, int& height) { return window.TakeResize(width, height); };
  host.resizePresenter = [this](int width, int height) {
    presenter.Resize(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height));
  };
  host.lowLatencyOff = [this] { reflex.SetLowLatency(false); };
  host.updateEffects = [this] { UpdateEffectsForLauncher(); };
  host.pollBackgroundTasks = [this] { PollBackgroundTasks(); };
  host.checkWake = [this] { CheckWake(); };
  host.applyGameProfile = [this] { ApplyGameProfile(); };
  host.hasSession = [this] { return session != nullptr; };
  host.now = [] { return NowSeconds(); };
  host.discovered = [this] { return discovery.Consoles(); };
  host.describeNetworkPath = [](const std::string& address) { return DescribeNetworkPath(address); };
  host.netPath = &netPath;
  host.lastPathTime = &lastPathTime;
  // Page messages wake the wait at once; window input is taken by the next frame's pump, at most
  // one idle wait later.
  host.waitForInput = [this, rest = LauncherRest{}](int timeoutMs) mutable { rest.Wait(window, timeoutMs); };
  host.drawPlainFrame = [this](const RgbColor& background, std::string_view text) {
    DrawPlainFrame(*this, background, text);
  };
}

bool App::PageFrame() {
  WirePage();
  // The stand-in of the window message pump for the browsers: page messages, the page's creation
  // steps and the sign-in window's events run here, between frames.
  platform::RunWebViewEvents();
  // The page's window closed by the user ends the client as its own window's close box does.
  if (page->closed) {
    if (window.running) spdlog::info("Window: the page's window was closed, Quillon ends");
    window.running = false;
    return true;
  }

  const bool hasSession = session != nullptr;
  if (UseWebLauncher(hasSession, benchMode, page->failed)) {
    WebLauncherFrame(launcherHost);
    // The page covers the window: keys that reach the window while it shows are not kept for the
    // overlay's next screen (a tapped Enter would press its first button).
    if (page->Shown()) overlay.ScreensOutOfSight();
    return true;
  }
  // A pending disconnect ends the frame that takes it; the pages follow in the next one.
  if (disconnectRequested) return false;

  const bool menu = UseWebMenu(hasSession, benchMode, streamMenuOpen, settings.ui.streamMenu, page->failed);
  if (!menu && page->window != nullptr) {
    page->Destroy();
    pageCommands.keyCapture = false;
    window.handle.Raise();
  }
  // The frame hands the new size to the presenter; the page follows it to the new client area.
  if (window.resizePending) page->Resize();
  if (menu) WebMenuFrame(launcherHost);
  return false;
}

void App::ClosePage() {
  page->Destroy();
  platform::RunWebViewEvents();
}

void App::PushWebState(bool force) {
  WirePage();
  statePush.Push(*page, force);
}

UiTheme App::CurrentUiTheme() const { return ResolveUiTheme(settings.ui, platform::SystemUsesLightTheme()); }

void App::ApplyUiTheme() {
  const UiTheme theme = CurrentUiTheme();
  window.SetCaptionStyle(theme.dark, theme.background);
}

void App::OnWebMessage(const std::string& text) {
  WirePage();
  pageCommands.OnWebMessage(text);
}

}  // namespace orvane
