#include "platform/precise_wait.h"

#include <algorithm>

#include "platform/qpc_clock.h"

namespace orvane::platform {

namespace {

// The stretch before the deadline that is always spun: the estimate alone would leave the
// deadline to the timer whenever the estimate is exactly right, and it rarely is.
constexpr double kSpinMarginMs = 0.25;
constexpr double kMinOversleepMs = 0.1;
constexpr double kMaxOversleepMs = 20.0;

class RealSystem final : public PreciseWaitSystem {
 public:
  std::int64_t Now() override { return QpcNow(); }
  std::unique_ptr<WaitableTimer> CreateTimer(TimerKind kind) override {
    return CreateWaitableTimer(kind);
  }
  void SpinPauseAndYield() override { platform::SpinPauseAndYield(); }
};

}  // namespace

PreciseWaitSystem& PreciseWaitSystem::Real() {
  static RealSystem system;
  return system;
}

PreciseWait::PreciseWait() : PreciseWait(PreciseWaitSystem::Real()) {}

PreciseWait::PreciseWait(PreciseWaitSystem& system) : system_(system) {
  // Ordinary timers follow the coarse system tick (up to about 15.6 ms), so they are only the
  // fallback for systems without high-resolution ones.
  timer_ = system_.CreateTimer(TimerKind::HighResolution);
  if (!timer_) timer_ = system_.CreateTimer(TimerKind::Ordinary);
}

bool PreciseWait::WaitUntil(std::int64_t deadline, WaitEvent* event) {
  for (;;) {
    const std::int64_t now = system_.Now();
    if (now >= deadline) return false;
    const double remainingMs = QpcTicksToMs(deadline - now);

    if (timer_ && remainingMs > oversleepMs_ + kSpinMarginMs) {
      const double sleepMs = remainingMs - oversleepMs_;
      std::int64_t due100ns = static_cast<std::int64_t>(sleepMs * 10000.0);
      if (due100ns < 2) due100ns = 1;
      if (timer_->ArmRelative(due100ns)) {
        const WakeReason reason = timer_->WaitTimerOrEvent(event);
        if (reason == WakeReason::Event) {
          timer_->Cancel();
          return true;
        }
        if (reason == WakeReason::Timer) {
          // Learn fast when the timer sleeps longer than expected (a late frame costs more than a
          // few spins), and slowly when it is early.
          const double overshootMs = QpcTicksToMs(system_.Now() - now) - sleepMs;
          if (overshootMs > oversleepMs_) {
            oversleepMs_ = 0.5 * oversleepMs_ + 0.5 * overshootMs;
          } else {
            oversleepMs_ = 0.95 * oversleepMs_ + 0.05 * std::max(overshootMs, 0.0);
          }
          oversleepMs_ = std::clamp(oversleepMs_, kMinOversleepMs, kMaxOversleepMs);
          continue;
        }
        // A failed wait leaves the timer armed; drop it and spin this round rather than block.
        timer_->Cancel();
      }
    }

    if (event != nullptr && event->TryWait()) return true;
    system_.SpinPauseAndYield();
  }
}

}  // namespace orvane::platform
