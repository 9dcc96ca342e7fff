#pragma once

// Sub-millisecond waits for pacing deadlines. A PreciseWait sleeps on a timer until shortly before
// the deadline, learns how much the system oversleeps such a timer, and spins the rest of the way
// with yields, never more than about 1 ms; it ends early when a given event is set. The frame pacing, the gamepad input thread
// and the bench source each own one.

#include <cstdint>
#include <memory>

#include "platform/precise_timer.h"

namespace orvane::platform {

// What a PreciseWait takes from the system: the clock (ticks of QpcNow's counter), its timer and
// the processor's spin step. Tests put in a clock and timer of their own to drive the oversleep
// learning deterministically; everything else uses Real().
class PreciseWaitSystem {
 public:
  virtual ~PreciseWaitSystem() = default;
  virtual std::int64_t Now() = 0;
  virtual std::unique_ptr<WaitableTimer> CreateTimer(TimerKind kind) = 0;
  virtual void SpinPauseAndYield() = 0;

  // QpcNow, the system's timers and the processor's pause instruction followed by a yield.
  static PreciseWaitSystem& Real();
};

// One thread at a time; never copied or shared.
class PreciseWait {
 public:
  PreciseWait();
  explicit PreciseWait(PreciseWaitSystem& system);  // system outlives the wait
  PreciseWait(const PreciseWait&) = delete;
  PreciseWait& operator=(const PreciseWait&) = delete;

  // Waits until QpcNow reaches deadline (ticks) or event (may be null) is set. True when the
  // event was found set first, false once the deadline has passed; a deadline already passed
  // returns false at once. Never sets or resets the event, but a wait it ends on an auto-reset
  // event takes that event's signal.
  bool WaitUntil(std::int64_t deadline, WaitEvent* event);

  // Sleeps until about the deadline on the timer alone, without a spin tail and without learning:
  // for waits that may end a timer's oversleep late. Ends early when event (may be null) is set
  // and then returns true, with the same event rules as WaitUntil.
  bool SleepUntil(std::int64_t deadline, WaitEvent* event = nullptr);

  // How much the timer is currently expected to oversleep, in ms.
  double OversleepEstimateMs() const { return oversleepMs_; }
  // False when no timer could be created: every wait then spins.
  bool HasTimer() const { return timer_ != nullptr; }

 private:
  PreciseWaitSystem& system_;
  std::unique_ptr<WaitableTimer> timer_;  // null when none could be created
  double oversleepMs_ = 2.0;
};

}  // namespace orvane::platform
