// ctest: LABELS display TIMEOUT 240
// The overlay host on the GPU layer: Dear ImGui's Vulkan renderer draws into a render target
// through the layer's command list, over a test picture, and the picture around the windows stays
// as it was; the validation layer stays silent.
#include <SDL.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "client/overlay/perf_overlay.h"
#include "tests/overlay/fake_app.h"
#include "tests/overlay/overlay_gpu_support.h"

namespace overlaytest {
namespace {

TEST_F(OverlayGpu, WindowDrawnOverThePictureAndNothingElse) {
  auto pixels = DrawFrame([] {
    ImGui::SetNextWindowPos({100, 80});
    ImGui::SetNextWindowSize({300, 200});
    ImGui::Begin("##box", nullptr, ImGuiWindowFlags_NoDecoration);
    ImGui::TextUnformatted("Overlay over the picture");
    ImGui::End();
  });
  ASSERT_EQ(pixels.size(), std::size_t{kWidth} * kHeight * 4);
  SaveScreenshot(pixels, "host_window");
  EXPECT_GT(ChangedInside(pixels, 100, 80, 400, 280), 300u * 200u * 9 / 10);
  EXPECT_EQ(ChangedOutside(pixels, 100, 80, 400, 280), 0u);
  EXPECT_EQ(CurrentUiScale, 1.0f);
}

TEST_F(OverlayGpu, NothingToDrawLeavesThePicture) {
  auto pixels = DrawFrame([] {});
  EXPECT_EQ(ChangedOutside(pixels, 0, 0, 0, 0), 0u);
}

TEST_F(OverlayGpu, ShutdownTwiceAndFontSlotReturned) {
  EXPECT_EQ(overlay_.FreeDescriptorCount(), 63u);  // the font atlas holds one slot
  overlay_.Shutdown();
  EXPECT_FALSE(overlay_.Initialised());
  overlay_.Shutdown();
  EXPECT_EQ(overlay_.FreeDescriptorCount(), 64u);
}

// A window system may hand out BGRA buffers where RGBA was asked for: the renderer is rebuilt for
// the target it is given, once, and draws there as before.
TEST_F(OverlayGpu, RendererFollowsTheTargetFormat) {
  GpuTextureDesc desc{kWidth, kHeight, GpuFormat::kBgra8, kGpuAllowRenderTarget};
  ASSERT_EQ(device_->CreateTexture(desc, kGpuStateRenderTarget, target_), kGpuOk);
  device_->CreateRenderTargetView(target_.get(), nullptr, {rtvHeap_.get(), 0});
  auto pixels = DrawFrame(
      [] {
        ImGui::SetNextWindowPos({100, 80});
        ImGui::SetNextWindowSize({300, 200});
        ImGui::Begin("##box", nullptr, ImGuiWindowFlags_NoDecoration);
        ImGui::End();
      },
      true);
  EXPECT_EQ(At(pixels, 5, 5), 0u);
  EXPECT_EQ(At(pixels, 250, 180) >> 24, 0xF0u);
  EXPECT_EQ(overlay_.FreeDescriptorCount(), 63u);  // the font's slot, no more
}

struct Rect {
  int x0, y0, x1, y1;
};

// Every window drawn in the last frame, popups and tooltips included, in pixels.
std::vector<Rect> DrawnWindows() {
  std::vector<Rect> rects;
  for (ImGuiWindow* w : ImGui::GetCurrentContext()->Windows) {
    if (!w->Active || w->Hidden) continue;
    rects.push_back({int(w->Pos.x), int(w->Pos.y), int(w->Pos.x + w->Size.x + 1), int(w->Pos.y + w->Size.y + 1)});
  }
  return rects;
}

std::size_t ChangedOutsideAll(const std::vector<std::uint8_t>& pixels, const std::vector<Rect>& rects) {
  std::size_t changed = 0;
  for (std::uint32_t y = 0; y < kHeight; ++y) {
    for (std::uint32_t x = 0; x < kWidth; ++x) {
      bool inside = false;
      for (const Rect& r : rects) inside = inside || (int(x) >= r.x0 && int(x) < r.x1 && int(y) >= r.y0 && int(y) < r.y1);
      if (!inside) changed += At(pixels, x, y) != PictureAt(x, y);
    }
  }
  return changed;
}

// Each screen over the test picture: drawn where its windows are, nothing else touched; one
// screenshot per screen.
TEST_F(OverlayGpu, EachScreenOverThePicture) {
  FakeApp app;
  SessionView session;
  PerfMonitor monitor(1000, 0);
  auto screens = [&] {
    DrawConnectingOverlay(app.state, &session, app.settings, app);
    DrawPerfOverlay(monitor, app.settings);
  };
  auto check = [&](const char* name) {
    auto pixels = DrawFrame(screens);
    ASSERT_EQ(pixels.size(), std::size_t{kWidth} * kHeight * 4) << name;
    const std::vector<Rect> rects = DrawnWindows();
    EXPECT_FALSE(rects.empty()) << name;
    std::size_t inside = 0;
    for (const Rect& r : rects) inside += ChangedInside(pixels, r.x0, r.y0, r.x1, r.y1);
    EXPECT_GT(inside, 1000u) << name;
    EXPECT_EQ(ChangedOutsideAll(pixels, rects), 0u) << name;
    SaveScreenshot(pixels, name);
  };

  session.state = 1;
  session.internet = true;
  session.consoleName = "Living room PS5";
  session.progress = "Opening the connection through PSN";
  check("connecting");

  session.state = 2;
  session.pinRequested = true;
  session.previousPinWrong = true;
  check("login_pin");
  session.pinRequested = false;

  session.pictureStopped = true;
  app.state.compareRaw = true;
  check("cant_display_and_raw_banner");
  session.pictureStopped = false;
  app.state.compareRaw = false;

  app.state.noticeTitle = "Saved for Astro Bot";
  app.state.noticeText = "These settings apply whenever the game starts.";
  app.state.noticeExpiry = app.now + 5;
  app.state.toastText = "Balanced mode   |   F1 menu   |   Ctrl+Q disconnect";
  app.state.toastExpiry = app.now + 5;
  check("notice_and_toast");
  app.state.noticeTitle.clear();
  app.state.toastText.clear();

  // The compact menu where it belongs: its right edge 24 units from the window's, its top 24 down.
  app.state.menuOpen = true;
  check("compact_menu");
  ImGuiWindow* menu = ImGui::FindWindowByName("Quillon###streammenu");
  ASSERT_NE(menu, nullptr);
  EXPECT_FLOAT_EQ(menu->Pos.x + menu->Size.x, kWidth - 24.0f);
  EXPECT_FLOAT_EQ(menu->Pos.y, 24.0f);
  EXPECT_FLOAT_EQ(menu->Size.x, 600.0f);
  {
    auto pixels = DrawFrame(screens);
    // Well inside the menu the picture is covered; left of it the picture is untouched.
    EXPECT_NE(At(pixels, kWidth - 300, 40), PictureAt(kWidth - 300, 40));
    EXPECT_EQ(At(pixels, 100, 300), PictureAt(100, 300));
  }
  menu->StateStorage.SetInt(menu->GetID("Picture details"), 1);
  app.settings.post.frameGen = FrameGenMode::FlowInterp;
  app.pictureFacts.connected = app.pictureFacts.session = true;
  app.pictureFacts.averageIntervalMs = 1000.0 / 60;
  app.pictureFacts.upscaleMs = 0.8f;
  check("compact_menu_picture_details");
  app.state.menuOpen = false;

  monitor.video.valid = true;
  monitor.video.console = "Living room PS5";
  monitor.video.codec = "HEVC";
  monitor.statsValid = true;
  monitor.pingMs = 3.2f;
  monitor.bitrateNowMbps = monitor.bitrateAvgMbps = 28.5f;
  monitor.controller.connected = true;
  monitor.controller.name = "DualSense (USB, direct)";
  monitor.controller.reportRateHz = 1000;
  for (int i = 0; i < 400; ++i) monitor.OnFrameAt(100 + 16 * i + (i % 7), false);
  app.settings.perf.mode = PerfOverlayMode::Graphs;
  app.settings.perf.corner = OverlayCorner::TopRight;
  check("performance_overlay_graphs");
  app.settings.perf.mode = PerfOverlayMode::Minimal;
  app.settings.perf.corner = OverlayCorner::BottomLeft;
  check("performance_overlay_minimal");
}

// Keys that come faster than the frames: Dear ImGui sees each press and each release in a frame
// of its own, in their order, with the modifiers each key came with; a key held, with the
// system's repeats, stays held.
TEST_F(OverlayGpu, EveryKeyTapReachesAFrameOfItsOwn) {
  auto key = [](bool down, SDL_Scancode code, Uint16 mod = KMOD_NONE, bool repeat = false) {
    SDL_Event event{};
    event.type = down ? SDL_KEYDOWN : SDL_KEYUP;
    event.key.state = down ? SDL_PRESSED : SDL_RELEASED;
    event.key.repeat = repeat ? 1 : 0;
    event.key.keysym.scancode = code;
    event.key.keysym.mod = mod;
    return event;
  };
  // What each frame saw: "T" Tab pressed, "S" with Shift, "t" Tab down but not newly, "-" up.
  auto frames = [&](const std::vector<SDL_Event>& events, int count) {
    for (const SDL_Event& event : events) overlay_.ProcessEvent(event);
    std::string seen;
    for (int frame = 0; frame < count; ++frame) {
      overlay_.NewFrame();
      const ImGuiIO& io = ImGui::GetIO();
      seen += ImGui::IsKeyPressed(SDL_SCANCODE_TAB, false) ? (io.KeyShift ? "S" : "T")
              : ImGui::IsKeyDown(SDL_SCANCODE_TAB)         ? "t"
                                                           : "-";
      overlay_.Render();
    }
    return seen;
  };
  const SDL_Scancode tab = SDL_SCANCODE_TAB, shift = SDL_SCANCODE_LSHIFT;
  EXPECT_EQ(frames({key(true, tab), key(false, tab)}, 3), "T--");
  EXPECT_EQ(frames({key(true, tab), key(false, tab), key(true, tab), key(false, tab)}, 5), "T-T--");
  EXPECT_EQ(frames({key(true, shift, KMOD_LSHIFT), key(true, tab, KMOD_LSHIFT), key(false, tab, KMOD_LSHIFT),
                    key(false, shift)},
                   3),
            "S--");
  EXPECT_EQ(frames({key(true, tab), key(true, tab, KMOD_NONE, true), key(true, tab, KMOD_NONE, true)}, 3), "Ttt");
  EXPECT_EQ(frames({key(true, tab, KMOD_NONE, true), key(false, tab)}, 2), "--");

  // While the app draws none of its screens (the launcher's page shows) keys that come are not
  // kept for the screen that shows next, nor are those that waited or were held when the screens
  // went; once a screen shows, taps reach its frames as before.
  auto outOfSight = [&](const std::vector<SDL_Event>& before, const std::vector<SDL_Event>& meanwhile, int count) {
    for (const SDL_Event& event : before) overlay_.ProcessEvent(event);
    overlay_.ScreensOutOfSight();
    return frames(meanwhile, count);
  };
  const std::vector<SDL_Event> twoTaps = {key(true, tab), key(false, tab), key(true, tab), key(false, tab)};
  EXPECT_EQ(outOfSight({}, twoTaps, 4), "----") << "tapped meanwhile";
  EXPECT_EQ(outOfSight(twoTaps, {}, 4), "----") << "waiting when the screens went";
  // A key held on, its repeats coming: not held on the screen that shows, until pressed anew.
  const SDL_Event repeat = key(true, tab, KMOD_NONE, true);
  EXPECT_EQ(outOfSight({key(true, tab)}, {repeat}, 2), "--") << "held when the screens went, repeated";
  EXPECT_EQ(frames({repeat, repeat}, 2), "--") << "repeated as the screen shows";
  EXPECT_EQ(frames({key(false, tab), key(true, tab)}, 3), "-Tt");
  EXPECT_EQ(outOfSight({}, {key(true, tab), repeat}, 1), "-") << "pressed meanwhile, repeated";
  EXPECT_EQ(frames({repeat}, 1), "-") << "repeated as the screen shows";
  EXPECT_EQ(frames({key(false, tab)}, 1), "-");
  EXPECT_EQ(frames(twoTaps, 5), "T-T--") << "tapped once the screen shows again";
}

// Typing faster than the frames into a text field (the PIN's): a letter never overtakes a key
// tapped before it, so a Backspace between two letters takes the first of them, not the second.
TEST_F(OverlayGpu, TypedTextKeepsItsPlaceAmongTappedKeys) {
  auto key = [](bool down, SDL_Scancode code) {
    SDL_Event event{};
    event.type = down ? SDL_KEYDOWN : SDL_KEYUP;
    event.key.state = down ? SDL_PRESSED : SDL_RELEASED;
    event.key.keysym.scancode = code;
    return event;
  };
  // A letter as the system gives it: its press, the text it makes, its release.
  auto letter = [&](char c, SDL_Scancode code) {
    SDL_Event text{};
    text.type = SDL_TEXTINPUT;
    text.text.text[0] = c;
    return std::vector<SDL_Event>{key(true, code), text, key(false, code)};
  };
  const SDL_Scancode backspace = SDL_SCANCODE_BACKSPACE;
  const std::vector<SDL_Event> tapBackspace = {key(true, backspace), key(false, backspace)};
  int fields = 0;
  // `outOfSightFrom`: the app's screens go out of sight before that stroke (the launcher's page
  // shows), and come back with the frames after the burst.
  auto typed = [&](const char* start, std::vector<std::vector<SDL_Event>> strokes, std::size_t outOfSightFrom = 99) {
    // A field of its own each time: Dear ImGui keeps the text of the field it edits.
    const std::string label = "##field" + std::to_string(++fields);
    char field[16] = {};
    std::snprintf(field, sizeof field, "%s", start);
    auto frame = [&](bool takeFocus) {
      overlay_.NewFrame();
      ImGui::SetNextWindowPos({0, 0});
      ImGui::Begin("##typing", nullptr, ImGuiWindowFlags_NoDecoration);
      if (takeFocus) ImGui::SetKeyboardFocusHere();
      ImGui::InputText(label.c_str(), field, sizeof field);
      ImGui::End();
      overlay_.Render();
    };
    frame(true);
    frame(false);
    // Taking the focus selects the whole text: End, at its own pace, puts the cursor after it.
    overlay_.ProcessEvent(key(true, SDL_SCANCODE_END));
    frame(false);
    overlay_.ProcessEvent(key(false, SDL_SCANCODE_END));
    frame(false);
    // The whole burst comes between two frames.
    for (std::size_t i = 0; i < strokes.size(); ++i) {
      if (i == outOfSightFrom) overlay_.ScreensOutOfSight();
      for (const SDL_Event& event : strokes[i]) overlay_.ProcessEvent(event);
    }
    for (int i = 0; i < 12; ++i) frame(false);
    return std::string(field);
  };
  EXPECT_EQ(typed("12", {letter('3', SDL_SCANCODE_3), tapBackspace, letter('4', SDL_SCANCODE_4)}), "124");
  EXPECT_EQ(typed("123", {tapBackspace, tapBackspace, letter('5', SDL_SCANCODE_5)}), "15");
  EXPECT_EQ(typed("", {letter('1', SDL_SCANCODE_1), letter('2', SDL_SCANCODE_2), letter('1', SDL_SCANCODE_1),
                       letter('2', SDL_SCANCODE_2)}),
            "1212");
  // Typed while no screen shows, or before the screens went and no frame took it: not typed into
  // the field of the screen that shows next.
  EXPECT_EQ(typed("12", {letter('3', SDL_SCANCODE_3), tapBackspace, letter('4', SDL_SCANCODE_4)}, 0), "12");
  EXPECT_EQ(typed("12", {letter('3', SDL_SCANCODE_3), letter('4', SDL_SCANCODE_4)}, 1), "12");
}

// The keyboard lost in the middle of quick taps with Shift held (Alt+Tab away and back): the keys
// that waited are dropped with the releases the system sends as it lets go, and Dear ImGui holds
// no key and no modifier when the window has the keyboard again, also when it comes back before
// the next frame.
TEST_F(OverlayGpu, TheKeyboardLostMidTapLeavesNoKeyHeld) {
  auto event = [](Uint32 type, SDL_Scancode code, Uint16 mod) {
    SDL_Event e{};
    e.type = type;
    e.key.state = type == SDL_KEYDOWN ? SDL_PRESSED : SDL_RELEASED;
    e.key.keysym.scancode = code;
    e.key.keysym.mod = mod;
    return e;
  };
  auto focus = [](Uint8 change) {
    SDL_Event e{};
    e.type = SDL_WINDOWEVENT;
    e.window.event = change;
    return e;
  };
  const SDL_Scancode tab = SDL_SCANCODE_TAB, shift = SDL_SCANCODE_LSHIFT;
  // Tab tapped twice with Shift held, then the system's releases as the keyboard goes, and the
  // keyboard back, all between two frames.
  for (const SDL_Event& e :
       {event(SDL_KEYDOWN, shift, KMOD_LSHIFT), event(SDL_KEYDOWN, tab, KMOD_LSHIFT),
        event(SDL_KEYUP, tab, KMOD_LSHIFT), event(SDL_KEYDOWN, tab, KMOD_LSHIFT), event(SDL_KEYUP, shift, KMOD_NONE),
        focus(SDL_WINDOWEVENT_FOCUS_LOST), focus(SDL_WINDOWEVENT_FOCUS_GAINED)}) {
    overlay_.ProcessEvent(e);
  }
  for (int frame = 0; frame < 3; ++frame) {
    overlay_.NewFrame();
    const ImGuiIO& io = ImGui::GetIO();
    std::string held = ImGui::IsKeyDown(shift) ? "Shift " : "";
    if (ImGui::IsKeyDown(tab)) held += "Tab ";
    if (io.KeyShift || io.KeyMods != 0) held += "modifiers";
    EXPECT_EQ(held, "") << "frame " << frame;
    overlay_.Render();
  }
}

TEST_F(OverlayGpu, NoLauncherScreenOverATransparentOverlayTexture) {
  FakeApp app;
  auto pixels = DrawFrame([&] { DrawNoLauncherScreen(app.state, app); }, true);
  SaveScreenshot(pixels, "no_launcher");
  ImGuiWindow* w = ImGui::FindWindowByName("##nolauncher");
  ASSERT_NE(w, nullptr);
  // The overlay texture stays clear around the window and is opaque inside it (right of the
  // buttons, where only the window's background is drawn).
  EXPECT_EQ(At(pixels, 5, 5), 0u);
  EXPECT_EQ(At(pixels, int(w->Pos.x + w->Size.x - 20), int(w->Pos.y + w->Size.y - 12)) >> 24, 0xF0u);
}

// One line of text as the last frame drew it: the horizontal extents of its label glyphs (grey) and
// of its value glyphs (the text colour or a level colour), in pixels. A line may cross several
// columns of the panel, each with labels and values of its own.
struct DrawnLine {
  float top = 0, bottom = 0;
  std::vector<std::pair<float, float>> labels, values;

  // The label glyph that reaches into a value begun after its own start, if any: a label starts
  // left of its value, and the next column's label starts right of the previous column's value.
  bool LabelRunsIntoAValue(float& labelRight, float& valueLeft) const {
    for (const auto& l : labels) {
      for (const auto& v : values) {
        if (l.first < v.first && l.second >= v.first) {
          labelRight = l.second;
          valueLeft = v.first;
          return true;
        }
      }
    }
    return false;
  }
};

// The lines of the performance overlay's window in the last frame, read from Dear ImGui's own
// draw list: every triangle of a glyph in a label or value colour, grouped by the line it sits on.
std::vector<DrawnLine> PerfOverlayLines() {
  std::vector<DrawnLine> lines;
  ImGuiWindow* window = ImGui::FindWindowByName("##perfmon");
  if (window == nullptr || window->DrawList == nullptr) return lines;
  const ImDrawList& list = *window->DrawList;
  const float alpha = ImGui::GetStyle().Alpha;
  auto colour = [&](Rgba c) { return ImGui::ColorConvertFloat4ToU32({c.r, c.g, c.b, c.a * alpha}); };
  const ImVec4 text = ImGui::GetStyle().Colors[ImGuiCol_Text];
  const ImU32 grey = colour(kPerfGrey);
  const ImU32 values[] = {colour({text.x, text.y, text.z, text.w}), colour(kPerfGreen), colour(kPerfYellow),
                          colour(kPerfRed)};
  const ImVec2 white = ImGui::GetIO().Fonts->TexUvWhitePixel;
  struct Box {
    float x0, y0, x1, y1;
    bool label;
  };
  std::vector<Box> boxes;
  for (int i = 0; i + 2 < list.IdxBuffer.Size; i += 3) {
    const ImDrawVert* v[3];
    for (int k = 0; k < 3; ++k) v[k] = &list.VtxBuffer[list.IdxBuffer[i + k]];
    if (v[0]->uv.x == white.x && v[0]->uv.y == white.y) continue;  // a filled shape, not a glyph
    const ImU32 col = v[0]->col;
    const bool isLabel = col == grey;
    if (!isLabel && std::find(std::begin(values), std::end(values), col) == std::end(values)) continue;
    Box b{v[0]->pos.x, v[0]->pos.y, v[0]->pos.x, v[0]->pos.y, isLabel};
    for (const ImDrawVert* p : v) {
      b.x0 = std::min(b.x0, p->pos.x);
      b.y0 = std::min(b.y0, p->pos.y);
      b.x1 = std::max(b.x1, p->pos.x);
      b.y1 = std::max(b.y1, p->pos.y);
    }
    boxes.push_back(b);
  }
  // Glyphs of one line overlap each other vertically; lines are apart by the item spacing.
  std::sort(boxes.begin(), boxes.end(), [](const Box& a, const Box& b) { return a.y0 < b.y0; });
  for (const Box& b : boxes) {
    if (lines.empty() || b.y0 >= lines.back().bottom) {
      lines.emplace_back();
      lines.back().top = b.y0;
      lines.back().bottom = b.y1;
    }
    DrawnLine& line = lines.back();
    line.bottom = std::max(line.bottom, b.y1);
    (b.label ? line.labels : line.values).emplace_back(b.x0, b.x1);
  }
  return lines;
}

// The full performance overlay, in the font the overlay loaded and at two of the user's sizes: on
// every line the label ends before its value begins.
TEST_F(OverlayGpu, FullPerformanceOverlayValuesStartPastTheirLabels) {
  FakeApp app;
  PerfMonitor monitor(1000, 0);
  monitor.video.valid = true;
  monitor.video.console = "Living room PS5";
  monitor.video.codec = "HEVC";
  monitor.video.decoder = "NVIDIA NVDEC";
  monitor.statsValid = true;
  monitor.pingMs = 3.2f;
  monitor.bitrateNowMbps = monitor.bitrateAvgMbps = 28.5f;
  monitor.measuredLatencyMs = 18.25f;
  for (int s = 0; s < kLatencyStageCount; ++s) {
    monitor.stagePresent[s] = true;
    monitor.stageMs[s] = 0.25f * static_cast<float>(s + 1);
  }
  monitor.controller.connected = true;
  monitor.controller.name = "DualSense (USB, direct)";
  monitor.controller.reportRateHz = 1000;
  for (int i = 0; i < 120; ++i) monitor.OnFrameAt(100 + 16 * i, false);
  app.settings.perf.mode = PerfOverlayMode::Full;
  app.settings.perf.corner = OverlayCorner::TopLeft;
  for (float scale : {1.0f, 2.0f}) {
    SCOPED_TRACE(scale);
    app.settings.perf.scale = scale;
    auto pixels = DrawFrame([&] { DrawPerfOverlay(monitor, app.settings); });
    SaveScreenshot(pixels, scale == 1.0f ? "performance_overlay_full" : "performance_overlay_full_x2");
    int checked = 0;
    for (const DrawnLine& line : PerfOverlayLines()) {
      if (line.labels.empty() || line.values.empty()) continue;
      ++checked;
      float labelRight = 0, valueLeft = 0;
      EXPECT_FALSE(line.LabelRunsIntoAValue(labelRight, valueLeft))
          << "a label runs into its value on the line at y " << line.top << ": the label reaches " << labelRight
          << ", the value begins at " << valueLeft;
    }
    // The rows that fit on the test's screen: enough to have looked at the widest labels.
    EXPECT_GE(checked, scale == 1.0f ? 15 : 8);
  }
  // With the six graphs of a stream, on a screen too low for them under the rows: they go beside.
  for (PerfMonitor::History* h : {&monitor.fpsHistory, &monitor.latencyHistory, &monitor.bitrateHistory,
                                  &monitor.pingHistory, &monitor.lossHistory}) {
    for (int i = 0; i < 60; ++i) h->Push(static_cast<float>(10 + i % 7));
  }
  app.settings.perf.mode = PerfOverlayMode::Graphs;
  app.settings.perf.scale = 1.0f;
  SaveScreenshot(DrawFrame([&] { DrawPerfOverlay(monitor, app.settings); }), "performance_overlay_graphs");
}

}  // namespace
}  // namespace overlaytest
