#pragma once

// The client's one top-level window: the surface the picture is drawn into, the source of the
// hotkeys, and the running flag that keeps the main loop alive. A close request only clears the
// flag; the window itself goes when App shuts down, after the last frame. Main thread only; the
// key callback runs inside PumpMessages.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/app_window.h"

namespace orvane {

// Where the window goes and how large it is, outer size in pixels.
struct MainWindowPlacement {
  int x = platform::NativeWindow::kDefaultPosition;
  int y = platform::NativeWindow::kDefaultPosition;
  int width = 0;
  int height = 0;
  bool operator==(const MainWindowPlacement&) const = default;
};

// Scales the size (in 96-DPI units) to `dpi`. A window larger than a usable work area is shrunk to
// it and centred in it; otherwise the system places it.
MainWindowPlacement PlanMainWindow(int width, int height, int dpi, std::optional<platform::WindowRect> workArea);

// The caption colour as the window system takes it: red | green << 8 | blue << 16, each channel
// rounded from 0..1 to 0..255.
std::uint32_t PackCaptionColour(const std::array<float, 3>& colour);

// The window's icon, drawn here so that no image file has to ship beside the program: a "Q" in the
// launcher's accent colour on its dark background. `size` x `size` pixels, 0xAARRGGBB, rows top to
// bottom.
inline constexpr int kAppIconSize = 64;
std::vector<std::uint32_t> AppIconPixels(int size);

class AppWindow {
 public:
  // Virtual key, Ctrl down, Alt down.
  using KeyCallback = std::function<void(std::uint64_t, bool, bool)>;

  AppWindow() = default;
  AppWindow(const AppWindow&) = delete;
  AppWindow& operator=(const AppWindow&) = delete;

  // Title in UTF-8; width and height in 96-DPI units.
  bool Create(const std::string& title, int width, int height, bool fullScreen);
  // Handles every pending message without blocking; returns whether the window still runs.
  bool PumpMessages();
  // A new client size, when one waits to be picked up (and is taken now).
  bool TakeResize(int& outWidth, int& outHeight);
  // Full screen on the window's display (through the window manager where one runs), or back to
  // where the window was before.
  void SetFullscreen(bool on);
  // Dark title bar and caption colour (red, green, blue in 0..1); sent only when they change.
  void SetCaptionStyle(bool dark, const std::array<float, 3>& colour);
  void Destroy();
  // One message for this window, as PumpMessages hands them over.
  void HandleEvent(const platform::WindowEvent& event);

  bool HasWindow() const { return handle.Created(); }

  platform::NativeWindow handle;
  bool fullScreen = false;
  bool running = false;
  bool resizePending = false;
  std::uint8_t captionDark = 0xFF;          // nothing sent yet
  std::uint32_t captionColour = 0xFFFFFFFF;  // a value no colour packs to
  std::int32_t width = 0;
  std::int32_t height = 0;
  struct Placement {
    platform::WindowRect bounds;
    bool maximized = false;
  } savedPlacement;
  KeyCallback onKey;
  // Messages handled so far, of any kind: the launcher rests while this stays the same.
  std::uint64_t messagesHandled = 0;

 private:
  void BringToFront();
  void FitToFrame();

  bool managedFullScreen_ = false;  // the window manager holds the window full screen
  // Until when the window, newly shown, waits to be fitted to the window manager's frame (no end
  // while no manager has taken it in yet).
  std::optional<std::chrono::steady_clock::time_point> frameFitUntil_;
  bool lateManager_ = false;  // no window manager ran as the window showed
  // Where the window lay while no manager had taken it in yet.
  std::optional<platform::WindowRect> placeBeforeManager_;
  // The first and the last of the latest changes of the frame or the work area close after another.
  std::optional<std::chrono::steady_clock::time_point> frameChangedFirst_, frameChangedLast_;
};

}  // namespace orvane
