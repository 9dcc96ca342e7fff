// Displays through SDL's video subsystem: name, bounds and the current mode's refresh rate. The
// window systems SDL drives here expose no HDR state or luminance, so every display is SDR.
#include <SDL.h>

#include <vector>

#include "platform/display_info.h"

namespace orvane::platform {

namespace {

class SdlDisplayInfo final : public DisplayInfoSource {
 public:
  // Returns -1 when SDL's video part is not started or lists no display; a null window, or one SDL
  // cannot place, gives display 0.
  int MonitorOf(SDL_Window* window) override {
    if (SDL_WasInit(SDL_INIT_VIDEO) == 0 || SDL_GetNumVideoDisplays() < 1) return -1;
    if (window == nullptr) return 0;
    int index = SDL_GetWindowDisplayIndex(window);
    return index < 0 ? 0 : index;
  }

  // Reads the displays again and compares them with the snapshot; a failed read also counts as a
  // change.
  bool IsCurrent() override {
    std::vector<DisplayDesc> now;
    return Read(now) && Same(now, snapshot_);
  }

  // Read clears the snapshot first, so after a failed Refresh there are no displays to Describe.
  bool Refresh() override { return Read(snapshot_); }

  bool Describe(int monitor, DisplayDesc& out) override {
    if (monitor < 0 || static_cast<std::size_t>(monitor) >= snapshot_.size()) return false;
    out = snapshot_[static_cast<std::size_t>(monitor)];
    return true;
  }

  // No white level is known through SDL, so this always returns 0.
  float SdrWhiteLevel(const std::string& /*deviceName*/) override { return 0; }

 private:
  static bool Read(std::vector<DisplayDesc>& out) {
    out.clear();
    if (SDL_WasInit(SDL_INIT_VIDEO) == 0) return false;
    int count = SDL_GetNumVideoDisplays();
    if (count < 0) return false;
    for (int i = 0; i < count; ++i) {
      DisplayDesc d;
      const char* name = SDL_GetDisplayName(i);
      // A display without a name is called "display N", e.g. "display 1".
      d.deviceName = name != nullptr ? name : "display " + std::to_string(i);
      SDL_DisplayMode mode;
      // The refresh rate stays 0 when the current mode cannot be read.
      if (SDL_GetCurrentDisplayMode(i, &mode) == 0) d.refreshHz = static_cast<float>(mode.refresh_rate);
      SDL_Rect r;
      if (SDL_GetDisplayBounds(i, &r) == 0) d.bounds = {r.x, r.y, r.w, r.h};
      out.push_back(d);
    }
    return true;
  }

  static bool Same(const std::vector<DisplayDesc>& a, const std::vector<DisplayDesc>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      // Only the name, refresh rate and bounds are compared, because those are the fields Read
      // fills.
      if (a[i].deviceName != b[i].deviceName || a[i].refreshHz != b[i].refreshHz || !(a[i].bounds == b[i].bounds)) {
        return false;
      }
    }
    return true;
  }

  std::vector<DisplayDesc> snapshot_;
};

}  // namespace

std::unique_ptr<DisplayInfoSource> CreateSdlDisplayInfo() { return std::make_unique<SdlDisplayInfo>(); }

}  // namespace orvane::platform
