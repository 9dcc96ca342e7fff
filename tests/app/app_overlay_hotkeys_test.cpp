// What the App does with a hotkey, without a stream (in normal and in bench mode), and the status
// feed's half-second rhythm; the running client's key path is in app_overlay_test.
#include <gtest/gtest.h>

#include "client/app/app.h"
#include "client/overlay/hotkeys.h"
#include "platform/qpc_clock.h"

namespace orvane {
namespace {

TEST(AppHotkeys, ActionsWithoutAStream) {
  constexpr std::uint32_t kF3 = 114, kF5 = 116, kF8 = 119, kF11 = 122, kCtrlQ = 337;
  struct Case {
    bool bench;
    std::uint32_t code;
    bool handled;
    bool menuOpen;
    PerfOverlayMode perf;
    bool muted;
    bool fullscreen;
    const char* toast;
  };
  const Case cases[] = {
      {false, kKeyF1, false, false, PerfOverlayMode::Off, false, false, ""},  // the page keeps it
      {true, kKeyF1, true, true, PerfOverlayMode::Off, false, false, ""},
      {false, kF3, false, false, PerfOverlayMode::Off, false, false, ""},
      {true, kF3, true, false, PerfOverlayMode::Minimal, false, false, ""},
      {true, kF5, true, false, PerfOverlayMode::Off, false, false, ""},  // compare needs a session
      {true, kCtrlQ, true, false, PerfOverlayMode::Off, false, false, ""},
      {false, kF8, true, false, PerfOverlayMode::Off, true, false, "Sound muted"},
      {false, kF11, true, false, PerfOverlayMode::Off, false, true, ""},
      {true, 'Z', false, false, PerfOverlayMode::Off, false, false, ""},
  };
  for (const Case& c : cases) {
    App app;
    app.benchMode = c.bench ? 0 : -1;
    EXPECT_EQ(app.OnHotkey(c.code), c.handled) << c.code;
    EXPECT_EQ(app.streamMenuOpen, c.menuOpen) << c.code;
    EXPECT_EQ(app.settings.perf.mode, c.perf) << c.code;
    EXPECT_EQ(app.settings.audio.muted, c.muted) << c.code;
    EXPECT_EQ(app.window.fullScreen, c.fullscreen) << c.code;
    EXPECT_FALSE(app.compareRaw) << c.code;
    EXPECT_FALSE(app.disconnectRequested) << c.code;
    // Without a stream the window mode the user chose stays as it was.
    EXPECT_EQ(app.settings.display.windowMode, Settings{}.display.windowMode) << c.code;
    EXPECT_EQ(app.screens.toastText, c.toast) << c.code;
  }

  // Escape closes the menu and never reaches a slot, even one bound to it.
  App app;
  app.benchMode = 0;
  app.streamMenuOpen = true;
  app.settings.hotkeys.stats = {27, true};
  app.OnWindowKey(27, false, false);
  EXPECT_FALSE(app.streamMenuOpen);
  EXPECT_EQ(app.settings.perf.mode, PerfOverlayMode::Off);
}

// A settings file that gives one key to two actions (written before such changes were refused):
// the key does one thing, the one the match order puts first.
TEST(AppHotkeys, OneKeyNeverDoesTwoThings) {
  App app;
  app.benchMode = 0;
  app.settings.preset = Preset::Balanced;
  app.settings.hotkeys.turbo = {static_cast<std::int32_t>(kKeyF1), true};
  EXPECT_TRUE(app.OnHotkey(kKeyF1));
  EXPECT_TRUE(app.streamMenuOpen);
  EXPECT_EQ(app.settings.preset, Preset::Balanced);
  EXPECT_EQ(app.screens.toastText, "");
  EXPECT_TRUE(app.OnHotkey(kKeyF1));
  EXPECT_FALSE(app.streamMenuOpen);
  EXPECT_EQ(app.settings.preset, Preset::Balanced);
}

TEST(AppHotkeys, PresetToastAndStatusEveryHalfSecond) {
  App app;
  const double before = App::NowSeconds();
  app.SelectPreset(Preset::Turbo);
  EXPECT_EQ(app.settings.preset, Preset::Turbo);
  EXPECT_EQ(app.screens.toastText, "Turbo  -  Fastest response: 720p stream, softer picture");
  EXPECT_GE(app.screens.toastExpiry, before + 2.5);

  // Without a stream the picture texts are emptied, but at most every 0.5 s.
  app.perf.picture.valid = true;
  app.UpdateStreamStatus();
  EXPECT_FALSE(app.perf.picture.valid);
  EXPECT_EQ(app.perf.measuredLatencyMs, -1.0f);
  EXPECT_FALSE(app.perf.statsValid);
  app.perf.picture.valid = true;
  app.UpdateStreamStatus();
  EXPECT_TRUE(app.perf.picture.valid);
  app.overlayState.lastStatusTick -= platform::SecondsToQpcTicks(0.5);
  app.UpdateStreamStatus();
  EXPECT_FALSE(app.perf.picture.valid);
}

}  // namespace
}  // namespace orvane
