// ctest: LABELS display TIMEOUT 120 EACH_CASE
// The main window on an X server of the test's own as small as a laptop's screen (1366 x 768, less
// than the 1600 x 900 the window asks for), where the window manager (openbox) starts only after
// the window has shown, later than the few seconds one that already runs takes to tell its frame:
// until then nothing moves or resizes the window, and once the manager frames it the whole framed
// window is on the screen, the new size reported as a resize.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "client/app/main_window.h"
#include "tests/platform/x_stack_support.h"
#include "tests/support/gpu_test_env.h"

namespace orvane {
namespace {

using namespace std::chrono_literals;

TEST(MainWindowFrame, AWindowManagerStartedLateFramesTheWholeWindowOnTheScreen) {
  const xtest::XServerProbe::Rect screen{0, 0, 1366, 768};
  testsupport::XvfbServer xvfb("1366x768x24");
  ASSERT_TRUE(xvfb.Running()) << "Xvfb did not start";
  std::string error;
  ASSERT_TRUE(platform::NativeWindow::StartVideo(error)) << error;
  struct StopVideo {
    ~StopVideo() { platform::NativeWindow::StopVideo(); }
  } stopVideo;
  AppWindow window;
  ASSERT_TRUE(window.Create("Quillon", 1600, 900, false));
  xtest::XServerProbe probe;
  ASSERT_TRUE(probe.Open());

  // Pumps the window's messages as the main loop does, until `done` holds or the time is up.
  auto pumpUntil = [&](const std::function<bool()>& done, std::chrono::seconds timeout) {
    for (auto end = std::chrono::steady_clock::now() + timeout; !done();) {
      if (std::chrono::steady_clock::now() > end) return false;
      window.PumpMessages();
      window.handle.WaitForEvent(20);
    }
    return true;
  };
  Window client = 0;
  ASSERT_TRUE(pumpUntil(
      [&] {
        const std::vector<Window> ours = probe.WindowsOf(getpid());
        client = ours.size() == 1 ? ours[0] : 0;
        return client != 0;
      },
      20s));
  const xtest::XServerProbe::Rect shown = probe.ScreenRect(client);

  // Six seconds without a window manager: the window stays as it showed.
  const auto late = std::chrono::steady_clock::now() + 6s;
  pumpUntil([&] { return std::chrono::steady_clock::now() > late; }, 20s);
  EXPECT_EQ(probe.ScreenRect(client), shown);
  int width = 0, height = 0;
  EXPECT_FALSE(window.TakeResize(width, height));

  xtest::WindowManager manager;
  ASSERT_TRUE(manager.Running()) << "openbox did not start (scripts/install-deps.sh installs it)";
  // The window manager's frame: the top-level window that holds the client's.
  auto framed = [&] {
    for (const auto& top : probe.Stack()) {
      if (top.window != client && probe.Inside(client, top.window)) return probe.ScreenRect(top.window);
    }
    return xtest::XServerProbe::Rect{};
  };
  auto onTheScreen = [&](const xtest::XServerProbe::Rect& r) {
    return r.width > 0 && r.x >= screen.x && r.y >= screen.y && r.x + r.width <= screen.x + screen.width &&
           r.y + r.height <= screen.y + screen.height;
  };
  xtest::XServerProbe::Rect frame, area;
  EXPECT_TRUE(pumpUntil(
      [&] {
        frame = framed();
        area = probe.ScreenRect(client);
        return onTheScreen(frame) && window.TakeResize(width, height) && width == area.width &&
               height == area.height;
      },
      30s))
      << "framed window at " << frame.x << "," << frame.y << " " << frame.width << "x" << frame.height
      << ", client area at " << area.x << "," << area.y << " " << area.width << "x" << area.height
      << " (shown at " << shown.x << "," << shown.y << " " << shown.width << "x" << shown.height << ")"
      << "; reported " << width << "x" << height;
}

}  // namespace
}  // namespace orvane
