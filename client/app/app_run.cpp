// [SECTION] Run, start-up and shutdown of the client.
//
// Start-up is a list of named stages run in order; a stage that fails tells the user in a box and
// ends the run, and Shutdown then undoes whatever was started, so every teardown step accepts a
// part that never started.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>

#include <SDL.h>
#include <spdlog/spdlog.h>

#include "client/app/app.h"
#include "client/app/decoder_choice.h"
#include "client/app/logging.h"
#include "client/controllers/dualsense_effects.h"
#include "client/settings/log_text.h"
#include "client/settings/settings_store.h"
#include "client/video/decoder_probes.h"
#include "platform/library_output.h"
#include "platform/message_box.h"
#include "platform/qpc_clock.h"
#include "platform/sdl_audio.h"

namespace orvane {

namespace {

constexpr const char* kBoxTitle = "Quillon";
constexpr int kWindowWidth = 1600;
constexpr int kWindowHeight = 900;
constexpr const char* kNoDecoderNotice =
    "No video decoder was found on this PC, so a stream cannot be shown. Its decoders come with FFmpeg's "
    "libavcodec (Debian package libavcodec59).";

std::int64_t SaturatingAdd(std::int64_t a, std::int64_t b) {
  if (b > 0 && a > std::numeric_limits<std::int64_t>::max() - b) return std::numeric_limits<std::int64_t>::max();
  if (b < 0 && a < std::numeric_limits<std::int64_t>::min() - b) return std::numeric_limits<std::int64_t>::min();
  return a + b;
}

void ApplyBenchSettings(Settings& settings, int benchMode) {
  settings.post.upscaler = UpscalerMode::Fsr1;
  settings.post.sharpening = SharpeningMode::Rcas;
  settings.post.frameGen = benchMode == 1   ? FrameGenMode::FlowInterp
                           : benchMode == 2 ? FrameGenMode::Extrapolation
                                            : FrameGenMode::Off;
  settings.post.frameGenMultiplier = 0;
  settings.post.frameGenHwFlow = false;
  settings.perf.mode = benchMode == 3 ? PerfOverlayMode::Off : PerfOverlayMode::Full;
}

// The bench's decoder override; other runs never read it.
void ApplyDecoderOverride(Settings& settings) {
  const char* value = std::getenv("ORVANE_DECODER");
  if (value == nullptr) return;
  // Read as the fixed 16-byte buffer it is on the other system: longer values are cut there.
  std::string word(value, strnlen(value, 15));
  if (word == "cpu") settings.decoder = DecoderChoice::Software;
  if (word == "windows") settings.decoder = DecoderChoice::Windows;
  if (word == "safe") settings.decoder = DecoderChoice::WindowsSafe;
}

void LogDecoders(const DecodeCaps& caps, const DecoderSelection& choice) {
  const char* hevc = caps.hevcHardware ? "yes" : caps.hevc ? "installed, not on this GPU" : "not installed";
  spdlog::info("Video decoders: NVIDIA {}, system H.264 {}{}, HEVC {}{} -> streams use {}", caps.nvdec ? "yes" : "no",
               caps.h264 ? "yes" : "no", caps.h264 && !caps.h264Hardware ? " (CPU only)" : "", hevc,
               caps.hevcMain10Hardware ? " (with HDR)" : "", choice.name);
}

}  // namespace

App::App() {
  // The preparation of an internet session and the page's launch reach the stream side here.
  hasVideoDecoder = [this] { return decodeCaps.nvdec || decodeCaps.h264; };
  abandonWake = [this] { pendingWake.reset(); };
  connect = [this](const RegisteredConsole& console, const std::string& host, const RemoteTarget* remote) {
    Connect(console, host, remote);
  };
}

App::~App() {
  platform::NativeWindow::SetLastWorkOnLostDisplay({});  // it names this App
}

int App::Run() {
  if (!Init()) {
    Shutdown();
    return 1;
  }
  const bool bench = benchMode >= 0;
  const std::int64_t loopStart = platform::QpcNow();
  if (bench) {
    benchSource.SetEnd(SaturatingAdd(loopStart, platform::SecondsToQpcTicks(benchDuration + kBenchTailSeconds)));
    ShowToast("Test stream", "Synthetic 60 fps source", 8.0);
  }
  while (window.PumpMessages()) {
    engine.KeepAlive();
    Frame();
    if (quitRequested) break;
    if (bench && platform::QpcNow() > benchSource.End()) break;
  }
  if (bench) {
    const std::string quality = benchMode == 3 ? ReportFgQuality() : std::string();
    const double seconds = platform::QpcTicksToMs(platform::QpcNow() - loopStart) / 1000.0;
    benchOutcome = BenchOutcome(benchMode, benchDuration, seconds, benchTotals, quality, source.averageMs);
    benchMeasuredNothing = BenchMeasuredNothing(seconds, benchTotals, fgQuality.pairs > 0, benchMode);
  }
  Shutdown();
  return 0;
}

bool App::Init() {
  const bool bench = benchMode >= 0;

  // [SECTION] Settings and profile.
  settingsPath = SettingsFilePath();
  profilePath = ProfileFilePath();
  // A bench run leaves the user's files as it found them: a broken settings file is not moved
  // aside (that would also replace the bad copy an earlier run kept).
  settings = LoadSettingsFile(settingsPath, &settingsKept, /*setAsideInvalid=*/!bench);
  savedSettings = settings;
  bool profileUnopened = false;
  profile = LoadProfile(profilePath, &profileUnopened);
  // The page shows one notice: problems found at the start are said together.
  std::string startProblems;
  for (const std::string& problem : {logProblem, settingsKept,
                                     std::string(profileUnopened ? kProfileUnopenedNotice : "")}) {
    if (problem.empty()) continue;
    startProblems += (startProblems.empty() ? "" : " ") + problem;
  }
  if (!startProblems.empty()) SetNotice(startProblems, true);

  // [SECTION] The connection engine: nothing works without it, except the bench's own source.
  if (!engine.Start(EngineClient::EnginePath()) && !bench) {
    platform::ShowErrorBox(kBoxTitle, "Quillon could not start its connection engine (" +
                                          EngineClient::EnginePath().string() +
                                          ").\n\nBuilding Quillon again (bash scripts/run.sh) puts it back. "
                                          "Details are in quillon.log.");
    return false;
  }

  // [SECTION] Sound.
  if (!platform::AudioInit()) spdlog::warn("SDL audio init failed: {}", LogText(platform::AudioError()));

  // [SECTION] The main window.
  std::string videoError;
  bool noDisplay = false;
  bool videoStarted = false;
  {
    // The display libraries tried in turn say on standard error why each found no display, in
    // their words; the client says it in its own below.
    platform::LibraryOutput chatter(LogLibraryLine);
    videoStarted = platform::NativeWindow::StartVideo(videoError, &noDisplay);
  }
  if (!videoStarted) {
    spdlog::error("Window: video start failed: {}", LogText(videoError));
    // Going on would only let window creation start an invisible stand-in that runs for ever.
    platform::ShowErrorBox(kBoxTitle, noDisplay
                                          ? "Quillon needs a display to show its window, and this session has none."
                                          : "Quillon could not open its window. See quillon.log.");
    return false;
  }
  if (!window.Create("Quillon", kWindowWidth, kWindowHeight, false)) {
    platform::ShowErrorBox(kBoxTitle, "Quillon could not open its window. See quillon.log.");
    return false;
  }
  // A lost display ends the client at once (the user logged out, the server crashed): what the user
  // changed since the last save (in a stream, the in-stream settings) is saved on the way out.
  platform::NativeWindow::SetLastWorkOnLostDisplay([this] {
    const bool changed = !savedSettings || settings != *savedSettings || generalSettings != savedGeneralSettings;
    if (benchMode < 0 && changed) SaveSettings();
  });
  ApplyUiTheme();

  // [SECTION] The presenter on the window.
  try {
    int width = 0, height = 0;
    window.handle.ClientSize(width, height);
    // The graphics driver's layers look for a display server of every kind and complain on
    // standard error of each one missing.
    platform::LibraryOutput chatter(LogLibraryLine);
    if (!presenter.Create({window.handle.SdlWindow(), nullptr}, static_cast<std::uint32_t>(width),
                          static_cast<std::uint32_t>(height))) {
      throw std::runtime_error("Presenter creation failed");
    }
  } catch (const std::exception& e) {
    spdlog::error("Presenter: {}", LogText(e.what()));
    platform::ShowErrorBox(kBoxTitle, "Vulkan initialization failed. See quillon.log.");
    return false;
  }
  const platform::GpuAdapterDesc& adapter = presenter.device()->Adapter();
  if (adapter.luidValid) std::memcpy(renderAdapter.data(), adapter.luid, renderAdapter.size());

  // [SECTION] The picture pipeline: the pool the decoders write into and the post chain.
  if (!pool.Init(*presenter.device()) || !postChain.Create(presenter)) {
    platform::ShowErrorBox(kBoxTitle, "Quillon could not set up its picture pipeline on this graphics card. See quillon.log.");
    return false;
  }
  if (!InitOverlay()) return false;

  CreateFrameGen();
  InitEffects();
  perf.gpuName = adapter.description;
  {
    // Without the NVIDIA driver its loader says "Cannot load" on standard error.
    platform::LibraryOutput chatter(LogLibraryLine);
    reflex.Init(presenter.device());
  }
  gpuVendor = adapter.vendorId;

  // [SECTION] Decoders: what this PC can decode, and what streams will use.
  decodeCaps = ProbeDecodeCaps(gpuVendor, renderAdapter);
  if (bench) ApplyDecoderOverride(settings);
  LogDecoders(decodeCaps, ChooseDecoder(decodeCaps, settings.decoder));
  if (!decodeCaps.nvdec && !decodeCaps.h264) SetNotice(kNoDecoderNotice, true);

  // [SECTION] The USB polling-rate state, for the launcher's controller panel.
  const usboc::Status& usb = tasks.usbStatus = usboc::QueryStatus();
  tasks.lastStatusQuery = NowSeconds();
  spdlog::info("USB overclock: ratefilt {}, DualSense on USB: {}{}", usb.serviceInstalled ? "installed" : "not installed",
               usb.controllerFound ? "yes" : "no", usb.filterInstalled ? ", ratefilt active on it" : "");

  // [SECTION] Consoles on the network and the controllers.
  discovery.Start(engine);
  gamepad.Start(settings.input.directHid);
  gamepad.SetAnalogSendLimit(settings.input.analogSendLimitHz);
  ApplyFeedbackSettings();

  startTime = platform::QpcNow();
  if (bench) {
    ApplyBenchSettings(settings, benchMode);
    spdlog::info("FG bench: mode {} for {:.0f} s", benchMode, benchDuration);
    benchSource.Start({benchMode, decodeCaps, settings.decoder, renderAdapter});
  }
  return true;
}

void App::Shutdown() {
  spdlog::debug("Shutdown: bench / session");
  if (sessionLog.active()) sessionLog.Finish();
  benchSource.Stop();
  gamepad.SetPadStateSink({});
  if (session) {
    session->Stop();
    session.reset();
  }

  spdlog::debug("Shutdown: input");
  haptics.Close();
  gamepad.Stop();
  registration.Cancel();

  spdlog::debug("Shutdown: discovery");
  discovery.Stop();
  spdlog::debug("Shutdown: engine");
  engine.Stop();
  spdlog::debug("Shutdown: pages");
  ClosePage();
  loginWindow.Close();
  psnDetector.Stop(true);
  spdlog::debug("Shutdown: settings");
  // A bench run changes the settings for itself; they must never reach the user's file.
  if (benchMode < 0) SaveSettings();
  platform::NativeWindow::SetLastWorkOnLostDisplay({});
  reflex.SetLowLatency(false);

  spdlog::debug("Shutdown: GPU idle");
  presenter.WaitForGpu();

  spdlog::debug("Shutdown: render resources");
  ShutdownOverlay();
  ReleaseEffects();
  frameGen.Release();
  postChain.Release();
  pool.Release();
  spdlog::debug("Shutdown: presenter");
  presenter.Destroy();
  spdlog::debug("Shutdown: window");
  window.Destroy();
  SDL_Quit();
  spdlog::info("Quillon exited cleanly");
}

void App::ApplyFeedbackSettings() {
  hapticsOn = settings.input.haptics;
  triggersOn = settings.input.adaptiveTriggers;
  haptics.SetUserGain(settings.input.hapticsStrength);
  haptics.SetRumbleFallback([this](std::uint8_t left, std::uint8_t right) { gamepad.SetRumble(left, right); },
                            settings.input.hapticsRumbleFallback);
  if (!settings.input.adaptiveTriggers) gamepad.ClearTriggerEffects();
}

}  // namespace orvane
