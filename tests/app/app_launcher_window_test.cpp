// ctest: LABELS display_browser TIMEOUT 300 EACH_CASE
// The launcher's page window as the user meets it on the desktop: App on an X server of the test's
// own with the real launcher page in Chromium's app window, inside the client's window.
// Without a window manager: after F11 and back, a second start and a disconnect the page's window
// lies over the client's whole client area in the topmost window (read from the X server) and a
// click on a launcher button reaches the page; closing the page's window ends the client cleanly
// and leaves no browser process behind.
// Under openbox: the launcher is one managed window (the page's window inside it, with its class
// and icon); moving it moves the page; F11 covers the screen exactly and F11 again puts the window
// back where it was, three times over; another program destroying the page's window ends the
// client cleanly.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "client/app/app.h"
#include "platform/single_instance.h"
#include "tests/platform/x_stack_support.h"
#include "tests/support/client_log_capture.h"
#include "tests/support/gpu_test_env.h"
#include "tests/support/loopback.h"
#include "tests/ui/browser_test_support.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

class AppLauncherWindow : public testsupport::GpuTest {
 protected:
  void SetUp() override {
    GpuTest::SetUp();
    ASSERT_TRUE(xvfb_.Running()) << "Xvfb did not start";
    std::string pattern = (fs::temp_directory_path() / "quillon-launcher-window-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    home_ = pattern;
    setenv("XDG_CONFIG_HOME", home_.c_str(), 1);
    setenv("XDG_DATA_HOME", (home_ / "data").c_str(), 1);
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    setenv("ORVANE_ENGINE", ORVANE_ENGINE_TEST_PATH, 1);
    // Discovery aimed at ports of this test's loopback address where nothing answers, and no daily
    // update check: nothing leaves the machine.
    setenv("ORVANE_TEST_DISCOVERY_TARGET", (testsupport::TestLoopbackAddress() + ":19872:19873").c_str(), 1);
    fs::create_directories(home_ / "Quillon");
    std::ofstream(home_ / "Quillon" / "settings.json") << R"({"checkUpdates": false})";
  }
  void TearDown() override {
    unsetenv("ORVANE_TEST_DISCOVERY_TARGET");
    app_.reset();
    fs::remove_all(home_);
    GpuTest::TearDown();
  }

  bool FrameUntil(const std::function<bool()>& done, std::chrono::seconds timeout = 60s) {
    for (auto end = std::chrono::steady_clock::now() + timeout; !done();) {
      if (std::chrono::steady_clock::now() > end) return false;
      app_->window.PumpMessages();
      app_->engine.KeepAlive();
      app_->Frame();
    }
    return true;
  }
  json Eval(const std::string& expression) {
    return uitest::EvalInPage(*app_->page->webview, expression,
                              [this](const std::function<bool()>& done) { return FrameUntil(done, 30s); });
  }
  long Browser() {
    std::vector<int> browsers = xtest::BrowserChildren(getpid());
    return browsers.size() == 1 ? browsers[0] : 0;
  }
  // The client's X window (SDL names this process as its owner).
  static Window ClientWindow(const xtest::XServerProbe& probe) {
    std::vector<Window> windows = probe.WindowsOf(getpid());
    return windows.size() == 1 ? windows[0] : 0;
  }
  Window PageWindow(const xtest::XServerProbe& probe) {
    std::vector<Window> windows = probe.WindowsOf(Browser());
    return windows.size() == 1 ? windows[0] : 0;
  }
  // The page's window inside the client's, over its whole client area, in the topmost window.
  bool PageInside(const xtest::XServerProbe& probe) {
    const Window client = ClientWindow(probe), page = PageWindow(probe);
    return client != 0 && page != 0 && probe.Inside(page, client) &&
           probe.ScreenRect(page) == probe.ScreenRect(client) && probe.TopmostPid() == getpid();
  }
  // Some frames for the window system to act on what was asked, then the page in its place.
  bool PageInPlace(const xtest::XServerProbe& probe) {
    auto settle = std::chrono::steady_clock::now() + 1s;
    FrameUntil([&] { return std::chrono::steady_clock::now() > settle; });
    return FrameUntil([&] { return PageInside(probe); }, 20s);
  }
  std::string Describe(const xtest::XServerProbe& probe) {
    auto rect = [](const xtest::XServerProbe::Rect& r) {
      return std::to_string(r.x) + "," + std::to_string(r.y) + " " + std::to_string(r.width) + "x" +
             std::to_string(r.height);
    };
    const Window client = ClientWindow(probe), page = PageWindow(probe);
    return "stack " + probe.Describe() + "; client " + std::to_string(client) + " at " +
           rect(probe.ScreenRect(client)) + "; page " + std::to_string(page) + " at " + rect(probe.ScreenRect(page)) +
           (probe.Inside(page, client) ? " inside" : " outside");
  }
  // The client with the real launcher page on the test's display, the page loaded.
  void StartApp(testsupport::ClientLogCapture& log) {
    app_ = std::make_unique<App>();
    ASSERT_TRUE(app_->Init()) << log.All();
    // The validation layer watches the client's own Vulkan use, not the browser's.
    unsetenv("VK_INSTANCE_LAYERS");
    platform::WebViewRuntime desktop;
    desktop.extraArgs = {"--test-type"};  // no warning bar about the sandbox switch tests run with as root
    app_->page = std::make_unique<WebUi>(desktop);
    app_->uiFolder = fs::path(QUILLON_SOURCE_DIR) / "ui";
    app_->settings.display.windowMode = WindowMode::Windowed;
    ASSERT_TRUE(FrameUntil([&] { return app_->page->webview != nullptr && Browser() != 0; })) << log.All();
    ASSERT_TRUE(FrameUntil([&] { return Eval("document.readyState") == "complete"; }));
  }
  // Clicks the first launcher button in view where the user would, and sees the page get it.
  void ClickALauncherButton(const xtest::XServerProbe& probe, const std::string& step) {
    json box = Eval(R"((() => {
      const b = [...document.querySelectorAll('button')].find(e => {
        const r = e.getBoundingClientRect();
        return r.width > 4 && r.height > 4 && r.top >= 0 && r.bottom <= innerHeight && r.left >= 0 && r.right <= innerWidth;
      });
      if (!b) return null;
      window.__clicks = 0;
      b.addEventListener('click', (e) => { window.__clicks++; e.stopImmediatePropagation(); e.preventDefault(); },
                         {capture: true, once: true});
      const r = b.getBoundingClientRect();
      return [r.left + r.width / 2, r.top + r.height / 2];
    })())");
    ASSERT_TRUE(box.is_array()) << step << ": no launcher button in view";
    platform::WindowRect origin = app_->window.handle.Bounds();
    probe.Click(origin.x + box[0].get<int>(), origin.y + box[1].get<int>());
    EXPECT_TRUE(FrameUntil([&] { return Eval("window.__clicks") == 1; }, 15s)) << step << ": the click missed the page";
  }

  testsupport::XvfbServer xvfb_{"1280x800x24"};
  fs::path home_;
  std::unique_ptr<App> app_;
};

TEST_F(AppLauncherWindow, ThePageStaysInsideTheClientsWindowAndClosingItEndsTheClientCleanly) {
  testsupport::ClientLogCapture log;
  xtest::XServerProbe probe;
  ASSERT_TRUE(probe.Open());
  platform::SingleInstance instance;  // a second start's request reaches this process
  ASSERT_EQ(instance.Acquire(home_ / "lock"), platform::SingleInstance::Result::kFirst);

  StartApp(log);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(PageInPlace(probe)) << Describe(probe);
  ClickALauncherButton(probe, "start");

  struct Step {
    const char* name;
    std::function<void()> act;
  } steps[] = {
      {"F11", [&] { app_->ToggleFullscreen(); }},
      {"second start",
       [&] {
         kill(getpid(), SIGUSR1);
         ASSERT_TRUE(FrameUntil([&] { return log.Count("brought to the front for a second start") == 1; }));
       }},
      {"F11 again", [&] { app_->ToggleFullscreen(); }},
      // A borderless stream took the window (and the page went), then the user disconnects.
      {"disconnect",
       [&] {
         app_->fullscreenBeforeStream = false;
         app_->window.SetFullscreen(true);
         app_->page->Destroy();
         app_->window.handle.Raise();
         app_->Disconnect();
         ASSERT_TRUE(FrameUntil([&] { return app_->page->webview != nullptr && Browser() != 0; })) << log.All();
         ASSERT_TRUE(FrameUntil([&] { return Eval("document.readyState") == "complete"; }));
       }},
  };
  for (const Step& step : steps) {
    step.act();
    if (HasFatalFailure()) return;
    EXPECT_TRUE(PageInPlace(probe)) << step.name << ": " << Describe(probe);
    ClickALauncherButton(probe, step.name);
  }

  // The user closes the page's window: the client ends as through its own close box.
  const long browser = Browser();
  std::vector<Window> pageWindows = probe.WindowsOf(browser);
  ASSERT_FALSE(pageWindows.empty());
  for (Window window : pageWindows) probe.RequestClose(window);
  ASSERT_TRUE(FrameUntil([&] { return !app_->window.running; }, 30s)) << log.All();
  app_->Shutdown();
  EXPECT_TRUE(xtest::BrowserChildren(getpid()).empty());
  EXPECT_EQ(kill(static_cast<pid_t>(browser), 0), -1) << "the browser outlived the client";
  EXPECT_EQ(log.Count("Launcher UI: the page's window was closed"), 1) << log.All();
  EXPECT_EQ(log.Count("Quillon exited cleanly"), 1) << log.All();
}

TEST_F(AppLauncherWindow, UnderAWindowManagerTheLauncherIsOneWindowThatKeepsItsPlace) {
  xtest::WindowManager manager;
  ASSERT_TRUE(manager.Running()) << "openbox did not start (scripts/install-deps.sh installs it)";
  testsupport::ClientLogCapture log;
  xtest::XServerProbe probe;
  ASSERT_TRUE(probe.Open());
  StartApp(log);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(PageInPlace(probe)) << Describe(probe);

  // One window for the window manager, and what a taskbar reads on the page's says the same.
  const Window client = ClientWindow(probe), page = PageWindow(probe);
  EXPECT_EQ(probe.ManagedWindows(), std::vector<Window>{client}) << Describe(probe);
  EXPECT_FALSE(probe.Icon(client).empty());
  EXPECT_EQ(probe.Icon(page), probe.Icon(client));
  EXPECT_EQ(probe.ClassOf(page), probe.ClassOf(client));

  // The user moves the window: the page goes with it.
  const xtest::XServerProbe::Rect started = probe.ScreenRect(client);
  probe.RequestMove(client, 40, 30);
  ASSERT_TRUE(FrameUntil([&] { return probe.ScreenRect(client).x != started.x && PageInside(probe); }, 20s))
      << Describe(probe);
  const xtest::XServerProbe::Rect placed = probe.ScreenRect(client);

  // F11 covers the screen exactly; F11 again gives the window back its place and size.
  const xtest::XServerProbe::Rect screen{0, 0, 1280, 800};
  for (int round = 1; round <= 3; ++round) {
    app_->ToggleFullscreen();
    EXPECT_TRUE(FrameUntil([&] { return probe.ScreenRect(client) == screen && PageInside(probe); }, 20s))
        << "round " << round << ": " << Describe(probe);
    app_->ToggleFullscreen();
    EXPECT_TRUE(FrameUntil([&] { return probe.ScreenRect(client) == placed && PageInside(probe); }, 20s))
        << "round " << round << ": " << Describe(probe);
  }
  ClickALauncherButton(probe, "after F11");

  // Another program destroys the page's window: the client ends as when the page's window closes.
  const long browser = Browser();
  probe.Destroy(PageWindow(probe));
  ASSERT_TRUE(FrameUntil([&] { return !app_->window.running; }, 30s)) << log.All();
  app_->Shutdown();
  EXPECT_TRUE(xtest::BrowserChildren(getpid()).empty());
  EXPECT_EQ(kill(static_cast<pid_t>(browser), 0), -1) << "the browser outlived the client";
  EXPECT_EQ(log.Count("the page's window was destroyed by another program"), 1) << log.All();
  EXPECT_EQ(log.Count("Quillon exited cleanly"), 1) << log.All();
}

}  // namespace
}  // namespace orvane
