#include "platform/precise_timer.h"

#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

namespace orvane::platform {

namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

// An eventfd counter stands for the event: any non-zero count is "set", and one read takes the
// whole count, so several Sets before a wait still satisfy exactly one wait.
bool DrainEventFd(int fd) {
  std::uint64_t count = 0;
  for (;;) {
    if (read(fd, &count, sizeof count) == static_cast<ssize_t>(sizeof count)) return true;
    if (errno != EINTR) return false;  // EAGAIN: not set
  }
}

bool PollReadable(int fd) {
  pollfd entry{fd, POLLIN, 0};
  for (;;) {
    int ready = poll(&entry, 1, 0);
    if (ready >= 0) return ready == 1 && (entry.revents & POLLIN) != 0;
    if (errno != EINTR) return false;
  }
}

class TimerFd final : public WaitableTimer {
 public:
  explicit TimerFd(int fd) : fd_(fd) {}
  ~TimerFd() override { close(fd_); }

  bool ArmRelative(std::int64_t due100ns) override {
    if (due100ns < 1) return false;  // a zero it_value would disarm instead of firing at once
    itimerspec when{};
    const std::int64_t nanos = due100ns > INT64_MAX / 100 ? INT64_MAX : due100ns * 100;
    when.it_value.tv_sec = static_cast<time_t>(nanos / kNanosPerSecond);
    when.it_value.tv_nsec = static_cast<long>(nanos % kNanosPerSecond);
    // Re-arming also zeroes the expiration count, so an old firing cannot end the next wait.
    return timerfd_settime(fd_, 0, &when, nullptr) == 0;
  }

  void Cancel() override {
    itimerspec off{};
    timerfd_settime(fd_, 0, &off, nullptr);
  }

  WakeReason WaitTimerOrEvent(WaitEvent* event) override {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {event != nullptr ? event->fd() : -1, POLLIN, 0}};
    const nfds_t count = event != nullptr ? 2 : 1;
    for (;;) {
      fds[0].revents = 0;
      fds[1].revents = 0;
      if (poll(fds, count, -1) < 0) {
        if (errno == EINTR) continue;
        return WakeReason::Failed;
      }
      // The timer is looked at first: when both are ready the event keeps its signal.
      if (fds[0].revents & POLLIN) {
        std::uint64_t expirations = 0;
        if (read(fd_, &expirations, sizeof expirations) == static_cast<ssize_t>(sizeof expirations)) {
          return WakeReason::Timer;
        }
        if (errno != EAGAIN && errno != EINTR) return WakeReason::Failed;
        continue;
      }
      if (fds[0].revents & (POLLERR | POLLNVAL)) return WakeReason::Failed;
      if (count == 2 && fds[1].revents != 0) {
        if (fds[1].revents & (POLLERR | POLLNVAL)) return WakeReason::Failed;
        if (event->mode() == WaitEvent::Mode::Manual) return WakeReason::Event;
        // Another thread may have taken the auto-reset signal first; then keep waiting.
        if (event->TryWait()) return WakeReason::Event;
      }
    }
  }

 private:
  int fd_;
};

}  // namespace

std::int64_t MonotonicTicks() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * kNanosPerSecond + now.tv_nsec;
}

std::int64_t MonotonicTicksPerSecond() { return kNanosPerSecond; }

void SpinPauseAndYield() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
  sched_yield();
}

WaitEvent::WaitEvent(Mode mode, bool initiallySet) : mode_(mode) {
  fd_ = eventfd(initiallySet ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
}

WaitEvent::~WaitEvent() { close(fd_); }

void WaitEvent::Set() {
  const std::uint64_t one = 1;
  // Only a counter at its ceiling refuses a write, and such a counter is set already.
  while (write(fd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void WaitEvent::Reset() { DrainEventFd(fd_); }

bool WaitEvent::TryWait() {
  if (mode_ == Mode::Auto) return DrainEventFd(fd_);
  return PollReadable(fd_);
}

std::unique_ptr<WaitableTimer> CreateWaitableTimer(TimerKind kind) {
  // Linux timers are all high-resolution; both kinds are the same monotonic timer here.
  (void)kind;
  int fd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
  if (fd < 0) return nullptr;
  return std::make_unique<TimerFd>(fd);
}

}  // namespace orvane::platform
