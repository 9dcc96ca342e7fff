#include "platform/app_window.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#include <spdlog/spdlog.h>

// Last: Xlib's macros (None, Status, Bool) would otherwise rename names in the headers above.
#include <SDL.h>
#include <SDL_syswm.h>
#include <X11/Xlib.h>

namespace orvane::platform {

namespace {

// The process that set the handler. A process forked from it keeps the handler: SDL shows its
// message boxes in such a process, with a connection of its own, and waits for it to end.
std::atomic<pid_t> g_client{0};

// What the client still does before it ends on a lost connection, and the thread it belongs to:
// the work uses what that thread alone uses (the client's settings), so another thread that meets
// the loss leaves it undone rather than race that thread.
std::mutex g_lastWorkLock;
std::function<void()> g_lastWork;
std::thread::id g_lastWorkThread;

// Xlib calls this when its connection to the X server breaks: the server ended (the user logged
// out, it crashed) or it cut this client off. Xlib's own handler would then call exit(), which runs
// the process's static destructors (the log's among them) while the engine's reader, the decoders
// and the other threads still run and use them: the client then crashed, or could wait for ever.
// Nothing more can be shown anyway, so the process ends here without them. Its engine and browsers
// were started to be killed when it ends.
int EndProcess(Display* display) {
  // In a forked process (a message box's) the client itself goes on: nothing is said for it, and
  // the log's lock may have been held by one of the client's other threads at the fork, which the
  // forked process does not have, so it would wait for it for ever (and the client with it).
  if (getpid() != g_client.load()) _exit(1);
  const char* name = display != nullptr ? DisplayString(display) : nullptr;
  spdlog::error("The connection to the X server {} was lost; Quillon ends", name != nullptr ? name : "");
  spdlog::default_logger_raw()->flush();
  std::fprintf(stderr, "Quillon: the connection to the X server %s was lost\n", name != nullptr ? name : "");
  std::fflush(stderr);
  std::function<void()> work;
  {
    const std::lock_guard<std::mutex> lock(g_lastWorkLock);
    if (g_lastWorkThread == std::this_thread::get_id()) work = std::exchange(g_lastWork, nullptr);
  }
  if (work) {
    work();
    spdlog::default_logger_raw()->flush();
  }
  _exit(1);
}

}  // namespace

void NativeWindow::SetLastWorkOnLostDisplay(std::function<void()> work) {
  const std::lock_guard<std::mutex> lock(g_lastWorkLock);
  g_lastWork = std::move(work);
  g_lastWorkThread = std::this_thread::get_id();
}

void NativeWindow::EndOnLostDisplay() {
  g_client.store(getpid());
  XSetIOErrorHandler(EndProcess);
}

namespace {

bool X11Of(SDL_Window* window, SDL_SysWMinfo& info) {
  SDL_VERSION(&info.version);
  return window != nullptr && SDL_GetWindowWMInfo(window, &info) == SDL_TRUE && info.subsystem == SDL_SYSWM_X11;
}

}  // namespace

void NativeWindow::WatchManager() {
  SDL_SysWMinfo info;
  if (watchesManager_ || !X11Of(window_, info)) return;
  // SDL hears the window's own property and structure changes; the work area is the root window's.
  Display* display = info.info.x11.display;
  const Window root = DefaultRootWindow(display);
  XWindowAttributes attributes{};
  if (XGetWindowAttributes(display, root, &attributes) != 0 && (attributes.your_event_mask & PropertyChangeMask) == 0) {
    XSelectInput(display, root, attributes.your_event_mask | PropertyChangeMask);
  }
  SDL_EventState(SDL_SYSWMEVENT, SDL_ENABLE);
  watchesManager_ = true;
}

void NativeWindow::UnwatchManager() {
  if (!watchesManager_) return;
  SDL_EventState(SDL_SYSWMEVENT, SDL_IGNORE);
  watchesManager_ = false;
}

// Told by the X server as it happens, so that nothing has to be asked of it while the window waits
// for its manager: a manager puts the window into its frame (ReparentNotify) or says it manages it
// (WM_STATE), tells its frame (_NET_FRAME_EXTENTS) and names the work area (_NET_WORKAREA).
WindowEvent::Kind NativeWindow::ManagerNews(const SDL_Event& raw) const {
  SDL_SysWMinfo info;
  if (raw.type != SDL_SYSWMEVENT || raw.syswm.msg == nullptr || raw.syswm.msg->subsystem != SDL_SYSWM_X11 ||
      !X11Of(window_, info)) {
    return WindowEvent::Kind::kOther;
  }
  Display* display = info.info.x11.display;
  const Window ours = info.info.x11.window;
  const XEvent& x = raw.syswm.msg->msg.x11.event;
  if (x.type == ReparentNotify && x.xreparent.window == ours && x.xreparent.parent != DefaultRootWindow(display)) {
    return WindowEvent::Kind::kManaged;
  }
  if (x.type != PropertyNotify) return WindowEvent::Kind::kOther;
  // Xlib keeps the atoms it has interned: a round trip only the first time.
  if (x.xproperty.window == ours && x.xproperty.state == PropertyNewValue &&
      x.xproperty.atom == XInternAtom(display, "WM_STATE", False)) {
    return WindowEvent::Kind::kManaged;
  }
  if ((x.xproperty.window == ours && x.xproperty.atom == XInternAtom(display, "_NET_FRAME_EXTENTS", False)) ||
      (x.xproperty.window == DefaultRootWindow(display) &&
       x.xproperty.atom == XInternAtom(display, "_NET_WORKAREA", False))) {
    return WindowEvent::Kind::kFrameChanged;
  }
  return WindowEvent::Kind::kOther;
}

}  // namespace orvane::platform
