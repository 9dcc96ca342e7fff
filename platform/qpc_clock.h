#pragma once

// The client's clock. Times are counter ticks in signed 64-bit integers; statistics and waits
// work in milliseconds or seconds as doubles. All of these may be called from any thread.

#include <cstdint>

namespace orvane::platform {

// Current counter value in ticks.
std::int64_t QpcNow();
// Ticks per second, read once on first use and cached.
double QpcFrequency();

// frequency x seconds, truncated towards zero. Reads the frequency afresh on every call.
std::int64_t SecondsToQpcTicks(double seconds);
// ticks / frequency.
double QpcTicksToSeconds(std::int64_t ticks);
// ticks x 1000 / frequency.
double QpcTicksToMs(std::int64_t ticks);
// frequency x ms / 1000, truncated towards zero.
std::int64_t MsToQpcTicks(double ms);

// The two truncating conversions saturate: a result beyond the 64-bit range becomes the nearest
// end of that range and a NaN becomes 0, so an absurd duration can never wrap into a deadline in
// the past or the far future of the other sign.

}  // namespace orvane::platform
