// The browser host over Chromium's DevTools protocol on --remote-debugging-pipe: the browser reads
// commands from its descriptor 3 and writes answers and events to descriptor 4, each message one
// JSON text ended by a NUL byte. No network port is opened.
//
// [SECTION] Main-thread queue
// [SECTION] Process start
// [SECTION] The browser: pipe, reader thread, commands and their answers
// [SECTION] Virtual host
// [SECTION] Page events: messages, keys, navigations, new windows
// [SECTION] Environment, controller, webview
//
// Threads: the reader thread reads the pipe, answers the virtual host's requests itself and queues
// everything the page host must decide or hear for the main thread. A controller's creation runs
// its chain of commands on a worker thread of its own. Commands are written under one write lock.
// Nothing here ever holds a lock while it calls a completion or a handler.

#include "platform/webview.h"

#include "platform/json_nesting.h"
#include "platform/window_stack.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

using json = nlohmann::json;

namespace orvane::platform {

// ---------------------------------------------------------------------------------------------
// [SECTION] Main-thread queue

namespace {

struct MainQueue {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> tasks;
};

MainQueue& Queue() {
  static MainQueue* queue = new MainQueue;  // never destroyed: browser threads may post until exit
  return *queue;
}

void PostToMain(std::function<void()> task) {
  MainQueue& queue = Queue();
  {
    std::lock_guard lock(queue.mutex);
    queue.tasks.push_back(std::move(task));
  }
  queue.wake.notify_all();
}

}  // namespace

int RunWebViewEvents() {
  std::deque<std::function<void()>> now;
  {
    std::lock_guard lock(Queue().mutex);
    now.swap(Queue().tasks);
  }
  int ran = 0;
  for (auto& task : now) {
    task();
    ++ran;
  }
  return ran;
}

void PostWebViewTask(std::function<void()> task) { PostToMain(std::move(task)); }

void WaitWebViewEvents(int timeoutMs) {
  MainQueue& queue = Queue();
  std::unique_lock lock(queue.mutex);
  queue.wake.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return !queue.tasks.empty(); });
}

// ---------------------------------------------------------------------------------------------
// [SECTION] Process start

namespace {

// The page's bindings: page-to-host messages and key presses.
constexpr const char* kPostBinding = "__quillonPost";
constexpr const char* kKeyBinding = "__quillonKey";
// Page messages the main thread may have waiting before more are dropped.
constexpr int kMaxPendingMessages = 1024;
// Commands the browser has not taken yet beyond this are refused (their answers fail at once): a
// browser that stays stopped would otherwise have the client keep every message for it.
constexpr std::size_t kMaxOutbox = 64u << 20;
// One message of the browser larger than this is skipped whole.
constexpr std::size_t kMaxBrowserMessage = 64u << 20;
// Arrays and objects of a browser message nested deeper than this refuse the message: the
// protocol's own messages stay far below it, and copying or printing a value recurses once a level.
constexpr int kMaxBrowserMessageDepth = 64;
// Files the virtual host serves larger than this get 404.
constexpr std::uintmax_t kMaxServedFile = 32u << 20;
constexpr int kCloseWaitMs = 3000;
// Host keys the key guard takes before the page's key handler is set, kept for it; more are dropped.
constexpr std::size_t kHeldKeysMost = 16;
// A page's window kept out of sight until its page has painted is given up after this long (a page
// that never paints): the browser's empty window would only show white.
constexpr auto kShowUnpaintedAfter = std::chrono::seconds(30);
// A page's window that still cannot be found this long after that is taken as lost: it was made
// and went again before it showed, and the page would otherwise stay blank for good.
constexpr auto kGiveUpUnshownAfter = kShowUnpaintedAfter + std::chrono::seconds(5);
// A browser that ends takes its windows with it, and the window system may say so before the pipe
// does: a page window found gone is taken as another program's doing only when the browser still
// runs this long after.
constexpr auto kEndFollowsWindow = std::chrono::seconds(2);
// How long the reader waits for the ended browser's exit status, for the log line.
constexpr auto kEndStatusWait = std::chrono::seconds(1);
constexpr const char* kAppWindowPage =
    "--app=data:text/html;charset=utf-8,%3C!doctype%20html%3E%3Ctitle%3EQuillon%3C%2Ftitle%3E";

struct SpawnedBrowser {
  pid_t pid = -1;
  int toBrowser = -1;    // our end of its descriptor 3
  int fromBrowser = -1;  // our end of its descriptor 4
};

[[noreturn]] void ExecBrowser(const char* path, char* const* argv, char* const* envp, int commandsFd, int answersFd,
                              int nullFd, int errorFd, pid_t parent) {
  auto fail = [&errorFd]() {
    int error = errno;
    ssize_t ignored = write(errorFd, &error, sizeof error);
    (void)ignored;
    _exit(127);
  };
  // The browser goes with the thread that started it (in practice the client's main thread).
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail();
  if (getppid() != parent) _exit(1);
  // Its own process group, so that closing it can reach its helper processes too.
  setpgid(0, 0);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction defaults {};
  defaults.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &defaults, nullptr);

  // Lift everything above 4 first so that placing 0..4 overwrites nothing still needed.
  int lifted[3] = {fcntl(commandsFd, F_DUPFD_CLOEXEC, 10), fcntl(answersFd, F_DUPFD_CLOEXEC, 10),
                   fcntl(nullFd, F_DUPFD_CLOEXEC, 10)};
  errorFd = fcntl(errorFd, F_DUPFD_CLOEXEC, 10);
  if (lifted[0] < 0 || lifted[1] < 0 || lifted[2] < 0 || errorFd < 0) fail();
  if (dup2(lifted[2], 0) < 0 || dup2(lifted[2], 1) < 0 || dup2(lifted[2], 2) < 0) fail();
  if (dup2(lifted[0], 3) < 0 || dup2(lifted[1], 4) < 0) fail();
  syscall(SYS_close_range, 5u, static_cast<unsigned>(errorFd - 1), 0u);
  syscall(SYS_close_range, static_cast<unsigned>(errorFd + 1), ~0u, 0u);
  execve(path, argv, envp);
  fail();
  _exit(127);
}

// Starts the browser on two pipes with the client's environment and `environment` ("NAME=value",
// replacing the client's own of that name). Returns 0 or the errno of the step that failed.
int SpawnBrowser(const std::string& path, const std::vector<std::string>& args,
                 const std::vector<std::string>& environment, SpawnedBrowser& out) {
  int commands[2], answers[2], errors[2];
  if (pipe2(commands, O_CLOEXEC) != 0) return errno;
  if (pipe2(answers, O_CLOEXEC) != 0) {
    int error = errno;
    close(commands[0]);
    close(commands[1]);
    return error;
  }
  if (pipe2(errors, O_CLOEXEC) != 0) {
    int error = errno;
    for (int fd : {commands[0], commands[1], answers[0], answers[1]}) close(fd);
    return error;
  }
  int nullFd = open("/dev/null", O_RDWR | O_CLOEXEC);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  // Made before the fork: the child of a threaded process may not allocate.
  std::vector<std::string> ownEnvironment = environment;
  std::vector<char*> envp;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const char* equals = std::strchr(*entry, '=');
    const std::size_t nameLength =
        equals != nullptr ? static_cast<std::size_t>(equals - *entry) + 1 : std::strlen(*entry);
    bool replaced = false;
    for (const auto& own : ownEnvironment) replaced = replaced || own.compare(0, nameLength, *entry, nameLength) == 0;
    if (!replaced) envp.push_back(*entry);
  }
  for (auto& own : ownEnvironment) envp.push_back(own.data());
  envp.push_back(nullptr);

  auto closeAll = [&] {
    for (int fd : {commands[0], commands[1], answers[0], answers[1], errors[0], errors[1], nullFd}) {
      if (fd >= 0) close(fd);
    }
  };
  if (nullFd < 0) {
    int error = errno;
    closeAll();
    return error;
  }
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) {
    int error = errno;
    closeAll();
    return error;
  }
  if (pid == 0) ExecBrowser(path.c_str(), argv.data(), envp.data(), commands[0], answers[1], nullFd, errors[1], parent);

  close(commands[0]);
  close(answers[1]);
  close(errors[1]);
  close(nullFd);
  int childError = 0;
  ssize_t got;
  do {
    got = read(errors[0], &childError, sizeof childError);
  } while (got < 0 && errno == EINTR);
  close(errors[0]);
  if (got == sizeof childError) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    close(commands[1]);
    close(answers[0]);
    return childError == 0 ? EIO : childError;
  }
  // Our end only: the browser's end of the pipe stays blocking.
  fcntl(commands[1], F_SETFL, fcntl(commands[1], F_GETFL) | O_NONBLOCK);
  out.pid = pid;
  out.toBrowser = commands[1];
  out.fromBrowser = answers[0];
  return 0;
}

std::string Base64(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(written < 0 ? 0 : static_cast<std::size_t>(written));
  return out;
}

// A browser or page message whose members are not of the shape the protocol gives them.
struct MalformedMessage : std::runtime_error {
  MalformedMessage() : std::runtime_error("malformed message") {}
};

// An integer member of `object`, `fallback` when it is missing. Any other type (a fraction, a text,
// a number too large for the conversion) makes the whole message malformed.
long long IntMember(const json& object, const char* name, long long fallback) {
  if (!object.is_object()) throw MalformedMessage();
  auto it = object.find(name);
  if (it == object.end()) return fallback;
  if (it->is_number_integer()) return it->get<long long>();
  throw MalformedMessage();
}

std::string LowerAscii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// Whether `url` is an absolute address whose scheme the browser does not load itself but hands to
// the system ("myapp://...", "mailto:..."). Relative addresses and the browser's own schemes are not.
bool HandedToSystem(const std::string& url) {
  const std::size_t colon = url.find(':');
  if (colon == std::string::npos || colon == 0) return false;
  const std::string scheme = LowerAscii(url.substr(0, colon));
  if (scheme[0] < 'a' || scheme[0] > 'z') return false;
  for (char c : scheme) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!allowed) return false;
  }
  static const std::set<std::string> kBrowserOwn = {
      "http", "https", "ws", "wss", "about", "data", "blob", "javascript", "file", "filesystem",
      "chrome", "chrome-error", "chrome-untrusted", "devtools", "view-source"};
  return kBrowserOwn.count(scheme) == 0;
}

// The page's side of the messages, keys and settings, added to every new document.
std::string PageScript(const WebViewSettings& settings) {
  std::string flags = std::string("{contextMenus:") + (settings.defaultContextMenus ? "true" : "false") +
                      ",zoom:" + (settings.zoomControl ? "true" : "false") +
                      ",accel:" + (settings.browserAcceleratorKeys ? "true" : "false") +
                      ",devTools:" + (settings.devTools ? "true" : "false") + "}";
  return R"JS((() => {
  if (window.chrome && window.chrome.webview) return;
  const S = )JS" + flags + R"JS(;
  const target = new EventTarget();
  const webview = {
    postMessage(value) {
      const text = JSON.stringify(value);
      if (text === undefined) throw new TypeError('postMessage: this value cannot be sent');
      window.__quillonPost(text);
    },
    addEventListener(type, listener, options) { target.addEventListener(type, listener, options); },
    removeEventListener(type, listener, options) { target.removeEventListener(type, listener, options); },
  };
  Object.defineProperty(webview, '__deliver', {
    value: (data) => { target.dispatchEvent(new MessageEvent('message', {data})); },
  });
  if (!window.chrome) window.chrome = {};
  Object.defineProperty(window.chrome, 'webview', {value: webview});
  // Keys the browser would act on itself (a window, tab, help page, download list, history, find
  // bar, full screen, a reload, zoom, caret browsing): every function key and browser key, and
  // every Ctrl or Alt combination but the editing ones, which stay the page's.
  const editing = [65, 67, 86, 88, 89, 90, 8, 46, 35, 36, 37, 38, 39, 40];  // A C V X Y Z, deletes, moves
  const browserKey = (e) => {
    const k = e.keyCode;
    if (e.getModifierState && e.getModifierState('AltGraph')) return false;  // a character being typed
    if (k === 123 || (e.ctrlKey && e.shiftKey && !e.altKey && (k === 73 || k === 74 || k === 67))) {
      return !S.devTools;                                                       // F12, Ctrl+Shift+I/J/C
    }
    if (k >= 112 && k <= 135) return true;                                      // F1-F24
    if (k >= 166 && k <= 172) return true;                                      // back, forward, reload...
    if (k === 27) return e.shiftKey;                                            // Shift+Esc
    if (k === 46 && e.ctrlKey && e.shiftKey) return true;                       // clear browsing data
    if (e.altKey || e.metaKey) return k !== 16 && k !== 17 && k !== 18;
    if (e.ctrlKey) return k !== 16 && k !== 17 && !editing.includes(k);
    return false;
  };
  window.addEventListener('keydown', (e) => {
    try {
      window.__quillonKey(JSON.stringify({vk: e.keyCode, ctrl: e.ctrlKey, alt: e.altKey, shift: e.shiftKey,
                                          repeat: e.repeat}));
    } catch (err) {}
    if (!S.accel && browserKey(e)) e.preventDefault();
  }, true);
  window.addEventListener('keyup', (e) => {
    try {
      window.__quillonKey(JSON.stringify({vk: e.keyCode, ctrl: e.ctrlKey, alt: e.altKey, shift: e.shiftKey,
                                          repeat: false, up: true}));
    } catch (err) {}
  }, true);
  if (!S.contextMenus) window.addEventListener('contextmenu', (e) => e.preventDefault(), true);
  if (!S.zoom) window.addEventListener('wheel', (e) => { if (e.ctrlKey) e.preventDefault(); },
                                       {capture: true, passive: false});
})();)JS";
}

// What the key guard keeps from the browser while its page lies in the host: the browser's own
// shortcuts that open a window, tab, dialog, bar or bubble of its own, reload or leave the page,
// zoom, or close the page's window, so that it never sees them, also while a drop-down list of the
// page holds the keyboard or before the page's own script runs. What the page does need (text
// editing, Tab, Esc, arrows, Ctrl+Page Up/Down) is not among them.
std::vector<KeyGuard::Key> BrowserShortcutKeys(bool devTools) {
  std::vector<KeyGuard::Key> keys;
  auto add = [&keys](std::uint32_t key, bool ctrl, bool alt, bool shift) { keys.push_back({key, ctrl, alt, shift}); };
  // Function keys with every modifier but Alt+F4, which is the window manager's or the page's.
  for (std::uint32_t f = 112; f <= 123; ++f) {
    if (f == 123 && devTools) continue;
    for (int mods = 0; mods < 8; ++mods) {
      const bool ctrl = (mods & 1) != 0, alt = (mods & 2) != 0, shift = (mods & 4) != 0;
      if (f == 115 && alt && !ctrl && !shift) continue;
      add(f, ctrl, alt, shift);
    }
  }
  // Ctrl and Ctrl+Shift with the letters the browser binds (new window or tab, incognito, history,
  // downloads, open, print, save, source, find, bookmarks, location, close, quit...).
  for (char letter : std::string("BDEFGHJKLMNOPQRSTUW")) {
    add(static_cast<std::uint32_t>(letter), true, false, false);
    add(static_cast<std::uint32_t>(letter), true, false, true);
  }
  if (!devTools) {
    for (char letter : std::string("CIJ")) add(static_cast<std::uint32_t>(letter), true, false, true);
  }
  add(46, true, false, true);  // Ctrl+Shift+Delete: clear browsing data
  add(27, false, false, true); // Shift+Esc: the task manager
  // Zoom: Ctrl with plus, minus and 0, on the main keys and the keypad.
  for (std::uint32_t key : {187u, 189u, 48u, 107u, 109u, 96u}) {
    add(key, true, false, false);
    add(key, true, false, true);
  }
  // Alt: the browser's menu, location, home page, history back and forward; Alt+Shift: feedback,
  // toolbar and bookmark focus.
  for (std::uint32_t key : {70u, 69u, 68u, 36u, 37u, 39u}) add(key, false, true, false);
  for (char letter : std::string("ABIT")) add(static_cast<std::uint32_t>(letter), false, true, true);
  // The keyboard's browser keys.
  for (std::uint32_t key = 166; key <= 172; ++key) add(key, false, false, false);
  return keys;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// [SECTION] The browser: pipe, reader thread, commands and their answers

struct ChromiumBrowser : std::enable_shared_from_this<ChromiumBrowser> {
  using Answer = std::function<void(WebViewResult, const json& result)>;

  WebViewRuntime runtime;
  SpawnedBrowser process;
  std::thread reader;
  std::thread worker;  // a controller's creation
  std::atomic<bool> stopping{false};
  std::atomic<bool> ended{false};  // the pipe ended: the browser is gone
  std::atomic<bool> closed{false}; // Close was called: queued events of this browser do nothing
  std::atomic<int> nextId{1};
  std::mutex writeMutex;
  // Under writeMutex: commands written in part or not yet (the first outboxSent bytes are written),
  // and whether the pipe broke.
  std::string outbox;
  std::size_t outboxSent = 0;
  bool writeFailed = false;
  // Under writeMutex: where in the stream of commands outbox[0] lies, and where each command that
  // waits for an answer lies while some of it is in the outbox (a command whose caller gave up on
  // it before any of it was written is taken out again).
  std::size_t outboxBase = 0;
  struct Queued {
    int id;
    std::size_t start, length;  // in the stream
  };
  std::deque<Queued> queued;
  std::uint64_t refusedCommands = 0;  // under writeMutex, as the next
  std::uint64_t refusedLogged = 0;    // refusals already told as over

  struct Pending {
    Answer answer;
    std::chrono::steady_clock::time_point deadline;
  };
  std::mutex pendingMutex;
  std::map<int, Pending> pending;

  // Page state, under stateMutex: written by the main thread and the creation worker, read by the
  // reader thread.
  mutable std::mutex stateMutex;
  std::string sessionId;
  std::string targetId;
  std::map<std::string, std::filesystem::path> virtualHosts;  // lower-case host name -> folder
  std::set<long long> pageContexts;  // top-level contexts of a virtual host's document
  WebViewSettings settings;
  std::string scriptId;
  WebViewColor background;
  int windowId = -1;

  // Main thread only.
  std::function<void(const std::string&)> onWebMessage;
  std::function<void(AcceleratorKeyArgs&)> onKey;
  std::function<void(NavigationStartingArgs&)> onNavigation;
  std::function<void(NewWindowRequestedArgs&)> onNewWindow;
  std::function<void(LaunchingExternalUriSchemeArgs&)> onExternalScheme;
  std::function<void()> onClosed;
  NativeWindow* host = nullptr;
  WindowRect bounds;
  bool visible = true;  // a new page is shown, as a new controller is
  WindowCatcher catcher;    // takes the page's window into the host as it is made
  EmbeddedWindow embedded;  // the page's window inside the host's, once it has been taken in
  // Without a host: keeps the browser's own window dressed as one of the client's.
  OwnWindowKeeper keeper;
  // With a host and the browser's shortcut keys off: keeps those keys from the browser and hands
  // them to the key handler as the page's. Held from the browser's start: its window is in the
  // host, and may hold the keyboard, long before the page's settings come.
  KeyGuard keyGuard;
  enum class Guarded { kNone, kAll, kAllButDevTools };
  Guarded guarded = Guarded::kNone;  // main thread only
  // Presses the guard took before a key handler was set, for the handler (main thread only).
  std::vector<AcceleratorKeyArgs> heldKeys;
  bool ownWindow = false;  // a window of its own, the client's (set before the reader starts)
  // Set once the page's window is inside the host: the browser's own window placement (in screen
  // coordinates) is then no longer asked for, also by answers still on their way.
  std::atomic<bool> inHost{false};
  // Whether a document the host navigated to has painted (the browser reports its first paint once
  // the picture was put on the screen); until then a window the catcher took stays out of sight.
  // The documents (loader ids) that began after the host's first navigation, under stateMutex.
  std::atomic<bool> navigated{false};
  std::atomic<bool> painted{false};
  std::set<std::string> hostDocuments;
  std::chrono::steady_clock::time_point navigatedAt;  // main thread only

  bool reportedClosed = false;  // main thread only
  // The window of its own was closed while its browser ran: its user closed it, or another program
  // destroyed or withdrew it (set on the keeper's thread as it sees it; the creation worker's once
  // the browser has no page left). Whatever the browser does after, that is how the page ended.
  std::atomic<bool> windowGone{false};
  // The window of its own went with the browser's connection to the window system (steady clock
  // time, 0 while not): the browser's end says how it ended, if it ends.
  std::atomic<std::chrono::steady_clock::rep> windowWentWithBrowserAtNs{0};
  bool windowWentTold = false;  // reader thread only
  pid_t readerPid = -1;         // the browser's process, for the reader (Shutdown clears process.pid)
  // What ended the page: the browser closed it itself (the user's close of its window, the page's
  // own close); the browser's window was lost to another program; the browser's exit status
  // (endStatus, a waitpid status, valid once endKnown).
  std::atomic<bool> pageDetached{false};
  std::atomic<bool> windowLost{false};
  std::atomic<bool> pageCrashed{false};  // the page's renderer ended under it
  std::atomic<int> endStatus{0};
  std::atomic<bool> endKnown{false};
  std::atomic<bool> endTaken{false};  // the reader has looked for the exit status of an ended browser
  std::optional<std::chrono::steady_clock::time_point> windowGoneAt;  // main thread only

  // The page's window was found gone (`line` says how): reported as lost once the browser has
  // outlived it a while; the browser's own end is reported by the reader instead.
  void LoseWindow(const char* line) {
    const auto now = std::chrono::steady_clock::now();
    if (!windowGoneAt) windowGoneAt = now;
    if (ended || now - *windowGoneAt < kEndFollowsWindow) return;
    if (!reportedClosed) spdlog::warn("Browser: {}", line);
    windowLost = true;
    ReportClosed();
  }
  std::atomic<int> pendingMessages{0};
  std::atomic<std::uint64_t> droppedMessages{0};
  std::atomic<std::uint64_t> malformedMessages{0};

  ~ChromiumBrowser() { Shutdown(); }

  // Sends one command; `answer` (may be empty) runs on the reader thread with the result or the
  // failure. Returns false when the browser is gone.
  bool Send(const std::string& method, json params, const std::string& session, Answer answer = {}) {
    int id = nextId++;
    json message = {{"id", id}, {"method", method}, {"params", std::move(params)}};
    if (!session.empty()) message["sessionId"] = session;
    std::string text = message.dump(-1, ' ', false, json::error_handler_t::replace);
    text.push_back('\0');
    const bool answered = static_cast<bool>(answer);
    if (answer) {
      std::lock_guard lock(pendingMutex);
      pending[id] = {std::move(answer), std::chrono::steady_clock::now() +
                                            std::chrono::milliseconds(runtime.answerTimeoutMs)};
    }
    bool written = false;
    if (!ended) {
      std::lock_guard lock(writeMutex);
      written = Queue(std::move(text), answered ? id : 0);
    }
    if (!written) {
      Answer failed = TakePending(id);
      if (failed) failed(kWebViewBrowserEnded, json());
    }
    return written;
  }

  // Sends and waits for the answer (worker thread only).
  WebViewResult Call(const std::string& method, json params, const std::string& session, json& result) {
    auto promise = std::make_shared<std::promise<std::pair<WebViewResult, json>>>();
    auto future = promise->get_future();
    Send(method, std::move(params), session,
         [promise](WebViewResult code, const json& value) { promise->set_value({code, value}); });
    auto [code, value] = future.get();  // the reader's time-outs and end of pipe always answer
    result = std::move(value);
    return code;
  }

  Answer TakePending(int id) {
    std::lock_guard lock(pendingMutex);
    auto it = pending.find(id);
    if (it == pending.end()) return {};
    Answer answer = std::move(it->second.answer);
    pending.erase(it);
    return answer;
  }

  // A browser that does not read (stopped, hung) must not hold up the thread that sends, which is
  // the client's main thread: what the pipe cannot take now waits in the outbox, in order, and the
  // reader thread writes it as the browser takes it (writeMutex held).
  bool Queue(std::string text, int id) {
    if (process.toBrowser < 0 || writeFailed) return false;
    if (outbox.size() - outboxSent + text.size() > kMaxOutbox) {
      // Said once per stretch: what the page is not told then has to be told again by its sender.
      if (refusedCommands++ == refusedLogged) {
        spdlog::warn("Browser: it has not read {} MiB of commands (stopped or hung); more are refused until it does",
                     (outbox.size() - outboxSent) >> 20);
      }
      return false;
    }
    if (refusedCommands != refusedLogged) {
      spdlog::info("Browser: it reads its commands again ({} were refused)", refusedCommands - refusedLogged);
      refusedLogged = refusedCommands;
    }
    if (id != 0) queued.push_back({id, outboxBase + outbox.size(), text.size()});
    outbox.append(text);
    return Flush();
  }

  // The command `id` its caller gave up on (its answer timed out) goes no further when none of it
  // has been written yet; one the browser has begun to take must be finished (the stream has no
  // other way to go on), and its late answer finds nobody and is dropped (writeMutex held).
  void Withdraw(int id) {
    for (auto it = queued.begin(); it != queued.end(); ++it) {
      if (it->id != id) continue;
      if (it->start < outboxBase + outboxSent) return;
      const std::size_t length = it->length;
      outbox.erase(it->start - outboxBase, length);
      for (auto later = queued.erase(it); later != queued.end(); ++later) later->start -= length;
      return;
    }
  }

  // Writes what the pipe takes now (writeMutex held); false once the pipe is broken.
  bool Flush() {
    while (outboxSent < outbox.size() && !writeFailed) {
      const ssize_t n = write(process.toBrowser, outbox.data() + outboxSent, outbox.size() - outboxSent);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) break;
      if (n <= 0) {
        writeFailed = true;
        break;
      }
      outboxSent += static_cast<std::size_t>(n);
    }
    if (outboxSent == outbox.size() || writeFailed) {
      outboxBase += outbox.size();
      outbox.clear();
      outboxSent = 0;
    } else if (outboxSent > (1u << 20)) {
      outboxBase += outboxSent;
      outbox.erase(0, outboxSent);
      outboxSent = 0;
    }
    // Commands written whole are the browser's now.
    while (!queued.empty() && queued.front().start + queued.front().length <= outboxBase + outboxSent) {
      queued.pop_front();
    }
    return !writeFailed;
  }

  bool OutboxWaiting() {
    std::lock_guard lock(writeMutex);
    return !outbox.empty() && process.toBrowser >= 0;
  }

  void Start() {
    // SIGPIPE must not end the client when the browser goes away mid-write.
    signal(SIGPIPE, SIG_IGN);
    readerPid = process.pid;
    reader = std::thread([this] { ReadLoop(); });
  }

  void ReadLoop() {
    std::string buffer;
    bool skipping = false;  // inside a message too large to keep
    char chunk[65536];
    while (!stopping) {
      pollfd pfd[2] = {{process.fromBrowser, POLLIN, 0}, {-1, POLLOUT, 0}};
      int toBrowser = -1;
      if (OutboxWaiting()) {
        std::lock_guard lock(writeMutex);
        toBrowser = process.toBrowser;
      }
      pfd[1].fd = toBrowser;
      int ready = poll(pfd, 2, 100);
      ExpireAnswers();
      // A browser whose process has ended has ended, also while another process keeps its pipe.
      if (TellWindowGone()) break;
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) continue;
      if (pfd[1].revents != 0) {
        std::lock_guard lock(writeMutex);
        if (process.toBrowser == toBrowser) Flush();
      }
      if (pfd[0].revents == 0) continue;
      ssize_t n = read(process.fromBrowser, chunk, sizeof chunk);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) break;
      std::size_t start = 0;
      for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i) {
        if (chunk[i] != '\0') continue;
        if (!skipping) {
          buffer.append(chunk + start, i - start);
          Dispatch(buffer);
        }
        buffer.clear();
        skipping = false;
        start = i + 1;
      }
      if (!skipping) buffer.append(chunk + start, static_cast<std::size_t>(n) - start);
      if (buffer.size() > kMaxBrowserMessage) {
        buffer.clear();
        skipping = true;
      }
    }
    ended = true;
    if (!stopping) {
      // A browser ends once its window was closed: the keeper hears of the window first, so that
      // the close is told as the user's close, not as the browser's end.
      keeper.Settle(1000);
      TakeEndStatus();
      endTaken = true;
      PostEvent([](ChromiumBrowser& self) { self.ReportClosed(); });
    }
    std::map<int, Pending> left;
    {
      std::lock_guard lock(pendingMutex);
      left.swap(pending);
    }
    for (auto& [id, entry] : left) entry.answer(kWebViewBrowserEnded, json());
  }

  // A window of its own that went with the browser's connection to the window system is the
  // browser's end, told by the reader with how it ended once the pipe ends. A browser that outlives
  // that a while (cut off from the window system rather than ended) has lost its window: closed.
  // The browser's process is asked rather than the pipe, which a late reader may not have read yet
  // and another process may hold: true when it has ended.
  bool TellWindowGone() {
    const auto wentAt = windowWentWithBrowserAtNs.load();
    if (wentAt == 0 || windowWentTold) return false;
    const auto went = std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(wentAt));
    if (std::chrono::steady_clock::now() - went < kEndFollowsWindow) return false;
    siginfo_t info{};
    const int asked = waitid(P_PID, static_cast<id_t>(readerPid), &info, WEXITED | WNOHANG | WNOWAIT);
    if ((asked == 0 && info.si_pid == readerPid) || (asked < 0 && errno == ECHILD)) return true;
    windowWentTold = true;
    windowGone = true;
    PostEvent([](ChromiumBrowser& self) { self.ReportClosed(); });
    return false;
  }

  // A window of its own went with the browser's connection to the window system and the browser
  // then quit cleanly (a browser cut off from the window system, by xkill or a window manager's
  // forced close, quits so): its close, before the page was made as after. A browser that quits
  // cleanly without a window of its own having gone (one that hands its page to another) has ended.
  bool QuitAsItsWindowWent() const {
    return ownWindow && windowWentWithBrowserAtNs.load() != 0 && endKnown && WIFEXITED(endStatus.load()) &&
           WEXITSTATUS(endStatus.load()) == 0;
  }

  // The browser's pipe ended without Close: its exit status says how it ended (a kill, a crash, a
  // quit of its own). Reaped here, so Shutdown later finds nothing left to wait for.
  void TakeEndStatus() {
    const auto until = std::chrono::steady_clock::now() + kEndStatusWait;
    while (!stopping && std::chrono::steady_clock::now() < until) {
      int status = 0;
      const pid_t done = waitpid(process.pid, &status, WNOHANG);
      if (done == process.pid) {
        endStatus = status;
        endKnown = true;
        return;
      }
      if (done < 0 && errno != EINTR) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  void ExpireAnswers() {
    std::vector<Answer> expired;
    std::vector<int> ids;
    auto now = std::chrono::steady_clock::now();
    {
      std::lock_guard lock(pendingMutex);
      for (auto it = pending.begin(); it != pending.end();) {
        if (it->second.deadline <= now) {
          expired.push_back(std::move(it->second.answer));
          ids.push_back(it->first);
          it = pending.erase(it);
        } else {
          ++it;
        }
      }
    }
    if (!ids.empty()) {
      // Told it timed out, the caller takes it as not done: a stopped browser must not do it later.
      std::lock_guard lock(writeMutex);
      for (int id : ids) Withdraw(id);
    }
    for (auto& answer : expired) answer(kWebViewTimedOut, json());
  }

  // A message of the wrong shape (a member of another type than the protocol gives it, from the
  // browser or from a script in the page through a binding) is dropped and counted; it never
  // reaches the code that acts on messages half read.
  void Dispatch(const std::string& text) {
    try {
      DispatchMessage(text);
    } catch (const std::exception&) {
      ++malformedMessages;
    }
  }

  void DispatchMessage(const std::string& text) {
    if (NestsDeeperThan(text, kMaxBrowserMessageDepth)) {
      RefuseDeepMessage(text);
      return;
    }
    const json message = json::parse(text, nullptr, false);
    if (!message.is_object()) {
      if (!text.empty()) ++malformedMessages;
      return;
    }
    static const json kNoMembers = json::object();
    auto member = [&message](const char* name) -> const json& {
      auto it = message.find(name);
      return it == message.end() ? kNoMembers : *it;
    };
    if (message.contains("id") && message["id"].is_number_integer()) {
      Answer answer = TakePending(message["id"].get<int>());
      if (!answer) return;
      if (message.contains("error")) {
        answer(kWebViewFailed, message["error"]);
      } else {
        answer(kWebViewOk, member("result"));
      }
      return;
    }
    if (!message.contains("method") || !message["method"].is_string()) return;
    const std::string method = message["method"].get<std::string>();
    const json& params = member("params");
    const std::string session = message.value("sessionId", std::string());
    if (method == "Target.attachedToTarget") {
      OnAttached(params);
      return;
    }
    if (method == "Target.detachedFromTarget") {
      // Our page went away (its window was closed) while we were attached.
      const std::string detached = params.value("sessionId", std::string());
      if (!detached.empty() && detached == SessionId()) {
        pageDetached = true;
        PostEvent([](ChromiumBrowser& self) { self.ReportClosed(); });
      }
      return;
    }
    {
      std::lock_guard lock(stateMutex);
      if (session.empty() || session != sessionId) return;
    }
    if (method == "Inspector.targetCrashed") {
      // The page's renderer ended (crashed, killed, out of memory): the browser shows its own error
      // page in the window. In a host that page is not the host's, which hears of the loss instead;
      // a window of its own keeps the browser's page and its reload, as a browser would.
      pageCrashed = true;
      PostEvent([](ChromiumBrowser& self) {
        if (self.host != nullptr) self.ReportClosed();
      });
    } else if (method == "Fetch.requestPaused") {
      OnRequest(params);
    } else if (method == "Page.frameStartedNavigating") {
      OnNavigationStarted(params);
    } else if (method == "Runtime.bindingCalled") {
      OnBinding(params);
    } else if (method == "Page.lifecycleEvent") {
      OnLifecycle(params);
    } else if (method == "Runtime.executionContextCreated") {
      OnContextCreated(params);
    } else if (method == "Runtime.executionContextDestroyed") {
      std::lock_guard lock(stateMutex);
      pageContexts.erase(IntMember(params, "executionContextId", -1));
    } else if (method == "Runtime.executionContextsCleared") {
      std::lock_guard lock(stateMutex);
      pageContexts.clear();
    } else if (method == "Page.javascriptDialogOpening") {
      bool dialogs;
      {
        std::lock_guard lock(stateMutex);
        dialogs = settings.defaultScriptDialogs;
      }
      if (ownWindow && params.value("type", std::string()) == "beforeunload") {
        // A window of its own is left when its user closes it, whatever the page asks: the page may
        // not keep it open (nor, behind its question, keep the host from hearing of the close).
        Send("Page.handleJavaScriptDialog", {{"accept", true}}, session);
      } else if (!dialogs || runtime.headless) {
        Send("Page.handleJavaScriptDialog", {{"accept", false}}, session);
      }
    }
  }

  // A message nested too deep is not read; an answer among them still fails its command at once
  // rather than at its time-out. Only the top level is kept to find the answer's id.
  void RefuseDeepMessage(const std::string& text) {
    ++malformedMessages;
    const json top = json::parse(
        text,
        [](int depth, json::parse_event_t event, json&) {
          const bool opens = event == json::parse_event_t::object_start || event == json::parse_event_t::array_start;
          return !(opens && depth > 0);
        },
        false);
    auto id = top.is_object() ? top.find("id") : top.end();
    if (!top.is_object() || id == top.end() || !id->is_number_integer()) return;
    Answer answer = TakePending(id->get<int>());
    if (answer) answer(kWebViewFailed, json{{"message", "message nested too deep"}});
  }

  // Queues `task` for the main thread unless this browser has been closed by then.
  void PostEvent(std::function<void(ChromiumBrowser&)> task) {
    std::weak_ptr<ChromiumBrowser> weak = weak_from_this();
    PostToMain([weak, task = std::move(task)] {
      auto self = weak.lock();
      if (self && !self->closed) task(*self);
    });
  }

  // [SECTION] Virtual host

  void OnRequest(const json& params) {
    if (params.contains("responseStatusCode") || params.contains("responseErrorReason")) {
      OnResponse(params);
      return;
    }
    const std::string requestId = params.value("requestId", std::string());
    const json request = params.value("request", json::object());
    const std::string url = request.value("url", std::string());
    const std::string method = request.value("method", std::string("GET"));
    const bool topLevel = params.value("resourceType", std::string()) == "Document" &&
                          params.value("frameId", std::string()) == TargetId();
    if (!topLevel) {
      Resolve(requestId, url, method);
      return;
    }
    PostEvent([requestId, url, method](ChromiumBrowser& self) {
      NavigationStartingArgs args;
      args.uri = url;
      if (self.onNavigation) self.onNavigation(args);
      if (args.cancel) {
        self.Send("Fetch.failRequest", {{"requestId", requestId}, {"errorReason", "Aborted"}}, self.SessionId());
      } else {
        self.Resolve(requestId, url, method);
      }
    });
  }

  // A top-level document's answer, paused before the browser acts on it: a redirect to a scheme
  // the browser would hand to the system goes to the external-scheme handler first.
  void OnResponse(const json& params) {
    const std::string requestId = params.value("requestId", std::string());
    const std::string session = SessionId();
    const long long status = IntMember(params, "responseStatusCode", 0);
    std::string location;
    for (const auto& header : params.value("responseHeaders", json::array())) {
      if (LowerAscii(header.value("name", std::string())) == "location") location = header.value("value", std::string());
    }
    const bool external = status >= 300 && status < 400 && HandedToSystem(location);
    if (!external) {
      Send("Fetch.continueRequest", {{"requestId", requestId}}, session);
      return;
    }
    PostEvent([requestId, location](ChromiumBrowser& self) {
      LaunchingExternalUriSchemeArgs args;
      args.uri = location;
      if (self.onExternalScheme) self.onExternalScheme(args);
      if (args.cancel) {
        self.Send("Fetch.failRequest", {{"requestId", requestId}, {"errorReason", "Aborted"}}, self.SessionId());
      } else {
        self.Send("Fetch.continueRequest", {{"requestId", requestId}}, self.SessionId());
      }
    });
  }

  // A navigation the page starts itself (script, link, refresh, form) to a scheme the browser hands
  // to the system never becomes a request the guard above could hold, so it is caught as the
  // browser begins it. The browser does not wait for the answer: a cancel stops the navigation
  // that is still loading, and the page stays.
  void OnNavigationStarted(const json& params) {
    if (params.value("frameId", std::string()) != TargetId()) return;
    const std::string url = params.value("url", std::string());
    if (!HandedToSystem(url)) return;
    PostEvent([url](ChromiumBrowser& self) {
      LaunchingExternalUriSchemeArgs args;
      args.uri = url;
      if (self.onExternalScheme) self.onExternalScheme(args);
      if (args.cancel) self.Send("Page.stopLoading", json::object(), self.SessionId());
    });
  }

  void ReportClosed() {
    if (reportedClosed) return;
    reportedClosed = true;
    if (onClosed) onClosed();
  }

  void Resolve(const std::string& requestId, const std::string& url, const std::string& method) {
    const std::string session = SessionId();
    std::filesystem::path folder;
    std::string path;
    if (!VirtualHostFolder(url, folder, path)) {
      Send("Fetch.continueRequest", {{"requestId", requestId}}, session);
      return;
    }
    auto respond = [&](int status, const std::string& type, const std::string& body) {
      json headers = json::array({{{"name", "Content-Type"}, {"value", type}},
                                  {{"name", "Cache-Control"}, {"value", "no-cache"}},
                                  {{"name", "X-Content-Type-Options"}, {"value", "nosniff"}}});
      Send("Fetch.fulfillRequest",
           {{"requestId", requestId}, {"responseCode", status}, {"responseHeaders", headers},
            {"body", Base64(method == "HEAD" ? std::string() : body)}},
           session);
    };
    if (method != "GET" && method != "HEAD") {
      respond(405, "text/plain; charset=utf-8", "Method not allowed");
      return;
    }
    std::optional<std::filesystem::path> file = MapVirtualHostPath(folder, path);
    std::error_code error;
    std::string body;
    bool found = false;
    if (file && std::filesystem::file_size(*file, error) <= kMaxServedFile && !error) {
      std::ifstream in(*file, std::ios::binary);
      body.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      found = !in.bad();
    }
    if (found) {
      respond(200, MimeTypeFor(*file), body);
    } else {
      respond(404, "text/plain; charset=utf-8", "Not found");
    }
  }

  // Splits an https address of a mapped virtual host into its folder and path.
  bool VirtualHostFolder(const std::string& url, std::filesystem::path& folder, std::string& path) const {
    constexpr std::string_view kScheme = "https://";
    if (url.compare(0, kScheme.size(), kScheme) != 0) return false;
    std::size_t hostEnd = url.find_first_of("/?#", kScheme.size());
    std::string hostName = LowerAscii(url.substr(kScheme.size(), hostEnd - kScheme.size()));
    {
      std::lock_guard lock(stateMutex);
      auto it = virtualHosts.find(hostName);
      if (it == virtualHosts.end()) return false;
      folder = it->second;
    }
    if (hostEnd == std::string::npos || url[hostEnd] != '/') {
      path = "/";
    } else {
      std::size_t pathEnd = url.find_first_of("?#", hostEnd);
      path = url.substr(hostEnd, pathEnd == std::string::npos ? std::string::npos : pathEnd - hostEnd);
    }
    return true;
  }

  // [SECTION] Page events: messages, keys, navigations, new windows

  // A new document begins ("init") and paints; the first page the browser opens before the host
  // navigates does not count.
  void OnLifecycle(const json& params) {
    if (params.value("frameId", std::string()) != TargetId()) return;
    const std::string name = params.value("name", std::string());
    const std::string loader = params.value("loaderId", std::string());
    std::lock_guard lock(stateMutex);
    if (name == "init") {
      if (navigated) hostDocuments.insert(loader);
    } else if ((name == "firstPaint" || name == "firstContentfulPaint") && hostDocuments.count(loader) != 0) {
      painted = true;
    }
  }

  void OnContextCreated(const json& params) {
    const json context = params.value("context", json::object());
    const json aux = context.value("auxData", json::object());
    const std::string origin = context.value("origin", std::string());
    std::lock_guard lock(stateMutex);
    if (aux.value("frameId", std::string()) != targetId || !aux.value("isDefault", false)) return;
    for (const auto& [hostName, folder] : virtualHosts) {
      if (origin == "https://" + hostName) pageContexts.insert(IntMember(context, "id", -1));
    }
  }

  void OnBinding(const json& params) {
    const std::string name = params.value("name", std::string());
    const long long context = IntMember(params, "executionContextId", -1);
    {
      std::lock_guard lock(stateMutex);
      if (!pageContexts.count(context)) return;  // only the virtual host's own top-level document speaks
    }
    std::string payload = params.value("payload", std::string());
    if (name == kPostBinding) {
      if (pendingMessages.load() >= kMaxPendingMessages) {
        ++droppedMessages;
        return;
      }
      ++pendingMessages;
      std::weak_ptr<ChromiumBrowser> weak = weak_from_this();
      PostToMain([weak, payload = std::move(payload)] {
        auto self = weak.lock();
        if (!self) return;
        --self->pendingMessages;
        if (!self->closed && self->onWebMessage) self->onWebMessage(payload);
      });
    } else if (name == kKeyBinding) {
      // The page's script can call the binding with anything: only the shape the page script sends
      // becomes a key press.
      json key = json::parse(payload, nullptr, false);
      if (!key.is_object()) throw MalformedMessage();
      AcceleratorKeyArgs args;
      const bool up = key.value("up", false);
      args.alt = key.value("alt", false);
      args.ctrl = key.value("ctrl", false);
      args.shift = key.value("shift", false);
      args.wasKeyDown = key.value("repeat", false);
      args.virtualKey = static_cast<std::uint32_t>(IntMember(key, "vk", 0) & 0xFF);
      args.kind = args.alt ? (up ? KeyEventKind::kSystemKeyUp : KeyEventKind::kSystemKeyDown)
                           : (up ? KeyEventKind::kKeyUp : KeyEventKind::kKeyDown);
      PostEvent([args](ChromiumBrowser& self) mutable {
        if (self.onKey) self.onKey(args);
      });
    }
  }

  // Auto-attach hands over every new page paused: ours again (let go at once) or a new window.
  void OnAttached(const json& params) {
    const std::string session = params.value("sessionId", std::string());
    const json info = params.value("targetInfo", json::object());
    const std::string target = info.value("targetId", std::string());
    // Our own attach (and the auto-attach's second session to our running page) comes unpaused.
    if (!params.value("waitingForDebugger", false)) return;
    if (target == TargetId()) {
      Send("Runtime.runIfWaitingForDebugger", json::object(), session);
      Send("Target.detachFromTarget", {{"sessionId", session}}, std::string());
      return;
    }
    std::string uri = info.value("url", std::string());
    PostEvent([session, target, uri](ChromiumBrowser& self) {
      NewWindowRequestedArgs args;
      args.uri = uri;
      if (self.onNewWindow) self.onNewWindow(args);
      if (args.handled) {
        // A paused new window can hold up its opener's renderer: it is let run, with every
        // request of its own held back, and closed at once.
        self.Send("Fetch.enable", {{"patterns", json::array({{{"urlPattern", "*"}}})}}, session);
        self.Send("Runtime.runIfWaitingForDebugger", json::object(), session);
        self.Send("Target.closeTarget", {{"targetId", target}}, std::string());
      } else {
        self.Send("Runtime.runIfWaitingForDebugger", json::object(), session);
        self.Send("Target.detachFromTarget", {{"sessionId", session}}, std::string());
      }
    });
  }

  std::string SessionId() const {
    std::lock_guard lock(stateMutex);
    return sessionId;
  }
  std::string TargetId() const {
    std::lock_guard lock(stateMutex);
    return targetId;
  }

  void ApplyScript() {
    std::string oldId, session, script;
    {
      std::lock_guard lock(stateMutex);
      oldId = scriptId;
      session = sessionId;
      script = PageScript(settings);
    }
    if (session.empty()) return;
    if (!oldId.empty()) Send("Page.removeScriptToEvaluateOnNewDocument", {{"identifier", oldId}}, session);
    std::weak_ptr<ChromiumBrowser> weak = weak_from_this();
    Send("Page.addScriptToEvaluateOnNewDocument", {{"source", script}}, session,
         [this](WebViewResult code, const json& result) {
           if (code != kWebViewOk) return;
           std::lock_guard lock(stateMutex);
           scriptId = result.value("identifier", std::string());
         });
  }

  // Main thread only (it uses the host window's connection). A guard that already holds the keys
  // the settings want is kept: stopped and started again, it would leave a moment without one.
  void ApplyKeyGuard() {
    WebViewSettings now;
    {
      std::lock_guard lock(stateMutex);
      now = settings;
    }
    GuardKeys(host, now.browserAcceleratorKeys ? Guarded::kNone
                    : now.devTools             ? Guarded::kAllButDevTools
                                               : Guarded::kAll);
  }
  void GuardKeys(const NativeWindow* on, Guarded wanted) {
    if (runtime.headless || on == nullptr || !on->Created()) wanted = Guarded::kNone;
    if (wanted == guarded) return;
    keyGuard.Stop();
    guarded = Guarded::kNone;
    if (wanted == Guarded::kNone) return;
    // The guard's thread ends before the browser does (Shutdown stops it first).
    auto pressed = [this](const KeyGuard::Press& press) {
      AcceleratorKeyArgs args;
      args.virtualKey = press.key.virtualKey;
      args.ctrl = press.key.ctrl;
      args.alt = press.key.alt;
      args.shift = press.key.shift;
      args.wasKeyDown = press.repeat;
      args.kind = args.alt ? KeyEventKind::kSystemKeyDown : KeyEventKind::kKeyDown;
      PostEvent([args](ChromiumBrowser& browser) {
        // Pressed on the host before the page exists (a second F1 while the menu opens): the
        // host's own keys, which the page's handler hands on once it is set.
        if (browser.heldKeys.size() < kHeldKeysMost) browser.heldKeys.push_back(args);
        browser.DeliverHeldKeys();
      });
    };
    const bool started = keyGuard.Start(*on, BrowserShortcutKeys(wanted == Guarded::kAllButDevTools), pressed);
    if (started) guarded = wanted;
  }

  // Main thread only: the keys the guard took, in their order, once there is a handler.
  void DeliverHeldKeys() {
    if (!onKey) return;
    std::vector<AcceleratorKeyArgs> held = std::move(heldKeys);
    heldKeys.clear();
    for (AcceleratorKeyArgs& args : held) {
      if (onKey) onKey(args);
    }
  }

  void ApplyWindow() {
    if (runtime.headless || closed) return;
    embedded.Place(bounds, visible);
    // Taken in as it was made, the window is the host's to place.
    if (inHost || catcher.Taken()) return;
    int id;
    std::string target;
    {
      std::lock_guard lock(stateMutex);
      id = windowId;
      target = targetId;
    }
    WindowRect place = bounds;
    if (host && host->Created()) {
      WindowRect origin = host->Bounds();
      place.x += origin.x;
      place.y += origin.y;
    }
    json windowBounds = visible ? json{{"left", place.x}, {"top", place.y}, {"width", place.width},
                                       {"height", place.height}, {"windowState", "normal"}}
                                : json{{"windowState", "minimized"}};
    // The answer below runs on the reader thread: it works from this call's copy of the wish.
    const bool shown = visible;
    auto apply = [this, windowBounds, shown](int window) {
      if (inHost || catcher.Taken()) return;
      if (!shown) {
        Send("Browser.setWindowBounds", {{"windowId", window}, {"bounds", windowBounds}}, std::string());
        return;
      }
      // A window leaves the minimised state before it takes a size.
      Send("Browser.setWindowBounds", {{"windowId", window}, {"bounds", {{"windowState", "normal"}}}}, std::string());
      json sized = windowBounds;
      sized.erase("windowState");
      Send("Browser.setWindowBounds", {{"windowId", window}, {"bounds", sized}}, std::string());
    };
    if (id >= 0) {
      apply(id);
      return;
    }
    Send("Browser.getWindowForTarget", {{"targetId", target}}, std::string(),
         [this, apply](WebViewResult code, const json& result) {
           if (code != kWebViewOk) return;
           int window = -1;
           try {
             window = static_cast<int>(IntMember(result, "windowId", -1));
           } catch (const std::exception&) {
             ++malformedMessages;
           }
           {
             std::lock_guard lock(stateMutex);
             windowId = window;
           }
           if (window >= 0) apply(window);
         });
  }

  // Creation of the page's controller: the chain of commands on the worker thread. An answer of the
  // wrong shape fails the creation.
  WebViewResult CreatePage() {
    try {
      return CreatePageSteps();
    } catch (const std::exception&) {
      ++malformedMessages;
      return kWebViewFailed;
    }
  }

  WebViewResult CreatePageSteps() {
    json result;
    WebViewResult code = Call("Target.getTargets", json::object(), std::string(), result);
    if (code != kWebViewOk) return code;
    std::string target;
    for (const auto& info : result.value("targetInfos", json::array())) {
      if (info.value("type", std::string()) == "page") {
        target = info.value("targetId", std::string());
        break;
      }
    }
    if (target.empty()) {
      code = Call("Target.createTarget", {{"url", "about:blank"}}, std::string(), result);
      if (code != kWebViewOk) return code;
      target = result.value("targetId", std::string());
    }
    code = Call("Target.attachToTarget", {{"targetId", target}, {"flatten", true}}, std::string(), result);
    if (code != kWebViewOk) return code;
    std::string session = result.value("sessionId", std::string());
    if (session.empty()) return kWebViewFailed;
    {
      std::lock_guard lock(stateMutex);
      targetId = target;
      sessionId = session;
    }
    // Crash events are asked for first; a renderer that ended before that (or before the page was
    // attached at all) fails the step that needs it with the browser's own reason, told as that end.
    const std::pair<const char*, json> steps[] = {
        {"Inspector.enable", json::object()},  // tells of the page's renderer crashing
        {"Page.enable", json::object()},
        {"Page.setLifecycleEventsEnabled", {{"enabled", true}}},
        {"Runtime.addBinding", {{"name", kPostBinding}}},
        {"Runtime.addBinding", {{"name", kKeyBinding}}},
        {"Runtime.enable", json::object()},
        {"Fetch.enable",
         {{"patterns",
           json::array({{{"urlPattern", "*"}},
                        {{"urlPattern", "*"}, {"resourceType", "Document"}, {"requestStage", "Response"}}})}}},
    };
    for (const auto& [method, params] : steps) {
      code = Call(method, params, session, result);
      if (code == kWebViewFailed && result.value("message", std::string()) == "Target crashed") pageCrashed = true;
      if (pageCrashed) return kWebViewPageCrashed;
      if (code != kWebViewOk) return code;
    }
    ApplyScript();
    code = Call("Target.setAutoAttach",
                {{"autoAttach", true}, {"waitForDebuggerOnStart", true}, {"flatten", true},
                 {"filter", json::array({{{"type", "page"}, {"exclude", false}}})}},
                std::string(), result);
    if (code != kWebViewOk) return code;
    return ApplyBackground();
  }

  // A window of its own closed by its user while its page was being made fails the making (the
  // page goes first, its window a moment later): the failure is told as that close once no page is
  // left, or the keeper saw the window go, or the browser ended (worker thread only).
  void SettleFailedPage() {
    // A step that failed as the browser ended may fail before the reader has its exit status, which
    // says whether the browser quit as its window went (the reader takes it within about 2 s).
    for (int waited = 0; ended && !endTaken && !closed && !stopping && waited < 300; ++waited) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (int attempt = 0; attempt < 15 && !windowGone && !ended && !closed; ++attempt) {
      json result;
      if (Call("Target.getTargets", json::object(), std::string(), result) != kWebViewOk) return;
      bool pageLeft = false;
      for (const auto& info : result.value("targetInfos", json::array())) {
        pageLeft = pageLeft || info.value("type", std::string()) == "page";
      }
      if (!pageLeft) {
        windowGone = true;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  WebViewResult ApplyBackground() {
    WebViewColor color;
    std::string session;
    {
      std::lock_guard lock(stateMutex);
      color = background;
      session = sessionId;
    }
    // The page's window inside the host is a child window, and X11 does not blend a child window
    // with what its parent draws beneath it: a see-through background would show the browser's
    // white. Its colour is painted opaque instead (what the page draws itself is unchanged).
    if (host != nullptr && !runtime.headless && color.a < 255) color.a = 255;
    json rgba = {{"r", color.r}, {"g", color.g}, {"b", color.b}, {"a", color.a / 255.0}};
    return Send("Emulation.setDefaultBackgroundColorOverride", {{"color", rgba}}, session) ? kWebViewOk
                                                                                           : kWebViewBrowserEnded;
  }

  // Closes the browser and joins the threads; safe to call more than once and from any thread but
  // the reader.
  void Shutdown() {
    closed = true;
    keyGuard.Stop();
    catcher.Stop();
    keeper.Stop();
    if (process.pid > 0) {
      if (!ended) Send("Browser.close", json::object(), std::string());
      int status = 0;
      bool reaped = false;
      // By the clock: on a busy machine each short sleep takes longer than it asks, and counting
      // them stretched the wait for a browser that does not answer many times over.
      const auto closeBy = std::chrono::steady_clock::now() + std::chrono::milliseconds(kCloseWaitMs);
      for (;;) {
        pid_t done = waitpid(process.pid, &status, WNOHANG);
        if (done == process.pid || (done < 0 && errno == ECHILD)) {
          reaped = true;
          break;
        }
        if (std::chrono::steady_clock::now() >= closeBy) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      if (!reaped) {
        kill(-process.pid, SIGKILL);
        kill(process.pid, SIGKILL);
        while (waitpid(process.pid, &status, 0) < 0 && errno == EINTR) {
        }
      }
      process.pid = -1;
    }
    stopping = true;
    if (process.toBrowser >= 0) {
      std::lock_guard lock(writeMutex);
      close(process.toBrowser);
      process.toBrowser = -1;
      ended = true;
    }
    for (std::thread* thread : {&worker, &reader}) {
      if (!thread->joinable()) continue;
      if (thread->get_id() == std::this_thread::get_id()) {
        thread->detach();
      } else {
        thread->join();
      }
    }
    if (process.fromBrowser >= 0) {
      close(process.fromBrowser);
      process.fromBrowser = -1;
    }
  }
};

// ---------------------------------------------------------------------------------------------
// [SECTION] Virtual host (pure parts)

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::filesystem::path> MapVirtualHostPath(const std::filesystem::path& folder, std::string_view urlPath) {
  std::filesystem::path relative;
  std::size_t pos = 0;
  while (pos <= urlPath.size()) {
    std::size_t slash = urlPath.find('/', pos);
    std::string_view raw = urlPath.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
    std::string segment;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] != '%') {
        segment.push_back(raw[i]);
        continue;
      }
      int high = i + 1 < raw.size() ? HexValue(raw[i + 1]) : -1;
      int low = i + 2 < raw.size() ? HexValue(raw[i + 2]) : -1;
      if (high < 0 || low < 0) return std::nullopt;
      segment.push_back(static_cast<char>(high * 16 + low));
      i += 2;
    }
    if (segment == "." || segment == "..") return std::nullopt;
    if (segment.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos) return std::nullopt;
    if (!segment.empty()) relative /= segment;
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  if (relative.empty()) return std::nullopt;
  std::error_code error;
  std::filesystem::path root = std::filesystem::canonical(folder, error);
  if (error) return std::nullopt;
  std::filesystem::path file = std::filesystem::canonical(root / relative, error);
  if (error || !std::filesystem::is_regular_file(file, error)) return std::nullopt;
  // Symbolic links inside the folder may not lead out of it.
  auto [rootEnd, fileIt] = std::mismatch(root.begin(), root.end(), file.begin(), file.end());
  if (rootEnd != root.end()) return std::nullopt;
  return file;
}

std::string MimeTypeFor(const std::filesystem::path& file) {
  static const std::map<std::string, std::string> kTypes = {
      {".html", "text/html; charset=utf-8"}, {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"}, {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"}, {".json", "application/json"}, {".map", "application/json"},
      {".txt", "text/plain; charset=utf-8"}, {".svg", "image/svg+xml"}, {".png", "image/png"},
      {".jpg", "image/jpeg"}, {".jpeg", "image/jpeg"}, {".gif", "image/gif"}, {".webp", "image/webp"},
      {".ico", "image/x-icon"}, {".woff", "font/woff"}, {".woff2", "font/woff2"}, {".ttf", "font/ttf"},
      {".otf", "font/otf"}, {".wasm", "application/wasm"}, {".mp3", "audio/mpeg"}, {".wav", "audio/wav"},
  };
  auto it = kTypes.find(LowerAscii(file.extension().string()));
  return it == kTypes.end() ? "application/octet-stream" : it->second;
}

// ---------------------------------------------------------------------------------------------
// [SECTION] Environment, controller, webview

int ProfileFolderError(const std::filesystem::path& folder) {
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) return error.value();
  std::string probe = (folder / ".write-check-XXXXXX").string();
  int fd = mkstemp(probe.data());
  if (fd < 0) return errno;
  close(fd);
  unlink(probe.c_str());
  return 0;
}

namespace {

WebViewResult StartEnvironment(const WebViewRuntime& runtime, const std::filesystem::path& userDataFolder,
                               EnvironmentCompletion completion, const NativeWindow* host, const OwnWindowLook* own);

}  // namespace

WebViewResult CreateWebViewEnvironment(const WebViewRuntime& runtime, const std::filesystem::path& userDataFolder,
                                       EnvironmentCompletion completion, const NativeWindow* host) {
  return StartEnvironment(runtime, userDataFolder, std::move(completion), host, nullptr);
}

WebViewResult CreateOwnWindowWebViewEnvironment(const WebViewRuntime& runtime,
                                                const std::filesystem::path& userDataFolder,
                                                EnvironmentCompletion completion, const OwnWindowLook& look) {
  return StartEnvironment(runtime, userDataFolder, std::move(completion), nullptr, &look);
}

namespace {

// A window of its own that must look like the client's from the start: the browser makes it with
// the client's class (the instance name of an app window is the browser's own, from the page's
// address) and at its place, and a keeper puts the rest on as it is made.
void AddOwnWindowOptions(const OwnWindowLook& look, std::vector<std::string>& args) {
  const WindowClassName name = look.like != nullptr && look.like->Created() ? ClassNameOf(*look.like)
                                                                             : WindowClassName{};
  for (auto& arg : args) {
    if (arg.rfind("--class=", 0) == 0 && !name.className.empty()) arg = "--class=" + name.className;
  }
  if (look.place.width > 0 && look.place.height > 0) {
    args.push_back("--window-position=" + std::to_string(look.place.x) + "," + std::to_string(look.place.y));
    args.push_back("--window-size=" + std::to_string(look.place.width) + "," + std::to_string(look.place.height));
  }
}

WebViewResult StartEnvironment(const WebViewRuntime& runtime, const std::filesystem::path& userDataFolder,
                               EnvironmentCompletion completion, const NativeWindow* host, const OwnWindowLook* own) {
  // A browser given a profile folder it cannot write falls back to the user's own browser profile;
  // it is never started with one.
  if (int error = ProfileFolderError(userDataFolder); error != 0) return WebViewResultFromErrno(error);
  std::vector<std::string> args = {
      "--remote-debugging-pipe",
      "--user-data-dir=" + userDataFolder.string(),
      "--no-first-run",
      "--no-default-browser-check",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--disable-quic",
      "--disable-popup-blocking",  // new windows reach the host's decision instead
  };
  if (runtime.headless) {
    args.push_back("--headless");
    args.push_back("--disable-gpu");
  } else {
    // An app window (no tabs, address bar, navigation buttons or browser menu) opens only for a page
    // address the browser accepts as an app's: about:blank opens an ordinary browser window. The
    // first page holds the product's name as the window title until the host navigates.
    args.push_back(kAppWindowPage);
    // The class window rules and taskbars know the window by (the browser's own otherwise, with the
    // first page's address as its name), for as long as the page's window is a top-level one.
    args.push_back("--class=Quillon");
    // The page's window waits out of sight until its page has painted: the browser must paint it
    // there, where it would otherwise hold back a window it sees covered.
    args.push_back("--disable-backgrounding-occluded-windows");
  }
  if (own != nullptr && !runtime.headless) AddOwnWindowOptions(*own, args);
  // The browser's sandbox refuses to run as root; elsewhere it stays on.
  if (geteuid() == 0) args.push_back("--no-sandbox");
  args.insert(args.end(), runtime.extraArgs.begin(), runtime.extraArgs.end());

  auto browser = std::make_shared<ChromiumBrowser>();
  browser->runtime = runtime;
  browser->ownWindow = own != nullptr && !runtime.headless;
  // The browser keeps its crash reports in its configuration home, which is the user's own
  // (~/.config/chromium) unless it is named: it is named inside the profile folder.
  const std::vector<std::string> environment = {"CHROME_CONFIG_HOME=" + userDataFolder.string()};
  int spawnError = SpawnBrowser(runtime.browserPath, args, environment, browser->process);
  if (spawnError != 0) return WebViewResultFromErrno(spawnError);
  // The browser makes its window a moment after it starts; taken into the host before it shows,
  // it is never seen (nor managed by a window manager) on its own.
  if (host != nullptr && host->Created() && !runtime.headless) {
    browser->catcher.Start(*host, browser->process.pid);
    // From the browser's first moment: a click into the host may give its window the keyboard
    // before the page exists, and a key then would open a window of the browser's own.
    browser->GuardKeys(host, ChromiumBrowser::Guarded::kAll);
  }
  if (own != nullptr && own->like != nullptr && own->like->Created() && !runtime.headless) {
    // The user closing the window ends the page for the host at once: the browser may hold the
    // page a long time after its window has gone (an unload that loops), or keep it for good.
    ChromiumBrowser* raw = browser.get();  // the keeper's thread ends before the browser does
    auto keeperClosed = [raw](bool whileConnected) {
      if (!whileConnected) {
        // With the browser's connection: the browser ended (or was cut off), and its end tells how.
        raw->windowWentWithBrowserAtNs = std::chrono::steady_clock::now().time_since_epoch().count();
        return;
      }
      // Closed while the browser ran: told at once, as the close it is, whatever the browser does
      // next (it quits, is killed, or holds its page).
      raw->windowGone = true;
      raw->PostEvent([](ChromiumBrowser& self) { self.ReportClosed(); });
    };
    // The browser's own shortcut keys are kept from its window from the moment it is made, as the
    // key guard keeps them from a page in the host: the window may take the keyboard as it first
    // shows, seconds before the page's settings and script come on a busy machine.
    browser->keeper.Start(*own->like, browser->process.pid, own->title, keeperClosed, BrowserShortcutKeys(false),
                          own->workArea);
  }
  browser->Start();
  auto shared = std::make_shared<EnvironmentCompletion>(std::move(completion));
  // The pending answer holds the browser until it comes (an answer, the end of the pipe or the
  // time-out always comes) and hands it on to the main thread, never dropping it on the reader.
  browser->Send("Browser.getVersion", json::object(), std::string(),
                [held = browser, shared](WebViewResult code, const json&) mutable {
                  PostToMain([self = std::move(held), code, shared]() mutable {
                    // Its window closed before the browser answered (the browser then ends, or
                    // stays without a window): the start ends as that close.
                    if (self->windowGone || (code == kWebViewBrowserEnded && self->QuitAsItsWindowWent())) {
                      code = kWebViewWindowClosed;
                    }
                    if (code != kWebViewOk) {
                      (*shared)(code, nullptr);
                      return;
                    }
                    (*shared)(kWebViewOk, std::make_shared<WebViewEnvironment>(self));
                  });
                });
  return kWebViewOk;
}

}  // namespace

WebViewResult WebViewEnvironment::CreateController(NativeWindow* host, ControllerCompletion completion) {
  auto browser = browser_;
  // An ended browser with a window of its own fails its page on the worker, which waits for the
  // browser's exit status: that says whether it quit as its window went (the window's close).
  if (browser->ended && !browser->ownWindow) return kWebViewBrowserEnded;
  if (browser->worker.joinable()) return kWebViewFailed;  // one page per browser
  browser->host = host;
  // The creation holds the browser until its completion has been queued, so that dropping the
  // environment meanwhile does not end it; the reference then travels with the completion and is
  // never the last one dropped on the worker.
  browser->worker = std::thread([held = browser, completion = std::move(completion)]() mutable {
    WebViewResult code = held->CreatePage();
    // The page exists, so the browser has made its window: one the keeper never found was cut off
    // from the window system with its browser before it could be, and is told as gone with it.
    if (code == kWebViewOk && held->ownWindow) held->keeper.WindowMade();
    if (code != kWebViewOk && held->ownWindow) held->SettleFailedPage();
    PostToMain([self = std::move(held), code, completion = std::move(completion)]() mutable {
      // A window of its own closed meanwhile, or the browser ended since (its end may be told
      // before this): no page.
      if (self->windowGone || (code == kWebViewBrowserEnded && self->QuitAsItsWindowWent())) {
        code = kWebViewWindowClosed;
      } else if (self->ended && code == kWebViewOk) {
        code = kWebViewBrowserEnded;
      }
      if (code != kWebViewOk || self->closed) {
        completion(code != kWebViewOk ? code : kWebViewFailed, nullptr);
        return;
      }
      completion(kWebViewOk, std::make_shared<WebViewController>(self));
    });
  });
  return kWebViewOk;
}

WebViewController::WebViewController(std::shared_ptr<ChromiumBrowser> browser)
    : browser_(std::move(browser)), webview_(std::make_shared<WebView>(browser_)) {}

WebViewController::~WebViewController() { Close(); }

void WebViewController::SetBounds(const WindowRect& bounds) {
  if (browser_->closed) return;
  browser_->bounds = bounds;
  browser_->ApplyWindow();
}

void WebViewController::SetVisible(bool visible) {
  if (browser_->closed) return;
  browser_->visible = visible;
  browser_->ApplyWindow();
}

bool WebViewController::KeepInHost() {
  ChromiumBrowser& browser = *browser_;
  if (browser.closed || browser.runtime.headless || browser.process.pid <= 0) return false;
  if (browser.host == nullptr) return false;
  if (!browser.embedded.Adopted()) {
    if (!browser.visible) return false;
    // Out of sight in the host until the page has painted: the host's own picture (the dark
    // window, the stream) shows meanwhile, never the browser's empty window.
    const auto sinceNavigation = std::chrono::steady_clock::now() - browser.navigatedAt;
    if (browser.catcher.Lost() ||
        (browser.navigated && sinceNavigation > kGiveUpUnshownAfter && !browser.embedded.Adopted())) {
      // Taken in as it was made and then destroyed (or taken away) by another program before it
      // showed, or never shown at all: the page cannot show.
      browser.LoseWindow("the page's window went before it showed");
      return false;
    }
    if (browser.catcher.Taken() && !browser.painted) {
      KeepFocusOnHost(*browser.host);
      return false;
    }
    // No other window of the browser's (one the page opens) belongs in the host, and the catcher
    // no longer keeps the page's window out of sight.
    browser.catcher.Stop();
    if (!browser.embedded.Adopt(*browser.host, browser.process.pid)) return false;
    browser.inHost = true;
    return true;
  }
  const EmbeddedWindow::Check check = browser.embedded.Follow();
  if (check.gone) {
    browser.LoseWindow("the page's window was destroyed by another program");
    return false;
  }
  return check.wantsFocus;
}

bool WebViewController::PageShown() const {
  const ChromiumBrowser& browser = *browser_;
  if (browser.runtime.headless || browser.host == nullptr) return true;
  return browser.embedded.Adopted();
}

bool WebViewController::PageNeverPainted() const {
  const ChromiumBrowser& browser = *browser_;
  if (browser.closed || browser.runtime.headless || browser.host == nullptr || browser.embedded.Adopted()) return false;
  return browser.catcher.Taken() && !browser.painted && browser.navigated &&
         std::chrono::steady_clock::now() - browser.navigatedAt > kShowUnpaintedAfter;
}

void WebViewController::MoveFocus() {
  if (browser_->closed || browser_->runtime.headless) return;
  browser_->embedded.Focus();
  if (browser_->host != nullptr) {
    browser_->Send("Target.activateTarget", {{"targetId", browser_->TargetId()}}, std::string());
    browser_->Send("Runtime.evaluate", {{"expression", "window.focus()"}}, browser_->SessionId());
    return;
  }
  // A window of the browser's own is activated only while it still has the keyboard: that makes the
  // browser give the keyboard within the window to the page (without it, on a busy machine, keys
  // can reach the browser's own window and not the page). Once the user has turned to another
  // window (the page's controller comes seconds after the window showed on a busy machine), an
  // activation would make the window manager take the focus back from that window (closing the
  // list a click there has just opened) and raise this one over it. The browser acts on a command
  // whenever it gets to it, on a busy machine seconds after it was sent: the keyboard is looked at
  // once the browser has answered a command sent now, when it has caught up, and the activation
  // follows at once. The answer runs on the reader thread.
  ChromiumBrowser* browser = browser_.get();
  browser_->Send("Target.getTargetInfo", {{"targetId", browser_->TargetId()}}, std::string(),
                 [browser](WebViewResult code, const json&) {
                   if (code != kWebViewOk || browser->closed) return;
                   if (browser->keeper.HasKeyboard()) {
                     browser->Send("Target.activateTarget", {{"targetId", browser->TargetId()}}, std::string());
                   }
                   browser->Send("Runtime.evaluate", {{"expression", "window.focus()"}}, browser->SessionId());
                 });
}

void WebViewController::Close() {
  if (browser_->closed) return;
  browser_->embedded.Release();
  browser_->Shutdown();
}

void WebViewController::OnAcceleratorKeyPressed(std::function<void(AcceleratorKeyArgs&)> handler) {
  browser_->onKey = std::move(handler);
  if (!browser_->heldKeys.empty()) browser_->PostEvent([](ChromiumBrowser& browser) { browser.DeliverHeldKeys(); });
}

WebViewResult WebViewController::GetDefaultBackgroundColor(WebViewColor& color) const {
  if (browser_->closed) return kWebViewFailed;
  std::lock_guard lock(browser_->stateMutex);
  color = browser_->background;
  return kWebViewOk;
}

WebViewResult WebViewController::PutDefaultBackgroundColor(const WebViewColor& color) {
  if (browser_->closed) return kWebViewFailed;
  {
    std::lock_guard lock(browser_->stateMutex);
    browser_->background = color;
  }
  return browser_->ApplyBackground();
}

WebViewSettings WebView::GetSettings() const {
  std::lock_guard lock(browser_->stateMutex);
  return browser_->settings;
}

void WebView::PutSettings(const WebViewSettings& settings) {
  {
    std::lock_guard lock(browser_->stateMutex);
    browser_->settings = settings;
  }
  if (browser_->closed) return;
  browser_->ApplyScript();
  browser_->ApplyKeyGuard();
}

WebViewResult WebView::Navigate(const std::string& url) {
  if (browser_->closed) return kWebViewFailed;
  if (url.empty()) return kWebViewInvalidArg;
  if (!browser_->navigated) {
    browser_->navigatedAt = std::chrono::steady_clock::now();
    browser_->navigated = true;
  }
  return browser_->Send("Page.navigate", {{"url", url}}, browser_->SessionId()) ? kWebViewOk : kWebViewBrowserEnded;
}

WebViewResult WebView::PostWebMessageAsJson(const std::string& text) {
  if (browser_->closed) return kWebViewFailed;
  // Only a JSON value may become part of the expression the page runs.
  if (!json::accept(text)) return kWebViewInvalidArg;
  std::string expression = "window.chrome && window.chrome.webview && window.chrome.webview.__deliver && "
                           "window.chrome.webview.__deliver(" + text + ")";
  return browser_->Send("Runtime.evaluate", {{"expression", expression}}, browser_->SessionId())
             ? kWebViewOk
             : kWebViewBrowserEnded;
}

void WebView::SetVirtualHostNameToFolderMapping(const std::string& hostName, const std::filesystem::path& folder) {
  std::lock_guard lock(browser_->stateMutex);
  browser_->virtualHosts[LowerAscii(hostName)] = folder;
}

void WebView::OnWebMessageReceived(std::function<void(const std::string&)> handler) {
  browser_->onWebMessage = std::move(handler);
}

void WebView::OnNavigationStarting(std::function<void(NavigationStartingArgs&)> handler) {
  browser_->onNavigation = std::move(handler);
}

void WebView::OnNewWindowRequested(std::function<void(NewWindowRequestedArgs&)> handler) {
  browser_->onNewWindow = std::move(handler);
}

void WebView::OnLaunchingExternalUriScheme(std::function<void(LaunchingExternalUriSchemeArgs&)> handler) {
  browser_->onExternalScheme = std::move(handler);
}

void WebViewController::OnClosed(std::function<void()> handler) {
  browser_->onClosed = std::move(handler);
  if (!browser_->reportedClosed || !browser_->onClosed) return;
  // Told before anybody listened: told again, from the queue as it would have been.
  browser_->PostEvent([](ChromiumBrowser& self) {
    if (self.onClosed) self.onClosed();
  });
}

bool WebViewController::WindowClosed() const { return browser_->windowGone || !browser_->ended; }

WebViewClosedBy WebViewController::ClosedBy() const {
  const ChromiumBrowser& browser = *browser_;
  if (browser.windowLost) return WebViewClosedBy::kWindowLost;
  if (browser.pageCrashed && !browser.ended) return WebViewClosedBy::kPageCrashed;
  // The browser closes the page itself only when it was asked to (its window's close, the page's
  // own); it then quits cleanly or goes on running. One that ended otherwise was ended.
  const bool cleanEnd =
      browser.endKnown && WIFEXITED(browser.endStatus.load()) && WEXITSTATUS(browser.endStatus.load()) == 0;
  // A window of its own closed while its browser ran, a page the browser said it closed before it
  // ended, or a browser that quit cleanly (it quits as its last window closes): the close came
  // first, whatever ended the browser after it.
  if (browser.ownWindow && (browser.windowGone || browser.pageDetached || cleanEnd)) return WebViewClosedBy::kUser;
  if (browser.pageDetached && (!browser.ended || cleanEnd)) return WebViewClosedBy::kUser;
  if (browser.ended) return WebViewClosedBy::kBrowserEnded;
  return WebViewClosedBy::kUser;
}

std::string WebViewController::EndDescription() const {
  if (!browser_->endKnown) return {};
  const int status = browser_->endStatus;
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    const char* name = sigabbrev_np(sig);
    return "killed by signal " + std::to_string(sig) + (name != nullptr ? std::string(" (SIG") + name + ")" : "");
  }
  if (WIFEXITED(status)) return "exited with code " + std::to_string(WEXITSTATUS(status));
  return {};
}

std::uint64_t WebView::DroppedMessages() const { return browser_->droppedMessages.load(); }

std::uint64_t WebView::MalformedMessages() const { return browser_->malformedMessages.load(); }

void WebView::CallDevToolsProtocolMethod(const std::string& method, const std::string& paramsJson,
                                         std::function<void(WebViewResult, const std::string&)> completion) {
  auto shared = std::make_shared<std::function<void(WebViewResult, const std::string&)>>(std::move(completion));
  json params = json::parse(paramsJson, nullptr, false);
  if (browser_->closed || method.empty() || !params.is_object()) {
    WebViewResult code = browser_->closed ? kWebViewFailed : kWebViewInvalidArg;
    PostToMain([shared, code] { (*shared)(code, std::string()); });
    return;
  }
  browser_->Send(method, std::move(params), browser_->SessionId(), [shared](WebViewResult code, const json& result) {
    std::string text = result.dump(-1, ' ', false, json::error_handler_t::replace);
    PostToMain([shared, code, text = std::move(text)] { (*shared)(code, text); });
  });
}

}  // namespace orvane::platform
