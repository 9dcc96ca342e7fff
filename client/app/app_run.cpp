#include <cstdint>
#include <limits>

#include <SDL.h>
#include <spdlog/spdlog.h>

#include "client/app/app.h"
#include "platform/qpc_clock.h"
#include "client/settings/settings_store.h"
#include "platform/message_box.h"
#include "platform/sdl_audio.h"
#include "client/settings/log_text.h"

namespace orvane {

namespace {

constexpr const char* kBoxTitle = "Quillon";
constexpr int kWindowWidth = 1600;
constexpr int kWindowHeight = 900;
// The bench source stops at its duration; the run goes on this much longer so the last frames show.
constexpr double kBenchTailSeconds = 3.0;
// Until frames are drawn, one loop turn waits this long for a window message instead of spinning.
constexpr int kIdleWaitMs = 16;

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

}  // namespace

int App::Run() {
  if (!Init()) {
    Shutdown();
    return 1;
  }
  const bool bench = benchMode >= 0;
  if (bench) {
    benchEnd = SaturatingAdd(platform::QpcNow(), platform::SecondsToQpcTicks(benchDuration + kBenchTailSeconds));
    ShowToast("Test stream", "Synthetic 60 fps source", 8.0);
  }
  while (window.PumpMessages()) {
    engine.KeepAlive();
    // The frame itself is drawn here once the picture path exists; until then the loop waits for
    // the window so that it does not spin.
    window.handle.WaitForEvent(kIdleWaitMs);
    if (quitRequested) break;
    if (bench && platform::QpcNow() > benchEnd) break;
  }
  Shutdown();
  return 0;
}

bool App::Init() {
  settingsPath = SettingsFilePath();
  profilePath = ProfileFilePath();
  settings = LoadSettingsFile(settingsPath);
  profile = LoadProfile(profilePath);

  if (!platform::AudioInit()) spdlog::warn("SDL audio init failed: {}", LogText(platform::AudioError()));

  std::string videoError;
  bool noDisplay = false;
  if (!platform::NativeWindow::StartVideo(videoError, &noDisplay)) {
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

  startTime = platform::QpcNow();
  if (benchMode >= 0) {
    ApplyBenchSettings(settings, benchMode);
    spdlog::info("FG bench: mode {} for {:.0f} s", benchMode, benchDuration);
  }
  return true;
}

void App::Shutdown() {
  spdlog::debug("Shutdown: bench / session");
  spdlog::debug("Shutdown: input");
  spdlog::debug("Shutdown: discovery");
  engine.Stop();
  // A bench run changes the settings for itself; they must never reach the user's file.
  if (benchMode < 0) SaveSettings();
  spdlog::debug("Shutdown: GPU idle");
  spdlog::debug("Shutdown: render resources");
  window.Destroy();
  SDL_Quit();
  spdlog::info("Quillon exited cleanly");
}

}  // namespace orvane
