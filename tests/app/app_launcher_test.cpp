// ctest: LABELS display_browser TIMEOUT 300
// The launcher as a user meets it, in process: App starts (the engine built for tests beside it, a
// window on an X server of the test's own), its frame loop brings the real launcher page up in
// headless Chromium, and the page's own controls link the simulated console found on the LAN (a
// wrong code first, then the right one) and start a stream to it. Everything goes the real way:
// page script, browser, the App's frames and commands, the engine, the consoles on loopback.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "client/app/app.h"
#include "tests/host/lan_console.h"
#include "tests/simconsole/sim_discovery.h"
#include "tests/simconsole/sim_regist.h"
#include "tests/support/client_log_capture.h"
#include "tests/support/error_box_closer.h"
#include "tests/support/gpu_test_env.h"
#include "tests/support/loopback.h"
#include "tests/ui/browser_test_support.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr char kMac[] = "a1b2c3d4e5f6";
constexpr char kRejected[] =
    "the console rejected the code (check the 8-digit code and that both devices are on the same network)";

std::string Hex(const std::uint8_t* bytes, std::size_t size) {
  std::string out;
  char two[3];
  for (std::size_t i = 0; i < size; ++i) {
    std::snprintf(two, sizeof two, "%02x", bytes[i]);
    out += two;
  }
  return out;
}

class AppLauncher : public testsupport::GpuTest {
 protected:
  void SetUp() override {
    GpuTest::SetUp();
    ASSERT_TRUE(xvfb_.Running()) << "Xvfb did not start";
    std::string pattern = (fs::temp_directory_path() / "quillon-launcher-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    home_ = pattern;
    setenv("XDG_CONFIG_HOME", home_.c_str(), 1);
    setenv("XDG_DATA_HOME", (home_ / "data").c_str(), 1);
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    setenv("ORVANE_ENGINE", ORVANE_ENGINE_TEST_PATH, 1);
    // The engine's searches and wake-ups go to the consoles on the test's address.
    setenv("ORVANE_TEST_DISCOVERY_TARGET", (address_ + ":19871:9302").c_str(), 1);
  }
  void TearDown() override {
    unsetenv("ORVANE_TEST_DISCOVERY_TARGET");
    fs::remove_all(home_);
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

  json Eval(const std::string& expression) {
    return uitest::EvalInPage(*app_->page->webview, expression,
                              [this](const std::function<bool()>& done) { return FrameUntil(done, 30s); });
  }
  // The page's control with this focus key, as a script expression.
  static std::string Control(const std::string& key) {
    return "[...document.querySelectorAll('[data-fk]')].find(e => e.dataset.fk === " + json(key).dump() + ")";
  }
  // Waits until the page shows the control, then clicks it as the user would.
  void Click(const std::string& key) {
    ASSERT_TRUE(FrameUntil([&] { return Eval("!!" + Control(key) + " && !" + Control(key) + ".disabled") == true; }, 30s))
        << "no control " << key << "\n" << Eval("document.body.innerText");
    Eval(Control(key) + ".click()");
  }
  void Fill(const std::string& key, const std::string& text) {
    Eval("(() => { const e = " + Control(key) + "; e.value = " + json(text).dump() +
         "; e.dispatchEvent(new Event('input')); })()");
  }
  // The state object the App last posted to the page.
  json PostedState() const { return json::parse(app_->statePush.lastStateText, nullptr, false); }

  testsupport::XvfbServer xvfb_{"640x360x24"};
  const std::string address_ = testsupport::TestLoopbackAddress();
  fs::path home_;
  std::unique_ptr<App> app_;
};

TEST_F(AppLauncher, ThePageLinksAConsoleFoundOnTheNetworkAndStartsAStreamToIt) {
  testsupport::ClientLogCapture log;
  sessionhost::Console session(address_, true);  // started once the registration server is gone
  std::uint8_t registKey[16], rpKey[16];
  sessionhost::FillKeys(registKey, rpKey);

  simconsole::SimDiscoveryConfig found;
  found.address = address_;
  found.host_id = "A1B2C3D4E5F6";  // as consoles report it: upper case
  found.host_name = "PS5-Den";
  simconsole::SimDiscovery discovery(found);
  ASSERT_TRUE(discovery.Start());

  simconsole::SimRegistConfig regist;
  regist.address = address_;
  regist.pin = 24681357;
  regist.nickname = "PS5-Den";
  regist.mac = kMac;
  regist.regist_key = Hex(registKey, 8);  // the key the session console knows, as its text
  regist.rp_key = Hex(rpKey, 16);
  auto registration = std::make_unique<simconsole::SimRegist>(regist);
  ASSERT_TRUE(registration->Start());

  app_ = std::make_unique<App>();
  {
    const testsupport::ErrorBoxCloser box;  // a failed start's box, which nobody here could click
    const bool started = app_->Init();
    ASSERT_TRUE(started) << log.All() << box.Say();
  }
  // The validation layer watches the client's own Vulkan use (its instance exists now), not the
  // browser's, which would otherwise inherit it.
  unsetenv("VK_INSTANCE_LAYERS");
  orvane::platform::WebViewRuntime headless;
  headless.headless = true;
  app_->page = std::make_unique<WebUi>(headless);
  app_->uiFolder = fs::path(QUILLON_SOURCE_DIR) / "ui";
  app_->settings.stream.codec = Codec::H264;
  app_->settings.decoder = DecoderChoice::Software;
  app_->settings.display.windowMode = WindowMode::Windowed;
  app_->settings.stream.resolution = 720;
  app_->profile.psn.account_id = "AQIDBAUGBwg=";  // the account the session console expects

  // The frame loop brings the page up; the console found on the network shows, not linked yet.
  ASSERT_TRUE(FrameUntil([&] { return app_->page->webview != nullptr; })) << log.All();
  Click("console:0:link");
  EXPECT_EQ(Eval(Control("link:address") + ".value"), address_);

  // A wrong code: the console refuses and the page says why.
  Fill("link:pin", "99998888");
  Click("link:go");
  ASSERT_TRUE(FrameUntil([&] { return PostedState()["register"]["state"] == "failed"; })) << log.All();
  EXPECT_EQ(PostedState()["register"]["error"], kRejected);
  EXPECT_TRUE(app_->profile.consoles.empty());

  // The right one: linked, stored, and the page offers to play.
  Fill("link:pin", "24681357");
  Click("link:go");
  ASSERT_TRUE(FrameUntil([&] { return PostedState()["register"]["linked"] == true; })) << log.All();
  ASSERT_EQ(app_->profile.consoles.size(), 1u);
  EXPECT_EQ(app_->profile.consoles[0].mac, kMac);
  EXPECT_EQ(app_->noticeText, "Linked PS5-Den. Press Play to start streaming.");
  EXPECT_EQ(LoadProfile(app_->profilePath).consoles.size(), 1u);
  Click("link:done");
  ASSERT_TRUE(FrameUntil([&] { return PostedState()["register"]["linked"] == false; }));

  // Play: the console is on, so the launch connects at once, and the stream takes the window.
  registration.reset();
  ASSERT_TRUE(session.Start());
  Click("console:0:play");
  ASSERT_TRUE(FrameUntil([&] { return app_->session != nullptr; })) << app_->noticeText << "\n" << log.All();
  EXPECT_EQ(app_->noticeText, "Connecting to PS5-Den...");
  ASSERT_TRUE(FrameUntil([&] { return app_->session->state() != ove::SessionState::Connecting; }));
  EXPECT_EQ(app_->session->state(), ove::SessionState::Connected) << app_->session->ErrorText();
  // Without the menu open the launcher page has no place during the stream.
  EXPECT_EQ(app_->page->window, nullptr);

  app_->Disconnect();
  app_->Shutdown();
  EXPECT_EQ(log.Count("Launcher UI started"), 1) << log.All();
  EXPECT_EQ(log.Count("Launcher: message ignored"), 0) << log.All();
}

}  // namespace
}  // namespace orvane
