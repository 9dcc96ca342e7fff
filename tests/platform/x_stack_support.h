// What the X server says about the windows on it, for the tests of the browser's window: the
// stacking order of the top-level windows (read from the server, bottom to top), which process owns
// a window, where a window lies on the screen and inside which window, the windows a window manager
// manages, the keyboard focus, a click and a key press as the user's (through the XTEST extension),
// the close and move requests a window manager takes, how light the screen is in a rectangle, and a
// small window manager (openbox) of the test's own, a minimal one that only takes windows in, and a panel along the screen's lower edge.
#pragma once

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_end.h"

namespace xtest {

// Waits for `done` to hold, looking every 10 ms, at most `timeoutMs`; whether it held.
inline bool WaitUntil(const std::function<bool()>& done, int timeoutMs = 20000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

class XServerProbe {
 public:
  // Windows come and go between two requests: an error about one that went is no failure here.
  XServerProbe() : display_(XOpenDisplay(nullptr)) {
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  }
  ~XServerProbe() {
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  XServerProbe(const XServerProbe&) = delete;
  XServerProbe& operator=(const XServerProbe&) = delete;
  bool Open() const { return display_ != nullptr; }
  Display* display() const { return display_; }

  // The root's children that are shown, bottom to top, each with the process that owns it (the
  // window itself, or the window a window manager's frame holds): 0 when none says.
  struct TopLevel {
    Window window;
    long pid;
  };
  std::vector<TopLevel> Stack() const {
    std::vector<TopLevel> out;
    for (Window top : Children(DefaultRootWindow(display_))) {
      XWindowAttributes attributes{};
      if (XGetWindowAttributes(display_, top, &attributes) == 0 || attributes.map_state != IsViewable) continue;
      if (attributes.width <= 10 && attributes.height <= 10) continue;  // helper windows of toolkits
      long pid = Pid(top);
      for (Window inner : Children(top)) {
        if (pid == 0) pid = Pid(inner);
      }
      out.push_back({top, pid});
    }
    return out;
  }
  long TopmostPid() const {
    auto stack = Stack();
    return stack.empty() ? 0 : stack.back().pid;
  }
  std::string Describe() const {
    std::string out;
    for (const auto& entry : Stack()) out += std::to_string(entry.window) + ":" + std::to_string(entry.pid) + " ";
    return out;
  }

  // The windows (with _NET_WM_PID) of `pid` that are shown: top-level ones, ones a window
  // manager's frame holds, and ones inside another program's window.
  std::vector<Window> WindowsOf(long pid) const {
    std::vector<Window> out;
    for (const auto& entry : Stack()) CollectWindowsOf(entry.window, pid, 0, out);
    return out;
  }

  // The shown override-redirect windows on the root (menus, drop-down lists, pickers) of `pid`.
  std::vector<Window> PopupsOf(long pid) const {
    std::vector<Window> out;
    for (Window top : Children(DefaultRootWindow(display_))) {
      XWindowAttributes attributes{};
      if (XGetWindowAttributes(display_, top, &attributes) == 0 || attributes.map_state != IsViewable ||
          attributes.override_redirect == False || (attributes.width <= 10 && attributes.height <= 10)) {
        continue;
      }
      if (Pid(top) == pid) out.push_back(top);
    }
    return out;
  }

  // The process that says it owns `window` (_NET_WM_PID), 0 when none says.
  long OwnerOf(Window window) const { return Pid(window); }

  // The windows a window manager manages (_NET_CLIENT_LIST); empty without one.
  std::vector<Window> ManagedWindows() const {
    std::vector<Window> out;
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display_, DefaultRootWindow(display_), XInternAtom(display_, "_NET_CLIENT_LIST", False), 0,
                           1024, False, XA_WINDOW, &type, &format, &items, &after, &data) == Success &&
        type == XA_WINDOW && format == 32 && data != nullptr) {
      const auto* list = reinterpret_cast<const unsigned long*>(data);
      out.assign(list, list + items);
    }
    if (data != nullptr) XFree(data);
    return out;
  }

  struct Rect {
    int x = 0, y = 0, width = 0, height = 0;
    bool operator==(const Rect&) const = default;
  };
  // Where `window` lies on the screen; all zero when it does not exist.
  Rect ScreenRect(Window window) const {
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(display_, window, &attributes) == 0) return {};
    Rect out{0, 0, attributes.width, attributes.height};
    Window child = 0;
    XTranslateCoordinates(display_, window, DefaultRootWindow(display_), 0, 0, &out.x, &out.y, &child);
    return out;
  }
  bool Viewable(Window window) const {
    XWindowAttributes attributes{};
    return XGetWindowAttributes(display_, window, &attributes) != 0 && attributes.map_state == IsViewable;
  }
  // Whether `window` lies inside `ancestor` (or is it).
  bool Inside(Window window, Window ancestor) const {
    for (int depth = 0; depth < 32 && window != 0; ++depth) {
      if (window == ancestor) return true;
      Window root = 0, parent = 0;
      Window* list = nullptr;
      unsigned count = 0;
      if (XQueryTree(display_, window, &root, &parent, &list, &count) == 0) return false;
      if (list != nullptr) XFree(list);
      window = parent;
    }
    return false;
  }
  Window Focus() const {
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(display_, &focus, &revert);
    return focus;
  }
  std::string ClassOf(Window window) const {
    XClassHint hint{};
    if (XGetClassHint(display_, window, &hint) == 0) return "";
    std::string out = std::string(hint.res_name != nullptr ? hint.res_name : "") + "/" +
                      (hint.res_class != nullptr ? hint.res_class : "");
    if (hint.res_name != nullptr) XFree(hint.res_name);
    if (hint.res_class != nullptr) XFree(hint.res_class);
    return out;
  }
  // The window's title (_NET_WM_NAME), empty for none.
  std::string Title(Window window) const {
    std::string out;
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display_, window, XInternAtom(display_, "_NET_WM_NAME", False), 0, 1024, False,
                           AnyPropertyType, &type, &format, &items, &after, &data) == Success &&
        format == 8 && data != nullptr) {
      out.assign(reinterpret_cast<const char*>(data), items);
    }
    if (data != nullptr) XFree(data);
    return out;
  }
  // The pixels of the window's _NET_WM_ICON (width, height and ARGB pixels), empty for none.
  std::vector<unsigned long> Icon(Window window) const {
    std::vector<unsigned long> out;
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display_, window, XInternAtom(display_, "_NET_WM_ICON", False), 0, 1 << 20, False,
                           XA_CARDINAL, &type, &format, &items, &after, &data) == Success &&
        type == XA_CARDINAL && format == 32 && data != nullptr) {
      const auto* values = reinterpret_cast<const unsigned long*>(data);
      out.assign(values, values + items);
    }
    if (data != nullptr) XFree(data);
    return out;
  }

  // What a pager sends to move a managed window's frame to (x, y), and to give the window a new
  // size when `width` and `height` are not 0.
  void RequestMove(Window window, int x, int y, int width = 0, int height = 0) const {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display_, "_NET_MOVERESIZE_WINDOW", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = (1 << 8) | (1 << 9) | (width > 0 ? 3 << 10 : 0) | (2 << 12) | NorthWestGravity;
    event.xclient.data.l[1] = x;
    event.xclient.data.l[2] = y;
    event.xclient.data.l[3] = width;
    event.xclient.data.l[4] = height;
    XSendEvent(display_, DefaultRootWindow(display_), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
    XSync(display_, False);
  }
  // What a window manager does on a double click on the title bar: maximise, or restore.
  void RequestMaximized(Window window, bool on) const {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display_, "_NET_WM_STATE", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = on ? 1 : 0;
    event.xclient.data.l[1] = static_cast<long>(XInternAtom(display_, "_NET_WM_STATE_MAXIMIZED_VERT", False));
    event.xclient.data.l[2] = static_cast<long>(XInternAtom(display_, "_NET_WM_STATE_MAXIMIZED_HORZ", False));
    event.xclient.data.l[3] = 1;
    XSendEvent(display_, DefaultRootWindow(display_), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
    XSync(display_, False);
  }
  // Whether the window manager says `window` is maximised both ways.
  bool Maximized(Window window) const {
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    int found = 0;
    if (XGetWindowProperty(display_, window, XInternAtom(display_, "_NET_WM_STATE", False), 0, 64, False, XA_ATOM,
                           &type, &format, &items, &after, &data) == Success &&
        type == XA_ATOM && format == 32 && data != nullptr) {
      const auto* atoms = reinterpret_cast<const unsigned long*>(data);
      for (unsigned long i = 0; i < items; ++i) {
        if (atoms[i] == XInternAtom(display_, "_NET_WM_STATE_MAXIMIZED_VERT", False)) found |= 1;
        if (atoms[i] == XInternAtom(display_, "_NET_WM_STATE_MAXIMIZED_HORZ", False)) found |= 2;
      }
    }
    if (data != nullptr) XFree(data);
    return found == 3;
  }
  // What `xdotool windowclose` does: the window is destroyed, its program not asked.
  void Destroy(Window window) const {
    XDestroyWindow(display_, window);
    XSync(display_, False);
  }
  // A press and release of `key` where the keyboard focus is.
  void PressKey(KeySym key) const {
    const KeyCode code = XKeysymToKeycode(display_, key);
    XTestFakeKeyEvent(display_, code, True, CurrentTime);
    XTestFakeKeyEvent(display_, code, False, CurrentTime);
    XSync(display_, False);
  }

  // A press and release of the first button at (x, y) on the screen.
  void Click(int x, int y) const {
    XTestFakeMotionEvent(display_, -1, x, y, CurrentTime);
    XSync(display_, False);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the motion reaches the window first
    XTestFakeButtonEvent(display_, 1, True, CurrentTime);
    XTestFakeButtonEvent(display_, 1, False, CurrentTime);
    XSync(display_, False);
  }

  // What a window manager sends when the user clicks a window's close box.
  void RequestClose(Window window) const {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display_, window, False, NoEventMask, &event);
    XSync(display_, False);
  }

  bool WindowManagerRuns() const { return WindowManagerCheck() != 0; }
  // The window a window manager names itself by (each run of one makes its own); 0: none.
  Window WindowManagerCheck() const {
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    Atom check = XInternAtom(display_, "_NET_SUPPORTING_WM_CHECK", False);
    Window found = 0;
    if (XGetWindowProperty(display_, DefaultRootWindow(display_), check, 0, 1, False, XA_WINDOW, &type, &format,
                           &items, &after, &data) == Success &&
        items == 1 && data != nullptr) {
      found = static_cast<Window>(*reinterpret_cast<unsigned long*>(data));
    }
    if (data != nullptr) XFree(data);
    return found;
  }

  // The mean brightness (0-255, luma weights) of the screen's pixels in the rectangle; -1 when it
  // cannot be read.
  double MeanBrightness(int x, int y, int width, int height) const {
    // Only the part on the screen can be read.
    const int screenWidth = DisplayWidth(display_, DefaultScreen(display_));
    const int screenHeight = DisplayHeight(display_, DefaultScreen(display_));
    width = std::min(x + width, screenWidth) - std::max(x, 0);
    height = std::min(y + height, screenHeight) - std::max(y, 0);
    x = std::max(x, 0);
    y = std::max(y, 0);
    if (width <= 0 || height <= 0) return -1;
    XImage* image = XGetImage(display_, DefaultRootWindow(display_), x, y, static_cast<unsigned>(width),
                              static_cast<unsigned>(height), AllPlanes, ZPixmap);
    if (image == nullptr) return -1;
    double sum = 0;
    long count = 0;
    const bool direct = image->bits_per_pixel == 32 && image->byte_order == LSBFirst;
    for (int row = 0; row < height; row += 2) {
      for (int column = 0; column < width; column += 2) {
        const unsigned long pixel =
            direct ? *reinterpret_cast<const std::uint32_t*>(image->data + row * image->bytes_per_line + 4 * column)
                   : XGetPixel(image, column, row);
        sum += 0.299 * ((pixel >> 16) & 0xFF) + 0.587 * ((pixel >> 8) & 0xFF) + 0.114 * (pixel & 0xFF);
        ++count;
      }
    }
    XDestroyImage(image);
    return count > 0 ? sum / static_cast<double>(count) : -1;
  }

  // The screen's pixels in the rectangle, as a PNG file.
  bool SavePng(const std::string& path, int x, int y, int width, int height) const {
    XImage* image = XGetImage(display_, DefaultRootWindow(display_), x, y, static_cast<unsigned>(width),
                              static_cast<unsigned>(height), AllPlanes, ZPixmap);
    if (image == nullptr) return false;
    std::string raw;
    for (int row = 0; row < height; ++row) {
      raw.push_back('\0');
      for (int column = 0; column < width; ++column) {
        unsigned long pixel = XGetPixel(image, column, row);
        raw.push_back(static_cast<char>((pixel >> 16) & 0xFF));
        raw.push_back(static_cast<char>((pixel >> 8) & 0xFF));
        raw.push_back(static_cast<char>(pixel & 0xFF));
      }
    }
    XDestroyImage(image);
    uLongf packedSize = compressBound(raw.size());
    std::string packed(packedSize, '\0');
    compress(reinterpret_cast<Bytef*>(packed.data()), &packedSize, reinterpret_cast<const Bytef*>(raw.data()),
             raw.size());
    packed.resize(packedSize);
    auto be32 = [](std::uint32_t v) {
      return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                         static_cast<char>(v)};
    };
    auto chunk = [&](const std::string& type, const std::string& body) {
      std::string both = type + body;
      return be32(static_cast<std::uint32_t>(body.size())) + both +
             be32(static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(both.data()), both.size())));
    };
    std::string header = be32(static_cast<std::uint32_t>(width)) + be32(static_cast<std::uint32_t>(height));
    header += std::string{8, 2, 0, 0, 0};
    std::ofstream out(path, std::ios::binary);
    out << std::string("\x89PNG\r\n\x1a\n", 8) << chunk("IHDR", header) << chunk("IDAT", packed) << chunk("IEND", "");
    return static_cast<bool>(out);
  }

 private:
  std::vector<Window> Children(Window window) const {
    Window root = 0, parent = 0;
    Window* list = nullptr;
    unsigned count = 0;
    std::vector<Window> out;
    if (XQueryTree(display_, window, &root, &parent, &list, &count) != 0) {
      out.assign(list, list + count);
      if (list != nullptr) XFree(list);
    }
    return out;
  }
  void CollectWindowsOf(Window window, long pid, int depth, std::vector<Window>& out) const {
    if (Pid(window) == pid && Viewable(window)) out.push_back(window);
    if (depth >= 3) return;
    for (Window inner : Children(window)) CollectWindowsOf(inner, pid, depth + 1, out);
  }
  long Pid(Window window) const {
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    long pid = 0;
    Atom atom = XInternAtom(display_, "_NET_WM_PID", False);
    if (XGetWindowProperty(display_, window, atom, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after, &data) ==
            Success &&
        items == 1 && format == 32 && data != nullptr) {
      pid = *reinterpret_cast<long*>(data);
    }
    if (data != nullptr) XFree(data);
    return pid;
  }

  Display* display_;
};

// openbox on the test's X server while this lives; Running() says whether it manages windows yet.
// Replacing: in place of the window manager that runs (as a restart of the desktop's does).
class WindowManager {
 public:
  enum Start { kFirst, kReplacing };
  explicit WindowManager(Start start = kFirst) {
    XServerProbe probe;
    const Window before = probe.Open() ? probe.WindowManagerCheck() : 0;
    pid_ = fork();
    if (pid_ == 0) {
      if (start == kReplacing) {
        execlp("openbox", "openbox", "--sm-disable", "--replace", static_cast<char*>(nullptr));
      } else {
        execlp("openbox", "openbox", "--sm-disable", static_cast<char*>(nullptr));
      }
      _exit(127);
    }
    for (int i = 0; i < 200 && probe.Open() && !running_; ++i) {
      const Window check = probe.WindowManagerCheck();
      running_ = check != 0 && check != before;
      if (!running_) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~WindowManager() { testsupport::EndChild(pid_); }
  WindowManager(const WindowManager&) = delete;
  WindowManager& operator=(const WindowManager&) = delete;
  bool Running() const { return running_; }

 private:
  pid_t pid_ = -1;
  bool running_ = false;
};

// The browser processes whose parent is `parent` (children of any of its threads).
inline std::vector<int> BrowserChildren(int parent) {
  std::vector<int> out;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(parent) + "/task", error)) {
    std::ifstream list(task.path() / "children");
    int pid = 0;
    while (list >> pid) {
      std::ifstream commFile("/proc/" + std::to_string(pid) + "/comm");
      std::string comm;
      std::getline(commFile, comm);
      if (comm.find("chrom") != std::string::npos) out.push_back(pid);
    }
  }
  return out;
}

// The least a window manager can be (while it lives): it holds the right to manage the screen's
// windows, says it manages a window (WM_STATE) and moves it as the user's drag would, but frames no
// window and never tells a frame.
class MinimalManager {
 public:
  MinimalManager() : display_(XOpenDisplay(nullptr)) {
    if (display_ != nullptr) XSelectInput(display_, DefaultRootWindow(display_), SubstructureRedirectMask);
  }
  ~MinimalManager() {
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  MinimalManager(const MinimalManager&) = delete;
  MinimalManager& operator=(const MinimalManager&) = delete;
  bool Running() const { return display_ != nullptr; }
  // Takes `window` in and moves it to (x, y) for the user.
  void TakeAndMove(Window window, int x, int y) {
    const Atom wmState = XInternAtom(display_, "WM_STATE", False);
    const long state[2] = {1, 0};  // NormalState, no icon window
    XChangeProperty(display_, window, wmState, wmState, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(state), 2);
    XMoveWindow(display_, window, x, y);
    XSync(display_, False);
  }

 private:
  Display* display_;
};

// A panel (a dock) along the lower edge of a screen `screenWidth` x `screenHeight`, `height` high,
// that keeps that strip for itself (its strut): the work area a window manager names leaves it out.
// Made and shown on `display`, which it lives with.
inline Window MakeBottomPanel(Display* display, int screenWidth, int screenHeight, int height) {
  const Window panel =
      XCreateSimpleWindow(display, DefaultRootWindow(display), 0, screenHeight - height, screenWidth, height, 0, 0, 0);
  const Atom dock = XInternAtom(display, "_NET_WM_WINDOW_TYPE_DOCK", False);
  XChangeProperty(display, panel, XInternAtom(display, "_NET_WM_WINDOW_TYPE", False), XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&dock), 1);
  long strut[12] = {0, 0, 0, height, 0, 0, 0, 0, 0, 0, 0, screenWidth - 1};  // the bottom, across the screen
  XChangeProperty(display, panel, XInternAtom(display, "_NET_WM_STRUT_PARTIAL", False), XA_CARDINAL, 32,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(strut), 12);
  XMapWindow(display, panel);
  XSync(display, False);
  return panel;
}

}  // namespace xtest
