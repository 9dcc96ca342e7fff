#include "platform/message_box.h"

#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include <SDL.h>

namespace orvane::platform {

namespace {

// SDL would try the X11 and Wayland displays on its own; asking first keeps a headless run from
// spending time on connections that cannot succeed.
bool HasDisplay() {
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  return (x11 != nullptr && *x11 != '\0') || (wayland != nullptr && *wayland != '\0');
}

// About 500 pixels in the box's font: it fits the smallest screens.
constexpr std::size_t kBoxColumns = 72;

bool StartsCharacter(char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }

// SDL shows the X11 box in a process it forks, and waits for it. Ended by a signal (a desktop
// session's SIGTERM), the client would leave that process behind, its box up until clicked: the
// box's process is tied to the thread that shows the box, which waits in it until the box ends.
// Only that thread's fork is marked; SIGKILL because the process carries the client's own
// handlers, which would not end it.
std::atomic<pid_t> boxOwner{0};
std::atomic<pthread_t> boxThread{};

void TieForkedBoxToItsParent() {
  const pid_t owner = boxOwner.load();
  if (owner == 0 || !pthread_equal(pthread_self(), boxThread.load())) return;
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != owner) _exit(1);  // the parent is already gone
}

class BoxForkTie {
 public:
  BoxForkTie() {
    static std::once_flag installed;
    std::call_once(installed, [] { pthread_atfork(nullptr, nullptr, TieForkedBoxToItsParent); });
    boxThread.store(pthread_self());
    boxOwner.store(getpid());
  }
  ~BoxForkTie() { boxOwner.store(0); }
  BoxForkTie(const BoxForkTie&) = delete;
  BoxForkTie& operator=(const BoxForkTie&) = delete;
};

}  // namespace

std::string WrapForBox(const std::string& text, std::size_t columns) {
  std::string out;
  std::size_t lineChars = 0;  // characters on the current output line
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (text[pos] == '\n') {
      out += '\n';
      lineChars = 0;
      ++pos;
      continue;
    }
    if (text[pos] == ' ') {
      ++pos;
      if (lineChars > 0 && lineChars < columns) {
        out += ' ';
        ++lineChars;
      }
      continue;
    }
    std::size_t end = pos;
    std::size_t chars = 0;
    while (end < text.size() && text[end] != ' ' && text[end] != '\n') {
      if (StartsCharacter(text[end])) ++chars;
      ++end;
    }
    if (lineChars > 0 && lineChars + chars > columns) {
      while (!out.empty() && out.back() == ' ') out.pop_back();
      out += '\n';
      lineChars = 0;
    }
    // A word wider than a line is broken inside, between characters.
    for (std::size_t i = pos; i < end; ++i) {
      if (StartsCharacter(text[i])) {
        if (lineChars == columns) {
          out += '\n';
          lineChars = 0;
        }
        ++lineChars;
      }
      out += text[i];
    }
    pos = end;
  }
  return out;
}

void ShowErrorBox(const std::string& title, const std::string& text) {
  const std::string wrapped = WrapForBox(text, kBoxColumns);
  if (HasDisplay()) {
    const BoxForkTie tie;
    if (SDL_ShowSimpleMessageBox(SDL_MESSAGEBOX_ERROR, title.c_str(), wrapped.c_str(), nullptr) == 0) return;
  }
  std::fprintf(stderr, "%s: %s\n", title.c_str(), text.c_str());
  std::fflush(stderr);
}

}  // namespace orvane::platform
