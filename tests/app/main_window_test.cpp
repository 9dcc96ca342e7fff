// The main window on SDL's dummy video driver: a single 1024 x 768 display and no window manager,
// so every message the window gets is one the test puts in. The dummy driver keeps no border
// state, so full-screen is checked through the window's place alone.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <SDL.h>

#include "client/app/main_window.h"

namespace orvane {
namespace {

using platform::WindowEvent;
using platform::WindowRect;
using Kind = WindowEvent::Kind;
// The position value the planner returns when it leaves placement to the system; every case below
// whose window fits its work area, or that has no usable work area, expects it for both x and y.
constexpr int kDefault = platform::NativeWindow::kDefaultPosition;

// Scales the asked size by dpi/96 with rounding, e.g. 1601 x 901 at 120 dpi is 2001.25 x 1126.25,
// so 2001 x 1126. A window larger than the work area is cut to it and centred on the other axis:
// 1600 x 900 in a 1920 x 800 area becomes 1600 x 800 at x = 160 + (1920 - 1600) / 2 = 160.
TEST(MainWindowPlacement, ScalesForTheDisplayAndFitsTheWorkArea) {
  struct Case {
    const char* name;
    int width, height, dpi;
    std::optional<WindowRect> workArea;
    // Given in the same order as the inputs: position, then size.
    MainWindowPlacement expected;
  };
  // A work area of zero width counts as none, so the scaled size and default position stand.
  const Case cases[] = {
      {"150 % fits", 1600, 900, 144, WindowRect{0, 0, 3840, 2100}, {kDefault, kDefault, 2400, 1350}},
      {"100 % fits", 1600, 900, 96, WindowRect{0, 0, 1920, 1040}, {kDefault, kDefault, 1600, 900}},
      {"rounded to nearest", 1601, 901, 120, std::nullopt, {kDefault, kDefault, 2001, 1126}},
      {"too large both ways", 1600, 900, 144, WindowRect{100, 50, 1920, 1040}, {100, 50, 1920, 1040}},
      {"too tall only", 1600, 900, 96, WindowRect{0, 30, 1920, 800}, {160, 30, 1600, 800}},
      {"too wide, centred with odd room", 1600, 900, 96, WindowRect{-1280, 0, 1281, 1024}, {-1280, 62, 1281, 900}},
      {"work area unusable", 1600, 900, 144, WindowRect{0, 0, 0, 1040}, {kDefault, kDefault, 2400, 1350}},
      {"no work area", 1600, 900, 96, std::nullopt, {kDefault, kDefault, 1600, 900}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PlanMainWindow(c.width, c.height, c.dpi, c.workArea), c.expected);
  }
}

// The first frame value is the title bar's height: in the case with the window exactly filling its
// work area, 1 + 1598 + 1 = 1600 wide and 20 + 879 + 1 = 900 high. Nothing (nullopt) means the
// client area stays as it is.
TEST(MainWindowPlacement, MakesRoomForTheWindowManagersFrame) {
  const platform::WindowFrame openbox{20, 1, 1, 1};
  struct Case {
    const char* name;
    WindowRect client;
    platform::WindowFrame frame;
    std::optional<WindowRect> workArea;
    std::optional<WindowRect> expected;
  };
  // A window whose frame leaves the work area is centred, frame included, on both axes, with
  // halves rounded down: -5,100 at 520 x 600 in 1366 x 768 goes to x = (1366 - 522) / 2 + 1 = 423
  // and y = (768 - 621) / 2 + 20 = 93.
  const Case cases[] = {
      {"fits with its frame", {100, 60, 1600, 900}, openbox, WindowRect{0, 0, 1920, 1040}, std::nullopt},
      {"exactly the work area with its frame", {1, 20, 1598, 879}, openbox, WindowRect{0, 0, 1600, 900}, std::nullopt},
      {"the screen's size: the title bar pushes it out", {1, 20, 1600, 900}, openbox, WindowRect{0, 0, 1600, 900},
       WindowRect{1, 20, 1598, 879}},
      {"shrunk to a work area below a panel", {0, 30, 1366, 738}, openbox, WindowRect{0, 30, 1366, 738},
       WindowRect{1, 50, 1364, 717}},
      {"too wide only: the height stays, centred", {0, 0, 1600, 600}, openbox, WindowRect{0, 0, 1600, 1000},
       WindowRect{1, 209, 1598, 600}},
      {"as large as fits, centred by its client area: the title bar above the top", {423, 10, 520, 760}, openbox,
       WindowRect{0, 0, 1366, 781}, WindowRect{423, 20, 520, 760}},
      {"small enough, its lower edge below a panel", {423, 70, 520, 760}, openbox, WindowRect{0, 0, 1366, 800},
       WindowRect{423, 29, 520, 760}},
      {"small enough, its left side past the work area's", {-5, 100, 520, 600}, openbox, WindowRect{0, 0, 1366, 768},
       WindowRect{423, 93, 520, 600}},
      {"on a second screen left of the first", {-1280, 0, 1280, 1024}, {24, 4, 4, 4}, WindowRect{-1280, 0, 1280, 1024},
       WindowRect{-1276, 24, 1272, 996}},
      {"no frame (no window manager)", {0, 0, 1600, 900}, {}, WindowRect{0, 0, 1600, 900}, std::nullopt},
      {"no work area", {0, 0, 1600, 900}, openbox, std::nullopt, std::nullopt},
      {"a frame that says nonsense", {0, 0, 1600, 900}, {-5, 1, 1, 1}, WindowRect{0, 0, 1600, 900}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(platform::FitFramedWindow(c.client, c.frame, c.workArea), c.expected);
  }
}

TEST(MainWindowCaption, ColourPacksRoundedChannelsRedFirst) {
  struct Case {
    std::array<float, 3> colour;
    std::uint32_t packed;
  };
  const Case cases[] = {
      {{0.0f, 0.0f, 0.0f}, 0x000000},    {{1.0f, 1.0f, 1.0f}, 0xFFFFFF}, {{1.0f, 0.5f, 0.0f}, 0x0080FF},
      {{0.0f, 0.0f, 1.0f}, 0xFF0000},    {{0.001f, 0.002f, 0.003f}, 0x010100},
      {{-3.0f, 7.0f, 0.2f}, 0x33FF00},  // outside 0..1: clamped
  };
  for (const Case& c : cases) EXPECT_EQ(PackCaptionColour(c.colour), c.packed);
}

// Letters come from the keycode rather than the scancode, so q on the A key gives 0x51. F13 to F24
// continue from F12 at 0x7C, and keys with no mapping give 0.
TEST(MainWindowKeys, SdlKeysMapToVirtualKeys) {
  struct Case {
    int keycode, scancode;
    std::uint32_t vk;
  };
  const Case cases[] = {
      {SDLK_a, SDL_SCANCODE_A, 0x41},         {SDLK_z, SDL_SCANCODE_Z, 0x5A},
      {SDLK_q, SDL_SCANCODE_A, 0x51},         // letters follow the layout, not the key's place
      {SDLK_0, SDL_SCANCODE_0, 0x30},         {SDLK_9, SDL_SCANCODE_9, 0x39},
      {SDLK_F4, SDL_SCANCODE_F4, 0x73},       {SDLK_F12, SDL_SCANCODE_F12, 0x7B},
      {SDLK_F13, SDL_SCANCODE_F13, 0x7C},     {SDLK_F24, SDL_SCANCODE_F24, 0x87},
      {SDLK_ESCAPE, SDL_SCANCODE_ESCAPE, 0x1B}, {SDLK_RETURN, SDL_SCANCODE_RETURN, 0x0D},
      {SDLK_KP_ENTER, SDL_SCANCODE_KP_ENTER, 0x0D}, {SDLK_KP_0, SDL_SCANCODE_KP_0, 0x60},
      {SDLK_KP_9, SDL_SCANCODE_KP_9, 0x69},   {SDLK_RALT, SDL_SCANCODE_RALT, 0x12},
      {SDLK_LCTRL, SDL_SCANCODE_LCTRL, 0x11}, {SDLK_LEFTBRACKET, SDL_SCANCODE_LEFTBRACKET, 0xDB},
      {SDLK_UNKNOWN, SDL_SCANCODE_UNKNOWN, 0},  {SDLK_VOLUMEUP, SDL_SCANCODE_VOLUMEUP, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keycode);
    EXPECT_EQ(platform::NativeWindow::VirtualKeyOf(c.keycode, c.scancode), c.vk);
  }
}

class MainWindowTest : public ::testing::Test {
 protected:
  // Runs before any SetUp, so the StartVideo call in SetUp already finds the dummy driver chosen.
  static void SetUpTestSuite() { setenv("SDL_VIDEODRIVER", "dummy", 1); }

  // Video must be started before Create. Each key the window reports is recorded in keys_ with its
  // modifiers, so that tests can count callbacks.
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(platform::NativeWindow::StartVideo(error)) << error;
    ASSERT_TRUE(window_.Create("Quillon", 1600, 900, false));
    window_.onKey = [this](std::uint64_t vk, bool ctrl, bool alt) { keys_.emplace_back(vk, ctrl, alt); };
  }
  void TearDown() override {
    window_.Destroy();
    platform::NativeWindow::StopVideo();
  }

  // Builds a key-down event as the platform layer hands it over; `repeat` marks a key held down
  // and repeating.
  static WindowEvent Key(std::uint32_t vk, bool repeat, bool ctrl = false, bool alt = false) {
    WindowEvent event;
    event.kind = Kind::kKeyDown;
    event.virtualKey = vk;
    event.repeat = repeat;
    event.ctrl = ctrl;
    event.alt = alt;
    return event;
  }
  // Goes through SDL's queue, so that PumpMessages sees the event as if the driver sent it. The
  // window id must match the window for the event to be routed to it.
  void PushWindowEvent(Uint8 which) {
    SDL_Event event{};
    event.type = SDL_WINDOWEVENT;
    event.window.event = which;
    event.window.windowID = WindowId();
    ASSERT_EQ(SDL_PushEvent(&event), 1);
  }
  // Tries ids 1 to 63 and returns the first that names a live window, or 0 when none does.
  Uint32 WindowId() {
    // The only window of the process.
    for (Uint32 id = 1; id < 64; ++id) {
      if (SDL_GetWindowFromID(id) != nullptr) return id;
    }
    return 0;
  }

  AppWindow window_;
  std::vector<std::tuple<std::uint64_t, bool, bool>> keys_;
};

TEST_F(MainWindowTest, CreatedWindowFitsTheDisplayAndReportsNoResize) {
  EXPECT_TRUE(window_.running);
  EXPECT_TRUE(window_.HasWindow());
  // 1600 x 900 does not fit the dummy display's 1024 x 768: shrunk to it.
  EXPECT_EQ(window_.width, 1024);
  EXPECT_EQ(window_.height, 768);
  int width = 0, height = 0;
  // Neither creation nor a pump with nothing queued leaves a resize pending.
  EXPECT_FALSE(window_.TakeResize(width, height));
  EXPECT_TRUE(window_.PumpMessages());
  EXPECT_FALSE(window_.TakeResize(width, height));
}

// Minimising reports no size. A resize event stores the new size until TakeResize hands it out
// exactly once.
TEST_F(MainWindowTest, MinimisingReportsNoResizeAndRestoringReportsTheSize) {
  WindowEvent minimised;
  minimised.kind = Kind::kMinimized;
  window_.HandleEvent(minimised);
  int width = 0, height = 0;
  EXPECT_FALSE(window_.TakeResize(width, height));

  WindowEvent restored;
  restored.kind = Kind::kResized;
  restored.width = 800;
  restored.height = 600;
  window_.HandleEvent(restored);
  ASSERT_TRUE(window_.TakeResize(width, height));
  EXPECT_EQ(width, 800);
  EXPECT_EQ(height, 600);
  EXPECT_FALSE(window_.TakeResize(width, height));  // taken once
}

// The size change goes to SDL itself, so the resize has to come back through PumpMessages.
TEST_F(MainWindowTest, ResizeThroughSdlIsReportedOnce) {
  SDL_SetWindowSize(SDL_GetWindowFromID(WindowId()), 640, 480);
  EXPECT_TRUE(window_.PumpMessages());
  int width = 0, height = 0;
  ASSERT_TRUE(window_.TakeResize(width, height));
  EXPECT_EQ(width, 640);
  EXPECT_EQ(height, 480);
  EXPECT_FALSE(window_.TakeResize(width, height));
}

TEST_F(MainWindowTest, CloseQuitAndAltF4EndTheLoopButKeepTheWindow) {
  struct Case {
    const char* name;
    WindowEvent event;
  };
  WindowEvent close;
  close.kind = Kind::kCloseRequest;
  WindowEvent quit;
  quit.kind = Kind::kQuit;
  const Case cases[] = {{"close box", close}, {"quit", quit}, {"Alt+F4", Key(platform::vk::kF4, false, false, true)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Reset on each pass, because the previous case has already cleared it.
    window_.running = true;
    window_.HandleEvent(c.event);
    EXPECT_FALSE(window_.running);
    // PumpMessages reports the loop's end by returning false, while the window itself stays open.
    EXPECT_FALSE(window_.PumpMessages());
    EXPECT_TRUE(window_.HasWindow());
  }
}

TEST_F(MainWindowTest, CloseAndQuitArriveThroughSdl) {
  PushWindowEvent(SDL_WINDOWEVENT_CLOSE);
  EXPECT_FALSE(window_.PumpMessages());
  EXPECT_TRUE(window_.HasWindow());

  // The close above cleared running, so it is set again to see the quit do the same on its own.
  window_.running = true;
  SDL_Event quit{};
  quit.type = SDL_QUIT;
  ASSERT_EQ(SDL_PushEvent(&quit), 1);
  EXPECT_FALSE(window_.PumpMessages());
}

// Repeats of a held key are dropped, so three K events give one callback. F4 alone is passed on
// with alt false and does not close the window.
TEST_F(MainWindowTest, HeldKeyCallsTheCallbackOnce) {
  window_.HandleEvent(Key('K', false, true, false));
  window_.HandleEvent(Key('K', true, true, false));
  window_.HandleEvent(Key('K', true, true, false));
  window_.HandleEvent(Key(platform::vk::kF4, false));  // F4 without Alt leaves the window open
  ASSERT_EQ(keys_.size(), 2u);
  EXPECT_EQ(keys_[0], std::make_tuple(std::uint64_t{'K'}, true, false));
  EXPECT_EQ(keys_[1], std::make_tuple(std::uint64_t{platform::vk::kF4}, false, false));
  EXPECT_TRUE(window_.running);

  // Alt+F4 still reaches the hotkeys before it closes.
  window_.HandleEvent(Key(platform::vk::kF4, false, false, true));
  ASSERT_EQ(keys_.size(), 3u);
  EXPECT_EQ(keys_[2], std::make_tuple(std::uint64_t{platform::vk::kF4}, false, true));

  // A key with no callback set is fine.
  window_.onKey = nullptr;
  window_.HandleEvent(Key('A', false));
}

TEST_F(MainWindowTest, KeysArriveThroughSdlWithModifiers) {
  SDL_Event key{};
  key.type = SDL_KEYDOWN;
  key.key.windowID = WindowId();
  key.key.keysym.sym = SDLK_m;
  key.key.keysym.scancode = SDL_SCANCODE_M;
  // Left Ctrl and right Alt both count, as ctrl and alt. The second push with repeat set is
  // dropped, leaving one call with 'M', from SDLK_m.
  key.key.keysym.mod = KMOD_LCTRL | KMOD_RALT;
  ASSERT_EQ(SDL_PushEvent(&key), 1);
  key.key.repeat = 1;
  ASSERT_EQ(SDL_PushEvent(&key), 1);
  EXPECT_TRUE(window_.PumpMessages());
  ASSERT_EQ(keys_.size(), 1u);
  EXPECT_EQ(keys_[0], std::make_tuple(std::uint64_t{'M'}, true, true));
}

TEST_F(MainWindowTest, FullScreenCoversTheDisplayAndComesBackToThePlaceBefore) {
  SDL_Window* sdl = SDL_GetWindowFromID(WindowId());
  SDL_SetWindowPosition(sdl, 100, 60);
  SDL_SetWindowSize(sdl, 640, 480);
  // The pump lets the window take in the move and the resize before its bounds are saved as the
  // place to come back to.
  window_.PumpMessages();
  const WindowRect before = window_.handle.Bounds();

  window_.SetFullscreen(true);
  EXPECT_TRUE(window_.fullScreen);
  EXPECT_EQ(window_.handle.Bounds(), (WindowRect{0, 0, 1024, 768}));
  // A second call while full-screen must not save the full-screen bounds over the earlier place.
  window_.SetFullscreen(true);  // already on: the saved place stays
  EXPECT_EQ(window_.savedPlacement.bounds, before);

  window_.SetFullscreen(false);
  EXPECT_FALSE(window_.fullScreen);
  EXPECT_EQ(window_.handle.Bounds(), before);
}

// captionDark and captionColour hold the last style sent, so a call with the same values can be
// skipped. Changing only the dark flag leaves the cached colour as it was.
TEST_F(MainWindowTest, CaptionStyleIsCachedPerValue) {
  window_.SetCaptionStyle(true, {1.0f, 0.5f, 0.0f});
  EXPECT_EQ(window_.captionDark, 1);
  EXPECT_EQ(window_.captionColour, 0x0080FFu);
  window_.SetCaptionStyle(false, {1.0f, 0.5f, 0.0f});
  EXPECT_EQ(window_.captionDark, 0);
  EXPECT_EQ(window_.captionColour, 0x0080FFu);

  // Without a window nothing is taken, so the first call after creation still goes out.
  AppWindow none;
  none.SetCaptionStyle(true, {0.0f, 0.0f, 0.0f});
  // 0xFF is neither 0 nor 1, and 0xFFFFFFFF is above any packed colour, which fits in 24 bits, so
  // the next call always differs from these.
  EXPECT_EQ(none.captionDark, 0xFF);
  EXPECT_EQ(none.captionColour, 0xFFFFFFFFu);
}

// A second Destroy, and full-screen changes with no window, must return without touching SDL.
TEST_F(MainWindowTest, DestroyedWindowIsGoneAndDestroyIsSafeTwice) {
  window_.Destroy();
  EXPECT_FALSE(window_.HasWindow());
  window_.Destroy();
  window_.SetFullscreen(true);
  window_.SetFullscreen(false);
}

}  // namespace
}  // namespace orvane
