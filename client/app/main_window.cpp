#include "client/app/main_window.h"

#include <algorithm>
#include <cmath>

#include <spdlog/spdlog.h>

#include "client/settings/log_text.h"
#include "platform/single_instance.h"
#include "platform/window_stack.h"

namespace orvane {

namespace {

// How long a window manager that ran as the window showed, or a late one from its taking the window
// in, has to tell its frame; past that the user may have moved or resized the window.
constexpr auto kFrameWithin = std::chrono::seconds(5);
// Under a late manager, how long the frame and the work area must hold still before the fit, and
// the most it waits for that from the first change.
constexpr auto kSettles = std::chrono::milliseconds(300);
constexpr auto kSettlesWithin = std::chrono::seconds(2);

// a * b / c rounded to the nearest integer, as window sizes are scaled for the display.
int ScaleRounded(int a, int b, int c) {
  if (c == 0) return a;
  std::int64_t product = static_cast<std::int64_t>(a) * b;
  std::int64_t half = c / 2;
  return static_cast<int>(product >= 0 ? (product + half) / c : (product - half) / c);
}

// Which of the icon's shapes cover one point of the unit square: the rounded tile, and on it the
// letter's ring and tail in the accent colour.
struct IconSample {
  bool tile = false;
  bool letter = false;
};

IconSample SampleIcon(double x, double y) {
  IconSample sample;
  constexpr double kCorner = 0.22;
  const double dx = std::max({kCorner - x, x - (1.0 - kCorner), 0.0});
  const double dy = std::max({kCorner - y, y - (1.0 - kCorner), 0.0});
  sample.tile = dx * dx + dy * dy <= kCorner * kCorner;
  if (!sample.tile) return sample;
  const double rx = x - 0.5, ry = y - 0.47;
  const double r = std::sqrt(rx * rx + ry * ry);
  const bool ring = r <= 0.29 && r >= 0.18;
  // The tail: a bar from the ring's lower right towards the corner.
  const double along = ((x - 0.56) + (y - 0.56)) / std::sqrt(2.0);
  const double across = ((x - 0.56) - (y - 0.56)) / std::sqrt(2.0);
  const bool tail = along >= 0.0 && along <= 0.30 && std::abs(across) <= 0.055;
  sample.letter = ring || tail;
  return sample;
}

}  // namespace

std::vector<std::uint32_t> AppIconPixels(int size) {
  if (size <= 0) return {};
  std::vector<std::uint32_t> pixels(static_cast<std::size_t>(size) * static_cast<std::size_t>(size));
  constexpr int kSamples = 4;  // per axis, for smooth edges
  constexpr double kTile[3] = {0x0b, 0x0e, 0x14};
  constexpr double kAccent[3] = {0x1f, 0x8c, 0xff};
  for (int row = 0; row < size; ++row) {
    for (int column = 0; column < size; ++column) {
      double cover = 0.0, accent = 0.0;
      for (int sy = 0; sy < kSamples; ++sy) {
        for (int sx = 0; sx < kSamples; ++sx) {
          const IconSample s =
              SampleIcon((column + (sx + 0.5) / kSamples) / size, (row + (sy + 0.5) / kSamples) / size);
          cover += s.tile ? 1.0 : 0.0;
          accent += s.letter ? 1.0 : 0.0;
        }
      }
      const double total = kSamples * kSamples;
      std::uint32_t argb = static_cast<std::uint32_t>(std::lround(255.0 * cover / total)) << 24;
      if (cover > 0.0) {
        const double share = accent / cover;  // colours are not premultiplied
        for (int c = 0; c < 3; ++c) {
          const double value = kTile[c] + (kAccent[c] - kTile[c]) * share;
          argb |= static_cast<std::uint32_t>(std::lround(value)) << (16 - 8 * c);
        }
      }
      pixels[static_cast<std::size_t>(row) * static_cast<std::size_t>(size) + static_cast<std::size_t>(column)] = argb;
    }
  }
  return pixels;
}

MainWindowPlacement PlanMainWindow(int width, int height, int dpi, std::optional<platform::WindowRect> workArea) {
  MainWindowPlacement plan;
  // The frame is the window manager's, not known before the window shows: the size asked for is the
  // client area's (platform::FitFramedWindow makes room for the frame once it is known).
  plan.width = ScaleRounded(width, dpi, 96);
  plan.height = ScaleRounded(height, dpi, 96);
  if (workArea && workArea->width > 0 && workArea->height > 0 &&
      (plan.width > workArea->width || plan.height > workArea->height)) {
    plan.width = std::min(plan.width, workArea->width);
    plan.height = std::min(plan.height, workArea->height);
    plan.x = workArea->x + (workArea->width - plan.width) / 2;
    plan.y = workArea->y + (workArea->height - plan.height) / 2;
  }
  return plan;
}

std::uint32_t PackCaptionColour(const std::array<float, 3>& colour) {
  std::uint32_t packed = 0;
  for (int i = 0; i < 3; ++i) {
    // Clamped so that a value outside 0..1 cannot overflow the conversion.
    float channel = std::clamp(colour[static_cast<std::size_t>(i)], 0.0f, 1.0f);
    packed |= static_cast<std::uint32_t>(channel * 255.0f + 0.5f) << (8 * i);
  }
  return packed;
}

bool AppWindow::Create(const std::string& title, int w, int h, bool fullScreenAtStart) {
  MainWindowPlacement plan =
      PlanMainWindow(w, h, platform::NativeWindow::SystemDpi(), platform::NativeWindow::WorkArea());
  std::string error;
  if (!handle.Create(title, plan.x, plan.y, plan.width, plan.height, error)) {
    spdlog::error("Window: could not be created: {}", LogText(error));
    return false;
  }
  running = true;
  lateManager_ = false;
  placeBeforeManager_.reset();
  frameChangedFirst_.reset();
  frameChangedLast_.reset();
  // Before the window is shown, so that the window manager and the taskbar have it from the start.
  const std::vector<std::uint32_t> icon = AppIconPixels(kAppIconSize);
  handle.SetIcon(icon.data(), kAppIconSize);
  handle.Show();
  if (fullScreenAtStart) {
    SetFullscreen(true);
  } else if (platform::WindowManagerRuns(handle)) {
    // The window manager tells its frame's size soon after the window shows (see FitToFrame).
    frameFitUntil_ = std::chrono::steady_clock::now() + kFrameWithin;
  } else {
    // One that starts later frames the window whenever it comes: until then nobody but the client
    // can have moved or resized it. The wait counts from its taking the window in (kManaged).
    frameFitUntil_ = std::chrono::steady_clock::time_point::max();
    lateManager_ = true;
  }
  // The size messages of creation arrive through the queue here; they are not a resize.
  PumpMessages();
  handle.ClientSize(width, height);
  resizePending = false;
  return true;
}

bool AppWindow::PumpMessages() {
  platform::WindowEvent event;
  while (handle.NextEvent(event)) HandleEvent(event);
  if (frameFitUntil_) FitToFrame();
  // Fitted, or no longer to be: the manager's news is of no more use.
  if (!frameFitUntil_) handle.StopManagerNews();
  if (platform::SingleInstance::TakeFrontRequest()) BringToFront();
  return running;
}

// Under a window manager the frame goes around the window asked for: on a small screen it would
// push the window's lower edge (or a side) past the work area. Done once, as soon as the manager has
// told the frame's size; not when the window went full screen or maximised meanwhile, nor a few
// seconds after a manager took the window in (one that never tells), so that a place or size the
// user chose is never undone. A manager that starts after the window showed takes in the windows
// already there one after another, and names a smaller work area as it takes in a panel's: one
// made after the window comes after its frame. Under such a manager the fit waits until the frame
// and the work area have held still for a moment (kSettles), at most kSettlesWithin from the first
// change. The frame is SDL's, kept from what the X server tells: nothing is asked of the server
// while the window waits. The user may move the window in that wait (or while the main loop is
// busy elsewhere): a window a late manager framed lies where it lay before, by its own corner or
// its frame's; one found elsewhere stays where the user put it.
void AppWindow::FitToFrame() {
  const auto now = std::chrono::steady_clock::now();
  if (fullScreen || handle.Maximized() || now > *frameFitUntil_) {
    frameFitUntil_.reset();
    return;
  }
  if (*frameFitUntil_ == std::chrono::steady_clock::time_point::max()) {
    // No manager has taken the window in: where it lies is the client's own doing.
    placeBeforeManager_ = handle.Bounds();
  }
  if (lateManager_ && frameChangedLast_ && now - *frameChangedLast_ < kSettles &&
      now - *frameChangedFirst_ < kSettlesWithin) {
    return;
  }
  platform::WindowFrame frame;
  if (!handle.Frame(frame)) return;
  frameFitUntil_.reset();
  const platform::WindowRect bounds = handle.Bounds();
  if (lateManager_ && placeBeforeManager_) {
    const platform::WindowRect& before = *placeBeforeManager_;
    const bool asItLay = (bounds.x == before.x && bounds.y == before.y) ||
                         (bounds.x - frame.left == before.x && bounds.y - frame.top == before.y);
    if (!asItLay) return;
  }
  if (auto fit = platform::FitFramedWindow(bounds, frame, platform::NativeWindow::WorkArea())) {
    handle.SetBounds(*fit);
  }
}

void AppWindow::HandleEvent(const platform::WindowEvent& event) {
  using Kind = platform::WindowEvent::Kind;
  ++messagesHandled;
  switch (event.kind) {
    case Kind::kQuit:
    case Kind::kCloseRequest:
      running = false;
      break;
    case Kind::kResized:
      width = event.width;
      height = event.height;
      resizePending = true;
      break;
    case Kind::kMinimized:
      break;
    case Kind::kManaged:
      // A late manager has taken the window in: it has as long to tell its frame as one that ran as
      // the window showed; one that does not lets the user move the window meanwhile.
      if (frameFitUntil_ && *frameFitUntil_ == std::chrono::steady_clock::time_point::max()) {
        frameFitUntil_ = std::chrono::steady_clock::now() + kFrameWithin;
      }
      break;
    case Kind::kFrameChanged: {
      const auto now = std::chrono::steady_clock::now();
      if (!frameChangedLast_ || now - *frameChangedLast_ >= kSettles) frameChangedFirst_ = now;
      frameChangedLast_ = now;
      break;
    }
    case Kind::kKeyDown:
      if (!event.repeat && onKey) onKey(event.virtualKey, event.ctrl, event.alt);
      // Alt+F4 closes the window the way the close box does.
      if (event.alt && event.virtualKey == platform::vk::kF4) running = false;
      break;
    case Kind::kOther:
      break;
  }
}

bool AppWindow::TakeResize(int& outWidth, int& outHeight) {
  if (!resizePending) return false;
  resizePending = false;
  outWidth = width;
  outHeight = height;
  return true;
}

void AppWindow::SetFullscreen(bool on) {
  if (on == fullScreen) return;
  fullScreen = on;
  if (!handle.Created()) return;
  // A window manager covers the display with the window and gives it back its own place and size
  // on leaving; bounds set here as well would move the window by its frame each time. The maximised
  // state is asked for again: a manager may drop it while the window is full screen, and SDL, which
  // then believes the window was never maximised, clears it as the window leaves full screen.
  // Without a window manager the window's place is ours to keep, and a borderless window over the
  // display is full screen.
  if (platform::WindowManagerRuns(handle)) {
    managedFullScreen_ = on;
    if (on) savedPlacement.maximized = handle.Maximized();
    handle.SetFullscreen(on);
    if (!on && savedPlacement.maximized) handle.Maximize();
    return;
  }
  if (!on && managedFullScreen_) {
    // The window manager that made it full screen has gone meanwhile.
    managedFullScreen_ = false;
    handle.SetFullscreen(false);
  }
  if (on) {
    savedPlacement.maximized = handle.Maximized();
    if (savedPlacement.maximized) handle.Restore();
    savedPlacement.bounds = handle.Bounds();
    std::optional<platform::WindowRect> display = handle.DisplayBounds();
    handle.SetBorderless(true);
    if (display) handle.SetBounds(*display);
  } else {
    handle.SetBorderless(false);
    handle.SetBounds(savedPlacement.bounds);
    if (savedPlacement.maximized) handle.Maximize();
  }
}

void AppWindow::SetCaptionStyle(bool dark, const std::array<float, 3>& colour) {
  if (!handle.Created()) return;
  // The window system's answers are not checked: the caption is cosmetic.
  auto darkByte = static_cast<std::uint8_t>(dark ? 1 : 0);
  if (darkByte != captionDark) {
    captionDark = darkByte;
    handle.SetDarkCaption(dark);
  }
  std::uint32_t packed = PackCaptionColour(colour);
  if (packed != captionColour) {
    captionColour = packed;
    handle.SetCaptionColour(packed);
  }
}

void AppWindow::Destroy() { handle.Destroy(); }

void AppWindow::BringToFront() {
  if (!handle.Created()) return;
  spdlog::debug("Window: brought to the front for a second start");
  if (handle.Minimized()) handle.Restore();
  handle.Raise();
}

}  // namespace orvane
