// A stand-in for the browser that the browser host's tests start in its place, to make moments
// happen in an order a real browser only shows by chance. It speaks the host's pipe protocol (one
// JSON text ended by a NUL byte, commands on descriptor 3, answers on descriptor 4), answers every
// command at once with what the host's creation steps need (and quits on Browser.close), and is
// told what to do by its environment:
//   SCRIPTED_BROWSER_LOG     a file: the method of every command it reads is added to it, one a line
//   SCRIPTED_BROWSER_WINDOW  set: it makes a top-level window of its own (named with its process id)
//                            as it reads its first command, before it answers it
//   SCRIPTED_BROWSER_ON      a method: once it has answered that command it does SCRIPTED_BROWSER_ACT:
//     close-then-killed      destroys its window (as a browser does on its user's close), and is
//                            killed 100 ms later
//     killed-end-held        is killed with its window, while a process of its own keeps its end of
//                            the answers' pipe 1.5 s longer (the host reads the browser's end late)
//     close-then-quit-late   destroys its window, closes its pipe 700 ms later and exits cleanly
//                            1.5 s after that
//     exit-nonzero           exits with code 3, its window going with its connection
//     cut-off                once the client has named its window, and 300 ms later, has another
//                            connection cut its own off (XKillClient), its window with it, and runs on
//     cut-off-then-quit      the same, then quits cleanly 300 ms later (as Chromium does)
//     cut-off-as-made        makes its window only now, and its connection is cut off as the window
//                            is made, before the client can look at it; runs on. As Chromium, it
//                            has made a small helper window at its start, on the same connection,
//                            and acts 500 ms after its start at the soonest
//     cut-off-as-made-then-quit  the same, then quits cleanly 300 ms later
//     cut-off-first-window   the same as cut-off-as-made, without the helper window: its window is
//                            the first thing the client could know its connection by. As Chromium,
//                            it has been connected since its start, and acts 500 ms after it
//   SCRIPTED_BROWSER_HOLD    methods, comma-separated: once it has answered the n-th of them, it reads
//                            no further command until the file SCRIPTED_BROWSER_RELEASE.n exists
//                            (a browser busy for as long as the test wants, commands queueing)
//   SCRIPTED_BROWSER_ACTIVATES  set: on Target.activateTarget it asks the window manager to
//                            activate its window, as Chromium does (_NET_ACTIVE_WINDOW from an
//                            application, with the server's present time), before it answers

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

namespace {

using json = nlohmann::json;

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

void Sleep(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

bool WriteAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

json ResultFor(const std::string& method) {
  if (method == "Target.getTargets") return {{"targetInfos", json::array({{{"type", "page"}, {"targetId", "T1"}}})}};
  if (method == "Target.attachToTarget") return {{"sessionId", "S1"}};
  if (method == "Page.addScriptToEvaluateOnNewDocument") return {{"identifier", "1"}};
  if (method == "Browser.getWindowForTarget") return {{"windowId", 1}};
  return json::object();
}

int QuietIoError(Display*) { return 0; }
void RunOnAfterIoError(Display*, void*) {}

struct OwnWindow {
  Display* display = nullptr;
  ::Window window = 0;

  void Make() {
    display = XOpenDisplay(nullptr);
    if (display == nullptr) return;
    window = XCreateSimpleWindow(display, DefaultRootWindow(display), 100, 100, 400, 300, 0, 0, 0);
    const long pid = getpid();
    XChangeProperty(display, window, XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&pid), 1);
    XMapWindow(display, window);
    XSync(display, False);
  }
  // A small window of its own first, on the connection its window will be made on, as Chromium
  // makes at its start.
  void MakeHelper() {
    display = XOpenDisplay(nullptr);
    if (display == nullptr) return;
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    XCreateWindow(display, DefaultRootWindow(display), -100, -100, 10, 10, 0, CopyFromParent, InputOutput,
                  CopyFromParent, CWOverrideRedirect, &attributes);
    XSync(display, False);
  }
  // Makes its window and has its connection cut off (XKillClient, as another program's is) in the
  // same batch of requests: the X server takes no other program's request in between, so the client
  // cannot look at the window before it has gone. The connection is never used again.
  void MakeAndCutOff() {
    if (display == nullptr) display = XOpenDisplay(nullptr);
    if (display == nullptr) return;
    const Atom pidAtom = XInternAtom(display, "_NET_WM_PID", False);
    // Xlib reads as it flushes, and may find the connection gone: that must not end the program.
    XSetIOErrorHandler(QuietIoError);
    XSetIOErrorExitHandler(display, RunOnAfterIoError, nullptr);
    window = XCreateSimpleWindow(display, DefaultRootWindow(display), 100, 100, 400, 300, 0, 0, 0);
    const long pid = getpid();
    XChangeProperty(display, window, pidAtom, XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&pid), 1);
    XMapWindow(display, window);
    XKillClient(display, window);
    XFlush(display);
  }
  bool Named() {
    if (display == nullptr) return false;
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    XGetWindowProperty(display, window, XInternAtom(display, "_NET_WM_NAME", False), 0, 1, False, AnyPropertyType,
                       &type, &format, &count, &after, &data);
    if (data != nullptr) XFree(data);
    return type != None;
  }
  // As Chromium's activation of its window: a request to the window manager, timed now (the
  // server's time, read from a property change of its own window).
  void Activate() {
    if (display == nullptr) return;
    const Atom stamp = XInternAtom(display, "_SCRIPTED_BROWSER_TIME", False);
    XSelectInput(display, window, PropertyChangeMask);
    XChangeProperty(display, window, stamp, XA_CARDINAL, 32, PropModeReplace, nullptr, 0);
    XEvent event{};
    do {
      XWindowEvent(display, window, PropertyChangeMask, &event);
    } while (event.xproperty.atom != stamp);
    XEvent message{};
    message.xclient.type = ClientMessage;
    message.xclient.window = window;
    message.xclient.message_type = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
    message.xclient.format = 32;
    message.xclient.data.l[0] = 1;  // from an application
    message.xclient.data.l[1] = static_cast<long>(event.xproperty.time);
    XSendEvent(display, DefaultRootWindow(display), False, SubstructureRedirectMask | SubstructureNotifyMask,
               &message);
    XSync(display, False);
  }
  void Destroy() {
    if (display == nullptr) return;
    XDestroyWindow(display, window);
    XSync(display, False);
  }
};

void Act(const std::string& act, OwnWindow& window) {
  if (act == "close-then-killed") {
    window.Destroy();
    Sleep(100);
    raise(SIGKILL);
  } else if (act == "killed-end-held") {
    if (fork() == 0) {
      // Only the answers' pipe: the window goes with the browser's own connection.
      syscall(SYS_close_range, 0u, 3u, 0u);
      syscall(SYS_close_range, 5u, ~0u, 0u);
      Sleep(1500);
      _exit(0);
    }
    raise(SIGKILL);
  } else if (act == "exit-nonzero") {
    _exit(3);
  } else if (act == "cut-off" || act == "cut-off-then-quit") {
    // Another program cuts this one's connection to the window system (XKillClient), its window
    // with it; the browser runs on (and quits cleanly 300 ms later, as Chromium does).
    // Once the client has taken the window as the browser's (it has named it): a window cut off
    // before that is one the client never knew.
    for (int waited = 0; waited < 500 && !window.Named(); ++waited) Sleep(10);
    Sleep(300);
    Display* other = XOpenDisplay(nullptr);
    if (other != nullptr) {
      XKillClient(other, window.window);
      XSync(other, False);
      XCloseDisplay(other);
    }
    if (act == "cut-off-then-quit") {
      Sleep(300);
      _exit(0);
    }
  } else if (act == "cut-off-as-made" || act == "cut-off-as-made-then-quit" || act == "cut-off-first-window") {
    window.MakeAndCutOff();
    if (act == "cut-off-as-made-then-quit") {
      Sleep(300);
      _exit(0);
    }
  } else if (act == "close-then-quit-late") {
    window.Destroy();
    Sleep(700);
    close(3);
    close(4);
    Sleep(1500);
    _exit(0);
  }
}

}  // namespace

int main() {
  const std::string logPath = Env("SCRIPTED_BROWSER_LOG");
  const std::string cue = Env("SCRIPTED_BROWSER_ON");
  const std::string act = Env("SCRIPTED_BROWSER_ACT");
  const bool makeWindow = !Env("SCRIPTED_BROWSER_WINDOW").empty();
  const bool activates = !Env("SCRIPTED_BROWSER_ACTIVATES").empty();
  const std::string holds = "," + Env("SCRIPTED_BROWSER_HOLD") + ",";
  const std::string release = Env("SCRIPTED_BROWSER_RELEASE");
  int held = 0;
  OwnWindow window;
  // These make their window only as they act.
  const bool windowLate = act.rfind("cut-off-as-made", 0) == 0 || act == "cut-off-first-window";
  if (makeWindow && act.rfind("cut-off-as-made", 0) == 0) window.MakeHelper();
  const auto started = std::chrono::steady_clock::now();
  if (makeWindow && act == "cut-off-first-window") window.display = XOpenDisplay(nullptr);
  std::string buffer;
  char chunk[65536];
  for (;;) {
    const ssize_t n = read(3, chunk, sizeof chunk);
    if (n <= 0) return 0;
    buffer.append(chunk, static_cast<std::size_t>(n));
    for (std::size_t end; (end = buffer.find('\0')) != std::string::npos; buffer.erase(0, end + 1)) {
      const json command = json::parse(buffer.substr(0, end), nullptr, false);
      if (!command.is_object()) continue;
      const std::string method = command.value("method", std::string());
      if (!logPath.empty()) std::ofstream(logPath, std::ios::app) << method << '\n';
      if (makeWindow && !windowLate && window.display == nullptr) window.Make();
      if (activates && method == "Target.activateTarget") window.Activate();
      json answer = {{"id", command.value("id", 0)}, {"result", ResultFor(method)}};
      if (command.contains("sessionId")) answer["sessionId"] = command["sessionId"];
      if (!WriteAll(4, answer.dump() + std::string(1, '\0'))) return 0;
      if (method == "Browser.close") return 0;
      if (!method.empty() && holds.find("," + method + ",") != std::string::npos) {
        const std::string released = release + "." + std::to_string(++held);
        while (access(released.c_str(), F_OK) != 0) Sleep(10);
      }
      if (!cue.empty() && method == cue) {
        if (windowLate) std::this_thread::sleep_until(started + std::chrono::milliseconds(500));
        Act(act, window);
      }
    }
  }
}
