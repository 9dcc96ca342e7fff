// ctest: LABELS browser TIMEOUT 300
// The launcher page reads only what the client sends. The state object comes from the client's
// own builders (the App's update member included) with every optional part present; the page gets
// it in headless Chromium wrapped so that each read of a member the object does not have is
// recorded, and shows every view and dialog. A key the page reads that the client never sends
// (a renamed or misspelt member) shows up here instead of as an empty or zero figure on screen.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/app/app.h"
#include "client/ui/web_state.h"
#include "client/ui/web_ui.h"
#include "tests/support/client_log_capture.h"
#include "tests/ui/browser_test_support.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Every member read on the state (or on an object inside it) that the object does not hold, by its
// path ("update/size"); array items count as "*". Names every object has (its prototype's) and the
// one JSON.stringify asks each object for are no reads of the page's.
constexpr const char* kRecorder = R"JS(
(() => {
  const misses = new Set();
  const proxies = new WeakMap();
  const wrap = (value, path) => {
    if (value === null || typeof value !== 'object') return value;
    if (proxies.has(value)) return proxies.get(value);
    const proxy = new Proxy(value, {
      get(target, key, receiver) {
        const own = typeof key === 'string' && Object.prototype.hasOwnProperty.call(target, key);
        if (typeof key === 'string' && !Array.isArray(target) && !(key in target) && key !== 'toJSON') {
          misses.add(path + key);
        }
        const got = Reflect.get(target, key, receiver);
        return own ? wrap(got, path + (Array.isArray(target) ? '*' : key) + '/') : got;
      },
    });
    proxies.set(value, proxy);
    return proxy;
  };
  window.__stateMisses = misses;
  window.__deliverRecorded = (state) =>
    window.chrome.webview.__deliver({type: 'state', state: wrap(state, '')});
  return true;
})()
)JS";

class PageStateKeys : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "quillon-keys-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    runtime_.headless = true;
    // The browser's start on a loaded machine can take longer than a user's ever does.
    runtime_.answerTimeoutMs = 120000;
  }
  void TearDown() override {
    page_.reset();
    platform::RunWebViewEvents();
    std::error_code error;
    fs::remove_all(root_, error);
  }

  static bool Pump(const std::function<bool()>& done) { return uitest::PumpUntil(done); }
  json Eval(const std::string& expression) { return uitest::EvalInPage(*page_->webview, expression, Pump); }

  // The state as the client builds it, with every member that is sent only sometimes present: an
  // update on offer, a failed link, a session summary, a console, a game, an effect with a
  // parameter, a stream running.
  json FullState() {
    app_.updateInfo.ok = true;
    app_.updateInfo.available = true;
    app_.updateInfo.required = true;
    app_.updateInfo.version = "1.2.0";
    app_.updateInfo.notes = {"Faster start"};
    app_.updateInfo.size = 52428800;
    app_.updateChecked = true;
    app_.updateLastOk = true;

    RegisteredConsole linked;
    linked.nickname = "Living room";
    linked.mac = "a1b2c3d4e5f6";
    linked.last_host = "192.168.1.20";
    linked.target = 1000100;
    profile_.consoles = {linked};
    profile_.psn.account_id = "AQIDBAUGBwg=";
    profile_.psn.refresh_token = "r";
    settings_.consoles.selected = "a1b2c3d4e5f6";
    RecentGame recent;
    recent.name = "Astro Bot";
    recent.consoleMac = "a1b2c3d4e5f6";
    recent.lastPlayed = 1767225600;
    recent.imageUrl = "https://image.example/astro.png";
    settings_.recentGames = {recent};
    GameProfile saved;
    saved.name = "Astro Bot";
    settings_.games["astro bot"] = saved;
    EffectEntry effect;
    effect.file = "Vibrance.fx";
    settings_.effects.chain = {effect};
    summary_.valid = true;
    summary_.console = "Living room";
    summary_.stutters = {{1.5, 40.0f}};
    summary_.stutterCount = 1;
    summary_.csvPath = "/tmp/session.csv";

    WebStateInput in;
    in.update = app_.UpdateStateJson();
    in.noticeText = "Cancelled.";
    in.streamActive = true;
    in.streamConsole = "Living room";
    in.currentGame.key = "astro bot";
    in.currentGame.name = "Astro Bot";
    DiscoveredConsole found;
    found.state = ove::ConsoleState::Ready;
    found.name = "PS5-123";
    found.address = "192.168.1.21";
    found.host_id = "A1B2C3D4E5F6";
    found.is_ps5 = true;
    in.discovered = {found};
    in.wakeNickname = "Living room";
    in.internetNickname = "Living room";
    in.settings = &settings_;
    in.profile = &profile_;
    in.effectFiles = {"Sharpen.fx", "Vibrance.fx"};
    WebEffectParam strength;
    strength.name = "Strength";
    strength.label = "Strength";
    strength.widget = "slider";
    strength.max = 1.0f;
    strength.step = 0.125f;
    strength.items = {};
    strength.defaults = {0.5f};
    WebEffectParam look;
    look.name = "Look";
    look.items = {"Warm", "Cold"};
    look.isInt = true;
    look.defaults = {0.0f};
    in.effectStatuses = {{true, "ready", {strength, look}}};
    in.effectsFolder = "/home/u/.config/Quillon/effects";
    in.controller.gamepadOpen = true;
    in.controller.gamepadName = "DualSense";
    in.controller.status.connected = true;
    in.controller.status.reportRateHz = 250.0f;
    in.controller.health = "stock";
    in.controller.usb = true;
    in.controller.overclockMessage = "Controller set to 1000 Hz.";
    in.link.valid = true;
    in.registrationState = 3;
    in.registrationMessage = "PIN rejected";
    in.summary = &summary_;
    in.showSummary = true;
    in.upscalerName = [](int) { return std::string("Lanczos-3"); };
    bool changed = false;
    return BuildWebState(in, changed);
  }

  fs::path root_;
  platform::WebViewRuntime runtime_;
  platform::NativeWindow window_;
  std::unique_ptr<WebUi> page_;
  std::vector<std::string> sent_;
  testsupport::ClientLogCapture log_;
  App app_;
  Settings settings_;
  ProfileData profile_;
  SessionSummary summary_;
};

TEST_F(PageStateKeys, EveryMemberThePageReadsIsOneTheClientSends) {
  const json state = FullState();
  ASSERT_TRUE(state["update"].contains("version"));
  ASSERT_TRUE(state.contains("summary"));

  page_ = std::make_unique<WebUi>(runtime_);
  page_->Create(&window_, fs::path(QUILLON_SOURCE_DIR) / "ui", [this](const std::string& text) { sent_.push_back(text); },
                [](int, bool, bool, bool) { return false; });
  ASSERT_TRUE(uitest::PumpUntil([&] { return !sent_.empty() && page_->webview; }, runtime_.answerTimeoutMs))
      << log_.All();
  ASSERT_EQ(Eval(kRecorder), true);
  ASSERT_EQ(Eval("window.__deliverRecorded(" + state.dump() + "), true"), true);

  // Each view, and each dialog: the summary the state asks for, then the two the user opens.
  const std::string click = "(key) => { const el = [...document.querySelectorAll('[data-fk]')]"
                            ".find(e => e.dataset.fk === key); if (el) el.click(); return !!el; }";
  Eval("(window.__click = " + click + ", true)");
  EXPECT_EQ(Eval("document.getElementById('dialog').hidden"), false);
  EXPECT_EQ(Eval("__click('summary:close')"), true);
  for (const char* view : {"consoles", "games", "settings", "effects", "devices", "account"}) {
    SCOPED_TRACE(view);
    EXPECT_EQ(Eval(std::string("__click('nav:") + view + "')"), true);
    EXPECT_EQ(Eval("document.querySelector('[aria-current=\"page\"]').dataset.fk"), std::string("nav:") + view);
  }
  EXPECT_EQ(Eval("__click('nav:consoles')"), true);
  EXPECT_EQ(Eval("__click('linkNew')"), true);
  EXPECT_EQ(Eval("__click('link:close')"), true);
  EXPECT_EQ(Eval("__click('console:0:forget')"), true);
  EXPECT_EQ(Eval("__click('forget:no')"), true);
  // The page drew the state (its own error line would say it could not).
  EXPECT_EQ(Eval("document.getElementById('status').textContent"), "Cancelled.");
  EXPECT_NE(Eval("document.body.innerText").get<std::string>().find("50.0 MB"), std::string::npos);

  EXPECT_EQ(Eval("[...window.__stateMisses].sort()"), json::array());
}

}  // namespace
}  // namespace orvane
