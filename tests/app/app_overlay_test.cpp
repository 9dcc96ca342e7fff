// ctest: LABELS display TIMEOUT 300
// The overlay and auto-tune inside the running client: App starts (the real orvane-engine beside
// it, a window on an X server of the test's own, Mesa's CPU Vulkan driver), streams a still
// picture from the simulated console, and then key presses go through SDL's queue to the hotkeys,
// the menu is drawn over the picture and nothing else on screen changes, and an auto-tune run
// (its clock moved on by the test) measures each upscaler, shows its results, applies the selected
// suggestions and gives the user's settings back when cancelled.
#include <SDL.h>
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client/app/app.h"
#include "client/overlay/hotkeys.h"
#include "client/settings/settings_store.h"
#include "platform/qpc_clock.h"
#include "tests/app/client_session_support.h"
#include "tests/support/client_log_capture.h"
#include "tests/support/h264_parameter_sets.h"
#include "tests/support/loopback.h"

namespace orvane {
namespace {

using namespace std::chrono_literals;
using namespace sessiontest;

constexpr std::uint32_t kPictureWidth = 640;
constexpr std::uint32_t kPictureHeight = 360;
constexpr int kChangedLevels = 8;  // more than the output's dither

struct Rect {
  int x0, y0, x1, y1;
  int Area() const { return (x1 - x0) * (y1 - y0); }
};

// Names of the overlay's windows in its last frame, for failure messages.
std::string DrawnNames() {
  std::string names;
  for (ImGuiWindow* w : ImGui::GetCurrentContext()->Windows) {
    if (w->Active && !w->Hidden) names += std::string(w->Name) + " ";
  }
  return names;
}

// The windows of the overlay's last frame, in window pixels (the test runs at scale 1).
std::vector<Rect> DrawnWindows() {
  std::vector<Rect> rects;
  for (ImGuiWindow* w : ImGui::GetCurrentContext()->Windows) {
    if (!w->Active || w->Hidden) continue;
    rects.push_back({int(w->Pos.x) - 1, int(w->Pos.y) - 1, int(w->Pos.x + w->Size.x) + 2, int(w->Pos.y + w->Size.y) + 2});
  }
  return rects;
}

bool Shown(const char* name) {
  ImGuiWindow* w = ImGui::FindWindowByName(name);
  return w != nullptr && w->Active;
}

// The window's area as the X server shows it, 8-bit RGB.
struct Screen {
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgb;
  bool Differs(const Screen& other, int x, int y) const {
    for (int c = 0; c < 3; ++c) {
      const std::size_t i = (std::size_t(y) * width + x) * 3 + c;
      if (std::abs(int(rgb[i]) - int(other.rgb[i])) > kChangedLevels) return true;
    }
    return false;
  }
};

Screen Capture(SDL_Window* window) {
  Screen s;
  SDL_GetWindowSize(window, &s.width, &s.height);
  s.rgb = CaptureWindow(window, s.width, s.height);
  return s;
}

// A key press as the window system would queue it for the client's window.
void PressKey(App& app, SDL_Keycode sym, SDL_Scancode scancode, Uint16 mod = KMOD_NONE) {
  SDL_Event e{};
  e.type = SDL_KEYDOWN;
  e.key.windowID = SDL_GetWindowID(app.window.handle.SdlWindow());
  e.key.state = SDL_PRESSED;
  e.key.keysym.sym = sym;
  e.key.keysym.scancode = scancode;
  e.key.keysym.mod = mod;
  SDL_PushEvent(&e);
  app.window.PumpMessages();
}

class AppOverlay : public SessionTest {
 protected:
  AppOverlay() : SessionTest("1280x720x24") {}

  void SetUp() override {
    SessionTest::SetUp();
    if (HasFatalFailure()) return;
    setenv("ORVANE_UI_SCALE", "1", 1);
    // The console's stream: one still picture, coded as the console codes its stream.
    units_ = StillStream(picturetest::MakePicture(kPictureWidth, kPictureHeight, false, 3), 30);
    address_ = testsupport::TestLoopbackAddress();
    console_ = std::make_unique<sessionhost::Console>(address_, true, testsupport::H264ParameterSets(units_[0]));
    ASSERT_TRUE(console_->Start());
  }
  void TearDown() override {
    video_.reset();
    console_.reset();
    SessionTest::TearDown();
  }

  // Starts the client and streams until its first pictures are on screen.
  void StartStreaming(App& app) {
    ASSERT_TRUE(app.Init()) << "start-up failed";
    ASSERT_NO_FATAL_FAILURE(ConnectTo(app, Prepare(app), address_));
    video_ = std::make_unique<PacedVideo>(*console_, units_, 33ms, true);
    ASSERT_TRUE(FrameUntil(app, [&] { return app.heldPicture && app.current.sequence >= 10; })) << "no pictures shown";
  }

  // Runs App::Frame as the main loop does until `done` holds or the time is up, sending the still
  // picture's units at the console's pace.
  bool FrameUntil(App& app, const std::function<bool()>& done, std::chrono::seconds timeout = 60s) {
    return sessiontest::FrameUntil(app, [&] {
      if (done()) return true;
      if (video_) video_->SendDue();
      return false;
    }, timeout);
  }
  void Steps(App& app, int n) {
    FrameUntil(app, [&] { return n-- == 0; });
  }

  std::string address_;
  std::vector<std::vector<std::uint8_t>> units_;
  std::unique_ptr<sessionhost::Console> console_;
  std::unique_ptr<PacedVideo> video_;
};

TEST_F(AppOverlay, HotkeysReachTheirActionsAndTheMenuCoversOnlyItsPlace) {
  testsupport::ClientLogCapture log;
  App app;
  StartStreaming(app);
  if (HasFatalFailure()) return;

  // The first picture's hint; key presses through SDL's queue and the window's key path.
  EXPECT_EQ(app.screens.toastText, "Balanced mode   |   F1 menu   |   Ctrl+Q disconnect");
  // Turbo streams at the 720p of this session, so the stream goes on without a restart.
  app.settings.hotkeys.turbo = {static_cast<std::int32_t>(PackHotkey('T', true, false, false)), true};
  ASSERT_EQ(app.settings.preset, Preset::Balanced);
  PressKey(app, SDLK_t, SDL_SCANCODE_T, KMOD_LCTRL);
  EXPECT_EQ(app.settings.preset, Preset::Turbo);
  EXPECT_EQ(app.screens.toastText, "Turbo  -  Fastest response: 720p stream, softer picture");
  EXPECT_EQ(log.Count("Key Ctrl+T used"), 1);
  // The screen without any overlay window.
  app.screens.toastText.clear();
  app.toastTitle.clear();
  Steps(app, 6);
  app.presenter.WaitForGpu();
  ASSERT_TRUE(DrawnWindows().empty()) << DrawnNames();
  const Screen before = Capture(app.window.handle.SdlWindow());
  ASSERT_FALSE(before.rgb.empty());

  ASSERT_EQ(app.settings.perf.mode, PerfOverlayMode::Off);
  PressKey(app, SDLK_F3, SDL_SCANCODE_F3);
  EXPECT_EQ(app.settings.perf.mode, PerfOverlayMode::Minimal);
  PressKey(app, SDLK_F1, SDL_SCANCODE_F1);
  EXPECT_TRUE(app.streamMenuOpen);
  // The raw event reaches Dear ImGui too.
  SDL_Event wheel{};
  wheel.type = SDL_MOUSEWHEEL;
  wheel.wheel.windowID = SDL_GetWindowID(app.window.handle.SdlWindow());
  wheel.wheel.y = 1;
  SDL_PushEvent(&wheel);
  app.window.PumpMessages();
  EXPECT_GT(ImGui::GetIO().MouseWheel, 0.0f);
  // Escape closes the menu; F1 opens it again.
  PressKey(app, SDLK_ESCAPE, SDL_SCANCODE_ESCAPE);
  EXPECT_FALSE(app.streamMenuOpen);
  PressKey(app, SDLK_F1, SDL_SCANCODE_F1);

  // The menu, the statistics line and the toast over the picture; the rest of the screen as it was.
  Steps(app, 5);
  app.presenter.WaitForGpu();
  const std::vector<Rect> windows = DrawnWindows();
  ASSERT_TRUE(Shown("Quillon###streammenu")) << DrawnNames();
  ASSERT_TRUE(Shown("##perfmon"));
  const Screen after = Capture(app.window.handle.SdlWindow());
  ASSERT_EQ(after.rgb.size(), before.rgb.size());
  std::size_t outside = 0;
  for (int y = 0; y < after.height; ++y) {
    for (int x = 0; x < after.width; ++x) {
      const bool inside = std::any_of(windows.begin(), windows.end(), [&](const Rect& r) {
        return x >= r.x0 && x < r.x1 && y >= r.y0 && y < r.y1;
      });
      if (!inside) outside += after.Differs(before, x, y);
    }
  }
  EXPECT_EQ(outside, 0u) << "pixels changed outside the overlay's windows";
  ImGuiWindow* menu = ImGui::FindWindowByName("Quillon###streammenu");
  const Rect m{int(menu->Pos.x), int(menu->Pos.y), int(menu->Pos.x + menu->Size.x), int(menu->Pos.y + menu->Size.y)};
  EXPECT_EQ(m.x1, after.width - 24);
  EXPECT_EQ(m.y0, 24);
  std::size_t inside = 0;
  for (int y = std::max(m.y0, 0); y < std::min(m.y1, after.height); ++y) {
    for (int x = std::max(m.x0, 0); x < std::min(m.x1, after.width); ++x) inside += after.Differs(before, x, y);
  }
  EXPECT_GT(inside, std::size_t(m.Area()) / 4) << "the menu is not on screen";

  // Ctrl+Q ends the stream at the next frame.
  PressKey(app, SDLK_q, SDL_SCANCODE_Q, KMOD_LCTRL);
  EXPECT_TRUE(app.disconnectRequested);
  Steps(app, 1);
  EXPECT_EQ(app.session, nullptr);
  app.Shutdown();
}

TEST_F(AppOverlay, AutoTuneMeasuresShowsResultsAppliesAndCancels) {
  testsupport::ClientLogCapture log;
  App app;
  StartStreaming(app);
  if (HasFatalFailure()) return;
  app.settings.post.upscaler = UpscalerMode::Lanczos;
  app.settings.post.sharpening = SharpeningMode::Cas;
  app.settings.post.sharpness = 0.5f;
  const PostSettings mine = app.settings.post;
  Steps(app, 2);

  app.StartAutoTune();
  ASSERT_EQ(app.autoTune.state, AutoTune::kMeasuring);
  EXPECT_EQ(app.settings.post.upscaler, UpscalerMode::Fsr1);
  EXPECT_EQ(app.settings.post.sharpening, SharpeningMode::Off);

  // The run's clock moves on 0.1 s with every frame.
  const std::int64_t tick = platform::SecondsToQpcTicks(0.1);
  std::vector<UpscalerMode> measured;
  bool progressShown = false;
  std::size_t samplesSeen = 0;
  ASSERT_TRUE(FrameUntil(app, [&] {
    // A cost sample is the GPU time of the frame that took it, not of the frame before.
    if (app.autoTune.costSamples.size() > samplesSeen) {
      EXPECT_FLOAT_EQ(app.autoTune.costSamples.back(),
                      std::max(app.gpuTimings.scaler, 0.0f) + std::max(app.gpuTimings.outputPass, 0.0f));
    }
    samplesSeen = app.autoTune.costSamples.size();
    if (app.autoTune.state != AutoTune::kMeasuring) return true;
    app.autoTune.startTime -= tick;
    app.autoTune.stepStartTime -= tick;
    if (measured.empty() || measured.back() != app.settings.post.upscaler) measured.push_back(app.settings.post.upscaler);
    const float progress = app.AutoTuneProgress();
    EXPECT_GE(progress, 0.0f);
    EXPECT_LE(progress, 0.99f);
    progressShown = progressShown || Shown("##tuneprogress");
    return false;
  })) << "the run did not end";
  ASSERT_EQ(app.autoTune.state, AutoTune::kDone) << log.All();
  EXPECT_TRUE(progressShown);
  // Each candidate in turn, then the user's own picture settings back.
  const std::vector<UpscalerMode> order = {UpscalerMode::Fsr1, UpscalerMode::Nis, UpscalerMode::Lanczos,
                                          UpscalerMode::Off};
  ASSERT_GE(measured.size(), order.size());
  EXPECT_TRUE(std::equal(order.begin(), order.end(), measured.begin()));
  EXPECT_EQ(app.settings.post, mine);
  std::vector<std::int32_t> keys;
  for (const auto& [upscaler, cost] : app.autoTune.costs) keys.push_back(upscaler);
  EXPECT_EQ(keys, (std::vector<std::int32_t>{0, 4, 5, 7}));
  EXPECT_EQ(log.Count("Auto-tune done: "), 1);
  EXPECT_EQ(app.screens.toastText, "Auto-tune finished - see the suggestions");

  // The results window, with the sharpening this picture's scaler wants.
  Steps(app, 2);
  EXPECT_TRUE(Shown("Auto-tune results"));
  const auto sharpening = std::find_if(app.autoTune.suggestions.begin(), app.autoTune.suggestions.end(),
                                       [](const AutoTuneSuggestion& s) { return s.setting == "Sharpening"; });
  ASSERT_NE(sharpening, app.autoTune.suggestions.end());
  EXPECT_TRUE(sharpening->selected);
  EXPECT_EQ(sharpening->now, "CAS 0.50");

  // Apply selected: the live settings change, the preset turns custom, the file has it.
  app.ApplyAutoTuneSelection();
  EXPECT_NE(app.settings.post.sharpening, SharpeningMode::Cas);
  EXPECT_EQ(app.settings.preset, Preset::Custom);
  EXPECT_EQ(app.screens.toastText.rfind("Auto-tune: applied ", 0), 0u) << app.screens.toastText;
  for (const AutoTuneSuggestion& s : app.autoTune.suggestions) EXPECT_TRUE(s.tip || !s.selected) << s.setting;
  const Settings saved = LoadSettingsFile(app.settingsPath);
  EXPECT_EQ(saved.post.sharpening, app.settings.post.sharpening);
  EXPECT_EQ(saved.preset, Preset::Custom);

  // Cancelled from the panel, and by the stream's end: the user's settings come back (and are
  // what the disconnect saves).
  app.settings.post.upscaler = UpscalerMode::Nis;
  const PostSettings before = app.settings.post;
  app.StartAutoTune();
  ASSERT_EQ(app.autoTune.state, AutoTune::kMeasuring);
  EXPECT_FALSE(app.overlayState.autoTuneResultsShown);
  Steps(app, 2);
  app.CancelAutoTune();
  EXPECT_EQ(app.autoTune.state, AutoTune::kIdle);
  EXPECT_EQ(app.settings.post, before);
  app.StartAutoTune();
  EXPECT_EQ(app.settings.post.upscaler, UpscalerMode::Fsr1);
  app.Disconnect();
  EXPECT_EQ(app.autoTune.state, AutoTune::kIdle);
  EXPECT_EQ(app.settings.post, before);
  EXPECT_EQ(LoadSettingsFile(app.settingsPath).post.upscaler, UpscalerMode::Nis);
  EXPECT_EQ(log.Count("Auto-tune cancelled"), 2);
  app.Shutdown();
}

}  // namespace
}  // namespace orvane
