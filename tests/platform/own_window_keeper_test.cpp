// ctest: LABELS display TIMEOUT 300
// The keeper of a browser's window of its own against other programs on an X server of the test's
// own, with no window manager: a program that rewrites the window's icon and title without end
// gets a bounded answer (a few puts a second, then the property is left to it, logged once) and
// the keeper stops at once while it goes on; a change the server makes just before a put back of
// the keeper's, which overwrites it, is not put back once more; a window of another program that names the browser's
// process is neither dressed nor taken for the browser's, and its end is not the browser window's.
// The window is owned by the client's and above, at a fixed size, also once its program sets those
// hints again; under a window manager it opens where its program made it, and one too large for the
// work area with the manager's frame around it is fitted into it (beside a panel a manager that
// starts late takes in after it, also one that took the window in before the keeper looked; and
// stays so when another manager takes over; a frame left by a manager killed as it framed the window
// gets no fit nobody carries out; given another size by the manager a moment after it showed whole,
// it is fitted then, unless the user has moved it since); a window its page opens comes over it
// under a window manager, and with none the client's window brought to the front does not bury it;
// nor does it fight, past a bound, a program that keeps the client's window in front.
// Another program rewriting the window's WM_STATE gets a bounded answer too. With no window manager,
// the browser taking the keyboard for its window after the user clicked the client's page (late, or
// seen late by the keeper) gives it back to the page, or to another program's window the user went
// on to since (also on from the root or PointerRoot the keyboard went to meanwhile); a window the
// browser opens beside its own counts as the browser's, for the user's clicks and for its own late
// takings. Another program writing the click's mark without end gets a bounded answer.

#include "platform/window_stack.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/app_window.h"
#include "tests/platform/x_stack_support.h"
#include "tests/support/client_log_capture.h"
#include "tests/support/gpu_test_env.h"

namespace {

// A 32-bit list property of `window` of `type`; empty when it is missing or of another type.
std::vector<unsigned long> Values32(Display* display, Window window, Atom property, Atom type) {
  std::vector<unsigned long> out;
  Atom got = None;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, window, property, 0, 256, False, type, &got, &format, &items, &after, &data) ==
          Success &&
      got == type && format == 32 && data != nullptr) {
    const auto* values = reinterpret_cast<const unsigned long*>(data);
    out.assign(values, values + items);
  }
  if (data != nullptr) XFree(data);
  return out;
}

using Clock = std::chrono::steady_clock;

using xtest::WaitUntil;

// Bytes this process (or one thread of it, by its `io` file) has written (to the X server among the
// rest) so far.
long long WrittenBytes(const std::string& ioFile = "/proc/self/io") {
  std::ifstream io(ioFile);
  std::string key;
  long long value = 0;
  while (io >> key >> value) {
    if (key == "wchar:") return value;
  }
  return -1;
}

void SetPid(Display* display, Window window, long pid) {
  XChangeProperty(display, window, XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&pid), 1);
}

void SetTitle(Display* display, Window window, const std::string& title) {
  XChangeProperty(display, window, XInternAtom(display, "_NET_WM_NAME", False),
                  XInternAtom(display, "UTF8_STRING", False), 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(title.data()), static_cast<int>(title.size()));
}

// Another program on the X server: a process of its own (forked before this one starts threads),
// with a connection of its own, doing what it is told one line at a time.
class OtherProgram {
 public:
  OtherProgram() {
    int commands[2], answers[2];
    if (pipe(commands) != 0 || pipe(answers) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(commands[1]);
      close(answers[0]);
      Serve(fdopen(commands[0], "r"), fdopen(answers[1], "w"));
      _exit(0);
    }
    close(commands[0]);
    close(answers[1]);
    commands_ = fdopen(commands[1], "w");
    answers_ = fdopen(answers[0], "r");
  }
  ~OtherProgram() {
    if (commands_ != nullptr) fclose(commands_);
    if (answers_ != nullptr) fclose(answers_);
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool Running() const { return pid_ > 0 && commands_ != nullptr; }

  // Sends one command; `wait` reads its answer.
  void Tell(const std::string& line) {
    std::fprintf(commands_, "%s\n", line.c_str());
    std::fflush(commands_);
  }
  unsigned long Answer() {
    unsigned long value = 0;
    if (std::fscanf(answers_, "%lu", &value) != 1) return 0;
    return value;
  }

 private:
  // "foreign PID": a shown window that names PID as its process, answered with its id.
  // "title WINDOW TEXT", "destroy WINDOW", "pointerroot WINDOW" (the keyboard to PointerRoot):
  // answered with 1.
  // "flood WINDOW MS": answered with 1 at once, then rewrites the icon and title of WINDOW for MS
  // milliseconds as fast as the server takes them, then answers with how many times.
  // "floodstate WINDOW TIMES": answered with 1 at once, then rewrites the WM_STATE of WINDOW TIMES
  // times as fast as the server takes them, then answers with TIMES. A count, not a time: a window
  // manager looks through the whole of its queue for each such change, so a flood of a given time
  // leaves it a backlog that grows with the square of the machine's speed (a second's flood kept
  // openbox busy for minutes, and its end with it).
  // "markflood WINDOW TIMES": answered with 1 at once, then writes the client's click mark on
  // WINDOW TIMES times as fast as the server takes them, then answers with TIMES.
  // "givefocus WINDOW TIMES": answered with 1 at once, then gives WINDOW the keyboard TIMES times as
  // fast as the server takes them (taking it away to no window in between, so that each is a move),
  // then answers with TIMES.
  // "typein X Y": a window of its own shown at X Y that takes the keyboard (the user clicked it),
  // answered with its id.
  // "infront OWNER KEPT MS": answered with 1 at once, then for MS milliseconds raises OWNER again
  // each time KEPT is restacked (as a program that keeps a window of its choice in front), then
  // answers with how many times.
  static void Serve(FILE* in, FILE* out) {
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) return;
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    char command[64];
    while (std::fscanf(in, "%63s", command) == 1) {
      const std::string what = command;
      if (what == "foreign") {
        long pid = 0;
        if (std::fscanf(in, "%ld", &pid) != 1) return;
        Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 40, 40, 240, 160, 0, 0, 0);
        SetPid(display, window, pid);
        SetTitle(display, window, "foreign");
        XMapWindow(display, window);
        XSync(display, False);
        std::fprintf(out, "%lu\n", window);
      } else if (what == "title") {
        unsigned long window = 0;
        char text[64];
        if (std::fscanf(in, "%lu %63s", &window, text) != 2) return;
        SetTitle(display, window, text);
        XSync(display, False);
        std::fprintf(out, "1\n");
      } else if (what == "pointerroot") {
        // The keyboard given to PointerRoot (WINDOW, read for the form's sake, is left as it is).
        unsigned long window = 0;
        if (std::fscanf(in, "%lu", &window) != 1) return;
        XSetInputFocus(display, PointerRoot, RevertToPointerRoot, CurrentTime);
        XSync(display, False);
        std::fprintf(out, "1\n");
      } else if (what == "destroy") {
        unsigned long window = 0;
        if (std::fscanf(in, "%lu", &window) != 1) return;
        XDestroyWindow(display, window);
        XSync(display, False);
        std::fprintf(out, "1\n");
      } else if (what == "floodstate") {
        unsigned long window = 0;
        unsigned long count = 0;
        if (std::fscanf(in, "%lu %lu", &window, &count) != 2) return;
        std::fprintf(out, "1\n");
        std::fflush(out);
        const Atom wmState = XInternAtom(display, "WM_STATE", False);
        unsigned long times = 0;
        for (; times < count; ++times) {
          long state[2] = {1, 0};
          XChangeProperty(display, window, wmState, wmState, 32, PropModeReplace,
                          reinterpret_cast<unsigned char*>(state), 2);
          if (times % 32 == 0) XSync(display, False);
        }
        XSync(display, False);
        std::fprintf(out, "%lu\n", times);
      } else if (what == "infront") {
        unsigned long owner = 0, kept = 0;
        long ms = 0;
        if (std::fscanf(in, "%lu %lu %ld", &owner, &kept, &ms) != 3) return;
        std::fprintf(out, "1\n");
        std::fflush(out);
        XSelectInput(display, kept, StructureNotifyMask);
        XRaiseWindow(display, owner);
        XSync(display, False);
        unsigned long times = 0;
        for (const auto end = Clock::now() + std::chrono::milliseconds(ms); Clock::now() < end;) {
          if (XPending(display) == 0) {
            pollfd pfd{ConnectionNumber(display), POLLIN, 0};
            poll(&pfd, 1, 10);
            continue;
          }
          XEvent event;
          XNextEvent(display, &event);
          if (event.type != ConfigureNotify || event.xconfigure.window != kept) continue;
          XRaiseWindow(display, owner);
          XFlush(display);
          ++times;
        }
        XSelectInput(display, kept, NoEventMask);
        XSync(display, False);
        std::fprintf(out, "%lu\n", times);
      } else if (what == "typein") {
        // A window of its own where the user types: shown at X Y and given the keyboard.
        int x = 0, y = 0;
        if (std::fscanf(in, "%d %d", &x, &y) != 2) return;
        Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), x, y, 120, 80, 0, 0, 0);
        XMapWindow(display, window);
        XSync(display, False);
        XSetInputFocus(display, window, RevertToParent, CurrentTime);
        XSync(display, False);
        std::fprintf(out, "%lu\n", window);
      } else if (what == "givefocus") {
        unsigned long window = 0, count = 0;
        if (std::fscanf(in, "%lu %lu", &window, &count) != 2) return;
        std::fprintf(out, "1\n");
        std::fflush(out);
        unsigned long times = 0;
        for (; times < count; ++times) {
          XSetInputFocus(display, None, RevertToNone, CurrentTime);
          XSetInputFocus(display, window, RevertToParent, CurrentTime);
          if (times % 32 == 0) XSync(display, False);
        }
        XSync(display, False);
        std::fprintf(out, "%lu\n", times);
      } else if (what == "markflood") {
        unsigned long window = 0, count = 0;
        if (std::fscanf(in, "%lu %lu", &window, &count) != 2) return;
        std::fprintf(out, "1\n");
        std::fflush(out);
        const Atom mark = XInternAtom(display, "_QUILLON_CLIENT_CLICK", False);
        unsigned long times = 0;
        for (; times < count; ++times) {
          XChangeProperty(display, window, mark, XA_CARDINAL, 32, PropModeReplace, nullptr, 0);
          if (times % 32 == 0) XSync(display, False);
        }
        XSync(display, False);
        std::fprintf(out, "%lu\n", times);
      } else if (what == "flood") {
        unsigned long window = 0;
        long ms = 0;
        if (std::fscanf(in, "%lu %ld", &window, &ms) != 2) return;
        std::fprintf(out, "1\n");
        std::fflush(out);
        std::vector<long> icon(2 + 16 * 16, 0);
        icon[0] = icon[1] = 16;
        const Atom iconAtom = XInternAtom(display, "_NET_WM_ICON", False);
        unsigned long times = 0;
        for (const auto end = Clock::now() + std::chrono::milliseconds(ms); Clock::now() < end; ++times) {
          icon[2] = static_cast<long>(times);
          XChangeProperty(display, window, iconAtom, XA_CARDINAL, 32, PropModeReplace,
                          reinterpret_cast<unsigned char*>(icon.data()), static_cast<int>(icon.size()));
          SetTitle(display, window, "other " + std::to_string(times));
          if (times % 32 == 0) XSync(display, False);
        }
        XSync(display, False);
        std::fprintf(out, "%lu\n", times);
      }
      std::fflush(out);
    }
  }

  pid_t pid_ = -1;
  FILE* commands_ = nullptr;
  FILE* answers_ = nullptr;
};

// A window manager that does what the test tells it, no more: it holds the right to manage the
// screen's windows, names itself as a running manager, takes a window in as told (telling a frame
// it does not draw) and carries out the moves and resizes asked of it.
class ScriptedManager {
 public:
  // `now`: it manages the screen from its start; otherwise from the first StartWithShown.
  explicit ScriptedManager(bool now = true) : display_(XOpenDisplay(nullptr)) {
    if (display_ != nullptr && now) Manage();
  }
  ~ScriptedManager() {
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  ScriptedManager(const ScriptedManager&) = delete;
  ScriptedManager& operator=(const ScriptedManager&) = delete;
  bool Running() const { return display_ != nullptr; }

  // Waits for `window`'s program to ask for it to be shown; then takes it in at `place` (none: as
  // it lies, with no configure notice), with a frame of `top` pixels above it and one on each other
  // side, and shows it.
  bool TakeIn(Window window, const std::optional<xtest::XServerProbe::Rect>& place, int top) {
    const bool asked = WaitUntil([&] {
      XEvent event;
      while (XCheckTypedEvent(display_, MapRequest, &event)) {
        if (event.xmaprequest.window == window) return true;
      }
      return false;
    });
    if (!asked) return false;
    MarkTakenIn(window, top);
    if (place) XMoveResizeWindow(display_, window, place->x, place->y, place->width, place->height);
    XMapWindow(display_, window);
    XSync(display_, False);
    return true;
  }

  // Takes in `window`, already shown before this manager ran, where it lies, telling a frame of
  // `top` pixels above it and one on each other side.
  void TakeInShown(Window window, int top) {
    MarkTakenIn(window, top);
    XSync(display_, False);
  }

  // Shows `window` while no manager runs, then starts managing and takes it in as it lies (a frame
  // of `top` pixels above it and one on each other side), all with the server held: nobody else
  // can look at the window before it is taken in, as on a machine too busy to look in time.
  void StartWithShown(Window window, int top) {
    XGrabServer(display_);
    XMapWindow(display_, window);
    XSync(display_, False);
    Manage();
    MarkTakenIn(window, top);
    XUngrabServer(display_);
    XSync(display_, False);
  }

  // Names the work area (on the one desktop) as a panel's strut leaves it.
  void NameWorkArea(int x, int y, int width, int height) {
    const long area[4] = {x, y, width, height};
    XChangeProperty(display_, DefaultRootWindow(display_), XInternAtom(display_, "_NET_WORKAREA", False), XA_CARDINAL,
                    32, PropModeReplace, reinterpret_cast<const unsigned char*>(area), 4);
    XSync(display_, False);
  }

  // Gives `window` the size `width` x `height` where it lies.
  void Resize(Window window, int width, int height) {
    XResizeWindow(display_, window, width, height);
    XSync(display_, False);
  }

  // Moves `window` to (x, y), as the user drags its frame.
  void Move(Window window, int x, int y) {
    XMoveWindow(display_, window, x, y);
    XSync(display_, False);
  }

  // Carries out the moves and resizes asked of it so far, by the window's own corner as asked
  // (static gravity; the frame is not drawn, so by the frame's corner less its sides otherwise).
  void CarryOutAsks() {
    const Atom moveResize = XInternAtom(display_, "_NET_MOVERESIZE_WINDOW", False);
    XSync(display_, False);
    XEvent event;
    while (XCheckTypedEvent(display_, ClientMessage, &event)) {
      const XClientMessageEvent& ask = event.xclient;
      if (ask.message_type != moveResize || ask.format != 32) continue;
      const long gravity = ask.data.l[0] & 0xff;
      const int x = static_cast<int>(ask.data.l[1]) + (gravity == StaticGravity ? 0 : 1);
      const int y = static_cast<int>(ask.data.l[2]) + (gravity == StaticGravity ? 0 : frameTop_);
      XMoveResizeWindow(display_, ask.window, x, y, static_cast<unsigned>(ask.data.l[3]),
                        static_cast<unsigned>(ask.data.l[4]));
    }
    XSync(display_, False);
  }

 private:
  // Holds the right to manage the screen's windows and names itself as a running manager.
  // Marks `window` managed, telling a frame of `top` pixels above it and one on each other side.
  void MarkTakenIn(Window window, int top) {
    frameTop_ = top;
    const Atom wmState = XInternAtom(display_, "WM_STATE", False);
    const long state[2] = {1, 0};  // NormalState, no icon window
    XChangeProperty(display_, window, wmState, wmState, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(state), 2);
    const long extents[4] = {1, 1, top, 1};
    XChangeProperty(display_, window, XInternAtom(display_, "_NET_FRAME_EXTENTS", False), XA_CARDINAL, 32,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(extents), 4);
  }

  void Manage() {
    const Window root = DefaultRootWindow(display_);
    XSelectInput(display_, root, SubstructureRedirectMask);
    check_ = XCreateSimpleWindow(display_, root, -10, -10, 1, 1, 0, 0, 0);
    const Atom named = XInternAtom(display_, "_NET_SUPPORTING_WM_CHECK", False);
    for (Window window : {check_, root}) {
      XChangeProperty(display_, window, named, XA_WINDOW, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(&check_), 1);
    }
    XSync(display_, False);
  }

  Display* display_;
  Window check_ = 0;
  int frameTop_ = 0;  // as told by the last taking in
};

class OwnWindowKeeperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(xvfb_.Running());
    ASSERT_TRUE(other_.Running());
    std::string error;
    ASSERT_TRUE(orvane::platform::NativeWindow::StartVideo(error)) << error;
    owner_ = std::make_unique<orvane::platform::NativeWindow>();
    ASSERT_TRUE(owner_->Create("Quillon", 60, 40, 320, 200, error)) << error;
    owner_->Show();
    ASSERT_TRUE(probe_.Open());
    ASSERT_TRUE(WaitUntil([&] { return probe_.WindowsOf(getpid()).size() == 1; }));
    // A large icon, as the client's: every put of it is a quarter of a megabyte.
    std::vector<long> icon(2 + 256 * 256, 0x7f3060a0);
    icon[0] = icon[1] = 256;
    XChangeProperty(probe_.display(), probe_.WindowsOf(getpid())[0],
                    XInternAtom(probe_.display(), "_NET_WM_ICON", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(icon.data()), static_cast<int>(icon.size()));
    XSync(probe_.display(), False);
    browser_ = XOpenDisplay(nullptr);
    ASSERT_NE(browser_, nullptr);
  }
  void TearDown() override {
    keeper_.Stop();
    if (page_ != nullptr) XCloseDisplay(page_);
    if (browser_ != nullptr) XCloseDisplay(browser_);
    owner_.reset();
    orvane::platform::NativeWindow::StopVideo();
  }

  bool StartKeeper() {
    return keeper_.Start(*owner_, getpid(), kTitle, [this](bool whileConnected) {
      whileConnected_ = whileConnected;
      ++closed_;
    });
  }

  // The browser's window: one of this process's own, on a connection of its own.
  Window MakeBrowserWindow() {
    Window window = XCreateSimpleWindow(browser_, DefaultRootWindow(browser_), 400, 200, 300, 200, 0, 0, 0);
    SetPid(browser_, window, getpid());
    SetTitle(browser_, window, "browser");
    XMapWindow(browser_, window);
    XSync(browser_, False);
    return window;
  }

  // A window placed as the browser places its own: at (x, y) by its own corner (static gravity),
  // named in its size hints; not shown yet.
  Window MakeStaticWindow(int x, int y, int width, int height) {
    Display* d = browser_;
    const Window window = XCreateSimpleWindow(d, DefaultRootWindow(d), x, y, width, height, 0, 0, 0);
    SetPid(d, window, getpid());
    XSizeHints hints{};
    hints.flags = PSize | PPosition | PWinGravity;
    hints.x = x;
    hints.y = y;
    hints.width = width;
    hints.height = height;
    hints.win_gravity = StaticGravity;
    XSetWMNormalHints(d, window, &hints);
    XSync(d, False);
    return window;
  }

  // The same, shown; 0 when it did not become viewable.
  Window ShowStaticWindow(int x, int y, int width, int height) {
    const Window window = MakeStaticWindow(x, y, width, height);
    XMapWindow(browser_, window);
    XSync(browser_, False);
    return WaitUntil([&] { return probe_.Viewable(window); }) ? window : 0;
  }

  // Under the scripted manager that took `window` in with a frame of `top` above and 1 below: lets
  // the keeper and the manager carry out what is pending, notes where the window is in `shown`, and
  // says whether the framed window lies between the screen's top and row `bottom`.
  bool FramedWithin(ScriptedManager& manager, Window window, int top, int bottom, xtest::XServerProbe::Rect& shown) {
    keeper_.Settle(30000);
    manager.CarryOutAsks();
    shown = probe_.ScreenRect(window);
    return shown.y - top >= 0 && shown.y + shown.height + 1 <= bottom;
  }

  // The end of a case that named a work area for a window of the browser's: neither stays for the next.
  void ForgetWorkAreaAndWindow(Window window) {
    XDeleteProperty(probe_.display(), DefaultRootWindow(probe_.display()),
                    XInternAtom(probe_.display(), "_NET_WORKAREA", False));
    XSync(probe_.display(), False);
    XDestroyWindow(browser_, window);
    XSync(browser_, False);
  }

  std::string Title(Window window) const { return probe_.Title(window); }

  // The root's child that holds `window`: the window manager's frame once it has taken it in.
  Window FrameOf(Window window) const {
    for (int depth = 0; depth < 8; ++depth) {
      Window root = 0, parent = 0, *children = nullptr;
      unsigned count = 0;
      if (XQueryTree(probe_.display(), window, &root, &parent, &children, &count) == 0) return Window{0};
      if (children != nullptr) XFree(children);
      if (parent == root) return window;
      window = parent;
    }
    return Window{0};
  }

  // Bottom up among the root's children; -1: not there.
  int RootPlace(Window window) const {
    Display* p = probe_.display();
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    int at = -1;
    if (XQueryTree(p, DefaultRootWindow(p), &root, &parent, &children, &count) != 0) {
      for (unsigned i = 0; i < count; ++i) {
        if (children[i] == window) at = static_cast<int>(i);
      }
      if (children != nullptr) XFree(children);
    }
    return at;
  }

  // The client's page: another program's window over the client's whole area, as the launcher's
  // browser shows it. 0 when it does not show.
  // The browser's window shows clear of the client's, is dressed, and takes the keyboard itself as
  // it shows, as the browser does; 0 when it was never dressed.
  Window ShowKeptTakingTheKeyboard() {
    const Window kept = XCreateSimpleWindow(browser_, DefaultRootWindow(browser_), 500, 400, 200, 120, 0, 0, 0);
    SetPid(browser_, kept, getpid());
    XMapWindow(browser_, kept);
    XSync(browser_, False);
    if (!WaitUntil([&] { return Title(kept) == kTitle; })) {
      ADD_FAILURE() << "the browser's window was not dressed: " << Title(kept);
      return 0;
    }
    XSetInputFocus(browser_, kept, RevertToParent, CurrentTime);
    XSync(browser_, False);
    keeper_.Settle(30000);
    return kept;
  }

  // The user goes on to a further window of another program's, the pointer over it; 0 when that
  // window did not get the keyboard.
  Window UserGoesOnToAnotherWindow() {
    other_.Tell("typein 720 260");
    const Window next = other_.Answer();
    if (next == 0 || !WaitUntil([&] { return probe_.Focus() == next; })) return 0;
    XTestFakeMotionEvent(probe_.display(), -1, 760, 300, CurrentTime);
    XSync(probe_.display(), False);
    keeper_.Settle(30000);
    return next;
  }

  // The browser gives its window the keyboard late; whether something took it away again.
  bool LateTakingUndone(Window kept) {
    XSetInputFocus(browser_, kept, RevertToParent, CurrentTime);
    XSync(browser_, False);
    const bool undone = WaitUntil([&] { return probe_.Focus() != kept; });
    keeper_.Settle(30000);
    return undone;
  }

  Window ShowPage() {
    page_ = XOpenDisplay(nullptr);
    if (page_ == nullptr) return 0;
    const Window page = XCreateSimpleWindow(page_, probe_.WindowsOf(getpid())[0], 0, 0, 320, 200, 0, 0, 0);
    XMapWindow(page_, page);
    XSync(page_, False);
    return WaitUntil([&] { return probe_.Viewable(page); }) ? page : 0;
  }

  static constexpr const char* kTitle = "Kept title";
  testsupport::XvfbServer xvfb_{"1024x768x24"};
  // The other program's flood `command`, answered with its count of changes once done; `written`:
  // the bytes this process wrote meanwhile, the keeper settled after it.
  void Flood(const std::string& command, unsigned long& changes, long long& written) {
    const long long before = WrittenBytes();
    other_.Tell(command);
    ASSERT_EQ(other_.Answer(), 1u);
    changes = other_.Answer();
    keeper_.Settle(30000);
    written = WrittenBytes() - before;
    std::printf("%lu changes of the other program; %lld bytes written meanwhile\n", changes, written);
  }

  OtherProgram other_;  // forked before the client's threads start
  std::unique_ptr<orvane::platform::NativeWindow> owner_;
  xtest::XServerProbe probe_;
  Display* browser_ = nullptr;
  Display* page_ = nullptr;
  orvane::platform::OwnWindowKeeper keeper_;
  std::atomic<int> closed_{0};
  std::atomic<bool> whileConnected_{false};
};

TEST_F(OwnWindowKeeperTest, AProgramThatKeepsChangingTheWindowGetsABoundedAnswerAndTheKeeperStopsAtOnce) {
  testsupport::ClientLogCapture log;
  ASSERT_TRUE(StartKeeper());
  const Window window = MakeBrowserWindow();
  ASSERT_TRUE(WaitUntil([&] { return Title(window) == kTitle; })) << Title(window);

  // One change by another program is put back.
  other_.Tell("title " + std::to_string(window) + " changed");
  ASSERT_EQ(other_.Answer(), 1u);
  ASSERT_TRUE(WaitUntil([&] { return Title(window) == kTitle; })) << Title(window);

  // Four seconds of changes without end: each a new icon and title.
  unsigned long changes = 0;
  long long written = 0;
  ASSERT_NO_FATAL_FAILURE(Flood("flood " + std::to_string(window) + " 4000", changes, written));
  EXPECT_GT(changes, 100u);
  // A few puts of the 256 KB icon before it is left, not one for every change.
  EXPECT_LT(written, 8ll << 20);
  EXPECT_EQ(log.Count("another program keeps changing its icon"), 1);
  EXPECT_EQ(log.Count("another program keeps changing its title (_NET_WM_NAME)"), 1);

  // It goes on: the keeper stops at once all the same.
  other_.Tell("flood " + std::to_string(window) + " 5000");
  ASSERT_EQ(other_.Answer(), 1u);
  const auto stopAt = Clock::now();
  keeper_.Stop();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - stopAt);
  // Tens of ms on a quiet machine. A keeper that went on with the flood would stop only with it, 5 s
  // on: the bound leaves a loaded machine room below that.
  EXPECT_LT(took.count(), 4000);
  std::printf("stopped after %lld ms\n", static_cast<long long>(took.count()));
  other_.Answer();
  EXPECT_EQ(closed_, 0);
}

// Another program's change made while a put back of the keeper's is on its way, but by the server
// before it (as a window manager gives a window it takes in an icon of its own while the keeper's
// quarter megabyte is on its way), is overwritten by the put: the window has the client's value,
// and nothing is put back once more. The server held by the other program keeps the put waiting.
TEST_F(OwnWindowKeeperTest, AChangeTheServerMakesJustBeforeAPutBackIsNotPutBackOnceMore) {
  auto tasks = [] {
    std::set<std::string> out;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
      out.insert(task.path().filename().string());
    }
    return out;
  };
  const std::set<std::string> before = tasks();
  ASSERT_TRUE(StartKeeper());
  std::vector<std::string> started;
  for (const std::string& task : tasks()) {
    if (before.count(task) == 0) started.push_back(task);
  }
  ASSERT_EQ(started.size(), 1u) << "the keeper's thread is not known";
  const std::string keeperIo = "/proc/self/task/" + started[0] + "/io";
  const Window window = MakeBrowserWindow();
  ASSERT_TRUE(WaitUntil([&] { return Title(window) == kTitle; })) << Title(window);
  keeper_.Settle(30000);

  std::unique_ptr<Display, decltype(&XCloseDisplay)> other(XOpenDisplay(nullptr), &XCloseDisplay);
  ASSERT_NE(other, nullptr);
  Display* o = other.get();
  const Atom name = XInternAtom(o, "_NET_WM_NAME", False);
  XSelectInput(o, window, PropertyChangeMask);
  XGrabServer(o);
  XSync(o, False);
  const long long keeperWrote = WrittenBytes(keeperIo);
  SetTitle(o, window, "first");
  XSync(o, False);
  // The keeper has sent its put back; the server makes it only once the other lets it go.
  ASSERT_TRUE(WaitUntil([&] { return WrittenBytes(keeperIo) > keeperWrote; })) << "no put back came";
  SetTitle(o, window, "second");
  XUngrabServer(o);
  XSync(o, False);
  keeper_.Settle(30000);
  XSync(o, False);
  int changes = 0;
  while (XPending(o) > 0) {
    XEvent event;
    XNextEvent(o, &event);
    if (event.type == PropertyNotify && event.xproperty.atom == name) ++changes;
  }
  EXPECT_EQ(Title(window), kTitle);
  EXPECT_EQ(changes, 3) << "the other's two changes and the keeper's one put back";
  EXPECT_EQ(closed_, 0);
}

TEST_F(OwnWindowKeeperTest, AWindowOfAnotherProgramThatNamesTheBrowserIsNotTheBrowsers) {
  ASSERT_TRUE(StartKeeper());
  other_.Tell("foreign " + std::to_string(getpid()));
  const Window foreign = other_.Answer();
  ASSERT_NE(foreign, 0u);
  const Window window = MakeBrowserWindow();
  ASSERT_TRUE(WaitUntil([&] { return Title(window) == kTitle; })) << "the browser's own window was not dressed";
  keeper_.Settle(30000);
  EXPECT_EQ(Title(foreign), "foreign");

  // Its end is not the browser window's.
  other_.Tell("destroy " + std::to_string(foreign));
  ASSERT_EQ(other_.Answer(), 1u);
  keeper_.Settle(30000);
  EXPECT_EQ(closed_, 0);
  XDestroyWindow(browser_, window);
  XSync(browser_, False);
  EXPECT_TRUE(WaitUntil([&] { return closed_ == 1; }));
  EXPECT_TRUE(whileConnected_);
}

// A window its program closes (or another program destroys) went while the program ran; one that
// goes with its program's connection went with the program: its end, not a close.
TEST_F(OwnWindowKeeperTest, AWindowThatGoesWithItsProgramsConnectionIsToldApartFromAClose) {
  ASSERT_TRUE(StartKeeper());
  const Window window = MakeBrowserWindow();
  ASSERT_TRUE(WaitUntil([&] { return Title(window) == kTitle; })) << Title(window);
  XCloseDisplay(browser_);
  browser_ = nullptr;
  ASSERT_TRUE(WaitUntil([&] { return closed_ == 1; }));
  EXPECT_FALSE(whileConnected_);
}

// The window is the client's small top-most one, owned by the client's window: it names that window
// as its owner and asks to be above and off the taskbar, at the size it has, to be moved and closed
// only; merged into what the program keeps there (its place, its decorations, its other states), and
// so again as soon as the program sets those properties again, as a browser does as it shows a page.
TEST_F(OwnWindowKeeperTest, TheWindowIsOwnedAboveAtItsSizeAndStaysSoWhenTheProgramSetsItsHintsAgain) {
  ASSERT_TRUE(StartKeeper());
  const Window owner = probe_.WindowsOf(getpid())[0];
  Display* d = browser_;
  auto atom = [&](const char* name) { return XInternAtom(d, name, False); };
  const Window window = XCreateSimpleWindow(d, DefaultRootWindow(d), 400, 200, 300, 200, 0, 0, 0);
  SetPid(d, window, getpid());
  // What the program keeps there: its place and least size, a state of its own, no decorations.
  auto programSetsItsOwn = [&] {
    XSizeHints hints{};
    hints.flags = USPosition | PMinSize;
    hints.x = 400;
    hints.y = 200;
    hints.min_width = 100;
    hints.min_height = 80;
    XSetWMNormalHints(d, window, &hints);
    long motif[5] = {2, 0, 0, 0, 0};  // decorations given: none
    XChangeProperty(d, window, atom("_MOTIF_WM_HINTS"), atom("_MOTIF_WM_HINTS"), 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(motif), 5);
    long state = static_cast<long>(atom("_NET_WM_STATE_STICKY"));
    XChangeProperty(d, window, atom("_NET_WM_STATE"), XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&state), 1);
    XDeleteProperty(d, window, XA_WM_TRANSIENT_FOR);
    XSync(d, False);
  };
  programSetsItsOwn();
  XMapWindow(d, window);
  XSync(d, False);

  Display* p = probe_.display();
  auto values = [&](Atom property, Atom type) { return Values32(p, window, property, type); };
  // What is wrong with the window's properties; empty when nothing is.
  auto wrong = [&] {
    std::string out;
    if (values(XA_WM_TRANSIENT_FOR, XA_WINDOW) != std::vector<unsigned long>{owner}) out += " owner;";
    const std::vector<unsigned long> state = values(atom("_NET_WM_STATE"), XA_ATOM);
    for (const char* name : {"_NET_WM_STATE_ABOVE", "_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_STICKY"}) {
      if (std::find(state.begin(), state.end(), atom(name)) == state.end()) out += std::string(" ") + name + ";";
    }
    const std::vector<unsigned long> size = values(XA_WM_NORMAL_HINTS, XA_WM_SIZE_HINTS);
    if (size.size() < 9 || (size[0] & (USPosition | PMinSize | PMaxSize)) != (USPosition | PMinSize | PMaxSize) ||
        size[1] != 400 || size[2] != 200 || size[5] != 300 || size[6] != 200 || size[7] != 300 || size[8] != 200) {
      out += " size hints;";
    }
    const std::vector<unsigned long> motif = values(atom("_MOTIF_WM_HINTS"), atom("_MOTIF_WM_HINTS"));
    if (motif.size() != 5 || motif[0] != 3 || motif[1] != (4 | 32) || motif[2] != 0) out += " functions;";
    return out;
  };
  EXPECT_TRUE(WaitUntil([&] { return wrong().empty(); })) << wrong();

  // The program sets its own again: put back, merged again.
  programSetsItsOwn();
  EXPECT_TRUE(WaitUntil([&] { return wrong().empty(); })) << wrong();
  keeper_.Settle(30000);
  EXPECT_EQ(wrong(), "");
  EXPECT_EQ(closed_, 0);
}

// A window manager's WM_STATE on the window tells the keeper to ask it again for the above state;
// another program rewriting WM_STATE without end gets a bounded answer, not an ask for every change
// (each of which the window manager answers with a write of its own), and the keeper stops at once.
TEST_F(OwnWindowKeeperTest, AProgramThatKeepsRewritingTheWindowsStateUnderAWindowManagerGetsABoundedAnswer) {
  xtest::WindowManager manager;
  ASSERT_TRUE(manager.Running());
  ASSERT_TRUE(StartKeeper());
  const Window window = MakeBrowserWindow();
  ASSERT_TRUE(WaitUntil([&] { return Title(window) == kTitle; })) << Title(window);
  // Taken in by the window manager, which has answered the keeper's ask. An icon of its own, which
  // it gives a window that has none as it takes it in (the keeper's came late on a busy machine),
  // came before that answer: the keeper's put back of the client's icon is made before the flood
  // (by the settle), not counted in it.
  Display* p = probe_.display();
  const Atom stateAtom = XInternAtom(p, "_NET_WM_STATE", False);
  const Atom aboveAtom = XInternAtom(p, "_NET_WM_STATE_ABOVE", False);
  ASSERT_TRUE(WaitUntil([&] {
    const std::vector<unsigned long> state = Values32(p, window, stateAtom, XA_ATOM);
    return std::find(state.begin(), state.end(), aboveAtom) != state.end();
  })) << "the window was not managed above";
  keeper_.Settle(30000);

  unsigned long changes = 0;
  long long written = 0;
  ASSERT_NO_FATAL_FAILURE(Flood("floodstate " + std::to_string(window) + " 8000", changes, written));
  // Enough changes that one ask (and one look) for each would be far over the bound.
  ASSERT_EQ(changes, 8000u);
  EXPECT_LT(written, 64ll << 10);
  const auto stopAt = Clock::now();
  keeper_.Stop();
  // Well within a second on a quiet machine; the bound is what a machine with every core busy holds
  // (6.6 s seen there). The other program has ended by now: stopping in a flood is tried where the
  // flood goes on.
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - stopAt).count(), 15000);
  EXPECT_EQ(closed_, 0);
}

// A window the page opens (a new window of the program's, as a link to another site opens) comes
// over the kept one, under a window manager too: the kept window is above the others, and a window
// of the program's beside it must not open out of the user's reach behind it.
TEST_F(OwnWindowKeeperTest, AWindowThePageOpensComesOverTheKeptOneUnderAWindowManager) {
  xtest::WindowManager manager;
  ASSERT_TRUE(manager.Running());
  ASSERT_TRUE(StartKeeper());
  Display* p = probe_.display();
  const Atom stackingAtom = XInternAtom(p, "_NET_CLIENT_LIST_STACKING", False);
  const Atom stateAtom = XInternAtom(p, "_NET_WM_STATE", False);
  const Atom aboveAtom = XInternAtom(p, "_NET_WM_STATE_ABOVE", False);
  auto list = [&](Window window, Atom property, Atom type) { return Values32(p, window, property, type); };
  // Where the window manager stacks a window among those it manages, bottom up; -1: not there.
  auto place = [&](Window window) {
    const std::vector<unsigned long> stack = list(DefaultRootWindow(p), stackingAtom, XA_WINDOW);
    const auto at = std::find(stack.begin(), stack.end(), window);
    return at == stack.end() ? -1 : static_cast<int>(at - stack.begin());
  };
  const Window kept = MakeBrowserWindow();
  ASSERT_TRUE(WaitUntil([&] {
    const std::vector<unsigned long> state = list(kept, stateAtom, XA_ATOM);
    return place(kept) >= 0 && std::find(state.begin(), state.end(), aboveAtom) != state.end();
  })) << "the kept window was not managed above";

  // The page opens a window of the program's own, over the kept window's place.
  const Window opened = XCreateSimpleWindow(browser_, DefaultRootWindow(browser_), 420, 220, 240, 160, 0, 0, 0);
  SetPid(browser_, opened, getpid());
  SetTitle(browser_, opened, "opened");
  XMapWindow(browser_, opened);
  XSync(browser_, False);
  ASSERT_TRUE(WaitUntil([&] { return place(opened) >= 0; })) << "the opened window was not managed";
  EXPECT_TRUE(WaitUntil([&] { return place(opened) > place(kept); }, 5000))
      << "the window the page opened lies behind the kept one: " << place(opened) << " under " << place(kept);
  EXPECT_EQ(Title(opened), "opened");
  EXPECT_EQ(closed_, 0);
}

// Under a window manager the kept window opens where its program made it. The browser makes its
// window at its place and names that place in its size hints (the program position flag) itself,
// only just before it maps the window: a merge of the keeper's that read the hints before that
// write and wrote them back after it dropped the flag, and the window manager placed the window
// itself (at the screen's top-left). Here the keeper's merge sees hints without a position every
// time: once with the program's flag never written (as a lost write leaves them), the window mapped
// only once the keeper's merge stands; once with the flag written just before the map.
TEST_F(OwnWindowKeeperTest, UnderAWindowManagerTheKeptWindowOpensWhereItsProgramMadeIt) {
  xtest::WindowManager manager;
  ASSERT_TRUE(manager.Running());
  Display* d = browser_;
  Display* p = probe_.display();
  auto sizeHints = [&](Window window) { return Values32(p, window, XA_WM_NORMAL_HINTS, XA_WM_SIZE_HINTS); };
  const struct Case {
    const char* name;
    bool flagBeforeMap;  // the program names its place just before the map
    int x, y;
  } cases[] = {
      {"the merge saw no position", false, 500, 300},
      {"the position named just before the map", true, 560, 420},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(StartKeeper());
    const Window window = XCreateSimpleWindow(d, DefaultRootWindow(d), c.x, c.y, 240, 160, 0, 0, 0);
    SetPid(d, window, getpid());
    // The browser's first hints: its size, no place.
    XSizeHints hints{};
    hints.flags = PSize;
    hints.width = 240;
    hints.height = 160;
    XSetWMNormalHints(d, window, &hints);
    XSync(d, False);
    ASSERT_TRUE(WaitUntil([&] {
      const std::vector<unsigned long> now = sizeHints(window);
      return now.size() >= 9 && (now[0] & (PMinSize | PMaxSize)) == (PMinSize | PMaxSize) && now[5] == 240;
    })) << "the keeper did not merge its size into the hints";
    if (c.flagBeforeMap) {
      hints.flags = PSize | PPosition;
      hints.x = c.x;
      hints.y = c.y;
      XSetWMNormalHints(d, window, &hints);
    }
    XMapWindow(d, window);
    XSync(d, False);
    xtest::XServerProbe::Rect framed;
    const bool placed = WaitUntil([&] {
      const Window frame = FrameOf(window);
      if (frame == 0 || frame == window || !probe_.Viewable(window)) return false;
      framed = probe_.ScreenRect(frame);
      return framed.x == c.x && framed.y == c.y;
    });
    const std::vector<unsigned long> flags = sizeHints(window);
    EXPECT_TRUE(placed) << "made at " << c.x << "," << c.y << ", framed at " << framed.x << "," << framed.y
                        << "; hints' flags " << std::hex << (flags.empty() ? 0ul : flags[0]);
    XDestroyWindow(d, window);
    XSync(d, False);
    keeper_.Stop();
  }
}

// Under a window manager a kept window that, with the manager's frame around it, is taller or wider
// than the work area it was given is made smaller to fit, centred, once it is framed: whatever
// gravity its program gave it (the browser's is static; with the others the manager places the
// frame by one of its corners, the middle of a side, or its centre).
TEST_F(OwnWindowKeeperTest, UnderAWindowManagerAWindowTooLargeWithItsFrameIsFittedIntoTheWorkArea) {
  xtest::WindowManager manager;
  ASSERT_TRUE(manager.Running());
  Display* d = browser_;
  const orvane::platform::WindowRect work{0, 0, 1024, 768};  // the whole screen
  const struct Case {
    const char* name;
    int gravity;  // 0: none given (north-west)
    int x, y, width, height;
  } cases[] = {
      {"static gravity, too tall", StaticGravity, 300, 4, 400, 760},
      {"no gravity given, too tall", 0, 300, 4, 400, 760},
      {"centre gravity, too wide and too tall", CenterGravity, 0, 0, 1100, 800},
      {"south-east gravity, too wide", SouthEastGravity, 0, 200, 1100, 300},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(keeper_.Start(*owner_, getpid(), kTitle, {}, {}, work));
    const Window window = XCreateSimpleWindow(d, DefaultRootWindow(d), c.x, c.y, c.width, c.height, 0, 0, 0);
    SetPid(d, window, getpid());
    XSizeHints hints{};
    hints.flags = PSize | PPosition | (c.gravity != 0 ? PWinGravity : 0);
    hints.x = c.x;
    hints.y = c.y;
    hints.width = c.width;
    hints.height = c.height;
    hints.win_gravity = c.gravity;
    XSetWMNormalHints(d, window, &hints);
    XSync(d, False);
    // Mapped once the keeper's least and most size stand, as the browser's window is: the window
    // manager would otherwise shrink it to the screen itself.
    ASSERT_TRUE(WaitUntil([&] {
      const std::vector<unsigned long> now = Values32(probe_.display(), window, XA_WM_NORMAL_HINTS, XA_WM_SIZE_HINTS);
      return now.size() >= 9 && (now[0] & (PMinSize | PMaxSize)) == (PMinSize | PMaxSize) &&
             now[5] == static_cast<unsigned long>(c.width) && now[6] == static_cast<unsigned long>(c.height);
    })) << "the keeper did not merge its size into the hints";
    XMapWindow(d, window);
    XSync(d, False);
    xtest::XServerProbe::Rect shown, framed;
    const bool fitted = WaitUntil([&] {
      const Window frame = FrameOf(window);
      if (frame == 0 || frame == window || !probe_.Viewable(window)) return false;
      shown = probe_.ScreenRect(window);
      framed = probe_.ScreenRect(frame);
      const int frameWidth = framed.width - shown.width, frameHeight = framed.height - shown.height;
      return framed.x >= work.x && framed.y >= work.y && framed.x + framed.width <= work.x + work.width &&
             framed.y + framed.height <= work.y + work.height &&
             std::abs(2 * framed.x + framed.width - (2 * work.x + work.width)) <= 1 &&
             std::abs(2 * framed.y + framed.height - (2 * work.y + work.height)) <= 1 &&
             shown.width == std::min(c.width, work.width - frameWidth) &&
             shown.height == std::min(c.height, work.height - frameHeight);
    });
    EXPECT_TRUE(fitted) << "made at " << c.x << "," << c.y << " " << c.width << "x" << c.height << "; now at "
                        << shown.x << "," << shown.y << " " << shown.width << "x" << shown.height << ", framed at "
                        << framed.x << "," << framed.y << " " << framed.width << "x" << framed.height;
    XDestroyWindow(d, window);
    XSync(d, False);
    keeper_.Stop();
  }
}

// A window manager that starts after the kept window showed frames it then, and the window is
// fitted into the work area; a manager that later takes over from that one (a restart of the
// desktop's) puts the window back by its own gravity (the browser's: static) where the fit left it,
// the whole frame on the work area, the title bar within the user's reach.
TEST_F(OwnWindowKeeperTest, AWindowFittedUnderALateWindowManagerStaysWholeWhenAnotherTakesOver) {
  const orvane::platform::WindowRect work{0, 0, 1024, 768};  // the whole screen
  ASSERT_TRUE(keeper_.Start(*owner_, getpid(), kTitle, {}, {}, work));
  const Window window = ShowStaticWindow(300, 4, 400, 760);
  ASSERT_NE(window, 0u);
  Window frame = 0;
  xtest::XServerProbe::Rect shown, framed;
  // Framed (by a frame other than `before`) and the whole frame on the work area.
  auto wholeIn = [&](Window before) {
    frame = FrameOf(window);
    if (frame == 0 || frame == window || frame == before || !probe_.Viewable(window)) return false;
    shown = probe_.ScreenRect(window);
    framed = probe_.ScreenRect(frame);
    return shown.height < 760 && framed.x >= work.x && framed.y >= work.y &&
           framed.x + framed.width <= work.x + work.width && framed.y + framed.height <= work.y + work.height;
  };
  auto where = [&] {
    return "the window at " + std::to_string(shown.x) + "," + std::to_string(shown.y) + " " +
           std::to_string(shown.width) + "x" + std::to_string(shown.height) + ", framed at " +
           std::to_string(framed.x) + "," + std::to_string(framed.y) + " " + std::to_string(framed.width) + "x" +
           std::to_string(framed.height);
  };
  xtest::WindowManager first;
  ASSERT_TRUE(first.Running());
  ASSERT_TRUE(WaitUntil([&] { return wholeIn(0); })) << "not fitted: " << where();
  const Window firstFrame = frame;
  xtest::WindowManager second(xtest::WindowManager::kReplacing);
  ASSERT_TRUE(second.Running());
  EXPECT_TRUE(WaitUntil([&] { return wholeIn(firstFrame); })) << where();
}

// A window manager that starts after the kept window showed takes in the windows already there one
// after another, a panel made after the kept window among them: the work area it names shrinks by
// the panel's strut only after it has framed the kept window. The window is fitted into the work
// area the manager leaves beside the panel, not under the panel.
TEST_F(OwnWindowKeeperTest, UnderALateWindowManagerTheWindowIsFittedBesideAPanelMadeAfterIt) {
  ASSERT_TRUE(keeper_.Start(*owner_, getpid(), kTitle, {}, {}, orvane::platform::WindowRect{0, 0, 1024, 768}));
  const Window window = ShowStaticWindow(300, 4, 400, 760);
  ASSERT_NE(window, 0u);
  // A panel along the screen's lower edge that keeps 40 px for itself.
  std::unique_ptr<Display, decltype(&XCloseDisplay)> panelDisplay(XOpenDisplay(nullptr), &XCloseDisplay);
  ASSERT_NE(panelDisplay, nullptr);
  Display* p = panelDisplay.get();
  xtest::MakeBottomPanel(p, 1024, 768, 40);
  const orvane::platform::WindowRect work{0, 0, 1024, 728};
  xtest::WindowManager manager;
  ASSERT_TRUE(manager.Running());
  xtest::XServerProbe::Rect shown, framed;
  EXPECT_TRUE(WaitUntil([&] {
    const Window frame = FrameOf(window);
    if (frame == 0 || frame == window || !probe_.Viewable(window)) return false;
    shown = probe_.ScreenRect(window);
    framed = probe_.ScreenRect(frame);
    return framed.x >= work.x && framed.y >= work.y && framed.x + framed.width <= work.x + work.width &&
           framed.y + framed.height <= work.y + work.height;
  })) << "the window at " << shown.x << "," << shown.y << " " << shown.width << "x" << shown.height
      << ", framed at " << framed.x << "," << framed.y << " " << framed.width << "x" << framed.height
      << "; the work area beside the panel is 1024x728";
}

// On a busy machine a window manager may start and take the window in after it showed but before the
// keeper has looked at it: the manager is still one that came late, and the window is fitted beside
// the panel it takes in next, not under it.
TEST_F(OwnWindowKeeperTest, AWindowManagerThatTookTheShownWindowInBeforeTheKeepersFirstLookIsALateOne) {
  constexpr int kTop = 20;
  ScriptedManager manager(false);
  ASSERT_TRUE(manager.Running());
  ASSERT_TRUE(keeper_.Start(*owner_, getpid(), kTitle, {}, {}, orvane::platform::WindowRect{0, 0, 1024, 768}));
  Display* d = browser_;
  const Window window = MakeStaticWindow(300, 4, 400, 760);
  keeper_.Settle(30000);
  manager.StartWithShown(window, kTop);
  keeper_.Settle(30000);  // the keeper's first look at the window
  // A panel along the screen's lower edge that keeps 40 px for itself, taken in next.
  manager.NameWorkArea(0, 0, 1024, 728);
  xtest::XServerProbe::Rect shown;
  EXPECT_TRUE(WaitUntil([&] {
    keeper_.Settle(30000);
    manager.CarryOutAsks();
    shown = probe_.ScreenRect(window);
    return shown.height < 760 && shown.y - kTop >= 0 && shown.y + shown.height + 1 <= 728;
  })) << "the window at " << shown.x << "," << shown.y << " " << shown.width << "x" << shown.height
      << " with a frame of " << kTop << " above and 1 below; the work area beside the panel is 1024x728";
  XDestroyWindow(d, window);
  XSync(d, False);
}

// A window manager that took the window in without telling its frame (a minimal one) let the user
// move it, here partly past the screen's right edge; one that comes later and tells its frame (the
// user's desktop started after all) finds the window where the user left it: no fit then, as under
// a manager that ran as the window showed and never told its frame.
TEST_F(OwnWindowKeeperTest, AWindowTheUserMovedUnderAManagerThatNeverToldItsFrameIsNotFittedByALaterOne) {
  ASSERT_TRUE(keeper_.Start(*owner_, getpid(), kTitle, {}, {}, orvane::platform::WindowRect{0, 0, 1024, 768}));
  const Window window = ShowStaticWindow(300, 100, 400, 300);
  ASSERT_NE(window, 0u);
  keeper_.Settle(30000);
  {
    // The minimal manager: it takes the window in (WM_STATE) and moves it for the user.
    xtest::MinimalManager minimal;
    ASSERT_TRUE(minimal.Running());
    minimal.TakeAndMove(window, 800, 100);
    ASSERT_TRUE(WaitUntil([&] { return probe_.ScreenRect(window).x == 800; }));
    // The keeper has seen the manager take the window in; it then gives the manager the time one
    // that ran as the window showed has to tell its frame, and some more.
    keeper_.Settle(30000);
    std::this_thread::sleep_for(std::chrono::milliseconds(6000));
  }
  xtest::WindowManager manager;
  ASSERT_TRUE(manager.Running());
  xtest::XServerProbe::Rect shown, framed;
  ASSERT_TRUE(WaitUntil([&] {
    const Window frame = FrameOf(window);
    if (frame == 0 || frame == window || !probe_.Viewable(window)) return false;
    shown = probe_.ScreenRect(window);
    framed = probe_.ScreenRect(frame);
    return !Values32(probe_.display(), window, XInternAtom(probe_.display(), "_NET_FRAME_EXTENTS", False),
                     XA_CARDINAL)
                .empty();
  })) << "not framed";
  const int framedAt = shown.x;
  // The keeper fits, if it does, within its wait for the frame to settle (at most 2 s).
  EXPECT_FALSE(WaitUntil([&] { return (shown = probe_.ScreenRect(window)).x != framedAt; }, 4000))
      << "framed with the window at " << framedAt << ", moved to " << shown.x << "," << shown.y << " " << shown.width
      << "x" << shown.height;
}

// A window manager that starts after the kept window showed frames it, and the user at once moves
// the window partly past the screen's right edge, while the keeper waits for the frame and the
// work area to settle: the window stays where the user put it.
TEST_F(OwnWindowKeeperTest, AWindowTheUserMovesWhileALateManagerSettlesStaysWhereTheUserPutIt) {
  ASSERT_TRUE(keeper_.Start(*owner_, getpid(), kTitle, {}, {}, orvane::platform::WindowRect{0, 0, 1024, 768}));
  const Window window = ShowStaticWindow(300, 100, 400, 300);
  ASSERT_NE(window, 0u);
  keeper_.Settle(30000);
  xtest::WindowManager manager;
  ASSERT_TRUE(manager.Running());
  Display* p = probe_.display();
  const Atom extentsAtom = XInternAtom(p, "_NET_FRAME_EXTENTS", False);
  ASSERT_TRUE(WaitUntil([&] {
    const Window frame = FrameOf(window);
    return frame != 0 && frame != window && !Values32(p, window, extentsAtom, XA_CARDINAL).empty();
  })) << "not framed";
  // The user's move, as a pager asks it (static gravity: the window's own place).
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = window;
  e.xclient.message_type = XInternAtom(p, "_NET_MOVERESIZE_WINDOW", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = StaticGravity | (3 << 8) | (2 << 12);
  e.xclient.data.l[1] = 800;
  e.xclient.data.l[2] = 100;
  XSendEvent(p, DefaultRootWindow(p), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
  XSync(p, False);
  xtest::XServerProbe::Rect shown;
  ASSERT_TRUE(WaitUntil([&] { return (shown = probe_.ScreenRect(window)).x == 800; }))
      << "the user's move was not carried out: the window at " << shown.x << "," << shown.y;
  // The keeper fits, if it does, within its wait for the frame to settle (at most 2 s).
  EXPECT_FALSE(WaitUntil([&] { return (shown = probe_.ScreenRect(window)).x != 800; }, 4000))
      << "moved by the user to 800,100, then to " << shown.x << "," << shown.y;
}

// A window manager that starts after the kept window showed is killed as it frames it: the frame's
// size it told stays on the window, with no manager to carry out a fit. The window's hints keep its
// own size, and the next manager does not make it smaller where it lies, its title bar above the
// screen's top.
TEST_F(OwnWindowKeeperTest, AFrameLeftByAManagerKilledAsItFramedTheWindowDoesNotShrinkItUnderTheNext) {
  const orvane::platform::WindowRect work{0, 0, 1024, 768};  // the whole screen
  ASSERT_TRUE(keeper_.Start(*owner_, getpid(), kTitle, {}, {}, work));
  const Window window = ShowStaticWindow(300, 4, 400, 760);
  ASSERT_NE(window, 0u);
  keeper_.Settle(30000);
  Display* p = probe_.display();
  {
    // A manager that names itself, frames the window and tells the frame's size, all with the server
    // held, and is gone with its connection before anybody else can look: its frame and its own
    // window go with it, the window goes back to the root (its save-set), the properties it wrote on
    // the window stay. So whatever the machine's load, nobody sees it running after it framed.
    Display* dying = XOpenDisplay(nullptr);
    ASSERT_NE(dying, nullptr);
    XGrabServer(dying);
    const Window root = DefaultRootWindow(dying);
    const Window check = XCreateSimpleWindow(dying, root, -10, -10, 1, 1, 0, 0, 0);
    const Atom named = XInternAtom(dying, "_NET_SUPPORTING_WM_CHECK", False);
    for (Window named_on : {check, root}) {
      XChangeProperty(dying, named_on, named, XA_WINDOW, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(&check), 1);
    }
    const Window frame = XCreateSimpleWindow(dying, root, 299, -16, 402, 781, 0, 0, 0);
    XAddToSaveSet(dying, window);
    XReparentWindow(dying, window, frame, 1, 20);
    XMapWindow(dying, frame);
    const Atom wmState = XInternAtom(dying, "WM_STATE", False);
    const long state[2] = {1, 0};  // NormalState, no icon window
    XChangeProperty(dying, window, wmState, wmState, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(state),
                    2);
    const long extents[4] = {1, 1, 20, 1};
    XChangeProperty(dying, window, XInternAtom(dying, "_NET_FRAME_EXTENTS", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(extents), 4);
    XSync(dying, False);
    XCloseDisplay(dying);
  }
  ASSERT_TRUE(WaitUntil([&] {
    return !Values32(p, window, XInternAtom(p, "_NET_FRAME_EXTENTS", False), XA_CARDINAL).empty();
  })) << "the frame's size was not told";
  ASSERT_TRUE(WaitUntil([&] { return FrameOf(window) == window; })) << "not back on the root";
  keeper_.Settle(30000);
  std::vector<unsigned long> sizes;
  // The keeper fits, if it does, within its wait for the frame to settle (at most 2 s).
  EXPECT_FALSE(WaitUntil(
      [&] {
        sizes = Values32(p, window, XA_WM_NORMAL_HINTS, XA_WM_SIZE_HINTS);
        return sizes.size() >= 9 && (sizes[5] != 400 || sizes[6] != 760 || sizes[7] != 400 || sizes[8] != 760);
      },
      4000))
      << "the window is 400x760; its hints' least size " << sizes[5] << "x" << sizes[6] << ", most " << sizes[7] << "x"
      << sizes[8];
  xtest::WindowManager next;
  ASSERT_TRUE(next.Running());
  xtest::XServerProbe::Rect shown, outer;
  ASSERT_TRUE(WaitUntil([&] { return FrameOf(window) != window && probe_.Viewable(window); })) << "not framed again";
  // Made smaller only as the fit does it: the whole frame on the work area.
  EXPECT_FALSE(WaitUntil(
      [&] {
        shown = probe_.ScreenRect(window);
        outer = probe_.ScreenRect(FrameOf(window));
        return shown.height != 760 && (outer.x < work.x || outer.y < work.y ||
                                       outer.x + outer.width > work.x + work.width ||
                                       outer.y + outer.height > work.y + work.height);
      },
      4000))
      << "the window at " << shown.x << "," << shown.y << " " << shown.width << "x" << shown.height
      << ", framed at " << outer.x << "," << outer.y << " " << outer.width << "x" << outer.height;
}

// A window manager may make a window too large for the screen smaller as it shows it, and later give
// it the size its hints name (as openbox does once it has framed the window): the hints name the
// size the manager gave, and a window given its old size back, past the work area, is fitted. So is
// one the manager took in whole as it lay (telling no size) and gave a larger size a moment later.
TEST_F(OwnWindowKeeperTest, AWindowTheManagerMadeSmallerAsItShowedItStaysWholeOnTheWorkArea) {
  const orvane::platform::WindowRect work{0, 0, 1024, 768};  // the whole screen
  Display* d = browser_;
  Display* p = probe_.display();
  constexpr int kTop = 20;  // the frame's title bar; one pixel on the other sides
  using Rect = xtest::XServerProbe::Rect;
  const struct Case {
    const char* name;
    int y, height;                // where and how tall its program made it, 400 wide at x 300
    std::optional<Rect> takenIn;  // where the manager shows it; none: as it lies
    std::pair<int, int> given;    // the size the manager gives it later; 0x0: the one its hints name
  } cases[] = {
      {"the manager reads the hints again", 4, 760, Rect{300, kTop, 400, 768 - kTop - 1}, {0, 0}},
      {"the manager gives the size the hints named as it showed the window", 4, 760,
       Rect{300, kTop, 400, 768 - kTop - 1}, {400, 760}},
      {"the manager takes it in as it lies and makes it larger", 24, 700, std::nullopt, {400, 760}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedManager manager;
    ASSERT_TRUE(manager.Running());
    ASSERT_TRUE(keeper_.Start(*owner_, getpid(), kTitle, {}, {}, work));
    const Window window = MakeStaticWindow(300, c.y, 400, c.height);
    auto least = [&] {
      const std::vector<unsigned long> now = Values32(p, window, XA_WM_NORMAL_HINTS, XA_WM_SIZE_HINTS);
      return now.size() >= 9 && (now[0] & (PMinSize | PMaxSize)) == (PMinSize | PMaxSize)
                 ? std::make_pair(static_cast<int>(now[5]), static_cast<int>(now[6]))
                 : std::make_pair(0, 0);
    };
    ASSERT_TRUE(WaitUntil([&] { return least() == std::make_pair(400, c.height); }))
        << "the keeper did not merge its size into the hints";
    XMapWindow(d, window);
    XSync(d, False);
    ASSERT_TRUE(manager.TakeIn(window, c.takenIn, kTop));
    ASSERT_TRUE(WaitUntil([&] { return probe_.Viewable(window); }));
    keeper_.Settle(30000);
    const std::pair<int, int> shownFirst =
        c.takenIn ? std::make_pair(c.takenIn->width, c.takenIn->height) : std::make_pair(400, c.height);
    EXPECT_TRUE(WaitUntil([&] { return least() == shownFirst; }))
        << "its hints' least size " << least().first << "x" << least().second << " against the "
        << shownFirst.first << "x" << shownFirst.second << " the manager gave";
    const std::pair<int, int> given = c.given == std::make_pair(0, 0) ? least() : c.given;
    manager.Resize(window, given.first, given.second);
    Rect shown;
    const bool whole = WaitUntil([&] {
      keeper_.Settle(30000);
      manager.CarryOutAsks();
      shown = probe_.ScreenRect(window);
      return shown.y - kTop >= work.y && shown.y + shown.height + 1 <= work.y + work.height &&
             least() == std::make_pair(shown.width, shown.height);
    });
    const std::pair<int, int> named = least();
    EXPECT_TRUE(whole) << "the window at " << shown.x << "," << shown.y << " " << shown.width << "x" << shown.height
                       << " with a frame of " << kTop << " above and 1 below on a 1024x768 screen; its hints' least size "
                       << named.first << "x" << named.second;
    XDestroyWindow(d, window);
    XSync(d, False);
    keeper_.Stop();
  }
}

// A window manager that starts after the window showed may name the work area beside a panel long
// after the fit's look (a loaded machine): the window is fitted again within the wait, unless the
// user has moved it since the fit.
TEST_F(OwnWindowKeeperTest, UnderALateManagerAWorkAreaNamedAfterTheFitFitsTheWindowAgain) {
  const orvane::platform::WindowRect screen{0, 0, 1024, 768};
  constexpr int kTop = 20;
  using Rect = xtest::XServerProbe::Rect;
  for (const bool userMoves : {false, true}) {
    SCOPED_TRACE(userMoves ? "the user moved the window after the fit" : "nobody moved the window");
    ASSERT_TRUE(keeper_.Start(*owner_, getpid(), kTitle, {}, {}, screen));
    const Window window = ShowStaticWindow(300, 4, 400, 760);
    ASSERT_NE(window, 0u);
    keeper_.Settle(30000);
    ScriptedManager manager;
    ASSERT_TRUE(manager.Running());
    manager.TakeInShown(window, kTop);
    Rect shown;
    auto within = [&](int bottom) { return FramedWithin(manager, window, kTop, bottom, shown); };
    ASSERT_TRUE(WaitUntil([&] { return within(768); }))
        << "not fitted to the screen: the window at " << shown.x << "," << shown.y << " " << shown.width << "x"
        << shown.height;
    if (userMoves) {
      manager.Move(window, 300, 100);
      keeper_.Settle(30000);
      manager.NameWorkArea(0, 0, 1024, 728);
      // The keeper looks once the work area has held still for a moment; it must leave the window.
      EXPECT_FALSE(WaitUntil(
          [&] {
            keeper_.Settle(30000);
            manager.CarryOutAsks();
            shown = probe_.ScreenRect(window);
            return shown.x != 300 || shown.y != 100;
          },
          3000))
          << "the window the user put at 300,100 moved to " << shown.x << "," << shown.y << " " << shown.width << "x"
          << shown.height;
    } else {
      manager.NameWorkArea(0, 0, 1024, 728);
      EXPECT_TRUE(WaitUntil([&] { return within(728); }))
          << "the window at " << shown.x << "," << shown.y << " " << shown.width << "x" << shown.height
          << " with a frame of " << kTop << " above and 1 below; the work area beside the panel is 1024x728";
    }
    ForgetWorkAreaAndWindow(window);
    keeper_.Stop();
  }
}

// A late manager's panel may grow in steps as it comes, the first of them just before the fit's wait
// is over (5 s from the manager taking the window in) and the work area settling only after it: the
// window is fitted into the work area the steps end at.
TEST_F(OwnWindowKeeperTest, UnderALateManagerAPanelThatStartsGrowingJustBeforeTheWaitEndsIsFittedBeside) {
  constexpr int kTop = 20;
  using Clock = std::chrono::steady_clock;
  using Rect = xtest::XServerProbe::Rect;
  // The case holds where the steps come as planned: the keeper has the first before 5 s from the
  // taking in, each within 300 ms of the one before (changes further apart are a new change, which
  // after the wait the fit leaves alone by design) and the last within 2 s of the first (the fit
  // looks once changes have gone on that long, and what comes after that look and the wait is left
  // alone too). On a busy machine this test's own thread can be late for them: such a try does not
  // ask the question, and is made again.
  for (int attempt = 1;; ++attempt) {
    ASSERT_TRUE(keeper_.Start(*owner_, getpid(), kTitle, {}, {}, orvane::platform::WindowRect{0, 0, 1024, 768}));
    const Window window = ShowStaticWindow(300, 4, 400, 760);
    ASSERT_NE(window, 0u);
    keeper_.Settle(30000);
    std::optional<ScriptedManager> manager(std::in_place);
    ASSERT_TRUE(manager->Running());
    const auto takenIn = Clock::now();
    manager->TakeInShown(window, kTop);
    Rect shown;
    auto within = [&](int bottom) { return FramedWithin(*manager, window, kTop, bottom, shown); };
    ASSERT_TRUE(WaitUntil([&] { return within(768); }))
        << "not fitted to the screen: the window at " << shown.x << "," << shown.y << " " << shown.width << "x"
        << shown.height;
    // The wait ends no sooner than 5.3 s after the taking in (5 s from the fit's first look, which
    // waits 300 ms for the frame to settle); the panel grows from 4.6 s on, a step every 150 ms, to
    // 40 px at 5.95 s, and the work area holds still from then on. Each step is waited for to be in
    // the keeper's hands, to know when it was.
    using ms = std::chrono::duration<double, std::milli>;
    double firstHad = 0, widestGap = 0, lastHad = 0;
    Clock::time_point firstNamed{}, lastNamed{};
    for (int step = 1; step <= 10; ++step) {
      std::this_thread::sleep_until(takenIn + std::chrono::milliseconds(4600 + 150 * (step - 1)));
      const auto named = Clock::now();
      manager->NameWorkArea(0, 0, 1024, 768 - 4 * step);
      keeper_.Settle(30000);
      const auto handled = Clock::now();
      if (step == 1) {
        firstHad = ms(handled - takenIn).count();
        firstNamed = named;
      } else {
        widestGap = std::max(widestGap, ms(handled - lastNamed).count());
        lastHad = ms(handled - firstNamed).count();
      }
      lastNamed = named;
      manager->CarryOutAsks();
    }
    const bool asPlanned = firstHad < 5000 && widestGap < 300 && lastHad < 2000;
    if (asPlanned) {
      EXPECT_TRUE(WaitUntil([&] { return within(728); }))
          << "the window at " << shown.x << "," << shown.y << " " << shown.width << "x" << shown.height
          << " with a frame of " << kTop << " above and 1 below; the work area beside the panel is 1024x728";
    }
    ForgetWorkAreaAndWindow(window);
    manager.reset();
    keeper_.Stop();
    if (asPlanned) return;
    if (attempt == 5) GTEST_SKIP() << "five tries, and each time this test's thread was too late for the panel's steps";
    std::printf("try %d: the keeper had the first step %.0f ms after the taking in, the others up to %.0f ms apart, "
                "the last %.0f ms after the first; again\n",
                attempt, firstHad, widestGap, lastHad);
  }
}

// A panel may come as the window shows (the user's desktop starting as the client opens it): the
// work area the manager names shrinks a moment after it framed the window. Within the fit's wait the
// window is fitted into the smaller work area, whether it was whole at the first look or was fitted
// then already.
TEST_F(OwnWindowKeeperTest, AWindowIsFittedBesideAPanelThatComesAsItShows) {
  constexpr int kTop = 20;
  const struct Case {
    const char* name;
    int height;  // made at 300,4, 400 wide; taken in where it lies
  } cases[] = {
      {"whole at the first look", 720},
      {"fitted at the first look", 760},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedManager manager;
    ASSERT_TRUE(manager.Running());
    manager.NameWorkArea(0, 0, 1024, 768);
    ASSERT_TRUE(keeper_.Start(*owner_, getpid(), kTitle, {}, {}, orvane::platform::WindowRect{0, 0, 1024, 768}));
    Display* d = browser_;
    const Window window = MakeStaticWindow(300, 24, 400, c.height);
    XMapWindow(d, window);
    XSync(d, False);
    ASSERT_TRUE(manager.TakeIn(window, std::nullopt, kTop));
    ASSERT_TRUE(WaitUntil([&] { return probe_.Viewable(window); }));
    xtest::XServerProbe::Rect shown;
    // Whole on the work area above a panel that keeps `panel` px along the screen's lower edge.
    auto wholeAbove = [&](int panel) {
      keeper_.Settle(30000);
      manager.CarryOutAsks();
      shown = probe_.ScreenRect(window);
      return shown.y - kTop >= 0 && shown.y + shown.height + 1 <= 768 - panel;
    };
    ASSERT_TRUE(WaitUntil([&] { return wholeAbove(0); }))
        << "not fitted: the window at " << shown.x << "," << shown.y << " " << shown.width << "x" << shown.height;
    manager.NameWorkArea(0, 0, 1024, 728);
    EXPECT_TRUE(WaitUntil([&] { return wholeAbove(40); }))
        << "the window at " << shown.x << "," << shown.y << " " << shown.width << "x" << shown.height
        << " with a frame of " << kTop << " above and 1 below; the work area beside the panel is 1024x728";
    XDestroyWindow(d, window);
    XSync(d, False);
    keeper_.Stop();
  }
}

// Under a window manager that ran as the window showed, a window found whole at the fit's first look
// is looked at again should its size change within the fit's wait; one the user has moved since
// keeps the place the user chose, also where the size it is given then reaches past the work area.
TEST_F(OwnWindowKeeperTest, AWindowTheUserMovedKeepsItsPlaceWhenItsSizeChangesInTheFitsWait) {
  const orvane::platform::WindowRect work{0, 0, 1024, 768};  // the whole screen
  constexpr int kTop = 20;
  ScriptedManager manager;
  ASSERT_TRUE(manager.Running());
  ASSERT_TRUE(keeper_.Start(*owner_, getpid(), kTitle, {}, {}, work));
  Display* d = browser_;
  const Window window = MakeStaticWindow(300, 40, 400, 600);
  XMapWindow(d, window);
  XSync(d, False);
  ASSERT_TRUE(manager.TakeIn(window, xtest::XServerProbe::Rect{300, 40, 400, 600}, kTop));
  ASSERT_TRUE(WaitUntil([&] { return probe_.Viewable(window); }));
  keeper_.Settle(30000);  // the fit's first look: whole
  // Dragged down, its lower part below the screen; then given another size.
  manager.Move(window, 300, 300);
  keeper_.Settle(30000);
  manager.Resize(window, 400, 620);
  keeper_.Settle(30000);
  manager.CarryOutAsks();
  const xtest::XServerProbe::Rect shown = probe_.ScreenRect(window);
  EXPECT_EQ(shown, (xtest::XServerProbe::Rect{300, 300, 400, 620}))
      << "the window at " << shown.x << "," << shown.y << " " << shown.width << "x" << shown.height;
  XDestroyWindow(d, window);
  XSync(d, False);
}

// With no window manager nobody keeps the kept window above the client's: the client's window
// brought to the front (a second start of the client, a screen of its own closing) must not bury
// it, out of the user's reach for good (nothing raises a window on a click then).
TEST_F(OwnWindowKeeperTest, TheKeptWindowStaysOverTheClientsWindowWhenThatIsBroughtToTheFront) {
  ASSERT_TRUE(StartKeeper());
  const Window owner = probe_.WindowsOf(getpid())[0];
  auto place = [&](Window window) { return RootPlace(window); };
  // Over the client's window, as the sign-in window shows.
  const Window kept = XCreateSimpleWindow(browser_, DefaultRootWindow(browser_), 100, 60, 200, 120, 0, 0, 0);
  SetPid(browser_, kept, getpid());
  XMapWindow(browser_, kept);
  XSync(browser_, False);
  ASSERT_TRUE(WaitUntil([&] { return Title(kept) == kTitle; })) << Title(kept);
  ASSERT_GT(place(kept), place(owner));

  for (const char* how : {"raised", "raised again"}) {
    owner_->Raise();
    EXPECT_TRUE(WaitUntil([&] { return place(kept) > place(owner); }, 5000))
        << "the client's window " << how << " lies over the kept one: " << place(owner) << " over " << place(kept);
  }
  EXPECT_EQ(closed_, 0);
}

// A program that keeps the client's window in front (as some keep a window of their choice) fights
// the keeper's restacking of the kept window over it: the keeper's answer is bounded as its puts
// back are, not one restack for every raise for as long as the other goes on, and it stops at once.
TEST_F(OwnWindowKeeperTest, AProgramThatKeepsTheClientsWindowInFrontGetsABoundedAnswer) {
  testsupport::ClientLogCapture log;
  ASSERT_TRUE(StartKeeper());
  const Window owner = probe_.WindowsOf(getpid())[0];
  const Window kept = XCreateSimpleWindow(browser_, DefaultRootWindow(browser_), 100, 60, 200, 120, 0, 0, 0);
  SetPid(browser_, kept, getpid());
  XMapWindow(browser_, kept);
  XSync(browser_, False);
  ASSERT_TRUE(WaitUntil([&] { return Title(kept) == kTitle; })) << Title(kept);

  other_.Tell("infront " + std::to_string(owner) + " " + std::to_string(kept) + " 3000");
  ASSERT_EQ(other_.Answer(), 1u);
  const unsigned long raises = other_.Answer();
  std::printf("the other program raised the client's window %lu times\n", raises);
  // A few restacks a second before it is left to the other program, not thousands.
  EXPECT_LT(raises, 40u);
  EXPECT_LE(log.Count("another program keeps raising the client's window over it"), 1);
  const auto stopAt = Clock::now();
  keeper_.Stop();
  // Well within a second on a quiet machine; the bound is what a machine with every core busy holds
  // (6.6 s seen there). The other program has ended by now: stopping in a flood is tried where the
  // flood goes on.
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - stopAt).count(), 15000);
  EXPECT_EQ(closed_, 0);
}

// The user bringing the client's window to the front often (a second start of the client, again
// and again, each answered before the next) is no fight: the kept window comes back over it every
// time, and is not left under it for good.
TEST_F(OwnWindowKeeperTest, TheKeptWindowStaysOverTheClientsWindowBroughtToTheFrontOftenByTheUser) {
  testsupport::ClientLogCapture log;
  ASSERT_TRUE(StartKeeper());
  const Window owner = probe_.WindowsOf(getpid())[0];
  const Window kept = XCreateSimpleWindow(browser_, DefaultRootWindow(browser_), 100, 60, 200, 120, 0, 0, 0);
  SetPid(browser_, kept, getpid());
  XMapWindow(browser_, kept);
  XSync(browser_, False);
  ASSERT_TRUE(WaitUntil([&] { return Title(kept) == kTitle; })) << Title(kept);
  // Twice a second for six seconds: slower than the keeper's restacks may come, more than eight
  // within five seconds.
  for (int raise = 1; raise <= 12; ++raise) {
    owner_->Raise();
    ASSERT_TRUE(WaitUntil([&] { return RootPlace(kept) > RootPlace(owner); }))
        << "after the client's window was brought to the front " << raise << " times it buries the kept one";
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  EXPECT_EQ(log.Count("no longer raised again"), 0);
}

// Without a window manager the browser gives its window the keyboard itself, late on a busy machine:
// a taking after the user clicked into the client's page is undone, and the keyboard goes back where
// the click gave it, the page inside the client's window, not the client's window around it (where
// keys reach the page only while the pointer happens to lie over it).
TEST_F(OwnWindowKeeperTest, ALateTakingAfterAClickOnThePageGivesTheKeyboardBackToThePage) {
  ASSERT_TRUE(StartKeeper());
  const Window owner = probe_.WindowsOf(getpid())[0];
  const Window page = ShowPage();
  ASSERT_NE(page, 0u);
  orvane::platform::KeyGuard guard;
  ASSERT_TRUE(guard.Start(*owner_, {{112}}, nullptr));

  // The browser's window shows clear of the client's and takes the keyboard, then the user clicks
  // the page.
  const Window kept = ShowKeptTakingTheKeyboard();
  ASSERT_NE(kept, 0u);
  ASSERT_EQ(probe_.Focus(), kept) << "the browser's window did not keep the keyboard it took as it showed";
  probe_.Click(60 + 300, 40 + 180);
  ASSERT_TRUE(WaitUntil([&] { return probe_.Focus() == page; }))
      << "the click did not give the page the keyboard: " << probe_.Focus() << ", the page " << page
      << ", the client's window " << owner;

  // The browser takes the keyboard late, the pointer still over the page.
  XSetInputFocus(browser_, kept, RevertToParent, CurrentTime);
  XSync(browser_, False);
  ASSERT_TRUE(WaitUntil([&] { return probe_.Focus() != kept; })) << "the late taking was not undone";
  // Where it lands once the keeper has sent its answer.
  keeper_.Settle(30000);
  EXPECT_EQ(probe_.Focus(), page) << "the keyboard went to " << probe_.Focus() << ", not the page " << page
                                  << " (the client's window: " << owner << ")";
  guard.Stop();
  EXPECT_EQ(closed_, 0);
}

// The same taking when the keeper itself is late: the window showed, then the user clicked the
// page, and only then did the keeper (held up on a busy machine) handle the showing. In the server's
// order the taking still comes after the click, and is undone all the same.
TEST_F(OwnWindowKeeperTest, ALateTakingAfterAClickIsUndoneAlsoWhenTheKeeperSawTheWindowShowLate) {
  ASSERT_TRUE(StartKeeper());
  const Window page = ShowPage();
  ASSERT_NE(page, 0u);
  orvane::platform::KeyGuard guard;
  ASSERT_TRUE(guard.Start(*owner_, {{112}}, nullptr));
  const Window kept = XCreateSimpleWindow(browser_, DefaultRootWindow(browser_), 500, 400, 200, 120, 0, 0, 0);
  SetPid(browser_, kept, getpid());
  XSync(browser_, False);
  ASSERT_TRUE(WaitUntil([&] { return Title(kept) == kTitle; })) << Title(kept);
  keeper_.Settle(30000);
  XSetInputFocus(probe_.display(), PointerRoot, RevertToPointerRoot, CurrentTime);

  // The keeper is held up: a window made by another program is looked at (a round trip) before the
  // showing that comes after it, and the server is held meanwhile. The window shows, then the user
  // clicks the page; the guard takes the click as soon as it comes.
  Display* p = probe_.display();
  XGrabServer(p);
  const Window other = XCreateSimpleWindow(p, DefaultRootWindow(p), 0, 0, 10, 10, 0, 0, 0);
  XMapWindow(p, kept);
  XSync(p, False);
  XTestFakeMotionEvent(p, -1, 60 + 300, 40 + 180, CurrentTime);
  XTestFakeButtonEvent(p, 1, True, CurrentTime);
  XTestFakeButtonEvent(p, 1, False, CurrentTime);
  XSync(p, False);
  // Time for the guard to take the click while the keeper is held (without it the case only shows
  // less); the server's order of the showing and the click is the same either way.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  XUngrabServer(p);
  XSync(p, False);
  ASSERT_TRUE(WaitUntil([&] { return probe_.Focus() == page; })) << "the click did not give the page the keyboard";
  keeper_.Settle(30000);

  // The browser takes the keyboard late.
  XSetInputFocus(browser_, kept, RevertToParent, CurrentTime);
  XSync(browser_, False);
  EXPECT_TRUE(WaitUntil([&] { return probe_.Focus() != kept; })) << "the late taking stood";
  XDestroyWindow(p, other);
  guard.Stop();
}


// The browser's late taking can also land between the user's click on the page and the guard's
// answer to it (the guard is late on a busy machine as well): in the server's order the taking came
// after the click all the same, and the guard's answer, timed at the click, is refused as older than
// it. The page still gets the keyboard.
TEST_F(OwnWindowKeeperTest, ALateTakingBetweenAClickAndTheGuardsAnswerIsUndoneToo) {
  ASSERT_TRUE(StartKeeper());
  const Window page = ShowPage();
  ASSERT_NE(page, 0u);
  orvane::platform::KeyGuard guard;
  ASSERT_TRUE(guard.Start(*owner_, {{112}}, nullptr));
  const Window kept = ShowKeptTakingTheKeyboard();
  ASSERT_NE(kept, 0u);
  ASSERT_EQ(probe_.Focus(), kept) << "the browser's window did not keep the keyboard it took as it showed";

  // The guard is held up (the server held by the test) after the press came to it; meanwhile, a
  // moment after the press, the browser takes the keyboard.
  Display* p = probe_.display();
  XTestFakeMotionEvent(p, -1, 60 + 300, 40 + 180, CurrentTime);
  XSync(p, False);
  XGrabServer(p);
  XTestFakeButtonEvent(p, 1, True, CurrentTime);
  XSync(p, False);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  XSetInputFocus(p, kept, RevertToParent, CurrentTime);
  XSync(p, False);
  XUngrabServer(p);
  XTestFakeButtonEvent(p, 1, False, CurrentTime);
  XSync(p, False);
  EXPECT_TRUE(WaitUntil([&] { return probe_.Focus() == page; }))
      << "the taking after the click stood: the keyboard is in " << probe_.Focus() << ", the page is " << page;
  guard.Stop();
}

// Once the user has given the browser's window the keyboard themselves (a click on it, after one on
// the client's page), the browser giving it back to that window later on its own (as a window its
// page opened closes, the pointer where that one was) is the user's choice still, not undone.
TEST_F(OwnWindowKeeperTest, TheBrowsersTakingAfterTheUserClickedItsWindowStands) {
  ASSERT_TRUE(StartKeeper());
  const Window page = ShowPage();
  ASSERT_NE(page, 0u);
  orvane::platform::KeyGuard guard;
  ASSERT_TRUE(guard.Start(*owner_, {{112}}, nullptr));
  const Window kept = ShowKeptTakingTheKeyboard();
  ASSERT_NE(kept, 0u);
  probe_.Click(60 + 300, 40 + 180);
  ASSERT_TRUE(WaitUntil([&] { return probe_.Focus() == page; })) << "the click did not give the page the keyboard";

  // The user clicks the browser's window: the browser gives it the keyboard (nobody else does with
  // no window manager).
  Display* p = probe_.display();
  XTestFakeMotionEvent(p, -1, 600, 460, CurrentTime);
  XSync(p, False);
  ASSERT_TRUE(WaitUntil([&] {
    Window root = 0, child = 0;
    int x = 0, y = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    return XQueryPointer(p, DefaultRootWindow(p), &root, &child, &x, &y, &wx, &wy, &mask) && child == kept;
  }));
  XSetInputFocus(browser_, kept, RevertToParent, CurrentTime);
  XSync(browser_, False);
  keeper_.Settle(30000);
  ASSERT_EQ(probe_.Focus(), kept) << "the user's click on the browser's window did not give it the keyboard";

  // A window its page opens, beside it, takes the keyboard; the user ends there and it closes; the
  // browser gives its window the keyboard back, the pointer where the other one was.
  const Window popup = XCreateSimpleWindow(browser_, DefaultRootWindow(browser_), 760, 300, 200, 200, 0, 0, 0);
  SetPid(browser_, popup, getpid());
  XMapWindow(browser_, popup);
  XSync(browser_, False);
  ASSERT_TRUE(WaitUntil([&] { return probe_.Viewable(popup); }));
  XSetInputFocus(browser_, popup, RevertToParent, CurrentTime);
  XSync(browser_, False);
  XTestFakeMotionEvent(p, -1, 860, 400, CurrentTime);
  XSync(p, False);
  keeper_.Settle(30000);
  XDestroyWindow(browser_, popup);
  XSetInputFocus(browser_, kept, RevertToParent, CurrentTime);
  XSync(browser_, False);
  // The keeper has handled the taking, and sent whatever it answered, once it settled twice.
  keeper_.Settle(30000);
  keeper_.Settle(30000);
  EXPECT_EQ(probe_.Focus(), kept) << "the browser's taking back was undone: the keyboard went to " << probe_.Focus() << " (the page " << page
      << ")";
  guard.Stop();
}

// The click's mark on the client's window is a property any program can write: a value of another
// type left there by another program must not stop the clicks from being marked (the late taking
// would then stand for the rest of the client's run).
TEST_F(OwnWindowKeeperTest, ALateTakingIsUndoneAlsoWhenAnotherProgramLeftAValueInTheClicksMark) {
  ASSERT_TRUE(StartKeeper());
  const Window owner = probe_.WindowsOf(getpid())[0];
  const Window page = ShowPage();
  ASSERT_NE(page, 0u);
  orvane::platform::KeyGuard guard;
  ASSERT_TRUE(guard.Start(*owner_, {{112}}, nullptr));
  Display* p = probe_.display();
  XChangeProperty(p, owner, XInternAtom(p, "_QUILLON_CLIENT_CLICK", False), XA_STRING, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>("other"), 5);
  XSync(p, False);

  const Window kept = ShowKeptTakingTheKeyboard();
  ASSERT_NE(kept, 0u);
  probe_.Click(60 + 300, 40 + 180);
  ASSERT_TRUE(WaitUntil([&] { return probe_.Focus() == page; })) << "the click did not give the page the keyboard";
  XSetInputFocus(browser_, kept, RevertToParent, CurrentTime);
  XSync(browser_, False);
  EXPECT_TRUE(WaitUntil([&] { return probe_.Focus() == page; })) << "the late taking stood: " << probe_.Focus();
  guard.Stop();
}

// A window the sign-in page opens is the browser's as much as the kept one: the user clicking it,
// after a click on the client's page, chooses the browser, and the browser giving the kept window
// the keyboard back as that one closes (the pointer over the client's window, where the other lay)
// stands. And that window taking the keyboard late after a click on the page, on the browser's own
// account, is undone as the kept window's is.
TEST_F(OwnWindowKeeperTest, AWindowOfTheBrowsersBesideTheKeptOneCountsAsTheBrowsers) {
  ASSERT_TRUE(StartKeeper());
  const Window page = ShowPage();
  ASSERT_NE(page, 0u);
  orvane::platform::KeyGuard guard;
  ASSERT_TRUE(guard.Start(*owner_, {{112}}, nullptr));
  const Window kept = ShowKeptTakingTheKeyboard();
  ASSERT_NE(kept, 0u);
  // A window the page opens, over the client's window (clear of the kept one), takes the keyboard.
  const Window popup = XCreateSimpleWindow(browser_, DefaultRootWindow(browser_), 100, 60, 160, 100, 0, 0, 0);
  SetPid(browser_, popup, getpid());
  XMapWindow(browser_, popup);
  XSync(browser_, False);
  ASSERT_TRUE(WaitUntil([&] { return probe_.Viewable(popup); }));
  XSetInputFocus(browser_, popup, RevertToParent, CurrentTime);
  XSync(browser_, False);
  keeper_.Settle(30000);

  // The user clicks the client's page, then the opened window: the browser gives that one the
  // keyboard (nobody else does with no window manager).
  probe_.Click(60 + 300, 40 + 180);
  ASSERT_TRUE(WaitUntil([&] { return probe_.Focus() == page; })) << "the click did not give the page the keyboard";
  probe_.Click(180, 110);
  XSetInputFocus(browser_, popup, RevertToParent, CurrentTime);
  XSync(browser_, False);
  keeper_.Settle(30000);
  ASSERT_EQ(probe_.Focus(), popup) << "the user's click on the opened window did not give it the keyboard";
  // It closes; the browser gives the kept window the keyboard back, the pointer over the client's.
  XDestroyWindow(browser_, popup);
  XSetInputFocus(browser_, kept, RevertToParent, CurrentTime);
  XSync(browser_, False);
  keeper_.Settle(30000);
  keeper_.Settle(30000);
  EXPECT_EQ(probe_.Focus(), kept) << "the browser's taking back after the user chose its window was undone: "
                                  << probe_.Focus() << " has the keyboard (the page " << page << ")";

  // Another window the page opens takes the keyboard late, after a further click on the page.
  const Window late = XCreateSimpleWindow(browser_, DefaultRootWindow(browser_), 720, 200, 160, 100, 0, 0, 0);
  SetPid(browser_, late, getpid());
  XMapWindow(browser_, late);
  XSync(browser_, False);
  ASSERT_TRUE(WaitUntil([&] { return probe_.Viewable(late); }));
  keeper_.Settle(30000);
  probe_.Click(60 + 300, 40 + 180);
  ASSERT_TRUE(WaitUntil([&] { return probe_.Focus() == page; })) << "the click did not give the page the keyboard";
  XSetInputFocus(browser_, late, RevertToParent, CurrentTime);
  XSync(browser_, False);
  EXPECT_TRUE(WaitUntil([&] { return probe_.Focus() == page; }))
      << "the opened window's late taking stood: the keyboard is in " << probe_.Focus() << ", the page is " << page;
  guard.Stop();
}

// The user clicks the client's page, then gives the keyboard to another program's window: the
// browser's late taking is undone to that window, where the user is typing, not to the page. The
// user going on from there to a further window of another program's is followed: a taking then gives
// the keyboard back to that one, not to the window the user left.
TEST_F(OwnWindowKeeperTest, ALateTakingAfterTheUserWentOnToAnotherProgramGivesItBackThere) {
  ASSERT_TRUE(StartKeeper());
  const Window page = ShowPage();
  ASSERT_NE(page, 0u);
  orvane::platform::KeyGuard guard;
  ASSERT_TRUE(guard.Start(*owner_, {{112}}, nullptr));
  const Window kept = ShowKeptTakingTheKeyboard();
  ASSERT_NE(kept, 0u);
  probe_.Click(60 + 300, 40 + 180);
  ASSERT_TRUE(WaitUntil([&] { return probe_.Focus() == page; })) << "the click did not give the page the keyboard";
  other_.Tell("typein 720 100");
  const Window typing = other_.Answer();
  ASSERT_NE(typing, 0u);
  ASSERT_TRUE(WaitUntil([&] { return probe_.Focus() == typing; }));
  XTestFakeMotionEvent(probe_.display(), -1, 760, 140, CurrentTime);
  XSync(probe_.display(), False);
  keeper_.Settle(30000);

  XSetInputFocus(browser_, kept, RevertToParent, CurrentTime);
  XSync(browser_, False);
  ASSERT_TRUE(WaitUntil([&] { return probe_.Focus() != kept; })) << "the late taking stood";
  keeper_.Settle(30000);
  EXPECT_EQ(probe_.Focus(), typing) << "the keyboard went to " << probe_.Focus() << ", not back to the other "
                                    << "program's window " << typing << " (the page " << page << ")";

  // The user goes on to a further window of another program's, the pointer over it.
  const Window next = UserGoesOnToAnotherWindow();
  ASSERT_NE(next, 0u);

  ASSERT_TRUE(LateTakingUndone(kept)) << "the second late taking stood";
  EXPECT_EQ(probe_.Focus(), next) << "the keyboard went to " << probe_.Focus() << ", not back to the window " << next
                                  << " the user went on to (the one left: " << typing << ")";
  guard.Stop();
}

// The window the user went to lets the keyboard go to no window of its own (it closes and the
// keyboard falls back to the root, or it is given to PointerRoot): the user then going on to a
// further program's window is followed from there too, and a late taking gives the keyboard back to
// that window, not to the root nor to the window left. The keeper's own watch of the root stays as
// it was: the user leaving the client's window again, the client's window brought to the front
// still does not bury the kept one.
class KeyboardLetGoTest : public OwnWindowKeeperTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(KeyboardLetGoTest, ALateTakingStillFollowsTheUserOnToAFurtherWindow) {
  ASSERT_TRUE(StartKeeper());
  const Window owner = probe_.WindowsOf(getpid())[0];
  const Window page = ShowPage();
  ASSERT_NE(page, 0u);
  orvane::platform::KeyGuard guard;
  ASSERT_TRUE(guard.Start(*owner_, {{112}}, nullptr));
  const Window kept = ShowKeptTakingTheKeyboard();
  ASSERT_NE(kept, 0u);
  const Window root = DefaultRootWindow(probe_.display());
  probe_.Click(60 + 300, 40 + 180);
  ASSERT_TRUE(WaitUntil([&] { return probe_.Focus() == page; })) << "the click did not give the page the keyboard";
  other_.Tell("typein 720 100");
  const Window first = other_.Answer();
  ASSERT_NE(first, 0u);
  ASSERT_TRUE(WaitUntil([&] { return probe_.Focus() == first; }));
  keeper_.Settle(30000);
  const std::string how = GetParam();
  other_.Tell(how + " " + std::to_string(first));
  ASSERT_EQ(other_.Answer(), 1u);
  const Window fallen = how == "destroy" ? root : PointerRoot;
  ASSERT_TRUE(WaitUntil([&] { return probe_.Focus() == fallen; })) << "the keyboard is in " << probe_.Focus();
  keeper_.Settle(30000);

  const Window next = UserGoesOnToAnotherWindow();
  ASSERT_NE(next, 0u);
  ASSERT_TRUE(LateTakingUndone(kept)) << "the late taking stood";
  EXPECT_EQ(probe_.Focus(), next) << "the keyboard went to " << probe_.Focus() << ", not to the window " << next
                                  << " the user went on to (the root: " << root << ")";

  // The user clicks the client's page and goes on to another program's window once more.
  probe_.Click(60 + 300, 40 + 180);
  ASSERT_TRUE(WaitUntil([&] { return probe_.Focus() == page; })) << "the click did not give the page the keyboard";
  keeper_.Settle(30000);
  other_.Tell("typein 720 420");
  ASSERT_NE(other_.Answer(), 0u);
  keeper_.Settle(30000);
  keeper_.Settle(30000);
  owner_->Raise();
  EXPECT_TRUE(WaitUntil([&] { return RootPlace(kept) > RootPlace(owner); }, 5000))
      << "the client's window brought to the front buries the kept one: " << RootPlace(owner) << " over "
      << RootPlace(kept);
  guard.Stop();
  EXPECT_EQ(closed_, 0);
}

// The window given the keyboard with RevertToParent closes (the keyboard falls back to the root);
// another program gives the keyboard to PointerRoot (it follows the pointer).
INSTANTIATE_TEST_SUITE_P(OwnWindowKeeper, KeyboardLetGoTest, ::testing::Values("destroy", "pointerroot"),
                         [](const auto& info) { return std::string(info.param); });

// The click's mark is a property any program can write, and the keeper looks where the keyboard is
// at a mark while the browser's window may hold it: as it does while the user types there, the
// pointer over it. Another program writing the mark without end gets a bounded answer, not a few
// round trips for every write (which left the keeper seconds behind, the browser window's close
// told only once it had caught up), and the keyboard stays where the user is typing.
TEST_F(OwnWindowKeeperTest, AProgramThatKeepsWritingTheClicksMarkGetsABoundedAnswer) {
  ASSERT_TRUE(StartKeeper());
  const Window owner = probe_.WindowsOf(getpid())[0];
  ASSERT_NE(ShowPage(), 0u);
  orvane::platform::KeyGuard guard;
  ASSERT_TRUE(guard.Start(*owner_, {{112}}, nullptr));
  const Window kept = XCreateSimpleWindow(browser_, DefaultRootWindow(browser_), 500, 400, 200, 120, 0, 0, 0);
  SetPid(browser_, kept, getpid());
  XMapWindow(browser_, kept);
  XSync(browser_, False);
  ASSERT_TRUE(WaitUntil([&] { return Title(kept) == kTitle; })) << Title(kept);
  XTestFakeMotionEvent(probe_.display(), -1, 600, 460, CurrentTime);
  XSync(probe_.display(), False);
  XSetInputFocus(browser_, kept, RevertToParent, CurrentTime);
  XSync(browser_, False);
  keeper_.Settle(30000);

  unsigned long changes = 0;
  long long written = 0;
  ASSERT_NO_FATAL_FAILURE(Flood("markflood " + std::to_string(owner) + " 20000", changes, written));
  ASSERT_EQ(changes, 20000u);
  // Enough writes that a round trip for each would be far over the bound.
  EXPECT_LT(written, 64ll << 10);
  EXPECT_EQ(probe_.Focus(), kept) << "the keyboard was taken from the window the user types in";
  XDestroyWindow(browser_, kept);
  XSync(browser_, False);
  EXPECT_TRUE(WaitUntil([&] { return closed_ == 1; }));
  guard.Stop();
}

// Another program giving the browser's window the keyboard without end, after the user clicked the
// client's page (the pointer stays there): each taking is one the user did not choose, but the keeper
// answers what it finds once per batch of them, not with a round trip and an undo for every one
// (which left it seconds behind), and the last one is undone all the same.
TEST_F(OwnWindowKeeperTest, AProgramThatKeepsGivingTheBrowsersWindowTheKeyboardGetsABoundedAnswer) {
  ASSERT_TRUE(StartKeeper());
  const Window page = ShowPage();
  ASSERT_NE(page, 0u);
  orvane::platform::KeyGuard guard;
  ASSERT_TRUE(guard.Start(*owner_, {{112}}, nullptr));
  const Window kept = ShowKeptTakingTheKeyboard();
  ASSERT_NE(kept, 0u);
  probe_.Click(60 + 300, 40 + 180);
  ASSERT_TRUE(WaitUntil([&] { return probe_.Focus() == page; })) << "the click did not give the page the keyboard";
  keeper_.Settle(30000);

  unsigned long changes = 0;
  long long written = 0;
  ASSERT_NO_FATAL_FAILURE(Flood("givefocus " + std::to_string(kept) + " 20000", changes, written));
  ASSERT_EQ(changes, 20000u);
  // Enough takings that a round trip and an undo for each would be far over the bound.
  EXPECT_LT(written, 64ll << 10);
  EXPECT_TRUE(WaitUntil([&] { return probe_.Focus() == page; }))
      << "the last taking stood: the keyboard is in " << probe_.Focus() << ", the page is " << page;
  guard.Stop();
}

// With no window manager nothing else closes the window: Alt+F4 pressed there asks its program to
// close it, as a manager's close does; F4 with other modifiers does not.
TEST_F(OwnWindowKeeperTest, WithNoWindowManagerAltF4AsksTheKeptWindowToClose) {
  ASSERT_TRUE(StartKeeper());
  const Window kept = ShowKeptTakingTheKeyboard();
  ASSERT_NE(kept, 0u);
  ASSERT_TRUE(WaitUntil([&] { return probe_.Focus() == kept; }));
  Display* p = probe_.display();
  const Atom protocols = XInternAtom(browser_, "WM_PROTOCOLS", False);
  const Atom remove = XInternAtom(browser_, "WM_DELETE_WINDOW", False);
  auto asked = [&] {
    XSync(browser_, False);
    XEvent event;
    bool seen = false;
    while (XCheckTypedWindowEvent(browser_, kept, ClientMessage, &event)) {
      seen = seen || (event.xclient.message_type == protocols && static_cast<Atom>(event.xclient.data.l[0]) == remove);
    }
    return seen;
  };
  auto press = [&](std::vector<KeySym> held) {
    for (KeySym key : held) XTestFakeKeyEvent(p, XKeysymToKeycode(p, key), True, CurrentTime);
    for (auto key = held.rbegin(); key != held.rend(); ++key) {
      XTestFakeKeyEvent(p, XKeysymToKeycode(p, *key), False, CurrentTime);
    }
    XSync(p, False);
    keeper_.Settle(30000);
  };
  press({XK_F4});
  press({XK_Control_L, XK_Alt_L, XK_F4});
  EXPECT_FALSE(asked());
  press({XK_Alt_L, XK_F4});
  EXPECT_TRUE(WaitUntil(asked));
}

}  // namespace
