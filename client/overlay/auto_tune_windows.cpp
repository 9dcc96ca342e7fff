/*
 * Draws auto-tune's block in the compact menu, its progress window and its results window with
 * ImGui each frame from the AutoTune record, and passes Run, Cancel and Apply presses to
 * AutoTuneHost. While measuring, the menu block shows only a progress bar and Cancel, and only the
 * progress window is drawn. The results window appears only once the run is done and resultsShown
 * is set. resultsShown is shared: the panel's button sets it, and the results window's close box
 * and Close button clear it.
 */
#include "client/overlay/auto_tune_windows.h"

#include <imgui.h>

#include <algorithm>

#include <fmt/format.h>

#include "client/overlay/display_text.h"
#include "client/overlay/overlay_widgets.h"
#include "client/video/post_chain_plan.h"

namespace orvane {
namespace {

constexpr Rgba kNothingGreen{0.35f, 0.85f, 0.45f, 1.0f};
// Used both as the Why column's fixed width and as the wrap width of its text, so a wrapped reason
// fills the column exactly.
constexpr float kWhyWidth = 420.0f;

}  // namespace

std::string AutoTuneCostText(std::int32_t upscaler, float costMs, bool rtxVsrChecked, bool rtxVsrWorks,
                             bool& disabled) {
  // A negative cost marks an upscaler that was not measured; the caller draws that line greyed
  // out.
  disabled = costMs < 0;
  if (disabled) return "not measured";
  // The switched-off note is added only when the self-test ran and found this upscaler not
  // working; for example, 2.0 then gives "2.00 ms  (switched off ...)".
  if (upscaler == static_cast<std::int32_t>(UpscalerMode::RtxVsr) && rtxVsrChecked && !rtxVsrWorks) {
    return fmt::format("{:.2f} ms  (switched off in NVIDIA App)", costMs);
  }
  return fmt::format("{:.2f} ms", costMs);
}

bool AnySelectedChange(const std::vector<AutoTuneSuggestion>& suggestions) {
  return std::any_of(suggestions.begin(), suggestions.end(), [](const AutoTuneSuggestion& s) {
    // Tips have no checkbox, so a selected tip on its own still leaves Apply disabled.
    return s.selected && !s.tip;
  });
}

void DrawAutoTunePanel(AutoTune& tune, bool& resultsShown, bool connected, float progress, AutoTuneHost& host) {
  if (tune.state == AutoTune::kMeasuring) {
    ImGui::ProgressBar(progress, {280, 0});
    ImGui::SameLine();
    if (ImGui::SmallButton("Cancel")) host.CancelAutoTune();
    return;
  }
  ImGui::SetNextItemWidth(200);
  // Clamps the stored goal into the combo's three items so the index handed to the combo is never
  // out of range.
  int goal = std::clamp(static_cast<int>(tune.goal), 0, 2);
  if (ImGui::Combo("Goal", &goal, kAutoTuneGoalItems, 3)) tune.goal = static_cast<AutoTuneGoal>(goal);
  ImGui::SameLine();
  // Run is greyed out while not connected; the hint line below gives the reason.
  ImGui::BeginDisabled(!connected);
  if (ImGui::Button(kAutoTuneRunButton)) host.StartAutoTune();
  ImGui::EndDisabled();
  overlayui::TextDisabled(AutoTunePanelHint(connected));
  // Offered only when a finished run's results are hidden; setting resultsShown lets
  // DrawAutoTuneResults show the window again.
  if (tune.state == AutoTune::kDone && !resultsShown && ImGui::SmallButton("Show last results")) resultsShown = true;
}

void DrawAutoTuneProgress(const AutoTune& tune, float progress) {
  if (tune.state != AutoTune::kMeasuring) return;
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  // Pinned every frame to the top centre of the work area, 50 pixels down; the pivot x of 0.5
  // centres the window on that point.
  ImGui::SetNextWindowPos({vp->WorkPos.x + vp->WorkSize.x * 0.5f, vp->WorkPos.y + 50}, ImGuiCond_Always, {0.5f, 0.0f});
  ImGui::SetNextWindowBgAlpha(0.75f);
  constexpr ImGuiWindowFlags kFlags =
      ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoScrollbar |
      ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoSavedSettings |
      ImGuiWindowFlags_NoFocusOnAppearing | ImGuiWindowFlags_NoNavInputs | ImGuiWindowFlags_NoNavFocus;
  // End is called whether or not Begin returned true, as ImGui requires.
  if (ImGui::Begin("##tuneprogress", nullptr, kFlags)) {
    overlayui::Text("Auto-tune: measuring " + tune.MeasuringSubject() + "...");
    ImGui::ProgressBar(progress, {320, 0});
  }
  ImGui::End();
}

void DrawAutoTuneResults(AutoTune& tune, bool& resultsShown, AutoTuneHost& host) {
  if (!resultsShown || tune.state != AutoTune::kDone) return;
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  // Centred only when the window appears, so the user can move it afterwards.
  ImGui::SetNextWindowPos({vp->WorkPos.x + vp->WorkSize.x * 0.5f, vp->WorkPos.y + vp->WorkSize.y * 0.5f},
                          ImGuiCond_Appearing, {0.5f, 0.5f});
  constexpr ImGuiWindowFlags kFlags =
      ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoSavedSettings;
  // The close box writes false into resultsShown; a hidden or collapsed window still needs its End
  // call before returning.
  if (!ImGui::Begin("Auto-tune results", &resultsShown, kFlags)) {
    ImGui::End();
    return;
  }
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + 700.0f);
  overlayui::Text(DisplayText(tune.summary, 400));
  ImGui::PopTextWrapPos();

  overlayui::SeparatorText("Upscaler cost on your GPU (per frame)");
  for (const auto& [upscaler, cost] : tune.costs) {
    // Pads the name to 28 characters and places the cost at x 260 so the costs form a column.
    overlayui::TextDisabled(fmt::format("{:<28}", post_chain::UpscalerName(static_cast<std::uint32_t>(upscaler))));
    ImGui::SameLine(260);
    bool disabled = false;
    const std::string text = AutoTuneCostText(upscaler, cost, tune.rtxVsrChecked, tune.rtxVsrWorks, disabled);
    if (disabled) {
      overlayui::TextDisabled(text);
    } else {
      overlayui::Text(text);
    }
  }

  overlayui::SeparatorText("Suggestions");
  if (tune.suggestions.empty()) {
    overlayui::TextColoured(kNothingGreen, kNothingToChange);
  } else if (ImGui::BeginTable("tune", 4, ImGuiTableFlags_SizingFixedFit | ImGuiTableFlags_BordersInnerH |
                                              ImGuiTableFlags_RowBg)) {
    ImGui::TableSetupColumn("");
    ImGui::TableSetupColumn("Setting");
    ImGui::TableSetupColumn("Now -> suggested");
    ImGui::TableSetupColumn("Why", ImGuiTableColumnFlags_WidthFixed, kWhyWidth);
    ImGui::TableHeadersRow();
    for (std::size_t i = 0; i < tune.suggestions.size(); ++i) {
      AutoTuneSuggestion& s = tune.suggestions[i];
      // Per-row IDs keep the rows' identically labelled "##apply" checkboxes apart.
      ImGui::PushID(static_cast<int>(i));
      ImGui::TableNextRow();
      ImGui::TableNextColumn();
      if (s.tip) {
        overlayui::TextDisabled(" tip");
      } else {
        ImGui::Checkbox("##apply", &s.selected);
      }
      ImGui::TableNextColumn();
      overlayui::Text(DisplayText(s.setting));
      ImGui::TableNextColumn();
      overlayui::Text(DisplayText(s.now) + " -> " + DisplayText(s.suggested));
      ImGui::TableNextColumn();
      ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + kWhyWidth);
      overlayui::TextDisabled(DisplayText(s.why, 400) + (s.nextConnect ? " (next connect)" : ""));
      ImGui::PopTextWrapPos();
      ImGui::PopID();
    }
    ImGui::EndTable();
  }

  ImGui::Spacing();
  // Apply stays greyed out until at least one suggestion that is not a tip is ticked.
  ImGui::BeginDisabled(!AnySelectedChange(tune.suggestions));
  if (ImGui::Button("Apply selected")) host.ApplyAutoTuneSelection();
  ImGui::EndDisabled();
  ImGui::SameLine();
  if (ImGui::Button("Close")) resultsShown = false;
  ImGui::End();
}

}  // namespace orvane
