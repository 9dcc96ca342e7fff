/*
 * Implements NativeWindow on SDL's video layer. NextEvent alone pumps the window system. It takes
 * every queued event outside the gamepad range, returns manager news found in raw window-system
 * events at once, and shows each other event to the observer before turning it into a WindowEvent
 * for this window only. WaitForEvent, through DropRawNoise, lets the main loop sleep through raw
 * window-system events that carry no manager news. Create and Destroy pair the SDL window with the
 * manager watch, and the setters and queries do nothing or give an empty result before Create.
 */
#include "platform/app_window.h"

#include "platform/window_stack.h"

#include <cmath>

#include <SDL.h>

namespace orvane::platform {

namespace {

// The gamepad input takes the joystick and controller events on its own thread; the window takes
// every other event and alone pumps the window system.
constexpr Uint32 kFirstGamepadEvent = SDL_JOYAXISMOTION;
// The gamepad range ends just below the touch events, so it spans the joystick and controller
// event types SDL numbers between them.
constexpr Uint32 kLastGamepadEvent = SDL_FINGERDOWN - 1;

// Takes one event from below the gamepad range or, if none waits there, from above it; gamepad
// events stay queued for their thread.
bool TakeWindowEvent(SDL_Event* e) {
  return SDL_PeepEvents(e, 1, SDL_GETEVENT, SDL_FIRSTEVENT, kFirstGamepadEvent - 1) == 1 ||
         SDL_PeepEvents(e, 1, SDL_GETEVENT, kLastGamepadEvent + 1, SDL_LASTEVENT) == 1;
}

bool IsDefault(int coordinate) { return coordinate == NativeWindow::kDefaultPosition; }

// Maps by physical key position, so the result does not depend on the keyboard layout; keys with
// no entry give 0.
std::uint32_t VirtualKeyOfScancode(int scancode) {
  if (scancode >= SDL_SCANCODE_F1 && scancode <= SDL_SCANCODE_F12) {
    // F-keys are contiguous in both code sets: F5 is F1 + 4, giving 0x70 + 4 = 0x74.
    return vk::kF1 + static_cast<std::uint32_t>(scancode - SDL_SCANCODE_F1);
  }
  if (scancode >= SDL_SCANCODE_F13 && scancode <= SDL_SCANCODE_F24) {
    // F13 to F24 follow F12 in the virtual codes: F13 gives 0x70 + 12 = 0x7C.
    return vk::kF1 + 12 + static_cast<std::uint32_t>(scancode - SDL_SCANCODE_F13);
  }
  if (scancode >= SDL_SCANCODE_KP_1 && scancode <= SDL_SCANCODE_KP_9) {
    // SDL numbers KP_0 after KP_9, so only 1 to 9 form a run; KP_3 gives 0x60 + 1 + 2 = 0x63, and
    // KP_0 has its own case below.
    return vk::kNumpad0 + 1 + static_cast<std::uint32_t>(scancode - SDL_SCANCODE_KP_1);
  }
  switch (scancode) {
    case SDL_SCANCODE_BACKSPACE: return vk::kBack;
    case SDL_SCANCODE_TAB: return vk::kTab;
    case SDL_SCANCODE_RETURN:
    // Keypad Enter shares Return's code, so a hotkey on Return fires on either key.
    case SDL_SCANCODE_KP_ENTER: return vk::kReturn;
    case SDL_SCANCODE_LSHIFT:
    // Left and right modifiers share one code each, so hotkeys cannot tell the sides apart.
    case SDL_SCANCODE_RSHIFT: return vk::kShift;
    case SDL_SCANCODE_LCTRL:
    case SDL_SCANCODE_RCTRL: return vk::kControl;
    case SDL_SCANCODE_LALT:
    case SDL_SCANCODE_RALT: return vk::kMenu;
    case SDL_SCANCODE_PAUSE: return vk::kPause;
    case SDL_SCANCODE_CAPSLOCK: return vk::kCapital;
    case SDL_SCANCODE_ESCAPE: return vk::kEscape;
    case SDL_SCANCODE_SPACE: return vk::kSpace;
    case SDL_SCANCODE_PAGEUP: return vk::kPrior;
    case SDL_SCANCODE_PAGEDOWN: return vk::kNext;
    case SDL_SCANCODE_END: return vk::kEnd;
    case SDL_SCANCODE_HOME: return vk::kHome;
    case SDL_SCANCODE_LEFT: return vk::kLeft;
    case SDL_SCANCODE_UP: return vk::kUp;
    case SDL_SCANCODE_RIGHT: return vk::kRight;
    case SDL_SCANCODE_DOWN: return vk::kDown;
    case SDL_SCANCODE_PRINTSCREEN: return vk::kSnapshot;
    case SDL_SCANCODE_INSERT: return vk::kInsert;
    case SDL_SCANCODE_DELETE: return vk::kDelete;
    case SDL_SCANCODE_KP_0: return vk::kNumpad0;
    case SDL_SCANCODE_KP_MULTIPLY: return vk::kMultiply;
    case SDL_SCANCODE_KP_PLUS: return vk::kAdd;
    case SDL_SCANCODE_KP_MINUS: return vk::kSubtract;
    case SDL_SCANCODE_KP_PERIOD: return vk::kDecimal;
    case SDL_SCANCODE_KP_DIVIDE: return vk::kDivide;
    case SDL_SCANCODE_NUMLOCKCLEAR: return vk::kNumLock;
    case SDL_SCANCODE_SCROLLLOCK: return vk::kScroll;
    case SDL_SCANCODE_SEMICOLON: return vk::kOem1;
    case SDL_SCANCODE_EQUALS: return vk::kOemPlus;
    case SDL_SCANCODE_COMMA: return vk::kOemComma;
    case SDL_SCANCODE_MINUS: return vk::kOemMinus;
    case SDL_SCANCODE_PERIOD: return vk::kOemPeriod;
    case SDL_SCANCODE_SLASH: return vk::kOem2;
    case SDL_SCANCODE_GRAVE: return vk::kOem3;
    case SDL_SCANCODE_LEFTBRACKET: return vk::kOem4;
    case SDL_SCANCODE_BACKSLASH: return vk::kOem5;
    case SDL_SCANCODE_RIGHTBRACKET: return vk::kOem6;
    case SDL_SCANCODE_APOSTROPHE: return vk::kOem7;
    default: return 0;
  }
}

}  // namespace

NativeWindow::~NativeWindow() { Destroy(); }

bool NativeWindow::StartVideo(std::string& error, bool* noDisplay) {
  // Cleared first, so the flag is true only on the no-display failure below.
  if (noDisplay != nullptr) *noDisplay = false;
  // Before the video start opens the display, which puts Xlib's own handler in when none is set.
  EndOnLostDisplay();
  if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
    error = SDL_GetError();
    return false;
  }
  const char* driver = SDL_GetCurrentVideoDriver();
  // A driver that draws only into memory; the driver name is matched exactly here, and against the
  // environment without regard to case.
  const bool invisible = driver != nullptr && (SDL_strcmp(driver, "offscreen") == 0 || SDL_strcmp(driver, "dummy") == 0);
  const char* asked = SDL_getenv("SDL_VIDEODRIVER");
  // SDL_VIDEODRIVER=dummy is accepted. If SDL fell back to offscreen with the variable unset, or
  // set to another driver, the start fails.
  if (invisible && (asked == nullptr || SDL_strcasecmp(asked, driver) != 0)) {
    // The subsystem is stopped again, so this failed start needs no StopVideo.
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
    error = "no display (neither DISPLAY nor WAYLAND_DISPLAY names one that can be reached)";
    if (noDisplay != nullptr) *noDisplay = true;
    return false;
  }
  return true;
}

void NativeWindow::StopVideo() { SDL_QuitSubSystem(SDL_INIT_VIDEO); }

int NativeWindow::SystemDpi() {
  float diagonal = 0.0f;
  float horizontal = 0.0f;
  float vertical = 0.0f;
  // Display 0 stands for the primary display; the negated test also rejects a NaN result. For
  // example, 95.6 rounds to 96.
  if (SDL_GetDisplayDPI(0, &diagonal, &horizontal, &vertical) != 0 || !(horizontal > 0.0f)) return 96;
  return static_cast<int>(std::lround(horizontal));
}

std::optional<WindowRect> NativeWindow::WorkArea() {
  SDL_Rect area{};
  // Usable bounds of display 0; an SDL failure gives no work area.
  if (SDL_GetDisplayUsableBounds(0, &area) != 0) return std::nullopt;
  return WindowRect{area.x, area.y, area.w, area.h};
}

std::uint32_t NativeWindow::VirtualKeyOf(int sdlKeycode, int sdlScancode) {
  // Letters follow the layout's symbol: SDLK_q is lower-case 'q', giving 'A' + 16 = 0x51, the
  // upper-case code the hotkeys use.
  if (sdlKeycode >= SDLK_a && sdlKeycode <= SDLK_z) return static_cast<std::uint32_t>('A' + (sdlKeycode - SDLK_a));
  // Digit keycodes are the characters '0' to '9', which equal virtual codes 0x30 to 0x39.
  if (sdlKeycode >= SDLK_0 && sdlKeycode <= SDLK_9) return static_cast<std::uint32_t>(sdlKeycode);
  return VirtualKeyOfScancode(sdlScancode);
}

bool NativeWindow::Create(const std::string& title, int x, int y, int width, int height, std::string& error) {
  // Calling Create again replaces the window; Destroy also ends any manager watch, so the watch
  // below starts for the new window.
  Destroy();
  // High-DPI aware: the size asked for is in pixels and the system must not stretch the window.
  Uint32 flags = SDL_WINDOW_HIDDEN | SDL_WINDOW_RESIZABLE | SDL_WINDOW_ALLOW_HIGHDPI;
  int px = IsDefault(x) ? SDL_WINDOWPOS_UNDEFINED : x;
  int py = IsDefault(y) ? SDL_WINDOWPOS_UNDEFINED : y;
  // The GPU layer draws into the window through a Vulkan surface; video drivers without Vulkan
  // (dummy, offscreen) still get a window, which the GPU layer then cannot present to.
  window_ = SDL_CreateWindow(title.c_str(), px, py, width, height, flags | SDL_WINDOW_VULKAN);
  // Retried without the Vulkan flag, for drivers that cannot make a Vulkan window.
  if (window_ == nullptr) window_ = SDL_CreateWindow(title.c_str(), px, py, width, height, flags);
  if (window_ == nullptr) {
    error = SDL_GetError();
    return false;
  }
  // The watch needs the window's system info, so it can only begin once the window exists.
  WatchManager();
  return true;
}

void NativeWindow::Destroy() {
  UnwatchManager();
  if (window_ != nullptr) {
    SDL_DestroyWindow(window_);
    window_ = nullptr;
  }
}

void NativeWindow::Show() {
  if (window_ != nullptr) SDL_ShowWindow(window_);
}

bool NativeWindow::NextEvent(WindowEvent& event) {
  SDL_Event raw;
  bool pumped = false;
  for (;;) {
    // The queue is pumped at most once per call: SDL is asked again only when the queue is empty.
    if (!TakeWindowEvent(&raw)) {
      if (pumped) return false;
      SDL_PumpEvents();
      pumped = true;
      if (!TakeWindowEvent(&raw)) return false;
    }
    // Raw window-system events are consumed here: those without manager news are dropped and the
    // loop takes the next event, so they never reach the observer.
    if (raw.type != SDL_SYSWMEVENT) break;
    // The window system's own events (see WatchManager): only those about the window's manager are
    // messages of the window.
    event = WindowEvent{};
    event.kind = ManagerNews(raw);
    if (event.kind != WindowEvent::Kind::kOther) return true;
  }
  // The observer sees every other event, including quit and events of other windows, before
  // translation.
  if (observer_) observer_(raw);
  event = WindowEvent{};
  // With no window, ours is 0 and every window or key event below comes out as kOther.
  Uint32 ours = window_ != nullptr ? SDL_GetWindowID(window_) : 0;
  switch (raw.type) {
    case SDL_QUIT:
      event.kind = WindowEvent::Kind::kQuit;
      break;
    case SDL_WINDOWEVENT:
      // Other windows' events still return true, as kOther.
      if (ours == 0 || raw.window.windowID != ours) break;
      switch (raw.window.event) {
        case SDL_WINDOWEVENT_CLOSE:
          event.kind = WindowEvent::Kind::kCloseRequest;
          break;
        case SDL_WINDOWEVENT_MINIMIZED:
          event.kind = WindowEvent::Kind::kMinimized;
          break;
        case SDL_WINDOWEVENT_TAKE_FOCUS:
          // Gives no message; kind stays kOther.
          AcceptFocusOffer(*this);
          break;
        case SDL_WINDOWEVENT_SIZE_CHANGED:
        case SDL_WINDOWEVENT_RESTORED:
        case SDL_WINDOWEVENT_MAXIMIZED:
          // Restoring and maximising report the size too, as a resize does.
          event.kind = WindowEvent::Kind::kResized;
          // The size is read back in pixels rather than taken from the event, so a restore or
          // maximise reports it too.
          ClientSize(event.width, event.height);
          break;
        default:
          break;
      }
      break;
    case SDL_MOUSEBUTTONDOWN:
      // Without a window manager nothing gives the window the keyboard on a click.
      if (ours != 0 && raw.button.windowID == ours) TakeFocusOnClick(*this);
      break;
    case SDL_KEYDOWN:
      if (ours == 0 || raw.key.windowID != ours) break;
      event.kind = WindowEvent::Kind::kKeyDown;
      event.virtualKey = VirtualKeyOf(raw.key.keysym.sym, raw.key.keysym.scancode);
      event.repeat = raw.key.repeat != 0;
      event.ctrl = (raw.key.keysym.mod & KMOD_CTRL) != 0;
      event.alt = (raw.key.keysym.mod & KMOD_ALT) != 0;
      break;
    default:
      break;
  }
  return true;
}

// The window system's own events that NextEvent would drop (see WatchManager) come for anything the
// X server tells SDL: a property of the root window or of this one changed by any program, the
// pointer moved anywhere on the screen. They end no wait: the loop would draw a frame for each.
void NativeWindow::WaitForEvent(int timeoutMs) {
  // A zero or negative timeout gives an end of now; a negative timeout is still passed on below as
  // an unlimited wait.
  const Uint64 end = SDL_GetTicks64() + static_cast<Uint64>(timeoutMs > 0 ? timeoutMs : 0);
  for (;;) {
    const Uint64 now = SDL_GetTicks64();
    // The time left is recomputed each round. With 100 ms asked and 30 ms spent dropping noise,
    // the next wait gets 70.
    const int left = timeoutMs < 0 ? timeoutMs : now >= end ? 0 : static_cast<int>(end - now);
    // The wait ends when the timeout expires, when something other than noise waits, or after a
    // final round with no time left; timeoutMs 0 polls once.
    if (SDL_WaitEventTimeout(nullptr, left) == 0 || !DropRawNoise() || left == 0) return;
  }
}

bool NativeWindow::DropRawNoise() {
  // Any event other than raw window-system ones ends the wait at once, gamepad events included, as
  // does not watching at all.
  if (!watchesManager_ || SDL_HasEvents(SDL_FIRSTEVENT, SDL_SYSWMEVENT - 1) ||
      SDL_HasEvents(SDL_SYSWMEVENT + 1, SDL_LASTEVENT)) {
    return false;
  }
  // Only this thread queues them: the ones looked at are the ones taken.
  SDL_Event pending[32];
  for (;;) {
    // Peeks at up to 32 at a time without removing them. A count of -1 (an SDL error) is also
    // treated as done.
    const int count = SDL_PeepEvents(pending, 32, SDL_PEEKEVENT, SDL_SYSWMEVENT, SDL_SYSWMEVENT);
    if (count <= 0) return true;
    for (int i = 0; i < count; ++i) {
      // One event with manager news leaves the whole batch queued for NextEvent to report.
      if (ManagerNews(pending[i]) != WindowEvent::Kind::kOther) return false;
    }
    // Removes exactly the batch inspected, then looks for more.
    SDL_PeepEvents(pending, count, SDL_GETEVENT, SDL_SYSWMEVENT, SDL_SYSWMEVENT);
  }
}

void NativeWindow::ClientSize(int& width, int& height) const {
  width = 0;
  height = 0;
  // Pixels, which on a high-DPI display can exceed the size Bounds reports in SDL's window units.
  if (window_ != nullptr) SDL_GetWindowSizeInPixels(window_, &width, &height);
}

WindowRect NativeWindow::Bounds() const {
  WindowRect bounds;
  if (window_ == nullptr) return bounds;
  SDL_GetWindowPosition(window_, &bounds.x, &bounds.y);
  SDL_GetWindowSize(window_, &bounds.width, &bounds.height);
  return bounds;
}

bool NativeWindow::Frame(WindowFrame& frame) const {
  frame = WindowFrame{};
  if (window_ == nullptr) return false;
  // SDL fails when the window system cannot tell; all-zero borders also count as no frame.
  return SDL_GetWindowBordersSize(window_, &frame.top, &frame.left, &frame.bottom, &frame.right) == 0 &&
         frame.top + frame.left + frame.bottom + frame.right > 0;
}

bool NativeWindow::Maximized() const {
  return window_ != nullptr && (SDL_GetWindowFlags(window_) & SDL_WINDOW_MAXIMIZED) != 0;
}

bool NativeWindow::Minimized() const {
  return window_ != nullptr && (SDL_GetWindowFlags(window_) & SDL_WINDOW_MINIMIZED) != 0;
}

std::optional<WindowRect> NativeWindow::DisplayBounds() const {
  if (window_ == nullptr) return std::nullopt;
  int display = SDL_GetWindowDisplayIndex(window_);
  SDL_Rect area{};
  // An index below 0 means SDL could not place the window on a display.
  if (display < 0 || SDL_GetDisplayBounds(display, &area) != 0) return std::nullopt;
  return WindowRect{area.x, area.y, area.w, area.h};
}

void NativeWindow::SetBorderless(bool borderless) {
  if (window_ == nullptr) return;
  // A borderless window is also made fixed in size; restoring the border makes it resizable again.
  SDL_SetWindowBordered(window_, borderless ? SDL_FALSE : SDL_TRUE);
  SDL_SetWindowResizable(window_, borderless ? SDL_FALSE : SDL_TRUE);
}

void NativeWindow::SetBounds(const WindowRect& bounds) {
  if (window_ == nullptr) return;
  SDL_SetWindowPosition(window_, bounds.x, bounds.y);
  SDL_SetWindowSize(window_, bounds.width, bounds.height);
}

void NativeWindow::SetFullscreen(bool on) {
  // Desktop full screen keeps the display's mode and covers it with the window.
  if (window_ != nullptr) SDL_SetWindowFullscreen(window_, on ? SDL_WINDOW_FULLSCREEN_DESKTOP : 0);
}

void NativeWindow::SetIcon(const std::uint32_t* pixels, int size) {
  if (window_ == nullptr || pixels == nullptr || size <= 0) return;
  // The surface wraps the caller's pixels, 4 bytes per pixel per row, in the 0xAARRGGBB order the
  // header gives.
  SDL_Surface* icon = SDL_CreateRGBSurfaceWithFormatFrom(const_cast<std::uint32_t*>(pixels), size, size, 32, size * 4,
                                                         SDL_PIXELFORMAT_ARGB8888);
  if (icon == nullptr) return;
  SDL_SetWindowIcon(window_, icon);
  // The surface is freed as soon as SDL has been given the icon.
  SDL_FreeSurface(icon);
}

void NativeWindow::Maximize() {
  if (window_ != nullptr) SDL_MaximizeWindow(window_);
}

void NativeWindow::Restore() {
  if (window_ != nullptr) SDL_RestoreWindow(window_);
}

void NativeWindow::Raise() {
  if (window_ != nullptr) SDL_RaiseWindow(window_);
}

// Neither caption setter touches the window; both report false.
bool NativeWindow::SetDarkCaption(bool) { return false; }

bool NativeWindow::SetCaptionColour(std::uint32_t) { return false; }

}  // namespace orvane::platform
