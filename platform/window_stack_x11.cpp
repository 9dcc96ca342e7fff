#include "platform/window_stack.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <SDL.h>
#include <SDL_syswm.h>

#include <algorithm>
#include <vector>

namespace orvane::platform {

namespace {

// Xlib's own handler ends the process on any error; a window of the other program can go away
// between two of our requests, so errors are swallowed while we work.
int IgnoreXError(Display*, XErrorEvent*) { return 0; }

class ErrorTrap {
 public:
  explicit ErrorTrap(Display* display) : display_(display) { previous_ = XSetErrorHandler(IgnoreXError); }
  ~ErrorTrap() {
    XSync(display_, False);
    XSetErrorHandler(previous_);
  }
  ErrorTrap(const ErrorTrap&) = delete;
  ErrorTrap& operator=(const ErrorTrap&) = delete;

 private:
  Display* display_;
  int (*previous_)(Display*, XErrorEvent*);
};

std::vector<Window> Children(Display* display, Window window, Window* parent = nullptr) {
  Window root = 0, up = 0;
  Window* list = nullptr;
  unsigned count = 0;
  std::vector<Window> out;
  if (XQueryTree(display, window, &root, &up, &list, &count) != 0) {
    out.assign(list, list + count);
    if (list != nullptr) XFree(list);
  }
  if (parent != nullptr) *parent = up;
  return out;
}

// The process that says it owns `window` (_NET_WM_PID), or 0.
long WindowPid(Display* display, Window window, Atom pidAtom) {
  Atom type = None;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  long pid = 0;
  if (XGetWindowProperty(display, window, pidAtom, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after, &data) ==
          Success &&
      type == XA_CARDINAL && format == 32 && items == 1 && data != nullptr) {
    pid = *reinterpret_cast<long*>(data);
  }
  if (data != nullptr) XFree(data);
  return pid;
}

// The child of the root window that holds `window` (the window itself, or the frame a window
// manager put around it).
Window TopLevelOf(Display* display, Window root, Window window) {
  for (int depth = 0; depth < 16; ++depth) {
    Window parent = 0;
    Children(display, window, &parent);
    if (parent == 0 || parent == root) return window;
    window = parent;
  }
  return window;
}

bool Viewable(Display* display, Window window) {
  XWindowAttributes attributes{};
  return XGetWindowAttributes(display, window, &attributes) != 0 && attributes.map_state == IsViewable;
}

bool WindowManagerRuns(Display* display, Window root) {
  Atom check = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", False);
  Atom type = None;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  bool found = XGetWindowProperty(display, root, check, 0, 1, False, XA_WINDOW, &type, &format, &items, &after,
                                  &data) == Success &&
               type == XA_WINDOW && items == 1;
  if (data != nullptr) XFree(data);
  return found;
}

}  // namespace

int RaiseProcessWindowsAbove(const NativeWindow& host, int processId) {
  SDL_Window* sdl = host.SdlWindow();
  if (sdl == nullptr || processId <= 0) return 0;
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  if (SDL_GetWindowWMInfo(sdl, &info) != SDL_TRUE || info.subsystem != SDL_SYSWM_X11) return 0;
  Display* display = info.info.x11.display;
  const Window hostWindow = info.info.x11.window;
  ErrorTrap trap(display);
  const Window root = DefaultRootWindow(display);
  const Window hostTop = TopLevelOf(display, root, hostWindow);
  const Atom pidAtom = XInternAtom(display, "_NET_WM_PID", False);

  // Bottom to top. A window manager's frame holds the browser's window one level down.
  const std::vector<Window> stack = Children(display, root);
  if (std::find(stack.begin(), stack.end(), hostTop) == stack.end()) return 0;
  bool aboveHost = false;
  struct Found {
    Window top, client;
  };
  std::vector<Found> below;
  for (Window top : stack) {
    if (top == hostTop) {
      aboveHost = true;
      continue;
    }
    if (aboveHost) continue;
    Window client = 0;
    if (WindowPid(display, top, pidAtom) == processId) {
      client = top;
    } else {
      for (Window inner : Children(display, top)) {
        if (WindowPid(display, inner, pidAtom) == processId) client = inner;
      }
    }
    if (client != 0 && Viewable(display, top)) below.push_back({top, client});
  }
  if (below.empty()) return 0;

  const bool managed = WindowManagerRuns(display, root);
  const Atom restack = XInternAtom(display, "_NET_RESTACK_WINDOW", False);
  for (const Found& window : below) {
    XSetTransientForHint(display, window.client, hostWindow);
    if (managed) {
      // Stacking is the window manager's: it is asked as a pager would ask it.
      XEvent event{};
      event.xclient.type = ClientMessage;
      event.xclient.window = window.client;
      event.xclient.message_type = restack;
      event.xclient.format = 32;
      event.xclient.data.l[0] = 2;
      event.xclient.data.l[1] = static_cast<long>(hostWindow);
      event.xclient.data.l[2] = Above;
      XSendEvent(display, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
    } else {
      XWindowChanges changes{};
      changes.sibling = hostTop;
      changes.stack_mode = Above;
      XConfigureWindow(display, window.top, CWSibling | CWStackMode, &changes);
    }
  }
  XFlush(display);
  return static_cast<int>(below.size());
}

}  // namespace orvane::platform
