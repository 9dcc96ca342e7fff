#pragma once

// The client's time base and its fine-grained waits: a monotonic tick counter with its frequency,
// events a thread can be woken by, and a one-shot timer whose wait also ends on such an event.
// Pacing code builds its sub-millisecond waits from these; it never calls the system directly.

#include <cstdint>
#include <memory>

namespace orvane::platform {

// Monotonic tick counter (CLOCK_MONOTONIC, one tick per nanosecond). Never goes back; its zero is
// arbitrary, so only differences mean anything.
std::int64_t MonotonicTicks();
// Ticks per second of MonotonicTicks; constant for the life of the process.
std::int64_t MonotonicTicksPerSecond();

// Executes the processor's spin-wait hint and then gives the rest of the time slice to any other
// ready thread; the building block of a polite spin.
void SpinPauseAndYield();

// A signal one thread sets and another waits for. A manual-reset event stays set until Reset; an
// auto-reset event is cleared by the one wait it satisfies. Setting a set event changes nothing.
class WaitEvent {
 public:
  enum class Mode { Manual, Auto };

  // Throws std::system_error when the system has no descriptor left for it.
  explicit WaitEvent(Mode mode, bool initiallySet = false);
  ~WaitEvent();
  WaitEvent(const WaitEvent&) = delete;
  WaitEvent& operator=(const WaitEvent&) = delete;

  void Set();
  void Reset();
  // Zero time-out wait: true when the event is set; for an auto-reset event that also clears it.
  bool TryWait();

  Mode mode() const { return mode_; }
  // Readable while the event is set; for the timer's multi-object wait.
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  Mode mode_;
};

// Which object ended a timer wait.
enum class WakeReason { Timer, Event, Failed };

// The ordinary kind follows the system's coarse timer resolution; the high-resolution kind is
// the first choice and may be missing.
enum class TimerKind { HighResolution, Ordinary };

// A one-shot timer owned by one thread at a time.
class WaitableTimer {
 public:
  virtual ~WaitableTimer() = default;

  // Arms the timer to fire once, due100ns hundred-nanosecond units from now (at least 1); a
  // pending arming is replaced. False when the system refused.
  virtual bool ArmRelative(std::int64_t due100ns) = 0;
  // Disarms the timer; a firing that was not waited for yet is forgotten.
  virtual void Cancel() = 0;
  // Blocks, without time-out, until the timer fires or event (when not null) is set. When both
  // are ready the timer wins and the event is left as it is; an auto-reset event that ends the
  // wait is cleared. A fired timer is consumed by the wait that sees it.
  virtual WakeReason WaitTimerOrEvent(WaitEvent* event) = 0;
};

// The system's timer of the given kind; null when none could be created.
std::unique_ptr<WaitableTimer> CreateWaitableTimer(TimerKind kind);

}  // namespace orvane::platform
