#pragma once

// What the client learns about the displays its window can be on: in place of a graphics API's
// output list, the display's name, mode (SDR or HDR10), luminance and refresh rate. On Linux the
// window system tells only the name, bounds and refresh rate (every display reports SDR); tests
// use a fake that reports HDR10, peak luminance and SDR white level as a real HDR display would.
// Main thread only.

#include <memory>
#include <string>

#include "platform/app_window.h"

struct SDL_Window;

namespace orvane::platform {

struct DisplayDesc {
  std::string deviceName;         // the name SdrWhiteLevel is asked with
  bool hdr = false;               // in HDR10 mode (PQ transfer, BT.2020 primaries)
  float peakNits = 0;             // 0 when unknown
  float fullFramePeakNits = 0;    // 0 when unknown
  float refreshHz = 0;            // 0 when unknown
  WindowRect bounds;              // the display's area on the desktop
};

class DisplayInfoSource {
 public:
  virtual ~DisplayInfoSource() = default;
  // The display that holds most of the window (the nearest one otherwise; the first display for a
  // null window); -1 when no display is known.
  virtual int MonitorOf(SDL_Window* window) = 0;
  // False once the set of displays or one of their modes changed since the last Refresh.
  virtual bool IsCurrent() = 0;
  // Takes a new snapshot of the displays; false when they cannot be read.
  virtual bool Refresh() = 0;
  // The display `monitor` as of the last Refresh; false when none matches.
  virtual bool Describe(int monitor, DisplayDesc& out) = 0;
  // SDR content's white level on that display in nits; 0 when the system does not say.
  virtual float SdrWhiteLevel(const std::string& deviceName) = 0;
};

// Displays as SDL's video subsystem reports them (SDR, refresh rate of the current mode).
std::unique_ptr<DisplayInfoSource> CreateSdlDisplayInfo();

}  // namespace orvane::platform
