#include "client/overlay/perf_overlay.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "tests/overlay/imgui_headless.h"

namespace orvane {
namespace {

std::string Line(const std::vector<PerfItem>& items) {
  std::string line;
  for (const PerfItem& i : items) line += (line.empty() ? "" : " ") + i.value;
  return line;
}

const PerfItem* Find(const std::vector<PerfItem>& items, const std::string& label) {
  auto it = std::find_if(items.begin(), items.end(), [&](const PerfItem& i) { return i.label == label; });
  return it == items.end() ? nullptr : &*it;
}

TEST(PerfOverlay, ColoursAndCorners) {
  struct Case {
    float value, warn, bad;
    Rgba colour;
  } cases[] = {
      {2.0f, 0.5f, 2.0f, kPerfRed},        {0.5f, 0.5f, 2.0f, kPerfYellow},    {0.49f, 0.5f, 2.0f, kPerfGreen},
      {-400.0f, -400.0f, -200.0f, kPerfYellow},  // 400 Hz
      {-401.0f, -400.0f, -200.0f, kPerfGreen},   // 401 Hz
      {-200.0f, -400.0f, -200.0f, kPerfRed},
      {30.0f, 30.0f, 50.0f, kPerfYellow},  // Wi-Fi at exactly 70 %
  };
  for (const Case& c : cases) EXPECT_EQ(LevelColor(c.value, c.warn, c.bad), c.colour) << c.value;

  EXPECT_EQ(PlaceCorner(OverlayCorner::TopLeft, 10, 20, 800, 600), (CornerPlacement{22, 32, 0, 0}));
  EXPECT_EQ(PlaceCorner(OverlayCorner::TopRight, 10, 20, 800, 600), (CornerPlacement{798, 32, 1, 0}));
  EXPECT_EQ(PlaceCorner(OverlayCorner::BottomLeft, 10, 20, 800, 600), (CornerPlacement{22, 608, 0, 1}));
  EXPECT_EQ(PlaceCorner(OverlayCorner::BottomRight, 10, 20, 800, 600), (CornerPlacement{798, 608, 1, 1}));
  EXPECT_STREQ(UpscalerLabel(4), "FSR 1");
  EXPECT_STREQ(UpscalerLabel(8), "?");
  EXPECT_STREQ(FrameGenLabel(5), "Optical flow extrapolation");
  EXPECT_STREQ(FrameGenLabel(-1), "?");
}

TEST(PerfOverlay, MinimalLine) {
  PerfMonitor m(1000, 0);
  m.displayedFps = 59.6f;
  Settings s;
  s.perf.mode = PerfOverlayMode::Off;
  EXPECT_TRUE(BuildPerfItems(m, s).empty());
  s.perf.mode = PerfOverlayMode::Minimal;
  EXPECT_EQ(Line(BuildPerfItems(m, s)), "60 FPS | -- ms | not connected");
  m.video.valid = true;
  EXPECT_EQ(Line(BuildPerfItems(m, s)), "60 FPS | -- ms | net --");
  m.statsValid = true;
  m.pingMs = 4.4f;
  m.packetLossPct = 2.0f;
  m.measuredLatencyMs = 12.34f;
  auto items = BuildPerfItems(m, s);
  EXPECT_EQ(Line(items), "60 FPS | 12.3 ms | ping 4 ms | loss 2.0%");
  EXPECT_EQ(items[1].colour, kPerfYellow);  // 12.3 ms between the default 10 and 20
  EXPECT_EQ(items[3].colour, kPerfRed);
  EXPECT_TRUE(items[3].sameLine);
}

TEST(PerfOverlay, CompactAndFullRows) {
  PerfMonitor m(1000, 0);
  Settings s;
  s.perf.mode = PerfOverlayMode::Compact;
  m.controller.connected = true;
  m.controller.name = "DualSense (USB, direct)";
  m.controller.reportRateHz = 1000;
  auto compact = BuildPerfItems(m, s);
  ASSERT_NE(Find(compact, "Report rate"), nullptr);
  EXPECT_EQ(Find(compact, "Report rate")->value, "1000 Hz (1.00 ms)");
  EXPECT_EQ(Find(compact, "New samples"), nullptr);  // full only
  EXPECT_EQ(Find(compact, "Total client latency")->value, "-- (no stream)");
  EXPECT_EQ(Find(compact, "Upscaler")->value, "RTX Video Super Resolution");  // from the settings
  EXPECT_EQ(Find(compact, "Mode")->value, "Balanced");
  // The picture's size once there is one; never a size of nothing.
  m.outputWidth = 1600;
  m.outputHeight = 900;
  EXPECT_EQ(Find(BuildPerfItems(m, s), "Resolution")->value, "no picture yet -> 1600x900");
  m.video.width = 1920;
  m.video.height = 1080;
  EXPECT_EQ(Find(BuildPerfItems(m, s), "Resolution")->value, "1920x1080 -> 1600x900");
  m.video.width = m.video.height = 0;
  m.outputWidth = m.outputHeight = 0;

  s.perf.mode = PerfOverlayMode::Full;
  auto full = BuildPerfItems(m, s);
  for (const char* row : {"New samples", "Updates sent", "Interval jitter", "Report -> sent", "Rate health",
                          "Max interval", "  Network reassembly", "  Present -> scanout", "GPU"}) {
    EXPECT_NE(Find(full, row), nullptr) << row;
  }
  EXPECT_EQ(Find(full, "  Decode")->value, "--");
  m.controller.name = "Wireless Controller";
  full = BuildPerfItems(m, s);
  EXPECT_NE(Find(full, "Poll rate"), nullptr);
  EXPECT_EQ(Find(full, "New samples"), nullptr);
  EXPECT_NE(Find(full, "Max interval"), nullptr);

  m.statsValid = true;
  m.wifiSignal = 70;
  m.localNetwork = false;
  full = BuildPerfItems(m, s);
  EXPECT_EQ(Find(full, "Connection")->value, "Internet (Wi-Fi)");
  EXPECT_EQ(Find(full, "Wi-Fi signal")->colour, kPerfYellow);
  EXPECT_EQ(Find(full, "Tearing / VRR")->value, "unsupported / unknown");
}

TEST(PerfOverlay, Graphs) {
  PerfMonitor m(1000, 0);
  Settings s;
  s.perf.mode = PerfOverlayMode::Graphs;
  m.OnFrameAt(100, false);
  m.OnFrameAt(116, false);  // one gap: no graph section yet
  auto items = BuildPerfItems(m, s);
  EXPECT_EQ(Find(items, "Graphs (last 60 s)"), nullptr);
  for (int i = 2; i < 600; ++i) m.OnFrameAt(100 + 16 * i, false);
  items = BuildPerfItems(m, s);
  ASSERT_NE(Find(items, "Graphs (last 60 s)"), nullptr);
  const PerfItem* ft = Find(items, "##ft");
  ASSERT_NE(ft, nullptr);
  EXPECT_EQ(ft->plot.size(), 400u);
  EXPECT_FLOAT_EQ(ft->plot.back(), 16.0f);
  const PerfItem* fps = Find(items, "##fps");
  ASSERT_NE(fps, nullptr);
  EXPECT_FLOAT_EQ(fps->plotMax, std::max(30.0f, 1.15f * *std::max_element(fps->plot.begin(), fps->plot.end())));
  EXPECT_EQ(Find(items, "##br"), nullptr);  // no statistics
}

TEST(PerfOverlay, HostileTextsAreCut) {
  PerfMonitor m(1000, 0);
  Settings s;
  s.perf.mode = PerfOverlayMode::Full;
  m.video.valid = true;
  m.video.console = std::string(10000, 'x') + "%s%n";
  m.gpuName = "bad \xC3\x28 utf8 %n%n%s";
  m.controller.connected = true;
  m.controller.name = "\xFF\xFE pad";
  auto items = BuildPerfItems(m, s);
  EXPECT_LE(Find(items, "Console")->value.size(), 128u);
  EXPECT_EQ(Find(items, "GPU")->value, "bad \xEF\xBF\xBD( utf8 %n%n%s");
  EXPECT_EQ(Find(items, "Device")->value, "\xEF\xBF\xBD\xEF\xBF\xBD pad");
}

class PerfOverlayDrawn : public overlaytest::ImGuiHeadless {};

// The bench at 960 x 540: in every frame, also the one in which a text grew (the latency came, the
// first picture came), each text lies whole inside the panel, in the one-line and the standard
// levels. Frames are rare in the bench, so a frame drawn cut stays on the screen.
TEST_F(PerfOverlayDrawn, EveryTextIsWholeInTheFrameItChanges) {
  ImGui::GetIO().DisplaySize = {960, 540};
  for (PerfOverlayMode mode : {PerfOverlayMode::Minimal, PerfOverlayMode::Compact}) {
    for (OverlayCorner corner : {OverlayCorner::TopLeft, OverlayCorner::TopRight}) {
      PerfMonitor m(1000, 0);
      m.displayedFps = 2.0f;
      m.outputWidth = 960;
      m.outputHeight = 540;
      Settings s;
      s.perf.mode = mode;
      s.perf.corner = corner;
      std::function<void(PerfMonitor&)> steps[] = {
          [](PerfMonitor&) {},
          [](PerfMonitor& p) { p.measuredLatencyMs = 798.3f; },
          [](PerfMonitor& p) { p.video.width = 1920, p.video.height = 1080; },
          [](PerfMonitor& p) { p.controller.connected = true, p.controller.name = "A controller with a long name"; },
      };
      int step = 0;
      for (const auto& change : steps) {
        change(m);
        Frame([&] { DrawPerfOverlay(m, s); });
        ImGuiWindow* w = Shown("##perfmon");
        ASSERT_NE(w, nullptr);
        // What the frame drew reaches no further right than the panel shows.
        EXPECT_LE(w->DC.CursorMaxPos.x, w->InnerClipRect.Max.x + 0.5f)
            << "mode " << static_cast<int>(mode) << ", corner " << static_cast<int>(corner) << ", step " << step;
        EXPECT_LE(w->Pos.x + w->Size.x, 960.0f) << "off the screen";
        ++step;
      }
    }
  }
}

// The full rows and the graphs, which take more than one column at 960 x 540: from the first frame
// the panel shows, and in the frame its content changes (rows come, a value grows, the graphs
// come), the panel is the size it keeps while that content stays. A panel that sizes itself from
// the frame before shows at its old size for a frame, with the new rows cut or a gap beside them.
TEST_F(PerfOverlayDrawn, ATablePanelIsTheSizeOfItsContentInTheFrameItChanges) {
  ImGui::GetIO().DisplaySize = {960, 540};
  for (PerfOverlayMode mode : {PerfOverlayMode::Full, PerfOverlayMode::Graphs}) {
    PerfMonitor m(1000, 0);
    m.displayedFps = 2.0f;
    m.outputWidth = 960;
    m.outputHeight = 540;
    Settings s;
    s.perf.mode = mode;
    std::function<void(PerfMonitor&)> steps[] = {
        [](PerfMonitor&) {},
        [](PerfMonitor& p) { p.measuredLatencyMs = 798.3f; },
        [](PerfMonitor& p) { p.video.width = 1920, p.video.height = 1080; },
        [](PerfMonitor& p) {
          p.controller.connected = true, p.controller.name = "A controller with a much longer name than most";
        },
        [](PerfMonitor& p) {
          for (int i = 0; i < 600; ++i) p.OnFrameAt(100 + 16 * i, false);
        },
        [](PerfMonitor& p) { p.controller.connected = false; },
    };
    const auto draw = [&] { DrawPerfOverlay(m, s); };
    int step = 0;
    for (const auto& change : steps) {
      SCOPED_TRACE("mode " + std::to_string(static_cast<int>(mode)) + ", step " + std::to_string(step++));
      change(m);
      // A new window is hidden for its very first frame (Dear ImGui's own rule): the next shows it.
      Frame(draw);
      ImGuiWindow* w = Shown("##perfmon");
      ASSERT_NE(w, nullptr);
      if (w->Hidden) Frame(draw);
      ASSERT_FALSE(w->Hidden);
      const ImVec2 first = w->Size;
      Frames(3, draw);
      EXPECT_EQ(first.x, w->Size.x);
      EXPECT_EQ(first.y, w->Size.y);
      EXPECT_LE(w->DC.CursorMaxPos.x, w->InnerClipRect.Max.x + 0.5f);
      EXPECT_LE(w->DC.CursorMaxPos.y, w->InnerClipRect.Max.y + 0.5f);
      // The window the panel is measured in never shows.
      const ImDrawData* shown = ImGui::GetDrawData();
      const ImGuiWindow* measuring = ImGui::FindWindowByName("##perfmeasure");
      for (int i = 0; measuring != nullptr && i < shown->CmdListsCount; ++i) {
        EXPECT_NE(shown->CmdLists[i], measuring->DrawList);
      }
    }
    // More than one column indeed.
    EXPECT_NE(ImGui::TableFindByID(ImHashStr("##perfcolumns", 0, ImGui::FindWindowByName("##perfmon")->ID)), nullptr);
  }
}

}  // namespace
}  // namespace orvane
