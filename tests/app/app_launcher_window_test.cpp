// ctest: LABELS display_browser TIMEOUT 300 EACH_CASE
// The launcher's page window as the user meets it on the desktop: App on an X server of the test's
// own with the real launcher page in Chromium's app window, inside the client's window.
// Without a window manager: after F11 and back, a second start and a disconnect the page's window
// lies over the client's whole client area in the topmost window (read from the X server) and a
// click on a launcher button reaches the page; closing the page's window ends the client cleanly
// and leaves no browser process behind.
// Under openbox: the launcher is one managed window (the page's window inside it, with its class
// and icon); moving it moves the page; F11 covers the screen exactly and F11 again puts the window
// back where it was, three times over, and leaves a maximised window maximised; another program
// destroying the page's window leaves the client running on its no-launcher screen.
// Only the user's close ends the client: a browser killed, its window killed, destroyed or taken
// out of the client's by another program (also before the page has shown) give the no-launcher
// screen with the cause, and "Try again" brings the page back; a browser that does not answer is
// waited for without a busy loop. A stopped browser or renderer freezes only the page (the client
// goes on sending it state and can be closed); a killed renderer gives the no-launcher screen, a
// killed GPU process is started again; a page opened again while its browser starts waits for that
// browser to end; the launcher's and the sign-in's browsers killed crosswise each tell their loss.
// The no-launcher screen works from the keyboard alone (the browser missing, or killed while its
// page had the keyboard), with keys tapped faster than the frames come: "Try again" is in focus
// with its ring shown, Tab and Shift+Tab move the ring round the buttons, Enter, Space and the
// keypad's Enter press the button in focus; keys that reached the client's window while the page
// showed press nothing there.
// Both ways: the sign-in window carries the client's class, icon and a title of its own from the
// moment it is made, and first shows where it stays.
// Both ways: a click opens a drop-down list and the colour picker, which stay open, and a click
// picks an item; so does the first click after another program's window had the keyboard focus
// (under openbox also after the sign-in window had it, and the list stays open when the sign-in's
// page comes only after that click, as on a busy machine: the sign-in window then neither takes
// the focus nor moves back where it first showed); the sign-in window takes the keyboard as it
// opens, and one minimised before its page comes stays so; from the client's start until its page is
// in place no browser window shows outside the client's window, and nothing lighter than the page
// shows in the client's window (read from the X server every 20 ms).
// Both ways: the sign-in window is owned by the client's, above and off the taskbar, at a fixed
// size; under openbox a click on the launcher leaves it above the client's window, and the
// browser's taking its above state away is undone.
#include <SDL.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include <imgui.h>
#include <imgui_internal.h>
#include <nlohmann/json.hpp>

#include "client/app/app.h"
#include "platform/single_instance.h"
#include "tests/app/app_on_display.h"
#include "tests/platform/x_stack_support.h"
#include "tests/support/client_log_capture.h"
#include "tests/support/loopback.h"
#include "tests/ui/browser_test_support.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

// Discovery aimed at ports of this test's loopback address where nothing answers, and no daily
// update check: nothing leaves the machine.
class AppLauncherWindow : public apptest::AppOnDisplay {
 protected:
  AppLauncherWindow()
      : AppOnDisplay("1280x800x24", "quillon-launcher-window", testsupport::TestLoopbackAddress() + ":19872:19873",
                     R"({"checkUpdates": false})") {
    shutDownAtTheEnd_ = false;
  }

  long Browser() {
    std::vector<int> browsers = xtest::BrowserChildren(getpid());
    return browsers.size() == 1 ? browsers[0] : 0;
  }
  // The page's window: the browser's window inside the client's (a sign-in window's browser has one
  // outside), else the one browser's one window wherever it is.
  Window PageWindow(const xtest::XServerProbe& probe) {
    if (const Window inside = PageWindowInside(probe); inside != 0) return inside;
    std::vector<Window> windows = probe.WindowsOf(Browser());
    return windows.size() == 1 ? windows[0] : 0;
  }
  // The page's window inside the client's, over its whole client area, in the topmost window.
  bool PageInside(const xtest::XServerProbe& probe) {
    const Window client = ClientWindow(probe), page = PageWindow(probe);
    return client != 0 && page != 0 && probe.Inside(page, client) &&
           probe.ScreenRect(page) == probe.ScreenRect(client) && ClientOnTop(probe, client);
  }
  // The client's window is over every other, but for the sign-in window, which is kept over it
  // while the sign-in is open: the window of the browser that has none inside the client's.
  bool ClientOnTop(const xtest::XServerProbe& probe, Window client) {
    const auto stack = probe.Stack();
    for (auto top = stack.rbegin(); top != stack.rend(); ++top) {
      if (top->pid == getpid()) return true;
      if (!app_->loginWindow.IsOpen() || !IsSignInBrowser(probe, top->pid, client)) return false;
    }
    return false;
  }
  static bool IsSignInBrowser(const xtest::XServerProbe& probe, long pid, Window client) {
    const std::vector<int> browsers = xtest::BrowserChildren(getpid());
    if (pid == 0 || std::find(browsers.begin(), browsers.end(), pid) == browsers.end()) return false;
    for (Window window : probe.WindowsOf(pid)) {
      if (probe.Inside(window, client)) return false;
    }
    return true;
  }
  // Some frames for the window system to act on what was asked, then the page in its place and its
  // document loaded. The page's window comes into place once its page has painted; the client gives
  // a page 30 s to paint and then gives it up, so the wait lasts until one or the other. On a
  // machine so busy that the browser paints only after that, the page is asked for again as "Try
  // again" does, a few times. The document is asked for only once the page shows: a page given up
  // meanwhile takes the browser the question went to with it.
  ::testing::AssertionResult PageInPlace(const xtest::XServerProbe& probe) {
    auto settle = std::chrono::steady_clock::now() + 1s;
    FrameUntil([&] { return std::chrono::steady_clock::now() > settle; });
    auto gaveUp = [&] { return app_->page->failed && app_->page->failure.find("did not draw") != std::string::npos; };
    for (int attempt = 0; attempt < 3; ++attempt) {
      FrameUntil([&] { return PageInside(probe) || gaveUp(); }, 90s);
      if (PageInside(probe)) {
        if (!FrameUntil([&] { return Eval("document.readyState") == "complete"; })) {
          return ::testing::AssertionFailure() << "the page shows, but its document did not finish loading";
        }
        return ::testing::AssertionSuccess();
      }
      if (!gaveUp()) {
        return ::testing::AssertionFailure() << "the page is not in place; the client "
                                             << (app_->page->Shown() ? "shows it" : "waits for it to paint")
                                             << (app_->page->failed ? ", failed: " + app_->page->failure : "");
      }
      if (!FrameUntil([&] { return app_->page->window == nullptr; }, 30s)) {
        return ::testing::AssertionFailure() << "the client kept the page it gave up";
      }
      std::printf("the client gave the page up (%s); asked for again\n", app_->page->failure.c_str());
      app_->page->failed = false;  // "Try again"
    }
    return ::testing::AssertionFailure() << "the client gave the page up three times: " << app_->page->failure;
  }
  std::string Describe(const xtest::XServerProbe& probe) {
    auto rect = [](const xtest::XServerProbe::Rect& r) {
      return std::to_string(r.x) + "," + std::to_string(r.y) + " " + std::to_string(r.width) + "x" +
             std::to_string(r.height);
    };
    const Window client = ClientWindow(probe), page = PageWindow(probe);
    return "stack " + probe.Describe() + "; client " + std::to_string(client) + " at " +
           rect(probe.ScreenRect(client)) + "; page " + std::to_string(page) + " at " + rect(probe.ScreenRect(page)) +
           (probe.Inside(page, client) ? " inside" : " outside") + "; focus " + std::to_string(probe.Focus());
  }
  // The client with the real launcher page on the test's display, the page loaded.
  void StartApp(testsupport::ClientLogCapture& log) {
    StartAppWithPage(PageBrowser::kOnTheDisplay, &log);
    if (HasFatalFailure()) return;
    app_->settings.display.windowMode = WindowMode::Windowed;
    // A browser's start on a busy machine takes tens of seconds (each of its processes, and the
    // client's under the sanitizers, gets a share of two cores). Its document is waited for once
    // the page shows (PageInPlace): until then the client may give the page up.
    ASSERT_TRUE(FrameUntil([&] { return app_->page->webview != nullptr && Browser() != 0; }, 120s)) << log.Timed();
  }
  // Clicks the first launcher button in view where the user would, and sees the page get it.
  // A page shown again may still be building its buttons: they are waited for.
  void ClickALauncherButton(const xtest::XServerProbe& probe, const std::string& step) {
    json box;
    FrameUntil([&] { return (box = FindALauncherButton()).is_array(); }, 30s);
    ASSERT_TRUE(box.is_array()) << step << ": no launcher button in view";
    platform::WindowRect origin = app_->window.handle.Bounds();
    probe.Click(origin.x + box[0].get<int>(), origin.y + box[1].get<int>());
    EXPECT_TRUE(FrameUntil([&] { return Eval("window.__clicks") == 1; }, 15s)) << step << ": the click missed the page";
  }
  // The middle of the first launcher button in view, ready to count a click; null for none.
  json FindALauncherButton() {
    return Eval(R"((() => {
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
  }

  // Where the control `selector` lies on the screen, scrolled into the middle of the page.
  xtest::XServerProbe::Rect ControlOnScreen(const xtest::XServerProbe& probe, const std::string& selector) {
    json box = Eval("(() => { const e = document.querySelector('" + selector +
                    "'); if (!e) return null;"
                    " e.scrollIntoView({block: 'center'}); const r = e.getBoundingClientRect();"
                    " return [r.left, r.top, r.width, r.height]; })()");
    if (!box.is_array()) return {};
    const xtest::XServerProbe::Rect page = probe.ScreenRect(PageWindow(probe));
    return {page.x + box[0].get<int>(), page.y + box[1].get<int>(), box[2].get<int>(), box[3].get<int>()};
  }
  // Frames for a second: a popup that is about to close has closed by then.
  void SettleASecond() {
    auto settle = std::chrono::steady_clock::now() + 1s;
    FrameUntil([&] { return std::chrono::steady_clock::now() > settle; });
  }
  // The client started with its Settings page showing.
  void StartOnTheSettingsPage(testsupport::ClientLogCapture& log, const xtest::XServerProbe& probe) {
    StartApp(log);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(PageInPlace(probe)) << Describe(probe);
    Eval("document.querySelector('[data-fk=\"nav:settings\"]').click(), true");
    ASSERT_TRUE(
        FrameUntil([&] { return Eval("!!document.querySelector('[data-fk=\"set:/stream/jitter\"]')") == true; }, 20s));
  }
  // A click on the jitter buffer's list opens it and it stays open; a click on its last item picks
  // it. A click on the accent colour's swatch opens the picker, which stays open until Escape.
  void PopupsOpenAndStayOpenWithTheMouse(testsupport::ClientLogCapture& log, const xtest::XServerProbe& probe) {
    StartOnTheSettingsPage(log, probe);
    if (HasFatalFailure()) return;
    ASSERT_EQ(app_->settings.stream.jitter, JitterMode::Adaptive);
    const long browser = Browser();

    const xtest::XServerProbe::Rect list = ControlOnScreen(probe, "[data-fk=\"set:/stream/jitter\"]");
    ASSERT_GT(list.width, 0);
    probe.Click(list.x + list.width / 2, list.y + list.height / 2);
    SettleASecond();
    std::vector<Window> popups = probe.PopupsOf(browser);
    ASSERT_EQ(popups.size(), 1u) << "the list did not stay open; " << Describe(probe);
    // Three items, one under the other: the last is "Smooth".
    const xtest::XServerProbe::Rect items = probe.ScreenRect(popups[0]);
    probe.Click(items.x + items.width / 2, items.y + items.height - items.height / 6);
    EXPECT_TRUE(FrameUntil([&] { return app_->settings.stream.jitter == JitterMode::Smooth; }, 15s))
        << "the item picked with the mouse did not reach the setting";
    EXPECT_TRUE(FrameUntil([&] { return probe.PopupsOf(browser).empty(); }, 30s));

    const xtest::XServerProbe::Rect swatch = ControlOnScreen(probe, "[data-fk=\"set:/ui/accent\"]");
    ASSERT_GT(swatch.width, 0);
    probe.Click(swatch.x + swatch.width / 2, swatch.y + swatch.height / 2);
    SettleASecond();
    EXPECT_EQ(probe.PopupsOf(browser).size(), 1u) << "the colour picker did not stay open; " << Describe(probe);
    // The keyboard is the page's: Escape closes the picker.
    probe.PressKey(XK_Escape);
    EXPECT_TRUE(FrameUntil([&] { return probe.PopupsOf(browser).empty(); }, 30s));
  }

  // Waits for the click's popup to show, then watches it for a second: the same popup must show
  // the whole time (one that opens and closes within the click is caught as well).
  ::testing::AssertionResult PopupOpensAndStays(const xtest::XServerProbe& probe, long browser) {
    std::vector<Window> shown;
    if (!FrameUntil([&] { return (shown = probe.PopupsOf(browser)).size() == 1; }, 15s)) {
      return ::testing::AssertionFailure() << "no popup opened";
    }
    const auto end = std::chrono::steady_clock::now() + 1s;
    std::vector<Window> now = shown;
    FrameUntil([&] { return (now = probe.PopupsOf(browser)) != shown || std::chrono::steady_clock::now() > end; });
    if (now != shown) return ::testing::AssertionFailure() << "the popup closed within a second";
    return ::testing::AssertionSuccess();
  }
  // Gives the keyboard focus to `window` (as the program the user turned to takes it) and waits
  // until the X server says it has it.
  bool FocusGoesTo(const xtest::XServerProbe& probe, Window window) {
    XSetInputFocus(probe.display(), window, RevertToPointerRoot, CurrentTime);
    XSync(probe.display(), False);
    return FrameUntil([&] { return probe.Inside(probe.Focus(), window); }, 15s);
  }
  // The click that brings the client back from another window: the first click on the jitter
  // buffer's list opens it and it stays open, the same for the accent colour's picker; under a
  // window manager, with `afterSignIn`, also the first click after the client's own sign-in window
  // had the focus.
  void TheFirstClickAfterAnotherWindowOpensThePopup(testsupport::ClientLogCapture& log,
                                                    const xtest::XServerProbe& probe, bool afterSignIn = false) {
    StartOnTheSettingsPage(log, probe);
    if (HasFatalFailure()) return;
    const long browser = Browser();
    const bool managed = probe.WindowManagerRuns();
    const Window client = ClientWindow(probe);
    if (managed) {
      // Room beside the client for the sign-in window, which would cover it otherwise.
      probe.RequestMove(client, 0, 0, 720, 760);
      ASSERT_TRUE(FrameUntil([&] { return probe.ScreenRect(client).width == 720 && PageInside(probe); }, 20s))
          << Describe(probe);
      SettleASecond();
    }
    // Another program's window, in the screen's top-left corner, clear of the controls (they are
    // scrolled to the middle of the page).
    xtest::XServerProbe other;
    ASSERT_TRUE(other.Open());
    const Window foreign = XCreateSimpleWindow(other.display(), DefaultRootWindow(other.display()), 0, 0, 160, 90, 0, 0,
                                               WhitePixel(other.display(), DefaultScreen(other.display())));
    XSizeHints placed{};
    placed.flags = USPosition | USSize;
    placed.width = 160;
    placed.height = 90;
    XSetWMNormalHints(other.display(), foreign, &placed);
    XMapRaised(other.display(), foreign);
    XSync(other.display(), False);
    ASSERT_TRUE(FrameUntil([&] { return probe.Viewable(foreign); }, 15s));

    auto clickOn = [&](const std::string& selector) {
      const xtest::XServerProbe::Rect control = ControlOnScreen(probe, selector);
      ASSERT_GT(control.width, 0) << selector;
      probe.Click(control.x + control.width / 2, control.y + control.height / 2);
    };
    // Picks the list's last item ("Smooth") with the mouse, which closes it.
    auto pickTheLastItem = [&] {
      const std::vector<Window> popups = probe.PopupsOf(browser);
      ASSERT_EQ(popups.size(), 1u);
      const xtest::XServerProbe::Rect items = probe.ScreenRect(popups[0]);
      probe.Click(items.x + items.width / 2, items.y + items.height - items.height / 6);
      ASSERT_TRUE(FrameUntil([&] { return probe.PopupsOf(browser).empty(); }, 30s));
    };
    const std::string list = "[data-fk=\"set:/stream/jitter\"]";

    ASSERT_TRUE(FocusGoesTo(probe, foreign));
    clickOn(list);
    if (HasFatalFailure()) return;
    EXPECT_TRUE(PopupOpensAndStays(probe, browser)) << "the list, after another program's window; " << Describe(probe);
    pickTheLastItem();
    if (HasFatalFailure()) return;
    EXPECT_TRUE(FrameUntil([&] { return app_->settings.stream.jitter == JitterMode::Smooth; }, 15s));

    if (managed && afterSignIn) {
      ASSERT_TRUE(app_->loginWindow.Open(&app_->window.handle, "data:text/html,<p>sign in here</p>",
                                         "https://redirect.invalid/", [](const std::string&, const std::string&) {}));
      // The sign-in's browser is held (stopped) from its window's first showing until after the
      // click, when that comes before the page's controller: the controller then comes after the user
      // moved the window and turned back to the client, as on a busy machine, and must neither put
      // the window back nor take the focus.
      struct Held {
        pid_t pid = 0;
        void Continue() {
          if (pid != 0) kill(pid, SIGCONT);
          pid = 0;
        }
        ~Held() { Continue(); }
      } held;
      Window signIn = 0;
      ASSERT_TRUE(FrameUntil(
          [&] {
            for (int pid : xtest::BrowserChildren(getpid())) {
              std::vector<Window> windows = pid != browser ? probe.WindowsOf(pid) : std::vector<Window>{};
              if (windows.size() == 1 && probe.Viewable(windows[0])) {
                signIn = windows[0];
                if (app_->loginWindow.controller == nullptr && kill(pid, SIGSTOP) == 0) held.pid = pid;
              }
            }
            return signIn != 0;
          },
          60s));
      // Beside the client (a window manager may place a window once more as it first maps it, so
      // the move is asked again until the window stays there).
      ASSERT_TRUE(FrameUntil(
          [&] {
            if (probe.ScreenRect(signIn).x < 720) probe.RequestMove(signIn, 740, 0, 520, 600);
            SettleASecond();
            return probe.ScreenRect(signIn).x >= 720;
          },
          30s))
          << Describe(probe);
      ASSERT_TRUE(FocusGoesTo(probe, signIn));
      SettleASecond();
      ASSERT_TRUE(probe.Inside(probe.Focus(), signIn));
      clickOn(list);
      if (HasFatalFailure()) return;
      EXPECT_TRUE(PopupOpensAndStays(probe, browser)) << "the list, after the sign-in window; " << Describe(probe);
      // The sign-in's page comes: once the browser has answered a command sent after the controller's
      // own, and the window manager has had a second to act, the list is still open.
      const std::vector<Window> open = probe.PopupsOf(browser);
      held.Continue();
      ASSERT_TRUE(FrameUntil([&] { return app_->loginWindow.webview != nullptr; }, 60s)) << log.All();
      std::atomic<bool> answered{false};
      app_->loginWindow.webview->CallDevToolsProtocolMethod(
          "Runtime.evaluate", R"({"expression": "1"})",
          [&](platform::WebViewResult, const std::string&) { answered = true; });
      ASSERT_TRUE(FrameUntil([&] { return answered.load(); }, 60s));
      SettleASecond();
      EXPECT_EQ(probe.PopupsOf(browser), open) << "the list closed as the sign-in's page came; " << Describe(probe);
      EXPECT_TRUE(probe.Inside(probe.Focus(), client)) << "the sign-in's page took the focus; " << Describe(probe);
      EXPECT_GE(probe.ScreenRect(signIn).x, 720) << "the sign-in's page put its window back; " << Describe(probe);
      if (HasFailure()) return;
      pickTheLastItem();
      if (HasFatalFailure()) return;
      app_->loginWindow.Close();
    }

    ASSERT_TRUE(FocusGoesTo(probe, foreign));
    clickOn("[data-fk=\"set:/ui/accent\"]");
    if (HasFatalFailure()) return;
    EXPECT_TRUE(PopupOpensAndStays(probe, browser))
        << "the colour picker, after another program's window; " << Describe(probe);
    if (managed) {
      // The click gave the page the keyboard too: Escape closes the picker.
      probe.PressKey(XK_Escape);
      EXPECT_TRUE(FrameUntil([&] { return probe.PopupsOf(browser).empty(); }, 30s));
    }
    XDestroyWindow(other.display(), foreign);
    XSync(other.display(), False);
  }

  // From the client's start until its page is in place, the screen is read every 20 ms (on a
  // connection and thread of its own): no browser window may be viewable outside the client's. A
  // window shown for less than that is caught too: none may be mapped on the root window, taken
  // into a window manager's frame or be managed by a window manager meanwhile.
  void NothingButTheClientsWindowShowsAtStart(testsupport::ClientLogCapture& log, const xtest::XServerProbe& probe) {
    std::atomic<bool> started{false}, done{false};
    std::string seen;   // written by the poller alone until it is joined
    std::string trace;  // the browser windows' moves and maps the poller saw, for a failure's message
    std::thread poller([&] {
      xtest::XServerProbe watcher;
      Display* display = watcher.display();
      const Window root = display != nullptr ? DefaultRootWindow(display) : 0;
      if (display != nullptr) {
        XSelectInput(display, root, SubstructureNotifyMask | PropertyChangeMask);
        XSync(display, False);
      }
      started = true;
      const Atom clientList = display != nullptr ? XInternAtom(display, "_NET_CLIENT_LIST", False) : None;
      auto browsers = [] {
        std::vector<int> pids = xtest::BrowserChildren(getpid());
        return std::set<long>(pids.begin(), pids.end());
      };
      // Each poll reads the events queued as it begins, so that it comes back to look at `done`
      // however fast they come; one more poll after `done` reads those queued by then.
      for (int polls = 0; watcher.Open(); ++polls) {
        const bool last = done;
        for (int queued = XPending(display); queued > 0; --queued) {
          XEvent event;
          XNextEvent(display, &event);
          const std::set<long> pids = browsers();
          if (event.type == ReparentNotify && pids.count(watcher.OwnerOf(event.xreparent.window)) != 0) {
            trace +=
                " " + std::to_string(event.xreparent.window) + " into " + std::to_string(event.xreparent.parent) + ";";
          }
          if (event.type == MapNotify && pids.count(watcher.OwnerOf(event.xmap.window)) != 0) {
            trace += " " + std::to_string(event.xmap.window) + " mapped in " + std::to_string(event.xmap.event) + ";";
          }
          if (event.type == MapNotify && event.xmap.event == root && seen.empty()) {
            for (long pid : pids) {
              if (watcher.OwnerOf(event.xmap.window) == pid) {
                seen = "poll " + std::to_string(polls) + ": browser window " + std::to_string(event.xmap.window) +
                       " mapped on the root window";
              }
            }
          }
          // Taken from the root into another window than the client's: a window manager's frame.
          if (event.type == ReparentNotify && event.xreparent.event == root && seen.empty() &&
              pids.count(watcher.OwnerOf(event.xreparent.window)) != 0 &&
              watcher.OwnerOf(event.xreparent.parent) != getpid()) {
            seen = "poll " + std::to_string(polls) + ": browser window " + std::to_string(event.xreparent.window) +
                   " taken into window " + std::to_string(event.xreparent.parent);
          }
          if (event.type == PropertyNotify && event.xproperty.atom == clientList && seen.empty()) {
            for (Window managed : watcher.ManagedWindows()) {
              if (pids.count(watcher.OwnerOf(managed)) != 0) {
                seen = "poll " + std::to_string(polls) + ": browser window " + std::to_string(managed) +
                       " managed by the window manager";
              }
            }
          }
        }
        const std::vector<Window> clients = watcher.WindowsOf(getpid());
        for (int pid : xtest::BrowserChildren(getpid())) {
          for (Window window : watcher.WindowsOf(pid)) {
            bool inside = false;
            for (Window client : clients) inside = inside || watcher.Inside(window, client);
            const xtest::XServerProbe::Rect r = watcher.ScreenRect(window);
            if (!inside && seen.empty()) {
              seen = "poll " + std::to_string(polls) + ": browser window " + std::to_string(window) + " at " +
                     std::to_string(r.x) + "," + std::to_string(r.y) + " " + std::to_string(r.width) + "x" +
                     std::to_string(r.height) + " outside the client's window";
            }
          }
        }
        if (last) break;
        std::this_thread::sleep_for(20ms);
      }
    });
    struct Join {
      std::atomic<bool>& done;
      std::thread& thread;
      ~Join() {
        done = true;
        thread.join();
      }
    } join{done, poller};
    while (!started) std::this_thread::sleep_for(1ms);
    StartApp(log);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(PageInPlace(probe)) << Describe(probe);
    done = true;
    poller.join();
    poller = std::thread([] {});  // joined again as the scope ends
    EXPECT_EQ(seen, "") << "client window " << ClientWindow(probe) << "; seen:" << trace;
  }

  // The client's area read from the X server every 20 ms (on a connection and thread of its own)
  // from the client's start until its page is in place and has settled: no frame may be lighter
  // than the page itself, where today's code showed the browser's empty white window before its
  // first paint. Before the page shows, the client's window shows its own dark background.
  void NothingLighterThanThePageShowsAtStart(testsupport::ClientLogCapture& log, const xtest::XServerProbe& probe) {
    struct Frame {
      double ms;
      double mean;
    };
    std::atomic<bool> started{false}, done{false};
    std::vector<Frame> frames;  // written by the reader alone until it is joined
    std::string lightest = "(none saved)";  // where the lightest frame was saved, for a failure's message
    double lightestMean = -1;
    const auto start = std::chrono::steady_clock::now();
    std::thread reader([&] {
      xtest::XServerProbe watcher;
      started = true;
      while (!done && watcher.Open()) {
        const std::vector<Window> clients = watcher.WindowsOf(getpid());
        if (clients.size() == 1) {
          const xtest::XServerProbe::Rect area = watcher.ScreenRect(clients[0]);
          const double mean = watcher.MeanBrightness(area.x, area.y, area.width, area.height);
          if (mean >= 0) {
            const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
            frames.push_back({ms, mean});
            // Kept for a failure's message; saving takes a while, so only a frame plainly too light.
            if (mean > 40.0 && mean > lightestMean) {
              lightestMean = mean;
              lightest = (fs::temp_directory_path() / ("quillon-start-lightest-" + std::to_string(getpid()) + ".png"))
                             .string();
              watcher.SavePng(lightest, area.x, area.y, area.width, area.height);
            }
          }
        }
        std::this_thread::sleep_for(20ms);
      }
    });
    struct Join {
      std::atomic<bool>& done;
      std::thread& thread;
      ~Join() {
        done = true;
        if (thread.joinable()) thread.join();
      }
    } join{done, reader};
    while (!started) std::this_thread::sleep_for(1ms);
    StartApp(log);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(PageInPlace(probe)) << Describe(probe);
    SettleASecond();
    done = true;
    reader.join();
    const Window client = ClientWindow(probe);
    const xtest::XServerProbe::Rect area = probe.ScreenRect(client);
    const double page = probe.MeanBrightness(area.x, area.y, area.width, area.height);
    // The page's background, as its style sheet gives it for the dark theme.
    const double background = 0.299 * 0x0b + 0.587 * 0x0e + 0.114 * 0x14;
    ASSERT_GT(page, background) << "the page did not paint";
    ASSERT_GT(frames.size(), 10u);
    std::string light;
    for (const Frame& frame : frames) {
      // A little above the page's own mean for the pixels its text and controls smooth at their edges.
      if (frame.mean > page + 4.0 && light.size() < 2000) {
        light += " " + std::to_string(static_cast<int>(frame.ms)) + " ms: " + std::to_string(frame.mean) + ";";
      }
    }
    std::string all;
    for (const Frame& frame : frames) {
      all += " " + std::to_string(static_cast<int>(frame.ms)) + ":" + std::to_string(static_cast<int>(frame.mean));
    }
    EXPECT_EQ(light, "") << frames.size() << " frames read; the page's mean brightness " << page
                         << ", its background " << background << "; the lightest frame is in " << lightest
                         << "; all frames (ms:mean):" << all;
  }

  // The sign-in window, from its creation until a second after its page has loaded, watched on a
  // connection and thread of the test's own: every change of its class, title (both names) and icon
  // is recorded with the X server's time. When it is first mapped it carries all four already; from
  // then on a value other than the client's may not stand for longer than kWrongForAtMost (a value
  // read only after the next change came is counted as wrong until then: a bound a busy machine's
  // scheduling holds, far below the keeper's give-up and a put at the client's next frame), and
  // where it first shows is where it stays. Before the map nobody sees it.
  void TheSignInWindowIsTheClientsFromItsFirstMap(testsupport::ClientLogCapture& log,
                                                  const xtest::XServerProbe& probe) {
    // ms of the X server's clock: the keeper puts a single change back at once, but with two browsers
    // and sanitized clients on two busy cores its thread was seen to get its turn only 386 ms later.
    constexpr unsigned long kWrongForAtMost = 1000;
    StartApp(log);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(PageInPlace(probe)) << Describe(probe);
    const long launcher = Browser();
    const Window client = ClientWindow(probe);
    const std::string clientClass = probe.ClassOf(client);
    const std::vector<unsigned long> clientIcon = probe.Icon(client);
    ASSERT_FALSE(clientIcon.empty());

    std::atomic<bool> started{false}, done{false};
    // Written by the recorder alone until it is joined.
    std::string wrong;           // the first value that stood too long, or a property missing at the map
    std::string trace;           // every change seen, for a failure's message
    unsigned long longest = 0;   // the longest time a value other than the client's stood
    Window signIn = 0;
    xtest::XServerProbe::Rect firstMapped{};
    std::thread recorder([&] {
      xtest::XServerProbe watcher;
      Display* display = watcher.display();
      if (display == nullptr) {
        started = true;
        return;
      }
      const Window root = DefaultRootWindow(display);
      XSelectInput(display, root, SubstructureNotifyMask);
      XSync(display, False);
      started = true;
      const Atom atoms[] = {XA_WM_CLASS, XA_WM_NAME, XInternAtom(display, "_NET_WM_NAME", False),
                            XInternAtom(display, "_NET_WM_ICON", False)};
      const char* names[] = {"WM_CLASS", "WM_NAME", "_NET_WM_NAME", "_NET_WM_ICON"};
      auto rightNow = [&](Window window, int which) {
        switch (which) {
          case 0: return watcher.ClassOf(window) == clientClass;
          case 3: return watcher.Icon(window) == clientIcon;
          default: {
            Atom type = None;
            int format = 0;
            unsigned long items = 0, after = 0;
            unsigned char* data = nullptr;
            std::string text;
            if (XGetWindowProperty(display, window, atoms[which], 0, 1024, False, AnyPropertyType, &type, &format,
                                   &items, &after, &data) == Success && format == 8 && data != nullptr) {
              text.assign(reinterpret_cast<const char*>(data), items);
            }
            if (data != nullptr) XFree(data);
            return text == PsnLoginWindow::kTitle;
          }
        }
      };
      // Whether a later change of `atom` on `window` waits in the queue (a read's answer comes after
      // every event that happened before it).
      auto changedSince = [&](Window window, Atom atom) {
        struct Want {
          Window window;
          Atom atom;
          bool found;
        } want{window, atom, false};
        XEvent ignored;
        XCheckIfEvent(
            display, &ignored,
            [](Display*, XEvent* event, XPointer arg) -> Bool {
              auto* w = reinterpret_cast<Want*>(arg);
              if (event->type == PropertyNotify && event->xproperty.window == w->window &&
                  event->xproperty.atom == w->atom) {
                w->found = true;
              }
              return False;
            },
            reinterpret_cast<XPointer>(&want));
        return want.found;
      };
      // Per property: since when (server time) a value other than the client's stands; 0 for none.
      unsigned long wrongSince[4] = {0, 0, 0, 0};
      unsigned long lastTime = 0;  // of the latest change seen: the map comes after it
      bool mapped = false;
      std::set<Window> candidates;
      while (!done) {
        if (XPending(display) == 0) {
          std::this_thread::sleep_for(2ms);
          continue;
        }
        XEvent event;
        XNextEvent(display, &event);
        if (event.type == CreateNotify && event.xcreatewindow.parent == root && signIn == 0 &&
            !event.xcreatewindow.override_redirect && event.xcreatewindow.width > 10) {
          XSelectInput(display, event.xcreatewindow.window, PropertyChangeMask | StructureNotifyMask);
          candidates.insert(event.xcreatewindow.window);
          continue;
        }
        if (event.type == MapNotify && event.xmap.window == signIn && !mapped) {
          mapped = true;
          firstMapped = watcher.ScreenRect(signIn);
          for (int which = 0; which < 4; ++which) {
            if (!rightNow(signIn, which) && !changedSince(signIn, atoms[which]) && wrong.empty()) {
              wrong = std::string(names[which]) + " was not the client's when the window was first mapped";
            }
          }
          // A value that stood before the map counts from the map on.
          for (unsigned long& since : wrongSince) {
            if (since != 0) since = std::max(since, lastTime);
          }
          trace += " mapped at " + std::to_string(firstMapped.x) + "," + std::to_string(firstMapped.y) + " " +
                   std::to_string(firstMapped.width) + "x" + std::to_string(firstMapped.height) + ";";
          continue;
        }
        if (event.type != PropertyNotify) continue;
        lastTime = std::max(lastTime, static_cast<unsigned long>(event.xproperty.time));
        const Window window = event.xproperty.window;
        if (signIn == 0 && candidates.count(window) != 0) {
          const long owner = watcher.OwnerOf(window);
          if (owner == 0 || owner == launcher) continue;
          signIn = window;
        }
        if (window != signIn) continue;
        for (int which = 0; which < 4; ++which) {
          if (event.xproperty.atom != atoms[which]) continue;
          const unsigned long at = event.xproperty.time;
          if (wrongSince[which] != 0) {
            const unsigned long stood = at - wrongSince[which];
            if (mapped) longest = std::max(longest, stood);
            if (mapped && stood > kWrongForAtMost && wrong.empty()) {
              wrong = std::string(names[which]) + " stood " + std::to_string(stood) + " ms other than the client's";
            }
            wrongSince[which] = 0;
          }
          const bool right = rightNow(window, which) && !changedSince(window, atoms[which]);
          if (!right) wrongSince[which] = at;
          trace += std::string(" ") + names[which] + (right ? " right" : " other") + " at " + std::to_string(at) + ";";
        }
      }
      // A value other than the client's left standing at the end.
      for (int which = 0; which < 4; ++which) {
        if (signIn != 0 && !rightNow(signIn, which) && wrong.empty()) {
          wrong = std::string(names[which]) + " is not the client's at the end";
        }
      }
    });
    struct Join {
      std::atomic<bool>& done;
      std::thread& thread;
      ~Join() {
        done = true;
        if (thread.joinable()) thread.join();
      }
    } join{done, recorder};
    while (!started) std::this_thread::sleep_for(1ms);

    // A page whose title and address say something else than the client's.
    ASSERT_TRUE(app_->loginWindow.Open(&app_->window.handle,
                                       "data:text/html,<title>auth.example</title><p>sign in here</p>",
                                       "https://redirect.invalid/", [](const std::string&, const std::string&) {}));
    ASSERT_TRUE(FrameUntil([&] { return app_->loginWindow.webview != nullptr; }, 60s)) << log.All();
    ASSERT_TRUE(FrameUntil(
        [&] {
          return uitest::EvalInPage(*app_->loginWindow.webview, "document.title",
                                    [this](const std::function<bool()>& until) { return FrameUntil(until, 30s); }) ==
                 "auth.example";
        },
        60s));
    SettleASecond();
    done = true;
    recorder.join();
    const xtest::XServerProbe::Rect final = probe.ScreenRect(signIn);
    app_->loginWindow.Close();

    ASSERT_NE(signIn, 0u) << "no sign-in window was seen";
    EXPECT_EQ(wrong, "") << "client class " << clientClass << "; seen:" << trace;
    EXPECT_EQ(firstMapped, final) << "first mapped at " << firstMapped.x << "," << firstMapped.y << " "
                                  << firstMapped.width << "x" << firstMapped.height << ", in the end at " << final.x
                                  << "," << final.y << " " << final.width << "x" << final.height;
    std::printf("sign-in window: longest time a value other than the client's stood: %lu ms\n", longest);
  }

  // The sign-in window is a small top-most window owned by the client's: it names the client's
  // window as its owner and asks to be above and off the taskbar, at a size it keeps, from its
  // making; under a window manager a click on the launcher leaves it above the client's window (the
  // frames in the X server's stacking order), and so does the browser's taking the state away. The
  // window manager says so: above, and no resizing or maximising offered. Without a window manager
  // the same properties stand and change nothing.
  void TheSignInWindowStaysAboveTheClients(testsupport::ClientLogCapture& log, const xtest::XServerProbe& probe) {
    StartApp(log);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(PageInPlace(probe)) << Describe(probe);
    const long launcher = Browser();
    const Window client = ClientWindow(probe);
    const bool managed = probe.WindowManagerRuns();
    Display* display = probe.display();
    auto atoms = [&](Window window, const char* property, Atom type) {
      std::vector<unsigned long> out;
      Atom got = None;
      int format = 0;
      unsigned long items = 0, after = 0;
      unsigned char* data = nullptr;
      if (XGetWindowProperty(display, window, XInternAtom(display, property, False), 0, 64, False, type, &got, &format,
                             &items, &after, &data) == Success &&
          got == type && format == 32 && data != nullptr) {
        const auto* values = reinterpret_cast<const unsigned long*>(data);
        out.assign(values, values + items);
      }
      if (data != nullptr) XFree(data);
      return out;
    };
    auto has = [&](const std::vector<unsigned long>& list, const char* name) {
      return std::find(list.begin(), list.end(), XInternAtom(display, name, False)) != list.end();
    };
    auto state = [&](Window window) { return atoms(window, "_NET_WM_STATE", XA_ATOM); };
    // The root's child that holds `window` (a window manager's frame, or the window itself).
    auto topLevel = [&](Window window) {
      Window root = 0, parent = 0, *children = nullptr;
      unsigned int count = 0;
      while (XQueryTree(display, window, &root, &parent, &children, &count) != 0 && parent != root && parent != 0) {
        if (children != nullptr) XFree(children);
        children = nullptr;
        window = parent;
      }
      if (children != nullptr) XFree(children);
      return window;
    };
    // Where the two windows' top-levels lie in the stacking order, bottom to top; -1 for none.
    auto stackedAbove = [&](Window upper, Window lower) {
      const std::vector<xtest::XServerProbe::TopLevel> stack = probe.Stack();
      int up = -1, low = -1;
      for (int i = 0; i < static_cast<int>(stack.size()); ++i) {
        if (stack[i].window == topLevel(upper)) up = i;
        if (stack[i].window == topLevel(lower)) low = i;
      }
      return up >= 0 && low >= 0 && up > low;
    };

    ASSERT_TRUE(app_->loginWindow.Open(&app_->window.handle, "data:text/html,<p>sign in here</p>",
                                       "https://redirect.invalid/", [](const std::string&, const std::string&) {}));
    Window signIn = 0;
    ASSERT_TRUE(FrameUntil(
        [&] {
          for (int pid : xtest::BrowserChildren(getpid())) {
            std::vector<Window> windows = pid != launcher ? probe.WindowsOf(pid) : std::vector<Window>{};
            if (windows.size() == 1 && probe.Viewable(windows[0])) signIn = windows[0];
          }
          return signIn != 0;
        },
        60s))
        << log.All();
    ASSERT_TRUE(FrameUntil([&] { return app_->loginWindow.webview != nullptr; }, 60s)) << log.All();
    SettleASecond();
    const std::vector<unsigned long> owner = atoms(signIn, "WM_TRANSIENT_FOR", XA_WINDOW);
    EXPECT_EQ(owner, std::vector<unsigned long>{client}) << "the sign-in window is not owned by the client's";
    const xtest::XServerProbe::Rect shown = probe.ScreenRect(signIn);
    const std::vector<unsigned long> hints = atoms(signIn, "WM_NORMAL_HINTS", XA_WM_SIZE_HINTS);
    ASSERT_GE(hints.size(), 9u) << "the sign-in window has no size hints";
    EXPECT_EQ((hints[0] & (PMinSize | PMaxSize)), static_cast<unsigned long>(PMinSize | PMaxSize));
    EXPECT_EQ(
        (std::vector<unsigned long>{hints[5], hints[6], hints[7], hints[8]}),
        (std::vector<unsigned long>{static_cast<unsigned long>(shown.width), static_cast<unsigned long>(shown.height),
                                    static_cast<unsigned long>(shown.width), static_cast<unsigned long>(shown.height)}))
        << "the sign-in window's size is not fixed at the size it has";
    EXPECT_TRUE(FrameUntil([&] { return has(state(signIn), "_NET_WM_STATE_ABOVE"); }, 20s))
        << "the sign-in window is not above";
    EXPECT_TRUE(has(state(signIn), "_NET_WM_STATE_SKIP_TASKBAR")) << "the sign-in window is on the taskbar";
    if (!managed) {
      EXPECT_EQ(probe.ScreenRect(signIn), shown);
      app_->loginWindow.Close();
      return;
    }
    const std::vector<unsigned long> allowed = atoms(signIn, "_NET_WM_ALLOWED_ACTIONS", XA_ATOM);
    EXPECT_TRUE(has(allowed, "_NET_WM_ACTION_MOVE") && has(allowed, "_NET_WM_ACTION_CLOSE"));
    // (openbox keeps minimising for every window whatever its hints; it minimises the owner with it.)
    for (const char* action :
         {"_NET_WM_ACTION_RESIZE", "_NET_WM_ACTION_MAXIMIZE_HORZ", "_NET_WM_ACTION_MAXIMIZE_VERT"}) {
      EXPECT_FALSE(has(allowed, action)) << "the window manager offers " << action;
    }
    EXPECT_TRUE(FrameUntil([&] { return stackedAbove(signIn, client); }, 20s)) << Describe(probe);

    // The user turns to the launcher: a click on the client's window beside the sign-in's.
    const xtest::XServerProbe::Rect outer = probe.ScreenRect(client);
    const int x = shown.x - outer.x > 80 ? outer.x + 40 : outer.x + outer.width - 40;
    probe.Click(x, outer.y + outer.height / 2);
    ASSERT_TRUE(FrameUntil([&] { return probe.Inside(probe.Focus(), client); }, 20s))
        << "a click on the client did not give it the keyboard; " << Describe(probe);
    SettleASecond();
    EXPECT_TRUE(stackedAbove(signIn, client))
        << "the click on the launcher buried the sign-in window; " << Describe(probe);
    EXPECT_TRUE(probe.Viewable(signIn));

    // The browser takes the state away (as a program asks a window manager): it is asked back.
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = signIn;
    event.xclient.message_type = XInternAtom(display, "_NET_WM_STATE", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = 0;  // remove
    event.xclient.data.l[1] = static_cast<long>(XInternAtom(display, "_NET_WM_STATE_ABOVE", False));
    event.xclient.data.l[3] = 1;
    XSendEvent(display, DefaultRootWindow(display), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
    XSync(display, False);
    SettleASecond();
    EXPECT_TRUE(FrameUntil([&] { return has(state(signIn), "_NET_WM_STATE_ABOVE"); }, 20s))
        << "the sign-in window was left below others";
    probe.Click(x, outer.y + outer.height / 2);
    SettleASecond();
    EXPECT_TRUE(stackedAbove(signIn, client)) << Describe(probe);
    app_->loginWindow.Close();
  }

  // The no-launcher screen's window while it shows; null otherwise.
  const ImGuiWindow* NoLauncherScreen() {
    const ImGuiWindow* screen = ImGui::FindWindowByName("##nolauncher");
    return app_->page->failed && screen != nullptr && screen->Active ? screen : nullptr;
  }
  // The screen's button `label` has the keyboard's focus, with the focus ring shown.
  bool InKeyboardFocus(const char* label) {
    const ImGuiWindow* screen = NoLauncherScreen();
    const ImGuiContext& g = *ImGui::GetCurrentContext();
    return screen != nullptr && g.NavWindow == screen && !g.NavDisableHighlight &&
           g.NavId == const_cast<ImGuiWindow*>(screen)->GetIDNoKeepAlive(label);
  }
  // Where the button in the keyboard's focus lies on the screen.
  xtest::XServerProbe::Rect FocusedButtonOnScreen() {
    const ImGuiWindow* screen = NoLauncherScreen();
    if (screen == nullptr) return {};
    const ImRect rel = screen->NavRectRel[ImGuiNavLayer_Main];
    const platform::WindowRect origin = app_->window.handle.Bounds();
    const float scale = CurrentUiScale;
    return {origin.x + static_cast<int>((screen->Pos.x + rel.Min.x) * scale),
            origin.y + static_cast<int>((screen->Pos.y + rel.Min.y) * scale), static_cast<int>(rel.GetWidth() * scale),
            static_cast<int>(rel.GetHeight() * scale)};
  }
  // The pixels of the focus ring's colour (each channel within 12) on the screen within a few
  // pixels around `button`: the ring is drawn there when the button has the focus.
  static int RingPixelsAround(const xtest::XServerProbe& probe, const xtest::XServerProbe::Rect& button) {
    const ImVec4 c = ImGui::GetStyle().Colors[ImGuiCol_NavHighlight];
    const int ring[3] = {static_cast<int>(c.x * 255 + 0.5f), static_cast<int>(c.y * 255 + 0.5f),
                         static_cast<int>(c.z * 255 + 0.5f)};
    const int margin = static_cast<int>(8 * CurrentUiScale);
    Display* display = probe.display();
    const int x = std::max(button.x - margin, 0), y = std::max(button.y - margin, 0);
    const int width = std::min(button.x + button.width + margin, DisplayWidth(display, DefaultScreen(display))) - x;
    const int height = std::min(button.y + button.height + margin, DisplayHeight(display, DefaultScreen(display))) - y;
    if (button.width <= 0 || width <= 0 || height <= 0) return 0;
    XImage* image = XGetImage(display, DefaultRootWindow(display), x, y, static_cast<unsigned>(width),
                              static_cast<unsigned>(height), AllPlanes, ZPixmap);
    if (image == nullptr) return 0;
    int count = 0;
    for (int row = 0; row < height; ++row) {
      for (int column = 0; column < width; ++column) {
        const unsigned long pixel = XGetPixel(image, column, row);
        const int got[3] = {static_cast<int>((pixel >> 16) & 0xFF), static_cast<int>((pixel >> 8) & 0xFF),
                            static_cast<int>(pixel & 0xFF)};
        count +=
            std::abs(got[0] - ring[0]) <= 12 && std::abs(got[1] - ring[1]) <= 12 && std::abs(got[2] - ring[2]) <= 12;
      }
    }
    XDestroyImage(image);
    return count;
  }
  // A key pressed as fast as the X server takes it (the press and its release at once, so both
  // may come between two frames), with Shift held around it for `shift`.
  static void Tap(const xtest::XServerProbe& probe, KeySym key, bool shift = false) {
    Display* display = probe.display();
    const KeyCode shiftKey = XKeysymToKeycode(display, XK_Shift_L);
    if (shift) XTestFakeKeyEvent(display, shiftKey, True, CurrentTime);
    probe.PressKey(key);
    if (shift) XTestFakeKeyEvent(display, shiftKey, False, CurrentTime);
    XSync(display, False);
  }
  // On the no-launcher screen, with the keyboard the client's: "Try again" is in focus with its
  // ring shown; Tab moves the ring to the next button (none is left on "Try again") and on round
  // from the last to the first; Shift+Tab moves it back round. Ends with "Try again" in focus.
  void TabRoundTheNoLauncherScreen(const xtest::XServerProbe& probe) {
    EXPECT_TRUE(FrameUntil([&] { return InKeyboardFocus("Try again"); }, 20s)) << "\"Try again\" is not in focus";
    xtest::XServerProbe::Rect tryAgain{};
    EXPECT_TRUE(FrameUntil([&] { return RingPixelsAround(probe, tryAgain = FocusedButtonOnScreen()) > 20; }, 20s))
        << "no focus ring shows around \"Try again\"";

    Tap(probe, XK_Tab);
    EXPECT_TRUE(FrameUntil([&] { return InKeyboardFocus("Open log folder"); }, 20s)) << "Tab did not move the focus";
    xtest::XServerProbe::Rect logFolder{};
    EXPECT_TRUE(FrameUntil(
        [&] {
          return RingPixelsAround(probe, logFolder = FocusedButtonOnScreen()) > 20 &&
                 RingPixelsAround(probe, tryAgain) == 0;
        },
        20s))
        << "the ring did not move from \"Try again\" to \"Open log folder\"";
    Tap(probe, XK_Tab);
    EXPECT_TRUE(FrameUntil([&] { return InKeyboardFocus("Get Chromium"); }, 20s)) << "Tab did not go round";
    Tap(probe, XK_Tab, true);
    EXPECT_TRUE(FrameUntil([&] { return InKeyboardFocus("Open log folder"); }, 20s)) << "Shift+Tab did not go round";
    Tap(probe, XK_Tab, true);
    ASSERT_TRUE(FrameUntil([&] { return InKeyboardFocus("Try again"); }, 20s)) << "Shift+Tab did not move the focus";
  }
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

  // The client asks for 1600 x 900, more than this screen has: shrunk so that with the window
  // manager's frame around it, the whole window is on the screen.
  const xtest::XServerProbe::Rect screen{0, 0, 1280, 800};
  auto framed = [&] {
    for (const auto& top : probe.Stack()) {
      if (probe.Inside(client, top.window)) return probe.ScreenRect(top.window);
    }
    return xtest::XServerProbe::Rect{};
  };
  auto onTheScreen = [&](const xtest::XServerProbe::Rect& r) {
    return r.width > 0 && r.x >= screen.x && r.y >= screen.y && r.x + r.width <= screen.x + screen.width &&
           r.y + r.height <= screen.y + screen.height;
  };
  EXPECT_TRUE(FrameUntil([&] { return onTheScreen(framed()) && PageInside(probe); }, 20s))
      << "framed window at " << framed().x << "," << framed().y << " " << framed().width << "x" << framed().height
      << "; " << Describe(probe);
  EXPECT_FALSE(probe.Icon(client).empty());
  EXPECT_EQ(probe.Icon(page), probe.Icon(client));
  EXPECT_EQ(probe.ClassOf(page), probe.ClassOf(client));

  // The user moves the window and makes it smaller than the screen: the page goes with it.
  const xtest::XServerProbe::Rect started = probe.ScreenRect(client);
  probe.RequestMove(client, 40, 30, 1000, 640);
  ASSERT_TRUE(FrameUntil([&] { return probe.ScreenRect(client).x != started.x && PageInside(probe); }, 20s))
      << Describe(probe);
  const xtest::XServerProbe::Rect placed = probe.ScreenRect(client);

  // Maximised, F11 and F11 again: maximised as before; restored, the window is back in its place.
  probe.RequestMaximized(client, true);
  ASSERT_TRUE(FrameUntil([&] { return probe.Maximized(client); }, 20s)) << Describe(probe);
  SettleASecond();
  const xtest::XServerProbe::Rect maximised = probe.ScreenRect(client);
  app_->ToggleFullscreen();
  EXPECT_TRUE(FrameUntil([&] { return probe.ScreenRect(client) == screen && PageInside(probe); }, 20s))
      << "maximised: " << Describe(probe);
  app_->ToggleFullscreen();
  EXPECT_TRUE(FrameUntil([&] { return probe.ScreenRect(client) == maximised && PageInside(probe); }, 20s))
      << "maximised: " << Describe(probe);
  SettleASecond();
  EXPECT_TRUE(probe.Maximized(client)) << Describe(probe);
  EXPECT_EQ(probe.ScreenRect(client), maximised) << Describe(probe);
  probe.RequestMaximized(client, false);
  EXPECT_TRUE(FrameUntil([&] { return probe.ScreenRect(client) == placed && PageInside(probe); }, 20s))
      << "restored: " << Describe(probe);

  // F11 covers the screen exactly; F11 again gives the window back its place and size.
  for (int round = 1; round <= 3; ++round) {
    app_->ToggleFullscreen();
    EXPECT_TRUE(FrameUntil([&] { return probe.ScreenRect(client) == screen && PageInside(probe); }, 20s))
        << "round " << round << ": " << Describe(probe);
    app_->ToggleFullscreen();
    EXPECT_TRUE(FrameUntil([&] { return probe.ScreenRect(client) == placed && PageInside(probe); }, 20s))
        << "round " << round << ": " << Describe(probe);
  }
  ClickALauncherButton(probe, "after F11");

  // Another program destroys the page's window: no close of the user's, the client stays.
  probe.Destroy(PageWindow(probe));
  ASSERT_TRUE(FrameUntil([&] { return app_->page->failed || !app_->window.running; }, 30s)) << log.All();
  EXPECT_TRUE(app_->window.running) << log.All();
  EXPECT_EQ(log.Count("the page's window was destroyed by another program"), 1) << log.All();
  EXPECT_EQ(log.Count("Launcher UI: the page's window was taken away by another program"), 1) << log.All();
}

// The ways a page goes without the user's close, each after the page showed (or, for the last, as
// soon as its window is made): the client keeps running, logs the cause, shows the no-launcher
// screen with it, and its "Try again" brings the page back.
TEST_F(AppLauncherWindow, OnlyTheUsersCloseEndsTheClientALostPageGivesTheNoLauncherScreen) {
  testsupport::ClientLogCapture log;
  xtest::XServerProbe probe;
  ASSERT_TRUE(probe.Open());
  StartApp(log);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(PageInPlace(probe)) << Describe(probe);

  struct Loss {
    const char* name;
    std::function<void()> act;
    const char* logLine;
    const char* screenText;
  } losses[] = {
      {"browser killed", [&] { kill(static_cast<pid_t>(Browser()), SIGKILL); },
       "Launcher UI: the browser ended (killed by signal 9", "ended (killed by signal 9"},
      {"window's client killed",
       [&] {
         XKillClient(probe.display(), PageWindow(probe));
         XSync(probe.display(), False);
       },
       "Launcher UI: the ", "."},
      {"window destroyed", [&] { probe.Destroy(PageWindow(probe)); },
       "Launcher UI: the page's window was taken away by another program", "took it away"},
      {"window taken to the root",
       [&] {
         XReparentWindow(probe.display(), PageWindow(probe), DefaultRootWindow(probe.display()), 0, 0);
         XSync(probe.display(), False);
       },
       "Launcher UI: the page's window was taken away by another program", "took it away"},
      // A browser asked to quit closes its windows and quits cleanly: still not the user's close.
      {"browser sent SIGTERM", [&] { kill(static_cast<pid_t>(Browser()), SIGTERM); }, "Launcher UI: the browser ended",
       "ended"},
  };
  for (const Loss& loss : losses) {
    SCOPED_TRACE(loss.name);
    const int logged = log.Count(loss.logLine);
    loss.act();
    ASSERT_TRUE(FrameUntil([&] { return app_->page->failed || !app_->window.running; }, 30s)) << log.All();
    EXPECT_TRUE(app_->window.running) << log.All();
    EXPECT_EQ(log.Count("Quillon ends"), 0) << log.All();
    EXPECT_EQ(log.Count(loss.logLine), logged + 1) << log.All();
    EXPECT_NE(app_->page->failure.find(loss.screenText), std::string::npos) << app_->page->failure;
    // The no-launcher screen's frames go on; its "Try again" clears the flag, as the button does.
    ASSERT_TRUE(FrameUntil([&] { return app_->page->window == nullptr; }, 10s));
    app_->page->failed = false;
    ASSERT_TRUE(FrameUntil([&] { return app_->page->webview != nullptr && Browser() != 0; })) << log.All();
    ASSERT_TRUE(PageInPlace(probe)) << Describe(probe);
  }

  // Destroyed as soon as it is made, before the page has painted in it.
  app_->page->Destroy();
  ASSERT_TRUE(FrameUntil([&] { return Browser() != 0 && PageWindow(probe) != 0; }, 60s)) << log.All();
  probe.Destroy(PageWindow(probe));
  ASSERT_TRUE(FrameUntil([&] { return app_->page->failed || !app_->window.running; }, 60s)) << log.All();
  EXPECT_TRUE(app_->window.running) << log.All();
  EXPECT_NE(app_->page->failure.find("took it away"), std::string::npos) << app_->page->failure;
}

// The processes below `browser` (its helpers and theirs) whose command line has `type`
// ("--type=renderer", "--type=gpu-process").
std::vector<pid_t> BrowserHelpers(pid_t browser, const std::string& type) {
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

// A browser stopped (SIGSTOP) freezes its page only: the client's frames go on while it sends the
// page more than the pipe holds, nothing is told as ended, and after SIGCONT the page works again;
// the same for the page's renderer alone. The client's close with its browser stopped ends it.
TEST_F(AppLauncherWindow, AStoppedBrowserOrRendererFreezesOnlyThePage) {
  testsupport::ClientLogCapture log;
  xtest::XServerProbe probe;
  ASSERT_TRUE(probe.Open());
  StartApp(log);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(PageInPlace(probe)) << Describe(probe);
  const pid_t browser = static_cast<pid_t>(Browser());
  const std::vector<pid_t> renderers = BrowserHelpers(browser, "--type=renderer");
  ASSERT_FALSE(renderers.empty());

  // A stopped process that keeps the client stuck is let go after `bound`, and the case fails; it
  // is let go at once when `over` holds (the step that must not wait for it is past).
  struct Stopped {
    std::vector<pid_t> pids;
    std::atomic<bool> done{false}, stuck{false};
    std::thread watchdog;
    explicit Stopped(std::vector<pid_t> stopped, std::chrono::seconds bound = 60s,
                     std::function<bool()> over = [] { return false; })
        : pids(std::move(stopped)) {
      for (pid_t pid : pids) kill(pid, SIGSTOP);
      watchdog = std::thread([this, bound, over = std::move(over)] {
        bool released = false;
        for (const auto end = std::chrono::steady_clock::now() + bound; !done && !released;) {
          released = over();
          if (!released && std::chrono::steady_clock::now() >= end) break;
          std::this_thread::sleep_for(10ms);
        }
        if (!done && !released) stuck = true;
        Continue();
      });
    }
    void Continue() {
      for (pid_t pid : pids) kill(pid, SIGCONT);
    }
    ~Stopped() {
      done = true;
      watchdog.join();
    }
  };
  for (const auto& [name, pids] : {std::pair<const char*, std::vector<pid_t>>{"browser", {browser}},
                                   std::pair<const char*, std::vector<pid_t>>{"renderer", renderers}}) {
    SCOPED_TRACE(name);
    {
      Stopped stopped(pids);
      // Many times what the pipe to the browser holds (the whole state is a few kilobytes).
      for (int push = 0; push < 400; ++push) app_->PushWebState(true);
      const auto until = std::chrono::steady_clock::now() + 3s;
      EXPECT_TRUE(FrameUntil([&] { return app_->page->failed || std::chrono::steady_clock::now() > until; }));
      EXPECT_FALSE(stopped.stuck) << "the client waited for the stopped " << name;
      EXPECT_FALSE(app_->page->failed) << app_->page->failure;
      EXPECT_TRUE(app_->window.running);
      stopped.done = true;
      stopped.Continue();
    }
    ClickALauncherButton(probe, std::string("after SIGCONT of the ") + name);
  }
  EXPECT_EQ(log.Count("Launcher UI: the browser ended"), 0) << log.All();

  // Stopped again, the client's own close ends it, with the browser. The end waits for no answer of
  // the stopped browser: its closing of the pages ends, within a busy machine's bound. The browser
  // is let go once the pages are closed: the rest of the end is the software GPU's teardown, which
  // on a busy machine takes longer under the sanitizers than any bound on the browser should allow.
  {
    Stopped stopped({browser}, 240s, [&] { return log.Count("Shutdown: settings") > 0; });
    for (int push = 0; push < 400; ++push) app_->PushWebState(true);
    probe.RequestClose(ClientWindow(probe));
    EXPECT_TRUE(FrameUntil([&] { return !app_->window.running; }, 30s)) << log.All();
    app_->Shutdown();
    const double closingThePages = log.SecondsBetween("Shutdown: pages", "Shutdown: settings");
    EXPECT_GE(closingThePages, 0) << log.Timed();
    EXPECT_LT(closingThePages, 60) << "the client's end waited for the stopped browser\n" << log.Timed();
    EXPECT_FALSE(stopped.stuck) << "the client's end waited for the stopped browser\n" << log.Timed();
    stopped.done = true;
  }
  EXPECT_TRUE(xtest::BrowserChildren(getpid()).empty());
}

// A killed GPU process is started again by the browser and the page goes on; a killed renderer
// gives the no-launcher screen rather than the browser's own error page, and "Try again" brings
// the page back.
TEST_F(AppLauncherWindow, AKilledRendererGivesTheNoLauncherScreenAKilledGpuProcessIsStartedAgain) {
  testsupport::ClientLogCapture log;
  xtest::XServerProbe probe;
  ASSERT_TRUE(probe.Open());
  StartApp(log);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(PageInPlace(probe)) << Describe(probe);
  const pid_t browser = static_cast<pid_t>(Browser());

  const std::vector<pid_t> gpu = BrowserHelpers(browser, "--type=gpu-process");
  if (!gpu.empty()) {
    kill(gpu[0], SIGKILL);
    EXPECT_TRUE(FrameUntil(
        [&] {
          const std::vector<pid_t> now = BrowserHelpers(browser, "--type=gpu-process");
          return !now.empty() && now[0] != gpu[0];
        },
        30s));
    EXPECT_FALSE(app_->page->failed) << app_->page->failure;
    ClickALauncherButton(probe, "after the GPU process was killed");
  }

  for (pid_t renderer : BrowserHelpers(browser, "--type=renderer")) kill(renderer, SIGKILL);
  ASSERT_TRUE(FrameUntil([&] { return app_->page->failed || !app_->window.running; }, 30s)) << log.All();
  EXPECT_TRUE(app_->window.running);
  EXPECT_EQ(log.Count("Launcher UI: the page's renderer process ended"), 1) << log.All();
  EXPECT_NE(app_->page->failure.find("crashed or was killed"), std::string::npos) << app_->page->failure;
  ASSERT_TRUE(FrameUntil([&] { return app_->page->window == nullptr; }, 10s));
  EXPECT_TRUE(xtest::BrowserChildren(getpid()).empty()) << "the browser of the crashed page was left running";
  app_->page->failed = false;  // "Try again"
  ASSERT_TRUE(FrameUntil([&] { return app_->page->webview != nullptr && Browser() != 0; })) << log.All();
  ASSERT_TRUE(PageInPlace(probe)) << Describe(probe);
  ClickALauncherButton(probe, "after Try again");
}

// The launcher's and the sign-in window's browsers killed one at a time and both at once: each
// screen tells its own loss, the sign-in ends with its result once, and the client's end waits for
// nothing left behind.
TEST_F(AppLauncherWindow, TheTwoBrowsersKilledCrosswiseEachTellTheirOwnLoss) {
  testsupport::ClientLogCapture log;
  xtest::XServerProbe probe;
  ASSERT_TRUE(probe.Open());
  StartApp(log);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(PageInPlace(probe)) << Describe(probe);
  std::vector<std::string> results;
  auto openSignIn = [&] {
    const long launcher = Browser();
    EXPECT_TRUE(app_->loginWindow.Open(
        &app_->window.handle, "data:text/html,<title>sign in</title>", "https://redirect.invalid/",
        [&](const std::string&, const std::string& error) { results.push_back(error); }));
    EXPECT_TRUE(FrameUntil([&] { return app_->loginWindow.webview != nullptr; }, 60s)) << log.All();
    pid_t signIn = 0;
    for (int pid : xtest::BrowserChildren(getpid())) {
      if (pid != launcher) signIn = pid;
    }
    return std::pair<pid_t, pid_t>{static_cast<pid_t>(launcher), signIn};
  };
  auto tryAgain = [&] {
    ASSERT_TRUE(FrameUntil([&] { return app_->page->window == nullptr; }, 10s));
    app_->page->failed = false;
    ASSERT_TRUE(FrameUntil([&] { return app_->page->webview != nullptr; })) << log.All();
    ASSERT_TRUE(PageInPlace(probe)) << Describe(probe);
  };
  const auto settled = [&](std::chrono::seconds span) {
    const auto until = std::chrono::steady_clock::now() + span;
    FrameUntil([&] { return std::chrono::steady_clock::now() > until; });
  };

  {
    SCOPED_TRACE("the sign-in's browser killed");
    auto [launcher, signIn] = openSignIn();
    ASSERT_NE(signIn, 0);
    kill(signIn, SIGKILL);
    ASSERT_TRUE(FrameUntil([&] { return !results.empty(); }, 30s)) << log.All();
    settled(3s);
    EXPECT_EQ(results, std::vector<std::string>{PsnLoginWindow::kBrowserEnded});
    EXPECT_FALSE(app_->page->failed) << app_->page->failure;
    EXPECT_EQ(Browser(), launcher);
  }
  {
    SCOPED_TRACE("the launcher's browser killed");
    results.clear();
    auto [launcher, signIn] = openSignIn();
    ASSERT_NE(signIn, 0);
    kill(launcher, SIGKILL);
    ASSERT_TRUE(FrameUntil([&] { return app_->page->failed; }, 30s)) << log.All();
    settled(3s);
    EXPECT_NE(app_->page->failure.find("killed by signal 9"), std::string::npos) << app_->page->failure;
    EXPECT_TRUE(app_->loginWindow.IsOpen());
    EXPECT_TRUE(results.empty());
    tryAgain();
    if (HasFatalFailure()) return;
    EXPECT_TRUE(app_->loginWindow.IsOpen());
    app_->loginWindow.Close();
  }
  {
    SCOPED_TRACE("both killed at once");
    results.clear();
    auto [launcher, signIn] = openSignIn();
    ASSERT_NE(signIn, 0);
    kill(launcher, SIGKILL);
    kill(signIn, SIGKILL);
    ASSERT_TRUE(FrameUntil([&] { return app_->page->failed && !results.empty(); }, 30s)) << log.All();
    settled(3s);
    EXPECT_EQ(results, std::vector<std::string>{PsnLoginWindow::kBrowserEnded});
    EXPECT_NE(app_->page->failure.find("killed by signal 9"), std::string::npos) << app_->page->failure;
    EXPECT_TRUE(app_->window.running);
  }
  // The end waits for no killed browser's answer (which never comes): its closing of the pages
  // ends, and soon. The bound is a busy machine's, where that step takes seconds; a wait for the
  // dead would not end at all. The bound is on that step alone: the rest of the end is the software
  // GPU's, which tears down its compiled shaders under the sanitizers' allocator, and on a busy
  // machine takes longer than any bound on the browsers should allow.
  app_->Shutdown();
  const double closingThePages = log.SecondsBetween("Shutdown: pages", "Shutdown: settings");
  EXPECT_GE(closingThePages, 0) << log.Timed();
  EXPECT_LT(closingThePages, 60) << log.Timed();
  EXPECT_TRUE(xtest::BrowserChildren(getpid()).empty());
}

// The page closed and opened again while its browser is still starting (F1 pressed over and over,
// "Try again" at once): never two browsers at once (the second one on the profile folder would hand
// its page to the first and end), and the page that is kept comes.
TEST_F(AppLauncherWindow, APageOpenedAgainWhileItsBrowserStartsWaitsForThatBrowserToEnd) {
  testsupport::ClientLogCapture log;
  xtest::XServerProbe probe;
  ASSERT_TRUE(probe.Open());
  app_ = std::make_unique<App>();
  ASSERT_TRUE(InitApp(&log));
  unsetenv("VK_INSTANCE_LAYERS");
  platform::WebViewRuntime desktop;
  desktop.extraArgs = {"--test-type"};
  app_->page = std::make_unique<WebUi>(desktop);
  app_->uiFolder = fs::path(QUILLON_SOURCE_DIR) / "ui";
  std::size_t most = 0;
  auto count = [&] {
    most = std::max(most, xtest::BrowserChildren(getpid()).size());
    return false;
  };
  for (int round = 0; round < 4; ++round) {
    ASSERT_TRUE(FrameUntil([&] { return count() || app_->page->window != nullptr; }, 30s)) << log.All();
    ASSERT_EQ(app_->page->webview, nullptr) << "the browser answered before the page could be closed";
    app_->page->Destroy();
  }
  ASSERT_TRUE(FrameUntil([&] { return count() || app_->page->webview != nullptr || app_->page->failed; }, 90s))
      << log.All();
  EXPECT_FALSE(app_->page->failed) << app_->page->failure;
  EXPECT_TRUE(PageInPlace(probe)) << Describe(probe);
  FrameUntil([&] { return count(); }, 2s);
  EXPECT_EQ(most, 1u) << "browsers at once";
  EXPECT_EQ(xtest::BrowserChildren(getpid()).size(), 1u);
}

// A browser that has not answered yet is waited for, not polled in a busy loop; killed before the
// page exists, the no-launcher screen says it ended rather than that it is missing.
TEST_F(AppLauncherWindow, ABrowserThatDoesNotAnswerIsWaitedForAndItsEndIsToldTrue) {
  testsupport::ClientLogCapture log;
  StartAppWithPage(PageBrowser::kOnTheDisplay, &log);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(FrameUntil([&] { return Browser() != 0; })) << log.All();
  const pid_t browser = static_cast<pid_t>(Browser());
  kill(browser, SIGSTOP);
  ASSERT_EQ(app_->page->webview, nullptr) << "the browser answered before it could be stopped";

  auto cpuSeconds = [] {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
  };
  const double cpuBefore = cpuSeconds();
  const auto wallBefore = std::chrono::steady_clock::now();
  FrameUntil([&] { return std::chrono::steady_clock::now() - wallBefore > 4s; });
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallBefore).count();
  const double cpu = cpuSeconds() - cpuBefore;
  // Frames drawn as fast as the display takes them cost about 40 % of a core here (a whole one on a
  // real display); frames at the launcher's idle pace about 12 %.
  EXPECT_LT(cpu, 0.25 * wall) << cpu << " s of processor time in " << wall << " s";

  kill(browser, SIGKILL);
  ASSERT_TRUE(FrameUntil([&] { return app_->page->failed || !app_->window.running; }, 30s)) << log.All();
  EXPECT_TRUE(app_->window.running);
  EXPECT_NE(app_->page->failure.find("ended"), std::string::npos) << app_->page->failure;
}

// A page that never paints (its script never lets go): while its window waits out of sight the
// client's window says the launcher is starting, and at the limit the page stays hidden (no white
// window) and the no-launcher screen says it did not draw, with "Try again".
TEST_F(AppLauncherWindow, APageThatNeverPaintsIsToldLoadingThenGivesTheNoLauncherScreen) {
  testsupport::ClientLogCapture log;
  xtest::XServerProbe probe;
  ASSERT_TRUE(probe.Open());
  const fs::path ui = home_ / "ui-never-paints";
  fs::create_directories(ui);
  std::ofstream(ui / "index.html") << "<!doctype html><html><head><script>for (;;) {}</script></head>"
                                      "<body style='background:#fff'>never</body></html>";
  StartAppWithPage(PageBrowser::kOnTheDisplay, &log);
  if (HasFatalFailure()) return;
  app_->uiFolder = ui;
  ASSERT_TRUE(FrameUntil([&] { return app_->page->webview != nullptr && Browser() != 0; })) << log.All();
  SettleASecond();
  EXPECT_FALSE(app_->page->Shown());
  const ImGuiWindow* waiting = ImGui::FindWindowByName("##pagewaiting");
  EXPECT_TRUE(waiting != nullptr && waiting->Active) << "no loading text while the page has not painted";

  ASSERT_TRUE(FrameUntil([&] { return app_->page->failed || !app_->window.running; }, 90s)) << log.All();
  EXPECT_TRUE(app_->window.running);
  EXPECT_NE(app_->page->failure.find("did not draw"), std::string::npos) << app_->page->failure;
  EXPECT_EQ(log.Count("Launcher UI: the page did not draw"), 1) << log.All();
  ASSERT_TRUE(FrameUntil([&] { return app_->page->window == nullptr; }, 10s));
  SettleASecond();
  const ImGuiWindow* screen = ImGui::FindWindowByName("##nolauncher");
  EXPECT_TRUE(screen != nullptr && screen->Active);
  const xtest::XServerProbe::Rect area = probe.ScreenRect(ClientWindow(probe));
  EXPECT_LT(probe.MeanBrightness(area.x, area.y, area.width, area.height), 40.0) << "a white page shows";
}

// The no-launcher screen with the keyboard alone, the browser missing at the start (the client's
// window given the keyboard, as the user's click gives it): Tab and Shift+Tab move the focus ring
// round its buttons, and Enter, Space and the keypad's Enter each press "Try again"; Enter held
// presses it once.
TEST_F(AppLauncherWindow, TheNoLauncherScreenWorksFromTheKeyboardWhenTheBrowserIsMissing) {
  testsupport::ClientLogCapture log;
  xtest::XServerProbe probe;
  ASSERT_TRUE(probe.Open());
  app_ = std::make_unique<App>();
  ASSERT_TRUE(InitApp(&log));
  unsetenv("VK_INSTANCE_LAYERS");
  platform::WebViewRuntime missing;
  missing.browserPath = (home_ / "no-such-browser").string();
  app_->page = std::make_unique<WebUi>(missing);
  app_->uiFolder = fs::path(QUILLON_SOURCE_DIR) / "ui";
  ASSERT_TRUE(FrameUntil([&] { return NoLauncherScreen() != nullptr && ClientWindow(probe) != 0; }, 30s)) << log.All();
  XSetInputFocus(probe.display(), ClientWindow(probe), RevertToParent, CurrentTime);
  XSync(probe.display(), False);

  TabRoundTheNoLauncherScreen(probe);
  if (HasFatalFailure()) return;
  // Each press starts the page again, which fails again at once.
  auto tries = [&] { return log.Count("Launcher UI: WebView2 runtime not installed"); };
  for (KeySym key : {XK_Return, XK_space, XK_KP_Enter}) {
    const int before = tries();
    Tap(probe, key);
    EXPECT_TRUE(FrameUntil([&] { return tries() > before; }, 20s))
        << XKeysymToString(key) << " did not press \"Try again\"\n"
        << log.All();
    ASSERT_TRUE(FrameUntil([&] { return InKeyboardFocus("Try again"); }, 20s)) << log.All();
  }
  // Enter held down past the system's repeat delay presses "Try again" once, not once a repeat,
  // though the screen comes back, still in focus, while the key is down.
  XKeyboardState keyboard{};
  XGetKeyboardControl(probe.display(), &keyboard);
  ASSERT_EQ(keyboard.global_auto_repeat, AutoRepeatModeOn) << "the X server repeats no key held";
  const int before = tries();
  const KeyCode enter = XKeysymToKeycode(probe.display(), XK_Return);
  XTestFakeKeyEvent(probe.display(), enter, True, CurrentTime);
  XSync(probe.display(), False);
  const auto heldUntil = std::chrono::steady_clock::now() + 3s;
  FrameUntil([&] { return std::chrono::steady_clock::now() > heldUntil; }, 20s);
  XTestFakeKeyEvent(probe.display(), enter, False, CurrentTime);
  XSync(probe.display(), False);
  ASSERT_TRUE(FrameUntil([&] { return InKeyboardFocus("Try again"); }, 20s)) << log.All();
  EXPECT_EQ(tries(), before + 1) << "Enter held pressed \"Try again\" " << tries() - before << " times";
  app_->Shutdown();
}

// The browser killed while its page had the keyboard: on the no-launcher screen that follows the
// keys are the client's without a click, Tab moves the focus ring round the buttons and Enter on
// "Try again" brings the page back.
TEST_F(AppLauncherWindow, TheNoLauncherScreenWorksFromTheKeyboardAfterThePageWithTheKeyboardWent) {
  testsupport::ClientLogCapture log;
  xtest::XServerProbe probe;
  ASSERT_TRUE(probe.Open());
  StartApp(log);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(PageInPlace(probe)) << Describe(probe);
  ClickALauncherButton(probe, "before the browser is killed");
  ASSERT_TRUE(FrameUntil([&] { return probe.Inside(probe.Focus(), PageWindow(probe)); }, 20s))
      << "the click did not give the page the keyboard";
  kill(static_cast<pid_t>(Browser()), SIGKILL);
  ASSERT_TRUE(FrameUntil([&] { return NoLauncherScreen() != nullptr && app_->page->window == nullptr; }, 30s))
      << log.All();

  TabRoundTheNoLauncherScreen(probe);
  if (HasFatalFailure()) return;
  Tap(probe, XK_Return);
  EXPECT_TRUE(FrameUntil([&] { return !app_->page->failed && app_->page->webview != nullptr; }, 60s))
      << "Enter did not press \"Try again\"\n"
      << log.All();
  EXPECT_TRUE(PageInPlace(probe)) << Describe(probe);
  app_->Shutdown();
}

// Keys that reach the client's window while the launcher's page shows (no screen of the client's
// own is drawn then) are not kept for the next one: Enter tapped there does not press "Try again"
// on the no-launcher screen that shows once the page's browser has gone, and Enter tapped on that
// screen does.
TEST_F(AppLauncherWindow, KeysTappedWhileThePageShowsAreNotPlayedIntoTheNoLauncherScreen) {
  testsupport::ClientLogCapture log;
  xtest::XServerProbe probe;
  ASSERT_TRUE(probe.Open());
  StartApp(log);
  if (HasFatalFailure()) return;
  // The keys go to the client's window itself: it has the keyboard, as when the window manager has
  // just given it and the client has not yet passed it on to the page, and the pointer is beside
  // it, not over the page's window inside it (X gives the keys to the window under the pointer
  // there).
  app_->window.handle.SetBounds({200, 150, 960, 600});
  ASSERT_TRUE(PageInPlace(probe)) << Describe(probe);
  Display* display = probe.display();
  XTestFakeMotionEvent(display, -1, 20, 20, CurrentTime);
  // The client's own event path, with a count of the releases that reached its window.
  int releases = 0;
  app_->window.handle.SetEventObserver([&](const SDL_Event& event) {
    if (event.type == SDL_KEYUP) ++releases;
    app_->overlay.ProcessEvent(event);
  });
  // One after the other: a press that comes with the release before it reads as the key repeated.
  for (int tap = 0; tap < 3; ++tap) {
    XSetInputFocus(display, ClientWindow(probe), RevertToParent, CurrentTime);
    Tap(probe, XK_Return);
    ASSERT_TRUE(FrameUntil([&] { return releases > tap; }, 30s)) << "tap " << tap << " did not reach the client";
  }
  ASSERT_FALSE(app_->page->failed);

  const int starts = log.Count("Launcher UI started");
  kill(static_cast<pid_t>(Browser()), SIGKILL);
  ASSERT_TRUE(FrameUntil([&] { return log.Count("Launcher UI: the browser ended") == 1; }, 30s)) << log.All();
  // Each tap that waited would reach a frame of its own: a few dozen frames of the screen see them
  // all.
  auto pressed = [&] { return !app_->page->failed || log.Count("Launcher UI started") > starts; };
  int frames = 0;
  FrameUntil([&] { return pressed() || ++frames > 40; }, 120s);
  ASSERT_FALSE(pressed()) << "Enter tapped while the page showed pressed \"Try again\"\n" << log.All();
  ASSERT_TRUE(FrameUntil([&] { return InKeyboardFocus("Try again"); }, 20s)) << log.All();
  Tap(probe, XK_Return);
  EXPECT_TRUE(FrameUntil([&] { return !app_->page->failed && app_->page->webview != nullptr; }, 60s))
      << "Enter did not press \"Try again\"\n"
      << log.All();
  app_->Shutdown();
}

// F1 in a stream: the client says at once that the menu is opening, before its page has painted;
// F1 again meanwhile cancels the opening, as it closes an open menu.
TEST_F(AppLauncherWindow, TheMenuSaysItIsOpeningAndASecondF1CancelsIt) {
  testsupport::ClientLogCapture log;
  xtest::XServerProbe probe;
  ASSERT_TRUE(probe.Open());
  StartAppWithPage(PageBrowser::kOnTheDisplay, &log, [](App& app) { app.benchMode = 0; });
  if (HasFatalFailure()) return;
  app_->settings.ui.streamMenu = "full";
  ASSERT_TRUE(FrameUntil([&] { return app_->heldPicture && ClientWindow(probe) != 0; })) << log.All();
  XSetInputFocus(probe.display(), ClientWindow(probe), RevertToParent, CurrentTime);
  XSync(probe.display(), False);
  SettleASecond();

  probe.PressKey(XK_F1);
  ASSERT_TRUE(FrameUntil([&] { return app_->streamMenuOpen; }, 20s)) << log.All();
  // The page exists (and would take the keyboard) but has not painted yet.
  ASSERT_TRUE(FrameUntil([&] { return app_->page->webview != nullptr; }, 30s)) << log.All();
  ASSERT_FALSE(app_->page->Shown()) << "the menu's page painted before the test could look";
  const ImGuiWindow* waiting = ImGui::FindWindowByName("##pagewaiting");
  EXPECT_TRUE(waiting != nullptr && waiting->Active) << "nothing says the menu is opening";

  probe.PressKey(XK_F1);
  EXPECT_TRUE(FrameUntil([&] { return !app_->streamMenuOpen && app_->page->window == nullptr; }, 20s))
      << "the second F1 was lost\n"
      << log.All();
  // Long enough for the page to have painted had it been left: no menu comes.
  const auto until = std::chrono::steady_clock::now() + 5s;
  FrameUntil([&] { return app_->streamMenuOpen || std::chrono::steady_clock::now() > until; });
  EXPECT_FALSE(app_->streamMenuOpen);
  EXPECT_EQ(app_->page->window, nullptr);
  waiting = ImGui::FindWindowByName("##pagewaiting");
  EXPECT_FALSE(waiting != nullptr && waiting->Active);
}

TEST_F(AppLauncherWindow, ListsAndTheColourPickerOpenWithTheMouseWithoutAWindowManager) {
  testsupport::ClientLogCapture log;
  xtest::XServerProbe probe;
  ASSERT_TRUE(probe.Open());
  PopupsOpenAndStayOpenWithTheMouse(log, probe);
}

TEST_F(AppLauncherWindow, ListsAndTheColourPickerOpenWithTheMouseUnderAWindowManager) {
  xtest::WindowManager manager;
  ASSERT_TRUE(manager.Running()) << "openbox did not start (scripts/install-deps.sh installs it)";
  testsupport::ClientLogCapture log;
  xtest::XServerProbe probe;
  ASSERT_TRUE(probe.Open());
  PopupsOpenAndStayOpenWithTheMouse(log, probe);
}

TEST_F(AppLauncherWindow, TheFirstClickAfterAnotherWindowOpensTheListWithoutAWindowManager) {
  testsupport::ClientLogCapture log;
  xtest::XServerProbe probe;
  ASSERT_TRUE(probe.Open());
  TheFirstClickAfterAnotherWindowOpensThePopup(log, probe);
}

TEST_F(AppLauncherWindow, TheFirstClickAfterAnotherWindowOpensTheListUnderAWindowManager) {
  xtest::WindowManager manager;
  ASSERT_TRUE(manager.Running()) << "openbox did not start (scripts/install-deps.sh installs it)";
  testsupport::ClientLogCapture log;
  xtest::XServerProbe probe;
  ASSERT_TRUE(probe.Open());
  TheFirstClickAfterAnotherWindowOpensThePopup(log, probe);
}

TEST_F(AppLauncherWindow, TheFirstClickAfterTheSignInWindowOpensTheListUnderAWindowManager) {
  xtest::WindowManager manager;
  ASSERT_TRUE(manager.Running()) << "openbox did not start (scripts/install-deps.sh installs it)";
  testsupport::ClientLogCapture log;
  xtest::XServerProbe probe;
  ASSERT_TRUE(probe.Open());
  TheFirstClickAfterAnotherWindowOpensThePopup(log, probe, true);
}

TEST_F(AppLauncherWindow, TheSignInWindowIsTheClientsFromItsFirstMapWithoutAWindowManager) {
  testsupport::ClientLogCapture log;
  xtest::XServerProbe probe;
  ASSERT_TRUE(probe.Open());
  TheSignInWindowIsTheClientsFromItsFirstMap(log, probe);
}

TEST_F(AppLauncherWindow, TheSignInWindowIsTheClientsFromItsFirstMapUnderAWindowManager) {
  xtest::WindowManager manager;
  ASSERT_TRUE(manager.Running()) << "openbox did not start (scripts/install-deps.sh installs it)";
  testsupport::ClientLogCapture log;
  xtest::XServerProbe probe;
  ASSERT_TRUE(probe.Open());
  TheSignInWindowIsTheClientsFromItsFirstMap(log, probe);
}

TEST_F(AppLauncherWindow, TheSignInWindowIsOwnedAboveTheClientsWithoutAWindowManager) {
  testsupport::ClientLogCapture log;
  xtest::XServerProbe probe;
  ASSERT_TRUE(probe.Open());
  TheSignInWindowStaysAboveTheClients(log, probe);
}

TEST_F(AppLauncherWindow, TheSignInWindowStaysAboveTheClientsUnderAWindowManager) {
  xtest::WindowManager manager;
  ASSERT_TRUE(manager.Running()) << "openbox did not start (scripts/install-deps.sh installs it)";
  testsupport::ClientLogCapture log;
  xtest::XServerProbe probe;
  ASSERT_TRUE(probe.Open());
  TheSignInWindowStaysAboveTheClients(log, probe);
}

TEST_F(AppLauncherWindow, NothingButTheClientsWindowShowsAtStartWithoutAWindowManager) {
  testsupport::ClientLogCapture log;
  xtest::XServerProbe probe;
  ASSERT_TRUE(probe.Open());
  NothingButTheClientsWindowShowsAtStart(log, probe);
}

TEST_F(AppLauncherWindow, NothingButTheClientsWindowShowsAtStartUnderAWindowManager) {
  xtest::WindowManager manager;
  ASSERT_TRUE(manager.Running()) << "openbox did not start (scripts/install-deps.sh installs it)";
  testsupport::ClientLogCapture log;
  xtest::XServerProbe probe;
  ASSERT_TRUE(probe.Open());
  NothingButTheClientsWindowShowsAtStart(log, probe);
}

TEST_F(AppLauncherWindow, NothingLighterThanThePageShowsAtStartWithoutAWindowManager) {
  testsupport::ClientLogCapture log;
  xtest::XServerProbe probe;
  ASSERT_TRUE(probe.Open());
  NothingLighterThanThePageShowsAtStart(log, probe);
}

TEST_F(AppLauncherWindow, NothingLighterThanThePageShowsAtStartUnderAWindowManager) {
  xtest::WindowManager manager;
  ASSERT_TRUE(manager.Running()) << "openbox did not start (scripts/install-deps.sh installs it)";
  testsupport::ClientLogCapture log;
  xtest::XServerProbe probe;
  ASSERT_TRUE(probe.Open());
  NothingLighterThanThePageShowsAtStart(log, probe);
}

// The sign-in window with the keyboard: opened from the client, which has it, the window takes it
// as it first shows and typing at once reaches the page's field; minimised by the user before its
// page's controller comes (a busy machine), it stays minimised (with the client's window, its owner,
// which the window manager minimises with it) and does not take the keyboard.
class SignInWindowKeyboard : public AppLauncherWindow {
 protected:
  // Opens the sign-in on a page with a field that takes the focus, and returns its window once it
  // shows; with `hold`, the sign-in's browser is stopped from then until `held` is continued, when
  // it showed before the page's controller came. With `atItsMap` it is stopped the moment the
  // server maps its window, before it has acted on the showing (without a window manager it gives
  // its window the keyboard itself a few milliseconds later): what a busy machine does at random.
  Window OpenTheSignIn(const xtest::XServerProbe& probe, pid_t* hold = nullptr, bool atItsMap = false) {
    const long launcher = Browser();
    std::atomic<pid_t> stoppedAtMap{0};
    std::atomic<bool> watching{atItsMap && hold != nullptr};
    std::thread watch;
    if (watching) {
      Display* display = XOpenDisplay(nullptr);
      EXPECT_NE(display, nullptr);
      if (display != nullptr) {
        XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);
        XSync(display, False);
        watch = std::thread([display, launcher, &stoppedAtMap, &watching] {
          const Atom pidAtom = XInternAtom(display, "_NET_WM_PID", False);
          while (watching) {
            if (XPending(display) == 0) {
              pollfd pfd{ConnectionNumber(display), POLLIN, 0};
              poll(&pfd, 1, 50);
              continue;
            }
            XEvent event{};
            XNextEvent(display, &event);
            if (event.type != MapNotify || event.xmap.override_redirect) continue;
            Atom type = None;
            int format = 0;
            unsigned long count = 0, after = 0;
            unsigned char* data = nullptr;
            pid_t pid = 0;
            if (XGetWindowProperty(display, event.xmap.window, pidAtom, 0, 1, False, XA_CARDINAL, &type, &format,
                                   &count, &after, &data) == Success &&
                data != nullptr && count == 1)
              pid = static_cast<pid_t>(*reinterpret_cast<long*>(data));
            if (data != nullptr) XFree(data);
            if (pid > 0 && pid != getpid() && pid != launcher && kill(pid, SIGSTOP) == 0) {
              stoppedAtMap = pid;
              watching = false;
            }
          }
          XCloseDisplay(display);
        });
      }
    }
    EXPECT_TRUE(app_->loginWindow.Open(&app_->window.handle, "data:text/html,<input id=u autofocus>",
                                       "https://redirect.invalid/", [](const std::string&, const std::string&) {}));
    Window signIn = 0;
    FrameUntil([&] {
      for (int pid : xtest::BrowserChildren(getpid())) {
        std::vector<Window> windows = pid != launcher ? probe.WindowsOf(pid) : std::vector<Window>{};
        if (windows.size() == 1 && probe.Viewable(windows[0])) {
          signIn = windows[0];
          if (hold != nullptr && atItsMap) {
            if (stoppedAtMap == pid) *hold = pid;
          } else if (hold != nullptr && app_->loginWindow.controller == nullptr && kill(pid, SIGSTOP) == 0) {
            *hold = pid;
          }
        }
      }
      return signIn != 0;
    });
    watching = false;
    if (watch.joinable()) watch.join();
    if (hold != nullptr && *hold == 0 && stoppedAtMap != 0) *hold = stoppedAtMap;
    return signIn;
  }
  nlohmann::json EvalInSignIn(const std::string& expression) {
    return uitest::EvalInPage(*app_->loginWindow.webview, expression,
                              [this](const std::function<bool()>& until) { return FrameUntil(until, 30s); });
  }
  // With `late`, the sign-in's browser is held from its window's showing for a while before its
  // page's controller comes, as on a busy machine, and the window keeps the keyboard meanwhile.
  void TakesTheKeyboardAsItOpens(testsupport::ClientLogCapture& log, const xtest::XServerProbe& probe,
                                 bool late = false) {
    StartApp(log);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(PageInPlace(probe)) << Describe(probe);
    const Window client = ClientWindow(probe);
    XSetInputFocus(probe.display(), client, RevertToParent, CurrentTime);
    XSync(probe.display(), False);
    ASSERT_TRUE(FrameUntil([&] { return probe.Inside(probe.Focus(), client); }, 15s));
    struct Held {
      pid_t pid = 0;
      void Continue() {
        if (pid != 0) kill(pid, SIGCONT);
        pid = 0;
      }
      ~Held() { Continue(); }
    } held;
    const Window signIn = OpenTheSignIn(probe, late ? &held.pid : nullptr);
    ASSERT_NE(signIn, 0u) << "no sign-in window showed; " << log.All();
    if (late) {
      ASSERT_NE(held.pid, 0) << "the page's controller came before the window showed";
      SettleASecond();
      SettleASecond();
      held.Continue();
    }
    ASSERT_TRUE(FrameUntil([&] { return app_->loginWindow.webview != nullptr; })) << log.All();
    ASSERT_TRUE(FrameUntil([&] { return EvalInSignIn("(document.activeElement || {}).id") == "u"; }));
    EXPECT_TRUE(FrameUntil([&] { return probe.Inside(probe.Focus(), signIn); }, 20s))
        << "the sign-in window did not get the keyboard; " << Describe(probe);
    probe.PressKey(XK_a);
    probe.PressKey(XK_b);
    EXPECT_TRUE(FrameUntil([&] { return EvalInSignIn("document.getElementById('u').value") == "ab"; }, 20s))
        << "typed: " << EvalInSignIn("document.getElementById('u').value");
    app_->loginWindow.Close();
  }

  // The user turns to the launcher (a click on it) while the sign-in's page loads slowly, and moves
  // the sign-in window aside: when the page comes it neither takes the keyboard back nor jumps back.
  // A click on the sign-in window afterwards gives it the keyboard, and typing reaches its page.
  void TurnedAwayWhileItsPageLoadsThenBack(testsupport::ClientLogCapture& log, const xtest::XServerProbe& probe) {
    StartApp(log);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(PageInPlace(probe)) << Describe(probe);
    const Window client = ClientWindow(probe);
    struct Held {
      pid_t pid = 0;
      void Continue() {
        if (pid != 0) kill(pid, SIGCONT);
        pid = 0;
      }
      ~Held() { Continue(); }
    } held;
    // Without a window manager the browser is held as the server maps its window (under one, the
    // manager maps a frame of its own, and the browser asks it for the keyboard by a message).
    const Window signIn = OpenTheSignIn(probe, &held.pid, !probe.WindowManagerRuns());
    ASSERT_NE(signIn, 0u) << "no sign-in window showed; " << log.All();
    ASSERT_NE(held.pid, 0) << "the sign-in's browser was not held at its window's showing";
    // Aside, clear of the client's window's corner the click goes to.
    const xtest::XServerProbe::Rect before = probe.ScreenRect(signIn);
    XMoveWindow(probe.display(), signIn, 8, 8);
    XSync(probe.display(), False);
    ASSERT_TRUE(FrameUntil([&] { return probe.ScreenRect(signIn).x != before.x; }, 20s)) << Describe(probe);
    const xtest::XServerProbe::Rect moved = probe.ScreenRect(signIn);
    const xtest::XServerProbe::Rect outer = probe.ScreenRect(client);
    probe.Click(outer.x + outer.width - 4, outer.y + outer.height - 4);
    ASSERT_TRUE(FrameUntil([&] { return probe.Inside(probe.Focus(), client); }, 20s))
        << "a click on the client did not give it the keyboard; " << Describe(probe);
    SettleASecond();
    // Whether the page's controller still came while the browser was held, from answers the browser
    // had already sent: its late activation was then asked while the sign-in had the keyboard.
    const bool controllerWhileHeld = app_->loginWindow.controller != nullptr;
    held.Continue();
    ASSERT_TRUE(FrameUntil([&] { return app_->loginWindow.webview != nullptr; })) << log.All();
    ASSERT_TRUE(FrameUntil([&] { return EvalInSignIn("!!document.getElementById('u')") == true; }));
    SettleASecond();
    SettleASecond();
    EXPECT_TRUE(probe.Inside(probe.Focus(), client))
        << "the sign-in took the keyboard back (sign-in " << signIn
        << ", controller came while held: " << controllerWhileHeld << "); " << Describe(probe);
    EXPECT_EQ(probe.ScreenRect(signIn).x, moved.x) << "the sign-in window jumped back";
    EXPECT_EQ(probe.ScreenRect(signIn).y, moved.y) << "the sign-in window jumped back";
    // Back to the sign-in: a click on its page; under a window manager by the taskbar.
    if (probe.WindowManagerRuns()) {
      XEvent event{};
      event.xclient.type = ClientMessage;
      event.xclient.window = signIn;
      event.xclient.message_type = XInternAtom(probe.display(), "_NET_ACTIVE_WINDOW", False);
      event.xclient.format = 32;
      event.xclient.data.l[0] = 2;  // from a taskbar or pager
      event.xclient.data.l[1] = CurrentTime;
      XSendEvent(probe.display(), DefaultRootWindow(probe.display()), False,
                 SubstructureRedirectMask | SubstructureNotifyMask, &event);
      XSync(probe.display(), False);
    } else {
      const xtest::XServerProbe::Rect now = probe.ScreenRect(signIn);
      probe.Click(now.x + now.width / 2, now.y + now.height / 2);
    }
    EXPECT_TRUE(FrameUntil([&] { return probe.Inside(probe.Focus(), signIn); }, 20s))
        << "turned back to, the sign-in window did not get the keyboard; " << Describe(probe);
    EvalInSignIn("document.getElementById('u').focus(), true");
    probe.PressKey(XK_a);
    probe.PressKey(XK_b);
    EXPECT_TRUE(FrameUntil([&] { return EvalInSignIn("document.getElementById('u').value") == "ab"; }, 20s))
        << "typed: " << EvalInSignIn("document.getElementById('u').value");
    app_->loginWindow.Close();
  }
};

TEST_F(SignInWindowKeyboard, TakesTheKeyboardAsItOpensWithoutAWindowManager) {
  testsupport::ClientLogCapture log;
  xtest::XServerProbe probe;
  ASSERT_TRUE(probe.Open());
  TakesTheKeyboardAsItOpens(log, probe);
}

TEST_F(SignInWindowKeyboard, TakesTheKeyboardAsItOpensUnderAWindowManager) {
  xtest::WindowManager manager;
  ASSERT_TRUE(manager.Running()) << "openbox did not start (scripts/install-deps.sh installs it)";
  testsupport::ClientLogCapture log;
  xtest::XServerProbe probe;
  ASSERT_TRUE(probe.Open());
  TakesTheKeyboardAsItOpens(log, probe);
}

TEST_F(SignInWindowKeyboard, TakesTheKeyboardWhenItsPageComesLateWithoutAWindowManager) {
  testsupport::ClientLogCapture log;
  xtest::XServerProbe probe;
  ASSERT_TRUE(probe.Open());
  TakesTheKeyboardAsItOpens(log, probe, true);
}

TEST_F(SignInWindowKeyboard, TakesTheKeyboardWhenItsPageComesLateUnderAWindowManager) {
  xtest::WindowManager manager;
  ASSERT_TRUE(manager.Running()) << "openbox did not start (scripts/install-deps.sh installs it)";
  testsupport::ClientLogCapture log;
  xtest::XServerProbe probe;
  ASSERT_TRUE(probe.Open());
  TakesTheKeyboardAsItOpens(log, probe, true);
}

TEST_F(SignInWindowKeyboard, MinimisedBeforeItsPageComesItStaysMinimised) {
  xtest::WindowManager manager;
  ASSERT_TRUE(manager.Running()) << "openbox did not start (scripts/install-deps.sh installs it)";
  testsupport::ClientLogCapture log;
  xtest::XServerProbe probe;
  ASSERT_TRUE(probe.Open());
  StartApp(log);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(PageInPlace(probe)) << Describe(probe);
  const Window client = ClientWindow(probe);
  struct Held {
    pid_t pid = 0;
    void Continue() {
      if (pid != 0) kill(pid, SIGCONT);
      pid = 0;
    }
    ~Held() { Continue(); }
  } held;
  const Window signIn = OpenTheSignIn(probe, &held.pid);
  ASSERT_NE(signIn, 0u) << "no sign-in window showed; " << log.All();
  ASSERT_NE(held.pid, 0) << "the page's controller came before the window showed";
  XIconifyWindow(probe.display(), signIn, DefaultScreen(probe.display()));
  XSync(probe.display(), False);
  ASSERT_TRUE(FrameUntil([&] { return !probe.Viewable(signIn); }, 20s)) << Describe(probe);
  // The window manager minimises an owned window with its owner, the client's: neither has the
  // keyboard now.
  ASSERT_TRUE(FrameUntil([&] { return !probe.Viewable(client) && !probe.Inside(probe.Focus(), signIn); }, 20s))
      << Describe(probe);
  held.Continue();
  ASSERT_TRUE(FrameUntil([&] { return app_->loginWindow.webview != nullptr; })) << log.All();
  // The page has come (its field exists) and the window manager has had a second to act.
  ASSERT_TRUE(FrameUntil([&] { return EvalInSignIn("!!document.getElementById('u')") == true; }));
  SettleASecond();
  EXPECT_FALSE(probe.Viewable(signIn)) << "the minimised sign-in window came back; " << Describe(probe);
  EXPECT_FALSE(probe.Inside(probe.Focus(), signIn)) << "the sign-in took the keyboard; " << Describe(probe);
  EXPECT_TRUE(app_->loginWindow.IsOpen());
  app_->loginWindow.Close();
}

TEST_F(SignInWindowKeyboard, TurnedAwayWhileItsPageLoadsThenBackWithoutAWindowManager) {
  testsupport::ClientLogCapture log;
  xtest::XServerProbe probe;
  ASSERT_TRUE(probe.Open());
  TurnedAwayWhileItsPageLoadsThenBack(log, probe);
}

TEST_F(SignInWindowKeyboard, TurnedAwayWhileItsPageLoadsThenBackUnderAWindowManager) {
  xtest::WindowManager manager;
  ASSERT_TRUE(manager.Running()) << "openbox did not start (scripts/install-deps.sh installs it)";
  testsupport::ClientLogCapture log;
  xtest::XServerProbe probe;
  ASSERT_TRUE(probe.Open());
  TurnedAwayWhileItsPageLoadsThenBack(log, probe);
}

}  // namespace
}  // namespace orvane
