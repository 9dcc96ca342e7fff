// What the in-process App tests on an X server of the test's own share: a home folder of their own
// (removed after), the engine built for tests beside the App, its searches aimed at an address the
// test names, no sound device, the App's frames run as the main loop runs them, and the App started
// with the real launcher page in Chromium (on the test's display, or headless).
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "client/app/app.h"
#include "tests/platform/x_stack_support.h"
#include "tests/support/client_log_capture.h"
#include "tests/support/error_box_closer.h"
#include "tests/support/gpu_test_env.h"
#include "tests/ui/browser_test_support.h"

namespace apptest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class AppOnDisplay : public testsupport::GpuTest {
 protected:
  // `screen` is the X server's screen ("1280x800x24"); the home folder's name starts with
  // `homePrefix`; the engine's searches go to `discoveryTarget` ("address:port:port"); `settings`,
  // when not empty, is the settings file the App finds at its start.
  AppOnDisplay(const char* screen, std::string homePrefix, std::string discoveryTarget, std::string settings)
      : xvfb_(screen),
        homePrefix_(std::move(homePrefix)),
        discoveryTarget_(std::move(discoveryTarget)),
        settings_(std::move(settings)) {}

  void SetUp() override {
    GpuTest::SetUp();
    ASSERT_TRUE(xvfb_.Running()) << "Xvfb did not start";
    std::string pattern = (fs::temp_directory_path() / (homePrefix_ + "-XXXXXX")).string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    home_ = pattern;
    setenv("XDG_CONFIG_HOME", home_.c_str(), 1);
    setenv("XDG_DATA_HOME", (home_ / "data").c_str(), 1);
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    setenv("ORVANE_ENGINE", ORVANE_ENGINE_TEST_PATH, 1);
    setenv("ORVANE_TEST_DISCOVERY_TARGET", discoveryTarget_.c_str(), 1);
    if (!settings_.empty()) {
      fs::create_directories(home_ / "Quillon");
      std::ofstream(home_ / "Quillon" / "settings.json") << settings_;
    }
  }
  void TearDown() override {
    unsetenv("ORVANE_TEST_DISCOVERY_TARGET");
    if (app_ && shutDownAtTheEnd_) app_->Shutdown();
    app_.reset();
    // A browser still ending (the client waits for its end only so long, which a busy machine can
    // outlast) may still write into its profile: the removal is tried again until it goes through.
    std::error_code error;
    for (auto end = std::chrono::steady_clock::now() + 30s;
         fs::remove_all(home_, error) == static_cast<std::uintmax_t>(-1) && std::chrono::steady_clock::now() < end;) {
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_FALSE(error) << "could not remove " << home_ << ": " << error.message();
    GpuTest::TearDown();
  }

  // Runs App::Frame, as the main loop does, until `done` holds or the time is up.
  bool FrameUntil(const std::function<bool()>& done, std::chrono::seconds timeout = 60s) {
    for (auto end = std::chrono::steady_clock::now() + timeout; !done();) {
      if (std::chrono::steady_clock::now() > end) return false;
      app_->window.PumpMessages();
      app_->engine.KeepAlive();
      app_->Frame();
    }
    return true;
  }
  // The App's script result of `expression` in its page.
  nlohmann::json Eval(const std::string& expression) {
    return uitest::EvalInPage(*app_->page->webview, expression,
                              [this](const std::function<bool()>& done) { return FrameUntil(done, 30s); });
  }

  // Makes the App (`before` sets what it must know before it starts), starts it as the user does
  // and gives it the real launcher page, in Chromium on the test's display or headless. A failed
  // start shows `log`'s lines (its error box is ended by the test).
  enum class PageBrowser { kOnTheDisplay, kHeadless };
  void StartAppWithPage(PageBrowser browser, testsupport::ClientLogCapture* log = nullptr,
                        const std::function<void(orvane::App&)>& before = {}) {
    app_ = std::make_unique<orvane::App>();
    if (before) before(*app_);
    ASSERT_TRUE(InitApp(log));
    // The validation layer watches the client's own Vulkan use, not the browser's.
    unsetenv("VK_INSTANCE_LAYERS");
    orvane::platform::WebViewRuntime runtime;
    if (browser == PageBrowser::kHeadless) {
      runtime.headless = true;
    } else {
      runtime.extraArgs = {"--test-type"};  // no warning bar about the sandbox switch tests run with as root
    }
    app_->page = std::make_unique<orvane::WebUi>(runtime);
    app_->uiFolder = fs::path(QUILLON_SOURCE_DIR) / "ui";
  }

  // app_->Init() as the main loop's start runs it. A start that fails shows its error box, which
  // the test ends so that the case fails at once with `log`'s lines.
  ::testing::AssertionResult InitApp(testsupport::ClientLogCapture* log) {
    const testsupport::ErrorBoxCloser box;
    if (app_->Init()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the start failed\n"
                                         << (log != nullptr ? log->All() : std::string()) << box.Say();
  }

  // The client's X window (SDL names this process as its owner); 0 while there is not one.
  static Window ClientWindow(const xtest::XServerProbe& probe) {
    std::vector<Window> windows = probe.WindowsOf(getpid());
    return windows.size() == 1 ? windows[0] : 0;
  }
  // The page's window: the client's browser's window inside the client's window; 0 while there is
  // not one.
  static Window PageWindowInside(const xtest::XServerProbe& probe) {
    const Window client = ClientWindow(probe);
    for (int pid : xtest::BrowserChildren(getpid())) {
      for (Window window : probe.WindowsOf(pid)) {
        if (client != 0 && probe.Inside(window, client)) return window;
      }
    }
    return 0;
  }

  testsupport::XvfbServer xvfb_;
  fs::path home_;
  std::unique_ptr<orvane::App> app_;
  bool shutDownAtTheEnd_ = true;  // App::Shutdown before the App goes

 private:
  std::string homePrefix_, discoveryTarget_, settings_;
};

}  // namespace apptest
