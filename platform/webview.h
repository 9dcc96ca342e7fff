#pragma once

// A browser that hosts one of the client's pages, in the terms the launcher page host works with:
// an environment (one browser process, started asynchronously), a controller (the page's place in
// the host window: bounds, visibility, focus, default background, key presses) and a webview (the
// page: navigation, messages both ways, the guards on navigations and new windows, and a folder
// served under a virtual host name).
//
// Implemented over Chromium's DevTools protocol on --remote-debugging-pipe (webview_chromium.cpp):
//   [x] asynchronous creation; every completion and event is queued for the main thread and runs
//       there inside RunWebViewEvents, the stand-in of the window message pump
//   [x] virtual host: requests for https://<host>/... are answered from the mapped folder alone
//       (percent-decoded, "." and ".." refused, symbolic links that leave the folder refused),
//       404 for anything else, MIME type by file extension, no cross-origin grant
//   [x] page to host: the page calls window.chrome.webview.postMessage(value); the host receives
//       the JSON text of the value, from the top-level document of the virtual host only
//   [x] host to page: PostWebMessageAsJson (the JSON text is checked first) raises a "message"
//       event on window.chrome.webview whose `data` is the parsed value
//   [x] key presses: key-down events of the page reach the accelerator callback with the modifier
//       states of the event; a key the page has already seen cannot be taken back from it, so
//       "handled" only hides the browser's own shortcuts. With the browser's shortcut keys off, the
//       page's script keeps them from the browser, and inside a host the keys that open something
//       of the browser's own never reach the browser at all (also while a drop-down list holds the
//       keyboard): they come to the accelerator callback as the page's
//   [x] navigation guard: top-level document requests wait for the main thread's decision;
//       navigations that never reach the network (about:, data:) are not seen, and Chromium
//       refuses top-level data: and file: navigations of a page by itself
//   [x] new windows: a new window stays paused until the main thread decides; handled closes it
//   [x] external schemes: a top-level navigation to a scheme the browser hands to the system is
//       offered to the handler: a server's redirect before anything happens (cancel: the page
//       stays); one the page starts itself (script, link, refresh, form) as the browser begins it,
//       without waiting for the answer (cancel stops it while it loads; the desktop browser may
//       already be asking the user whether to open it)
//   [x] a page window closed by the user (or a browser that ended) is reported to the controller
//   [x] default background colour (inside the host window a see-through one is painted opaque:
//       X11 does not blend a child window with its parent, so it would show the browser's white);
//       script dialogs are dismissed; the context menu, zoom gestures and the browser's shortcut
//       keys follow the settings (in a host the shortcut keys are held from the browser's start
//       until the settings let them through; the host's presses of them meanwhile go to the key
//       handler once it is set)
//   [x] desktop: an app window (no tabs, address bar, navigation buttons or browser menu) taken
//       into the host window as a child window at the bounds it is given, so that the window
//       manager sees one window: as the browser makes it, before it shows, when the environment is
//       given the host (a window shown before that is taken in by KeepInHost); keyboard focus to
//       the page when it is shown, focused or clicked, back to the host when it closes; a page
//       window destroyed by another program is reported as closed; without a host (a window of its
//       own) it stays a top-level window that carries the client's class name and icon and a
//       title the client gives it from the moment it is made, at the place it is given;
//       headless (for tests): no window at all
//   [x] the profile folder must be one the browser can write: it is never started with another
//   [ ] devtools are available in the desktop window only through the browser's own keys
//   [ ] the status bar setting has no counterpart (app-mode windows show no status bar)
//
// Result codes follow the platform's HRESULT form: 0 is success, 0x8007xxxx carries an errno
// (0x80070002: the browser program is missing), plus the codes below.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/app_window.h"

namespace orvane::platform {

using WebViewResult = std::uint32_t;
constexpr WebViewResult kWebViewOk = 0;
constexpr WebViewResult kWebViewBrowserEnded = 0x8007006D;  // the browser's pipe ended (it exited)
constexpr WebViewResult kWebViewTimedOut = 0x800705B4;      // the browser did not answer in time
constexpr WebViewResult kWebViewFailed = 0x80004005;        // the browser refused a step
constexpr WebViewResult kWebViewInvalidArg = 0x80070057;    // a text that is not what the call takes
// A window of its own (CreateOwnWindowWebViewEnvironment) went before the page was made: its user
// closed it, or another program destroyed or withdrew it.
constexpr WebViewResult kWebViewWindowClosed = 0x800704C7;
// The page's renderer process ended (crashed, killed) before the page was made.
constexpr WebViewResult kWebViewPageCrashed = 0x8007042B;
inline WebViewResult WebViewResultFromErrno(int error) { return 0x80070000u | (static_cast<unsigned>(error) & 0xFFFFu); }
inline bool WebViewSucceeded(WebViewResult result) { return result == kWebViewOk; }

// Which browser runs and how. The product uses the defaults; tests run headless.
struct WebViewRuntime {
  std::string browserPath = "/usr/bin/chromium";
  bool headless = false;
  int answerTimeoutMs = 30000;  // start-up and each creation step
  std::vector<std::string> extraArgs;
};

struct WebViewColor {
  std::uint8_t a = 255, r = 255, g = 255, b = 255;
  bool operator==(const WebViewColor&) const = default;
};

struct WebViewSettings {
  bool devTools = true;
  bool defaultContextMenus = true;
  bool statusBar = true;
  bool zoomControl = true;
  bool defaultScriptDialogs = true;
  bool browserAcceleratorKeys = true;
};

enum class KeyEventKind { kKeyDown, kKeyUp, kSystemKeyDown, kSystemKeyUp };

struct AcceleratorKeyArgs {
  KeyEventKind kind = KeyEventKind::kKeyDown;
  std::uint32_t virtualKey = 0;
  bool wasKeyDown = false;  // an auto-repeat of a key already down
  bool ctrl = false, alt = false, shift = false;
  bool handled = false;     // set by the handler
};

struct NavigationStartingArgs {
  std::string uri;
  bool cancel = false;  // set by the handler
};

// A top-level navigation whose address has a scheme the browser hands to the system: a server
// sending the page to "myapp://...", or the page going there itself.
struct LaunchingExternalUriSchemeArgs {
  std::string uri;
  bool cancel = false;  // set by the handler: the navigation goes no further and the page stays
};

// Why a page's window went away without Close.
enum class WebViewClosedBy {
  kUser,          // the browser closed the page itself: its window's close, the page's own close
  kBrowserEnded,  // the browser process ended under it (killed, crashed)
  kWindowLost,    // another program destroyed the page's window or took it out of the host
  kPageCrashed,   // the page's renderer process ended (crashed, killed) while the browser runs on
};

struct NewWindowRequestedArgs {
  std::string uri;
  bool handled = false;  // set by the handler: no window opens
};

class WebView;
class WebViewController;
struct ChromiumBrowser;

class WebViewEnvironment {
 public:
  using ControllerCompletion = std::function<void(WebViewResult, std::shared_ptr<WebViewController>)>;
  explicit WebViewEnvironment(std::shared_ptr<ChromiumBrowser> browser) : browser_(std::move(browser)) {}
  // Creates the page on `host`; the completion runs on the main thread.
  WebViewResult CreateController(NativeWindow* host, ControllerCompletion completion);

 private:
  std::shared_ptr<ChromiumBrowser> browser_;
};

using EnvironmentCompletion = std::function<void(WebViewResult, std::shared_ptr<WebViewEnvironment>)>;

// 0 when `folder` exists (it is made when missing) and files can be made in it; otherwise the
// errno that says why not.
int ProfileFolderError(const std::filesystem::path& folder);

// Starts the browser with `userDataFolder` as its profile, made when missing. A profile folder that
// cannot be made or written, and a failure to start the program at all, are
// returned at once (and the completion never runs); otherwise the completion runs on the main
// thread when the browser answered, or with the failure when it ended or did not answer in time.
// `host`, when given, is the window the page will be created on (CreateController's): the
// browser's window is then taken into it as it is made, before it shows on its own.
WebViewResult CreateWebViewEnvironment(const WebViewRuntime& runtime, const std::filesystem::path& userDataFolder,
                                       EnvironmentCompletion completion, const NativeWindow* host = nullptr);

// A page in a top-level window of its own (no host) that belongs to the client: it carries the
// class name and icon of `like` (which must outlive the environment) and `title` in place of the
// browser's from the moment the browser makes it, and shows first at `place` (screen coordinates).
// Under a window manager whose frame around it would reach past `workArea`, it is made smaller
// and moved to fit once the manager has framed it (see OwnWindowKeeper::Start).
struct OwnWindowLook {
  const NativeWindow* like = nullptr;
  std::string title;
  WindowRect place;
  std::optional<WindowRect> workArea;
};
WebViewResult CreateOwnWindowWebViewEnvironment(const WebViewRuntime& runtime,
                                                const std::filesystem::path& userDataFolder,
                                                EnvironmentCompletion completion, const OwnWindowLook& look);

class WebViewController {
 public:
  explicit WebViewController(std::shared_ptr<ChromiumBrowser> browser);
  ~WebViewController();
  WebViewController(const WebViewController&) = delete;
  WebViewController& operator=(const WebViewController&) = delete;

  std::shared_ptr<WebView> CoreWebView() const { return webview_; }
  // Bounds in the host window's client coordinates.
  void SetBounds(const WindowRect& bounds);
  void SetVisible(bool visible);
  // Called once a frame. The browser opens the page in a top-level window of its own: once it shows,
  // it is taken into the host window as a child, and kept at its bounds there. True when the page
  // should take the keyboard now (it has just come in, or the window manager gave the focus to the
  // host window itself, as on a click into it); a page window another program destroyed is
  // reported through OnClosed.
  // Without a host it does nothing and is false.
  bool KeepInHost();
  // Whether the page's window shows in the host (always true without a host): until its page has
  // painted it waits out of sight, and the host's own picture shows.
  bool PageShown() const;
  // The page's window has waited out of sight so long that its page is taken as one that never
  // paints: the host shows something of its own rather than the browser's empty window.
  bool PageNeverPainted() const;
  void MoveFocus();
  // Ends the page and the browser; later calls and queued events of this browser do nothing.
  void Close();
  void OnAcceleratorKeyPressed(std::function<void(AcceleratorKeyArgs&)> handler);
  // The page's window went away without Close: the user closed it, the browser ended, or another
  // program destroyed the window; or, for a page in a host, its renderer process ended (the browser
  // would show its own error page there). Called once; at once (from the queue) when that happened before
  // the handler was set.
  void OnClosed(std::function<void()> handler);
  // Once the page went away: whether its window went (closed by its user, destroyed or withdrawn
  // by another program) rather than the browser ending under it.
  bool WindowClosed() const;
  // Once OnClosed's handler runs: which of those it was, and for an ended browser how it ended
  // ("killed by signal 9", "exited with code 1"; empty while not known).
  WebViewClosedBy ClosedBy() const;
  std::string EndDescription() const;
  WebViewResult GetDefaultBackgroundColor(WebViewColor& color) const;
  WebViewResult PutDefaultBackgroundColor(const WebViewColor& color);

 private:
  std::shared_ptr<ChromiumBrowser> browser_;
  std::shared_ptr<WebView> webview_;
};

class WebView {
 public:
  explicit WebView(std::shared_ptr<ChromiumBrowser> browser) : browser_(std::move(browser)) {}
  WebViewSettings GetSettings() const;
  void PutSettings(const WebViewSettings& settings);
  WebViewResult Navigate(const std::string& url);
  // `json` must be one JSON value; anything else is refused with kWebViewInvalidArg.
  WebViewResult PostWebMessageAsJson(const std::string& json);
  void SetVirtualHostNameToFolderMapping(const std::string& hostName, const std::filesystem::path& folder);
  void OnWebMessageReceived(std::function<void(const std::string& json)> handler);
  void OnNavigationStarting(std::function<void(NavigationStartingArgs&)> handler);
  void OnNewWindowRequested(std::function<void(NewWindowRequestedArgs&)> handler);
  void OnLaunchingExternalUriScheme(std::function<void(LaunchingExternalUriSchemeArgs&)> handler);
  // Page messages dropped because the main thread had too many waiting.
  std::uint64_t DroppedMessages() const;
  // Browser messages (and page key reports) of the wrong shape, dropped unread.
  std::uint64_t MalformedMessages() const;
  // Calls one method of the browser's DevTools protocol on this page, as the platform's browser
  // control offers it; `paramsJson` must be a JSON object. The completion runs on the main thread
  // with the result object's JSON text (or the error object's on failure).
  void CallDevToolsProtocolMethod(const std::string& method, const std::string& paramsJson,
                                  std::function<void(WebViewResult, const std::string& resultJson)> completion);

 private:
  std::shared_ptr<ChromiumBrowser> browser_;
};

// The main thread's side of the queue: runs the completions and events waiting now (not those
// they queue in turn) and returns how many ran.
int RunWebViewEvents();
// Waits up to `timeoutMs` until an event waits to run.
void WaitWebViewEvents(int timeoutMs);
// Queues a task of the caller's own behind the events waiting now, as a posted window message
// would be; it runs in a later RunWebViewEvents, never inside the current one's event.
void PostWebViewTask(std::function<void()> task);

// The virtual host's file for a request path (the part of the address after the host, query and
// fragment removed), or nothing when the path leaves the folder, names no regular file or cannot
// be decoded.
std::optional<std::filesystem::path> MapVirtualHostPath(const std::filesystem::path& folder, std::string_view urlPath);
// Content type by file extension; "application/octet-stream" for unknown ones.
std::string MimeTypeFor(const std::filesystem::path& file);

}  // namespace orvane::platform
