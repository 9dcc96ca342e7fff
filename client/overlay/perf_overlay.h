#pragma once

// The performance overlay: a small click-through window in one corner that shows what the
// PerfMonitor holds in one of four levels of detail. BuildPerfItems turns the monitor and the
// settings into the window's content (headers, rows, coloured values, plots) without drawing;
// DrawPerfOverlay draws them inside the overlay's Dear ImGui frame.

#include <cstdint>
#include <string>
#include <vector>

#include "client/diagnostics/perf_monitor.h"
#include "client/settings/settings.h"

namespace orvane {

struct Rgba {
  float r = 1, g = 1, b = 1, a = 1;
  bool operator==(const Rgba&) const = default;
};
inline constexpr Rgba kPerfGrey{0.65f, 0.65f, 0.65f, 1.0f};
inline constexpr Rgba kPerfGreen{0.35f, 0.85f, 0.45f, 1.0f};
inline constexpr Rgba kPerfYellow{0.95f, 0.80f, 0.25f, 1.0f};
inline constexpr Rgba kPerfRed{0.95f, 0.35f, 0.30f, 1.0f};

// Red from `bad` on, yellow from `warn` on, green below.
Rgba LevelColor(float value, float warn, float bad);

// Where a corner window's pivot lands inside the work area, 12 units from both edges.
struct CornerPlacement {
  float x = 0, y = 0, pivotX = 0, pivotY = 0;
  bool operator==(const CornerPlacement&) const = default;
};
CornerPlacement PlaceCorner(OverlayCorner corner, float workX, float workY, float workW, float workH);

// Constant names for the overlay; "?" outside the tables.
const char* UpscalerLabel(std::int32_t mode);
const char* FrameGenLabel(std::int32_t mode);

struct PerfItem {
  enum class Kind {
    Header,  // a separator with a title (label)
    Row,     // label in grey, value in one column past the widest row label, in `colour` or the text colour
    Text,    // value alone, in `colour` or the text colour; sameLine continues the previous item
    Plot,    // label is the plot's identity, value its overlay text
  };
  Kind kind = Kind::Text;
  std::string label;
  std::string value;
  bool coloured = false;
  Rgba colour;
  bool sameLine = false;
  std::vector<float> plot;  // oldest first
  float plotMax = 1;
};

// Nothing for mode off.
std::vector<PerfItem> BuildPerfItems(const PerfMonitor& monitor, const Settings& settings);

// Draws the "##perfmon" window of this frame; no window at all for mode off.
void DrawPerfOverlay(const PerfMonitor& monitor, const Settings& settings);

}  // namespace orvane
