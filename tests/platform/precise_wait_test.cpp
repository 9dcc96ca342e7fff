/*
 * Tests the tick clock's conversions, the PreciseWait logic and the real counter, timer and
 * events. The middle group drives PreciseWait through FakeSystem. Its clock moves only when a
 * FakeTimer wait jumps it by the armed due time plus `timerLateMs`, or when each spin adds
 * `spinStepMs`. The fake records every timer request, arm, cancel and spin for the tests to
 * inspect. PreciseWait asks for its timer at construction, so each test sets availability before
 * building one. Judging by the cases, the wait sleeps until a short lead before the deadline,
 * spins the rest, and learns the timer's lateness into an estimate that starts at 2 ms.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

#include "platform/precise_wait.h"
#include "platform/qpc_clock.h"
#include "platform/precise_timer.h"

namespace orvane::platform {
namespace {


// Saturation limits: out-of-range and infinite conversions clamp to these, and kMin also serves as
// the earliest possible deadline.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// ---- clock operations ----

TEST(QpcClock, FrequencyIsTheCountersAndCached) {
  // The frequency is the counter's ticks per second as a double, and repeated calls must return
  // the identical value.
  EXPECT_EQ(QpcFrequency(), static_cast<double>(platform::MonotonicTicksPerSecond()));
  EXPECT_EQ(QpcFrequency(), QpcFrequency());
  // Two reads in a row must not go backwards.
  const std::int64_t a = QpcNow();
  const std::int64_t b = QpcNow();
  EXPECT_LE(a, b);
}

TEST(QpcClock, ConversionsTruncateTowardsZeroAndSaturate) {
  const double f = QpcFrequency();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    double seconds;
    std::int64_t expected;
  };
  // Each case expects truncation toward zero: 1.5 ticks gives 1, -1.5 gives -1, and ±0.9 tick
  // gives 0. Values past the int64 range or infinite clamp to kMax or kMin, and NaN gives 0.
  const Case cases[] = {
      {"one second", 1.0, static_cast<std::int64_t>(f)},
      {"zero", 0.0, 0},
      {"1.5 ticks", 1.5 / f, 1},
      {"-1.5 ticks", -1.5 / f, -1},
      {"0.9 ticks", 0.9 / f, 0},
      {"-0.9 ticks", -0.9 / f, 0},
      {"beyond the range", 1e300, kMax},
      {"beyond the range, negative", -1e300, kMin},
      {"infinity", inf, kMax},
      {"minus infinity", -inf, kMin},
      {"NaN", nan, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SecondsToQpcTicks(c.seconds), c.expected);
    // The same time given in milliseconds must give the same ticks, truncation and saturation
    // included.
    EXPECT_EQ(MsToQpcTicks(c.seconds * 1000.0), c.expected);
  }
}

TEST(QpcClock, TicksToTimeHandlesTheWholeRange) {
  const double f = QpcFrequency();
  const std::int64_t oneSecond = static_cast<std::int64_t>(f);
  EXPECT_DOUBLE_EQ(QpcTicksToSeconds(oneSecond), 1.0);
  EXPECT_DOUBLE_EQ(QpcTicksToMs(oneSecond), 1000.0);
  EXPECT_DOUBLE_EQ(QpcTicksToMs(-oneSecond / 4), -250.0);
  EXPECT_DOUBLE_EQ(QpcTicksToMs(MsToQpcTicks(16.5)), 16.5);
  // ticks x 1000 would overflow in integers long before this.
  EXPECT_DOUBLE_EQ(QpcTicksToMs(kMax), static_cast<double>(kMax) * 1000.0 / f);
  EXPECT_GT(QpcTicksToMs(kMax), 0.0);
  EXPECT_LT(QpcTicksToMs(kMin), 0.0);
  // kMax has no exact double; the nearest is 2^63, one past the int64 range, so the round trip can
  // only return kMax through saturation.
  EXPECT_EQ(MsToQpcTicks(QpcTicksToMs(kMax)), kMax);
}

// ---- the wait's logic on a clock of the test's own ----

// A clock that only moves when the wait sleeps or spins, and a timer that fires exactly
// `timerLateMs` after its due time (earlier when negative).
class FakeSystem final : public PreciseWaitSystem {
 public:
  // A large starting tick count keeps deadlines slightly before now, such as now - 1, positive.
  std::int64_t now = 1'000'000'000'000;
  // Added to every fake timer wait on top of the armed due time. For example, 0.25 ms late after a
  // 9.25 ms sleep leaves 0.5 ms to spin.
  double timerLateMs = 0.0;
  // Clock advance per spin, so spins * spinStepMs is the time spent spinning.
  double spinStepMs = 0.01;
  // Read by CreateTimer; false makes that timer kind unavailable.
  bool highResolutionAvailable = true;
  bool ordinaryAvailable = true;
  std::function<void(int)> onSpin;  // called with the spin count before the clock moves

  // Kinds asked for, in order, refused ones included.
  std::vector<TimerKind> requested;
  std::vector<std::int64_t> arms;  // due times in 100-ns units
  int cancels = 0;
  // Running spin count, also the argument given to onSpin.
  int spins = 0;

  // Deadline `ms` from the current fake time, truncated to whole ticks.
  std::int64_t In(double ms) const { return now + MsToQpcTicks(ms); }

  std::int64_t Now() override { return now; }
  std::unique_ptr<platform::WaitableTimer> CreateTimer(TimerKind kind) override;
  // Counting and the callback come before the clock moves. An event set on spin N is therefore
  // seen with exactly N steps elapsed.
  void SpinPauseAndYield() override {
    ++spins;
    if (onSpin) onSpin(spins);
    now += MsToQpcTicks(spinStepMs);
  }
};

// One-shot timer sharing the FakeSystem clock. Arming stores the due time, and a wait jumps the
// clock by it, at 10,000 units per ms, plus the system's lateness.
class FakeTimer final : public platform::WaitableTimer {
 public:
  explicit FakeTimer(FakeSystem& system) : system_(system) {}

  // Accepts any due time, zero included, and logs each one into the system's arms.
  bool ArmRelative(std::int64_t due100ns) override {
    system_.arms.push_back(due100ns);
    due100ns_ = due100ns;
    return true;
  }
  // Clearing the due time makes a later wait on this timer trip the armed check.
  void Cancel() override {
    ++system_.cancels;
    due100ns_ = 0;
  }
  // The event is tried first and wins without moving the clock; the real timer instead reports a
  // fired timer ahead of a set event. For example, due 92500 with 0.25 ms lateness moves the clock
  // 9.25 + 0.25 = 9.5 ms.
  WakeReason WaitTimerOrEvent(WaitEvent* event) override {
    EXPECT_GT(due100ns_, 0) << "waited on a timer that is not armed";
    if (event != nullptr && event->TryWait()) return WakeReason::Event;
    system_.now += MsToQpcTicks(static_cast<double>(due100ns_) / 10000.0 + system_.timerLateMs);
    due100ns_ = 0;
    return WakeReason::Timer;
  }

 private:
  FakeSystem& system_;
  std::int64_t due100ns_ = 0;
};

// Records the kind before checking availability, so refused requests still appear in `requested`;
// a null result marks the kind as missing.
std::unique_ptr<platform::WaitableTimer> FakeSystem::CreateTimer(TimerKind kind) {
  requested.push_back(kind);
  const bool available = kind == TimerKind::HighResolution ? highResolutionAvailable : ordinaryAvailable;
  if (!available) return nullptr;
  return std::make_unique<FakeTimer>(*this);
}

TEST(PreciseWait, ShortWaitOnlySpins) {
  FakeSystem system;
  PreciseWait wait(system);
  const std::int64_t deadline = system.In(0.2);  // 0.2 < 2.0 + 0.25: never worth the timer
  EXPECT_FALSE(wait.WaitUntil(deadline, nullptr));
  // No arm at all: the timer is skipped and spinning alone reaches the deadline.
  EXPECT_TRUE(system.arms.empty());
  EXPECT_GT(system.spins, 0);
  EXPECT_GE(system.now, deadline);
  // Nothing is learned without a timer sleep, so the estimate keeps its starting 2 ms.
  EXPECT_EQ(wait.OversleepEstimateMs(), 2.0);
}

TEST(PreciseWait, SleepsAllButTheEstimateThenSpinsTheRest) {
  FakeSystem system;
  system.timerLateMs = 0.5;
  PreciseWait wait(system);
  wait.WaitUntil(system.In(10.0), nullptr);  // learns 0.95 * 2.0 + 0.05 * 0.5 = 1.925 ms
  // Reset the records so only the second wait is checked.
  system.arms.clear();
  system.spins = 0;
  system.timerLateMs = 0.25;
  const std::int64_t deadline = system.In(10.0);
  EXPECT_FALSE(wait.WaitUntil(deadline, nullptr));
  // The lead before the deadline is the estimate, but never more than 0.75 ms.
  EXPECT_EQ(system.arms, std::vector<std::int64_t>{92500});  // 9.25 ms
  EXPECT_GT(system.spins, 40);  // the last 0.5 ms in 0.01 ms steps
  EXPECT_GE(system.now, deadline);
  // Spinning stops on the first step at or past the deadline, so it overshoots by less than one
  // step.
  EXPECT_LT(system.now, deadline + MsToQpcTicks(system.spinStepMs) + 1);
}

TEST(PreciseWait, DueTimeIsTruncatedTo100ns) {
  FakeSystem system;
  system.timerLateMs = 3.0;
  PreciseWait wait(system);
  EXPECT_FALSE(wait.WaitUntil(system.In(10.00009), nullptr));  // sleep 9.25009 ms
  // 9.25009 ms is 92500.9 units, truncated to 92500. The 3 ms lateness carries the clock past the
  // deadline, so no spinning follows.
  EXPECT_EQ(system.arms, std::vector<std::int64_t>{92500});
}

TEST(PreciseWait, LearnsOversleepFastUpwardsAndClamps) {
  struct Case {
    const char* name;
    double timerLateMs;
    std::vector<double> estimates;  // after each 10 ms wait
  };
  // Rises take half the gap: 0.5*2 + 0.5*5 = 3.5, then 4.25. Falls take a twentieth: 0.95*2 +
  // 0.05*1 = 1.95. A 50 ms sample gives 0.5*2 + 0.5*50 = 26, clamped to 20.
  const Case cases[] = {
      {"a little late", 1.0, {1.95, 1.95 * 0.95 + 0.05}},
      {"always 5 ms late", 5.0, {3.5, 4.25, 4.625}},
      {"far too late stops at 20 ms", 50.0, {20.0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSystem system;
    system.timerLateMs = c.timerLateMs;
    PreciseWait wait(system);
    for (double expected : c.estimates) {
      EXPECT_FALSE(wait.WaitUntil(system.In(10.0), nullptr));
      // The fake timer keeps the 100-ns truncation of the due time, hence the tolerance.
      EXPECT_NEAR(wait.OversleepEstimateMs(), expected, 1e-5);
    }
  }
}

// A loaded machine teaches a large estimate; the wait still sleeps and spins at most about 1 ms,
// whether the timer then keeps to its time or not.
TEST(PreciseWait, LargeEstimateStillSleepsAndSpinsAtMost1Ms) {
  FakeSystem system;
  system.timerLateMs = 50.0;
  PreciseWait wait(system);
  // Lead is min(20, 0.75), so each wait below sleeps 9.25 ms.
  EXPECT_FALSE(wait.WaitUntil(system.In(10.0), nullptr));
  ASSERT_EQ(wait.OversleepEstimateMs(), 20.0);
  // On time, 0.2 ms early and 8 ms late leave 0.75 ms, 0.95 ms and no spinning respectively, all
  // within the 1 ms bound.
  for (double late : {0.0, -0.2, 8.0}) {
    SCOPED_TRACE(late);
    system.timerLateMs = late;
    system.arms.clear();
    system.spins = 0;
    const std::int64_t deadline = system.In(10.0);
    EXPECT_FALSE(wait.WaitUntil(deadline, nullptr));
    EXPECT_EQ(system.arms.size(), 1u);
    EXPECT_LE(system.spins * system.spinStepMs, 1.0 + 1e-9);
    EXPECT_GE(system.now, deadline);
  }
}

// The plain sleep arms the timer for the whole wait and never spins, nor learns.
TEST(PreciseWait, SleepUntilNeverSpins) {
  FakeSystem system;
  system.timerLateMs = 3.0;
  PreciseWait wait(system);
  wait.SleepUntil(system.In(8.0));
  // The full 8 ms, 80000 units, with no lead subtracted.
  EXPECT_EQ(system.arms, std::vector<std::int64_t>{80000});
  wait.SleepUntil(system.now - 1);  // passed: returns at once
  EXPECT_EQ(system.arms.size(), 1u);
  EXPECT_EQ(system.spins, 0);
  // The 3 ms lateness was not learned.
  EXPECT_EQ(wait.OversleepEstimateMs(), 2.0);
}

// A long rest still ends at once when its event is set (a thread asked to stop).
TEST(PreciseWait, SleepUntilEndsOnItsEvent) {
  FakeSystem system;
  PreciseWait wait(system);
  // Manual mode, so the Set below stays visible to every later check.
  WaitEvent event(WaitEvent::Mode::Manual);
  // Unset event: the timer runs its full 100 ms and the call returns false.
  EXPECT_FALSE(wait.SleepUntil(system.In(100.0), &event));
  const std::int64_t slept = system.now;
  event.Set();
  // The fake timer sees the set event before moving the clock, and the wait cancels the armed
  // timer: one cancel in all.
  EXPECT_TRUE(wait.SleepUntil(system.In(100.0), &event));
  EXPECT_EQ(system.now, slept);
  EXPECT_EQ(system.cancels, 1);
  EXPECT_EQ(system.spins, 0);
}

TEST(PreciseWait, EarlyTimerLowersTheEstimateSlowlyDownTo100us) {
  FakeSystem system;
  system.timerLateMs = -0.1;  // fires early: counts as no oversleep at all
  PreciseWait wait(system);
  EXPECT_FALSE(wait.WaitUntil(system.In(10.0), nullptr));
  EXPECT_EQ(system.arms.size(), 1u);
  // 0.95 * 2.0 = 1.9, with the early wake counted as zero lateness.
  EXPECT_NEAR(wait.OversleepEstimateMs(), 0.95 * 2.0, 1e-9);

  system.timerLateMs = 0.0;
  for (int i = 0; i < 100; ++i) EXPECT_FALSE(wait.WaitUntil(system.In(10.0), nullptr));
  // 1.9 * 0.95^100 is about 0.011 ms, below the floor, so the estimate stops at 0.1.
  EXPECT_NEAR(wait.OversleepEstimateMs(), 0.1, 1e-12);
}

TEST(PreciseWait, FallsBackToAnOrdinaryTimerAndThenToSpinning) {
  struct Case {
    const char* name;
    bool highResolution;
    bool ordinary;
    std::vector<TimerKind> requested;
    bool hasTimer;
  };
  // HighResolution is requested first, and Ordinary only after a refusal. With neither available,
  // HasTimer is false and the 10 ms wait is spun entirely.
  const Case cases[] = {
      {"high resolution", true, true, {TimerKind::HighResolution}, true},
      {"ordinary", false, true, {TimerKind::HighResolution, TimerKind::Ordinary}, true},
      {"none", false, false, {TimerKind::HighResolution, TimerKind::Ordinary}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSystem system;
    system.highResolutionAvailable = c.highResolution;
    system.ordinaryAvailable = c.ordinary;
    PreciseWait wait(system);
    EXPECT_EQ(system.requested, c.requested);
    EXPECT_EQ(wait.HasTimer(), c.hasTimer);
    const std::int64_t deadline = system.In(10.0);
    EXPECT_FALSE(wait.WaitUntil(deadline, nullptr));
    EXPECT_EQ(system.arms.empty(), !c.hasTimer);
    EXPECT_GE(system.now, deadline);
  }
}

TEST(PreciseWait, DeadlineReachedReturnsAtOnceLeavingTheEvent) {
  FakeSystem system;
  PreciseWait wait(system);
  // Auto-reset event created set, so any consuming check would clear it.
  WaitEvent event(WaitEvent::Mode::Auto, true);
  // Deadlines equal to now, just before it, and the most negative value all count as passed.
  for (std::int64_t deadline : {system.now, system.now - 1, kMin}) {
    EXPECT_FALSE(wait.WaitUntil(deadline, &event));
  }
  EXPECT_TRUE(system.arms.empty());
  EXPECT_EQ(system.spins, 0);
  EXPECT_TRUE(event.TryWait()) << "a passed deadline must not take the event's signal";
}

TEST(PreciseWait, EventAlreadySetEndsTheWait) {
  struct Case {
    const char* name;
    double deadlineMs;
    WaitEvent::Mode mode;
    std::size_t arms;
    bool stillSet;
  };
  // Short waits see the event before spinning. Long ones arm the timer, return on the event and
  // cancel the timer. Auto-reset signals are consumed; manual ones stay set.
  const Case cases[] = {
      {"short wait, auto-reset", 0.2, WaitEvent::Mode::Auto, 0, false},
      {"short wait, manual", 0.2, WaitEvent::Mode::Manual, 0, true},
      {"long wait, auto-reset", 10.0, WaitEvent::Mode::Auto, 1, false},
      {"long wait, manual", 10.0, WaitEvent::Mode::Manual, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSystem system;
    PreciseWait wait(system);
    WaitEvent event(c.mode, true);
    const std::int64_t start = system.now;
    EXPECT_TRUE(wait.WaitUntil(system.In(c.deadlineMs), &event));
    EXPECT_EQ(system.now, start) << "seen before any sleep or spin";
    EXPECT_EQ(system.arms.size(), c.arms);
    EXPECT_EQ(system.cancels, static_cast<int>(c.arms)) << "a timer ended by the event is cancelled";
    EXPECT_EQ(event.TryWait(), c.stillSet);
    EXPECT_EQ(wait.OversleepEstimateMs(), 2.0);
  }
}

TEST(PreciseWait, EventSetDuringTheSpinEndsTheWait) {
  FakeSystem system;
  system.timerLateMs = 0.25;  // leaves 0.5 ms to spin
  WaitEvent event(WaitEvent::Mode::Auto);
  system.onSpin = [&](int spins) {
    // That 20th step still moves the clock, so the wait ends at 9.5 + 20 * 0.01 = 9.7 ms, before
    // the 10 ms deadline.
    if (spins == 20) event.Set();
  };
  PreciseWait wait(system);
  const std::int64_t deadline = system.In(10.0);
  EXPECT_TRUE(wait.WaitUntil(deadline, &event));
  EXPECT_EQ(system.spins, 20);
  EXPECT_LT(system.now, deadline);
  // The wait consumed the auto-reset signal.
  EXPECT_FALSE(event.TryWait());
}

// ---- the real counter, timer and events ----

TEST(PlatformEvent, SetResetAndAutoReset) {
  // Manual mode: TryWait does not consume, and only Reset clears.
  WaitEvent manual(WaitEvent::Mode::Manual);
  EXPECT_FALSE(manual.TryWait());
  manual.Set();
  manual.Set();
  EXPECT_TRUE(manual.TryWait());
  EXPECT_TRUE(manual.TryWait());
  manual.Reset();
  EXPECT_FALSE(manual.TryWait());

  WaitEvent automatic(WaitEvent::Mode::Auto, true);
  EXPECT_TRUE(automatic.TryWait());
  EXPECT_FALSE(automatic.TryWait());
  automatic.Set();
  automatic.Set();  // a set event stays one signal
  EXPECT_TRUE(automatic.TryWait());
  EXPECT_FALSE(automatic.TryWait());
  automatic.Set();
  // Reset also drops a pending auto-reset signal.
  automatic.Reset();
  EXPECT_FALSE(automatic.TryWait());
}

TEST(PlatformTimer, FiresNoEarlierThanDueAndRejectsZeroDue) {
  auto timer = platform::CreateWaitableTimer(TimerKind::HighResolution);
  ASSERT_TRUE(timer);
  // A zero due time is refused.
  EXPECT_FALSE(timer->ArmRelative(0));
  const std::int64_t start = platform::MonotonicTicks();
  ASSERT_TRUE(timer->ArmRelative(20000));  // 2 ms
  EXPECT_EQ(timer->WaitTimerOrEvent(nullptr), WakeReason::Timer);
  EXPECT_GE(platform::MonotonicTicks() - start, 2'000'000);
}

TEST(PlatformTimer, FiredTimerWinsOverEventAndCancelForgetsIt) {
  auto timer = platform::CreateWaitableTimer(TimerKind::Ordinary);
  ASSERT_TRUE(timer);
  WaitEvent event(WaitEvent::Mode::Auto, true);

  // After the sleep, the timer has fired and the event is set, so both are ready at once.
  ASSERT_TRUE(timer->ArmRelative(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let the 100-ns timer expire
  EXPECT_EQ(timer->WaitTimerOrEvent(&event), WakeReason::Timer);
  EXPECT_EQ(timer->WaitTimerOrEvent(&event), WakeReason::Event);  // the signal was kept
  EXPECT_FALSE(event.TryWait());

  ASSERT_TRUE(timer->ArmRelative(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Cancel after expiry drops the fired state, so the set event is what ends the next wait.
  timer->Cancel();
  event.Set();
  EXPECT_EQ(timer->WaitTimerOrEvent(&event), WakeReason::Event);
}

TEST(PreciseWaitReal, WaitsUntilTheDeadline) {
  // Default construction uses the real counter and timer, and the machine must supply a timer.
  PreciseWait wait;
  ASSERT_TRUE(wait.HasTimer());
  for (double ms : {0.2, 3.0, 12.0}) {
    const std::int64_t deadline = QpcNow() + MsToQpcTicks(ms);
    EXPECT_FALSE(wait.WaitUntil(deadline, nullptr));
    EXPECT_GE(QpcNow(), deadline);
  }
  // Whatever this machine's lateness, the estimate stays within the 0.1 to 20 ms clamps.
  EXPECT_GE(wait.OversleepEstimateMs(), 0.1);
  EXPECT_LE(wait.OversleepEstimateMs(), 20.0);
}

TEST(PreciseWaitReal, EventFromAnotherThreadEndsALongWait) {
  PreciseWait wait;
  WaitEvent event(WaitEvent::Mode::Auto);
  std::thread setter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    event.Set();
  });
  // Far beyond the setter's 30 ms delay, so returning before the deadline shows the event ended
  // the wait.
  const std::int64_t deadline = QpcNow() + SecondsToQpcTicks(120.0);
  EXPECT_TRUE(wait.WaitUntil(deadline, &event));
  EXPECT_LT(QpcNow(), deadline);
  setter.join();
  // The wait consumed the auto-reset signal.
  EXPECT_FALSE(event.TryWait());
}

}  // namespace
}  // namespace orvane::platform
