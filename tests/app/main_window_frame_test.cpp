// ctest: LABELS display TIMEOUT 120 EACH_CASE
// The main window on an X server of the test's own as small as a laptop's screen (1366 x 768), where
// the window manager (openbox) starts only after the window has shown, later than the few seconds
// one that already runs takes to tell its frame: until then nothing moves or resizes the window, and
// once the manager frames it the whole framed window is on the screen (beside a panel made after
// the window too), the new size reported as a resize. A window the user moved under a manager that
// took it in without telling its frame stays where the user put it when another manager comes.
#include <gtest/gtest.h>
#include <X11/Xatom.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/app/main_window.h"
#include "tests/platform/x_stack_support.h"
#include "tests/support/gpu_test_env.h"

namespace orvane {
namespace {

using namespace std::chrono_literals;
using Rect = xtest::XServerProbe::Rect;

std::string Describe(const Rect& r) {
  return std::to_string(r.x) + "," + std::to_string(r.y) + " " + std::to_string(r.width) + "x" +
         std::to_string(r.height);
}

class MainWindowFrame : public ::testing::Test {
 protected:
  void TearDown() override {
    window_.Destroy();
    if (videoStarted_) platform::NativeWindow::StopVideo();
  }

  // The window, `width` x `height` asked for, shown with no window manager; its X window in client_.
  void Show(int width, int height) {
    ASSERT_TRUE(xvfb_.Running()) << "Xvfb did not start";
    std::string error;
    ASSERT_TRUE(platform::NativeWindow::StartVideo(error)) << error;
    videoStarted_ = true;
    ASSERT_TRUE(window_.Create("Quillon", width, height, false));
    ASSERT_TRUE(probe_.Open());
    ASSERT_TRUE(PumpUntil(
        [&] {
          const std::vector<Window> ours = probe_.WindowsOf(getpid());
          client_ = ours.size() == 1 ? ours[0] : 0;
          return client_ != 0;
        },
        20s));
  }

  // Pumps the window's messages as the main loop does, until `done` holds or the time is up.
  bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    for (auto end = std::chrono::steady_clock::now() + timeout; !done();) {
      if (std::chrono::steady_clock::now() > end) return false;
      window_.PumpMessages();
      window_.handle.WaitForEvent(20);
    }
    return true;
  }
  void PumpFor(std::chrono::milliseconds time) {
    const auto end = std::chrono::steady_clock::now() + time;
    PumpUntil([&] { return std::chrono::steady_clock::now() > end; }, time + 1s);
  }

  // The window manager's frame: the top-level window that holds the client's; zero without one.
  Rect Framed() const {
    for (const auto& top : probe_.Stack()) {
      if (top.window != client_ && probe_.Inside(client_, top.window)) return probe_.ScreenRect(top.window);
    }
    return Rect{};
  }
  // Framed by a manager that has told the frame's size.
  bool FrameTold() const {
    Display* p = probe_.display();
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    const bool told = XGetWindowProperty(p, client_, XInternAtom(p, "_NET_FRAME_EXTENTS", False), 0, 4, False,
                                         XA_CARDINAL, &type, &format, &items, &after, &data) == Success &&
                      items == 4;
    if (data != nullptr) XFree(data);
    return told && Framed().width > 0;
  }
  static bool Within(const Rect& r, const Rect& area) {
    return r.width > 0 && r.x >= area.x && r.y >= area.y && r.x + r.width <= area.x + area.width &&
           r.y + r.height <= area.y + area.height;
  }

  testsupport::XvfbServer xvfb_{"1366x768x24"};
  const Rect screen_{0, 0, 1366, 768};
  bool videoStarted_ = false;
  AppWindow window_;
  xtest::XServerProbe probe_;
  Window client_ = 0;
};

TEST_F(MainWindowFrame, AWindowManagerStartedLateFramesTheWholeWindowOnTheScreen) {
  ASSERT_NO_FATAL_FAILURE(Show(1600, 900));  // more than the screen
  const Rect shown = probe_.ScreenRect(client_);

  // Six seconds without a window manager: the window stays as it showed.
  PumpFor(6s);
  EXPECT_EQ(probe_.ScreenRect(client_), shown);
  int width = 0, height = 0;
  EXPECT_FALSE(window_.TakeResize(width, height));

  xtest::WindowManager manager;
  ASSERT_TRUE(manager.Running()) << "openbox did not start (scripts/install-deps.sh installs it)";
  Rect frame, area;
  EXPECT_TRUE(PumpUntil(
      [&] {
        frame = Framed();
        area = probe_.ScreenRect(client_);
        return Within(frame, screen_) && window_.TakeResize(width, height) && width == area.width &&
               height == area.height;
      },
      30s))
      << "framed window at " << Describe(frame) << ", client area at " << Describe(area) << " (shown at "
      << Describe(shown) << "); reported " << width << "x" << height;
}

// A late window manager takes in the windows already there one after another, a panel made after
// the window among them: the work area it names shrinks by the panel's strut only after it has
// framed the window. The window is fitted beside the panel, not under it.
TEST_F(MainWindowFrame, UnderALateWindowManagerTheWindowIsFittedBesideAPanelMadeAfterIt) {
  ASSERT_NO_FATAL_FAILURE(Show(1600, 900));
  // A panel along the screen's lower edge that keeps 40 px for itself.
  std::unique_ptr<Display, decltype(&XCloseDisplay)> panelDisplay(XOpenDisplay(nullptr), &XCloseDisplay);
  ASSERT_NE(panelDisplay, nullptr);
  Display* p = panelDisplay.get();
  xtest::MakeBottomPanel(p, 1366, 768, 40);
  const Rect work{0, 0, 1366, 728};
  xtest::WindowManager manager;
  ASSERT_TRUE(manager.Running());
  Rect frame;
  EXPECT_TRUE(PumpUntil([&] { return Within(frame = Framed(), work); }, 30s))
      << "framed window at " << Describe(frame) << ", client area at " << Describe(probe_.ScreenRect(client_))
      << "; the work area beside the panel is " << Describe(work);
}

// A window manager that took the window in without telling its frame (a minimal one) let the user
// move it, partly past the screen's right edge; one that comes later and tells its frame (the
// user's desktop started after all) finds the window where the user left it: no fit then, as under
// a manager that ran as the window showed and never told its frame.
TEST_F(MainWindowFrame, AWindowTheUserMovedUnderAManagerThatNeverToldItsFrameIsNotFittedByALaterOne) {
  ASSERT_NO_FATAL_FAILURE(Show(400, 300));
  Rect moved;  // where the user put it
  {
    // The minimal manager: it takes the window in (WM_STATE) and moves it for the user.
    xtest::MinimalManager minimal;
    ASSERT_TRUE(minimal.Running());
    minimal.TakeAndMove(client_, 1100, 100);
    ASSERT_TRUE(PumpUntil([&] { return (moved = probe_.ScreenRect(client_)).x == 1100; }, 20s));
    // Longer than a manager that ran as the window showed has to tell its frame.
    PumpFor(6s);
  }
  xtest::WindowManager manager;
  ASSERT_TRUE(manager.Running());
  ASSERT_TRUE(PumpUntil([&] { return FrameTold(); }, 30s)) << "not framed";
  // The window is fitted, if it is, within the wait for the frame to settle (at most 2 s). The
  // manager frames it where it lies: its frame's corner or the window itself at the user's place.
  Rect now;
  EXPECT_FALSE(PumpUntil(
      [&] {
        now = probe_.ScreenRect(client_);
        return now.x < moved.x || now.width != moved.width || now.height != moved.height;
      },
      4s))
      << "moved by the user to " << Describe(moved) << ", then to " << Describe(now) << " (framed at "
      << Describe(Framed()) << ")";
}

// A window manager that starts after the window showed frames it while the main loop is busy
// elsewhere, and the user moves the window partly past the screen's right edge before the loop
// comes back: the fit, which then waits for the frame and the work area to settle, leaves the
// window where the user put it.
TEST_F(MainWindowFrame, AWindowTheUserMovesWhileALateManagerSettlesStaysWhereTheUserPutIt) {
  ASSERT_NO_FATAL_FAILURE(Show(400, 300));
  xtest::WindowManager manager;
  ASSERT_TRUE(manager.Running());
  // The window's messages are not pumped from here until the user has moved it.
  ASSERT_TRUE(xtest::WaitUntil([&] { return FrameTold(); })) << "not framed";
  // The user's move, as a pager asks it: the frame's corner to 1100,100.
  Display* p = probe_.display();
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = client_;
  e.xclient.message_type = XInternAtom(p, "_NET_MOVERESIZE_WINDOW", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = NorthWestGravity | (3 << 8) | (2 << 12);  // x and y given, by a pager
  e.xclient.data.l[1] = 1100;
  e.xclient.data.l[2] = 100;
  XSendEvent(p, DefaultRootWindow(p), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
  XSync(p, False);
  Rect frame;
  ASSERT_TRUE(xtest::WaitUntil([&] { return (frame = Framed()).x == 1100; }))
      << "the user's move was not carried out: framed at " << Describe(frame);
  const Rect moved = probe_.ScreenRect(client_);
  // The window is fitted, if it is, within the wait for the frame to settle (at most 2 s).
  Rect now;
  EXPECT_FALSE(PumpUntil([&] { return !((now = probe_.ScreenRect(client_)) == moved); }, 4s))
      << "moved by the user to " << Describe(moved) << ", then to " << Describe(now) << " (framed at "
      << Describe(Framed()) << ")";
}

// Other programs' X events that are no message of the window (a property of the root window or of
// the window itself changed over and over, the pointer moved over the rest of the screen) do not
// end the main loop's wait for messages: without its page the launcher draws a frame each time the
// wait ends.
TEST_F(MainWindowFrame, OtherProgramsXEventsDoNotEndTheWaitForMessages) {
  ASSERT_NO_FATAL_FAILURE(Show(400, 300));
  Display* p = probe_.display();
  XTestFakeMotionEvent(p, -1, 1300, 700, 0);  // away from the window, which the screen's middle holds
  XSync(p, False);
  PumpFor(300ms);
  const Atom noise = XInternAtom(p, "ORVANE_TEST_NOISE", False);
  struct Case {
    const char* name;
    std::function<void(Display*, long)> step;
  };
  const Case cases[] = {
      {"a root window's property",
       [&](Display* d, long n) {
         XChangeProperty(d, DefaultRootWindow(d), noise, XA_CARDINAL, 32, PropModeReplace,
                         reinterpret_cast<const unsigned char*>(&n), 1);
       }},
      {"a property of the window",
       [&](Display* d, long n) {
         XChangeProperty(d, client_, noise, XA_CARDINAL, 32, PropModeReplace,
                         reinterpret_cast<const unsigned char*>(&n), 1);
       }},
      {"the pointer elsewhere", [](Display* d, long n) { XTestFakeMotionEvent(d, -1, 1000 + n % 300, 700, 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<long> sent{0};
    std::atomic<bool> stop{false};
    std::thread other([&] {
      std::unique_ptr<Display, decltype(&XCloseDisplay)> display(XOpenDisplay(nullptr), &XCloseDisplay);
      while (display != nullptr && !stop) {
        c.step(display.get(), sent + 1);
        XSync(display.get(), False);
        ++sent;
        std::this_thread::sleep_for(5ms);
      }
    });
    for (int turn = 0; turn < 2; ++turn) {
      const long before = sent;
      const auto start = std::chrono::steady_clock::now();
      window_.handle.WaitForEvent(1000);
      const auto waited = std::chrono::steady_clock::now() - start;
      const long during = sent - before;
      window_.PumpMessages();
      EXPECT_GE(waited, 900ms) << "the wait ended after "
                               << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()
                               << " ms, with " << during << " events of the other program";
      // A wait that lasted tells something only when the other program's events came meanwhile.
      if (waited >= 900ms) ASSERT_GT(during, 0) << "the other program sent nothing during the wait";
    }
    stop = true;
    other.join();
  }
}

}  // namespace
}  // namespace orvane
