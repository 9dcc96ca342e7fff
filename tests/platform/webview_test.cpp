// ctest: LABELS browser TIMEOUT 180
// The browser host against real headless Chromium and a small page served from a temporary "ui"
// folder: loading from the virtual host, what the virtual host refuses, messages both ways on the
// main thread, the navigation and new-window guards and the creation failures.

#include "platform/webview.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "tests/support/package_versions.h"

namespace fs = std::filesystem;
using namespace orvane::platform;
using json = nlohmann::json;

namespace {

[[maybe_unused]] const bool kNamesBrowserPackage = (testsupport::NamePackagesOnFailure({"chromium"}), true);

constexpr const char* kHost = "quillon.test";

// Answers the host's {"do":...} messages and reports what the virtual host gave it.
constexpr const char* kIndexHtml = R"HTML(<!doctype html>
<html><head><link rel="stylesheet" href="style.css"></head><body>
<script>
const w = window.chrome.webview;
const post = (v) => w.postMessage(v);
const status = (u) => fetch(u).then(r => r.status, () => -1);
w.addEventListener('message', async (e) => {
  const m = e.data;
  if (m.do === 'echo') post({echo: m.value});
  if (m.do === 'go') { location.href = m.url; setTimeout(() => post({stayed: location.href}), 800); }
  if (m.do === 'open') {
    const opened = window.open(m.url);
    setTimeout(() => post({openedAlive: !!opened && !opened.closed}), 800);
  }
  if (m.do === 'keys') {
    for (const k of m.keys) window.__quillonKey(k);
    post({keysSent: m.keys.length});
  }
  if (m.do === 'probe') {
    const out = {};
    for (const u of m.urls) out[u] = await status(u);
    post({probe: out});
  }
});
post({cmd: 'ready', css: getComputedStyle(document.body).color});
</script></body></html>
)HTML";

class BrowserFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "quillon-webview-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    ui_ = root_ / "ui";
    fs::create_directories(ui_);
    Write(ui_ / "index.html", kIndexHtml);
    Write(ui_ / "style.css", "body { color: rgb(1, 2, 3); }");
    Write(ui_ / "second.html", "<script>window.chrome.webview.postMessage({cmd:'second'})</script>");
    Write(root_ / "settings.json", "{\"secret\":true}");
    runtime_.headless = true;
  }
  void TearDown() override {
    if (controller_) controller_->Close();
    controller_.reset();
    RunWebViewEvents();
    std::error_code error;
    fs::remove_all(root_, error);
  }

  static void Write(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }

  // Runs the main thread's queue until `done` holds or the time is up.
  static bool PumpUntil(const std::function<bool()>& done, int timeoutMs = 30000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
      RunWebViewEvents();
      if (done()) return true;
      WaitWebViewEvents(50);
    }
    return done();
  }

  // Creates the browser and its page, maps the virtual host and loads index.html.
  void OpenPage() {
    WebViewResult envResult = 1;
    std::shared_ptr<WebViewEnvironment> env;
    ASSERT_EQ(CreateWebViewEnvironment(runtime_, root_ / "WebView2",
                                       [&](WebViewResult r, std::shared_ptr<WebViewEnvironment> e) {
                                         envResult = r;
                                         env = std::move(e);
                                       }),
              kWebViewOk);
    ASSERT_TRUE(PumpUntil([&] { return envResult != 1; }));
    ASSERT_EQ(envResult, kWebViewOk);
    WebViewResult ctlResult = 1;
    ASSERT_EQ(env->CreateController(nullptr,
                                    [&](WebViewResult r, std::shared_ptr<WebViewController> c) {
                                      ctlResult = r;
                                      controller_ = std::move(c);
                                    }),
              kWebViewOk);
    ASSERT_TRUE(PumpUntil([&] { return ctlResult != 1; }));
    ASSERT_EQ(ctlResult, kWebViewOk);
    webview_ = controller_->CoreWebView();
    webview_->SetVirtualHostNameToFolderMapping(kHost, ui_);
    webview_->OnWebMessageReceived([this](const std::string& text) {
      EXPECT_EQ(std::this_thread::get_id(), mainThread_);
      messages_.push_back(json::parse(text));
    });
    webview_->OnNavigationStarting([this](NavigationStartingArgs& args) {
      EXPECT_EQ(std::this_thread::get_id(), mainThread_);
      navigations_.push_back(args.uri);
      args.cancel = args.uri.rfind(std::string("https://") + kHost + "/", 0) != 0;
    });
    webview_->OnNewWindowRequested([this](NewWindowRequestedArgs& args) {
      newWindows_.push_back(args.uri);
      args.handled = true;
    });
    ASSERT_EQ(webview_->Navigate(std::string("https://") + kHost + "/index.html"), kWebViewOk);
    ASSERT_FALSE(WaitMessage([](const json& m) { return m.value("cmd", "") == "ready"; }).is_null());
  }

  // Waits for a page message that `match` accepts and returns it (null when none came).
  json WaitMessage(const std::function<bool(const json&)>& match) {
    json found;
    PumpUntil([&] {
      for (const auto& m : messages_) {
        if (m.is_object() && match(m)) {
          found = m;
          return true;
        }
      }
      return false;
    });
    return found;
  }

  fs::path root_, ui_;
  WebViewRuntime runtime_;
  std::shared_ptr<WebViewController> controller_;
  std::shared_ptr<WebView> webview_;
  std::vector<json> messages_;
  std::vector<std::string> navigations_;
  std::vector<std::string> newWindows_;
  std::thread::id mainThread_ = std::this_thread::get_id();
};

TEST_F(BrowserFixture, PageLoadsFromTheVirtualHostAndTalksBothWays) {
  OpenPage();
  json ready = WaitMessage([](const json& m) { return m.value("cmd", "") == "ready"; });
  EXPECT_EQ(ready["css"], "rgb(1, 2, 3)");  // a second file of the folder, with its MIME type

  // Host to page and back, including text outside ASCII.
  ASSERT_EQ(webview_->PostWebMessageAsJson(R"({"do":"echo","value":"gr\u00fc\u00dfe \u2713"})"), kWebViewOk);
  json echo = WaitMessage([](const json& m) { return m.contains("echo"); });
  EXPECT_EQ(echo["echo"], "gr\u00fc\u00dfe \u2713");
  // Text that is not JSON never reaches the page as code.
  EXPECT_EQ(webview_->PostWebMessageAsJson("1); post({evil: 1}"), kWebViewInvalidArg);

  ASSERT_EQ(webview_->PostWebMessageAsJson(
                R"({"do":"probe","urls":["../settings.json","/%2e%2e/settings.json","/..%2fsettings.json",
                "/etc/passwd","/","second.html","style.css"]})"),
            kWebViewOk);
  json probe = WaitMessage([](const json& m) { return m.contains("probe"); })["probe"];
  EXPECT_EQ(probe["../settings.json"], 404);
  EXPECT_EQ(probe["/%2e%2e/settings.json"], 404);
  EXPECT_EQ(probe["/..%2fsettings.json"], 404);
  EXPECT_EQ(probe["/etc/passwd"], 404);
  EXPECT_EQ(probe["/"], 404);
  EXPECT_EQ(probe["second.html"], 200);
  EXPECT_EQ(probe["style.css"], 200);
}

TEST_F(BrowserFixture, NavigationsLeaveOnlyWithinTheVirtualHostAndNewWindowsNeverOpen) {
  OpenPage();
  ASSERT_EQ(webview_->PostWebMessageAsJson(R"({"do":"go","url":"https://example.com/"})"), kWebViewOk);
  json stayed = WaitMessage([](const json& m) { return m.contains("stayed"); });
  EXPECT_EQ(stayed["stayed"], std::string("https://") + kHost + "/index.html");
  EXPECT_NE(std::find(navigations_.begin(), navigations_.end(), "https://example.com/"), navigations_.end());

  ASSERT_EQ(webview_->PostWebMessageAsJson(R"({"do":"open","url":"second.html"})"), kWebViewOk);
  json opened = WaitMessage([](const json& m) { return m.contains("openedAlive"); });
  EXPECT_EQ(opened["openedAlive"], false);
  EXPECT_EQ(newWindows_.size(), 1u);
  // The new window never ran its page: only the first document of our own page speaks.
  RunWebViewEvents();
  for (const auto& m : messages_) EXPECT_NE(m.value("cmd", ""), "second");

  // A navigation within the virtual host goes ahead.
  ASSERT_EQ(webview_->PostWebMessageAsJson(
                std::string(R"({"do":"go","url":"https://)") + kHost + R"(/second.html"})"),
            kWebViewOk);
  EXPECT_FALSE(WaitMessage([](const json& m) { return m.value("cmd", "") == "second"; }).is_null());
}

TEST_F(BrowserFixture, AMissingBrowserFailsAtOnce) {
  runtime_.browserPath = (root_ / "no-such-browser").string();
  bool completed = false;
  EXPECT_EQ(CreateWebViewEnvironment(runtime_, root_ / "WebView2",
                                     [&](WebViewResult, std::shared_ptr<WebViewEnvironment>) { completed = true; }),
            WebViewResultFromErrno(ENOENT));
  PumpUntil([] { return false; }, 200);
  EXPECT_FALSE(completed);
}

TEST_F(BrowserFixture, ABrowserThatEndsOrKeepsSilentFailsTheCompletion) {
  struct Case {
    const char* script;
    int timeoutMs;
    WebViewResult expected;
  } cases[] = {
      {"#!/bin/sh\nexit 0\n", 30000, kWebViewBrowserEnded},
      {"#!/bin/sh\nexec sleep 30\n", 500, kWebViewTimedOut},
  };
  for (const auto& c : cases) {
    fs::path fake = root_ / "fake-browser";
    Write(fake, c.script);
    fs::permissions(fake, fs::perms::owner_all);
    runtime_.browserPath = fake.string();
    runtime_.answerTimeoutMs = c.timeoutMs;
    WebViewResult result = 1;
    ASSERT_EQ(CreateWebViewEnvironment(runtime_, root_ / "WebView2",
                                       [&](WebViewResult r, std::shared_ptr<WebViewEnvironment> env) {
                                         result = r;
                                         EXPECT_EQ(env, nullptr);
                                       }),
              kWebViewOk);
    ASSERT_TRUE(PumpUntil([&] { return result != 1; }));
    EXPECT_EQ(result, c.expected) << c.script;
  }
}

TEST_F(BrowserFixture, ABrowserThatEndsAfterItsFirstAnswerFailsTheController) {
  fs::path fake = root_ / "fake-browser";
  // Answers the first command (the start-up check) once it has begun to arrive, and exits a moment later.
  Write(fake, "#!/bin/sh\nhead -c 1 <&3 >/dev/null\nprintf '{\"id\":1,\"result\":{}}\\0' >&4\nsleep 1\nexit 0\n");
  fs::permissions(fake, fs::perms::owner_all);
  runtime_.browserPath = fake.string();
  std::shared_ptr<WebViewEnvironment> env;
  WebViewResult result = 1;
  ASSERT_EQ(CreateWebViewEnvironment(runtime_, root_ / "WebView2",
                                     [&](WebViewResult r, std::shared_ptr<WebViewEnvironment> e) {
                                       result = r;
                                       env = std::move(e);
                                     }),
            kWebViewOk);
  ASSERT_TRUE(PumpUntil([&] { return result != 1; }));
  ASSERT_EQ(result, kWebViewOk);
  WebViewResult ctl = 1;
  std::shared_ptr<WebViewController> controller;
  // Depending on when the end is seen, the call itself or its completion reports it.
  WebViewResult started = env->CreateController(nullptr, [&](WebViewResult r, std::shared_ptr<WebViewController> c) {
    ctl = r;
    controller = std::move(c);
  });
  if (started == kWebViewOk) {
    ASSERT_TRUE(PumpUntil([&] { return ctl != 1; }));
  } else {
    ctl = started;
  }
  EXPECT_EQ(ctl, kWebViewBrowserEnded);
  EXPECT_EQ(controller, nullptr);
}

// A command whose answer timed out while it waited behind others for a stopped browser is taken
// as not done by its caller: the browser never gets it, also once it reads again; what was sent
// after it still comes. A stand-in browser logs every command it reads.
TEST_F(BrowserFixture, ACommandItsCallerGaveUpOnNeverReachesTheBrowser) {
  const fs::path log = root_ / "commands.log";
  setenv("SCRIPTED_BROWSER_LOG", log.c_str(), 1);
  struct Unset {
    ~Unset() { unsetenv("SCRIPTED_BROWSER_LOG"); }
  } unset;
  runtime_.browserPath = SCRIPTED_BROWSER_PATH;
  // The wait each command given up on takes; also the stand-in's start-up, a sanitizer program's,
  // which takes seconds of a loaded machine's share of a core.
  runtime_.answerTimeoutMs = 10000;
  WebViewResult envResult = 1;
  std::shared_ptr<WebViewEnvironment> env;
  ASSERT_EQ(CreateWebViewEnvironment(runtime_, root_ / "WebView2",
                                     [&](WebViewResult r, std::shared_ptr<WebViewEnvironment> e) {
                                       envResult = r;
                                       env = std::move(e);
                                     }),
            kWebViewOk);
  ASSERT_TRUE(PumpUntil([&] { return envResult != 1; }));
  ASSERT_EQ(envResult, kWebViewOk);
  WebViewResult ctlResult = 1;
  ASSERT_EQ(env->CreateController(nullptr,
                                  [&](WebViewResult r, std::shared_ptr<WebViewController> c) {
                                    ctlResult = r;
                                    controller_ = std::move(c);
                                  }),
            kWebViewOk);
  ASSERT_TRUE(PumpUntil([&] { return ctlResult != 1; }));
  ASSERT_EQ(ctlResult, kWebViewOk);
  webview_ = controller_->CoreWebView();
  auto logged = [&] {
    std::ifstream in(log);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };

  // The browser is this process's only child.
  pid_t browser = -1;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string pid, name, state;
    pid_t parent = 0;
    if (stat >> pid >> name >> state >> parent && parent == getpid()) browser = std::stoi(pid);
  }
  ASSERT_GT(browser, 0);
  ASSERT_EQ(kill(browser, SIGSTOP), 0);
  struct Continue {
    pid_t pid;
    ~Continue() { kill(pid, SIGCONT); }
  } resume{browser};
  // More than the pipe holds, so that what comes next waits in the client.
  ASSERT_EQ(webview_->PostWebMessageAsJson(json(std::string(1 << 20, 'x')).dump()), kWebViewOk);
  WebViewResult givenUp = 1;
  webview_->CallDevToolsProtocolMethod("Page.reload", "{}",
                                       [&](WebViewResult code, const std::string&) { givenUp = code; });
  ASSERT_TRUE(PumpUntil([&] { return givenUp != 1; }));
  EXPECT_EQ(givenUp, kWebViewTimedOut);
  ASSERT_EQ(webview_->Navigate("about:blank"), kWebViewOk);

  ASSERT_EQ(kill(browser, SIGCONT), 0);
  ASSERT_TRUE(PumpUntil([&] { return logged().find("Page.navigate") != std::string::npos; })) << logged();
  EXPECT_EQ(logged().find("Page.reload"), std::string::npos) << logged();

  // Given up on while the browser had taken part of it: it is finished whole (the browser reads no
  // half command), and a command given up on behind it still goes no further.
  ASSERT_EQ(kill(browser, SIGSTOP), 0);
  WebViewResult bigGivenUp = 1, nextGivenUp = 1;
  webview_->CallDevToolsProtocolMethod("Runtime.evaluate",
                                       json{{"expression", "'" + std::string(1 << 20, 'y') + "'"}}.dump(),
                                       [&](WebViewResult code, const std::string&) { bigGivenUp = code; });
  webview_->CallDevToolsProtocolMethod("Page.stopLoading", "{}",
                                       [&](WebViewResult code, const std::string&) { nextGivenUp = code; });
  ASSERT_TRUE(PumpUntil([&] { return bigGivenUp != 1 && nextGivenUp != 1; }));
  EXPECT_EQ(bigGivenUp, kWebViewTimedOut);
  EXPECT_EQ(nextGivenUp, kWebViewTimedOut);
  ASSERT_EQ(webview_->Navigate("about:blank#again"), kWebViewOk);
  ASSERT_EQ(kill(browser, SIGCONT), 0);
  auto navigations = [&] {
    const std::string text = logged();
    std::size_t count = 0;
    for (std::size_t at = text.find("Page.navigate"); at != std::string::npos;
         at = text.find("Page.navigate", at + 1)) {
      ++count;
    }
    return count;
  };
  ASSERT_TRUE(PumpUntil([&] { return navigations() == 2; })) << logged();
  EXPECT_NE(logged().find("Runtime.evaluate"), std::string::npos) << logged();
  EXPECT_EQ(logged().find("Page.stopLoading"), std::string::npos) << logged();
}

// Messages of the wrong shape, from the browser or from any script in the page through the key
// binding, are dropped and counted; the process, the page and the well-formed messages go on.
TEST_F(BrowserFixture, MessagesOfTheWrongShapeAreDroppedAndCounted) {
  fs::path fake = root_ / "fake-browser";
  // A browser whose first messages have members of the wrong type, then the start-up answer.
  Write(fake,
        "#!/bin/sh\nhead -c 1 <&3 >/dev/null\n"
        "printf '{\"method\":\"\",\"sessionId\":{}}\\0' >&4\n"
        "printf '{\"method\":\"Target.attachedToTarget\",\"params\":{\"sessionId\":1}}\\0' >&4\n"
        "printf '{\"method\":\"Target.detachedFromTarget\",\"params\":[]}\\0' >&4\n"
        "printf '{\"id\":1,\"result\":{}}\\0' >&4\nsleep 5\n");
  fs::permissions(fake, fs::perms::owner_all);
  WebViewRuntime faked = runtime_;
  faked.browserPath = fake.string();
  WebViewResult result = 1;
  ASSERT_EQ(CreateWebViewEnvironment(faked, root_ / "WebView2",
                                     [&](WebViewResult r, std::shared_ptr<WebViewEnvironment>) { result = r; }),
            kWebViewOk);
  ASSERT_TRUE(PumpUntil([&] { return result != 1; }));
  EXPECT_EQ(result, kWebViewOk);

  OpenPage();
  std::vector<AcceleratorKeyArgs> keys;
  controller_->OnAcceleratorKeyPressed([&](AcceleratorKeyArgs& args) { keys.push_back(args); });
  const std::vector<std::string> sent = {R"({"vk":"A"})",
                                         R"({"vk":65,"up":1})",
                                         R"({"vk":1e300})",
                                         R"({"vk":65,"ctrl":"yes"})",
                                         "[]",
                                         "7",
                                         R"({"vk":66,"shift":true})"};
  ASSERT_EQ(webview_->PostWebMessageAsJson(json{{"do", "keys"}, {"keys", sent}}.dump()), kWebViewOk);
  ASSERT_FALSE(WaitMessage([](const json& m) { return m.contains("keysSent"); }).is_null());
  ASSERT_TRUE(PumpUntil([&] { return !keys.empty(); }));
  PumpUntil([] { return false; }, 300);
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0].virtualKey, 66u);
  EXPECT_TRUE(keys[0].shift);
  EXPECT_EQ(webview_->MalformedMessages(), 6u);
  // The page still talks both ways.
  ASSERT_EQ(webview_->PostWebMessageAsJson(R"({"do":"echo","value":1})"), kWebViewOk);
  EXPECT_FALSE(WaitMessage([](const json& m) { return m.contains("echo"); }).is_null());
}

// With the browser's shortcut keys off, the page's script keeps from the browser every key it would
// act on itself (its default is prevented before the page's own handlers run), and leaves the page
// the keys it types and edits with.
TEST_F(BrowserFixture, WithItsShortcutKeysOffTheBrowserGetsNoneButThePageKeepsItsEditingKeys) {
  OpenPage();
  WebViewSettings settings = webview_->GetSettings();
  settings.browserAcceleratorKeys = false;
  settings.devTools = false;
  webview_->PutSettings(settings);
  messages_.clear();
  ASSERT_EQ(webview_->Navigate(std::string("https://") + kHost + "/index.html"), kWebViewOk);
  ASSERT_FALSE(WaitMessage([](const json& m) { return m.value("cmd", "") == "ready"; }).is_null());
  auto call = [this](const std::string& method, const json& params) {
    bool done = false;
    std::string text;
    webview_->CallDevToolsProtocolMethod(method, params.dump(), [&](WebViewResult, const std::string& result) {
      text = result;
      done = true;
    });
    EXPECT_TRUE(PumpUntil([&] { return done; })) << method;
    return json::parse(text, nullptr, false);
  };
  call("Runtime.evaluate",
       {{"expression",
         "document.body.insertAdjacentHTML('beforeend', '<input id=t>'); window.__seen = [];"
         "addEventListener('keydown', (e) => __seen.push(e.defaultPrevented));"}});

  // Modifiers as the protocol counts them: Alt 1, Ctrl 2, Shift 8.
  struct Case {
    const char* name;
    const char* key;
    int vk;
    int modifiers;
    bool inText;
    bool kept;  // from the browser
  } cases[] = {
      {"F1", "F1", 112, 0, false, true},
      {"F11", "F11", 122, 0, false, true},
      {"F5 in a text field", "F5", 116, 0, true, true},
      {"Ctrl+N", "n", 78, 2, false, true},
      {"Ctrl+Shift+N", "N", 78, 10, false, true},
      {"Ctrl+H", "h", 72, 2, false, true},
      {"Ctrl+Shift+Delete", "Delete", 46, 10, false, true},
      {"Ctrl+Plus", "+", 187, 10, false, true},
      {"Alt+Home", "Home", 36, 1, false, true},
      {"Alt+F", "f", 70, 1, false, true},
      {"Shift+Esc", "Escape", 27, 8, false, true},
      {"browser back key", "BrowserBack", 166, 0, false, true},
      {"Esc", "Escape", 27, 0, false, false},
      {"Tab", "Tab", 9, 0, false, false},
      {"a", "a", 65, 0, true, false},
      {"Ctrl+C", "c", 67, 2, false, false},
      {"Ctrl+V in a text field", "v", 86, 2, true, false},
      {"Ctrl+Shift+Z in a text field", "Z", 90, 10, true, false},
      {"Ctrl+Left in a text field", "ArrowLeft", 37, 2, true, false},
  };
  for (const Case& c : cases) {
    call("Runtime.evaluate", {{"expression", std::string(c.inText ? "document.getElementById('t').focus()"
                                                                   : "document.activeElement.blur()") +
                                                 "; __seen = []"}});
    json down = {{"type", "rawKeyDown"}, {"key", c.key}, {"windowsVirtualKeyCode", c.vk}, {"modifiers", c.modifiers}};
    call("Input.dispatchKeyEvent", down);
    call("Input.dispatchKeyEvent",
         {{"type", "keyUp"}, {"key", c.key}, {"windowsVirtualKeyCode", c.vk}, {"modifiers", c.modifiers}});
    json seen = call("Runtime.evaluate", {{"expression", "JSON.stringify(__seen)"}, {"returnByValue", true}});
    EXPECT_EQ(seen["result"]["value"], std::string(c.kept ? "[true]" : "[false]")) << c.name;
  }
}

// A browser message nested far deeper than the protocol's (200,000 levels) is refused whole
// without recursing once a level: an event is dropped, an answer fails its command at once rather
// than at its time-out.
TEST_F(BrowserFixture, MessagesNestedTooDeepAreRefusedWithoutCrashing) {
  fs::path fake = root_ / "fake-browser";
  Write(fake,
        "#!/bin/sh\nhead -c 1 <&3 >/dev/null\n"
        "deep() { printf '%s' \"$1\"; head -c 200000 /dev/zero | tr '\\0' '['; "
        "head -c 200000 /dev/zero | tr '\\0' ']'; printf '%s\\0' \"$2\"; }\n"
        "deep '{\"method\":\"Target.attachedToTarget\",\"params\":{\"a\":' '}}' >&4\n"
        "deep '{\"id\":1,\"result\":{\"a\":' '}}' >&4\n");
  fs::permissions(fake, fs::perms::owner_all);
  WebViewRuntime faked = runtime_;
  faked.browserPath = fake.string();
  faked.answerTimeoutMs = 120000;
  WebViewResult result = 1;
  std::shared_ptr<WebViewEnvironment> env;
  ASSERT_EQ(CreateWebViewEnvironment(faked, root_ / "WebView2",
                                     [&](WebViewResult r, std::shared_ptr<WebViewEnvironment> e) {
                                       result = r;
                                       env = std::move(e);
                                     }),
            kWebViewOk);
  ASSERT_TRUE(PumpUntil([&] { return result != 1; }, 20000));
  EXPECT_EQ(result, kWebViewFailed);
  EXPECT_EQ(env, nullptr);
}

// A profile folder the browser could not write would make it fall back to the user's own profile:
// such a folder is refused before the browser starts.
TEST_F(BrowserFixture, AProfileFolderThatCannotBeMadeIsRefusedBeforeTheBrowserStarts) {
  Write(root_ / "blocked", "a file, not a folder");
  fs::path marker = root_ / "started";
  fs::path fake = root_ / "fake-browser";
  Write(fake, "#!/bin/sh\ntouch '" + marker.string() + "'\nexit 0\n");
  fs::permissions(fake, fs::perms::owner_all);
  runtime_.browserPath = fake.string();
  bool completed = false;
  EXPECT_EQ(CreateWebViewEnvironment(runtime_, root_ / "blocked" / "WebView2",
                                     [&](WebViewResult, std::shared_ptr<WebViewEnvironment>) { completed = true; }),
            WebViewResultFromErrno(ENOTDIR));
  PumpUntil([] { return false; }, 200);
  EXPECT_FALSE(completed);
  EXPECT_FALSE(fs::exists(marker));
}

// The browser's sandbox refuses to run as root, and only there is it switched off.
TEST_F(BrowserFixture, TheSandboxIsSwitchedOffOnlyForRoot) {
  fs::permissions(root_, fs::perms::all);  // the unprivileged run below reaches its files too
  fs::path fake = root_ / "fake-browser";
  Write(fake, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + root_.string() + "/args-'$(id -u)\nexit 0\n");
  fs::permissions(fake, fs::perms::all);
  struct Case {
    uid_t uid;
    bool sandboxOff;
  } cases[] = {{0, true}, {65534, false}};
  for (const auto& c : cases) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (c.uid != 0 && (setgroups(0, nullptr) != 0 || setgid(c.uid) != 0 || setuid(c.uid) != 0)) _exit(2);
      WebViewRuntime runtime = runtime_;
      runtime.headless = false;
      runtime.browserPath = fake.string();
      bool done = false;
      if (CreateWebViewEnvironment(runtime, root_ / ("profile-" + std::to_string(c.uid)),
                                   [&](WebViewResult, std::shared_ptr<WebViewEnvironment>) { done = true; }) !=
          kWebViewOk) {
        _exit(3);
      }
      PumpUntil([&] { return done; });
      _exit(done ? 0 : 4);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::ifstream in(root_ / ("args-" + std::to_string(c.uid)));
    std::string args((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(args.find("--no-sandbox") != std::string::npos, c.sandboxOff) << c.uid << ":\n" << args;
    EXPECT_NE(args.find("--app=data:"), std::string::npos) << args;
  }
}

}  // namespace
