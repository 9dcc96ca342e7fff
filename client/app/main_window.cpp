#include "client/app/main_window.h"

#include <algorithm>

#include <spdlog/spdlog.h>

#include "platform/single_instance.h"
#include "client/settings/log_text.h"

namespace orvane {

namespace {

// a * b / c rounded to the nearest integer, as window sizes are scaled for the display.
int ScaleRounded(int a, int b, int c) {
  if (c == 0) return a;
  std::int64_t product = static_cast<std::int64_t>(a) * b;
  std::int64_t half = c / 2;
  return static_cast<int>(product >= 0 ? (product + half) / c : (product - half) / c);
}

}  // namespace

MainWindowPlacement PlanMainWindow(int width, int height, int dpi, std::optional<platform::WindowRect> workArea) {
  MainWindowPlacement plan;
  // The frame is drawn by the window manager here, so the outer size is the client size.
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
  handle.Show();
  if (fullScreenAtStart) SetFullscreen(true);
  // The size messages of creation arrive through the queue here; they are not a resize.
  PumpMessages();
  handle.ClientSize(width, height);
  resizePending = false;
  return true;
}

bool AppWindow::PumpMessages() {
  platform::WindowEvent event;
  while (handle.NextEvent(event)) HandleEvent(event);
  if (platform::SingleInstance::TakeFrontRequest()) BringToFront();
  return running;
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
