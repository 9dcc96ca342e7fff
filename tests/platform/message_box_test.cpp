// The error box's text, wrapped so that the box fits a small screen: a second start's text was
// one line of 1,437 pixels.
#include "platform/message_box.h"

#include <X11/Xlib.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>

#include "tests/support/child_output.h"

namespace orvane::platform {
namespace {

TEST(MessageBox, LongTextsAreWrappedAtSpaces) {
  struct Case {
    const char* what;
    std::string text;
    std::string wrapped;  // at 20 columns
  };
  const Case cases[] = {
      {"short", "Quillon is running.", "Quillon is running."},
      {"at spaces", "Quillon is already running but is not answering.",
       "Quillon is already\nrunning but is not\nanswering."},
      {"own breaks kept", "First line.\n\nQuillon is already running.", "First line.\n\nQuillon is already\nrunning."},
      {"a long path", "See /home/someone/.config/Quillon/quillon.log now",
       "See\n/home/someone/.confi\ng/Quillon/quillon.lo\ng now"},
      {"characters, not bytes",
       "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9 \xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9 abcdefghij",
       "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9 \xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\nabcdefghij"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(WrapForBox(c.text, 20), c.wrapped);
  }
}

// Xvfb on a display number of its own. SDL's box needs X core fonts; QUILLON_TEST_X_FONT_PATH
// names a font folder to add where the machine has none installed.
class BoxDisplay {
 public:
  BoxDisplay() {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(fds[0]);
      const int devnull = open("/dev/null", O_WRONLY);
      if (devnull >= 0) dup2(devnull, 2);
      const std::string fd = std::to_string(fds[1]);
      std::string fonts = "/usr/share/fonts/X11/misc,built-ins";
      if (const char* extra = std::getenv("QUILLON_TEST_X_FONT_PATH")) fonts = std::string(extra) + "," + fonts;
      execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "800x600x24", "-nolisten", "tcp", "-fp",
             fonts.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    char buffer[32] = {};
    std::size_t got = 0;
    while (got < sizeof buffer - 1) {
      const ssize_t n = read(fds[0], buffer + got, sizeof buffer - 1 - got);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
      if (std::memchr(buffer, '\n', got) != nullptr) break;
    }
    close(fds[0]);
    if (got > 0) name_ = ":" + std::string(buffer, std::strcspn(buffer, "\n"));
  }
  ~BoxDisplay() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  BoxDisplay(const BoxDisplay&) = delete;
  BoxDisplay& operator=(const BoxDisplay&) = delete;
  const std::string& Name() const { return name_; }

  // Whether a top-level window is on the screen (on this otherwise empty display: the box). Asked
  // from a process of its own, given up after a few seconds: on a busy machine a connection to the
  // server has been seen to wait for ever.
  bool WindowShown() const {
    const pid_t asker = fork();
    if (asker < 0) return false;
    if (asker == 0) _exit(AskWindowShown() ? 0 : 1);
    int status = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (waitpid(asker, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > end) {
        kill(asker, SIGKILL);
        waitpid(asker, &status, 0);
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

 private:
  bool AskWindowShown() const {
    Display* display = XOpenDisplay(name_.c_str());
    if (display == nullptr) return false;
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    bool shown = false;
    if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count) != 0) {
      for (unsigned i = 0; i < count && !shown; ++i) {
        XWindowAttributes attributes{};
        shown = XGetWindowAttributes(display, children[i], &attributes) != 0 && attributes.map_state == IsViewable;
      }
      if (children != nullptr) XFree(children);
    }
    XCloseDisplay(display);
    return shown;
  }

  pid_t pid_ = -1;
  std::string name_;
};

bool WaitFor(const std::function<bool()>& condition, std::chrono::seconds timeout = std::chrono::seconds(30)) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// A live process other than a zombie.
bool Alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const std::size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// The first process whose parent is `parent`, or 0.
pid_t ChildOf(pid_t parent) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == parent)
      return static_cast<pid_t>(std::stoi(name));
  }
  return 0;
}

// A box shown by a program that a desktop session then ends (SIGTERM) goes with it, instead of
// staying on the screen with no program behind it. Without X core fonts SDL cannot draw a box:
// the text then goes to standard error at once, which is checked instead.
TEST(MessageBox, TheBoxEndsWithTheProgramThatShowedIt) {
  BoxDisplay display;
  ASSERT_FALSE(display.Name().empty()) << "Xvfb did not start";
  char errTemplate[] = "/tmp/quillon-box-err-XXXXXX";
  const int errFd = mkstemp(errTemplate);
  ASSERT_GE(errFd, 0);
  const std::filesystem::path errPath = errTemplate;

  const pid_t program = fork();
  ASSERT_GE(program, 0);
  if (program == 0) {
    dup2(errFd, 2);
    setenv("DISPLAY", display.Name().c_str(), 1);
    unsetenv("WAYLAND_DISPLAY");
    ShowErrorBox("Quillon", "Quillon cannot make sure that it runs only once.");
    _exit(0);
  }
  close(errFd);
  int status = 0;
  bool ended = false;
  ASSERT_TRUE(WaitFor([&] {
    ended = waitpid(program, &status, WNOHANG) == program;
    return ended || display.WindowShown();
  })) << "neither a box nor the text on standard error\n"
      << testsupport::ChildOutputTail(errPath);
  if (ended) {
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::ifstream err(errPath);
    const std::string said((std::istreambuf_iterator<char>(err)), std::istreambuf_iterator<char>());
    EXPECT_EQ(said, "Quillon: Quillon cannot make sure that it runs only once.\n");
    std::filesystem::remove(errPath);
    GTEST_SKIP() << "no X core fonts here (xfonts-base): the box could not be drawn, and its text went to standard "
                    "error";
  }

  const pid_t box = ChildOf(program);
  ASSERT_NE(box, 0) << "the box is shown, but not by a process of its own";
  ASSERT_EQ(kill(program, SIGTERM), 0);
  ASSERT_EQ(waitpid(program, &status, 0), program);
  const bool boxEnded = WaitFor([&] { return !Alive(box); });
  EXPECT_TRUE(boxEnded) << "the box's process " << box << " outlived the program that showed it";
  if (!boxEnded) kill(box, SIGKILL);
  std::filesystem::remove(errPath);
}

}  // namespace
}  // namespace orvane::platform
