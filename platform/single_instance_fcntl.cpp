#include "platform/single_instance.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>
#include <utility>

#include "platform/data_folder.h"

namespace orvane::platform {

namespace {

std::atomic<bool> g_frontRequested{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

void OnFrontRequest(int) { g_frontRequested.store(true); }

bool InstallFrontHandler() {
  struct sigaction action {};
  action.sa_handler = OnFrontRequest;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  return sigaction(SIGUSR1, &action, nullptr) == 0;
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
    : fd_(std::exchange(other.fd_, -1)), holder_(std::exchange(other.holder_, 0)) {}

SingleInstance& SingleInstance::operator=(SingleInstance&& other) noexcept {
  if (this != &other) {
    Release();
    fd_ = std::exchange(other.fd_, -1);
    holder_ = std::exchange(other.holder_, 0);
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

  // O_NOFOLLOW: the lock is always our own file, never something a link points at.
  int fd = open(LockPath(folder).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Result::kFailed;
  flock lock = WholeFileWriteLock();
  if (fcntl(fd, F_SETLK, &lock) == 0) {
    fd_ = fd;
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

bool SingleInstance::AskHolderToFront() const {
  if (holder_ <= 0 || holder_ == getpid()) return false;
  return kill(holder_, SIGUSR1) == 0;
}

void SingleInstance::Release() {
  if (fd_ >= 0) {
    close(fd_);
    fd_ = -1;
  }
}

bool SingleInstance::TakeFrontRequest() { return g_frontRequested.exchange(false); }

}  // namespace orvane::platform
