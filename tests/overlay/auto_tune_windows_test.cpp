// Auto-tune's three windows in a headless Dear ImGui context: the menu block in each state, the
// progress window's place, and the results window's costs, check boxes and buttons.
#include <gtest/gtest.h>

#include "client/overlay/auto_tune_windows.h"
#include "tests/overlay/imgui_headless.h"

namespace overlaytest {
namespace {

using namespace orvane;

// Counts each call the auto-tune windows make on their host, so a test can check that a click
// reached the host once, or not at all, without running a real tune.
struct FakeTuneHost : AutoTuneHost {
  int starts = 0, cancels = 0, applies = 0;
  void StartAutoTune() override { ++starts; }
  void CancelAutoTune() override { ++cancels; }
  void ApplyAutoTuneSelection() override { ++applies; }
};

// Tests change tune, resultsShown and connected between calls to Frames; the panel lambda reads
// these fields on every frame, so each change shows on the next frame drawn.
class AutoTuneWindows : public ImGuiHeadless {
 protected:
  AutoTune tune;
  FakeTuneHost host;
  bool resultsShown = false;
  bool connected = true;
  // Draws the menu block inside a window named "menu", then the progress and results windows as
  // their own top-level windows. Click, IdIn and Shown find them by these names.
  std::function<void()> panel = [this] {
    ImGui::SetNextWindowPos({100, 100});
    ImGui::Begin("menu", nullptr, ImGuiWindowFlags_AlwaysAutoResize);
    DrawAutoTunePanel(tune, resultsShown, connected, 0.25f, host);
    ImGui::End();
    DrawAutoTuneProgress(tune, 0.25f);
    DrawAutoTuneResults(tune, resultsShown, host);
  };

  // Tip rows start unticked and have no apply function. Change rows start ticked and get a no-op
  // apply, so they count as something the results window can apply.
  static AutoTuneSuggestion Suggestion(std::string setting, bool tip) {
    AutoTuneSuggestion s;
    s.setting = std::move(setting);
    s.now = "a";
    s.suggested = "b";
    s.why = "because";
    s.tip = tip;
    s.selected = !tip;
    if (!tip) s.apply = [](Settings&) {};
    return s;
  }
};

TEST(AutoTuneTexts, CostColumnAndApplicable) {
  struct Case {
    std::int32_t upscaler;
    float cost;
    bool checked, works;
    const char* text;
    bool disabled;
  };
  // A cost of -1 gives "not measured" and a disabled row. The NVIDIA App note appears only for
  // upscaler 1 when it was checked and found not to work. Measured costs print with two decimals,
  // so 0.625 gives "0.62 ms".
  const Case cases[] = {
      {4, -1.0f, false, false, "not measured", true},
      {4, 0.625f, false, false, "0.62 ms", false},
      {1, 2.0f, true, false, "2.00 ms  (switched off in NVIDIA App)", false},
      {1, 2.0f, false, false, "2.00 ms", false},  // not checked: nothing known
      {1, 2.0f, true, true, "2.00 ms", false},
      {1, -1.0f, true, false, "not measured", true},
  };
  for (const Case& c : cases) {
    // The flag starts as the opposite of the expected value, so the check passes only if
    // AutoTuneCostText writes it in both directions.
    bool disabled = !c.disabled;
    EXPECT_EQ(AutoTuneCostText(c.upscaler, c.cost, c.checked, c.works, disabled), c.text) << c.upscaler << " " << c.cost;
    EXPECT_EQ(disabled, c.disabled) << c.text;
  }
  // An empty list has no change to apply, and a tip is ignored even when ticked. Only a ticked
  // change makes this true.
  std::vector<AutoTuneSuggestion> list;
  EXPECT_FALSE(AnySelectedChange(list));
  AutoTuneSuggestion tip;
  tip.tip = true;
  tip.selected = true;  // a tip never counts, whatever its flag
  list.push_back(tip);
  EXPECT_FALSE(AnySelectedChange(list));
  AutoTuneSuggestion change;
  // A default-built suggestion is a change that starts unticked.
  list.push_back(change);
  EXPECT_FALSE(AnySelectedChange(list));
  list.back().selected = true;
  EXPECT_TRUE(AnySelectedChange(list));
}

TEST_F(AutoTuneWindows, PanelStartsCancelsAndReopensResults) {
  connected = false;
  // Two frames let the auto-resizing windows settle before ids and positions are used.
  Frames(2, panel);
  EXPECT_FALSE(Click("menu", IdIn("menu", kAutoTuneRunButton), panel)) << "Run must be disabled without a stream";
  EXPECT_EQ(host.starts, 0);

  connected = true;
  tune.goal = AutoTuneGoal::LowestLatency;
  Frames(2, panel);
  ASSERT_TRUE(Click("menu", IdIn("menu", kAutoTuneRunButton), panel));
  EXPECT_EQ(host.starts, 1);
  // Starting a run leaves the chosen goal as it was.
  EXPECT_EQ(tune.goal, AutoTuneGoal::LowestLatency);

  // Measuring: the progress bar, Cancel, and the progress window at the top centre.
  tune.state = AutoTune::kMeasuring;
  tune.candidates = {4, 5, 7, 0};
  Frames(2, panel);
  ImGuiWindow* progress = Shown("##tuneprogress");
  ASSERT_NE(progress, nullptr);
  // The window is centred at x 640, the same centre the results window uses, and sits 50 down from
  // the top.
  EXPECT_NEAR(progress->Pos.x + progress->Size.x / 2, 640, 1);
  EXPECT_NEAR(progress->Pos.y, 50, 1);
  // Run cannot be clicked while measuring.
  EXPECT_FALSE(Click("menu", IdIn("menu", kAutoTuneRunButton), panel));
  ASSERT_TRUE(Click("menu", IdIn("menu", "Cancel"), panel));
  EXPECT_EQ(host.cancels, 1);

  // Done with the results closed: "Show last results" opens them; then it is gone.
  tune.state = AutoTune::kDone;
  Frames(2, panel);
  // Once done, the progress window closes, and the results stay hidden until resultsShown is set.
  EXPECT_EQ(Shown("##tuneprogress"), nullptr);
  EXPECT_EQ(Shown("Auto-tune results"), nullptr);
  ASSERT_TRUE(Click("menu", IdIn("menu", "Show last results"), panel));
  EXPECT_TRUE(resultsShown);
  Frames(2, panel);
  EXPECT_NE(Shown("Auto-tune results"), nullptr);
  // While the results are open, the button is no longer offered.
  EXPECT_FALSE(Click("menu", IdIn("menu", "Show last results"), panel));
}

TEST_F(AutoTuneWindows, ResultsApplyOnlyWhatIsSelected) {
  tune.state = AutoTune::kDone;
  tune.summary = "Ping 3.0 ms, packet loss 0.00% avg / 0.00% peak, 0 stall(s) over 12 s. ";
  // Each pair is an upscaler and its cost in ms, with -1 meaning not measured.
  tune.costs = {{0, 0.1f}, {4, -1.0f}, {5, 0.3f}};
  tune.suggestions = {Suggestion("Connection", true), Suggestion("Upscaler", false)};
  resultsShown = true;
  Frames(3, panel);
  ImGuiWindow* w = Shown("Auto-tune results");
  ASSERT_NE(w, nullptr);
  EXPECT_NEAR(w->Pos.x + w->Size.x / 2, 640, 1);
  EXPECT_NEAR(w->Pos.y + w->Size.y / 2, 360, 1);

  // Unticking the one change leaves nothing to apply.
  const ImGuiID table = ImHashStr("tune", 0, w->ID);
  const ImGuiID row1 = ImHashStr("##apply", 0, ImHashData(&(const int&)1, sizeof(int), table));
  ASSERT_TRUE(Click("Auto-tune results", row1, panel));
  EXPECT_FALSE(tune.suggestions[1].selected);
  // With the one change unticked, Apply selected is disabled.
  EXPECT_FALSE(Click("Auto-tune results", IdIn("Auto-tune results", "Apply selected"), panel));
  ASSERT_TRUE(Click("Auto-tune results", row1, panel));
  ASSERT_TRUE(Click("Auto-tune results", IdIn("Auto-tune results", "Apply selected"), panel));
  EXPECT_EQ(host.applies, 1);

  ASSERT_TRUE(Click("Auto-tune results", IdIn("Auto-tune results", "Close"), panel));
  EXPECT_FALSE(resultsShown);
  Frames(2, panel);
  EXPECT_EQ(Shown("Auto-tune results"), nullptr);
}

TEST_F(AutoTuneWindows, NothingToChangeAndNotWhileMeasuring) {
  // The results stay hidden while measuring, even with resultsShown set.
  tune.state = AutoTune::kMeasuring;
  resultsShown = true;
  Frames(2, panel);
  EXPECT_EQ(Shown("Auto-tune results"), nullptr);
  tune.state = AutoTune::kDone;
  Frames(2, panel);
  ASSERT_NE(Shown("Auto-tune results"), nullptr);
  // There are no suggestions, so Apply selected stays disabled.
  EXPECT_FALSE(Click("Auto-tune results", IdIn("Auto-tune results", "Apply selected"), panel));
}

}  // namespace
}  // namespace overlaytest
