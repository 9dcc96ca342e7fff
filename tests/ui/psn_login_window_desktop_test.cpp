// ctest: LABELS display_browser TIMEOUT 300 EACH_CASE
// The sign-in window as the user meets it on the desktop: real Chromium in a window of its own
// beside the client's, on an X server of the test's own. The user closes it (the close box of a
// window manager, the window manager's close request from a pager, or another program destroying
// it) while the page asks before it may be left, loops in its own unload, is hung, or after the
// sign-in server sent the browser to a look-alike address of the client's scheme (which the browser
// may ask the user about): the flow is cancelled once, within seconds, whatever the page or the
// browser do about the close.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "client/psn/psn_presence_auth.h"
#include "client/ui/psn_login_window.h"
#include "platform/app_window.h"
#include "tests/platform/x_stack_support.h"
#include "tests/psn/psn_test_peer.h"
#include "tests/support/gpu_test_env.h"
#include "tests/ui/browser_test_support.h"

namespace fs = std::filesystem;
using orvane::PsnLoginWindow;
using uitest::PumpUntil;

namespace {

// Within this the cancel must come: the browser's own close of a page that holds it up may take
// much longer, or never come.
constexpr int kCancelWithinMs = 8000;

enum class Page { kAsksBeforeLeaving, kLoopsInPagehide, kHung, kLookAlikePrompt };
enum class CloseBy { kCloseBox, kPagerRequest, kDestroyed, kClientKilled };

const char* Name(Page page) {
  switch (page) {
    case Page::kAsksBeforeLeaving:
      return "a page that asks before it is left";
    case Page::kLoopsInPagehide:
      return "a page that loops in pagehide";
    case Page::kHung:
      return "a hung page";
    case Page::kLookAlikePrompt:
      return "the browser's prompt for a look-alike address";
  }
  return "";
}
const char* Name(CloseBy way) {
  switch (way) {
    case CloseBy::kCloseBox:
      return "the close box (WM_DELETE_WINDOW)";
    case CloseBy::kPagerRequest:
      return "_NET_CLOSE_WINDOW";
    case CloseBy::kDestroyed:
      return "XDestroyWindow";
    case CloseBy::kClientKilled:
      return "XKillClient";
  }
  return "";
}

std::string PageHtml(Page page) {
  const std::string link = "<a id='l' style='display:block;height:200px' href='" + orvane::PsnPresenceRedirect() +
                           ".evil.example/?code=STOLEN'>sign in</a>";
  switch (page) {
    case Page::kAsksBeforeLeaving:
      return link +
             "<script>addEventListener('beforeunload', (e) => { e.preventDefault(); e.returnValue = ''; });"
             "document.getElementById('l').onclick = (e) => e.preventDefault();</script>";
    case Page::kLoopsInPagehide:
      return link +
             "<script>addEventListener('pagehide', () => { for (;;) {} });"
             "addEventListener('unload', () => { for (;;) {} });"
             "document.getElementById('l').onclick = (e) => e.preventDefault();</script>";
    case Page::kHung:
      return link +
             "<script>document.getElementById('l').onclick = (e) => {"
             "e.preventDefault(); setTimeout(() => { for (;;) {} }, 0); };</script>";
    case Page::kLookAlikePrompt:
      return link;
  }
  return "";
}

class PsnLoginWindowDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "quillon-signin-desktop-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
  }
  void TearDown() override {
    std::error_code error;
    fs::remove_all(root_, error);
  }

  // The client's window and one sign-in window object on the running X server, as the client has.
  // Everything on the server goes before the server does, also when a check ends the case early.
  struct SignInDesktop {
    std::unique_ptr<orvane::platform::NativeWindow> owner;
    std::unique_ptr<PsnLoginWindow> window;
    bool videoStarted = false;
    ~SignInDesktop() {
      window.reset();
      orvane::platform::RunWebViewEvents();
      owner.reset();
      if (videoStarted) orvane::platform::NativeWindow::StopVideo();
    }
  };
  static void ShowDesktop(SignInDesktop& desktop, const orvane::platform::WebViewRuntime& runtime) {
    std::string error;
    ASSERT_TRUE(orvane::platform::NativeWindow::StartVideo(error)) << error;
    desktop.videoStarted = true;
    desktop.owner = std::make_unique<orvane::platform::NativeWindow>();
    desktop.window = std::make_unique<PsnLoginWindow>(runtime);
    ASSERT_TRUE(desktop.owner->Create("Quillon", 60, 40, 640, 400, error)) << error;
    desktop.owner->Show();
  }

  // One sign-in window on `page`, clicked once as the user does, then closed `way`: exactly one
  // cancel, in time.
  void CloseWhile(Page page, CloseBy way) {
    SCOPED_TRACE(std::string(Name(page)) + ", closed by " + Name(way));
    SignInDesktop desktop;
    ASSERT_NO_FATAL_FAILURE(ShowDesktop(desktop, Runtime()));
    std::unique_ptr<orvane::platform::NativeWindow>& owner = desktop.owner;
    std::unique_ptr<PsnLoginWindow>& window = desktop.window;

    // The look-alike comes as the sign-in server's answer, the way the real server sends the code.
    orvane::psntest::PsnTestPeer peer([](const testsupport::HttpRequest& r) {
      if (r.path.find("/authorize") != std::string::npos) {
        return uitest::Redirect(orvane::PsnPresenceRedirect() + ".evil.example/?code=STOLEN");
      }
      return orvane::psntest::Reply(404, "{}");
    });
    const std::string url =
        page == Page::kLookAlikePrompt ? orvane::PsnPresenceAuthorizeUrl() : "data:text/html," + PageHtml(page);
    std::vector<std::string> results;
    ASSERT_TRUE(
        window->Open(owner.get(), url, orvane::PsnPresenceRedirect(),
                     [&](const std::string& code, const std::string& text) { results.push_back(code + "|" + text); }));
    ASSERT_TRUE(PumpUntil([&] { return window->webview != nullptr || !results.empty(); }, 60000));
    ASSERT_TRUE(results.empty()) << results[0];
    const uitest::Pump pump = [](const std::function<bool()>& done) { return PumpUntil(done); };
    if (page == Page::kLookAlikePrompt) {
      ASSERT_TRUE(PumpUntil([&] { return peer.Count() >= 1; }, 60000));
    } else {
      ASSERT_TRUE(PumpUntil(
          [&] { return uitest::EvalInPage(*window->webview, "!!document.getElementById('l')", pump) == true; }, 60000));
    }

    std::vector<int> browsers = xtest::BrowserChildren(getpid());
    ASSERT_EQ(browsers.size(), 1u);
    xtest::XServerProbe probe;
    ASSERT_TRUE(probe.Open());
    Window signIn = 0;
    ASSERT_TRUE(PumpUntil(
        [&] {
          std::vector<Window> shown = probe.WindowsOf(browsers[0]);
          signIn = shown.size() == 1 ? shown[0] : 0;
          return signIn != 0;
        },
        30000));

    // A click, as the user's: it lets the page ask before it is left.
    if (page != Page::kLookAlikePrompt) {
      uitest::ClickElement(*window->webview, "document.getElementById('l')", pump);
    }
    if (page != Page::kHung && page != Page::kLookAlikePrompt) {
      ASSERT_EQ(uitest::EvalInPage(*window->webview, "navigator.userActivation.hasBeenActive", pump), true);
    }
    PumpUntil([&] { return !results.empty(); }, 500);
    ASSERT_TRUE(results.empty()) << results[0];

    switch (way) {
      case CloseBy::kCloseBox:
        probe.RequestClose(signIn);
        break;
      case CloseBy::kPagerRequest:
        RequestCloseThroughTheManager(probe.display(), signIn);
        break;
      case CloseBy::kDestroyed:
        probe.Destroy(signIn);
        break;
      case CloseBy::kClientKilled:
        XKillClient(probe.display(), signIn);
        XSync(probe.display(), False);
        break;
    }
    const auto closedAt = std::chrono::steady_clock::now();
    ASSERT_TRUE(PumpUntil([&] { return !results.empty(); }, kCancelWithinMs)) << "no cancel";
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - closedAt);
    PumpUntil([] { return false; }, 1000);
    EXPECT_EQ(results, std::vector<std::string>{std::string("|") + PsnLoginWindow::kCancelled});
    EXPECT_FALSE(window->IsOpen());
    std::printf("%s, closed by %s: cancelled after %lld ms\n", Name(page), Name(way),
                static_cast<long long>(took.count()));
  }

  orvane::platform::WebViewRuntime Runtime() const {
    orvane::platform::WebViewRuntime runtime;
    // No warning bar about the sandbox switch tests run with as root; the sign-in server's test
    // certificate trusted.
    runtime.extraArgs = {"--test-type", uitest::TrustedKeyArgument(orvane::psntest::Pki().tls())};
    return runtime;
  }

  // What a pager or task bar sends: the window manager then asks the window's program to close it.
  static void RequestCloseThroughTheManager(Display* display, Window window) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "_NET_CLOSE_WINDOW", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = CurrentTime;
    event.xclient.data.l[1] = 2;  // a pager's request
    XSendEvent(display, DefaultRootWindow(display), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
    XSync(display, False);
  }

  fs::path root_;
};

TEST_F(PsnLoginWindowDesktop, ClosingTheWindowCancelsWhateverThePageDoesWithoutAWindowManager) {
  testsupport::XvfbServer xvfb("1280x800x24");
  ASSERT_TRUE(xvfb.Running());
  const std::pair<Page, CloseBy> cases[] = {
      {Page::kAsksBeforeLeaving, CloseBy::kCloseBox},
      {Page::kLoopsInPagehide, CloseBy::kCloseBox},
      {Page::kHung, CloseBy::kCloseBox},
      {Page::kLookAlikePrompt, CloseBy::kCloseBox},
      {Page::kLoopsInPagehide, CloseBy::kDestroyed},
      {Page::kAsksBeforeLeaving, CloseBy::kClientKilled},
  };
  for (const auto& [page, way] : cases) {
    CloseWhile(page, way);
    if (HasFatalFailure()) return;
  }
}

TEST_F(PsnLoginWindowDesktop, ClosingTheWindowCancelsWhateverThePageDoesUnderAWindowManager) {
  testsupport::XvfbServer xvfb("1280x800x24");
  ASSERT_TRUE(xvfb.Running());
  xtest::WindowManager manager;
  ASSERT_TRUE(manager.Running()) << "openbox did not start (scripts/install-deps.sh installs it)";
  for (Page page : {Page::kAsksBeforeLeaving, Page::kLoopsInPagehide, Page::kHung, Page::kLookAlikePrompt}) {
    CloseWhile(page, CloseBy::kPagerRequest);
    if (HasFatalFailure()) return;
  }
}

}  // namespace

namespace {

// The sign-in window's end at every moment from the browser's start to its page: the window made,
// first shown, shown a while, and once the page exists; destroyed, withdrawn or asked to close by
// another program, or the browser killed or cut off from the window system (XKillClient, as xkill
// or a window manager's forced close do; Chromium then quits). Exactly one result each time, that
// says what happened, and the next sign-in opens at once.
enum class Moment { kCreated, kMapped, kMapped100, kMapped300, kPage };
enum class Act { kDestroy, kUnmap, kCloseRequest, kKill, kCutOff };

const char* Name(Moment moment) {
  switch (moment) {
    case Moment::kCreated:
      return "as it is made";
    case Moment::kMapped:
      return "at its first map";
    case Moment::kMapped100:
      return "100 ms after its first map";
    case Moment::kMapped300:
      return "300 ms after its first map";
    case Moment::kPage:
      return "once the page exists";
  }
  return "";
}
const char* Name(Act act) {
  switch (act) {
    case Act::kDestroy:
      return "XDestroyWindow";
    case Act::kUnmap:
      return "XUnmapWindow";
    case Act::kCloseRequest:
      return "WM_DELETE_WINDOW";
    case Act::kKill:
      return "SIGKILL of the browser";
    case Act::kCutOff:
      return "XKillClient";
  }
  return "";
}

// Another X client, on a thread and connection of its own from before the browser starts: it
// takes the first top-level window made after it began as the browser's, and acts on it at the
// moment.
class OtherClient {
 public:
  OtherClient(Moment moment, Act act) : moment_(moment), act_(act) {
    display_ = XOpenDisplay(nullptr);
    if (display_ == nullptr) return;
    previousHandler_ = XSetErrorHandler(QuietErrors);
    Quiet(display_, true);
    XSelectInput(display_, DefaultRootWindow(display_), SubstructureNotifyMask);
    XSync(display_, False);
    thread_ = std::thread([this] { Run(); });
  }
  ~OtherClient() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (display_ == nullptr) return;
    XCloseDisplay(display_);
    Quiet(display_, false);
    XSetErrorHandler(previousHandler_);
  }
  bool Ready() const { return display_ != nullptr; }
  void SetBrowser(int pid) { browser_ = pid; }
  // The page exists: now is the moment of kPage.
  void PageExists() { page_ = true; }
  bool Acted() const { return acted_; }
  // What it saw and what became of the window it took, for a failure to show.
  std::string Seen() const {
    std::string out;
    {
      std::lock_guard<std::mutex> lock(seenLock_);
      out = seen_;
    }
    const Window window = taken_;
    if (window == 0) return out + "no window taken\n";
    xtest::XServerProbe probe;
    if (!probe.Open()) return out;
    char line[256];
    XWindowAttributes attributes{};
    const bool exists = XGetWindowAttributes(probe.display(), window, &attributes) != 0;
    std::snprintf(line, sizeof line, "taken 0x%lx: %s\n", window,
                  !exists                                ? "gone"
                  : attributes.map_state == IsViewable   ? "viewable"
                  : attributes.map_state == IsUnviewable ? "mapped, unviewable"
                                                         : "unmapped");
    out += line;
    if (exists) out += "  class " + probe.ClassOf(window) + ", _NET_WM_PID " + std::to_string(probe.OwnerOf(window)) + "\n";
    return out;
  }

 private:
  // Xlib hands every protocol error to one handler for the whole process, and the one in place
  // (SDL's, which goes on to Xlib's own) ends the process. The window taken can be gone when this
  // client asks about it or acts on it (its program destroyed it before the selection took hold):
  // on this client's connections an error is that answer and goes no further; errors on any other
  // connection go to the handler that was in place.
  static int QuietErrors(Display* display, XErrorEvent* error) {
    {
      std::lock_guard<std::mutex> lock(quietLock_);
      if (std::find(quiet_.begin(), quiet_.end(), display) != quiet_.end()) return 0;
    }
    return previousHandler_ != nullptr ? previousHandler_(display, error) : 0;
  }
  static void Quiet(Display* display, bool on) {
    std::lock_guard<std::mutex> lock(quietLock_);
    if (on)
      quiet_.push_back(display);
    else
      quiet_.erase(std::remove(quiet_.begin(), quiet_.end(), display), quiet_.end());
  }

  void Note(const char* format, unsigned long a, unsigned long b = 0, unsigned long c = 0, unsigned long d = 0,
            unsigned long e = 0) {
    char line[200];
    const long ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began_).count();
    int n = std::snprintf(line, sizeof line, "%6ld ms ", ms);
    std::snprintf(line + n, sizeof line - n, format, a, b, c, d, e);
    std::lock_guard<std::mutex> lock(seenLock_);
    seen_ += line;
    seen_ += "\n";
  }

  void Run() {
    Window window = 0;
    std::optional<std::chrono::steady_clock::time_point> mappedAt;
    while (!stop_ && !acted_) {
      for (int queued = XPending(display_); queued > 0 && !stop_; --queued) {
        XEvent event;
        XNextEvent(display_, &event);
        if (event.type == CreateNotify)
          Note("made 0x%lx in 0x%lx, override-redirect %lu, %lux%lu", event.xcreatewindow.window,
               event.xcreatewindow.parent, static_cast<unsigned long>(event.xcreatewindow.override_redirect),
               static_cast<unsigned long>(event.xcreatewindow.width),
               static_cast<unsigned long>(event.xcreatewindow.height));
        else if (event.type == MapNotify)
          Note("mapped 0x%lx (told to 0x%lx)", event.xmap.window, event.xmap.event);
        else if (event.type == ReparentNotify)
          Note("0x%lx put into 0x%lx", event.xreparent.window, event.xreparent.parent);
        else if (event.type == DestroyNotify)
          Note("destroyed 0x%lx (told to 0x%lx)", event.xdestroywindow.window, event.xdestroywindow.event);
        if (event.type == CreateNotify && window == 0 && !event.xcreatewindow.override_redirect &&
            event.xcreatewindow.width > 10 && event.xcreatewindow.height > 10 &&
            event.xcreatewindow.parent == DefaultRootWindow(display_)) {
          window = event.xcreatewindow.window;
          XSelectInput(display_, window, StructureNotifyMask);
          XSync(display_, False);
          taken_ = window;
          // The browser may have mapped it before the selection took hold (a busy machine can hold
          // this thread long after the window was made): its MapNotify then never comes here, and
          // the map is known from the window's state instead.
          XWindowAttributes attributes{};
          const bool exists = XGetWindowAttributes(display_, window, &attributes) != 0;
          Note("took 0x%lx (exists %lu, map state %lu once selected)", window, exists,
               static_cast<unsigned long>(attributes.map_state));
          if (exists && attributes.map_state != IsUnmapped) mappedAt = std::chrono::steady_clock::now();
          if (moment_ == Moment::kCreated) ActOn(window);
        } else if (event.type == MapNotify && window != 0 && event.xmap.window == window && !mappedAt) {
          mappedAt = std::chrono::steady_clock::now();
        }
      }
      if (acted_) break;
      const int delay = moment_ == Moment::kMapped100 ? 100 : moment_ == Moment::kMapped300 ? 300 : 0;
      const bool atMap = moment_ == Moment::kMapped || moment_ == Moment::kMapped100 || moment_ == Moment::kMapped300;
      if (atMap && mappedAt && std::chrono::steady_clock::now() - *mappedAt >= std::chrono::milliseconds(delay)) {
        ActOn(window);
      } else if (moment_ == Moment::kPage && page_ && window != 0) {
        ActOn(window);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  void ActOn(Window window) {
    switch (act_) {
      case Act::kDestroy:
        XDestroyWindow(display_, window);
        break;
      case Act::kUnmap:
        XUnmapWindow(display_, window);
        break;
      case Act::kCloseRequest: {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
        event.xclient.format = 32;
        event.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
        event.xclient.data.l[1] = CurrentTime;
        XSendEvent(display_, window, False, NoEventMask, &event);
        break;
      }
      case Act::kKill:
        // The browser made the window, so it runs and its pid is known by now.
        for (int i = 0; i < 5000 && browser_ == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (browser_ > 0) kill(browser_, SIGKILL);
        break;
      case Act::kCutOff:
        XKillClient(display_, window);
        break;
    }
    XSync(display_, False);
    acted_ = true;
  }

  Moment moment_;
  Act act_;
  Display* display_ = nullptr;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> page_{false};
  std::atomic<bool> acted_{false};
  std::atomic<int> browser_{0};
  std::atomic<Window> taken_{0};
  const std::chrono::steady_clock::time_point began_ = std::chrono::steady_clock::now();
  mutable std::mutex seenLock_;
  std::string seen_;
  static inline std::mutex quietLock_;
  static inline std::vector<Display*> quiet_;
  static inline int (*previousHandler_)(Display*, XErrorEvent*) = nullptr;
};

class PsnLoginWindowEarlyEnd : public PsnLoginWindowDesktop {
 protected:
  struct Case {
    Moment moment;
    Act act;
  };

  void EndEach(const std::vector<Case>& cases) {
    // One window object for every case, as the client has: each sign-in after the last.
    SignInDesktop desktop;
    ASSERT_NO_FATAL_FAILURE(ShowDesktop(desktop, Runtime()));
    std::unique_ptr<orvane::platform::NativeWindow>& owner = desktop.owner;
    std::unique_ptr<PsnLoginWindow>& window = desktop.window;
    const std::string page = "data:text/html,<p>Sign in</p>";
    const std::string redirect = orvane::PsnPresenceRedirect();

    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(Name(c.act)) + " " + Name(c.moment));
      OtherClient other(c.moment, c.act);
      ASSERT_TRUE(other.Ready());
      std::vector<std::string> results;
      ASSERT_FALSE(window->IsOpen()) << "the last sign-in is still open";
      ASSERT_TRUE(window->Open(owner.get(), page, redirect, [&](const std::string& code, const std::string& text) {
        results.push_back(code + "|" + text);
      }));
      std::vector<int> browsers;
      ASSERT_TRUE(PumpUntil([&] { return (browsers = xtest::BrowserChildren(getpid())).size() == 1; }, 30000));
      other.SetBrowser(browsers[0]);
      if (c.moment == Moment::kPage) {
        ASSERT_TRUE(PumpUntil([&] { return window->webview != nullptr || !results.empty(); }, 60000));
        ASSERT_TRUE(results.empty()) << results[0];
        other.PageExists();
      }
      ASSERT_TRUE(PumpUntil([&] { return other.Acted(); }, 60000))
          << "the browser's window never came (browser " << browsers[0] << ")\n"
          << other.Seen();
      ASSERT_TRUE(PumpUntil([&] { return !results.empty(); }, 30000)) << "no result: the sign-in stays open";
      // Nothing more follows, also once the browser has gone.
      PumpUntil([] { return false; }, 500);
      ASSERT_EQ(results.size(), 1u);
      const std::string cancelled = std::string("|") + PsnLoginWindow::kCancelled;
      const std::string ended = std::string("|") + PsnLoginWindow::kBrowserEnded;
      EXPECT_EQ(results[0], c.act == Act::kKill ? ended : cancelled);
      EXPECT_FALSE(window->IsOpen());
      std::printf("%s %s: %s\n", Name(c.act), Name(c.moment), results[0].c_str());
      if (HasFailure()) return;
    }
    // Sign in works again at once: the next window comes up to its page.
    std::vector<std::string> results;
    ASSERT_TRUE(window->Open(owner.get(), page, redirect, [&](const std::string& code, const std::string& text) {
      results.push_back(code + "|" + text);
    }));
    ASSERT_TRUE(PumpUntil([&] { return window->webview != nullptr || !results.empty(); }, 60000));
    EXPECT_TRUE(results.empty()) << results[0];
  }
};

TEST_F(PsnLoginWindowEarlyEnd, EndedAtAnyMomentWithoutAWindowManager) {
  testsupport::XvfbServer xvfb("1280x800x24");
  ASSERT_TRUE(xvfb.Running());
  EndEach({
      {Moment::kCreated, Act::kDestroy},
      {Moment::kCreated, Act::kKill},
      {Moment::kCreated, Act::kCutOff},
      {Moment::kMapped, Act::kDestroy},
      {Moment::kMapped, Act::kUnmap},
      {Moment::kMapped, Act::kCloseRequest},
      {Moment::kMapped100, Act::kDestroy},
      {Moment::kMapped100, Act::kKill},
      {Moment::kMapped300, Act::kDestroy},
      {Moment::kMapped300, Act::kUnmap},
      {Moment::kPage, Act::kDestroy},
      {Moment::kPage, Act::kUnmap},
      {Moment::kPage, Act::kKill},
  });
}

TEST_F(PsnLoginWindowEarlyEnd, EndedAtAnyMomentUnderAWindowManager) {
  testsupport::XvfbServer xvfb("1280x800x24");
  ASSERT_TRUE(xvfb.Running());
  xtest::WindowManager manager;
  ASSERT_TRUE(manager.Running()) << "openbox did not start (scripts/install-deps.sh installs it)";
  EndEach({
      {Moment::kCreated, Act::kDestroy},
      {Moment::kCreated, Act::kCutOff},
      {Moment::kMapped, Act::kDestroy},
      {Moment::kMapped, Act::kCloseRequest},
      {Moment::kMapped100, Act::kUnmap},
      {Moment::kMapped300, Act::kDestroy},
      {Moment::kMapped300, Act::kCloseRequest},
      {Moment::kPage, Act::kCloseRequest},
      {Moment::kPage, Act::kKill},
  });
}

}  // namespace

namespace {

// The user's close and the browser's end told apart by what happened first, however late the
// client's threads hear of it: a stand-in browser makes each order happen for sure. Its window is
// closed and the browser killed 100 ms later (the close came first); the browser is killed with its
// window while a process of its own keeps its pipe, so that its end is read late (a crash); its
// window is closed and it quits cleanly after it closed its pipe. The client's main thread is late
// too: it runs its events only a while after the browser acted, as on a busy machine. A browser cut
// off from the window system as its window is made (before the client could take the window as its
// own, as when the client's watcher is late) that runs on is told too, whether or not the client
// knew the browser's connection by an earlier helper window.
enum class Order {
  kCloseThenKilled,
  kKilledEndReadLate,
  kCloseThenQuitLate,
  kExitNonZero,
  kCutOff,
  kCutOffThenQuit,
  kCutOffAsMade,
  kCutOffAsMadeThenQuit,
  kCutOffFirstWindow,
};

const char* Name(Order order) {
  switch (order) {
    case Order::kCloseThenKilled:
      return "closed, then killed 100 ms later";
    case Order::kKilledEndReadLate:
      return "killed with its window, its end read late";
    case Order::kCloseThenQuitLate:
      return "closed, then a clean quit that ends its pipe first";
    case Order::kExitNonZero:
      return "exits with code 3, its window with it";
    case Order::kCutOff:
      return "cut off from the window system, runs on";
    case Order::kCutOffThenQuit:
      return "cut off from the window system, then quits cleanly";
    case Order::kCutOffAsMade:
      return "cut off as its window is made, runs on";
    case Order::kCutOffAsMadeThenQuit:
      return "cut off as its window is made, then quits cleanly";
    case Order::kCutOffFirstWindow:
      return "cut off as its first window is made, runs on";
  }
  return "";
}
const char* Act(Order order) {
  switch (order) {
    case Order::kCloseThenKilled:
      return "close-then-killed";
    case Order::kKilledEndReadLate:
      return "killed-end-held";
    case Order::kCloseThenQuitLate:
      return "close-then-quit-late";
    case Order::kExitNonZero:
      return "exit-nonzero";
    case Order::kCutOff:
      return "cut-off";
    case Order::kCutOffThenQuit:
      return "cut-off-then-quit";
    case Order::kCutOffAsMade:
      return "cut-off-as-made";
    case Order::kCutOffAsMadeThenQuit:
      return "cut-off-as-made-then-quit";
    case Order::kCutOffFirstWindow:
      return "cut-off-first-window";
  }
  return "";
}

class PsnLoginWindowOrder : public PsnLoginWindowDesktop {
 protected:
  void TearDown() override {
    for (const char* name : {"SCRIPTED_BROWSER_WINDOW", "SCRIPTED_BROWSER_ON", "SCRIPTED_BROWSER_ACT",
                             "SCRIPTED_BROWSER_HOLD", "SCRIPTED_BROWSER_RELEASE", "SCRIPTED_BROWSER_ACTIVATES"}) {
      unsetenv(name);
    }
    PsnLoginWindowDesktop::TearDown();
  }
};

// The processes this one started (the stand-in browser among them).
std::vector<long> ChildProcesses() {
  std::vector<long> out;
  std::error_code error;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(getpid()) + "/task", error)) {
    std::ifstream list(task.path() / "children");
    for (long pid = 0; list >> pid;) out.push_back(pid);
  }
  return out;
}

// The page's controller comes while the sign-in window still has the keyboard, and the browser,
// busy, gets to the commands that follow only after the user has turned back to the client's
// window: the browser's late activation of its window would make the window manager take the
// keyboard from the client's window again (closing the list the user's click there has just
// opened). A stand-in browser holds its commands for as long as the test wants and activates its
// window as Chromium does when asked to.
TEST_F(PsnLoginWindowOrder, ABrowserThatGetsToThePagesCommandsLateDoesNotTakeTheKeyboardBack) {
  testsupport::XvfbServer xvfb("1280x800x24");
  ASSERT_TRUE(xvfb.Running());
  xtest::WindowManager manager;
  ASSERT_TRUE(manager.Running()) << "openbox did not start (scripts/install-deps.sh installs it)";
  orvane::platform::WebViewRuntime runtime;
  runtime.browserPath = SCRIPTED_BROWSER_PATH;
  // A stand-in started under a sanitizer takes seconds of a loaded machine's share of a core.
  runtime.answerTimeoutMs = 30000;
  SignInDesktop desktop;
  ASSERT_NO_FATAL_FAILURE(ShowDesktop(desktop, runtime));
  std::unique_ptr<PsnLoginWindow>& window = desktop.window;
  xtest::XServerProbe probe;
  ASSERT_TRUE(probe.Open());
  ASSERT_TRUE(PumpUntil([&] { return probe.WindowsOf(getpid()).size() == 1; }));
  const Window client = probe.WindowsOf(getpid())[0];

  const fs::path release = root_ / "release";
  const fs::path commands = root_ / "commands.log";
  struct Released {
    fs::path path;
    ~Released() {
      // Nothing left held: the stand-in reads on to its end.
      for (int n = 1; n <= 2; ++n) std::ofstream(path.string() + "." + std::to_string(n));
    }
  } released{release};
  setenv("SCRIPTED_BROWSER_WINDOW", "1", 1);
  setenv("SCRIPTED_BROWSER_ACTIVATES", "1", 1);
  setenv("SCRIPTED_BROWSER_HOLD", "Browser.getVersion,Page.navigate", 1);
  setenv("SCRIPTED_BROWSER_RELEASE", release.c_str(), 1);
  setenv("SCRIPTED_BROWSER_LOG", commands.c_str(), 1);
  struct Unset {
    ~Unset() { unsetenv("SCRIPTED_BROWSER_LOG"); }
  } unset;
  auto focusOn = [&](Window target) {
    XSetInputFocus(probe.display(), target, RevertToParent, CurrentTime);
    XSync(probe.display(), False);
    return PumpUntil([&] { return probe.Inside(probe.Focus(), target); }, 15000);
  };
  auto logged = [&](const std::string& method) {
    std::ifstream in(commands);
    for (std::string line; std::getline(in, line);) {
      if (line == method) return true;
    }
    return false;
  };

  std::vector<std::string> results;
  ASSERT_TRUE(window->Open(desktop.owner.get(), "data:text/html,<p>Sign in</p>", orvane::PsnPresenceRedirect(),
                           [&](const std::string& code, const std::string& text) {
                             results.push_back(code + "|" + text);
                           }));
  // The browser has made its window and holds: the user is in the sign-in window.
  Window signIn = 0;
  ASSERT_TRUE(PumpUntil(
      [&] {
        for (long pid : ChildProcesses()) {
          const std::vector<Window> windows = probe.WindowsOf(pid);
          if (windows.size() == 1) signIn = windows[0];
        }
        return signIn != 0;
      },
      60000));
  ASSERT_TRUE(focusOn(signIn));
  // The page's controller comes while the sign-in window has the keyboard; the browser then holds
  // the commands after the page's navigation.
  std::ofstream(release.string() + ".1");
  ASSERT_TRUE(PumpUntil([&] { return window->webview != nullptr || !results.empty(); }, 60000));
  ASSERT_TRUE(results.empty()) << results[0];
  ASSERT_TRUE(PumpUntil([&] { return logged("Page.navigate"); }));
  // The user turns back to the client's window; then the browser reads on.
  ASSERT_TRUE(focusOn(client));
  std::ofstream(release.string() + ".2");
  // The browser has read the page's focus command, sent last: whatever it was asked to do before
  // is done, and the window manager's answer to it comes within a second or two.
  ASSERT_TRUE(PumpUntil([&] { return logged("Runtime.evaluate"); }));
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  PumpUntil([&] { return !probe.Inside(probe.Focus(), client) || std::chrono::steady_clock::now() > end; });
  EXPECT_TRUE(probe.Inside(probe.Focus(), client)) << "the keyboard went to " << probe.Focus() << " (sign-in "
                                                   << signIn << ", client " << client << ")";
  window->Close();
}

TEST_F(PsnLoginWindowOrder, TheUsersCloseAndTheBrowsersEndAreToldByWhatCameFirst) {
  testsupport::XvfbServer xvfb("1280x800x24");
  ASSERT_TRUE(xvfb.Running());
  orvane::platform::WebViewRuntime runtime;
  runtime.browserPath = SCRIPTED_BROWSER_PATH;
  SignInDesktop desktop;
  ASSERT_NO_FATAL_FAILURE(ShowDesktop(desktop, runtime));
  std::unique_ptr<orvane::platform::NativeWindow>& owner = desktop.owner;
  std::unique_ptr<PsnLoginWindow>& window = desktop.window;
  setenv("SCRIPTED_BROWSER_WINDOW", "1", 1);

  const std::string cancelled = std::string("|") + PsnLoginWindow::kCancelled;
  const std::string ended = std::string("|") + PsnLoginWindow::kBrowserEnded;
  struct Case {
    Order order;
    bool pageExists;  // the browser acts once the page exists, or as it first answers
    std::string expected;
  } cases[] = {
      {Order::kCloseThenKilled, true, cancelled},
      {Order::kKilledEndReadLate, true, ended},
      {Order::kCloseThenQuitLate, true, cancelled},
      {Order::kCloseThenKilled, false, cancelled},
      {Order::kKilledEndReadLate, false, ended},
      {Order::kCloseThenQuitLate, false, cancelled},
      {Order::kExitNonZero, true, ended},
      {Order::kExitNonZero, false, ended},
      {Order::kCutOff, true, cancelled},
      {Order::kCutOff, false, cancelled},
      {Order::kCutOffThenQuit, true, cancelled},
      {Order::kCutOffThenQuit, false, cancelled},
      {Order::kCutOffAsMade, true, cancelled},
      {Order::kCutOffAsMade, false, cancelled},
      {Order::kCutOffAsMadeThenQuit, false, cancelled},
      {Order::kCutOffFirstWindow, true, cancelled},
      {Order::kCutOffFirstWindow, false, cancelled},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(Name(c.order)) + (c.pageExists ? ", once the page exists" : ", before the page"));
    setenv("SCRIPTED_BROWSER_ON", c.pageExists ? "Page.navigate" : "Browser.getVersion", 1);
    setenv("SCRIPTED_BROWSER_ACT", Act(c.order), 1);
    std::vector<std::string> results;
    ASSERT_FALSE(window->IsOpen());
    ASSERT_TRUE(
        window->Open(owner.get(), "data:text/html,<p>Sign in</p>", orvane::PsnPresenceRedirect(),
                     [&](const std::string& code, const std::string& text) { results.push_back(code + "|" + text); }));
    if (c.pageExists) {
      ASSERT_TRUE(PumpUntil([&] { return window->webview != nullptr || !results.empty(); }));
      ASSERT_TRUE(results.empty()) << results[0];
    }
    // The main thread late: the browser has acted (and its pipe has ended, where it does) before
    // the client's events run.
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    ASSERT_TRUE(PumpUntil([&] { return !results.empty(); })) << "no result";
    PumpUntil([] { return false; }, 300);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0], c.expected);
    EXPECT_FALSE(window->IsOpen());
  }
}

// Another program's window made and gone with its connection before the client could look at it
// (a short-lived program, here holding the server so that the client looks only once it has gone)
// is not the sign-in browser's, whose window is not in this window system (a browser on another
// display): the browser runs on, and the sign-in stays open, whether the other window went before
// the page existed or after.
TEST_F(PsnLoginWindowOrder, AnotherProgramsWindowGoneUnseenIsNotTheBrowsers) {
  testsupport::XvfbServer xvfb("1280x800x24");
  ASSERT_TRUE(xvfb.Running());
  orvane::platform::WebViewRuntime runtime;
  runtime.browserPath = SCRIPTED_BROWSER_PATH;
  SignInDesktop desktop;
  ASSERT_NO_FATAL_FAILURE(ShowDesktop(desktop, runtime));
  std::unique_ptr<orvane::platform::NativeWindow>& owner = desktop.owner;
  std::unique_ptr<PsnLoginWindow>& window = desktop.window;
  auto otherWindowGoneUnseen = [] {
    Display* other = XOpenDisplay(nullptr);
    ASSERT_NE(other, nullptr);
    XGrabServer(other);
    const ::Window made = XCreateSimpleWindow(other, DefaultRootWindow(other), 50, 50, 300, 200, 0, 0, 0);
    XMapWindow(other, made);
    XCloseDisplay(other);
  };
  for (const bool pageFirst : {false, true}) {
    SCOPED_TRACE(pageFirst ? "gone once the page exists" : "gone before the page");
    std::vector<std::string> results;
    ASSERT_FALSE(window->IsOpen());
    ASSERT_TRUE(
        window->Open(owner.get(), "data:text/html,<p>Sign in</p>", orvane::PsnPresenceRedirect(),
                     [&](const std::string& code, const std::string& text) { results.push_back(code + "|" + text); }));
    if (!pageFirst) otherWindowGoneUnseen();
    ASSERT_TRUE(PumpUntil([&] { return window->webview != nullptr || !results.empty(); }));
    ASSERT_TRUE(results.empty()) << results[0];
    if (pageFirst) otherWindowGoneUnseen();
    // Past the time a browser cut off from the window system is given to end.
    PumpUntil([&] { return !results.empty(); }, 4000);
    EXPECT_TRUE(results.empty()) << results[0];
    EXPECT_TRUE(window->IsOpen());
    window->Close();
    PumpUntil([&] { return !window->IsOpen(); });
  }
}

}  // namespace

namespace {

// The sign-in window opens where the client places it (centred on the work area), with no window
// manager and under one: the window itself there (the browser asks for static gravity), not the
// frame around it. The browser names the window's place in its size hints only just before it maps
// the window; the client's merge of its own hints into the browser's must not lose that, or the
// window manager places the window itself, at the screen's top-left. (That race is rare: these
// cases also pass on a keeper that has it; OwnWindowKeeperTest makes it come every time.)
class PsnLoginWindowPlace : public PsnLoginWindowDesktop {
 protected:
  void OpensAtItsPlace() {
    SignInDesktop desktop;
    ASSERT_NO_FATAL_FAILURE(ShowDesktop(desktop, Runtime()));
    xtest::XServerProbe probe;
    ASSERT_TRUE(probe.Open());
    const bool managed = probe.WindowManagerRuns();
    // Where the client places it: as PsnLoginWindow::Open finds the work area.
    std::optional<orvane::platform::WindowRect> work = orvane::platform::NativeWindow::WorkArea();
    if (!work) work = desktop.owner->DisplayBounds();
    ASSERT_TRUE(work.has_value());
    const orvane::platform::WindowRect place =
        PsnLoginWindow::Placement(*work, orvane::platform::NativeWindow::SystemDpi());
    std::vector<std::string> results;
    ASSERT_TRUE(desktop.window->Open(
        desktop.owner.get(), "data:text/html,<p>Sign in</p>", orvane::PsnPresenceRedirect(),
        [&](const std::string& code, const std::string& text) { results.push_back(code + "|" + text); }));

    ::Window signIn = 0;
    xtest::XServerProbe::Rect shown, outer;
    // Where it showed, for the failure's text.
    auto where = [&] {
      long supplied = 0;
      XSizeHints hints{};
      const bool named = signIn != 0 && XGetWMNormalHints(probe.display(), signIn, &hints, &supplied) != 0;
      char flags[16];
      std::snprintf(flags, sizeof flags, "%lx", named ? hints.flags : 0L);
      return std::string("hints' flags ") + flags + ", gravity " + std::to_string(named ? hints.win_gravity : 0) +
             "; the window at " + std::to_string(shown.x) + "," + std::to_string(shown.y) + " " +
             std::to_string(shown.width) + "x" + std::to_string(shown.height) + ", its top-level at " +
             std::to_string(outer.x) + "," + std::to_string(outer.y) + "; placed at " + std::to_string(place.x) + "," +
             std::to_string(place.y) + " " + std::to_string(place.width) + "x" + std::to_string(place.height);
    };
    auto atItsPlace = [&] {
      if (signIn == 0) {
        std::vector<int> browsers = xtest::BrowserChildren(getpid());
        std::vector<::Window> windows = browsers.size() == 1 ? probe.WindowsOf(browsers[0]) : std::vector<::Window>{};
        if (windows.size() != 1) return false;
        signIn = windows[0];
      }
      const ::Window top = TopLevel(probe, signIn);
      if (top == 0 || !probe.Viewable(signIn) || (managed && top == signIn)) return false;
      shown = probe.ScreenRect(signIn);
      outer = probe.ScreenRect(top);
      return shown.x == place.x && shown.y == place.y && shown.width == place.width && shown.height == place.height;
    };
    // Shown (a window manager has framed it), at its place.
    EXPECT_TRUE(PumpUntil(atItsPlace, 60000)) << (signIn == 0 ? "the sign-in window never showed" : where());
    // And there still once its page has come.
    ASSERT_TRUE(PumpUntil([&] { return desktop.window->webview != nullptr || !results.empty(); }, 60000));
    ASSERT_TRUE(results.empty()) << results[0];
    EXPECT_TRUE(atItsPlace()) << where();
    std::printf("%s\n", where().c_str());
  }

  // On a screen as small as a laptop's (1366 x 768) the window asked for (520 x 760) with a window
  // manager's frame around it is taller than the screen; on one just tall enough for both, the
  // window centred by its client area has its title bar above the screen's top. Once the manager
  // has framed it (a manager that runs as the window opens, or one that starts only after it
  // showed), the whole frame lies on the screen: the window made lower where it must be, as wide as
  // asked, centred.
  void FramedOnASmallScreen(bool managerComesLate, int screenHeight = 768) {
    const xtest::XServerProbe::Rect screen{0, 0, 1366, screenHeight};
    std::optional<xtest::WindowManager> manager;
    if (!managerComesLate) {
      manager.emplace();
      ASSERT_TRUE(manager->Running()) << "openbox did not start (scripts/install-deps.sh installs it)";
    }
    SignInDesktop desktop;
    ASSERT_NO_FATAL_FAILURE(ShowDesktop(desktop, Runtime()));
    xtest::XServerProbe probe;
    ASSERT_TRUE(probe.Open());
    const orvane::platform::WindowRect place = PsnLoginWindow::Placement(
        orvane::platform::NativeWindow::WorkArea().value_or(
            orvane::platform::WindowRect{screen.x, screen.y, screen.width, screen.height}),
        orvane::platform::NativeWindow::SystemDpi());
    std::vector<std::string> results;
    ASSERT_TRUE(desktop.window->Open(
        desktop.owner.get(), "data:text/html,<p>Sign in</p>", orvane::PsnPresenceRedirect(),
        [&](const std::string& code, const std::string& text) { results.push_back(code + "|" + text); }));
    ::Window signIn = 0;
    xtest::XServerProbe::Rect shown, outer;
    bool framed = false;
    // Whether the window shows; where it and its top-level window (its frame, once framed) lie.
    auto look = [&] {
      if (signIn == 0) {
        std::vector<int> browsers = xtest::BrowserChildren(getpid());
        std::vector<::Window> windows = browsers.size() == 1 ? probe.WindowsOf(browsers[0]) : std::vector<::Window>{};
        if (windows.size() != 1) return false;
        signIn = windows[0];
      }
      const ::Window top = TopLevel(probe, signIn);
      if (top == 0 || !probe.Viewable(signIn)) return false;
      shown = probe.ScreenRect(signIn);
      outer = probe.ScreenRect(top);
      framed = top != signIn;
      return true;
    };
    auto where = [&] {
      return "the window at " + std::to_string(shown.x) + "," + std::to_string(shown.y) + " " +
             std::to_string(shown.width) + "x" + std::to_string(shown.height) + ", its frame at " +
             std::to_string(outer.x) + "," + std::to_string(outer.y) + " " + std::to_string(outer.width) + "x" +
             std::to_string(outer.height) + " on a " + std::to_string(screen.width) + "x" +
             std::to_string(screen.height) + " screen; placed at " + std::to_string(place.x) + "," +
             std::to_string(place.y) + " " + std::to_string(place.width) + "x" + std::to_string(place.height);
    };
    if (managerComesLate) {
      // Shown, with its page, before any window manager runs: at its place, which fits unframed.
      ASSERT_TRUE(PumpUntil(look, 60000)) << "the sign-in window never showed";
      ASSERT_TRUE(PumpUntil([&] { return desktop.window->webview != nullptr || !results.empty(); }, 60000));
      ASSERT_TRUE(results.empty()) << results[0];
      ASSERT_TRUE(look());
      EXPECT_EQ(shown, (xtest::XServerProbe::Rect{place.x, place.y, place.width, place.height})) << where();
      manager.emplace();
      ASSERT_TRUE(manager->Running()) << "openbox did not start (scripts/install-deps.sh installs it)";
    }
    // Centred to a few pixels: openbox may itself make a window lower that does not fit as it maps
    // it, and then frames it without the resize handle once the window's fixed size is known, which
    // leaves the frame those few pixels shorter than the screen (and the window whole on it).
    auto fits = [&] {
      if (!look() || !framed) return false;
      const int centreX = outer.x * 2 + outer.width, centreY = outer.y * 2 + outer.height;
      return outer.x >= screen.x && outer.y >= screen.y && outer.x + outer.width <= screen.x + screen.width &&
             outer.y + outer.height <= screen.y + screen.height && shown.width == place.width &&
             std::abs(centreX - (screen.x * 2 + screen.width)) <= 1 &&
             std::abs(centreY - (screen.y * 2 + screen.height)) <= 8;
    };
    EXPECT_TRUE(PumpUntil(fits, 60000)) << (signIn == 0 ? "the sign-in window never showed" : where());
    // And so once its page has come.
    ASSERT_TRUE(PumpUntil([&] { return desktop.window->webview != nullptr || !results.empty(); }, 60000));
    ASSERT_TRUE(results.empty()) << results[0];
    EXPECT_TRUE(fits()) << where();
    std::printf("%s\n", where().c_str());
  }

  // The root's child that holds `window`: the window manager's frame, or the window itself.
  static ::Window TopLevel(const xtest::XServerProbe& probe, ::Window window) {
    for (int depth = 0; depth < 8; ++depth) {
      ::Window root = 0, parent = 0, *children = nullptr;
      unsigned count = 0;
      if (XQueryTree(probe.display(), window, &root, &parent, &children, &count) == 0) return ::Window{0};
      if (children != nullptr) XFree(children);
      if (parent == root) return window;
      window = parent;
    }
    return ::Window{0};
  }
};

TEST_F(PsnLoginWindowPlace, OpensAtItsPlaceWithoutAWindowManager) {
  testsupport::XvfbServer xvfb("1600x900x24");
  ASSERT_TRUE(xvfb.Running());
  OpensAtItsPlace();
}

TEST_F(PsnLoginWindowPlace, OpensAtItsPlaceUnderAWindowManager) {
  testsupport::XvfbServer xvfb("1600x900x24");
  ASSERT_TRUE(xvfb.Running());
  xtest::WindowManager manager;
  ASSERT_TRUE(manager.Running()) << "openbox did not start (scripts/install-deps.sh installs it)";
  OpensAtItsPlace();
}

TEST_F(PsnLoginWindowPlace, FramedWholeOnASmallScreenUnderAWindowManager) {
  testsupport::XvfbServer xvfb("1366x768x24");
  ASSERT_TRUE(xvfb.Running());
  FramedOnASmallScreen(false);
}

TEST_F(PsnLoginWindowPlace, FramedWholeOnASmallScreenByAWindowManagerThatStartsLate) {
  testsupport::XvfbServer xvfb("1366x768x24");
  ASSERT_TRUE(xvfb.Running());
  FramedOnASmallScreen(true);
}

// 781 px: the window's 760 and openbox's frame (20 above, 1 below).
TEST_F(PsnLoginWindowPlace, FramedWholeOnAScreenJustTallEnoughByAWindowManagerThatStartsLate) {
  testsupport::XvfbServer xvfb("1366x781x24");
  ASSERT_TRUE(xvfb.Running());
  FramedOnASmallScreen(true, 781);
}

}  // namespace
