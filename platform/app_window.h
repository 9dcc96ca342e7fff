#pragma once

// A top-level window over SDL's video layer, in the terms the client's main window works with:
// sizes and positions in pixels, keys as the virtual-key codes the hotkeys are stored in, and the
// window's messages as plain WindowEvent records. Main thread only.
//
// Tests and headless machines run this with SDL_VIDEODRIVER=dummy (or offscreen): the window then
// exists only inside SDL, on a single 1024 x 768 display.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

struct SDL_Window;
union SDL_Event;

namespace orvane::platform {

// Virtual-key codes the client's hotkeys are written in (the classic PC keyboard codes).
namespace vk {
constexpr std::uint32_t kBack = 0x08, kTab = 0x09, kReturn = 0x0D, kShift = 0x10, kControl = 0x11, kMenu = 0x12,
                        kPause = 0x13, kCapital = 0x14, kEscape = 0x1B, kSpace = 0x20, kPrior = 0x21,
                        kNext = 0x22, kEnd = 0x23, kHome = 0x24, kLeft = 0x25, kUp = 0x26, kRight = 0x27,
                        kDown = 0x28, kSnapshot = 0x2C, kInsert = 0x2D, kDelete = 0x2E, kNumpad0 = 0x60,
                        kMultiply = 0x6A, kAdd = 0x6B, kSubtract = 0x6D, kDecimal = 0x6E, kDivide = 0x6F,
                        kF1 = 0x70, kF4 = 0x73, kNumLock = 0x90, kScroll = 0x91, kOem1 = 0xBA, kOemPlus = 0xBB,
                        kOemComma = 0xBC, kOemMinus = 0xBD, kOemPeriod = 0xBE, kOem2 = 0xBF, kOem3 = 0xC0,
                        kOem4 = 0xDB, kOem5 = 0xDC, kOem6 = 0xDD, kOem7 = 0xDE;
}  // namespace vk

struct WindowRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool operator==(const WindowRect&) const = default;
};

// The widths of a window manager's frame around a window's client area.
struct WindowFrame {
  int top = 0;
  int left = 0;
  int bottom = 0;
  int right = 0;
};

// Once shown, a window manager's frame adds to a window: when the framed window would reach past
// the work area (too large for it, or where it lies), the client area's place and size that make it
// fit, centred (never larger than the client area it has); nothing when it lies within it or the
// frame is not known.
std::optional<WindowRect> FitFramedWindow(const WindowRect& client, const WindowFrame& frame,
                                          std::optional<WindowRect> workArea);

// One message for the client's window (or, for kQuit, for the whole program).
struct WindowEvent {
  enum class Kind {
    kOther,         // nothing the main window acts on
    kQuit,          // the program is asked to end (last window gone, SIGINT or SIGTERM)
    kCloseRequest,  // the close box, Alt+F4 through the window manager, or the like
    kResized,       // new client size in width and height (also after a restore or maximise)
    kMinimized,
    kKeyDown,
    kManaged,       // a window manager has taken the window in (into a frame of its own, or as one it manages)
    kFrameChanged,  // the window manager's frame around the window, or the work area it names, changed
  };
  Kind kind = Kind::kOther;
  int width = 0;
  int height = 0;
  std::uint32_t virtualKey = 0;  // 0 for keys without a code
  bool repeat = false;           // key held down: the system repeats it
  bool ctrl = false;
  bool alt = false;
};

class NativeWindow {
 public:
  // Passed as x or y: the system places the window.
  static constexpr int kDefaultPosition = -0x7fffffff;

  NativeWindow() = default;
  ~NativeWindow();
  NativeWindow(const NativeWindow&) = delete;
  NativeWindow& operator=(const NativeWindow&) = delete;

  // The video subsystem; StartVideo is safe to call again, each start needs its StopVideo. Without
  // a display SDL would fall back to drawing into memory, where nobody sees the window: unless
  // SDL_VIDEODRIVER asks for such a driver by name, that start fails with `noDisplay` set.
  static bool StartVideo(std::string& error, bool* noDisplay = nullptr);
  static void StopVideo();
  // Dots per inch of the primary display; 96 when the display does not tell.
  static int SystemDpi();
  // The primary display's area that windows may use (without panels and docks).
  static std::optional<WindowRect> WorkArea();
  // Virtual key of an SDL key (symbol for letters and digits, position for the rest); 0 for none.
  static std::uint32_t VirtualKeyOf(int sdlKeycode, int sdlScancode);

  // Creates the window hidden, resizable, at (x, y) and width x height pixels.
  bool Create(const std::string& title, int x, int y, int width, int height, std::string& error);
  bool Created() const { return window_ != nullptr; }
  // The SDL window, for the GPU layer's swap chain; null before Create.
  SDL_Window* SdlWindow() const { return window_; }
  void Destroy();
  void Show();

  // Takes the next pending message, never blocking. Messages of other windows come out as kOther.
  bool NextEvent(WindowEvent& event);
  // Sees every message NextEvent takes, as SDL gave it, before it is translated: the path of
  // the in-stream overlay's mouse, keyboard and text input. Empty for none.
  void SetEventObserver(std::function<void(const SDL_Event&)> observer) { observer_ = std::move(observer); }
  // Waits up to `timeoutMs` until a message is pending, without taking it.
  void WaitForEvent(int timeoutMs);

  void ClientSize(int& width, int& height) const;
  WindowRect Bounds() const;
  bool Maximized() const;
  bool Minimized() const;
  // The window manager's frame around the shown window, in pixels; false when there is none or the
  // manager does not tell.
  bool Frame(WindowFrame& frame) const;
  // The full area (not only the work area) of the display the window is on.
  std::optional<WindowRect> DisplayBounds() const;

  void SetBorderless(bool borderless);
  void SetBounds(const WindowRect& bounds);
  // Full screen on the window's display as the window system gives it: under a window manager the
  // manager covers the display with the window and, on leaving, gives it back its own place, size
  // and maximised state.
  void SetFullscreen(bool on);
  // The window's icon: `size` x `size` pixels, 0xAARRGGBB, rows top to bottom.
  void SetIcon(const std::uint32_t* pixels, int size);
  void Maximize();
  void Restore();
  void Raise();
  // Title-bar theme: dark mode and the caption colour (red | green << 8 | blue << 16). The window
  // systems here leave the title bar to the window manager, so both have no effect and return false.
  bool SetDarkCaption(bool dark);
  bool SetCaptionColour(std::uint32_t colour);

  // No more news of the window's manager (kManaged, kFrameChanged) is wanted: the window system's
  // own events are no longer handed on.
  void StopManagerNews() { UnwatchManager(); }

  // Work that must still be done when the connection to the X server is lost and the process ends
  // at once (saving what the user changed): run on the thread that set it, when the loss is met
  // there, and only once. Nothing more can be shown then. An empty function clears it.
  static void SetLastWorkOnLostDisplay(std::function<void()> work);

 private:
  // Makes the loss of the connection to the X server end the process at once (see app_window_xlib.cpp).
  static void EndOnLostDisplay();
  // Has the window system hand on, as its own events, those that tell of the window's manager
  // (see ManagerNews); on window systems without them, nothing. Each watch needs its Unwatch.
  void WatchManager();
  void UnwatchManager();
  // What one of the window system's own events tells of the window's manager: kManaged,
  // kFrameChanged, or kOther for anything else.
  WindowEvent::Kind ManagerNews(const SDL_Event& raw) const;
  // Takes the window system's own events out of the queue when nothing else waits there and none of
  // them tells of the window's manager; whether it did (false: a message waits).
  bool DropRawNoise();

  SDL_Window* window_ = nullptr;
  bool watchesManager_ = false;
  std::function<void(const SDL_Event&)> observer_;
};

}  // namespace orvane::platform
