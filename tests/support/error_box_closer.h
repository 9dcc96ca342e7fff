// Ends an error box the client shows from inside a test. The client's start shows its error box
// (as it must) when something fails; SDL shows it in a process forked from the calling thread and
// waits for that process until someone clicks the box. In a test nobody does, and the case would
// wait for its time-out with nothing said. While this lives, a child of this process that is still
// this program's own image after a few seconds (no exec followed its fork: the box, not a starting
// engine or browser) is ended, so the start returns its failure at once and the case says why.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <system_error>
#include <thread>

namespace testsupport {

class ErrorBoxCloser {
 public:
  ErrorBoxCloser() : before_(OwnImageChildren()), watcher_([this] { Watch(); }) {}
  ~ErrorBoxCloser() {
    stop_ = true;
    watcher_.join();
  }
  ErrorBoxCloser(const ErrorBoxCloser&) = delete;
  ErrorBoxCloser& operator=(const ErrorBoxCloser&) = delete;

  // Whether a box was ended; a failed start's message says so.
  bool Closed() const { return closed_; }
  std::string Say() const {
    return closed_ ? "\n(the client showed an error box, ended by the test after " + std::to_string(kLasting.count()) +
                         " s)"
                   : std::string();
  }

 private:
  // A fork on its way to an exec is this program's image for well under a second, even on a busy
  // machine.
  static constexpr std::chrono::seconds kLasting{5};

  // This process's children still running this program's image, by pid, with their start times
  // (a pid reused by another child is another process).
  static std::map<pid_t, std::string> OwnImageChildren() {
    std::map<pid_t, std::string> found;
    std::error_code error;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return found;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
      std::ifstream children(task.path() / "children");
      for (pid_t pid; children >> pid;) {
        const std::string proc = "/proc/" + std::to_string(pid);
        std::error_code linkError;
        if (std::filesystem::read_symlink(proc + "/exe", linkError) != self || linkError) continue;
        std::ifstream stat(proc + "/stat");
        std::string line;
        std::getline(stat, line);
        const auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::string field;
        std::size_t at = close + 2;
        for (int index = 3; index <= 22 && at < line.size(); ++index) {  // the 22nd field is the start time
          const auto space = line.find(' ', at);
          field = line.substr(at, space == std::string::npos ? std::string::npos : space - at);
          at = space == std::string::npos ? line.size() : space + 1;
        }
        found[pid] = field;
      }
    }
    return found;
  }

  void Watch() {
    std::map<pid_t, std::pair<std::string, std::chrono::steady_clock::time_point>> seen;
    while (!stop_) {
      const auto now = std::chrono::steady_clock::now();
      const auto children = OwnImageChildren();
      for (auto it = seen.begin(); it != seen.end();) {
        const auto child = children.find(it->first);
        it = child == children.end() || child->second != it->second.first ? seen.erase(it) : std::next(it);
      }
      for (const auto& [pid, start] : children) {
        const auto old = before_.find(pid);
        if (old != before_.end() && old->second == start) continue;
        auto [entry, fresh] = seen.try_emplace(pid, start, now);
        if (!fresh && now - entry->second.second >= kLasting) {
          kill(pid, SIGKILL);
          closed_ = true;
        }
      }
      for (int i = 0; i < 5 && !stop_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  const std::map<pid_t, std::string> before_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> closed_{false};
  std::thread watcher_;
};

}  // namespace testsupport
