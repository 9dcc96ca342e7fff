// A test program that ctest is about to end for running too long first says where it is. Shortly
// before its ctest entry's time-out (counted from the program's start, as ctest counts it), it
// writes to stderr: the case that is running and for how long, the stack of the thread running
// it, the client log lines each live capture holds (with their times), this process's threads and
// every process below it, each with its state and the CPU time it has used. ctest shows that
// output with the time-out, where it would otherwise show nothing of a case that waits silently.
#include <dirent.h>
#include <fcntl.h>
#include <execinfo.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/client_log_capture.h"

// The ctest entry's time-out in seconds, written by the build for each test program.
extern const int kTestEntryBoundSeconds;

// The sanitizers' run time prints the calling thread's stack; a program built without one has none.
extern "C" void __sanitizer_print_stack_trace() __attribute__((weak));

namespace {

using Clock = std::chrono::steady_clock;

const Clock::time_point kProgramStart = Clock::now();

// What /proc says of one task (a thread or a process): its name, state and CPU seconds.
struct TaskStat {
  std::string name;
  char state = '?';
  int parent = 0;
  double cpuSeconds = 0;
};

// A file of /proc, whole, or what could be read of it. Read with plain read(): a stream's read of
// a process that ends meanwhile fails with ESRCH, which the stream throws, ending the program
// that was only reporting.
std::string ReadProcFile(const std::string& path) {
  std::string text;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  close(fd);
  return text;
}

bool ReadTaskStat(const std::string& dir, TaskStat* stat) {
  const std::string line = ReadProcFile(dir + "/stat");
  const auto open = line.find('(');
  const auto close = line.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return false;
  stat->name = line.substr(open + 1, close - open - 1);
  // After the name: state (field 3), parent (4), ..., user and system time (14 and 15).
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  unsigned long long user = 0, system = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 3) stat->state = field.empty() ? '?' : field[0];
    if (i == 4) stat->parent = std::atoi(field.c_str());
    if (i == 14) user = std::strtoull(field.c_str(), nullptr, 10);
    if (i == 15) system = std::strtoull(field.c_str(), nullptr, 10);
  }
  stat->cpuSeconds = static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
  return true;
}

std::string FirstLine(const std::string& path) {
  const std::string text = ReadProcFile(path);
  return text.substr(0, text.find('\n'));
}

std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* entry = readdir(d)) {
      if (entry->d_name[0] != '.') names.push_back(entry->d_name);
    }
    closedir(d);
  }
  return names;
}

std::string Threads() {
  std::string all;
  char line[512];
  for (const std::string& tid : Entries("/proc/self/task")) {
    TaskStat stat;
    const std::string dir = "/proc/self/task/" + tid;
    if (!ReadTaskStat(dir, &stat)) continue;
    std::snprintf(line, sizeof line, "  %s %s %c %.2f s cpu, waiting in %s\n", tid.c_str(), stat.name.c_str(),
                  stat.state, stat.cpuSeconds, FirstLine(dir + "/wchan").c_str());
    all += line;
  }
  return all;
}

// Every process below this one, with its command line.
std::string Descendants() {
  std::map<int, TaskStat> processes;
  for (const std::string& name : Entries("/proc")) {
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    TaskStat stat;
    if (ReadTaskStat("/proc/" + name, &stat)) processes[std::atoi(name.c_str())] = stat;
  }
  std::string all;
  char line[256];
  std::vector<std::pair<int, int>> pending{{static_cast<int>(getpid()), 0}};  // pid, depth
  while (!pending.empty()) {
    const auto [pid, depth] = pending.back();
    pending.pop_back();
    for (const auto& [child, stat] : processes) {
      if (stat.parent != pid) continue;
      std::string command = ReadProcFile("/proc/" + std::to_string(child) + "/cmdline");
      std::replace(command.begin(), command.end(), '\0', ' ');
      if (command.size() > 160) command = command.substr(0, 160) + "...";
      std::snprintf(line, sizeof line, "  %*s%d %c %.2f s cpu: ", 2 * depth, "", child, stat.state, stat.cpuSeconds);
      all += line + command + "\n";
      pending.push_back({child, depth + 1});
    }
  }
  return all.empty() ? "  none\n" : all;
}

// The stack of the thread that runs the cases, printed by that thread from a signal's handler.
std::atomic<bool> stackPrinted{false};

void PrintStack(int) {
  if (__sanitizer_print_stack_trace != nullptr) {
    __sanitizer_print_stack_trace();
  } else {
    void* frames[64];
    backtrace_symbols_fd(frames, backtrace(frames, 64), STDERR_FILENO);
  }
  stackPrinted = true;
}

// What the watchdog's thread and the cases share. Made once and never destroyed: a child forked
// from a case that ends through exit() destroys the listener, and a condition variable a thread
// waited on in the parent would hold that destruction for ever in the child.
struct Shared {
  std::mutex lock;
  std::condition_variable wake;
  bool ended = false;
  bool watching = false;  // the watchdog's thread waits, allocating nothing until it reports
  std::string caseName;
  Clock::time_point caseStart = kProgramStart;
};
Shared* const kShared = new Shared;

class CaseWatchdog : public testing::EmptyTestEventListener {
 public:
  void OnTestProgramStart(const testing::UnitTest&) override {
    caseThread_ = pthread_self();
    // A plain thread, not a std::thread, for the same forked child: it destroys this listener with
    // the thread unjoined (the thread does not exist there).
    watching_ = pthread_create(
                    &watcher_, nullptr,
                    [](void* self) -> void* {
                      static_cast<CaseWatchdog*>(self)->Watch();
                      return nullptr;
                    },
                    this) == 0;
    // Cases fork children that go on without an exec: a thread caught inside the allocator as the
    // process forks (a new thread setting itself up allocates) leaves its lock held for good in the
    // child, whose first allocation of that size then never returns. The watchdog's thread is
    // waited for until it is past that.
    if (watching_) {
      std::unique_lock<std::mutex> lock(kShared->lock);
      kShared->wake.wait(lock, [] { return kShared->watching; });
    }
  }
  void OnTestStart(const testing::TestInfo& info) override {
    std::lock_guard<std::mutex> lock(kShared->lock);
    kShared->caseName = std::string(info.test_suite_name()) + "." + info.name();
    kShared->caseStart = Clock::now();
  }
  void OnTestEnd(const testing::TestInfo&) override {
    std::lock_guard<std::mutex> lock(kShared->lock);
    kShared->caseName.clear();
  }
  void OnTestProgramEnd(const testing::UnitTest&) override {
    {
      std::lock_guard<std::mutex> lock(kShared->lock);
      kShared->ended = true;
    }
    kShared->wake.notify_all();
    if (watching_) pthread_join(watcher_, nullptr);
    watching_ = false;
  }

 private:
  void Watch() {
    pthread_setname_np(pthread_self(), "case watchdog");
    const auto bound = std::chrono::seconds(kTestEntryBoundSeconds);
    const auto margin = std::max<std::chrono::seconds>(std::chrono::seconds(20), bound / 10);
    std::unique_lock<std::mutex> lock(kShared->lock);
    kShared->watching = true;
    kShared->wake.notify_all();
    if (kShared->wake.wait_until(lock, kProgramStart + bound - margin, [] { return kShared->ended; })) return;
    const std::string name = kShared->caseName;
    const double caseSeconds = std::chrono::duration<double>(Clock::now() - kShared->caseStart).count();
    lock.unlock();
    Report(name, caseSeconds, bound.count());
  }

  void Report(const std::string& name, double caseSeconds, long long bound) {
    const double programSeconds = std::chrono::duration<double>(Clock::now() - kProgramStart).count();
    char line[512];
    if (name.empty()) {
      std::snprintf(line, sizeof line, "\n=== No case running %.1f s after the program's start (its time-out: %lld s)\n",
                    programSeconds, bound);
    } else {
      std::snprintf(line, sizeof line,
                    "\n=== %s still running after %.1f s, %.1f s after the program's start (its time-out: %lld s)\n",
                    name.c_str(), caseSeconds, programSeconds, bound);
    }
    std::fputs(line, stderr);
    std::fputs("=== The stack of the thread running the cases:\n", stderr);
    std::fflush(stderr);
    struct sigaction action = {};
    action.sa_handler = PrintStack;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    const int signal = SIGRTMIN + 3;
    if (sigaction(signal, &action, nullptr) == 0 && pthread_kill(caseThread_, signal) == 0) {
      for (auto end = Clock::now() + std::chrono::seconds(10); !stackPrinted && Clock::now() < end;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    std::string report = "=== Client log lines the case keeps (seconds since its first kept line):\n";
    report += testsupport::ClientLogCapture::LiveTimed();
    report += "=== Threads (id, name, state, CPU time, where it waits):\n" + Threads();
    report += "=== Processes below this one (pid, state, CPU time, command):\n" + Descendants();
    std::fputs(report.c_str(), stderr);
    std::fflush(stderr);
  }

  pthread_t caseThread_{};
  pthread_t watcher_{};
  bool watching_ = false;
};

const bool kInstalled = [] {
  testing::UnitTest::GetInstance()->listeners().Append(new CaseWatchdog);
  return true;
}();

}  // namespace
