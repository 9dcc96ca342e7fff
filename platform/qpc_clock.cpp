#include "platform/qpc_clock.h"

#include <cmath>
#include <limits>

#include "platform/precise_timer.h"

namespace orvane::platform {

namespace {

// 2^63 is exact in a double; every double below it converts without overflow.
constexpr double kTwoPow63 = 9223372036854775808.0;

std::int64_t TruncateToTicks(double ticks) {
  if (std::isnan(ticks)) return 0;
  if (ticks >= kTwoPow63) return std::numeric_limits<std::int64_t>::max();
  if (ticks <= -kTwoPow63) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(ticks);  // truncates towards zero
}

double SystemFrequency() { return static_cast<double>(MonotonicTicksPerSecond()); }

}  // namespace

std::int64_t QpcNow() { return MonotonicTicks(); }

double QpcFrequency() {
  static const double frequency = SystemFrequency();
  return frequency;
}

std::int64_t SecondsToQpcTicks(double seconds) { return TruncateToTicks(SystemFrequency() * seconds); }

double QpcTicksToSeconds(std::int64_t ticks) { return static_cast<double>(ticks) / QpcFrequency(); }

// In doubles throughout: ticks x 1000 in 64-bit integers would overflow for long spans.
double QpcTicksToMs(std::int64_t ticks) { return static_cast<double>(ticks) * 1000.0 / QpcFrequency(); }

std::int64_t MsToQpcTicks(double ms) { return TruncateToTicks(QpcFrequency() * ms / 1000.0); }

}  // namespace orvane::platform
