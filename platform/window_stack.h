#pragma once

// The client's window and the windows of the browser that stands in for a view inside it. A child
// view is part of its host window: a window manager sees one window, with one frame, title and
// taskbar entry, that moves, resizes, minimises and goes full screen as a whole. The browser opens
// its page in a top-level window of its own; EmbeddedWindow takes that window into the host window
// as a child, where no window manager manages it any more. Main thread only (it speaks to the
// window system through the host window's own connection).

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/app_window.h"

namespace orvane::platform {

// Whether a window manager places the top-level windows of `window`'s screen (and keeps a window's
// place while it is full screen). False without one, and when the window system cannot tell.
bool WindowManagerRuns(const NativeWindow& window);

// The window manager offers `window` the keyboard (WM_TAKE_FOCUS): it takes it unless the focus is
// inside it already, and hands it straight to the page's window when one shows within it.
void AcceptFocusOffer(const NativeWindow& window);

// A window inside `window` that took the keyboard while it is kept out of sight (a browser gives
// its new window the focus as it shows it) gives it back: the keys stay the client's.
void KeepFocusOnHost(const NativeWindow& window);

// Takes the first top-level window a program makes into `host` as soon as it is made, before the
// program shows it: no window manager ever manages it and nothing of it shows outside the host.
// Inside the host it is kept out of sight (left of the host's area) until Stop, so that nothing the
// program shows before it has drawn (its empty window) is seen; EmbeddedWindow then places it.
// Watches on a thread and X connection of its own from Start until Stop. A window it misses (one
// shown before it could act) is left to EmbeddedWindow, which takes it in once it shows.
class WindowCatcher {
 public:
  WindowCatcher() = default;
  ~WindowCatcher() { Stop(); }
  WindowCatcher(const WindowCatcher&) = delete;
  WindowCatcher& operator=(const WindowCatcher&) = delete;

  // Watches for the windows of process `processId`, which must not have made one yet. False when
  // the host's window system is not one this can watch.
  bool Start(const NativeWindow& host, int processId);
  void Stop();
  // The window is in the host, out of sight; it is in the host's to place (and the program's own
  // placing of what it believes a top-level window means nothing there).
  bool Taken() const { return taken_; }
  // The window it took was destroyed, or taken out of the host, by another program before Stop.
  bool Lost() const { return lost_; }

 private:
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> taken_{false};
  std::atomic<bool> lost_{false};
};

// The client's class name (WM_CLASS: instance name and class) of `window`; both empty where the
// window system cannot tell.
struct WindowClassName {
  std::string name;
  std::string className;
};
WindowClassName ClassNameOf(const NativeWindow& window);

// Keeps keys away from the program whose window lies inside the host: a press of one of `keys` while
// the keyboard focus is in the host's window or any window inside it (the page, a drop-down list the
// page opened) comes to the guard instead, on a thread and X connection of its own, and nobody else
// sees it. A key that a window manager (or another program) holds on a window above the host stays
// its own. Modifier states are matched exactly; Caps Lock and Num Lock do not matter. With no
// window manager, a click anywhere in the host (on the page too) also gives the host's page the
// keyboard, before the click goes on to where it was made.
class KeyGuard {
 public:
  struct Key {
    std::uint32_t virtualKey = 0;
    bool ctrl = false, alt = false, shift = false;
  };
  struct Press {
    Key key;
    bool repeat = false;  // the key was down already (the keyboard's auto-repeat)
  };

  KeyGuard() = default;
  ~KeyGuard() { Stop(); }
  KeyGuard(const KeyGuard&) = delete;
  KeyGuard& operator=(const KeyGuard&) = delete;

  // Holds `keys` (virtual keys this window system has a key for; others are left out) from now
  // until Stop; `pressed` runs on the guard's thread for every press of one of them. False when the
  // host's window system is not one this can do it on.
  bool Start(const NativeWindow& host, const std::vector<Key>& keys, std::function<void(const Press&)> pressed);
  void Stop();

 private:
  std::thread thread_;
  std::atomic<bool> stop_{false};
};

// A browser window that stays a window of its own but belongs to the client: it carries the
// client's class name and icon and a title of the client's choosing, not the browser's (which names
// the window after the page's address and sets its title and icon again as pages load). Watches on
// a thread and X connection of its own from Start, before the program has made its window: the
// window is dressed as it is made, still unmapped, and a change the program makes to its class,
// title or icon is put back as soon as the X server reports it, not at the client's next frame.
// The few changes a browser makes as a page loads are each put back at once; changes that keep
// coming are put back at most four times a second, the latest once; a property another program
// keeps changing (put back eight times within five seconds) is left to it, and that is logged
// once. Only a window the program's own X connection made is dressed, where the X server can tell
// which process that is.
// `keys` are kept from the program from the moment the window is made, as KeyGuard keeps them from a
// page in the host: a press of one while the keyboard is in the window comes to the keeper, which
// drops it, and the program never sees it, whether or not its page's own key handling has come.
// The same on every other top-level window the program makes while its window is kept (a popup
// its page opens).
class OwnWindowKeeper {
 public:
  OwnWindowKeeper() = default;
  ~OwnWindowKeeper() { Stop(); }
  OwnWindowKeeper(const OwnWindowKeeper&) = delete;
  OwnWindowKeeper& operator=(const OwnWindowKeeper&) = delete;

  // Dresses the first top-level window of process `processId` with the class name and icon of
  // `like` and `title`. `closed` (may be empty) is called once, on the keeper's thread, as soon as
  // that window is destroyed or withdrawn (unmapped other than minimised), with whether the program
  // was still connected to the window system then: true when the window went by a request (the
  // program's own close of it, another program's destroy or withdraw), false when it went with the
  // program's connection (the program ended, or was cut off) or the window system cannot tell.
  // False when `like`'s window system is not one this can watch.
  // With `workArea`, once a window manager has framed the window (when it shows, or whenever a
  // manager that starts later comes) and the frame with the window would reach past that work area
  // (within the manager's own, where it names one), the window is shrunk and moved to fit, centred:
  // once, as the client's own window is fitted (FitFramedWindow).
  bool Start(const NativeWindow& like, int processId, const std::string& title,
             std::function<void(bool whileConnected)> closed = {}, const std::vector<KeyGuard::Key>& keys = {},
             std::optional<WindowRect> workArea = std::nullopt);
  // Ends the watch within about 0.1 s, however fast events come.
  void Stop();
  // Waits, at most `timeoutMs`, until the keeper has handled everything the X server reported
  // before the call (the server has made the puts back it called for, where the keeper had puts at
  // hand for them): a window the program destroyed before it ended has been reported through
  // `closed` by then, and so has one that went with a program no longer connected before the
  // keeper could look at it (see WindowMade). Returns at once when the keeper does not run. Any
  // thread.
  void Settle(int timeoutMs);
  // The program has surely made its window by now (its page exists). A window that went with its
  // program's connection before the keeper could look at it cannot be told from another program's
  // by itself; once the program has made its window and is no longer connected, it was the
  // program's (cut off from the window system as it made it, or before the keeper caught up), and
  // is reported through `closed` (false). Any thread; does not wait.
  void WindowMade();
  // Whether the keyboard is in the program's window (or a window inside it) at this moment, as the
  // X server says when asked: false while no window of the program's is known, or the keyboard is
  // in another program's. Any thread; one round trip or two on a connection of its own.
  bool HasKeyboard() const;

  struct SettleState {
    std::mutex mutex;
    std::condition_variable answered;
    std::uint64_t asked = 0;
    std::uint64_t done = 0;
    bool running = false;
    std::atomic<std::uint32_t> window{0};  // the program's window the keeper keeps; 0: none (yet)
  };

 private:
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> made_{false};
  std::shared_ptr<SettleState> settle_ = std::make_shared<SettleState>();
  std::string displayName_;
};

// Gives the keyboard to `window` (to the page's window when one shows inside it) when no window
// manager runs, which would otherwise do it on a click: the user's click into the window.
void TakeFocusOnClick(const NativeWindow& window);

class EmbeddedWindow {
 public:
  EmbeddedWindow() = default;
  ~EmbeddedWindow() = default;
  EmbeddedWindow(const EmbeddedWindow&) = delete;
  EmbeddedWindow& operator=(const EmbeddedWindow&) = delete;

  // Takes the shown top-level window of process `processId` into `host` as a child, with the host's
  // class name and icon. False while the process shows no such window (or the window system is not
  // one this can do it on); true once the window is inside.
  bool Adopt(const NativeWindow& host, int processId);
  bool Adopted() const { return window_ != 0; }

  // Where the window lies in the host's client area, and whether it is shown there.
  void Place(const WindowRect& bounds, bool visible);

  struct Check {
    bool gone = false;        // destroyed (or taken out of the host) by another program
    // The host itself holds the keyboard focus while the window shows (or, without a window
    // manager, nobody does).
    bool wantsFocus = false;
  };
  // Once a frame: puts the window back where Place put it, tells the program inside where its
  // window now lies on the screen when the host has moved, and says what the caller must act on.
  Check Follow();

  // Gives the window the keyboard focus while it is shown.
  void Focus();

  // Hides the window and gives the keyboard focus back to the host when the window held it; the
  // window is left to its program, which is about to end.
  void Release();

 private:
  const NativeWindow* host_ = nullptr;
  std::uint64_t window_ = 0;
  WindowRect bounds_;
  bool visible_ = true;
  int lastScreenX_ = 0;
  int lastScreenY_ = 0;
  bool gone_ = false;
  bool managed_ = false;  // a window manager ran when the window came in
};

}  // namespace orvane::platform
