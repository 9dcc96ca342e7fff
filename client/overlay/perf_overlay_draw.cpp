#include <imgui.h>

#include <algorithm>
#include <cfloat>

#include "client/overlay/overlay_widgets.h"
#include "client/overlay/perf_overlay.h"

namespace orvane {

void DrawPerfOverlay(const PerfMonitor& monitor, const Settings& settings) {
  if (settings.perf.mode == PerfOverlayMode::Off) return;
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  const CornerPlacement at =
      PlaceCorner(settings.perf.corner, vp->WorkPos.x, vp->WorkPos.y, vp->WorkSize.x, vp->WorkSize.y);
  ImGui::SetNextWindowPos({at.x, at.y}, ImGuiCond_Always, {at.pivotX, at.pivotY});
  // The panel stays on the screen between its corner margins, however much it has to show.
  const float corner = at.y - vp->WorkPos.y;
  const float fitHeight = std::max(0.0f, vp->WorkSize.y - 2.0f * std::min(corner, vp->WorkSize.y - corner));
  ImGui::SetNextWindowSizeConstraints({0.0f, 0.0f}, {FLT_MAX, fitHeight});
  ImGui::SetNextWindowBgAlpha(settings.perf.opacity);
  constexpr ImGuiWindowFlags kFlags =
      ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoScrollbar |
      ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoSavedSettings |
      ImGuiWindowFlags_NoMouseInputs | ImGuiWindowFlags_NoFocusOnAppearing | ImGuiWindowFlags_NoNavInputs |
      ImGuiWindowFlags_NoNavFocus;
  if (ImGui::Begin("##perfmon", nullptr, kFlags)) {
    ImGui::SetWindowFontScale(settings.perf.scale);
    const float graphScale = settings.perf.scale;
    const std::vector<PerfItem> items = BuildPerfItems(monitor, settings);
    // The values line up in one column just past the widest label, as the loaded font at this
    // scale draws it: a fixed position is too narrow for some fonts and for every larger scale.
    float widestLabel = 0.0f;
    for (const PerfItem& item : items) {
      if (item.kind != PerfItem::Kind::Row) continue;
      const char* text = item.label.c_str();
      widestLabel = std::max(widestLabel, ImGui::CalcTextSize(text, text + item.label.size(), false).x);
    }
    const float valueColumn = ImGui::GetCursorPosX() + widestLabel + ImGui::GetStyle().ItemSpacing.x * 2.0f;
    const auto plots = static_cast<int>(std::count_if(
        items.begin(), items.end(), [](const PerfItem& item) { return item.kind == PerfItem::Kind::Plot; }));
    // The graphs come last: they share what height the rows above them left, down to a floor.
    float plotHeight = 46 * graphScale;
    bool plotHeightSet = false;
    for (const PerfItem& item : items) {
      switch (item.kind) {
        case PerfItem::Kind::Header:
          overlayui::SeparatorText(item.label.c_str());
          break;
        case PerfItem::Kind::Row:
          overlayui::TextColoured(kPerfGrey, item.label);
          ImGui::SameLine(valueColumn);
          if (item.coloured) {
            overlayui::TextColoured(item.colour, item.value);
          } else {
            overlayui::Text(item.value);
          }
          break;
        case PerfItem::Kind::Text:
          if (item.sameLine) ImGui::SameLine();
          if (item.coloured) {
            overlayui::TextColoured(item.colour, item.value);
          } else {
            overlayui::Text(item.value);
          }
          break;
        case PerfItem::Kind::Plot:
          if (!plotHeightSet) {
            plotHeightSet = true;
            const ImGuiStyle& style = ImGui::GetStyle();
            const float left = fitHeight - style.WindowPadding.y - ImGui::GetCursorPosY() + style.ItemSpacing.y;
            plotHeight =
                std::clamp(left / static_cast<float>(plots) - style.ItemSpacing.y, 16 * graphScale, plotHeight);
          }
          ImGui::PlotLines(item.label.c_str(), item.plot.data(), static_cast<int>(item.plot.size()), 0,
                           item.value.c_str(), 0.0f, item.plotMax, {340 * graphScale, plotHeight}, sizeof(float));
          break;
      }
    }
  }
  ImGui::End();
}

}  // namespace orvane
