#include "platform/precise_wait.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "platform/qpc_clock.h"

namespace orvane::platform {

namespace {

// The stretch before the deadline that is always spun: the estimate alone would leave the
// deadline to the timer whenever the estimate is exactly right, and it rarely is.
constexpr double kSpinMarginMs = 0.25;
// The most the timer's lead before the deadline may be, whatever oversleep was learned: a loaded
// machine teaches estimates of many ms, and spinning that long on every tick costs a core. A
// deadline met a little late is the lesser harm. With the margin, no wait spins more than 1 ms.
constexpr double kMaxSpinLeadMs = 0.75;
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

    const double leadMs = std::min(oversleepMs_, kMaxSpinLeadMs);
    if (timer_ && remainingMs > leadMs + kSpinMarginMs) {
      const double sleepMs = remainingMs - leadMs;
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

bool PreciseWait::SleepUntil(std::int64_t deadline, WaitEvent* event) {
  const std::int64_t now = system_.Now();
  if (now >= deadline) return false;
  if (timer_) {
    std::int64_t due100ns = static_cast<std::int64_t>(QpcTicksToMs(deadline - now) * 10000.0);
    if (due100ns < 1) due100ns = 1;
    if (timer_->ArmRelative(due100ns)) {
      const WakeReason reason = timer_->WaitTimerOrEvent(event);
      if (reason == WakeReason::Timer) return false;
      timer_->Cancel();
      if (reason == WakeReason::Event) return true;
    }
  }
  // Without a working timer the thread still must not spin: the system's own sleep will do.
  const std::int64_t left = deadline - system_.Now();
  if (left > 0) std::this_thread::sleep_for(std::chrono::microseconds(static_cast<std::int64_t>(QpcTicksToMs(left) * 1000.0)));
  return event != nullptr && event->TryWait();
}

}  // namespace orvane::platform
