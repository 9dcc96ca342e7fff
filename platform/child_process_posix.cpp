#include "platform/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <thread>
#include <type_traits>

extern char** environ;

namespace orvane::platform {

static_assert(std::is_same_v<pid_t, ProcessId>, "a child's id is the system's pid_t");

namespace {

// Nice value of the child: a step above normal, as far as the system lets us.
constexpr int kChildNice = -5;

std::size_t PipeMaxSize() {
  std::ifstream in("/proc/sys/fs/pipe-max-size");
  std::size_t size = 0;
  if (in >> size && size > 0) return size;
  return 1048576;
}

void FillExit(int status, ChildExit& result) {
  result = {};
  if (WIFEXITED(status)) {
    result.exited = true;
    result.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
}

// How StartChild and StartLimitedChild differ, prepared before fork.
struct ChildSetup {
  char* const* argv;
  const char* workingDirectory;
  bool raisePriority;
  unsigned cpuSeconds;
};

// Runs in the child between fork and exec: only async-signal-safe calls from here on.
[[noreturn]] void ExecChild(const char* path, const ChildSetup& setup, int stdinFd, int stdoutFd, int stderrFd,
                            int errorFd, pid_t parent, int maxFd) {
  // Keep the error pipe clear of 0..2, which are about to be replaced.
  if (errorFd < 3) {
    int lifted = fcntl(errorFd, F_DUPFD_CLOEXEC, 3);
    if (lifted < 0) _exit(127);
    errorFd = lifted;
  }
  auto fail = [errorFd]() {
    int error = errno;
    ssize_t ignored = write(errorFd, &error, sizeof error);
    (void)ignored;
    _exit(127);
  };

  // Dies with the thread that started it, which stands for the client process.
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail();
  if (getppid() != parent) _exit(1);  // the parent is already gone

  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);

  // Lift the three descriptors above 2 first, so that moving one onto 0..2 cannot overwrite another.
  int fds[3] = {stdinFd, stdoutFd, stderrFd};
  int lifted[3];
  for (int i = 0; i < 3; ++i) {
    lifted[i] = fcntl(fds[i], F_DUPFD_CLOEXEC, 3);
    if (lifted[i] < 0) fail();
  }
  for (int i = 0; i < 3; ++i) {
    if (dup2(lifted[i], i) < 0) fail();  // dup2's copy does not carry close-on-exec
  }
  // Nothing beyond the three reaches the program, whatever this process holds without close-on-exec.
  // The error pipe stays open (it is close-on-exec) to report a failure of the steps below.
  auto closeRange = [maxFd](int first, int last) {
    if (first > last) return;
    if (syscall(SYS_close_range, static_cast<unsigned>(first), static_cast<unsigned>(last), 0u) == 0) return;
    for (int fd = first; fd <= last && fd < maxFd; ++fd) close(fd);
  };
  closeRange(3, errorFd - 1);
  closeRange(errorFd + 1, 0x7fffffff);
  if (setup.workingDirectory[0] != '\0' && chdir(setup.workingDirectory) != 0) fail();
  if (setup.raisePriority)
    setpriority(PRIO_PROCESS, 0, kChildNice);  // refused without privilege; the default is fine then
  if (setup.cpuSeconds > 0) {
    // SIGXCPU at the soft limit, SIGKILL a second later; no core file of a child stopped this way.
    const rlimit none{0, 0};
    const rlimit cpu{setup.cpuSeconds, setup.cpuSeconds + 1};
    if (setrlimit(RLIMIT_CORE, &none) != 0 || setrlimit(RLIMIT_CPU, &cpu) != 0) fail();
  }

  execve(path, setup.argv, environ);
  fail();
  _exit(127);
}

// Runs in the grandchild of StartDetached between fork and exec: only async-signal-safe calls.
[[noreturn]] void ExecDetached(const char* path, char* const* argv, int nullFd, int errorFd, int maxFd) {
  auto fail = [errorFd]() {
    int error = errno;
    ssize_t ignored = write(errorFd, &error, sizeof error);
    (void)ignored;
    _exit(127);
  };
  // Dispositions this process ignores (SIGPIPE, for one) would otherwise carry over the exec.
  struct sigaction defaults {};
  defaults.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &defaults, nullptr);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);

  for (int i = 0; i < 3; ++i) {
    if (dup2(nullFd, i) < 0) fail();
  }
  auto closeRange = [maxFd](int first, int last) {
    if (first > last) return;
    if (syscall(SYS_close_range, static_cast<unsigned>(first), static_cast<unsigned>(last), 0u) == 0) return;
    for (int fd = first; fd <= last && fd < maxFd; ++fd) close(fd);
  };
  closeRange(3, errorFd - 1);
  closeRange(errorFd + 1, 0x7fffffff);
  execve(path, argv, environ);
  fail();
  _exit(127);
}

}  // namespace

int CreatePipe(std::size_t bufferBytes, PipeEnds& ends, std::size_t& grantedBytes) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return errno;
  ends.read = fds[0];
  ends.write = fds[1];
  int got = fcntl(fds[1], F_SETPIPE_SZ, static_cast<int>(bufferBytes));
  if (got < 0) {
    got = fcntl(fds[1], F_SETPIPE_SZ, static_cast<int>(PipeMaxSize()));
    if (got < 0) got = fcntl(fds[1], F_GETPIPE_SZ);
  }
  grantedBytes = got < 0 ? 0 : static_cast<std::size_t>(got);
  return 0;
}

int OpenNullForWriting() { return open("/dev/null", O_WRONLY | O_CLOEXEC); }

void CloseFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

namespace {

int StartChildWith(const std::string& path, const ChildSetup& setup, int stdinFd, int stdoutFd, int stderrFd,
                   pid_t& pid) {
  int errorPipe[2];
  if (pipe2(errorPipe, O_CLOEXEC) != 0) return errno;
  long openMax = sysconf(_SC_OPEN_MAX);
  int maxFd = openMax > 0 && openMax < 65536 ? static_cast<int>(openMax) : 65536;
  pid_t parent = getpid();

  pid_t child = fork();
  if (child < 0) {
    int error = errno;
    close(errorPipe[0]);
    close(errorPipe[1]);
    return error;
  }
  if (child == 0) {
    close(errorPipe[0]);
    ExecChild(path.c_str(), setup, stdinFd, stdoutFd, stderrFd, errorPipe[1], parent, maxFd);
  }

  close(errorPipe[1]);
  // Exec closes the error pipe; anything read from it is the errno of a step that failed.
  int error = 0;
  ssize_t n;
  do {
    n = read(errorPipe[0], &error, sizeof error);
  } while (n < 0 && errno == EINTR);
  close(errorPipe[0]);
  if (n == static_cast<ssize_t>(sizeof error)) {
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return error != 0 ? error : EIO;
  }
  pid = child;
  return 0;
}

}  // namespace

int StartChild(const std::string& path, int stdinFd, int stdoutFd, int stderrFd, const std::string& workingDirectory,
               pid_t& pid) {
  char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
  return StartChildWith(path, ChildSetup{argv, workingDirectory.c_str(), true, 0}, stdinFd, stdoutFd, stderrFd, pid);
}

int StartLimitedChild(const std::string& path, const std::vector<std::string>& args, int stdinFd, int stdoutFd,
                      int stderrFd, const ChildLimits& limits, pid_t& pid) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  return StartChildWith(path, ChildSetup{argv.data(), "", false, limits.cpuSeconds}, stdinFd, stdoutFd, stderrFd, pid);
}

bool ChildResidentBytes(pid_t pid, unsigned long long& bytes) {
  // statm: the size in pages, then the resident pages.
  std::ifstream in("/proc/" + std::to_string(pid) + "/statm");
  unsigned long long size = 0, resident = 0;
  if (!(in >> size >> resident)) return false;
  const long page = sysconf(_SC_PAGESIZE);
  bytes = resident * static_cast<unsigned long long>(page > 0 ? page : 4096);
  return true;
}

bool WaitReadable(int fd, int timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  int n;
  do {
    n = poll(&p, 1, timeoutMs);
  } while (n < 0 && errno == EINTR);
  return n > 0;
}

namespace {

// The middle process's exit code when the watched program ended with a failure in time.
constexpr int kWatchedProgramFailed = 1;

int StartDetachedFor(const std::string& path, const std::vector<std::string>& args, int watchMs, bool* failed) {
  // Everything the children need is made here: after fork only async-signal-safe calls remain.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  long openMax = sysconf(_SC_OPEN_MAX);
  int maxFd = openMax > 0 && openMax < 65536 ? static_cast<int>(openMax) : 65536;

  // Both made above 2, so that putting the null device onto 0..2 in the child cannot hit them.
  int nullFd = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (nullFd < 0) return errno;
  if (nullFd < 3) {
    int lifted = fcntl(nullFd, F_DUPFD_CLOEXEC, 3);
    int error = errno;
    close(nullFd);
    if (lifted < 0) return error;
    nullFd = lifted;
  }
  int errorPipe[2];
  if (pipe2(errorPipe, O_CLOEXEC) != 0) {
    int error = errno;
    close(nullFd);
    return error;
  }
  for (int& fd : errorPipe) {
    if (fd >= 3) continue;
    int lifted = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (lifted < 0) {
      int error = errno;
      close(errorPipe[0]);
      close(errorPipe[1]);
      close(nullFd);
      return error;
    }
    close(fd);
    fd = lifted;
  }

  // Two forks: the middle process ends at once, so the program is handed to init and this process
  // never has to reap it.
  pid_t middle = fork();
  if (middle < 0) {
    int error = errno;
    close(errorPipe[0]);
    close(errorPipe[1]);
    close(nullFd);
    return error;
  }
  if (middle == 0) {
    close(errorPipe[0]);
    setsid();
    pid_t program = fork();
    if (program == 0) ExecDetached(path.c_str(), argv.data(), nullFd, errorPipe[1], maxFd);
    if (program < 0) {
      int error = errno;
      ssize_t ignored = write(errorPipe[1], &error, sizeof error);
      (void)ignored;
    }
    // A program that ends this soon tells how it went; one still running by then goes on alone.
    for (int waited = 0; program > 0 && waited < watchMs; waited += 10) {
      int programStatus = 0;
      if (waitpid(program, &programStatus, WNOHANG) == program) {
        const bool ok = WIFEXITED(programStatus) && WEXITSTATUS(programStatus) == 0;
        _exit(ok ? 0 : kWatchedProgramFailed);
      }
      struct timespec tick {0, 10 * 1000 * 1000};
      nanosleep(&tick, nullptr);
    }
    _exit(0);
  }

  close(errorPipe[1]);
  close(nullFd);
  int status = 0;
  while (waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  // The pipe reaches its end when the middle process has gone and the program's exec closed it;
  // anything read before that is the errno of a step that failed.
  int error = 0;
  ssize_t n;
  do {
    n = read(errorPipe[0], &error, sizeof error);
  } while (n < 0 && errno == EINTR);
  close(errorPipe[0]);
  if (n == static_cast<ssize_t>(sizeof error)) return error != 0 ? error : EIO;
  if (failed != nullptr) *failed = WIFEXITED(status) && WEXITSTATUS(status) == kWatchedProgramFailed;
  return 0;
}

}  // namespace

int StartDetached(const std::string& path, const std::vector<std::string>& args) {
  return StartDetachedFor(path, args, 0, nullptr);
}

int StartDetachedWatched(const std::string& path, const std::vector<std::string>& args, int watchMs, bool& failed) {
  failed = false;
  return StartDetachedFor(path, args, watchMs, &failed);
}

bool WaitChild(pid_t pid, int timeoutMs, ChildExit& result) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (true) {
    int status = 0;
    pid_t got = waitpid(pid, &status, WNOHANG);
    if (got == pid) {
      FillExit(status, result);
      return true;
    }
    if (got < 0 && errno != EINTR) {
      result = {};  // not ours or already reaped: nothing left to wait for
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

void KillChild(pid_t pid, ChildExit& result) {
  kill(pid, SIGKILL);
  int status = 0;
  pid_t got;
  do {
    got = waitpid(pid, &status, 0);
  } while (got < 0 && errno == EINTR);
  if (got == pid) {
    FillExit(status, result);
  } else {
    result = {};
  }
}

long ReadSome(int fd, void* data, std::size_t size) {
  while (true) {
    ssize_t n = read(fd, data, size);
    if (n >= 0) return static_cast<long>(n);
    if (errno != EINTR) return -1;
  }
}

bool WriteAll(int fd, const void* data, std::size_t size) {
  // A write to a pipe whose reader has gone raises SIGPIPE in the writing thread: keep it blocked
  // for this thread and swallow one that becomes pending, so the failure is only a return value.
  sigset_t pipeSet;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  sigset_t oldMask;
  pthread_sigmask(SIG_BLOCK, &pipeSet, &oldMask);
  bool wasPending = false;
  {
    sigset_t pending;
    sigpending(&pending);
    wasPending = sigismember(&pending, SIGPIPE) == 1;
  }

  const auto* bytes = static_cast<const unsigned char*>(data);
  bool ok = true;
  bool broken = false;
  while (size > 0) {
    ssize_t n = write(fd, bytes, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      broken = n < 0 && errno == EPIPE;
      ok = false;
      break;
    }
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }

  if (broken && !wasPending) {
    timespec zero{};
    while (sigtimedwait(&pipeSet, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  return ok;
}

}  // namespace orvane::platform
