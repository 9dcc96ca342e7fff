#include "platform/single_instance.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/data_folder.h"

namespace orvane::platform {

namespace {

std::atomic<bool> g_frontRequested{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");
// The lock this process holds, where its answers to front requests go.
std::atomic<int> g_heldFd{-1};

void OnFrontRequest(int) { g_frontRequested.store(true); }

bool InstallFrontHandler() {
  struct sigaction action {};
  action.sa_handler = OnFrontRequest;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  return sigaction(SIGUSR1, &action, nullptr) == 0;
}

// The requests the holder has taken: a count at the start of the lock file (0 while it is empty).
std::uint64_t AnswersIn(int fd) {
  std::uint64_t count = 0;
  return pread(fd, &count, sizeof count, 0) == static_cast<ssize_t>(sizeof count) ? count : 0;
}

void AnswerFrontRequest() {
  const int fd = g_heldFd.load();
  if (fd < 0) return;
  const std::uint64_t count = AnswersIn(fd) + 1;
  ssize_t ignored = pwrite(fd, &count, sizeof count, 0);
  (void)ignored;
}

// What makes the entry at `path` (found by lstat or fstat) no lock file of ours; empty when it is one.
std::string NotOurLock(const struct stat& st) {
  if (S_ISDIR(st.st_mode)) return "is a folder";
  if (S_ISLNK(st.st_mode)) return "is a link";
  if (!S_ISREG(st.st_mode)) return "is not a regular file";
  // Left, say, by a run under sudo that kept HOME: its counter and lock are not ours to share.
  if (st.st_uid != geteuid()) return "belongs to another user";
  return {};
}

// Only a regular file holds the counter: reading a FIFO or a device could wait for ever.
bool RegularFile(int fd) {
  struct stat st {};
  return fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

flock WholeFileWriteLock() {
  flock lock{};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;
  return lock;
}

}  // namespace

SingleInstance::~SingleInstance() { Release(); }

SingleInstance::SingleInstance(SingleInstance&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      holder_(std::exchange(other.holder_, 0)),
      lockPath_(std::move(other.lockPath_)),
      unusable_(std::move(other.unusable_)) {}

SingleInstance& SingleInstance::operator=(SingleInstance&& other) noexcept {
  if (this != &other) {
    Release();
    fd_ = std::exchange(other.fd_, -1);
    holder_ = std::exchange(other.holder_, 0);
    lockPath_ = std::move(other.lockPath_);
    unusable_ = std::move(other.unusable_);
  }
  return *this;
}

std::filesystem::path SingleInstance::LockPath(const std::filesystem::path& folder) {
  return folder / "instance.lock";
}

SingleInstance::Result SingleInstance::Acquire(const std::filesystem::path& folder) {
  Release();
  holder_ = 0;
  // The first run makes the data folder here, before its log does: for the user alone.
  if (!MakeDataFolder(folder)) return Result::kFailed;
  // Ready for a later run's request before that run can find us through the lock.
  if (!InstallFrontHandler()) return Result::kFailed;

  // O_NOFOLLOW: the lock is always our own file, never something a link points at. O_NONBLOCK:
  // opening a FIFO in its place does not wait for a writer.
  lockPath_ = LockPath(folder);
  unusable_.clear();
  int fd = open(lockPath_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  struct stat st {};
  if (fd < 0) {
    if (lstat(lockPath_.c_str(), &st) == 0) unusable_ = NotOurLock(st);
  } else if (fstat(fd, &st) != 0) {
    close(fd);
    return Result::kFailed;
  } else if (unusable_ = NotOurLock(st); !unusable_.empty()) {
    close(fd);
    fd = -1;
  }
  if (!unusable_.empty()) {
    unusable_ = lockPath_.string() + " " + unusable_;
    return Result::kUnusable;
  }
  if (fd < 0) return Result::kFailed;
  flock lock = WholeFileWriteLock();
  if (fcntl(fd, F_SETLK, &lock) == 0) {
    fd_ = fd;
    g_heldFd.store(fd);
    return Result::kFirst;
  }
  if (errno != EACCES && errno != EAGAIN) {
    close(fd);
    return Result::kFailed;
  }
  // The system names the holder; the file's contents are never trusted for that.
  flock probe = WholeFileWriteLock();
  if (fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK && probe.l_pid > 0) holder_ = probe.l_pid;
  close(fd);
  return Result::kAnotherRuns;
}

SingleInstance::Answer SingleInstance::AskHolderToFront(int waitMs) const {
  if (holder_ <= 0 || holder_ == getpid()) return Answer::kNotReached;
  // Read-only: closing this descriptor drops no lock, as this process holds none on the file.
  int fd = open(lockPath_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd >= 0 && !RegularFile(fd)) {
    close(fd);
    fd = -1;
  }
  const std::uint64_t before = fd >= 0 ? AnswersIn(fd) : 0;
  if (kill(holder_, SIGUSR1) != 0) {
    if (fd >= 0) close(fd);
    return Answer::kNotReached;
  }
  if (fd < 0) return Answer::kAnswered;  // sent; whether it was taken cannot be seen
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  Answer answer = Answer::kNoAnswer;
  while (std::chrono::steady_clock::now() < deadline) {
    if (AnswersIn(fd) != before) {
      answer = Answer::kAnswered;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  close(fd);
  return answer;
}

void SingleInstance::Release() {
  if (fd_ >= 0) {
    int held = fd_;
    g_heldFd.compare_exchange_strong(held, -1);
    close(fd_);
    fd_ = -1;
  }
}

bool SingleInstance::TakeFrontRequest() {
  if (!g_frontRequested.exchange(false)) return false;
  AnswerFrontRequest();
  return true;
}

}  // namespace orvane::platform
