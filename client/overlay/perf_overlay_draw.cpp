#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <vector>

#include "client/overlay/overlay_widgets.h"
#include "client/overlay/perf_overlay.h"

namespace orvane {
namespace {

// One column of the panel: the items [begin, end) and where its values line up.
struct PerfColumn {
  std::size_t begin = 0, end = 0;
  float valueColumn = 0;  // from the column's start, as SameLine counts it
  float width = 0;
};

// How the panel is laid out at one font scale; `fits` when every item lies inside the room.
struct PerfLayout {
  std::vector<PerfColumn> columns;
  float plotHeight = 0;
  bool fits = false;
};

bool StartsLine(const PerfItem& item) { return item.kind != PerfItem::Kind::Text || !item.sameLine; }

float TextWidth(const std::string& text) { return ImGui::CalcTextSize(text.c_str(), text.c_str() + text.size(), false).x; }

// Measured with the window's current font scale. Text rows are packed into columns a section at a
// time (a section split only when it is taller than a column); the graphs go below the last rows
// when they fit there, else into columns of their own.
PerfLayout LayOut(const std::vector<PerfItem>& items, std::size_t graphsStart, float roomWidth, float roomHeight,
                  float graphScale) {
  const ImGuiStyle& style = ImGui::GetStyle();
  const float line = ImGui::GetTextLineHeightWithSpacing();
  PerfLayout layout;
  // The lines of the text part, each the index of its first item; a header starts a section.
  std::vector<std::size_t> lines;
  for (std::size_t i = 0; i < graphsStart; ++i) {
    if (StartsLine(items[i])) lines.push_back(i);
  }
  std::vector<std::vector<std::size_t>> sections;
  for (std::size_t l = 0; l < lines.size(); ++l) {
    if (sections.empty() || items[lines[l]].kind == PerfItem::Kind::Header) sections.emplace_back();
    sections.back().push_back(l);
  }
  // The last line of a column needs no spacing below it.
  const float linesPerColumn = std::floor((roomHeight + style.ItemSpacing.y) / line);
  if (linesPerColumn < 1) return layout;
  std::vector<std::size_t> columnFirstLine;
  float used = 0;  // lines in the current column
  for (const std::vector<std::size_t>& section : sections) {
    const auto size = static_cast<float>(section.size());
    if (columnFirstLine.empty() || (used + size > linesPerColumn && used > 0 && size <= linesPerColumn)) {
      columnFirstLine.push_back(section.front());
      used = 0;
    }
    for (std::size_t l : section) {
      if (used + 1 > linesPerColumn) {
        columnFirstLine.push_back(l);
        used = 0;
      }
      ++used;
    }
  }
  for (std::size_t c = 0; c < columnFirstLine.size(); ++c) {
    PerfColumn column;
    column.begin = lines[columnFirstLine[c]];
    column.end = c + 1 < columnFirstLine.size() ? lines[columnFirstLine[c + 1]] : graphsStart;
    layout.columns.push_back(column);
  }

  // The graphs: each at least tall enough for its label and as much graph again below it.
  const float leastPlot = 2.0f * ImGui::GetTextLineHeight() + 2.0f * style.FramePadding.y;
  const float mostPlot = std::max(46 * graphScale, leastPlot);
  const std::size_t plots = items.size() - graphsStart - (graphsStart < items.size() &&
                                                           items[graphsStart].kind == PerfItem::Kind::Header);
  if (graphsStart < items.size()) {
    const float header = items[graphsStart].kind == PerfItem::Kind::Header ? line : 0.0f;
    const float below = layout.columns.empty() ? roomHeight : roomHeight - used * line;
    const auto count = static_cast<float>(plots);
    if (!layout.columns.empty() && header + count * (leastPlot + style.ItemSpacing.y) <= below + style.ItemSpacing.y) {
      layout.columns.back().end = items.size();
      layout.plotHeight = std::clamp((below - header) / count - style.ItemSpacing.y, leastPlot, mostPlot);
    } else {
      const float perColumn = std::floor((roomHeight - header + style.ItemSpacing.y) / (leastPlot + style.ItemSpacing.y));
      if (perColumn < 1) return layout;
      const auto each = static_cast<std::size_t>(perColumn);
      const float shown = std::min(perColumn, count);
      layout.plotHeight =
          std::clamp((roomHeight - header + style.ItemSpacing.y) / shown - style.ItemSpacing.y, leastPlot, mostPlot);
      std::size_t at = graphsStart;
      while (at < items.size()) {
        PerfColumn column;
        column.begin = at;
        // The header shares the first graph column.
        at += (at == graphsStart && header > 0 ? 1 : 0) + each;
        column.end = std::min(at, items.size());
        layout.columns.push_back(column);
      }
    }
  }

  // Widths: in each column the values line up just past its widest label.
  const float spacing = style.ItemSpacing.x;
  float total = 0;
  for (PerfColumn& column : layout.columns) {
    float widestLabel = 0;
    for (std::size_t i = column.begin; i < column.end; ++i) {
      if (items[i].kind == PerfItem::Kind::Row) widestLabel = std::max(widestLabel, TextWidth(items[i].label));
    }
    column.valueColumn = style.WindowPadding.x + widestLabel + 2.0f * spacing;
    float lineWidth = 0;
    for (std::size_t i = column.begin; i < column.end; ++i) {
      const PerfItem& item = items[i];
      switch (item.kind) {
        case PerfItem::Kind::Header:
          column.width = std::max(column.width, TextWidth(item.label) + spacing);
          break;
        case PerfItem::Kind::Row:
          column.width = std::max(column.width, widestLabel + 2.0f * spacing + TextWidth(item.value));
          break;
        case PerfItem::Kind::Text:
          lineWidth = (item.sameLine ? lineWidth + spacing : 0.0f) + TextWidth(item.value);
          column.width = std::max(column.width, lineWidth);
          break;
        case PerfItem::Kind::Plot:
          column.width = std::max(column.width, 340 * graphScale);
          break;
      }
    }
    total += column.width;
  }
  // Between two columns of a table without borders: the cell padding on both sides and a spacing.
  total += static_cast<float>(layout.columns.size() - 1) * (2.0f * style.CellPadding.x + spacing);
  layout.fits = total <= roomWidth;
  return layout;
}

// The panel's rows and graphs in `layout`'s columns, into the current window. The columns are as
// wide as the layout measured them this very frame: sized from what they held, they would follow
// a change of their content only in the next one.
void DrawPerfItems(const std::vector<PerfItem>& items, const PerfLayout& layout, float scale) {
  const bool table =
      layout.columns.size() > 1 &&
      ImGui::BeginTable("##perfcolumns", static_cast<int>(layout.columns.size()), ImGuiTableFlags_SizingFixedFit);
  if (table) {
    for (const PerfColumn& column : layout.columns) {
      ImGui::TableSetupColumn(nullptr, ImGuiTableColumnFlags_WidthFixed, std::max(column.width, 1.0f));
    }
  }
  for (const PerfColumn& column : layout.columns) {
    if (table) ImGui::TableNextColumn();
    for (std::size_t i = column.begin; i < column.end; ++i) {
      const PerfItem& item = items[i];
      switch (item.kind) {
        case PerfItem::Kind::Header:
          overlayui::SeparatorText(item.label.c_str());
          break;
        case PerfItem::Kind::Row:
          overlayui::TextColoured(kPerfGrey, item.label);
          ImGui::SameLine(column.valueColumn);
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
                           item.value.c_str(), 0.0f, item.plotMax, {340 * scale, layout.plotHeight}, sizeof(float));
          break;
      }
    }
  }
  if (table) ImGui::EndTable();
}

}  // namespace

void DrawPerfOverlay(const PerfMonitor& monitor, const Settings& settings) {
  if (settings.perf.mode == PerfOverlayMode::Off) return;
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  const CornerPlacement at =
      PlaceCorner(settings.perf.corner, vp->WorkPos.x, vp->WorkPos.y, vp->WorkSize.x, vp->WorkSize.y);
  // The panel stays on the screen between its corner margins, however much it has to show.
  const float corner = at.y - vp->WorkPos.y;
  const float fitHeight = std::max(0.0f, vp->WorkSize.y - 2.0f * std::min(corner, vp->WorkSize.y - corner));
  const float side = at.x - vp->WorkPos.x;
  const float fitWidth = std::max(0.0f, vp->WorkSize.x - 2.0f * std::min(side, vp->WorkSize.x - side));
  constexpr ImGuiWindowFlags kFlags =
      ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoScrollbar |
      ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoSavedSettings |
      ImGuiWindowFlags_NoMouseInputs | ImGuiWindowFlags_NoFocusOnAppearing | ImGuiWindowFlags_NoNavInputs |
      ImGuiWindowFlags_NoNavFocus;
  const std::vector<PerfItem> items = BuildPerfItems(monitor, settings);
  const ImGuiStyle& style = ImGui::GetStyle();
  const float roomWidth = fitWidth - 2.0f * style.WindowPadding.x;
  const float roomHeight = fitHeight - 2.0f * style.WindowPadding.y;
  // The graphs come last, with the header just before them.
  std::size_t graphsStart = items.size();
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (items[i].kind != PerfItem::Kind::Plot) continue;
    graphsStart = i > 0 && items[i - 1].kind == PerfItem::Kind::Header ? i - 1 : i;
    break;
  }
  // Every row has to show: the panel takes no mouse input, so a scroll would be out of the user's
  // reach. When one column is too tall the rows and graphs take more columns; when those are too
  // wide for the window the whole panel is drawn smaller. Laid out and measured before the panel
  // begins (in a window of its own that never shows, where the font scale can be set): a panel
  // sized to fit its content grows only in the frame after the content did, and the bench's frames
  // are rare enough for a text cut in one of them to stay on the screen.
  constexpr float kSmallest = 0.25f;
  float scale = std::max(settings.perf.scale, kSmallest);
  PerfLayout layout;
  // The measuring window is never shown: the panel's items are drawn into it too (in the same
  // frame, at the same scale and widths), for the size they take. (Begin counts one hidden frame
  // off before it looks.)
  if (ImGuiWindow* measuring = ImGui::FindWindowByName("##perfmeasure")) measuring->HiddenFramesCannotSkipItems = 2;
  ImGui::SetNextWindowPos({vp->WorkPos.x, vp->WorkPos.y});
  ImGui::SetNextWindowSize({std::max(fitWidth, 1.0f), std::max(fitHeight, 1.0f)});
  ImGui::Begin("##perfmeasure", nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoInputs | ImGuiWindowFlags_NoBackground |
                   ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoFocusOnAppearing | ImGuiWindowFlags_NoNav);
  for (;;) {
    ImGui::SetWindowFontScale(scale);
    layout = LayOut(items, graphsStart, roomWidth, roomHeight, scale);
    if (layout.fits || scale <= kSmallest) break;
    scale = std::max(kSmallest, scale * 0.9f);
  }
  if (layout.columns.empty()) layout.columns.push_back({0, items.size(), style.WindowPadding.x, 0});
  DrawPerfItems(items, layout, scale);
  // What the panel's own auto-fit would take from it a frame later.
  const ImGuiWindow* measured = ImGui::GetCurrentWindow();
  const ImVec2 content{
      std::floor(std::max(measured->DC.CursorMaxPos.x, measured->DC.IdealMaxPos.x) - measured->DC.CursorStartPos.x),
      std::floor(std::max(measured->DC.CursorMaxPos.y, measured->DC.IdealMaxPos.y) - measured->DC.CursorStartPos.y)};
  ImGui::End();

  ImGui::SetNextWindowPos({at.x, at.y}, ImGuiCond_Always, {at.pivotX, at.pivotY});
  // As large as its content this very frame; sized by its own auto-fit, the panel would show at
  // its old size in the frame its content changed.
  ImGui::SetNextWindowSize({std::min(content.x + 2.0f * style.WindowPadding.x, fitWidth),
                            std::min(content.y + 2.0f * style.WindowPadding.y, fitHeight)});
  ImGui::SetNextWindowSizeConstraints({0.0f, 0.0f}, {fitWidth, fitHeight});
  ImGui::SetNextWindowBgAlpha(settings.perf.opacity);
  if (ImGui::Begin("##perfmon", nullptr, kFlags)) {
    ImGui::SetWindowFontScale(scale);
    DrawPerfItems(items, layout, scale);
  }
  ImGui::End();
}

}  // namespace orvane
