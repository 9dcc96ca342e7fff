// ctest: LABELS display_browser TIMEOUT 900 EACH_CASE
// The keys of the client's pages, pressed as the user presses them (XTest) on an X server of the
// test's own, with openbox and without a window manager. The browser that draws the pages binds
// keys of its own (help, new windows and tabs, history, downloads, find, reload, zoom, full screen):
// none of them may make it show anything of its own, at any moment, also while a drop-down list of
// the page holds the keyboard. Every window made or mapped on the root is watched on a connection
// and thread of the test's own from start to end. The client's own keys reach its actions: F1
// opens the in-stream menu and closes it again, the keyboard stays the client's after, and F11
// makes the client full screen.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <X11/XF86keysym.h>
#include <X11/keysym.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/app/app.h"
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

// Every window made on the root (a top-level window or a popup) and every map there, from the
// moment this is made until Stop, with its owner, class and title as far as they were set.
class RootRecorder {
 public:
  struct Seen {
    const char* what;  // "made" or "mapped"
    Window window;
    bool popup;        // override-redirect: a menu, list, tooltip or bubble
    long pid;
    std::string name;  // class and title
  };

  RootRecorder() {
    started_ = false;
    thread_ = std::thread([this] { Run(); });
    while (!started_) std::this_thread::sleep_for(1ms);
  }
  ~RootRecorder() { Stop(); }
  void Stop() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::vector<Seen> Since(std::size_t from) const {
    std::lock_guard lock(mutex_);
    return from < seen_.size() ? std::vector<Seen>(seen_.begin() + static_cast<long>(from), seen_.end())
                               : std::vector<Seen>{};
  }
  std::size_t Count() const {
    std::lock_guard lock(mutex_);
    return seen_.size();
  }

 private:
  void Run() {
    xtest::XServerProbe watcher;
    Display* display = watcher.display();
    const Window root = DefaultRootWindow(display);
    XSelectInput(display, root, SubstructureNotifyMask);
    XSync(display, False);
    started_ = true;
    while (!done_) {
      if (XPending(display) == 0) {
        std::this_thread::sleep_for(2ms);
        continue;
      }
      XEvent event;
      XNextEvent(display, &event);
      Seen seen{};
      if (event.type == CreateNotify && event.xcreatewindow.parent == root) {
        // Toolkits' helper windows (1x1, 10x10) show nothing.
        if (event.xcreatewindow.width <= 10 || event.xcreatewindow.height <= 10) continue;
        seen = {"made", event.xcreatewindow.window, event.xcreatewindow.override_redirect != 0, 0, ""};
      } else if (event.type == MapNotify && event.xmap.event == root) {
        seen = {"mapped", event.xmap.window, event.xmap.override_redirect != 0, 0, ""};
      } else {
        continue;
      }
      seen.pid = watcher.OwnerOf(seen.window);
      seen.name = watcher.ClassOf(seen.window) + " \"" + watcher.Title(seen.window) + "\"";
      std::lock_guard lock(mutex_);
      seen_.push_back(seen);
    }
  }

  std::atomic<bool> started_{false}, done_{false};
  mutable std::mutex mutex_;
  std::vector<Seen> seen_;
  std::thread thread_;
};

std::string Describe(const std::vector<RootRecorder::Seen>& list) {
  std::string out;
  for (const auto& seen : list) {
    out += std::string(seen.what) + (seen.popup ? " popup " : " window ") + std::to_string(seen.window) + " of " +
           std::to_string(seen.pid) + " " + seen.name + "; ";
  }
  return out;
}

// A press of `key` with `modifiers` held, and their release, as the user's keyboard gives them.
void PressCombo(Display* display, const std::vector<KeySym>& modifiers, KeySym key) {
  for (KeySym modifier : modifiers) XTestFakeKeyEvent(display, XKeysymToKeycode(display, modifier), True, CurrentTime);
  XTestFakeKeyEvent(display, XKeysymToKeycode(display, key), True, CurrentTime);
  XTestFakeKeyEvent(display, XKeysymToKeycode(display, key), False, CurrentTime);
  for (auto it = modifiers.rbegin(); it != modifiers.rend(); ++it) {
    XTestFakeKeyEvent(display, XKeysymToKeycode(display, *it), False, CurrentTime);
  }
  XSync(display, False);
}

// The browser's own keys pressed over and over (about every 150 ms) as the user's keyboard gives
// them, on a connection and thread of its own, with a click on the client's window (away from the
// page's controls) now and then unless `clicks` is false, from the moment this is made until Stop:
// wherever the keyboard focus is at that moment, in whatever state the client's start, its page or
// the focus is.
// A key with the modifiers held around it, named for messages.
struct KeyCombo {
  const char* name;
  std::vector<KeySym> modifiers;
  KeySym key;
};

class KeyPresser {
 public:
  explicit KeyPresser(bool clicks = true) : clicks_(clicks), thread_([this] { Run(); }) {}
  ~KeyPresser() { Stop(); }
  void Stop() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int Presses() const { return presses_; }

 private:
  void Run() {
    xtest::XServerProbe keyboard;
    if (!keyboard.Open()) return;
    const KeySym ctrl = XK_Control_L, shift = XK_Shift_L;
    const struct {
      std::vector<KeySym> modifiers;
      KeySym key;
    } keys[] = {{{ctrl}, XK_h}, {{ctrl}, XK_n}, {{ctrl}, XK_t}, {{ctrl}, XK_j}, {{ctrl, shift}, XK_n}, {{}, XK_F1}};
    for (int i = 0; !done_; ++i) {
      if (clicks_ && i % 8 == 0) {
        const std::vector<Window> client = keyboard.WindowsOf(getpid());
        if (client.size() == 1) {
          const xtest::XServerProbe::Rect r = keyboard.ScreenRect(client[0]);
          keyboard.Click(r.x + r.width - 4, r.y + r.height - 4);
        }
      }
      const auto& key = keys[static_cast<std::size_t>(i) % std::size(keys)];
      PressCombo(keyboard.display(), key.modifiers, key.key);
      ++presses_;
      std::this_thread::sleep_for(150ms);
    }
  }

  const bool clicks_;
  std::atomic<bool> done_{false};
  std::atomic<int> presses_{0};
  std::thread thread_;
};

class AppBrowserKeys : public apptest::AppOnDisplay {
 protected:
  AppBrowserKeys()
      : AppOnDisplay("1280x800x24", "quillon-browser-keys", testsupport::TestLoopbackAddress() + ":19872:19873",
                     R"({"checkUpdates": false})") {}

  void FramesFor(std::chrono::milliseconds span) {
    const auto end = std::chrono::steady_clock::now() + span;
    FrameUntil([&] { return std::chrono::steady_clock::now() > end; });
  }
  // The client with the real pages on the test's display (a bench stream when `bench`), its window
  // shown and given the keyboard by a click, as the user does.
  void StartApp(testsupport::ClientLogCapture& log, bool bench) {
    StartAppWithPage(PageBrowser::kOnTheDisplay, &log, [bench](App& app) {
      if (bench) {
        app.benchMode = 0;
        app.benchDuration = 3600;
      }
    });
    if (HasFatalFailure()) return;
    app_->settings.display.windowMode = WindowMode::Windowed;
    ASSERT_TRUE(FrameUntil([&] { return ClientWindow() != 0 && probe_.Viewable(ClientWindow()); })) << log.All();
    // Away from the controls, so that no tooltip shows; then a click on the window.
    const xtest::XServerProbe::Rect client = probe_.ScreenRect(ClientWindow());
    probe_.Click(client.x + client.width - 4, client.y + client.height - 4);
    ASSERT_TRUE(FrameUntil([&] { return probe_.Inside(probe_.Focus(), ClientWindow()); }, 20s))
        << "a click did not give the client the keyboard";
  }
  Window ClientWindow() const { return AppOnDisplay::ClientWindow(probe_); }
  Window PageWindow() const { return PageWindowInside(probe_); }
  // The page loaded, in place inside the client's window, and holding the keyboard; else where the
  // keyboard is and what became of the page.
  ::testing::AssertionResult PageHasTheKeyboard() {
    // The browser's start, the page's making and its first paint take minutes on a busy machine;
    // the client gives a page up that has not painted in its own time.
    FrameUntil([&] { return app_->page->failed || app_->page->Shown(); }, 300s);
    if (!FrameUntil(
            [&] {
              const Window page = PageWindow();
              return app_->page->failed ||
                     (app_->page->webview != nullptr && page != 0 && probe_.Inside(probe_.Focus(), page));
            },
            60s) ||
        app_->page->failed) {
      return ::testing::AssertionFailure() << "the page's window has not the keyboard: " << WhereTheKeyboardIs();
    }
    if (!FrameUntil([&] { return Eval("document.readyState") == "complete"; }, 30s)) {
      return ::testing::AssertionFailure() << "the page did not load";
    }
    return ::testing::AssertionSuccess();
  }
  // F1 opens the menu over the stream, and its page takes the keyboard. On a machine so busy that
  // the browser paints the page only after the client has given it up (the client then shows its
  // own menu for the rest of the stream), the menu is closed and opened again as after "Try
  // again", a few times.
  ::testing::AssertionResult OpenTheMenu() {
    ::testing::AssertionResult result = ::testing::AssertionFailure();
    for (int attempt = 0; attempt < 3; ++attempt) {
      probe_.PressKey(XK_F1);
      if (!FrameUntil([&] { return app_->streamMenuOpen; }, 30s)) {
        return ::testing::AssertionFailure() << "F1 opened no menu";
      }
      result = PageHasTheKeyboard();
      if (result || app_->page->failure.find("did not draw") == std::string::npos) return result;
      // The client's own menu shows once the page has gone (a key pressed before may go to the page's
      // browser as it closes); F1 then closes it.
      if (!FrameUntil([&] { return app_->page->window == nullptr; }, 30s)) {
        return ::testing::AssertionFailure() << "the client kept the page it gave up: " << result.message();
      }
      probe_.PressKey(XK_F1);
      if (!FrameUntil([&] { return !app_->streamMenuOpen; }, 30s)) {
        return ::testing::AssertionFailure() << "F1 did not close the client's own menu after " << result.message();
      }
      app_->page->failed = false;
    }
    return result;
  }
  // The window holding the keyboard and what it is; the host's input hint and whether it takes
  // WM_TAKE_FOCUS; the page's window and whether the client gave its page up.
  // What holds the keyboard when it is no window of the client's nor the browser's.
  // What holds the keyboard: "nobody", "the root", the first of `known` (a name and whether the
  // focus is that window) that it is, else another program's window with its owner and class.
  std::string FocusName(Window focus, const std::vector<std::pair<const char*, bool>>& known) {
    if (focus == None) return "nobody";
    if (focus == PointerRoot || focus == DefaultRootWindow(probe_.display())) return "the root";
    for (const auto& [name, is] : known) {
      if (is) return name;
    }
    return "another window, of " + std::to_string(probe_.OwnerOf(focus)) + " " + probe_.ClassOf(focus);
  }
  std::string WhereTheKeyboardIs() {
    const Window focus = probe_.Focus(), client = ClientWindow(), page = PageWindow();
    const std::string what =
        FocusName(focus, {{"the page's window", page != 0 && probe_.Inside(focus, page)},
                          {"the client's window", focus == client},
                          {"a window inside the client's", client != 0 && probe_.Inside(focus, client)},
                          {"the client's frame", client != 0 && probe_.Inside(client, focus)},
                          {"the other program's window", other_ != 0 && probe_.Inside(other_, focus)}});
    std::string hint = "none";
    if (XWMHints* hints = client != 0 ? XGetWMHints(probe_.display(), client) : nullptr) {
      if ((hints->flags & InputHint) != 0) hint = hints->input != 0 ? "True" : "False";
      XFree(hints);
    }
    bool takesFocus = false;
    Atom* protocols = nullptr;
    int count = 0;
    if (client != 0 && XGetWMProtocols(probe_.display(), client, &protocols, &count) != 0 && protocols != nullptr) {
      takesFocus = std::count(protocols, protocols + count, XInternAtom(probe_.display(), "WM_TAKE_FOCUS", False)) > 0;
      XFree(protocols);
    }
    return "focus on " + std::to_string(focus) + " (" + what + "), client's window " + std::to_string(client) +
           " (input hint " + hint + (takesFocus ? ", takes WM_TAKE_FOCUS" : ", no WM_TAKE_FOCUS") +
           "), page's window " + std::to_string(page) +
           (app_->page->failed ? ", the client gave the page up: " + app_->page->failure : "");
  }
  // The windows the recorder saw mapped on the root since `from` that are neither the client's nor
  // `expected` (the page's own, the test's). The browser makes windows it never maps (as on a first
  // press of Ctrl): they never show.
  std::vector<RootRecorder::Seen> Foreign(const RootRecorder& recorder, std::size_t from,
                                          const std::vector<Window>& expected, bool popupsToo) {
    std::vector<RootRecorder::Seen> out;
    const Window client = ClientWindow();
    for (const auto& seen : recorder.Since(from)) {
      if (std::string(seen.what) != "mapped") continue;
      // The client's window, and the frame a window manager put it in.
      if (client != 0 && probe_.Inside(client, seen.window)) continue;
      if (std::find(expected.begin(), expected.end(), seen.window) != expected.end()) continue;
      if (seen.popup && !popupsToo) continue;
      if (seen.popup && seen.pid != 0 && seen.pid == getpid()) continue;
      out.push_back(seen);
    }
    return out;
  }

  // `window` and the frames a window manager put it in, up to the root, added to `into`.
  void AddWithFrames(Window window, std::vector<Window>& into) {
    for (; window != 0 && window != DefaultRootWindow(probe_.display());) {
      into.push_back(window);
      Window root = 0, parent = 0, *children = nullptr;
      unsigned count = 0;
      if (XQueryTree(probe_.display(), window, &root, &parent, &children, &count) == 0) break;
      if (children != nullptr) XFree(children);
      window = parent;
    }
  }

  // Each combination pressed where the keyboard is: none maps a window of the browser's own
  // (beside `expected`), nor closes the sign-in window.
  void EachOpensNothing(RootRecorder& recorder, const std::vector<KeyCombo>& combos,
                        const std::vector<Window>& expected, const char* where) {
    for (const KeyCombo& c : combos) {
      const std::size_t before = recorder.Count();
      PressCombo(probe_.display(), c.modifiers, c.key);
      // What the browser opens comes within a moment of the key.
      FramesFor(700ms);
      EXPECT_EQ(Describe(Foreign(recorder, before, expected, true)), "") << where << ": " << c.name;
      ASSERT_TRUE(app_->loginWindow.IsOpen()) << c.name << " closed the sign-in window";
    }
  }

  Window other_ = 0;  // the last other program's window that took the keyboard

  // The client started with its page holding the keyboard, and the sign-in opened on a page with
  // one autofocused input `i`: its shown window, which is added to `expected` with its frames; 0
  // after a failure.
  Window ShowTheSignIn(testsupport::ClientLogCapture& log, std::vector<Window>& expected) {
    StartApp(log, false);
    if (HasFatalFailure()) return 0;
    EXPECT_TRUE(PageHasTheKeyboard()) << log.All();
    if (!app_->loginWindow.Open(&app_->window.handle,
                                "data:text/html,<title>auth.example</title><input id=i autofocus>",
                                "https://redirect.invalid/", [](const std::string&, const std::string&) {})) {
      ADD_FAILURE() << "the sign-in did not open; " << log.All();
      return 0;
    }
    if (!FrameUntil([&] { return app_->loginWindow.webview != nullptr; }, 60s)) {
      ADD_FAILURE() << "the sign-in's page did not come; " << log.All();
      return 0;
    }
    const uitest::Pump pump = [this](const std::function<bool()>& until) { return FrameUntil(until, 30s); };
    if (!FrameUntil(
            [&] {
              return uitest::EvalInPage(*app_->loginWindow.webview, "document.title", pump) == "auth.example";
            },
            60s)) {
      ADD_FAILURE() << "the sign-in's page did not load";
      return 0;
    }
    expected.push_back(PageWindow());
    const Window signIn = SignInWindow(expected);
    EXPECT_NE(signIn, 0u) << "no sign-in window showed";
    return signIn;
  }

  // Another program's window, 160x90 at (x, y), takes the keyboard, as a click on it would; it and
  // the frame a window manager put it in are added to `test`, the test's own windows.
  Window TakeTheKeyboard(xtest::XServerProbe& other, int x, int y, std::vector<Window>& test) {
    const Window foreign = XCreateSimpleWindow(other.display(), DefaultRootWindow(other.display()), x, y, 160, 90, 0,
                                               0, WhitePixel(other.display(), DefaultScreen(other.display())));
    XMapRaised(other.display(), foreign);
    XSync(other.display(), False);
    EXPECT_TRUE(FrameUntil([&] { return probe_.Viewable(foreign); }, 15s));
    AddWithFrames(foreign, test);
    other_ = foreign;
    XSetInputFocus(probe_.display(), foreign, RevertToPointerRoot, CurrentTime);
    XSync(probe_.display(), False);
    EXPECT_TRUE(FrameUntil([&] { return probe_.Inside(probe_.Focus(), foreign); }, 15s))
        << "the other program's window did not get the keyboard";
    return foreign;
  }

  // F1 opens the menu over the stream and F1 in the menu's page closes it; no window of the
  // browser's own is mapped meanwhile, and the keyboard is the client's after. Then another
  // program's window takes the keyboard, a click on the stream brings it back, and the same again.
  void TheMenuKeyOpensAndClosesTheMenu(testsupport::ClientLogCapture& log) {
    RootRecorder recorder;
    StartApp(log, true);
    if (HasFatalFailure()) return;
    std::vector<Window> pages;
    // F1, F1: the menu opens and closes; the keyboard is the client's.
    auto roundTrip = [&](const char* step) {
      ASSERT_TRUE(OpenTheMenu()) << step << "; " << log.All();
      pages.push_back(PageWindow());
      probe_.PressKey(XK_F1);
      ASSERT_TRUE(FrameUntil([&] { return !app_->streamMenuOpen && app_->page->window == nullptr; }, 30s))
          << step << ": F1 in the menu did not close it";
      EXPECT_TRUE(FrameUntil([&] { return probe_.Inside(probe_.Focus(), ClientWindow()); }, 20s))
          << step << ": the keyboard is not the client's after the menu closed";
      // The browser's help page would come a moment after the key: its window has time to show.
      FramesFor(2s);
      EXPECT_EQ(Describe(Foreign(recorder, 0, pages, true)), "") << step;
    };
    roundTrip("first");
    if (HasFatalFailure()) return;

    // Another program's window takes the keyboard; a click on the stream brings it back.
    xtest::XServerProbe other;
    ASSERT_TRUE(other.Open());
    const Window foreign = TakeTheKeyboard(other, 0, 0, pages);
    if (HasFatalFailure()) return;
    const xtest::XServerProbe::Rect client = probe_.ScreenRect(ClientWindow());
    probe_.Click(client.x + client.width - 4, client.y + client.height - 4);
    EXPECT_TRUE(FrameUntil([&] { return probe_.Inside(probe_.Focus(), ClientWindow()); }, 20s))
        << "a click on the stream did not give the client the keyboard";
    roundTrip("after a click on the stream");
    if (HasFatalFailure()) return;

    // The same with the menu open: a click on the menu's page brings the keyboard back to it.
    // Without a window manager only (one places the other window where it likes, maybe over the page).
    if (probe_.WindowManagerRuns()) {
      XDestroyWindow(other.display(), foreign);
      XSync(other.display(), False);
      return;
    }
    ASSERT_TRUE(OpenTheMenu()) << log.All();
    pages.push_back(PageWindow());
    TakeTheKeyboard(other, 1280 - 160, 800 - 90, pages);
    if (HasFatalFailure()) return;
    const json heading = Eval(
        "(() => { const r = document.querySelector('h1, h2').getBoundingClientRect(); return [r.left + 2, r.top + "
        "r.height / 2]; })()");
    ASSERT_TRUE(heading.is_array());
    const xtest::XServerProbe::Rect menu = probe_.ScreenRect(PageWindow());
    probe_.Click(menu.x + heading[0].get<int>(), menu.y + heading[1].get<int>());
    EXPECT_TRUE(FrameUntil([&] { return probe_.Inside(probe_.Focus(), PageWindow()); }, 20s))
        << "a click on the menu's page did not give it the keyboard";
    probe_.PressKey(XK_F1);
    EXPECT_TRUE(FrameUntil([&] { return !app_->streamMenuOpen && app_->page->window == nullptr; }, 30s))
        << "F1 in the menu did not close it after the click";
    XDestroyWindow(other.display(), foreign);
    XSync(other.display(), False);
  }

  // The browser's own keys in the launcher: nothing of the browser's shows, the page stays (not
  // reloaded, not zoomed, its window not closed); then F11 makes the client full screen, also with
  // a drop-down list open.
  void TheBrowsersKeysDoNothingInTheLauncher(testsupport::ClientLogCapture& log) {
    RootRecorder recorder;
    StartApp(log, false);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(PageHasTheKeyboard()) << log.All();
    const Window page = PageWindow();
    Eval("window.__stays = 1");
    const double zoom = Eval("window.outerWidth / window.innerWidth").get<double>();
    const std::size_t from = recorder.Count();

    const KeySym ctrl = XK_Control_L, shift = XK_Shift_L, alt = XK_Alt_L;
    const KeyCombo cases[] = {
        {"F1", {}, XK_F1},
        {"Ctrl+N", {ctrl}, XK_n},
        {"Ctrl+T", {ctrl}, XK_t},
        {"Ctrl+Shift+N", {ctrl, shift}, XK_n},
        {"Ctrl+H", {ctrl}, XK_h},
        {"Ctrl+J", {ctrl}, XK_j},
        {"Ctrl+Shift+Delete", {ctrl, shift}, XK_Delete},
        {"Ctrl+O", {ctrl}, XK_o},
        {"Ctrl+P", {ctrl}, XK_p},
        {"Ctrl+S", {ctrl}, XK_s},
        {"Ctrl+U", {ctrl}, XK_u},
        {"Ctrl+F", {ctrl}, XK_f},
        {"Ctrl+D", {ctrl}, XK_d},
        {"Ctrl+Shift+B", {ctrl, shift}, XK_b},
        {"Ctrl+Shift+O", {ctrl, shift}, XK_o},
        {"Ctrl+Shift+I", {ctrl, shift}, XK_i},
        {"Ctrl+Shift+J", {ctrl, shift}, XK_j},
        {"Ctrl+Shift+C", {ctrl, shift}, XK_c},
        {"F12", {}, XK_F12},
        {"Shift+Esc", {shift}, XK_Escape},
        {"Alt+Shift+I", {alt, shift}, XK_i},
        {"Alt+F", {alt}, XK_f},
        {"Alt+E", {alt}, XK_e},
        {"Alt+Home", {alt}, XK_Home},
        {"F3", {}, XK_F3},
        {"F6", {}, XK_F6},
        {"F7", {}, XK_F7},
        {"F10", {}, XK_F10},
        {"F5", {}, XK_F5},
        {"Ctrl+R", {ctrl}, XK_r},
        {"Ctrl+Plus", {ctrl, shift}, XK_equal},
        {"Ctrl+Minus", {ctrl}, XK_minus},
        {"Ctrl+W", {ctrl}, XK_w},
        {"Ctrl+F4", {ctrl}, XK_F4},
        {"Ctrl+Shift+W", {ctrl, shift}, XK_w},
        {"Ctrl+Shift+Q", {ctrl, shift}, XK_q},
    };
    for (const KeyCombo& c : cases) {
      const std::size_t before = recorder.Count();
      PressCombo(probe_.display(), c.modifiers, c.key);
      // What the browser opens comes within a moment of the key.
      FramesFor(700ms);
      EXPECT_EQ(Describe(Foreign(recorder, before, {page}, true)), "") << c.name;
      ASSERT_TRUE(app_->window.running && !app_->page->closed) << c.name << " closed the page; " << log.All();
      ASSERT_TRUE(probe_.Inside(probe_.Focus(), page)) << c.name << " took the keyboard from the page";
    }
    EXPECT_EQ(Eval("window.__stays"), 1) << "the page was loaded again";
    EXPECT_EQ(Eval("window.outerWidth / window.innerWidth").get<double>(), zoom) << "the page was zoomed";
    EXPECT_FALSE(app_->window.fullScreen);

    // F11: the client's own full screen, and back.
    const bool managed = probe_.WindowManagerRuns();
    const xtest::XServerProbe::Rect screen{0, 0, 1280, 800};
    probe_.PressKey(XK_F11);
    EXPECT_TRUE(FrameUntil([&] { return app_->window.fullScreen; }, 20s)) << "F11 did not make the client full screen";
    if (managed) EXPECT_TRUE(FrameUntil([&] { return probe_.ScreenRect(ClientWindow()) == screen; }, 20s));
    probe_.PressKey(XK_F11);
    EXPECT_TRUE(FrameUntil([&] { return !app_->window.fullScreen; }, 20s));

    // With the jitter buffer's drop-down list open, which holds the keyboard.
    Eval("document.querySelector('[data-fk=\"nav:settings\"]').click(), true");
    ASSERT_TRUE(
        FrameUntil([&] { return Eval("!!document.querySelector('[data-fk=\"set:/stream/jitter\"]')") == true; }, 20s));
    json box = Eval(
        "(() => { const e = document.querySelector('[data-fk=\"set:/stream/jitter\"]'); e.scrollIntoView({block: "
        "'center'}); const r = e.getBoundingClientRect(); return [r.left + r.width / 2, r.top + r.height / 2]; })()");
    ASSERT_TRUE(box.is_array());
    const xtest::XServerProbe::Rect pageRect = probe_.ScreenRect(PageWindow());
    const long browser = probe_.OwnerOf(PageWindow());
    // Another program's window holds the keyboard: the one click on the list gives the keyboard
    // back to the page and opens the list.
    xtest::XServerProbe other;
    ASSERT_TRUE(other.Open());
    std::vector<Window> test{page};
    // Without a window manager (which places the other window where it likes, maybe over the page).
    if (!managed) {
      TakeTheKeyboard(other, 1280 - 160, 800 - 90, test);
      if (HasFatalFailure()) return;
      probe_.Click(pageRect.x + 4, pageRect.y + 4);
      EXPECT_TRUE(FrameUntil([&] { return probe_.Inside(probe_.Focus(), PageWindow()); }, 20s))
          << "a click on the page did not give it the keyboard";
      // The keyboard fallen to the root window, as when a window that had it goes.
      XSetInputFocus(probe_.display(), DefaultRootWindow(probe_.display()), RevertToPointerRoot, CurrentTime);
      XSync(probe_.display(), False);
    }
    probe_.Click(pageRect.x + box[0].get<int>(), pageRect.y + box[1].get<int>());
    ASSERT_TRUE(FrameUntil([&] { return probe_.PopupsOf(browser).size() == 1; }, 20s)) << "the list did not open";
    EXPECT_TRUE(FrameUntil([&] { return probe_.Inside(probe_.Focus(), PageWindow()); }, 20s))
        << "the click on the list did not give the page the keyboard";
    const std::size_t listOpen = recorder.Count();
    probe_.PressKey(XK_F11);
    EXPECT_TRUE(FrameUntil([&] { return app_->window.fullScreen; }, 20s))
        << "F11 with a list open did not make the client full screen";
    if (managed) EXPECT_TRUE(FrameUntil([&] { return probe_.ScreenRect(ClientWindow()) == screen; }, 20s));
    FramesFor(1500ms);
    test.push_back(PageWindow());
    EXPECT_EQ(Describe(Foreign(recorder, listOpen, test, true)), "") << "F11 with the list open";
    recorder.Stop();
    EXPECT_EQ(Describe(Foreign(recorder, from, test, false)), "");
  }

  // The sign-in window is a window of the browser's own beside the client's: the browser's keys
  // there open nothing of its own either, and the page's keys stay the page's.
  void TheBrowsersKeysDoNothingInTheSignInWindow(testsupport::ClientLogCapture& log) {
    RootRecorder recorder;
    std::vector<Window> expected;
    const Window signIn = ShowTheSignIn(log, expected);
    if (signIn == 0 || HasFailure()) return;
    const uitest::Pump pump = [this](const std::function<bool()>& until) { return FrameUntil(until, 30s); };
    const xtest::XServerProbe::Rect rect = probe_.ScreenRect(signIn);
    probe_.Click(rect.x + rect.width / 2, rect.y + rect.height - 6);
    ASSERT_TRUE(FrameUntil([&] { return probe_.Inside(probe_.Focus(), signIn); }, 20s))
        << "a click on the sign-in window did not give it the keyboard";
    const KeySym ctrl = XK_Control_L, shift = XK_Shift_L, alt = XK_Alt_L;
    const std::vector<KeyCombo> cases = {{"F1", {}, XK_F1},
                 {"Ctrl+N", {ctrl}, XK_n},
                 {"Ctrl+T", {ctrl}, XK_t},
                 {"Ctrl+Shift+N", {ctrl, shift}, XK_n},
                 {"Ctrl+H", {ctrl}, XK_h},
                 {"Ctrl+J", {ctrl}, XK_j},
                 {"Ctrl+O", {ctrl}, XK_o},
                 {"Ctrl+P", {ctrl}, XK_p},
                 {"Ctrl+S", {ctrl}, XK_s},
                 {"Ctrl+U", {ctrl}, XK_u},
                 {"Ctrl+Shift+I", {ctrl, shift}, XK_i},
                 {"Ctrl+Shift+J", {ctrl, shift}, XK_j},
                 {"F11", {}, XK_F11},
                 {"F12", {}, XK_F12},
                 {"Ctrl+Shift+Delete", {ctrl, shift}, XK_Delete},
                 {"Alt+F", {alt}, XK_f},
                 {"Alt+Home", {alt}, XK_Home},
                 {"Ctrl+W", {ctrl}, XK_w},
                 {"Ctrl+Q", {ctrl}, XK_q},
                 {"Shift+F10", {shift}, XK_F10}};
    EachOpensNothing(recorder, cases, expected, "in the sign-in window");
    if (HasFatalFailure()) return;
    // Typing and editing stay the page's.
    uitest::EvalInPage(*app_->loginWindow.webview, "document.getElementById('i').focus(), true", pump);
    for (KeySym key : {XK_q, XK_w, XK_BackSpace, XK_e}) PressCombo(probe_.display(), {}, key);
    PressCombo(probe_.display(), {ctrl}, XK_a);
    PressCombo(probe_.display(), {}, XK_r);
    PressCombo(probe_.display(), {}, XK_KP_Add);
    EXPECT_TRUE(FrameUntil(
        [&] {
          return uitest::EvalInPage(*app_->loginWindow.webview, "document.getElementById('i').value", pump) == "r+";
        },
        20s));
    app_->loginWindow.Close();
  }

  // A second window of the sign-in's browser (a popup its page opens, as sign-in pages do for a
  // help page or another provider's sign-in) is the browser's own too: holding the keyboard, the
  // browser's keys there open nothing of the browser's either, and typing stays its page's.
  void TheBrowsersKeysDoNothingInTheSignInsPopup(testsupport::ClientLogCapture& log) {
    RootRecorder recorder;
    std::vector<Window> expected;
    const Window signIn = ShowTheSignIn(log, expected);
    if (signIn == 0 || HasFailure()) return;
    const uitest::Pump pump = [this](const std::function<bool()>& until) { return FrameUntil(until, 30s); };
    uitest::EvalInPage(*app_->loginWindow.webview,
                       "window.__pop = window.open('about:blank', 'pop', 'width=360,height=240'), "
                       "window.__pop.document.write('<title>pop</title><input id=j autofocus>'), true",
                       pump);
    Window popup = 0;
    const Window client = ClientWindow();
    ASSERT_TRUE(FrameUntil(
        [&] {
          for (int pid : xtest::BrowserChildren(getpid())) {
            for (Window window : probe_.WindowsOf(pid)) {
              if (!probe_.Inside(window, client) && !probe_.Inside(window, signIn) && probe_.Viewable(window)) {
                popup = window;
              }
            }
          }
          return popup != 0;
        },
        30s))
        << "the page's popup did not show";
    AddWithFrames(popup, expected);
    // The popup holds the keyboard, as a click on it gives it.
    XSetInputFocus(probe_.display(), popup, RevertToPointerRoot, CurrentTime);
    XSync(probe_.display(), False);
    ASSERT_TRUE(FrameUntil([&] { return probe_.Inside(probe_.Focus(), popup); }, 20s));
    // The sign-in's user can close it at any moment: a wait on its page ends with it.
    const auto ended = [&] { return !app_->loginWindow.IsOpen() || app_->loginWindow.webview == nullptr; };
    // Its page gives its input the keyboard (autofocus) as it first lays itself out: on a busy
    // machine seconds after the window showed and took the keyboard. What is typed before goes to
    // no input.
    const bool focused = FrameUntil(
        [&] {
          return ended() ||
                 uitest::EvalInPage(
                     *app_->loginWindow.webview,
                     "window.__pop.document.activeElement.id === 'j' && window.__pop.document.hasFocus()",
                     pump) == true;
        },
        60s);
    ASSERT_TRUE(focused && !ended()) << "the popup's input did not get the keyboard: "
                                     << WhereTheKeyboardIsInThePopup(popup, signIn);
    FramesFor(1s);
    const KeySym ctrl = XK_Control_L, shift = XK_Shift_L;
    EachOpensNothing(recorder,
                     {{"F1", {}, XK_F1},
                      {"Ctrl+N", {ctrl}, XK_n},
                      {"Ctrl+T", {ctrl}, XK_t},
                      {"Ctrl+Shift+N", {ctrl, shift}, XK_n},
                      {"Ctrl+H", {ctrl}, XK_h},
                      {"Ctrl+J", {ctrl}, XK_j}},
                     expected, "in the sign-in's popup");
    if (HasFatalFailure()) return;
    // Typing stays the popup page's.
    PressCombo(probe_.display(), {}, XK_q);
    const bool typed = FrameUntil(
        [&] {
          return ended() || uitest::EvalInPage(*app_->loginWindow.webview,
                                               "window.__pop.document.getElementById('j').value", pump) == "q";
        },
        20s);
    EXPECT_TRUE(typed && !ended()) << WhereTheKeyboardIsInThePopup(popup, signIn);
    app_->loginWindow.Close();
  }

  // Where the keyboard is while the sign-in's popup should hold it: the window that has it and
  // whose it is, whether the popup is still there and shown, the element its page has focused and
  // whether that page has the focus, and whether the sign-in ended.
  std::string WhereTheKeyboardIsInThePopup(Window popup, Window signIn) {
    const Window focus = probe_.Focus(), client = ClientWindow();
    const std::string what = FocusName(focus, {{"the popup", probe_.Inside(focus, popup)},
                                               {"the sign-in window", probe_.Inside(focus, signIn)},
                                               {"the client's window", client != 0 && probe_.Inside(focus, client)}});
    XWindowAttributes attributes{};
    const bool there = XGetWindowAttributes(probe_.display(), popup, &attributes) != 0;
    std::string out = "focus on " + std::to_string(focus) + " (" + what + "); the popup " + std::to_string(popup) +
                      (!there                               ? " has gone"
                       : attributes.map_state == IsViewable ? " is shown"
                                                            : " is there, not shown");
    if (!app_->loginWindow.IsOpen() || app_->loginWindow.webview == nullptr) {
      return out + "; the sign-in ended: " + app_->loginWindow.error;
    }
    const uitest::Pump pump = [this](const std::function<bool()>& until) { return FrameUntil(until, 30s); };
    const json page = uitest::EvalInPage(
        *app_->loginWindow.webview,
        "(() => { const p = window.__pop; if (!p || p.closed) return 'closed'; const d = p.document, e = "
        "d.activeElement; return (e ? e.tagName + (e.id ? '#' + e.id : '') : 'none') + ', has the focus: ' + "
        "d.hasFocus() + ', ' + d.readyState + ', value \"' + (d.getElementById('j') || {}).value + '\"'; })()",
        pump);
    return out + "; the popup's page: " + (page.is_string() ? page.get<std::string>() : page.dump());
  }

  // The sign-in browser's shown window (outside the client's), added with the frame a window manager
  // put it in to `expected`; 0 when none shows within 30 s.
  Window SignInWindow(std::vector<Window>& expected) {
    Window signIn = 0;
    const Window client = ClientWindow();
    FrameUntil(
        [&] {
          for (int pid : xtest::BrowserChildren(getpid())) {
            for (Window window : probe_.WindowsOf(pid)) {
              if (!probe_.Inside(window, client) && probe_.Viewable(window)) signIn = window;
            }
          }
          return signIn != 0;
        },
        30s);
    AddWithFrames(signIn, expected);
    return signIn;
  }

  // The browser's keys pressed all along while the sign-in window opens, from before its browser
  // starts until its page rests: as the window is made and first shows, and takes the keyboard,
  // before the page's controller and its document exist. No window of the browser's own may be
  // mapped at any of those moments.
  void TheBrowsersKeysOpenNothingAtAnyMomentOfTheSignIn(testsupport::ClientLogCapture& log) {
    RootRecorder recorder;
    StartApp(log, false);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(PageHasTheKeyboard()) << log.All();
    std::vector<Window> expected{PageWindow()};
    KeyPresser presser(false);
    ASSERT_TRUE(app_->loginWindow.Open(&app_->window.handle,
                                       "data:text/html,<title>auth.example</title><input id=i autofocus>",
                                       "https://redirect.invalid/", [](const std::string&, const std::string&) {}));
    ASSERT_NE(SignInWindow(expected), 0u) << "no sign-in window showed; " << log.All();
    ASSERT_TRUE(FrameUntil([&] { return app_->loginWindow.webview != nullptr; }, 60s))
        << "the sign-in's page did not come; shown: " << Describe(Foreign(recorder, 0, expected, false)) << "; "
        << (app_->loginWindow.IsOpen() ? "" : "the sign-in ended: " + app_->loginWindow.error + "; ") << log.All();
    const uitest::Pump pump = [this](const std::function<bool()>& until) { return FrameUntil(until, 30s); };
    ASSERT_TRUE(FrameUntil(
        [&] { return uitest::EvalInPage(*app_->loginWindow.webview, "document.title", pump) == "auth.example"; }, 60s));
    FramesFor(3s);
    presser.Stop();
    // What the browser opens comes within a moment of the key.
    FramesFor(1500ms);
    recorder.Stop();
    EXPECT_GT(presser.Presses(), 10);
    EXPECT_EQ(Describe(Foreign(recorder, 0, expected, false)), "");
    EXPECT_TRUE(app_->loginWindow.IsOpen()) << "a key closed the sign-in window";
    app_->loginWindow.Close();
  }

  // The browser's keys pressed all along, from before the client starts until its page rests: as
  // the page is made and first shows, while it reloads, and as the keyboard comes back to it from
  // another window. No window of the browser's own may be mapped at any of those moments.
  void TheBrowsersKeysOpenNothingAtAnyMoment(testsupport::ClientLogCapture& log) {
    RootRecorder recorder;
    KeyPresser presser;
    StartAppWithPage(PageBrowser::kOnTheDisplay, &log);
    if (HasFatalFailure()) return;
    app_->settings.display.windowMode = WindowMode::Windowed;
    ASSERT_TRUE(PageHasTheKeyboard()) << Describe(recorder.Since(0)) << "\n" << log.All();
    std::vector<Window> expected{PageWindow()};
    FramesFor(2s);
    // A reload: the page's document and its script go and come again.
    Eval("setTimeout(() => location.reload(), 0), true");
    FramesFor(4s);
    ASSERT_TRUE(FrameUntil([&] { return Eval("document.readyState") == "complete"; }, 30s));
    // Another program's window (clear of the presser's clicks) takes the keyboard; the presser's next
    // click gives it back.
    xtest::XServerProbe other;
    ASSERT_TRUE(other.Open());
    TakeTheKeyboard(other, 0, 0, expected);
    if (HasFatalFailure()) return;
    EXPECT_TRUE(FrameUntil([&] { return probe_.Inside(probe_.Focus(), ClientWindow()); }, 20s))
        << "a click did not give the client the keyboard back";
    FramesFor(3s);
    presser.Stop();
    // What the browser opens comes within a moment of the key.
    FramesFor(1500ms);
    recorder.Stop();
    EXPECT_GT(presser.Presses(), 40);
    EXPECT_EQ(Describe(Foreign(recorder, 0, expected, false)), "");
  }

  xtest::XServerProbe probe_;
};

TEST_F(AppBrowserKeys, TheMenuKeyOpensAndClosesTheMenuWithoutAWindowManager) {
  testsupport::ClientLogCapture log;
  TheMenuKeyOpensAndClosesTheMenu(log);
}

TEST_F(AppBrowserKeys, TheMenuKeyOpensAndClosesTheMenuUnderAWindowManager) {
  xtest::WindowManager manager;
  ASSERT_TRUE(manager.Running()) << "openbox did not start (scripts/install-deps.sh installs it)";
  testsupport::ClientLogCapture log;
  TheMenuKeyOpensAndClosesTheMenu(log);
}

TEST_F(AppBrowserKeys, TheBrowsersKeysDoNothingInTheLauncherWithoutAWindowManager) {
  testsupport::ClientLogCapture log;
  TheBrowsersKeysDoNothingInTheLauncher(log);
}

TEST_F(AppBrowserKeys, TheBrowsersKeysDoNothingInTheLauncherUnderAWindowManager) {
  xtest::WindowManager manager;
  ASSERT_TRUE(manager.Running()) << "openbox did not start (scripts/install-deps.sh installs it)";
  testsupport::ClientLogCapture log;
  TheBrowsersKeysDoNothingInTheLauncher(log);
}

TEST_F(AppBrowserKeys, TheBrowsersKeysOpenNothingAtAnyMomentWithoutAWindowManager) {
  testsupport::ClientLogCapture log;
  TheBrowsersKeysOpenNothingAtAnyMoment(log);
}

TEST_F(AppBrowserKeys, TheBrowsersKeysOpenNothingAtAnyMomentUnderAWindowManager) {
  xtest::WindowManager manager;
  ASSERT_TRUE(manager.Running()) << "openbox did not start (scripts/install-deps.sh installs it)";
  testsupport::ClientLogCapture log;
  TheBrowsersKeysOpenNothingAtAnyMoment(log);
}

TEST_F(AppBrowserKeys, TheBrowsersKeysOpenNothingAtAnyMomentOfTheSignInWithoutAWindowManager) {
  testsupport::ClientLogCapture log;
  TheBrowsersKeysOpenNothingAtAnyMomentOfTheSignIn(log);
}

TEST_F(AppBrowserKeys, TheBrowsersKeysOpenNothingAtAnyMomentOfTheSignInUnderAWindowManager) {
  xtest::WindowManager manager;
  ASSERT_TRUE(manager.Running()) << "openbox did not start (scripts/install-deps.sh installs it)";
  testsupport::ClientLogCapture log;
  TheBrowsersKeysOpenNothingAtAnyMomentOfTheSignIn(log);
}

TEST_F(AppBrowserKeys, TheBrowsersKeysDoNothingInTheSignInWindowWithoutAWindowManager) {
  testsupport::ClientLogCapture log;
  TheBrowsersKeysDoNothingInTheSignInWindow(log);
}

TEST_F(AppBrowserKeys, TheBrowsersKeysDoNothingInTheSignInWindowUnderAWindowManager) {
  xtest::WindowManager manager;
  ASSERT_TRUE(manager.Running()) << "openbox did not start (scripts/install-deps.sh installs it)";
  testsupport::ClientLogCapture log;
  TheBrowsersKeysDoNothingInTheSignInWindow(log);
}

TEST_F(AppBrowserKeys, TheBrowsersKeysDoNothingInTheSignInsPopupWithoutAWindowManager) {
  testsupport::ClientLogCapture log;
  TheBrowsersKeysDoNothingInTheSignInsPopup(log);
}

TEST_F(AppBrowserKeys, TheBrowsersKeysDoNothingInTheSignInsPopupUnderAWindowManager) {
  xtest::WindowManager manager;
  ASSERT_TRUE(manager.Running()) << "openbox did not start (scripts/install-deps.sh installs it)";
  testsupport::ClientLogCapture log;
  TheBrowsersKeysDoNothingInTheSignInsPopup(log);
}

}  // namespace
}  // namespace orvane
