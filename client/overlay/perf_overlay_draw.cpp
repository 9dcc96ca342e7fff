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
    // The graphs come last, with the header just before them.
    std::size_t graphsStart = items.size();
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (items[i].kind != PerfItem::Kind::Plot) continue;
      graphsStart = i > 0 && items[i - 1].kind == PerfItem::Kind::Header ? i - 1 : i;
      break;
    }
    // Each graph is at least tall enough for its label and as much graph again below it. When the
    // rows leave too little height for that, the graphs take a column of their own beside them:
    // the panel takes no mouse input, so a scroll would be out of the user's reach.
    const ImGuiStyle& style = ImGui::GetStyle();
    const float leastPlot = 2.0f * ImGui::GetTextLineHeight() + 2.0f * style.FramePadding.y;
    const float mostPlot = std::max(46 * graphScale, leastPlot);
    const float bottom = fitHeight - style.WindowPadding.y + style.ItemSpacing.y;
    int rowLines = 0;
    for (std::size_t i = 0; i < graphsStart; ++i) {
      if (items[i].kind != PerfItem::Kind::Text || !items[i].sameLine) ++rowLines;
    }
    const float graphsHeader = graphsStart < items.size() && items[graphsStart].kind == PerfItem::Kind::Header
                                   ? ImGui::GetTextLineHeightWithSpacing()
                                   : 0.0f;
    const bool beside =
        plots > 0 && ImGui::GetCursorPosY() + static_cast<float>(rowLines) * ImGui::GetTextLineHeightWithSpacing() +
                             graphsHeader + static_cast<float>(plots) * (leastPlot + style.ItemSpacing.y) >
                         bottom;
    const bool table = beside && ImGui::BeginTable("##perfcolumns", 2, ImGuiTableFlags_SizingFixedFit);
    if (table) ImGui::TableNextColumn();
    float plotHeight = mostPlot;
    for (std::size_t i = 0; i < items.size(); ++i) {
      const PerfItem& item = items[i];
      if (i == graphsStart) {
        if (table) ImGui::TableNextColumn();
        const float left = bottom - ImGui::GetCursorPosY() - graphsHeader;
        plotHeight = std::clamp(left / static_cast<float>(plots) - style.ItemSpacing.y, leastPlot, mostPlot);
      }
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
          ImGui::PlotLines(item.label.c_str(), item.plot.data(), static_cast<int>(item.plot.size()), 0,
                           item.value.c_str(), 0.0f, item.plotMax, {340 * graphScale, plotHeight}, sizeof(float));
          break;
      }
    }
    if (table) ImGui::EndTable();
  }
  ImGui::End();
}

}  // namespace orvane
