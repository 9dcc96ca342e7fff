// ctest: LABELS display TIMEOUT 300
// The key guard of a host window on an X server of the test's own, with no window manager: a click
// in the host stops at the guard, which gives the host's page the keyboard and lets the click go on
// to the page. A held key of the guard's that comes after the click, before the guard (late on a
// busy machine) has let it go on, must not leave the pointer frozen: the click still reaches the
// page, nobody holds the pointer after, and the next click still gives the page the keyboard.

#include "platform/window_stack.h"

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/app_window.h"
#include "tests/platform/x_stack_support.h"
#include "tests/support/gpu_test_env.h"

namespace {

using xtest::WaitUntil;

constexpr std::uint32_t kF1 = 112;  // the menu key, one the guard holds

class KeyGuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(xvfb_.Running());
    std::string error;
    ASSERT_TRUE(orvane::platform::NativeWindow::StartVideo(error)) << error;
    host_ = std::make_unique<orvane::platform::NativeWindow>();
    ASSERT_TRUE(host_->Create("Quillon", 60, 40, 320, 200, error)) << error;
    host_->Show();
    ASSERT_TRUE(probe_.Open());
    ASSERT_TRUE(WaitUntil([&] { return probe_.WindowsOf(getpid()).size() == 1; }));
    hostWindow_ = probe_.WindowsOf(getpid())[0];
    // The page: another program's window over the host's whole area, as the browser's.
    page_ = XOpenDisplay(nullptr);
    ASSERT_NE(page_, nullptr);
    pageWindow_ = XCreateSimpleWindow(page_, hostWindow_, 0, 0, 320, 200, 0, 0, 0);
    XSelectInput(page_, pageWindow_, ButtonPressMask | ButtonReleaseMask);
    XMapWindow(page_, pageWindow_);
    XSync(page_, False);
    ASSERT_TRUE(WaitUntil([&] { return probe_.Viewable(pageWindow_); }));
    ASSERT_TRUE(guard_.Start(*host_, {{kF1}}, [this](const orvane::platform::KeyGuard::Press&) { ++menuKeys_; }));
  }
  void TearDown() override {
    guard_.Stop();
    if (page_ != nullptr) XCloseDisplay(page_);
    host_.reset();
    orvane::platform::NativeWindow::StopVideo();
  }

  // A press of the first button has reached the page since the last look.
  bool PageWasPressed() {
    XEvent event;
    bool pressed = false;
    while (XCheckTypedWindowEvent(page_, pageWindow_, ButtonPress, &event)) pressed = true;
    return pressed;
  }
  // Nobody holds the pointer: this program can take it (and lets it go at once).
  bool PointerIsFree() {
    const int status = XGrabPointer(probe_.display(), DefaultRootWindow(probe_.display()), False, ButtonPressMask,
                                    GrabModeAsync, GrabModeAsync, None, None, CurrentTime);
    XUngrabPointer(probe_.display(), CurrentTime);
    XSync(probe_.display(), False);
    return status == GrabSuccess;
  }
  void PointAtThePage() {
    XTestFakeMotionEvent(probe_.display(), -1, 60 + 300, 40 + 180, CurrentTime);
    XSync(probe_.display(), False);
  }

  testsupport::XvfbServer xvfb_{"1024x768x24"};
  std::unique_ptr<orvane::platform::NativeWindow> host_;
  xtest::XServerProbe probe_;
  Window hostWindow_ = 0;
  Display* page_ = nullptr;
  Window pageWindow_ = 0;
  orvane::platform::KeyGuard guard_;
  std::atomic<int> menuKeys_{0};
};

TEST_F(KeyGuardTest, AKeyPressedBeforeTheGuardLetsAClickGoOnLeavesNoPointerFrozen) {
  Display* input = probe_.display();
  const KeyCode f1 = XKeysymToKeycode(input, XK_F1);
  XSetInputFocus(input, pageWindow_, RevertToPointerRoot, CurrentTime);
  PointAtThePage();
  ASSERT_TRUE(WaitUntil([&] { return probe_.Focus() == pageWindow_; }));

  // The guard is held back (as a busy machine does) from the moment the click reaches it until the
  // key held after the click has come to it too.
  XGrabServer(input);
  XTestFakeButtonEvent(input, 1, True, CurrentTime);
  XSync(input, False);
  // The key's press is later than the click's on the server's clock.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  XTestFakeKeyEvent(input, f1, True, CurrentTime);
  XSync(input, False);
  XUngrabServer(input);
  XSync(input, False);
  EXPECT_TRUE(WaitUntil([&] { return PageWasPressed(); }, 10000)) << "the click did not go on to the page";
  XTestFakeButtonEvent(input, 1, False, CurrentTime);
  XTestFakeKeyEvent(input, f1, False, CurrentTime);
  XSync(input, False);
  EXPECT_TRUE(WaitUntil([&] { return menuKeys_ > 0; })) << "the key did not reach the guard";
  EXPECT_TRUE(WaitUntil([&] { return PointerIsFree(); }, 10000)) << "the pointer is still held";

  // Another program takes the keyboard; a click in the host gives it back to the page.
  XSetInputFocus(input, PointerRoot, RevertToPointerRoot, CurrentTime);
  XSync(input, False);
  PageWasPressed();
  XTestFakeButtonEvent(input, 1, True, CurrentTime);
  XTestFakeButtonEvent(input, 1, False, CurrentTime);
  XSync(input, False);
  EXPECT_TRUE(WaitUntil([&] { return probe_.Focus() == pageWindow_; }, 10000))
      << "a click did not give the page the keyboard back";
  EXPECT_TRUE(WaitUntil([&] { return PageWasPressed(); }, 10000)) << "the second click did not reach the page";
}

// The guard stops (a settings change, the client's end) just as a click in the host comes: a
// click frozen by the guard's hold that the guard had not let go on when it stopped still reaches
// the page as the guard's connection goes, and the pointer is free. Whether the guard had read the
// click before it stopped is a race, so a few rounds.
TEST_F(KeyGuardTest, AClickFrozenAsTheGuardStopsStillReachesThePage) {
  Display* input = probe_.display();
  const KeyCode f1 = XKeysymToKeycode(input, XK_F1);
  XSetInputFocus(input, pageWindow_, RevertToPointerRoot, CurrentTime);
  PointAtThePage();
  ASSERT_TRUE(WaitUntil([&] { return probe_.Focus() == pageWindow_; }));

  for (int round = 1; round <= 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    PageWasPressed();
    // The guard is held back in its first key until the test lets it go on.
    std::mutex mutex;
    std::condition_variable changed;
    bool held = false, letGo = false;
    guard_.Stop();
    ASSERT_TRUE(guard_.Start(*host_, {{kF1}}, [&](const orvane::platform::KeyGuard::Press&) {
      std::unique_lock lock(mutex);
      if (!held) {
        held = true;
        changed.notify_all();
        changed.wait(lock, [&] { return letGo; });
      }
    }));
    XTestFakeKeyEvent(input, f1, True, CurrentTime);
    XTestFakeKeyEvent(input, f1, False, CurrentTime);
    XSync(input, False);
    {
      std::unique_lock lock(mutex);
      ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(20), [&] { return held; })) << "no key reached the guard";
    }
    // Far more key events than its connection holds wait for the guard: the server keeps the rest,
    // and the click behind them, and hands them over while the guard reads.
    for (int i = 0; i < 20000; ++i) {
      XTestFakeKeyEvent(input, f1, True, CurrentTime);
      XTestFakeKeyEvent(input, f1, False, CurrentTime);
    }
    XTestFakeButtonEvent(input, 1, True, CurrentTime);
    XSync(input, False);

    // The guard is told to stop, then goes on reading: it stops as soon as it finds nothing to
    // read, which may be before the server has handed it the click.
    std::atomic<bool> stopping{false};
    std::thread stopper([&] {
      stopping = true;
      guard_.Stop();
    });
    ASSERT_TRUE(WaitUntil([&] { return stopping.load(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the stop has surely been asked
    {
      std::lock_guard lock(mutex);
      letGo = true;
    }
    changed.notify_all();
    stopper.join();

    EXPECT_TRUE(WaitUntil([&] { return PageWasPressed(); }, 10000))
        << "the click made as the guard stopped did not reach the page";
    XTestFakeButtonEvent(input, 1, False, CurrentTime);
    XSync(input, False);
    ASSERT_TRUE(WaitUntil([&] { return PointerIsFree(); }, 10000)) << "the pointer is still held";
  }
}

}  // namespace
