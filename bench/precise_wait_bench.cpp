// How close to its deadline a PreciseWait wakes and how much processor time it burns doing so.
// Goal: wake within a fraction of a millisecond of the deadline, with only the last
// (estimate + 0.25 ms) spun. Read "late_us_*" for the accuracy and CPU / Time for the share of
// the wait spent on the processor.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>

#include "platform/precise_wait.h"
#include "platform/qpc_clock.h"

namespace {

void BM_WaitUntil(benchmark::State& state) {
  const double waitMs = static_cast<double>(state.range(0)) / 1000.0;
  orvane::platform::PreciseWait wait;
  double lateSumUs = 0.0;
  double lateMaxUs = 0.0;
  std::int64_t waits = 0;
  for (auto _ : state) {
    const std::int64_t deadline = orvane::platform::QpcNow() + orvane::platform::MsToQpcTicks(waitMs);
    benchmark::DoNotOptimize(wait.WaitUntil(deadline, nullptr));
    const double lateUs = orvane::platform::QpcTicksToMs(orvane::platform::QpcNow() - deadline) * 1000.0;
    lateSumUs += lateUs;
    lateMaxUs = std::max(lateMaxUs, lateUs);
    ++waits;
  }
  state.counters["late_us_mean"] = waits > 0 ? lateSumUs / static_cast<double>(waits) : 0.0;
  state.counters["late_us_max"] = lateMaxUs;
  state.counters["oversleep_estimate_ms"] = wait.OversleepEstimateMs();
}
// Wait lengths in microseconds: a short spin-only wait, 2 ms, 8 ms and one 60 Hz frame.
BENCHMARK(BM_WaitUntil)->Arg(500)->Arg(2000)->Arg(8000)->Arg(16667)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_QpcNow(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(orvane::platform::QpcNow());
}
BENCHMARK(BM_QpcNow);

void BM_QpcTicksToMs(benchmark::State& state) {
  std::int64_t ticks = orvane::platform::QpcNow();
  for (auto _ : state) {
    benchmark::DoNotOptimize(orvane::platform::QpcTicksToMs(ticks));
    ++ticks;
  }
}
BENCHMARK(BM_QpcTicksToMs);

}  // namespace
