// ctest: LABELS display_browser TIMEOUT 300 EACH_CASE
// The browser's desktop window against real Chromium on an X server of the test's own, first with
// no window manager, then under openbox: the page's window is an app window without browser
// chrome (its viewport fills the window, and neither the page, the DevTools protocol nor the
// browser's keys open a second page), taken into its host window as a child (the window manager
// manages the host alone) with the keyboard focus, and it stays there, over the host's whole client
// area, when the host is raised (a second start), moved, made full-screen and back (F11), or shows
// the page again after hiding it (a disconnect), with a click and a key press reaching the page
// each time. Closing the page gives the keyboard focus back to the host. A see-through page shows
// the background colour it was given where it draws nothing, not white. Screenshots of each step
// are written beside the test and named in its output.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <X11/keysym.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>

#include "platform/app_window.h"
#include "platform/webview.h"
#include "tests/platform/x_stack_support.h"
#include "tests/support/gpu_test_env.h"

namespace fs = std::filesystem;
using namespace orvane::platform;
using json = nlohmann::json;

namespace {

constexpr const char* kHost = "launcher.test";

constexpr const char* kIndexHtml = R"HTML(<!doctype html>
<html><head><title>Quillon</title><style>
html, body { margin: 0; height: 100%; background: #203040; }
button { width: 100%; height: 100%; font-size: 40px; background: #3070c0; color: white; border: 0; }
</style></head><body>
<button id="b">Play</button>
<script>
let clicks = 0;
document.getElementById('b').addEventListener('click', () => window.chrome.webview.postMessage({clicks: ++clicks}));
window.chrome.webview.addEventListener('message', (e) => {
  if (e.data.do === 'open') { window.open('https://launcher.test/index.html'); }
});
window.chrome.webview.postMessage({cmd: 'ready'});
</script></body></html>
)HTML";

class BrowserWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "quillon-window-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    fs::create_directories(root_ / "ui");
    std::ofstream(root_ / "ui" / "index.html") << kIndexHtml;
    screenshots_ = fs::current_path() / "webview_window_screenshots";
    fs::create_directories(screenshots_);
  }
  void TearDown() override {
    std::error_code error;
    fs::remove_all(root_, error);
  }

  bool Pump(const std::function<bool()>& done, int timeoutMs = 30000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
      WindowEvent event;
      while (host_->NextEvent(event)) {
      }
      RunWebViewEvents();
      if (done()) return true;
      WaitWebViewEvents(20);
    }
    return done();
  }

  json Call(const std::string& method, const json& params) {
    bool done = false;
    json result;
    webview_->CallDevToolsProtocolMethod(method, params.dump(), [&](WebViewResult code, const std::string& text) {
      result = code == kWebViewOk ? json::parse(text, nullptr, false) : json();
      done = true;
    });
    EXPECT_TRUE(Pump([&] { return done; })) << method;
    return result;
  }
  json Eval(const std::string& expression) {
    return Call("Runtime.evaluate", {{"expression", expression}, {"returnByValue", true}})["result"]["value"];
  }
  int PageCount() {
    int pages = 0;
    for (const auto& info : Call("Target.getTargets", json::object()).value("targetInfos", json::array())) {
      if (info.value("type", "") == "page") ++pages;
    }
    return pages;
  }
  void Shot(const xtest::XServerProbe& probe, const std::string& name) {
    fs::path file = screenshots_ / (name + ".png");
    WindowRect screen = host_->DisplayBounds().value_or(WindowRect{0, 0, 1280, 800});
    if (probe.SavePng(file.string(), 0, 0, screen.width, screen.height)) std::printf("screenshot: %s\n", file.c_str());
  }

  // The page, its browser and the host window, closed before the X server they are on goes.
  void CloseAll() {
    if (controller_) controller_->Close();
    controller_.reset();
    webview_.reset();
    host_.reset();
    NativeWindow::StopVideo();
  }

  // Opens the host window and the page over it, as the launcher does.
  void OpenPage() {
    std::string error;
    ASSERT_TRUE(NativeWindow::StartVideo(error)) << error;
    host_ = std::make_unique<NativeWindow>();
    ASSERT_TRUE(host_->Create("Quillon host", 100, 80, 720, 450, error)) << error;
    host_->Show();
    WebViewRuntime runtime;
    runtime.extraArgs = {"--test-type"};  // no warning bar about the sandbox switch tests run with as root
    std::shared_ptr<WebViewEnvironment> env;
    WebViewResult result = 1;
    ASSERT_EQ(CreateWebViewEnvironment(runtime, root_ / "WebView2",
                                       [&](WebViewResult r, std::shared_ptr<WebViewEnvironment> e) {
                                         result = r;
                                         env = std::move(e);
                                       }),
              kWebViewOk);
    ASSERT_TRUE(Pump([&] { return result != 1; }));
    ASSERT_EQ(result, kWebViewOk);
    result = 1;
    ASSERT_EQ(env->CreateController(host_.get(),
                                    [&](WebViewResult r, std::shared_ptr<WebViewController> c) {
                                      result = r;
                                      controller_ = std::move(c);
                                    }),
              kWebViewOk);
    ASSERT_TRUE(Pump([&] { return result != 1; }));
    ASSERT_EQ(result, kWebViewOk);
    webview_ = controller_->CoreWebView();
    webview_->SetVirtualHostNameToFolderMapping(kHost, root_ / "ui");
    webview_->OnWebMessageReceived([this](const std::string& text) { messages_.push_back(json::parse(text)); });
    webview_->OnNewWindowRequested([this](NewWindowRequestedArgs& args) {
      ++newWindows_;
      args.handled = true;
    });
    controller_->OnClosed([this] { closed_ = true; });
    controller_->OnAcceleratorKeyPressed([this](AcceleratorKeyArgs& args) {
      if (args.kind == KeyEventKind::kKeyDown) keys_.push_back(args.virtualKey);
    });
    FollowHost();
    controller_->SetVisible(true);
    ASSERT_EQ(webview_->Navigate(std::string("https://") + kHost + "/index.html"), kWebViewOk);
    ASSERT_TRUE(Pump([&] { return Received("cmd") > 0; }));
  }
  void FollowHost() {
    WindowRect client;
    host_->ClientSize(client.width, client.height);
    controller_->SetBounds(client);
  }
  int Received(const std::string& key) const {
    int count = 0;
    for (const auto& m : messages_) count += m.contains(key) ? 1 : 0;
    return count;
  }
  // The host's X window (SDL names the test's process as its owner).
  Window HostWindow(const xtest::XServerProbe& probe) const {
    std::vector<Window> windows = probe.WindowsOf(getpid());
    return windows.empty() ? 0 : windows[0];
  }
  // The frame loop's share, as the page host does it: the page's window comes into the host, takes
  // the keyboard when it should, and lies over the host's whole client area.
  bool KeepInside(const xtest::XServerProbe& probe, long browser) {
    return Pump(
        [&] {
          FollowHost();  // the host's size as it is now: a window manager may change it late
          if (controller_->KeepInHost()) controller_->MoveFocus();
          const Window host = HostWindow(probe);
          std::vector<Window> page = probe.WindowsOf(browser);
          return host != 0 && page.size() == 1 && page[0] != host && probe.Inside(page[0], host) &&
                 probe.ScreenRect(page[0]) == probe.ScreenRect(host) && probe.Inside(probe.Focus(), page[0]);
        },
        15000);
  }
  std::string Describe(const xtest::XServerProbe& probe, long browser) const {
    std::string out = "stack " + probe.Describe();
    auto rect = [](const xtest::XServerProbe::Rect& r) {
      return std::to_string(r.x) + "," + std::to_string(r.y) + " " + std::to_string(r.width) + "x" +
             std::to_string(r.height);
    };
    const Window host = HostWindow(probe);
    out += "; host " + std::to_string(host) + " at " + rect(probe.ScreenRect(host));
    for (Window page : probe.WindowsOf(browser)) {
      out += "; page " + std::to_string(page) + " at " + rect(probe.ScreenRect(page)) +
             (probe.Inside(page, host) ? " inside" : " outside");
    }
    return out + "; focus " + std::to_string(probe.Focus());
  }
  // A key typed on the keyboard reaches the page (and through it the host's key handler).
  void TypeReachesPage(const xtest::XServerProbe& probe) {
    const std::size_t before = keys_.size();
    probe.PressKey(XK_k);
    EXPECT_TRUE(Pump(
        [&] {
          for (std::size_t i = before; i < keys_.size(); ++i) {
            if (keys_[i] == 'K') return true;
          }
          return false;
        },
        10000))
        << "the key did not reach the page";
  }
  // The page's picture (its button fills it) is on the screen over the host's client area.
  bool PageShows(const xtest::XServerProbe& probe, double& brightness) {
    return Pump(
        [&] {
          const xtest::XServerProbe::Rect area = probe.ScreenRect(HostWindow(probe));
          brightness = probe.MeanBrightness(area.x, area.y, area.width, area.height);
          return brightness > 80 && brightness < 125;  // the button's blue: about 102
        },
        30000);
  }
  void ClickHostCentre(const xtest::XServerProbe& probe) {
    double brightness = -1;
    EXPECT_TRUE(PageShows(probe, brightness))
        << "the host's area has a mean brightness of " << brightness << " (the page's: about 102); the page is "
        << Eval("document.visibilityState").dump();
    WindowRect bounds = host_->Bounds();
    const int before = Received("clicks");
    probe.Click(bounds.x + bounds.width / 2, bounds.y + bounds.height / 2);
    EXPECT_TRUE(Pump([&] { return Received("clicks") > before; }, 30000))
        << "the click did not reach the page; the page is " << Eval("document.visibilityState").dump();
  }

  void Run(bool withWindowManager);

  fs::path root_, screenshots_;
  std::unique_ptr<NativeWindow> host_;
  std::shared_ptr<WebViewController> controller_;
  std::shared_ptr<WebView> webview_;
  std::vector<json> messages_;
  std::vector<std::uint32_t> keys_;
  int newWindows_ = 0;
  bool closed_ = false;
};

void BrowserWindow::Run(bool withWindowManager) {
  testsupport::XvfbServer xvfb("1280x800x24");
  ASSERT_TRUE(xvfb.Running());
  std::optional<xtest::WindowManager> manager;
  if (withWindowManager) {
    manager.emplace();
    ASSERT_TRUE(manager->Running()) << "openbox did not start (scripts/install-deps.sh installs it)";
  }
  xtest::XServerProbe probe;
  ASSERT_TRUE(probe.Open());
  // Everything on the X server goes before the server does, also when a check ends the test early.
  struct Cleanup {
    BrowserWindow& test;
    ~Cleanup() { test.CloseAll(); }
  } cleanup{*this};
  const std::string mode = withWindowManager ? "openbox" : "no-wm";
  OpenPage();
  if (HasFatalFailure()) return;
  std::vector<int> browsers = xtest::BrowserChildren(getpid());
  ASSERT_EQ(browsers.size(), 1u);
  const long browser = browsers[0];

  // An app window: the page's viewport is the window's whole area, at the host's client area. Under
  // a window manager the host is the one window it manages.
  ASSERT_TRUE(KeepInside(probe, browser)) << Describe(probe, browser);
  if (withWindowManager) {
    EXPECT_EQ(probe.ManagedWindows(), std::vector<Window>{HostWindow(probe)}) << Describe(probe, browser);
  }
  int client[2] = {0, 0};
  host_->ClientSize(client[0], client[1]);
  json bounds;
  ASSERT_TRUE(Pump([&] {
    bounds = Call("Browser.getWindowForTarget", json::object())["bounds"];
    json inner = Eval("[innerWidth, innerHeight]");
    return bounds.is_object() && bounds["width"] == client[0] && bounds["height"] == client[1] &&
           inner[0] == client[0] && inner[1] == client[1];
  })) << bounds.dump()
      << " " << Eval("[innerWidth, innerHeight]").dump();
  Shot(probe, mode + "-page");

  // No second page: not from the page, not through the protocol, not with the browser's keys.
  webview_->PostWebMessageAsJson(R"({"do":"open"})");
  Call("Target.createTarget", {{"url", "about:blank"}, {"newWindow", true}});
  for (KeySym key : {XK_t, XK_n}) {
    for (Window window : probe.WindowsOf(browser)) XSetInputFocus(probe.display(), window, RevertToParent, CurrentTime);
    XTestFakeKeyEvent(probe.display(), XKeysymToKeycode(probe.display(), XK_Control_L), True, CurrentTime);
    XTestFakeKeyEvent(probe.display(), XKeysymToKeycode(probe.display(), key), True, CurrentTime);
    XTestFakeKeyEvent(probe.display(), XKeysymToKeycode(probe.display(), key), False, CurrentTime);
    XTestFakeKeyEvent(probe.display(), XKeysymToKeycode(probe.display(), XK_Control_L), False, CurrentTime);
    XSync(probe.display(), False);
  }
  ASSERT_TRUE(Pump([&] { return newWindows_ >= 2; })) << newWindows_;
  EXPECT_TRUE(Pump([&] { return PageCount() == 1; }, 15000));
  EXPECT_FALSE(closed_);
  ASSERT_TRUE(KeepInside(probe, browser)) << Describe(probe, browser);
  ClickHostCentre(probe);
  TypeReachesPage(probe);

  struct Step {
    const char* name;
    std::function<void()> disturb;
  } steps[] = {
      // A second start brings the host window to the front.
      {"second-start",
       [&] {
         host_->Restore();
         host_->Raise();
       }},
      // The user moves the window (its frame, under a window manager).
      {"moved",
       [&] {
         if (withWindowManager) {
           probe.RequestMove(HostWindow(probe), 300, 200);
         } else {
           host_->SetBounds({300, 200, 720, 450});
         }
       }},
      // F11: over the whole display, then back.
      // (Through the window manager where one runs; without one, as a borderless window.)
      {"fullscreen",
       [&] {
         if (withWindowManager) {
           host_->SetFullscreen(true);
         } else {
           host_->SetBorderless(true);
           host_->SetBounds(host_->DisplayBounds().value());
         }
       }},
      {"windowed",
       [&] {
         if (withWindowManager) {
           host_->SetFullscreen(false);
         } else {
           host_->SetBorderless(false);
           host_->SetBounds({100, 80, 720, 450});
         }
       }},
      // A disconnect hides the page and shows it again over a raised host window.
      {"disconnect",
       [&] {
         controller_->SetVisible(false);
         host_->Raise();
         Pump([] { return false; }, 300);
         controller_->SetVisible(true);
       }},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(mode + " " + step.name);
    step.disturb();
    // The host's new size reaches the page as the frame loop hands it on.
    Pump([] { return false; }, 500);
    FollowHost();
    EXPECT_TRUE(KeepInside(probe, browser)) << Describe(probe, browser);
    Pump([] { return false; }, 500);  // the window manager may still move the host a moment later
    FollowHost();
    EXPECT_TRUE(KeepInside(probe, browser)) << Describe(probe, browser);
    Shot(probe, mode + "-" + step.name);
    ClickHostCentre(probe);
    TypeReachesPage(probe);
  }
  EXPECT_FALSE(closed_);
  // The keys go back to the host (the stream's hotkeys), not to the root window.
  controller_->Close();
  EXPECT_EQ(probe.Focus(), HostWindow(probe)) << Describe(probe, browser);
  EXPECT_TRUE(xtest::BrowserChildren(getpid()).empty());
}

TEST_F(BrowserWindow, AnAppWindowWithoutChromeInsideItsHostWithoutAWindowManager) { Run(false); }

TEST_F(BrowserWindow, AnAppWindowWithoutChromeInsideItsHostUnderOpenbox) { Run(true); }

}  // namespace

// A see-through page inside the host (the in-stream menu over the picture): X11 does not blend the
// page's child window with what the host draws beneath it, so where the page draws nothing the
// background colour it was given shows, never the browser's white.
TEST_F(BrowserWindow, ASeeThroughPageShowsItsBackgroundColourWhereItDrawsNothing) {
  testsupport::XvfbServer xvfb("1280x800x24");
  ASSERT_TRUE(xvfb.Running());
  xtest::XServerProbe probe;
  ASSERT_TRUE(probe.Open());
  // Everything on the X server goes before the server does, also when a check ends the test early.
  struct Cleanup {
    std::function<void()> run;
    ~Cleanup() { run(); }
  } cleanup{[this] { CloseAll(); }};
  OpenPage();
  if (HasFatalFailure()) return;
  std::vector<int> browsers = xtest::BrowserChildren(getpid());
  ASSERT_EQ(browsers.size(), 1u);
  const long browser = browsers[0];
  ASSERT_TRUE(KeepInside(probe, browser)) << Describe(probe, browser);

  // The page draws nothing of its own; its background is a dark colour, see-through.
  Eval("document.documentElement.style.background = 'transparent';"
       "document.body.style.background = 'transparent';"
       "document.getElementById('b').style.display = 'none'; 1");
  WebViewColor seeThrough;
  seeThrough.a = 0;
  seeThrough.r = 0x10;
  seeThrough.g = 0x12;
  seeThrough.b = 0x18;
  ASSERT_EQ(controller_->PutDefaultBackgroundColor(seeThrough), kWebViewOk);
  WebViewColor kept;
  ASSERT_EQ(controller_->GetDefaultBackgroundColor(kept), kWebViewOk);
  EXPECT_EQ(kept, seeThrough);  // the colour asked for is what the controller says it has
  double mean = -1;
  EXPECT_TRUE(Pump(
      [&] {
        std::vector<Window> page = probe.WindowsOf(browser);
        if (page.size() != 1) return false;
        const xtest::XServerProbe::Rect area = probe.ScreenRect(page[0]);
        mean = probe.MeanBrightness(area.x, area.y, area.width, area.height);
        return mean >= 0 && mean < 40;
      },
      15000))
      << "the page's area has a mean brightness of " << mean << " (the colour given: about 18, white: 255); "
      << Describe(probe, browser);
  Shot(probe, "see-through");
}

namespace {

// The processes below `browser` (its helpers and theirs) whose command line has `type`.
std::vector<pid_t> Helpers(pid_t browser, const std::string& type) {
  std::vector<pid_t> out, parents{browser};
  for (std::size_t i = 0; i < parents.size(); ++i) {
    std::error_code error;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(parents[i]) + "/task", error)) {
      std::ifstream list(task.path() / "children");
      pid_t pid = 0;
      while (list >> pid) {
        parents.push_back(pid);
        std::ifstream file("/proc/" + std::to_string(pid) + "/cmdline");
        std::string args((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        std::replace(args.begin(), args.end(), '\0', ' ');
        if (args.find(" " + type) != std::string::npos) out.push_back(pid);
      }
    }
  }
  return out;
}

}  // namespace

// The page's renderer ended before the page was made (before the host could ask to hear of its
// crash): told as the renderer's end, promptly, not as a refused step or, half a minute later, as a
// window another program took.
TEST_F(BrowserWindow, ARendererThatEndedBeforeThePageWasMadeIsToldAsItsEndPromptly) {
  testsupport::XvfbServer xvfb("1280x800x24");
  ASSERT_TRUE(xvfb.Running());
  struct Cleanup {
    std::function<void()> run;
    ~Cleanup() { run(); }
  } cleanup{[this] { CloseAll(); }};
  std::string error;
  ASSERT_TRUE(NativeWindow::StartVideo(error)) << error;
  host_ = std::make_unique<NativeWindow>();
  ASSERT_TRUE(host_->Create("Quillon host", 100, 80, 720, 450, error)) << error;
  host_->Show();
  WebViewRuntime runtime;
  runtime.extraArgs = {"--test-type"};
  std::shared_ptr<WebViewEnvironment> env;
  WebViewResult result = 1;
  ASSERT_EQ(CreateWebViewEnvironment(
                runtime, root_ / "WebView2",
                [&](WebViewResult r, std::shared_ptr<WebViewEnvironment> e) {
                  result = r;
                  env = std::move(e);
                },
                host_.get()),
            kWebViewOk);
  ASSERT_TRUE(Pump([&] { return result != 1; }));
  ASSERT_EQ(result, kWebViewOk);
  std::vector<int> browsers = xtest::BrowserChildren(getpid());
  ASSERT_EQ(browsers.size(), 1u);
  std::vector<pid_t> renderers;
  ASSERT_TRUE(Pump([&] { return !(renderers = Helpers(browsers[0], "--type=renderer")).empty(); }));
  for (pid_t renderer : renderers) kill(renderer, SIGKILL);
  // Gone once none of them is among the browser's renderers any more (it may start a spare one at once).
  ASSERT_TRUE(Pump([&] {
    const std::vector<pid_t> now = Helpers(browsers[0], "--type=renderer");
    return std::none_of(renderers.begin(), renderers.end(),
                        [&](pid_t killed) { return std::find(now.begin(), now.end(), killed) != now.end(); });
  }));

  // Told by the creation itself, with its own result, as soon as the browser answers. The browser
  // may also give the page a renderer of its own, started afresh, when it has already seen the
  // other's end: then the page is made and works. Never a generic failure.
  result = 1;
  ASSERT_EQ(env->CreateController(host_.get(),
                                  [&](WebViewResult r, std::shared_ptr<WebViewController> c) {
                                    result = r;
                                    controller_ = std::move(c);
                                  }),
            kWebViewOk);
  ASSERT_TRUE(Pump([&] { return result != 1; }, 15000)) << "no answer";
  if (result == kWebViewOk) {
    ASSERT_NE(controller_, nullptr);
    webview_ = controller_->CoreWebView();
    EXPECT_EQ(Eval("1 + 1"), 2) << "a page made on a fresh renderer works";
    return;
  }
  EXPECT_EQ(result, kWebViewPageCrashed);
  EXPECT_EQ(controller_, nullptr);
}
