// ctest: LABELS browser TIMEOUT 300
// The launcher page (the "ui" folder) in real headless Chromium, driven through the browser's
// DevTools protocol: for fixed pushed states every view shows what the state says, clicks and keys
// send exactly the page commands (recorded by the test host), hotkey recording goes through the
// real command handler and back, the page never leaves itself, works at two display scales and in
// both themes, and stays alive and escaped under hostile text, huge lists and malformed states.
// Screenshots of every view go to the test output folder for review.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>

#include <nlohmann/json.hpp>

#include "client/ui/web_commands.h"
#include "client/ui/web_state.h"
#include "client/ui/web_ui.h"
#include "tests/support/client_log_capture.h"
#include "tests/ui/browser_test_support.h"

namespace fs = std::filesystem;
using uitest::CallDevTools;
using uitest::EvalInPage;
using uitest::PumpUntil;
using json = nlohmann::json;
using orvane::WebUi;

namespace {

// Decodes base64 by shifting six bits per character into `buffer` and emitting a byte whenever
// eight or more are held. For "TWE=", T (19) and W (22) give 12 bits and the byte (1238 >> 4) &
// 0xFF = 0x4D, 'M'. E (4) brings 10 bits and the byte (79236 >> 2) & 0xFF = 97, 'a'. The '=' is
// skipped, and the 2 bits left over are dropped.
std::string Base64Decode(const std::string& text) {
  // Maps a character of the standard alphabet to its 6-bit value, and anything else to -1.
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  int bits = 0, buffer = 0;
  for (char c : text) {
    int v = value(c);
    // Padding, line breaks and any other character outside the alphabet are skipped rather than
    // treated as an error.
    if (v < 0) continue;
    buffer = (buffer << 6) | v;
    bits += 6;
    // Once a byte's worth is held, the top eight of the `bits` pending bits form the byte. The
    // mask drops the older bits that were already emitted.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
    }
  }
  // Fewer than eight bits left at the end never form a byte; this is how the bits that padding
  // adds vanish.
  return out;
}

// Each test edits its own copy of this state. `json::parse` on a stream throws if the file is
// missing or malformed, which fails the test at once.
json GoldenState() {
  std::ifstream in(fs::path(QUILLON_TEST_DATA_DIR) / "launcher_state.json");
  return json::parse(in);
}

// Each test gets a fresh temporary folder as its config home and a headless runtime. Start creates
// the page and waits for its "ready". `sent_` records every message the page posts. `onCommand`
// and `onKey` let a test put a real handler behind the page.
class LauncherPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "quillon-page-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    // Set before Start creates the page, so anything the client keeps under the config home lands
    // in the temporary folder that TearDown removes.
    setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    runtime_.headless = true;
    // `create_directories` does nothing when the folder already exists, so every test can call it.
    fs::create_directories(OutputFolder());
  }
  void TearDown() override {
    // The page goes first and its events are run so that the browser has ended before the folder
    // under it is deleted.
    page_.reset();
    orvane::platform::RunWebViewEvents();
    std::error_code error;
    fs::remove_all(root_, error);
  }

  static fs::path OutputFolder() { return fs::path(QUILLON_TEST_OUTPUT_DIR); }

  // Starts the page at the given display scale and waits for its "ready".
  void Start(double scale = 1.0) {
    // The page is created per test rather than in SetUp, so tests choose the display scale and can
    // install `onCommand` or `onKey` first.
    page_ = std::make_unique<WebUi>(runtime_);
    page_->Create(&window_, fs::path(QUILLON_SOURCE_DIR) / "ui",
                  [this](const std::string& text) {
                    // Parsed without exceptions: text that is not JSON is recorded as a discarded
                    // value instead of throwing inside the browser's callback. The raw text still
                    // reaches `onCommand`.
                    json message = json::parse(text, nullptr, false);
                    sent_.push_back(message);
                    if (onCommand) onCommand(text);
                  },
                  [this](int vk, bool ctrl, bool alt, bool shift) {
                    // With no key handler installed, every key is reported as not taken, so the
                    // page handles it itself.
                    return onKey ? onKey(vk, ctrl, alt, shift) : false;
                  });
    // Both the first message and the webview must exist before DevTools calls can be made. The
    // default wait is 30 s, and the client log is attached on failure.
    ASSERT_TRUE(PumpUntil([&] { return !sent_.empty() && page_->webview; })) << log_.All();
    // The first thing the page sends must be exactly `{"cmd":"ready"}`, with no other members.
    EXPECT_EQ(sent_.front(), json({{"cmd", "ready"}}));
    // A fixed 1280x800 viewport makes layout checks and screenshots independent of the headless
    // window's own size. `deviceScaleFactor` sets the scale the page sees as `devicePixelRatio`.
    Call("Emulation.setDeviceMetricsOverride",
         {{"width", 1280}, {"height", 800}, {"deviceScaleFactor", scale}, {"mobile", false}});
    // This counter lives on the window object, so a reload or navigation discards it.
    // ExpectStillHome would then read null instead of 1.
    Eval("window.__loadedOnce = (window.__loadedOnce || 0) + 1");
    // Recorded once, so that later checks can tell whether the page ever moved away from its
    // starting address.
    startUrl_ = Eval("location.href").get<std::string>();
  }

  // Adapts PumpUntil to the `uitest::Pump` signature with its default 30 s limit.
  static bool Pump(const std::function<bool()>& done) { return PumpUntil(done); }
  // Call and Eval use `page_->webview`, so they are only valid after Start has succeeded.
  json Call(const std::string& method, const json& params) { return CallDevTools(*page_->webview, method, params, Pump); }
  json Eval(const std::string& expression) { return EvalInPage(*page_->webview, expression, Pump); }

  // Wraps the state in the message shape the page expects. Post returns before the page draws, so
  // callers check the result through later DevTools calls or by polling.
  void Push(const json& state) { page_->Post(json({{"type", "state"}, {"state", state}}).dump()); }

  // Text of the element with this focus key, or null when there is none.
  json TextOf(const std::string& key) {
    // The element is found by comparing `dataset.fk` in script rather than by an attribute
    // selector, so keys containing ':' or '/' need no escaping. `json(key).dump()` turns the key
    // into a quoted script string literal.
    return Eval("(() => { const el = [...document.querySelectorAll('[data-fk]')].find(e => e.dataset.fk === " +
                json(key).dump() + "); return el ? el.textContent : null; })()");
  }

  // A real mouse click in the middle of the element with this focus key.
  void Click(const std::string& key) {
    // The element is scrolled to the centre first, so its middle point lies inside the viewport
    // where the mouse event lands.
    json at = Eval("(() => { const el = [...document.querySelectorAll('[data-fk]')].find(e => e.dataset.fk === " +
                   json(key).dump() + "); if (!el) return null; el.scrollIntoView({block: 'center'});"
                   " const r = el.getBoundingClientRect(); return {x: r.left + r.width / 2, y: r.top + r.height / 2,"
                   " disabled: !!el.disabled}; })()");
    // These are fatal and return from Click. A click on a missing or disabled control would send
    // nothing, and the failure would otherwise only show later as a missing message.
    ASSERT_TRUE(at.is_object()) << "no element " << key;
    ASSERT_FALSE(at["disabled"].get<bool>()) << key << " is disabled";
    // The move comes first so that hover handling sees the pointer, as with a real mouse. Press
    // and release then make one left click.
    for (const char* type : {"mouseMoved", "mousePressed", "mouseReleased"}) {
      Call("Input.dispatchMouseEvent",
           {{"type", type}, {"x", at["x"]}, {"y", at["y"]}, {"button", "left"}, {"clickCount", 1}});
    }
  }

  // A real key press; `modifiers` as the protocol counts them (Alt 1, Ctrl 2, Meta 4, Shift 8).
  void Press(const std::string& key, const std::string& code, int vk, int modifiers = 0, const std::string& text = "") {
    // Keys that type nothing are sent as rawKeyDown. Keys with text, such as Enter with "\r", are
    // sent as keyDown carrying that text so the page also sees their character. For Ctrl+F7,
    // `modifiers` is 2.
    json down = {{"type", text.empty() ? "rawKeyDown" : "keyDown"}, {"key", key}, {"code", code},
                 {"windowsVirtualKeyCode", vk}, {"modifiers", modifiers}};
    // Only keys with text get a `text` member; rawKeyDown events carry none.
    if (!text.empty()) down["text"] = text;
    Call("Input.dispatchKeyEvent", down);
    Call("Input.dispatchKeyEvent",
         {{"type", "keyUp"}, {"key", key}, {"code", code}, {"windowsVirtualKeyCode", vk}, {"modifiers", modifiers}});
  }

  // Inserts text into the focused field directly, with no key events, so no key handler of the
  // page or the client sees it.
  void Type(const std::string& text) { Call("Input.insertText", {{"text", text}}); }

  // The messages the page sent after the last call, once at least `count` arrived and no more
  // followed for a moment.
  std::vector<json> Sent(std::size_t count) {
    // Waits up to 30 s for `count` messages but returns even with fewer; callers compare the whole
    // list, so a shortfall fails there. `Sent(0)` only waits out the quiet window.
    PumpUntil([&] { return sent_.size() >= count; }, 30000);
    // A round trip through the page lets messages it queued before this point arrive first.
    Eval("0");
    // A condition that never holds simply pumps for 150 ms, so any extra message that trails the
    // expected ones is caught and fails the caller's equality check.
    PumpUntil([] { return false; }, 150);
    // A moved-from vector is left in an unspecified state, hence the explicit clear.
    std::vector<json> out = std::move(sent_);
    sent_.clear();
    return out;
  }

  void ShowView(const std::string& view) {
    // Navigates with a real click on the navigation button, then checks that the page marks that
    // button as the current page.
    Click("nav:" + view);
    EXPECT_EQ(Eval("document.querySelector('[aria-current=\"page\"]').dataset.fk"), "nav:" + view);
  }

  void Screenshot(const std::string& name) {
    json shot = Call("Page.captureScreenshot", {{"format", "png"}});
    // The screenshot comes back as base64 in `data`. A missing member decodes to an empty string
    // and fails the size check below.
    std::string png = Base64Decode(shot.value("data", std::string()));
    // A capture under 1000 bytes is counted as failed; `name` says which view it was.
    ASSERT_GT(png.size(), 1000u) << name;
    std::ofstream(OutputFolder() / (name + ".png"), std::ios::binary) << png;
  }

  // `innerText` gives only the text that is rendered, so hidden elements do not count. This is
  // what the "not shown" checks rely on.
  std::string BodyText() { return Eval("document.body.innerText").get<std::string>(); }

  // The page stays where it started: same address, never loaded twice.
  void ExpectStillHome() {
    // Both checks together: the address must be unchanged, and the counter set in Start must still
    // be 1 on the same window.
    EXPECT_EQ(Eval("location.href"), startUrl_);
    EXPECT_EQ(Eval("window.__loadedOnce"), 1);
  }

  fs::path root_;
  orvane::platform::WebViewRuntime runtime_;
  orvane::platform::NativeWindow window_;
  std::unique_ptr<WebUi> page_;
  // Every message the page sent since the last `Sent` or clear, in arrival order.
  std::vector<json> sent_;
  // Optional handlers a test installs before Start; the callbacks given to Create forward to them.
  std::function<void(const std::string&)> onCommand;
  std::function<bool(int, bool, bool, bool)> onKey;
  std::string startUrl_;
  testsupport::ClientLogCapture log_;
};

TEST_F(LauncherPageTest, EachViewShowsWhatTheStateSays) {
  ASSERT_NO_FATAL_FAILURE(Start());
  json state = GoldenState();
  Push(state);
  // The status line of the state file must appear in the rendered text, exactly as this byte
  // sequence.
  EXPECT_NE(BodyText().find("bad \xEF\xBF\xBD byte"), std::string::npos);  // the status line
  EXPECT_EQ(Eval("document.getElementById('status').classList.contains('error')"), true);
  EXPECT_EQ(Eval("document.documentElement.dataset.theme"), "dark");
  // The state file's summary is not asked to show, so the dialog must stay hidden.
  EXPECT_EQ(Eval("document.getElementById('dialog').hidden"), true);  // a summary not asked for stays shut

  // Consoles: the hidden one only on request.
  ShowView("consoles");
  std::string text = BodyText();
  // Both visible cards' names, their states, the address of the one on the network, and the count
  // of hidden consoles on the toggle.
  for (const char* expected : {"Living room", "On", "PS5", "192.168.1.21", "Den", "Not on this network", "Show hidden (1)"}) {
    EXPECT_NE(text.find(expected), std::string::npos) << expected;
  }
  // The hidden console's name must not be rendered until the user asks for hidden consoles.
  EXPECT_EQ(text.find("PS4-9"), std::string::npos);
  EXPECT_EQ(Eval("document.querySelectorAll('#console-list .card').length"), 2);
  // The console the state marks as selected carries the `selected` class.
  EXPECT_EQ(Eval("document.querySelector('#console-list .card.selected .title').textContent"), "Living room");
  Screenshot("consoles-dark");
  Click("showHidden");
  EXPECT_NE(BodyText().find("PS4-9"), std::string::npos);
  // Once hidden consoles are shown, the second card offers Link, for a console that is not linked.
  EXPECT_EQ(TextOf("console:1:link"), "Link");

  ShowView("games");
  text = BodyText();
  for (const char* expected : {"Astro\u2122 Bot", "Living room", "Astro Bot", "story", "AMD FSR 1", "interpolation"}) {
    EXPECT_NE(text.find(expected), std::string::npos) << expected;
  }
  // The recent game's mode list is a select whose value must match the mode in the state.
  EXPECT_EQ(Eval("document.querySelector('[data-fk=\"recent:0:mode\"]').value"), "story");
  Screenshot("games-dark");

  ShowView("settings");
  // Reads a control the way a user sees it: a select gives its chosen option's label, a checkbox
  // its checked flag, and anything else its value string.
  auto value = [&](const std::string& key) {
    return Eval("(() => { const el = [...document.querySelectorAll('[data-fk]')].find(e => e.dataset.fk === " +
                json(key).dump() + "); return el.tagName === 'SELECT' ? el.options[el.selectedIndex].text :"
                " el.type === 'checkbox' ? el.checked : el.value; })()");
  };
  // The select's label is checked rather than its value, so each check also proves the label the
  // page derives from the setting's word.
  EXPECT_EQ(value("set:/stream/codec"), "HEVC (H.265)");
  EXPECT_EQ(value("set:/stream/resolution"), "1080p");
  EXPECT_EQ(value("set:/stream/bitrateKbps"), "30000");
  EXPECT_EQ(value("set:/post/upscaler"), "RTX Video Super Resolution (AI)");
  EXPECT_EQ(value("set:/post/hdr"), "Pass HDR through");
  EXPECT_EQ(value("set:/display/lowLatency"), "Automatic");
  EXPECT_EQ(value("set:/display/allowTearing"), true);
  EXPECT_EQ(value("set:/perf/sessionLog"), false);
  EXPECT_EQ(value("set:/ui/theme"), "Dark");
  EXPECT_EQ(value("hotkey:menu:on"), true);
  EXPECT_EQ(TextOf("preset:balanced"), "Balanced");
  EXPECT_EQ(Eval("[...document.querySelectorAll('[data-fk]')].find(e => e.dataset.fk === 'preset:balanced')"
                 ".classList.contains('primary')"), true);
  text = BodyText();
  for (const char* expected : {"F1", "F3", "Ctrl+Q", "RTX Video is not available on this PC",
                               "This display is not in HDR mode", "Start with the system"}) {
    EXPECT_NE(text.find(expected), std::string::npos) << expected;
  }
  // The page speaks of the system it runs on, not of another one, in its lists' choices too.
  const std::string all = Eval("document.body.textContent").get<std::string>();
  EXPECT_NE(all.find("Like the system"), std::string::npos);
  EXPECT_EQ(all.find("Windows"), std::string::npos) << all;
  Screenshot("settings-dark");

  ShowView("effects");
  text = BodyText();
  EXPECT_NE(text.find("Vibrance.fx"), std::string::npos);
  // The trailing asterisk marks a parameter whose value differs from its default.
  EXPECT_NE(text.find("Strength *"), std::string::npos);  // a changed parameter is marked
  EXPECT_NE(text.find("/home/u/.config/Quillon/effects"), std::string::npos);
  EXPECT_EQ(Eval("document.querySelector('#effect-files').textContent.includes('Sharpen.fx')"), true);
  EXPECT_EQ(Eval("document.querySelector('#effect-files').textContent.includes('Vibrance.fx')"), false);
  // Keys of the form `fx:<effect>:p<param>:<item>` name one parameter control of the chain.
  EXPECT_EQ(value("fx:0:p0:0"), "0.5");
  EXPECT_EQ(value("effects:enabled"), false);
  Screenshot("effects-dark");
  // A compiled effect reads "ready" in the good colour, whether or not a stream runs it yet; only
  // an error text takes the error colour.
  struct EffectState {
    bool ready;
    std::string state;
    std::string colour;
  };
  // "ready" maps to the good colour even when `ready` is false. Only text other than "ready" or
  // "compiling" maps to the error colour.
  for (const EffectState& e : {EffectState{true, "ready", "okc"}, EffectState{false, "ready", "okc"},
                               EffectState{false, "compiling", "muted"}, EffectState{false, "file not found", "err"}}) {
    json fx = state;
    fx["effects"]["chain"][0]["ready"] = e.ready;
    fx["effects"]["chain"][0]["state"] = e.state;
    // Each case pushes a modified copy, so the cases do not build on one another.
    Push(fx);
    EXPECT_EQ(Eval("document.querySelector('#effect-chain .card .actions span:last-child').className"), e.colour)
        << e.state;
  }
  // The unmodified state is pushed again so the later views start from the file's values.
  Push(state);

  ShowView("devices");
  text = BodyText();
  for (const char* expected : {"not found", "not installed", "125 Hz", "amd", "orvane-engine 1.0.0", "cpu"}) {
    EXPECT_NE(text.find(expected), std::string::npos) << expected;
  }
  // Every button whose key starts with "oc:" must be disabled for the controller state of the
  // file.
  EXPECT_EQ(Eval("[...document.querySelectorAll('[data-fk^=\"oc:\"]')].every(b => b.disabled)"), true);
  Screenshot("devices-dark");

  ShowView("account");
  text = BodyText();
  EXPECT_NE(text.find("signed in"), std::string::npos);
  EXPECT_NE(text.find("1.0.0"), std::string::npos);
  EXPECT_EQ(TextOf("signOut"), "Sign out");
  EXPECT_EQ(TextOf("gameDetection"), "Turn game detection on");
  Screenshot("account-dark");

  // The summary opens when the client says so, and closing it says so back.
  state["summary"]["show"] = true;
  Push(state);
  EXPECT_EQ(Eval("document.getElementById('dialog').hidden"), false);
  text = BodyText();
  EXPECT_NE(text.find("59.5 fps"), std::string::npos);
  EXPECT_NE(text.find("not measured"), std::string::npos);
  Screenshot("summary-dark");
  // Cleared just before the click so that exactly the one close message is compared.
  sent_.clear();
  Click("summary:close");
  EXPECT_EQ(Sent(1), std::vector<json>({{{"cmd", "summary"}, {"show", false}}}));

  // An update on offer shows its banner.
  state["summary"]["show"] = false;
  // One note contains markup, to prove below that notes are shown as literal text and not parsed
  // as HTML.
  state["update"] = {{"available", true}, {"version", "1.1.0"}, {"notes", {"Faster", "<b>Fixes</b>"}},
                     {"required", false}, {"sizeMb", 42.5}, {"progress", 0}, {"phase", ""}, {"error", ""}};
  Push(state);
  text = BodyText();
  EXPECT_NE(text.find("Quillon 1.1.0 is available"), std::string::npos);
  EXPECT_NE(text.find("42.5 MB"), std::string::npos);
  // The tag text appears in `innerText` only when it was inserted as text.
  EXPECT_NE(text.find("<b>Fixes</b>"), std::string::npos);
  Screenshot("update-banner-dark");
  ExpectStillHome();
}

// Runs the light theme with a custom accent at scale 1.5, with a stream marked active, across
// every view.
TEST_F(LauncherPageTest, LightThemeAccentAndALargerScale) {
  ASSERT_NO_FATAL_FAILURE(Start(1.5));
  json state = GoldenState();
  state["settings"]["ui"]["theme"] = "light";
  state["settings"]["ui"]["accent"] = "#ff8800";
  state["stream"]["active"] = true;
  state["stream"]["console"] = "Living room";
  Push(state);
  EXPECT_EQ(Eval("document.documentElement.dataset.theme"), "light");
  // The accent from the settings must reach the page's CSS custom property unchanged.
  EXPECT_EQ(Eval("getComputedStyle(document.documentElement).getPropertyValue('--accent').trim()"), "#ff8800");
  // Confirms that the scale set in Start took effect.
  EXPECT_EQ(Eval("window.devicePixelRatio"), 1.5);
  for (const char* view : {"consoles", "games", "settings", "effects", "devices", "account"}) {
    ShowView(view);
    // Nothing spills sideways and every navigation button stays on screen.
    EXPECT_EQ(Eval("document.getElementById('view').scrollWidth <= document.getElementById('view').clientWidth"), true)
        << view;
    // Each navigation button's right edge must lie within the window width at this scale.
    EXPECT_EQ(Eval("[...document.querySelectorAll('#nav button')].every(b => b.getBoundingClientRect().right <= innerWidth)"),
              true) << view;
    Screenshot(std::string(view) + "-light-150");
  }
  // A background colour of its own decides dark or light by its brightness.
  state["settings"]["ui"]["background"] = "#101010";
  Push(state);
  EXPECT_EQ(Eval("document.documentElement.dataset.theme"), "dark");
  EXPECT_EQ(Eval("getComputedStyle(document.documentElement).getPropertyValue('--bg').trim()"), "#101010");
}

TEST_F(LauncherPageTest, ClicksAndKeysSendExactlyTheProtocolCommands) {
  ASSERT_NO_FATAL_FAILURE(Start());
  json state = GoldenState();
  Push(state);
  // One case per control: the view to show, the controls to click in order, and the single message
  // that must result.
  struct Case {
    const char* view;
    std::vector<const char*> clicks;
    json expected;
  };
  // Multi-click cases such as forget then `forget:yes` check that only the confirmation sends a
  // command. Ids like "console:0:play" index the cards in display order.
  const Case cases[] = {
      {"consoles", {"console:0:play"}, {{"cmd", "launch"}, {"mac", "A1B2C3D4E5F6"}, {"remote", false}, {"game", ""}}},
      {"consoles", {"console:0:remote"}, {{"cmd", "launch"}, {"mac", "A1B2C3D4E5F6"}, {"remote", true}, {"game", ""}}},
      {"consoles", {"console:2:select"}, {{"cmd", "selectConsole"}, {"mac", "0a0b0c0d0e0f"}}},
      {"consoles", {"console:0:hide"}, {{"cmd", "hideConsole"}, {"mac", "A1B2C3D4E5F6"}, {"hidden", true}}},
      {"consoles", {"console:2:forget", "forget:yes"}, {{"cmd", "forget"}, {"mac", "0a0b0c0d0e0f"}}},
      {"games", {"recent:0:play"}, {{"cmd", "launch"}, {"mac", "A1B2C3D4E5F6"}, {"remote", false}, {"game", "Astro\u2122 Bot"}}},
      {"games", {"recent:0:forget"}, {{"cmd", "forgetGame"}, {"key", "astro bot"}}},
      {"games", {"mode:0:remove"}, {{"cmd", "gameMode"}, {"name", "Astro Bot"}, {"value", "auto"}}},
      {"settings", {"preset:turbo"}, {{"cmd", "preset"}, {"value", "turbo"}}},
      {"settings", {"set:/display/allowTearing"}, {{"cmd", "set"}, {"path", "/display/allowTearing"}, {"value", false}}},
      {"settings", {"hotkey:stats:clear"}, {{"cmd", "set"}, {"path", "/hotkeys/stats"}, {"value", {{"key", 0}, {"on", false}}}}},
      {"settings", {"mute"}, {{"cmd", "mute"}}},
      {"settings", {"fullscreen"}, {{"cmd", "fullscreen"}}},
      {"settings", {"autostart"}, {{"cmd", "autostart"}, {"on", true}}},
      {"settings", {"openLogs"}, {{"cmd", "openLogs"}}},
      {"effects", {"fx:0:on"}, {{"cmd", "effectOn"}, {"file", "Vibrance.fx"}, {"on", false}}},
      {"effects", {"fx:0:reset"}, {{"cmd", "effectReset"}, {"file", "Vibrance.fx"}}},
      {"effects", {"fx:0:remove"}, {{"cmd", "effectRemove"}, {"file", "Vibrance.fx"}}},
      {"effects", {"fxadd:0"}, {{"cmd", "effectAdd"}, {"file", "Sharpen.fx"}}},
      {"effects", {"openEffects"}, {{"cmd", "openEffects"}}},
      {"devices", {"testHaptics"}, {{"cmd", "testHaptics"}}},
      {"account", {"signOut"}, {{"cmd", "signOut"}}},
      {"account", {"gameDetection"}, {{"cmd", "gameDetection"}, {"on", true}}},
      {"account", {"checkUpdate"}, {{"cmd", "checkUpdate"}}},
      {"account", {"link:licence"}, {{"cmd", "openLink"}, {"id", "licence"}}},
      {"account", {"link:engine"}, {{"cmd", "openLink"}, {"id", "engine"}}},
      {"account", {"link:issues"}, {{"cmd", "openLink"}, {"id", "issues"}}},
      {"account", {"openAppFolder"}, {{"cmd", "openAppFolder"}}},
  };
  // Each case starts from its view and an empty record, and must produce exactly one message; the
  // last key clicked labels any failure.
  for (const auto& c : cases) {
    ShowView(c.view);
    sent_.clear();
    for (const char* key : c.clicks) Click(key);
    EXPECT_EQ(Sent(1), std::vector<json>({c.expected})) << c.clicks.back();
  }

  // Choosing from a list sends the setting's own word or number.
  ShowView("settings");
  sent_.clear();
  // The change event is dispatched by hand because the select's value is set from script, and
  // setting it from script fires no event.
  Eval("(() => { const s = [...document.querySelectorAll('[data-fk]')].find(e => e.dataset.fk === 'set:/stream/resolution');"
       " s.value = '0'; s.dispatchEvent(new Event('change')); })()");
  // Option index '0' of the resolution list must be sent as the number 720, the setting's own
  // value, not the index.
  EXPECT_EQ(Sent(1), std::vector<json>({{{"cmd", "set"}, {"path", "/stream/resolution"}, {"value", 720}}}));
  Eval("(() => { const s = [...document.querySelectorAll('[data-fk]')].find(e => e.dataset.fk === 'set:/post/upscaler');"
       " s.value = '2'; s.dispatchEvent(new Event('change')); })()");
  // Option '2' of the upscaler list is sent as the word "fsr1", so lists send strings or numbers
  // as the setting holds them.
  EXPECT_EQ(Sent(1), std::vector<json>({{{"cmd", "set"}, {"path", "/post/upscaler"}, {"value", "fsr1"}}}));

  // Linking: typed with the keyboard, sent as typed; the client validates.
  ShowView("consoles");
  // Opens the link dialog and types both codes with the keyboard into their fields.
  Click("linkNew");
  Click("link:pin");
  Type("12345678");
  Click("link:consolePin");
  Type("0042");
  sent_.clear();
  Click("link:go");
  // The codes go out exactly as typed, leading zeros kept; address and target are sent along with
  // them.
  EXPECT_EQ(Sent(1), std::vector<json>({{{"cmd", "link"}, {"pin", "12345678"}, {"consolePin", "0042"},
                                         {"address", "255.255.255.255"}, {"target", 1000100}}}));
  // While the client links, the dialog offers only to cancel, and keeps what was typed.
  state["register"] = {{"state", "running"}, {"error", ""}, {"linked", false}};
  Push(state);
  // While registration runs, the Link button is gone, so TextOf finds no element and returns null.
  EXPECT_EQ(TextOf("link:go"), nullptr);
  // The typed code survives the re-render that the pushed state caused.
  EXPECT_EQ(Eval("[...document.querySelectorAll('[data-fk]')].find(e => e.dataset.fk === 'link:pin').value"), "12345678");
  Click("link:cancel");
  EXPECT_EQ(Sent(1), std::vector<json>({{{"cmd", "linkCancel"}}}));
  // A finished link swaps the dialog's buttons for Done.
  state["register"] = {{"state", "idle"}, {"error", ""}, {"linked", true}};
  Push(state);
  Screenshot("link-done");
  Click("link:done");
  EXPECT_EQ(Sent(1), std::vector<json>({{{"cmd", "linkDone"}}}));
  // Enter in a field presses Link; the client's refusal shows in the dialog.
  state["register"] = {{"state", "idle"}, {"error", ""}, {"linked", false}};
  Push(state);
  Click("linkNew");
  Click("link:pin");
  Type("87654321");
  sent_.clear();
  // Enter in the code field sends the same link command, with the empty second code sent as "".
  Press("Enter", "Enter", 13, 0, "\r");
  EXPECT_EQ(Sent(1), std::vector<json>({{{"cmd", "link"}, {"pin", "87654321"}, {"consolePin", ""},
                                         {"address", "255.255.255.255"}, {"target", 1000100}}}));
  Click("link:address");
  sent_.clear();
  Press("Enter", "Enter", 13, 0, "\r");
  // Enter in the address field must also send one message; only the count is checked here.
  EXPECT_EQ(Sent(1).size(), 1u);
  const std::string refusal = "Sign in to PlayStation Network first (Account, then \"Sign in to PlayStation Network\"), "
                              "then link the console.";
  state["register"] = {{"state", "failed"}, {"error", refusal}, {"linked", false}};
  Push(state);
  // Polled, because the refusal arrives in a separate pushed state and the page renders it after
  // the push.
  EXPECT_TRUE(PumpUntil([&] { return BodyText().find(refusal) != std::string::npos; }, 30000)) << BodyText();
  Click("link:close");
  state["register"] = {{"state", "idle"}, {"error", ""}, {"linked", false}};
  Push(state);

  // Keyboard: arrows move between controls, Enter presses, Escape closes the menu in a stream.
  ShowView("consoles");
  // Focus is set from script so the arrow keys start from a known control.
  Eval("[...document.querySelectorAll('[data-fk]')].find(e => e.dataset.fk === 'nav:consoles').focus()");
  Press("ArrowRight", "ArrowRight", 39);
  EXPECT_EQ(Eval("document.activeElement.dataset.fk"), "nav:games");
  Press("ArrowLeft", "ArrowLeft", 37);
  Press("ArrowDown", "ArrowDown", 40);
  // Down from the navigation row must move focus off it into the view.
  EXPECT_NE(Eval("document.activeElement.dataset.fk"), "nav:consoles");
  Eval("[...document.querySelectorAll('[data-fk]')].find(e => e.dataset.fk === 'console:0:play').focus()");
  sent_.clear();
  Press("Enter", "Enter", 13, 0, "\r");
  EXPECT_EQ(Sent(1), std::vector<json>({{{"cmd", "launch"}, {"mac", "A1B2C3D4E5F6"}, {"remote", false}, {"game", ""}}}));
  // Ctrl+PageDown (modifier 2) moves to the next view; from consoles that is games.
  Press("PageDown", "PageDown", 34, 2);
  EXPECT_EQ(Eval("document.querySelector('[aria-current=\"page\"]').dataset.fk"), "nav:games");

  state["stream"]["active"] = true;
  state["stream"]["console"] = "Living room";
  state["stream"]["connecting"] = false;
  Push(state);
  // The state arrives as a message of its own: wait until the page shows the stream's menu bar.
  ASSERT_TRUE(PumpUntil([&] { return !TextOf("closeMenu").is_null(); }, 30000));
  sent_.clear();
  // With the menu bar shown, Escape asks the client to close the menu instead of acting on the
  // page.
  Press("Escape", "Escape", 27);
  EXPECT_EQ(Sent(1), std::vector<json>({{{"cmd", "closeMenu"}}}));
  for (const auto& [key, command] : std::vector<std::pair<std::string, json>>{
           {"autoTune", {{"cmd", "autoTune"}}}, {"disconnect", {{"cmd", "disconnect"}}}, {"closeMenu", {{"cmd", "closeMenu"}}}}) {
    Click(key);
    EXPECT_EQ(Sent(1), std::vector<json>({command})) << key;
  }
  Screenshot("stream-menu");
  // Alt+Left never goes back in the browser's history.
  Press("ArrowLeft", "ArrowLeft", 37, 1);
  ExpectStillHome();
  // No links, forms or frames exist, so nothing on the page can navigate it by itself.
  EXPECT_EQ(Eval("document.querySelectorAll('a[href], form, iframe').length"), 0);
  // The page loads its own files only; the one image from elsewhere is the game picture of the state.
  EXPECT_EQ(Eval("performance.getEntriesByType('resource').every(r => r.name.startsWith(location.origin + '/') ||"
                 " (r.initiatorType === 'img' && r.name === 'https://img.example/astro.png'))"), true);
}

// The page with the real command handler behind it: a recorded hotkey lands in the settings and the
// pushed state shows it.
TEST_F(LauncherPageTest, HotkeyRecordingRoundTrips) {
  using namespace orvane;
  // Local state owned by this test, handed to the real command handler by pointer; it must outlive
  // `commands` and the page's callbacks.
  Settings settings;
  ProfileData profile;
  CurrentGame game;
  std::string pendingGame;
  bool gameChanged = false;
  WebCommandHost host;
  host.settings = &settings;
  host.profile = &profile;
  host.currentGame = &game;
  host.pendingGame = &pendingGame;
  host.gameProfileChanged = &gameChanged;
  host.hasSession = [] { return false; };
  host.sessionState = [] { return ove::SessionState::Idle; };
  host.saveSettings = [] {};
  host.saveConsoles = [] { return true; };
  std::vector<std::uint32_t> hotkeys;
  host.onHotkey = [&](std::uint32_t key) { return hotkeys.push_back(key), false; };
  host.applySettingsChange = [](const Settings&) {};
  // Rebuilds the state from the live settings on every call and posts it, so the page always shows
  // what the handler changed.
  host.pushState = [&] {
    WebStateInput in;
    in.settings = &settings;
    in.profile = &profile;
    in.upscalerName = [](int) { return std::string("Lanczos-3"); };
    bool changed = false;
    page_->Post(R"({"type":"state","state":)" + StateText(BuildWebState(in, changed)) + "}");
  };
  // The handler is declared after `host` is filled in, and the hooks that route to it are
  // installed before Start.
  WebCommands commands(host);
  // Every page message, "ready" included, goes to the real handler. `sent_` still records them for
  // the checks.
  onCommand = [&](const std::string& text) { commands.OnWebMessage(text); };
  onKey = [&](int vk, bool ctrl, bool alt, bool shift) {
    // Native keys go to the handler, which can post replies back to the page through the given
    // function.
    return commands.OnWebKey(vk, ctrl, alt, shift, [&](const std::string& text) { page_->Post(text); });
  };
  ASSERT_NO_FATAL_FAILURE(Start());  // "ready" reaches the handler, whose push draws the page
  // The handler's push happens after "ready", so the navigation is polled for rather than assumed.
  ASSERT_TRUE(PumpUntil([&] { return Eval("!!document.querySelector('#nav button')") == true; }));
  ShowView("settings");
  EXPECT_EQ(TextOf("hotkey:stats:record"), "Record");
  sent_.clear();
  Click("hotkey:stats:record");
  // Record makes the page ask for key capture, and the handler must turn capture on.
  EXPECT_EQ(Sent(1), std::vector<json>({{{"cmd", "capture"}, {"on", true}}}));
  EXPECT_TRUE(commands.keyCapture);
  Screenshot("hotkey-recording");

  // Modifier 2 is Ctrl, so this is Ctrl+F7 with key code 118.
  Press("F7", "F7", 118, 2);  // Ctrl+F7
  std::vector<json> sent = Sent(2);
  // The expected stored value sets the 0x100 bit on the key code: 118 | 0x100 = 374.
  const std::uint32_t code = 118 | 0x100;
  ASSERT_EQ(sent.size(), 2u) << json(sent).dump();
  // The page sends the setting first and then ends capture, in that order.
  EXPECT_EQ(sent[0], json({{"cmd", "set"}, {"path", "/hotkeys/stats"}, {"value", {{"key", code}, {"on", true}}}}));
  EXPECT_EQ(sent[1], json({{"cmd", "capture"}, {"on", false}}));
  EXPECT_EQ(settings.hotkeys.stats.key, static_cast<int>(code));
  EXPECT_TRUE(settings.hotkeys.stats.on);
  EXPECT_FALSE(commands.keyCapture);
  // While capturing, the key is recorded and never handed to `onHotkey`.
  EXPECT_TRUE(hotkeys.empty());  // the recorded key never ran as a hotkey
  // Polled, because the new label only appears after the handler's push is drawn.
  EXPECT_TRUE(PumpUntil([&] { return BodyText().find("Ctrl+F7") != std::string::npos; }, 30000));

  // Escape cancels a recording and changes nothing.
  Click("hotkey:menu:record");
  // Drains the capture-on message so the next Sent sees only what Escape causes.
  Sent(1);
  Press("Escape", "Escape", 27);
  EXPECT_EQ(Sent(1), std::vector<json>({{{"cmd", "capture"}, {"on", false}}}));
  // The menu key keeps 112, the key the later clash check shows as F1.
  EXPECT_EQ(settings.hotkeys.menu.key, 112);

  // A key another action has is not taken: the row says whose it is and waits for another key.
  Click("hotkey:turbo:record");
  Sent(1);
  // F1 already belongs to Menu, so recording it for Turbo must be refused.
  Press("F1", "F1", 112);
  // `Sent(0)` just waits out the quiet window: no message came, and capture stays on.
  EXPECT_TRUE(Sent(0).empty());
  EXPECT_TRUE(commands.keyCapture);
  const std::string clash = "F1 is already the key of Menu. Press another key, or clear it from Menu first.";
  EXPECT_TRUE(PumpUntil([&] { return BodyText().find(clash) != std::string::npos; }, 30000)) << BodyText();
  // Turbo's hotkey stays equal to a default-constructed Hotkey.
  EXPECT_EQ(settings.hotkeys.turbo, Hotkey{});
  Screenshot("hotkey-clash");
  // A free key, F6 (117), is then accepted, and capture ends as before.
  Press("F6", "F6", 117);
  sent = Sent(2);
  ASSERT_EQ(sent.size(), 2u) << json(sent).dump();
  EXPECT_EQ(sent[0], json({{"cmd", "set"}, {"path", "/hotkeys/turbo"}, {"value", {{"key", 117}, {"on", true}}}}));
  EXPECT_EQ(settings.hotkeys.turbo, (Hotkey{117, true}));
  EXPECT_TRUE(PumpUntil([&] { return BodyText().find(clash) == std::string::npos; }, 30000));

  // A settings file that already gives one key to two actions: the one that never acts says why.
  settings.hotkeys.story = {112, true};
  host.pushState();
  EXPECT_TRUE(PumpUntil(
      [&] { return BodyText().find("Menu has this key too and takes it first.") != std::string::npos; }, 30000));

  // The Record and Clear buttons stand in one place from row to row, while one row records too.
  Click("hotkey:stats:record");
  Sent(1);
  // Collects the rounded left edge of every Record and Clear button among the hotkey rows.
  json columns = Eval(
      "(() => { const xs = (what) => [...document.querySelectorAll('[data-fk]')]"
      ".filter(e => e.dataset.fk.startsWith('hotkey:') && e.dataset.fk.endsWith(':' + what))"
      ".map(e => Math.round(e.getBoundingClientRect().left)); return {record: xs('record'), clear: xs('clear')}; })()");
  // 12 hotkey rows, each with both buttons; every x must equal the first row's.
  ASSERT_EQ(columns["record"].size(), 12u) << columns.dump();
  ASSERT_EQ(columns["clear"].size(), 12u) << columns.dump();
  for (const char* what : {"record", "clear"}) {
    for (const json& x : columns[what]) EXPECT_EQ(x, columns[what][0]) << what << " " << columns.dump();
  }
  Screenshot("hotkey-rows");
  // Escape ends the recording started above; its capture-off message is drained.
  Press("Escape", "Escape", 27);
  Sent(1);
  ExpectStillHome();
}

TEST_F(LauncherPageTest, HostileTextAndHugeListsStayTextAndTheyStayResponsive) {
  ASSERT_NO_FATAL_FAILURE(Start());
  // Five strings of markup and script, each of which sets `window.__pwned` if the page ever runs
  // it.
  const std::string hostile[] = {
      "<img src=x onerror=\"window.__pwned=1\">", "<script>window.__pwned=1</script>",
      "\"><svg onload=window.__pwned=1>", "javascript:window.__pwned=1", "{{constructor.constructor('window.__pwned=1')()}}"};
  json state = GoldenState();
  state["consoles"] = json::array();
  for (int i = 0; i < 500; ++i) {
    // 500 consoles whose fields rotate through the five strings by `i % 5`, offset per field so
    // that each field meets every string.
    state["consoles"].push_back({{"name", hostile[i % 5] + " #" + std::to_string(i)}, {"mac", hostile[(i + 1) % 5]},
                                 {"address", hostile[(i + 2) % 5]}, {"ps5", i % 2 == 0}, {"target", 1000100},
                                 {"state", i % 3 == 0 ? "on" : "<b>rest</b>"}, {"linked", i % 2 == 0},
                                 {"selected", false}, {"hidden", false}, {"onLan", true}});
  }
  state["recent"] = json::array();
  for (int i = 0; i < 10000; ++i) {
    // 10000 recent games, each with a script address as its image.
    state["recent"].push_back({{"name", hostile[i % 5] + " game " + std::to_string(i)}, {"key", hostile[i % 5]},
                               {"image", "javascript:window.__pwned=1"}, {"lastPlayed", 1700000000 + i},
                               {"consoleMac", "A1B2C3D4E5F6"}, {"consoleName", hostile[(i + 3) % 5]}, {"mode", hostile[0]}});
  }
  state["effects"]["chain"][0]["file"] = hostile[0];
  state["effects"]["chain"][0]["state"] = hostile[1];
  state["effects"]["chain"][0]["params"][0]["label"] = hostile[2];
  state["effects"]["chain"][0]["params"][0]["items"] = {hostile[0], hostile[1]};
  state["effects"]["available"] = {hostile[1], hostile[3]};
  state["status"]["text"] = hostile[0];
  state["summary"]["show"] = true;
  state["summary"]["console"] = hostile[1];
  state["summary"]["game"] = hostile[2];
  state["update"] = {{"available", true}, {"version", hostile[0]}, {"notes", {hostile[1]}}};

  // The time to push and walk every view is recorded as a test property, not asserted.
  const auto started = std::chrono::steady_clock::now();
  Push(state);
  EXPECT_EQ(Eval("document.getElementById('dialog').hidden"), false);  // the summary on top
  EXPECT_NE(BodyText().find(hostile[1]), std::string::npos);
  Screenshot("hostile-summary");
  state["summary"]["show"] = false;
  Push(state);
  ShowView("consoles");
  // Only the first 200 consoles are drawn; "moreConsoles" adds another 200, making 400.
  EXPECT_EQ(Eval("document.querySelectorAll('#console-list .card').length"), 200);  // the rest on request
  Click("moreConsoles");
  EXPECT_EQ(Eval("document.querySelectorAll('#console-list .card').length"), 400);
  ShowView("games");
  // Recent games show 100 at first, and the button counts the rest: 10000 - 100 = 9900.
  EXPECT_EQ(Eval("document.querySelectorAll('#recent-list .item').length"), 100);
  EXPECT_EQ(TextOf("moreRecent"), "Show more (9900 more)");
  for (const char* view : {"settings", "effects", "devices", "account", "games", "consoles"}) ShowView(view);
  // The same huge state pushed again and again is drawn once.
  for (int i = 0; i < 2; ++i) Push(state);
  // A trivial round trip through the page shows that its script thread still answers.
  EXPECT_EQ(Eval("1 + 1"), 2);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  RecordProperty("huge_state_seconds", std::to_string(seconds));

  // None of the strings ran as script.
  EXPECT_EQ(Eval("window.__pwned === undefined"), true);
  // Only the page's own script element exists; none came from the state.
  EXPECT_EQ(Eval("document.querySelectorAll('script').length"), 1);  // the page's own
  EXPECT_EQ(Eval("document.querySelectorAll('svg, [onerror], [onload]').length"), 0);
  // The script addresses given as images never became image sources.
  EXPECT_EQ(Eval("[...document.images].every(i => i.src.startsWith('https://'))"), true);
  const std::string text = BodyText();
  // The strings appear as literal text, the way the user typed them.
  EXPECT_NE(text.find(hostile[0] + " #0"), std::string::npos);
  EXPECT_NE(text.find(hostile[1]), std::string::npos);
  ShowView("effects");
  EXPECT_NE(BodyText().find(hostile[2]), std::string::npos);
  Screenshot("hostile-effects");
  ShowView("games");
  EXPECT_NE(BodyText().find(hostile[4] + " game 4"), std::string::npos);
  Screenshot("hostile-games");
  ExpectStillHome();
}

TEST_F(LauncherPageTest, MissingMembersAndWrongTypesAreTolerated) {
  ASSERT_NO_FATAL_FAILURE(Start());
  // An empty state, one whose members mostly have wrong types, and one with malformed settings,
  // including an accent with extra CSS.
  const json states[] = {
      json::object(),
      {{"consoles", "x"}, {"settings", 5}, {"account", json::array()}, {"recent", {1, nullptr, "a", {{"name", 5}}}},
       {"effects", {{"chain", {{{"params", "x"}}, 7, {{"file", 3}, {"params", {{{"value", "x"}, {"items", 4}}}}}}}}},
       {"status", {{"text", 7}, {"error", "yes"}}}, {"stream", {{"active", 1}}}, {"summary", {{"show", true}}},
       {"update", {{"available", true}, {"notes", "x"}}}, {"gameModes", {{}}}, {"link", nullptr}},
      {{"settings", {{"hotkeys", {{"menu", {{"key", "F1"}}}, {"stats", 5}}}, {"stream", {{"codec", 1}}},
                     {"ui", {{"theme", 3}, {"accent", "red; background:url(x)"}}}}}},
  };
  for (json state : states) {
    Push(state);
    // "could not show" is the page's own failure text, and it must never appear.
    EXPECT_EQ(BodyText().find("could not show"), std::string::npos) << state.dump();
    // The summary is removed for the view walk because an open summary would cover the views.
    state.erase("summary");  // an open summary would cover the views
    Push(state);
    for (const char* view : {"consoles", "games", "settings", "effects", "devices", "account"}) {
      ShowView(view);
      EXPECT_EQ(BodyText().find("could not show"), std::string::npos) << view << " " << state.dump();
    }
  }
  // Messages that are not states do nothing.
  for (const char* message : {R"({"type":"state","state":"x"})", R"({"type":"state"})", R"({"type":"key"})",
                              R"("state")", R"([1,2])", R"({"type":"other","state":{}})"}) {
    // Each of these is valid or invalid in its own way, but none is a state with an object in
    // `state`.
    page_->Post(message);
  }
  // The page must still answer after all of them.
  EXPECT_EQ(Eval("1 + 1"), 2);
  ExpectStillHome();
}

TEST(LauncherPageFiles, ShipBesideTheClient) {
#ifdef QUILLON_CLIENT_PATH
  // The page files must be found in the "ui" folder beside the built client binary.
  const fs::path ui = fs::path(QUILLON_CLIENT_PATH).parent_path() / "ui";
  for (const char* file : {"index.html", "app.js", "app.css"}) {
    EXPECT_TRUE(fs::is_regular_file(ui / file)) << (ui / file);
  }
  // And the licence the Account view's Licence button opens, as the sources hold it.
  auto text = [](const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  };
  // The licence beside the client must match the source tree's byte for byte.
  const std::string licence = text(fs::path(QUILLON_CLIENT_PATH).parent_path() / "LICENSE.txt");
  EXPECT_NE(licence.find("GNU General Public License"), std::string::npos);
  EXPECT_EQ(licence, text(fs::path(QUILLON_SOURCE_DIR) / "LICENSE.txt"));
#endif
  // Only relative addresses: the page works from whatever host name serves it.
  std::ifstream in(fs::path(QUILLON_SOURCE_DIR) / "ui" / "index.html");
  std::stringstream html;
  html << in.rdbuf();
  EXPECT_EQ(html.str().find("src=\"http"), std::string::npos);
  EXPECT_EQ(html.str().find("href=\"http"), std::string::npos);
  EXPECT_EQ(html.str().find("src=\"/"), std::string::npos);
  EXPECT_EQ(html.str().find("href=\"/"), std::string::npos);
}

// Small things a user met: an error line stays with the view it came up in, a failed update check
// says why (or nothing after the words when no reason came), a rate shows only when there is one,
// and the update banner lists the notes that came and nothing at all where none did (no "null", no
// empty list, whatever shape the notes member has).
TEST_F(LauncherPageTest, ErrorLinesLeaveWithTheirViewAndEmptyFiguresShowNone) {
  ASSERT_NO_FATAL_FAILURE(Start());
  json state = GoldenState();
  state["controller"]["overclockMessage"] = "No DualSense found on USB";
  state["controller"]["overclockError"] = true;
  Push(state);
  auto statusShown = [&] { return Eval("document.getElementById('status').textContent").get<std::string>(); };
  // The status line of the state file shows at first, exactly as this byte sequence.
  EXPECT_EQ(statusShown(), "bad \xEF\xBF\xBD byte");

  ShowView("devices");
  // The status is cleared by leaving the view it came up in.
  EXPECT_EQ(statusShown(), "");  // left with the view it came up in
  EXPECT_EQ(Eval("document.getElementById('status').classList.contains('error')"), false);
  std::string text = BodyText();
  EXPECT_NE(text.find("No DualSense found on USB"), std::string::npos);
  ShowView("account");
  ShowView("devices");
  // After leaving and coming back, the controller's error message is gone too.
  EXPECT_EQ(BodyText().find("No DualSense found on USB"), std::string::npos);
  // Pushes with the same error keep it away; a new error shows.
  state["link"]["mbps"] = 300;
  // A push that changes another member but carries the same status must not bring the old error
  // back.
  Push(state);
  EXPECT_EQ(statusShown(), "");
  state["status"]["text"] = "Could not save your account/console data.";
  // A different error text shows at once, in the error style.
  Push(state);
  EXPECT_EQ(statusShown(), "Could not save your account/console data.");
  EXPECT_EQ(Eval("document.getElementById('status').classList.contains('error')"), true);
  ShowView("games");
  EXPECT_EQ(statusShown(), "");
  // So does the same error again once the client showed another text in between.
  state["status"] = {{"text", "Signed out."}, {"error", false}};
  // A different text in between resets this, so the earlier error shows again when pushed once
  // more.
  Push(state);
  EXPECT_EQ(statusShown(), "Signed out.");
  state["status"] = {{"text", "Could not save your account/console data."}, {"error", true}};
  Push(state);
  EXPECT_EQ(statusShown(), "Could not save your account/console data.");

  // No controller reporting: no rate, rather than "0 Hz" or a stale figure.
  state["controller"]["reportHz"] = 0;
  state["controller"]["sampleHz"] = 0;
  Push(state);
  ShowView("devices");
  // With rates of 0, the value cell after each label must hold a single dash instead of "0 Hz".
  for (const char* rate : {"Reports", "New samples"}) {
    EXPECT_EQ(Eval(std::string("(() => { const k = [...document.querySelectorAll('.kv span')]; "
                               "const i = k.findIndex(s => s.textContent === '") +
                   rate + "'); return k[i + 1].textContent; })()"),
              "\u2014")
        << rate;
  }

  struct Case {
    json update;
    std::string shown;
  };
  // A failed check appends its reason after "check failed: ", or shows the bare words when the
  // reason is empty.
  const Case cases[] = {
      {{{"checked", true}, {"ok", false}, {"error", ""}, {"checkError", "the server answered 500"}},
       "check failed: the server answered 500"},
      {{{"checked", true}, {"ok", false}, {"error", ""}, {"checkError", ""}}, "check failed"},
  };
  ShowView("account");
  for (const Case& c : cases) {
    state["update"] = c.update;
    Push(state);
    EXPECT_EQ(Eval("(() => { const k = [...document.querySelectorAll('.kv span')]; "
                   "const i = k.findIndex(s => s.textContent === 'Updates'); return k[i + 1].textContent; })()"),
              c.shown);
  }

  struct NotesCase {
    const char* what;
    // A discarded value marks the case where the member is left out of the state entirely.
    json notes;  // a discarded value: the member is left out
    std::vector<std::string> shown;
  };
  const NotesCase notesCases[] = {
      {"absent", json(json::value_t::discarded), {}},
      {"null", nullptr, {}},
      {"empty", json::array(), {}},
      {"no list", "Faster", {}},
      {"two notes", {"Faster", "Fewer stalls"}, {"Faster", "Fewer stalls"}},
      {"notes among other things", {nullptr, "Faster", 5, json::object()}, {"Faster"}},
  };
  for (const NotesCase& c : notesCases) {
    SCOPED_TRACE(c.what);
    state["update"] = {{"available", true}, {"version", "1.1.0"}, {"required", false}, {"sizeMb", 42.5},
                       {"progress", 0},     {"phase", ""},        {"error", ""}};
    // Only the absent case skips the member; every other shape, including null, is set as given.
    if (!c.notes.is_discarded()) state["update"]["notes"] = c.notes;
    Push(state);
    const std::string banner = Eval("document.getElementById('update').innerText").get<std::string>();
    // The heading shows whatever shape the notes have; only the list depends on them.
    EXPECT_NE(banner.find("What's new"), std::string::npos) << banner;
    EXPECT_EQ(banner.find("null"), std::string::npos) << banner;
    // Only string entries become list items. The fourth case keeps "Faster" out of null, 5 and an
    // empty object.
    EXPECT_EQ(Eval("[...document.querySelectorAll('#update li')].map(li => li.textContent)"), json(c.shown)) << banner;
    // An empty result draws no list at all, rather than an empty one.
    EXPECT_EQ(Eval("document.querySelectorAll('#update ul').length"), c.shown.empty() ? 0 : 1);
  }
}

}  // namespace
