// ctest: LABELS browser TIMEOUT 300
// The launcher and menu frames: which page a frame uses, the console whose network path the
// launcher describes, the launcher frame's steps in their order, and the real page coming up in
// headless Chromium through the frames, saying "ready" and drawing the state the frames push.

#include "client/ui/launcher_frames.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>

#include "tests/support/client_log_capture.h"

namespace fs = std::filesystem;
using namespace orvane;

namespace {

DiscoveredConsole Found(const std::string& id, const std::string& address) {
  DiscoveredConsole console;
  console.host_id = id;
  console.address = address;
  console.state = ove::ConsoleState::Ready;
  return console;
}

RegisteredConsole Linked(const std::string& mac, const std::string& lastHost) {
  RegisteredConsole console;
  console.mac = mac;
  console.last_host = lastHost;
  console.nickname = "PS5-" + mac.substr(0, 2);
  return console;
}

TEST(LauncherFramesRules, WhichPageAFrameUses) {
  EXPECT_TRUE(UseWebLauncher(false, -1, false));
  EXPECT_FALSE(UseWebLauncher(true, -1, false));
  EXPECT_FALSE(UseWebLauncher(false, 0, false));
  EXPECT_FALSE(UseWebLauncher(false, -1, true));

  EXPECT_TRUE(UseWebMenu(true, -1, true, "full", false));
  EXPECT_TRUE(UseWebMenu(false, 2, true, "", false));
  EXPECT_FALSE(UseWebMenu(true, -1, true, "minimal", false));  // the compact menu instead
  EXPECT_TRUE(UseWebMenu(true, -1, true, "Minimal", false));   // only the exact word
  EXPECT_FALSE(UseWebMenu(true, -1, false, "full", false));
  EXPECT_FALSE(UseWebMenu(false, -1, true, "full", false));
  EXPECT_FALSE(UseWebMenu(true, -1, true, "full", true));
}

TEST(LauncherFramesRules, TheConsoleWhoseNetworkPathIsDescribed) {
  ProfileData profile;
  EXPECT_EQ(LauncherConsoleAddress({}, profile, ""), "");  // nothing found, nothing linked
  EXPECT_EQ(LauncherConsoleAddress({Found("AABBCCDDEEFF", "10.0.0.9")}, profile, ""), "");

  profile.consoles = {Linked("aabbccddeeff", "10.0.0.1"), Linked("112233445566", "10.0.0.2")};
  // Nothing linked on the network: the first linked console's last address.
  EXPECT_EQ(LauncherConsoleAddress({Found("999999999999", "10.0.0.9")}, profile, ""), "10.0.0.1");
  // The first linked console found, in the order found.
  const std::vector<DiscoveredConsole> both = {Found("112233445566", "10.0.0.22"), Found("AABBCCDDEEFF", "10.0.0.11")};
  EXPECT_EQ(LauncherConsoleAddress(both, profile, ""), "10.0.0.22");
  // The selected console found after another linked one wins.
  EXPECT_EQ(LauncherConsoleAddress(both, profile, "aabbccddeeff"), "10.0.0.11");
  // A selection in upper case never matches.
  EXPECT_EQ(LauncherConsoleAddress(both, profile, "AABBCCDDEEFF"), "10.0.0.22");
}

class LauncherFramesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "quillon-frames-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    orvane::platform::WebViewRuntime runtime;
    runtime.headless = true;
    page_ = std::make_unique<WebUi>(runtime);

    WebCommandHost commandHost;
    commandHost.settings = &settings_;
    commandHost.profile = &profile_;
    commandHost.currentGame = &game_;
    commandHost.pendingGame = &pendingGame_;
    commandHost.gameProfileChanged = &gameChanged_;
    commandHost.hasSession = [this] { return session_; };
    commandHost.sessionState = [] { return ove::SessionState::Connected; };
    commandHost.pushState = [this] { push_.Push(*page_, true); };
    commands_ = std::make_unique<WebCommands>(commandHost);

    push_.now = [this] { return now_; };
    push_.gather = [this](WebStateInput& in) {
      in.settings = &settings_;
      in.profile = &profile_;
      in.upscalerName = [](int) { return std::string("?"); };
      in.link = netPath_;
    };

    host_.page = page_.get();
    host_.hostWindow = &window_;
    host_.uiFolder = fs::path(QUILLON_SOURCE_DIR) / "ui";
    host_.push = &push_;
    host_.commands = commands_.get();
    host_.settings = &settings_;
    host_.profile = &profile_;
    host_.theme = [this] { return ResolveUiTheme(settings_.ui, false); };
    host_.setCaptionStyle = [this](bool dark, const RgbColor&) { steps_.push_back(dark ? "caption dark" : "caption light"); };
    host_.updateEffects = [this] { steps_.push_back("effects"); };
    host_.takeResize = [this](int& w, int& h) {
      if (!resize_) return false;
      resize_ = false;
      w = 800;
      h = 600;
      return true;
    };
    host_.resizePresenter = [this](int w, int h) { steps_.push_back("presenter " + std::to_string(w) + "x" + std::to_string(h)); };
    host_.lowLatencyOff = [this] { steps_.push_back("low latency off"); };
    host_.pollBackgroundTasks = [this] { steps_.push_back("background"); };
    host_.checkWake = [this] { steps_.push_back("wake"); };
    host_.applyGameProfile = [this] { steps_.push_back("game profile"); };
    host_.hasSession = [this] { return session_; };
    host_.now = [this] { return now_; };
    host_.discovered = [this] { return discovered_; };
    host_.describeNetworkPath = [this](const std::string& address) {
      steps_.push_back("path " + address);
      NetPathInfo info;
      info.valid = true;
      info.mbps = 1000;
      info.adapter = "eth0";
      return info;
    };
    host_.netPath = &netPath_;
    host_.lastPathTime = &lastPathTime_;
    host_.waitForInput = [this](int ms) { steps_.push_back("wait " + std::to_string(ms)); };
    host_.drawPlainFrame = [this](const RgbColor&, std::string_view text) {
      steps_.push_back(text.empty() ? "plain frame" : "plain frame: " + std::string(text));
    };
  }
  void TearDown() override {
    page_.reset();
    orvane::platform::RunWebViewEvents();
    std::error_code error;
    fs::remove_all(root_, error);
  }

  Settings settings_;
  ProfileData profile_;
  CurrentGame game_;
  std::string pendingGame_;
  bool gameChanged_ = false;
  bool session_ = false;
  bool resize_ = true;
  double now_ = 100.0;
  double lastPathTime_ = 0.0;
  NetPathInfo netPath_;
  std::vector<DiscoveredConsole> discovered_;
  std::vector<std::string> steps_;
  fs::path root_;
  orvane::platform::NativeWindow window_;
  std::unique_ptr<WebUi> page_;
  std::unique_ptr<WebCommands> commands_;
  WebStatePush push_;
  LauncherFrameHost host_;
  testsupport::ClientLogCapture log_;
};

TEST_F(LauncherFramesTest, TheLauncherFrameBringsUpThePageAndFeedsIt) {
  profile_.consoles = {Linked("aabbccddeeff", "10.0.0.1")};
  discovered_ = {Found("AABBCCDDEEFF", "10.0.0.7")};
  push_.lastStateText = "stale";
  commands_->keyCapture = true;

  WebLauncherFrame(host_);
  // Before the browser exists: a plain frame, and the page on its way; the frame then waits for
  // the browser's answer (or the launcher's pace) rather than draw the next one at once.
  EXPECT_EQ(steps_, std::vector<std::string>({"effects", "caption dark", "presenter 800x600", "low latency off",
                                              "background", "wake", "game profile", "path 10.0.0.7",
                                              "plain frame: Starting the launcher...", "wait 50"}));
  EXPECT_TRUE(push_.lastStateText.empty());
  EXPECT_FALSE(commands_->keyCapture);
  EXPECT_EQ(page_->window, &window_);
  EXPECT_EQ(page_->background.transparent, false);

  // Frames go on while the browser starts.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!page_->webview && std::chrono::steady_clock::now() < end) {
    steps_.clear();
    orvane::platform::RunWebViewEvents();
    now_ += 0.1;
    WebLauncherFrame(host_);
    orvane::platform::WaitWebViewEvents(20);
  }
  ASSERT_TRUE(page_->webview) << log_.All();
  // The path is described again only after 5 s.
  steps_.clear();
  now_ = lastPathTime_ + 5.0;
  WebLauncherFrame(host_);
  EXPECT_EQ(std::count(steps_.begin(), steps_.end(), "path 10.0.0.7"), 0);
  now_ = lastPathTime_ + 5.01;
  WebLauncherFrame(host_);
  EXPECT_EQ(std::count(steps_.begin(), steps_.end(), "path 10.0.0.7"), 1);

  // The page says "ready"; the command's forced push draws it, and the frame's pushes keep it fed.
  end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (push_.lastStateText.empty() && std::chrono::steady_clock::now() < end) {
    orvane::platform::RunWebViewEvents();
    now_ += 0.1;
    WebLauncherFrame(host_);
    orvane::platform::WaitWebViewEvents(20);
  }
  ASSERT_FALSE(push_.lastStateText.empty());
  EXPECT_NE(push_.lastStateText.find("\"adapter\":\"eth0\""), std::string::npos);
  steps_.clear();
  now_ += 1.0;
  WebLauncherFrame(host_);
  EXPECT_EQ(steps_.back(), "wait 50");
  EXPECT_EQ(std::count(steps_.begin(), steps_.end(), "plain frame"), 0);

  // With a session the launcher frame stops after the background work.
  session_ = true;
  steps_.clear();
  now_ += 10.0;
  WebLauncherFrame(host_);
  EXPECT_EQ(steps_, std::vector<std::string>({"effects", "caption dark", "low latency off", "background", "wake",
                                              "game profile"}));

  // The menu frame keeps the picture visible behind the page.
  WebMenuFrame(host_);
  EXPECT_TRUE(page_->background.transparent);
}

TEST_F(LauncherFramesTest, KeysReachTheCommandsAndCapturedKeysThePage) {
  std::vector<std::uint32_t> hotkeys;
  commands_->host.onHotkey = [&](std::uint32_t key) { return hotkeys.push_back(key), key == 0x151; };
  CreatePageIfNeeded(host_);
  ASSERT_TRUE(page_->onKey);
  EXPECT_FALSE(page_->onKey(16, false, false, true));  // Shift alone: the page's
  EXPECT_FALSE(page_->onKey(27, false, false, false));  // Escape without capture: the page's
  EXPECT_TRUE(page_->onKey(81, true, false, false));    // Ctrl+Q: a hotkey
  EXPECT_EQ(hotkeys, std::vector<std::uint32_t>({0x151}));
  commands_->keyCapture = true;
  EXPECT_TRUE(page_->onKey(27, false, false, false));
  EXPECT_EQ(hotkeys.size(), 1u);
  // A page created again starts without capture.
  page_->Destroy();
  CreatePageIfNeeded(host_);
  EXPECT_FALSE(commands_->keyCapture);
}

}  // namespace
