// The stream screens, the compact menu and its sections in a headless Dear ImGui context: where
// their windows sit, how big they are, and what pressing their widgets does.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "client/overlay/game_sections.h"
#include "client/overlay/perf_overlay.h"
#include "client/overlay/picture_panel.h"
#include "client/overlay/stream_menu.h"
#include "client/overlay/stream_screens.h"
#include "client/settings/presets.h"
#include "tests/overlay/fake_app.h"
#include "tests/overlay/imgui_headless.h"

namespace overlaytest {
namespace {

using namespace orvane;

class Screens : public ImGuiHeadless {
 protected:
  FakeApp app;
  SessionView session;
  PerfMonitor monitor{1000, 0};
  std::function<void()> draw = [this] {
    DrawConnectingOverlay(app.state, &session, app.settings, app);
    DrawPerfOverlay(monitor, app.settings);
  };
  static ImVec2 Centre(ImGuiWindow* w) { return {w->Pos.x + w->Size.x / 2, w->Pos.y + w->Size.y / 2}; }
};

TEST_F(Screens, ConnectingCentredAndCancelDisconnects) {
  session.state = 1;
  session.internet = true;
  session.consoleName = "Living room";
  session.progress = "Asking PSN for the console's address";
  Frames(2, draw);
  ImGuiWindow* w = Shown("##connecting");
  ASSERT_NE(w, nullptr);
  EXPECT_NEAR(Centre(w).x, 640, 1);
  EXPECT_NEAR(Centre(w).y, 360, 1);
  Activate(IdIn("##connecting", "Cancel"), draw);
  EXPECT_EQ(app.disconnects, 1);

  // Ended, not switching: no connecting window, but a pending PIN dialog still shows.
  session.state = 3;
  session.pinRequested = true;
  Frames(2, draw);
  EXPECT_EQ(Shown("##connecting"), nullptr);
  EXPECT_NE(Shown("Console login PIN"), nullptr);
}

TEST_F(Screens, PinEntrySendsLoginPin) {
  session.state = 2;
  session.pinRequested = true;
  Frames(2, draw);
  ASSERT_TRUE(Click("Console login PIN", IdIn("Console login PIN", "4-digit PIN"), draw));
  Type("12a34", draw);  // the decimal filter drops the letter
  EXPECT_STREQ(app.state.pinInput, "1234");
  ASSERT_TRUE(Click("Console login PIN", IdIn("Console login PIN", "OK"), draw));
  ASSERT_EQ(app.pins.size(), 1u);
  EXPECT_EQ(app.pins[0], "1234");
  EXPECT_STREQ(app.state.pinInput, "");

  // Three digits, or a sign the filter lets through: "OK" cannot be pressed.
  for (const char* pin : {"123", "12+4"}) {
    std::strcpy(app.state.pinInput, pin);
    Frames(2, draw);
    EXPECT_FALSE(Click("Console login PIN", IdIn("Console login PIN", "OK"), draw)) << pin;
  }
  EXPECT_EQ(app.pins.size(), 1u);
}

TEST_F(Screens, HintOnceAndRawBanner) {
  session.state = 2;
  app.state.pictureShown = true;
  app.state.compareRaw = true;
  Frames(3, draw);
  ASSERT_EQ(app.flashes.size(), 1u);
  EXPECT_EQ(app.flashes[0], "Balanced mode   |   F1 menu   |   Ctrl+Q disconnect");
  ImGuiWindow* banner = Shown("##ab");
  ASSERT_NE(banner, nullptr);
  EXPECT_NEAR(Centre(banner).x, 640, 1);
  EXPECT_FLOAT_EQ(banner->Pos.y, 12);
  EXPECT_TRUE(banner->Flags & ImGuiWindowFlags_NoMouseInputs);
}

TEST_F(Screens, NoticeMovesBelowATopRightPerformanceOverlay) {
  app.state.noticeTitle = "Saved";
  app.state.noticeText = "Settings saved for this game.";
  app.state.noticeExpiry = app.now + 3;
  app.state.toastText = "Sound muted";
  app.state.toastExpiry = app.now + 1;
  Frames(2, draw);
  ImGuiWindow* notice = Shown("##notice");
  ASSERT_NE(notice, nullptr);
  EXPECT_FLOAT_EQ(notice->Pos.x + notice->Size.x, 1260);
  EXPECT_FLOAT_EQ(notice->Pos.y, 20);
  ImGuiWindow* toast = Shown("##toast");
  ASSERT_NE(toast, nullptr);
  EXPECT_FLOAT_EQ(toast->Pos.y + toast->Size.y, 660);

  app.settings.perf.mode = PerfOverlayMode::Minimal;
  app.settings.perf.corner = OverlayCorner::TopRight;
  Frames(2, draw);
  notice = Shown("##notice");
  ASSERT_NE(notice, nullptr);
  EXPECT_FLOAT_EQ(notice->Pos.y + notice->Size.y, 700);
  ImGuiWindow* perf = Shown("##perfmon");
  ASSERT_NE(perf, nullptr);
  EXPECT_FLOAT_EQ(perf->Pos.x + perf->Size.x, 1268);
  EXPECT_FLOAT_EQ(perf->Pos.y, 12);
  EXPECT_TRUE(perf->Flags & ImGuiWindowFlags_NoMouseInputs);

  app.now += 5;  // both expired
  app.settings.perf.mode = PerfOverlayMode::Off;
  Frames(2, draw);
  EXPECT_EQ(Shown("##notice"), nullptr);
  EXPECT_EQ(Shown("##toast"), nullptr);
  EXPECT_EQ(Shown("##perfmon"), nullptr);
}

// The frames of the graphs drawn in the performance overlay's window, top to bottom: the filled
// shapes in the frame colour, told apart by their runs of vertices.
std::vector<ImRect> PlotFrames(ImGuiWindow* window) {
  const ImU32 frame = ImGui::GetColorU32(ImGuiCol_FrameBg) & ~IM_COL32_A_MASK;
  std::vector<ImRect> frames;
  bool inRun = false;
  for (const ImDrawVert& v : window->DrawList->VtxBuffer) {
    const bool framed = (v.col & ~IM_COL32_A_MASK) == frame;
    if (framed && !inRun) frames.emplace_back(v.pos, v.pos);
    if (framed) frames.back().Add(v.pos);
    inRun = framed;
  }
  std::sort(frames.begin(), frames.end(), [](const ImRect& a, const ImRect& b) { return a.Min.y < b.Min.y; });
  return frames;
}

// The performance overlay with every row it can have, and with all six graphs of a real stream,
// fits between its corner margins at either edge, at a larger scale and in every window from the
// first size down to a small one: no row or graph is cut or left out (a scroll would be out of
// reach, the panel takes no mouse input), and every graph keeps the height to show its label whole
// and a graph below it.
TEST_F(Screens, PerformancePanelShowsEveryRowAndGraphInAnyWindow) {
  monitor.gapCount = 200;
  monitor.statsValid = true;
  monitor.video.valid = true;
  monitor.video.width = 1920;
  monitor.video.height = 1080;
  monitor.video.console = "Living room PS5";
  monitor.video.codec = "H.265";
  monitor.video.decoder = "libavcodec hevc (software)";
  monitor.measuredLatencyMs = 20.0f;
  monitor.stagePresent.fill(true);
  monitor.controller.connected = true;
  monitor.controller.name = "DualSense (USB, direct)";
  monitor.wifiSignal = 64;
  monitor.picture.valid = true;
  monitor.picture.compareRaw = true;
  monitor.picture.upscaler = "Lanczos-3";
  monitor.picture.cleanup = "off";
  monitor.picture.sharpening = "off";
  monitor.picture.hdrPath = "SDR";
  monitor.picture.frameGen = "Optical flow interpolation";
  monitor.picture.notice = "Frame generation needs a 60 fps stream";
  monitor.gpuName = "llvmpipe (LLVM 15.0.6, 256 bits)";
  app.settings.post.frameGen = FrameGenMode::FlowInterp;
  for (PerfMonitor::History* h : {&monitor.fpsHistory, &monitor.latencyHistory, &monitor.bitrateHistory,
                                  &monitor.pingHistory, &monitor.lossHistory}) {
    for (int i = 0; i < 60; ++i) h->Push(static_cast<float>(10 + i % 7));
  }
  const ImVec2 padding = ImGui::GetStyle().WindowPadding;
  for (const PerfOverlayMode mode : {PerfOverlayMode::Full, PerfOverlayMode::Graphs}) {
    app.settings.perf.mode = mode;
    for (const ImVec2 display : {ImVec2(1600, 900), ImVec2(1280, 720), ImVec2(960, 540), ImVec2(640, 360)}) {
      ImGui::GetIO().DisplaySize = display;
      for (const OverlayCorner corner : {OverlayCorner::TopRight, OverlayCorner::BottomLeft}) {
        for (const float scale : {1.0f, 1.25f}) {
          SCOPED_TRACE(testing::Message() << (mode == PerfOverlayMode::Full ? "full " : "graphs ") << display.x << "x"
                                          << display.y << " scale " << scale);
          app.settings.perf.corner = corner;
          app.settings.perf.scale = scale;
          Frames(3, draw);
          ImGuiWindow* perf = Shown("##perfmon");
          ASSERT_NE(perf, nullptr);
          const ImRect panel(perf->Pos, {perf->Pos.x + perf->Size.x, perf->Pos.y + perf->Size.y});
          EXPECT_GE(panel.Min.y, 12.0f);
          EXPECT_LE(panel.Max.y, display.y - 12.0f);
          EXPECT_GE(panel.Min.x, 12.0f);
          EXPECT_LE(panel.Max.x, display.x - 12.0f);
          // Everything the panel laid out lies inside it: no row below its bottom or past its side.
          EXPECT_LE(perf->ContentSize.y, perf->Size.y - 2.0f * padding.y + 0.5f);
          EXPECT_LE(perf->ContentSize.x, perf->Size.x - 2.0f * padding.x + 0.5f);
          // And nothing drawn is cut by its edge, as a half-shown row would be (the background's
          // smoothed border reaches a pixel out).
          std::size_t outside = 0;
          for (const ImDrawVert& v : perf->DrawList->VtxBuffer) {
            if (v.pos.x < panel.Min.x - 1.0f || v.pos.x > panel.Max.x + 1.0f || v.pos.y < panel.Min.y - 1.0f ||
                v.pos.y > panel.Max.y + 1.0f) {
              ++outside;
            }
          }
          EXPECT_EQ(outside, 0u);
          if (mode != PerfOverlayMode::Graphs) continue;
          const std::vector<ImRect> frames = PlotFrames(perf);
          ASSERT_EQ(frames.size(), 6u) << "graphs drawn within the panel";
          // The label's line with its padding above and as much graph below, less a pixel of edge,
          // at the scale the panel is drawn at.
          const float readable = 2.0f * ImGui::GetIO().Fonts->Fonts[0]->FontSize * perf->FontWindowScale +
                                 2.0f * ImGui::GetStyle().FramePadding.y - 1.0f;
          for (std::size_t i = 0; i < frames.size(); ++i) {
            EXPECT_GE(frames[i].GetHeight(), readable) << i;
            EXPECT_LE(frames[i].Max.y, panel.Max.y) << i;
            EXPECT_TRUE(panel.Contains(frames[i])) << i;
            for (std::size_t j = 0; j < i; ++j) EXPECT_FALSE(frames[i].Overlaps(frames[j])) << j << " and " << i;
          }
        }
      }
    }
  }
}

TEST_F(Screens, CompactMenuPlacedAndActing) {
  session.state = 2;
  app.state.menuOpen = true;
  Frames(2, draw);
  const char* menu = "Quillon###streammenu";
  ImGuiWindow* w = Shown(menu);
  ASSERT_NE(w, nullptr);
  EXPECT_FLOAT_EQ(w->Size.x, 600);
  EXPECT_FLOAT_EQ(w->Pos.x + w->Size.x, 1280 - 24);
  EXPECT_FLOAT_EQ(w->Pos.y, 24);

  Activate(IdIn(menu, "Story"), draw);
  ASSERT_EQ(app.selected.size(), 1u);
  EXPECT_EQ(app.settings.preset, Preset::Story);
  Activate(IdIn(menu, "Story"), draw);  // the current preset's button is inert
  EXPECT_EQ(app.selected.size(), 1u);

  Activate(IdIn(menu, "###fullscreen"), draw);
  EXPECT_EQ(app.fullscreenToggles, 1);
  Activate(IdIn(menu, "Full menu"), draw);
  EXPECT_EQ(app.settings.ui.streamMenu, "full");
  Activate(IdIn(menu, "###mute"), draw);
  EXPECT_TRUE(app.settings.audio.muted);

  Activate(IdIn(menu, "###disconnect"), draw);
  EXPECT_EQ(app.disconnects, 1);

  // With the web menu in use the compact menu is not drawn.
  app.webMenu = true;
  Frames(2, draw);
  EXPECT_EQ(Shown(menu), nullptr);
}

TEST_F(Screens, PictureDetailsTurnThePresetCustomOnlyOnAChange) {
  session.state = 2;
  app.state.menuOpen = true;
  app.settings.post.frameGen = FrameGenMode::FlowInterp;
  app.settings.preset = Preset::Balanced;
  const char* menu = "Quillon###streammenu";
  Frames(2, draw);
  Activate(IdIn(menu, "Picture details"), draw);  // open it: nothing changes
  Frames(2, draw);
  EXPECT_EQ(app.settings.preset, Preset::Balanced);
  Activate(IdIn(menu, "Skip scene cuts"), draw);
  EXPECT_FALSE(app.settings.post.frameGenSceneCutDetect);
  EXPECT_EQ(app.settings.preset, Preset::Custom);
  Activate(IdIn(menu, "Compare with the raw stream  (F5)"), draw);
  EXPECT_TRUE(app.state.compareRaw);
}

TEST_F(Screens, GameSectionPicksAndTypes) {
  session.state = 2;
  app.state.menuOpen = true;
  app.settings.games["astro bot"] = Profile("Astro Bot", "PPSA01325");
  app.gameFacts.psnSignedIn = true;
  const char* menu = "Quillon###streammenu";
  Frames(2, draw);
  Activate(IdIn(menu, "Game"), draw);
  Activate(IdIn(menu, "Astro Bot", "astro bot"), draw);
  ASSERT_EQ(app.addedGames.size(), 1u);
  EXPECT_EQ(app.addedGames[0], "Astro Bot");

  // A typed name that normalises to nothing cannot be used.
  std::strcpy(app.typedGame, "  \xE2\x84\xA2  ");
  Frames(2, draw);
  EXPECT_FALSE(Click(menu, IdIn(menu, "Use"), draw));
  std::strcpy(app.typedGame, "Gran Turismo 7");
  Frames(2, draw);
  Activate(IdIn(menu, "Use"), draw);
  ASSERT_EQ(app.addedGames.size(), 2u);
  EXPECT_EQ(app.addedGames[1], "Gran Turismo 7");
  EXPECT_STREQ(app.typedGame, "");

  Activate(IdIn(menu, "###detect"), draw);
  EXPECT_EQ(app.presenceLogins, 1);
  app.gameFacts.presenceSignedIn = true;
  Frames(2, draw);
  Activate(IdIn(menu, "Turn off"), draw);
  EXPECT_EQ(app.detectionOffs, 1);
}

TEST_F(Screens, HapticsSectionReportsChanges) {
  session.state = 2;
  app.state.menuOpen = true;
  const char* menu = "Quillon###streammenu";
  Frames(2, draw);
  Activate(IdIn(menu, "Controller feedback"), draw);
  EXPECT_FALSE(app.feedbackChanged);
  Activate(IdIn(menu, "Haptic feedback (PS5 games)"), draw);
  EXPECT_FALSE(app.settings.input.haptics);
  EXPECT_TRUE(app.feedbackChanged);
  EXPECT_EQ(ConsoleFeedbackOff(3, 0), "trigger effects");
  EXPECT_EQ(ConsoleFeedbackOff(0, 0), "vibration and trigger effects");
  EXPECT_EQ(ConsoleFeedbackOff(0, 2), "vibration");
  EXPECT_EQ(ConsoleFeedbackOff(3, 3), "");
}

TEST_F(Screens, NoLauncherScreen) {
  app.state.pageFailed = true;
  app.state.logPath = "/home/u/.config/Quillon/logs//quillon.log";
  auto screen = [this] { DrawNoLauncherScreen(app.state, app); };
  Frames(2, screen);
  ASSERT_NE(Shown("##nolauncher"), nullptr);
  Activate(IdIn("##nolauncher", "Open log folder"), screen);
  ASSERT_EQ(app.folders.size(), 1u);
  EXPECT_EQ(app.folders[0], "/home/u/.config/Quillon/logs");
  Activate(IdIn("##nolauncher", "Get Chromium"), screen);
  ASSERT_EQ(app.urls.size(), 1u);
  EXPECT_EQ(app.urls[0], kBrowserDownloadUrl);
  Activate(IdIn("##nolauncher", "Try again"), screen);
  EXPECT_FALSE(app.state.pageFailed);
  EXPECT_EQ(FolderOf("C:\\Users\\u\\log.txt"), "C:\\Users\\u");
  EXPECT_EQ(FolderOf("log.txt"), "");
}

// The keyboard alone: "Try again" is in focus with its ring shown from the start, Tab and
// Shift+Tab go round the buttons, Enter, Space and the keypad's Enter press the one in focus once
// each, and a click beside the screen leaves the keys with it.
TEST_F(Screens, NoLauncherScreenFromTheKeyboard) {
  app.state.pageFailed = true;
  app.state.logPath = "/home/u/quillon.log";
  auto screen = [this] { DrawNoLauncherScreen(app.state, app); };
  ImGuiIO& io = ImGui::GetIO();
  const ImGuiContext& g = *ImGui::GetCurrentContext();
  auto tap = [&](ImGuiKey key, bool shift = false) {
    io.KeyShift = shift;
    io.KeysDown[key] = true;
    Frame(screen);
    io.KeysDown[key] = false;
    io.KeyShift = false;
    Frame(screen);
  };
  auto focused = [&](const char* label) {
    return g.NavWindow == Shown("##nolauncher") && g.NavId == IdIn("##nolauncher", label) && !g.NavDisableHighlight;
  };
  Frames(3, screen);
  EXPECT_TRUE(focused("Try again"));

  const struct {
    ImGuiKey key;
    bool shift;
    const char* then;
  } moves[] = {
      {ImGuiKey_Tab, false, "Open log folder"},        {ImGuiKey_Tab, false, "Get Chromium"},
      {ImGuiKey_Tab, true, "Open log folder"},         {ImGuiKey_Tab, true, "Try again"},
      {ImGuiKey_RightArrow, false, "Open log folder"},
  };
  for (const auto& move : moves) {
    tap(move.key, move.shift);
    EXPECT_TRUE(focused(move.then)) << move.then;
  }
  EXPECT_TRUE(app.folders.empty() && app.urls.empty()) << "a move pressed a button";

  for (ImGuiKey key : {ImGuiKey_Enter, ImGuiKey_Space, ImGuiKey_KeyPadEnter}) tap(key);
  EXPECT_EQ(app.folders.size(), 3u) << "each key presses the button in focus once";
  EXPECT_TRUE(app.state.pageFailed);

  // A click on the empty screen beside the panel takes the focus from every window.
  io.MousePos = {5, 5};
  io.MouseDown[0] = true;
  Frame(screen);
  io.MouseDown[0] = false;
  Frames(2, screen);
  tap(ImGuiKey_Tab, true);
  tap(ImGuiKey_Enter);
  EXPECT_FALSE(app.state.pageFailed) << "after a click beside the screen the keys no longer reached it";
}

// A small window: the screen's texts wrap and its buttons go on a new line where the window ends,
// so that the whole panel shows and each button takes a click.
TEST_F(Screens, NoLauncherScreenInASmallWindow) {
  app.state.pageFailed = true;
  auto screen = [this] { DrawNoLauncherScreen(app.state, app); };
  for (const float width : {1280.0f, 640.0f, 240.0f}) {
    SCOPED_TRACE(width);
    ImGui::GetIO().DisplaySize = {width, 400};
    Frames(3, screen);
    const ImGuiWindow* panel = Shown("##nolauncher");
    ASSERT_NE(panel, nullptr);
    EXPECT_GE(panel->Pos.x, 0.0f);
    EXPECT_LE(panel->Pos.x + panel->Size.x, width);
    // Nothing cut at the panel's edge.
    EXPECT_LE(panel->ContentSize.x + 2 * ImGui::GetStyle().WindowPadding.x, panel->Size.x);
    for (const char* label : {"Get Chromium", "Try again", "Open log folder"}) {
      EXPECT_TRUE(Click("##nolauncher", IdIn("##nolauncher", label), screen)) << label;
    }
  }
  EXPECT_EQ(app.urls.size(), 3u);
  EXPECT_EQ(app.folders.size(), 3u);
}

TEST_F(Screens, HostileTextsStayOnScreen) {
  const std::string hostile = std::string(10000, 'W') + "%s%n%x\xC3\x28\xFF";
  session.state = 1;
  session.consoleName = hostile;
  session.internet = true;
  session.progress = hostile;
  app.state.noticeTitle = hostile;
  app.state.noticeText = hostile;
  app.state.noticeExpiry = app.now + 5;
  app.state.toastText = hostile;
  app.state.toastExpiry = app.now + 5;
  monitor.video.valid = true;
  monitor.video.console = hostile;
  monitor.gpuName = hostile;
  app.settings.perf.mode = PerfOverlayMode::Full;
  Frames(3, draw);
  for (const char* name : {"##connecting", "##notice", "##toast", "##perfmon"}) {
    ImGuiWindow* w = Shown(name);
    ASSERT_NE(w, nullptr) << name;
    EXPECT_LE(w->Size.x, 1280) << name;
  }
  session.state = 2;
  app.state.menuOpen = true;
  app.menuFacts.game = {"x", hostile, "", true};
  app.settings.games["x"] = Profile(hostile + "##id", "");
  app.gameFacts.game = app.menuFacts.game;
  Frames(2, draw);
  Activate(IdIn("Quillon###streammenu", "Game"), draw);
  Frames(2, draw);
  EXPECT_FLOAT_EQ(Shown("Quillon###streammenu")->Size.x, 600);
}

}  // namespace
}  // namespace overlaytest
