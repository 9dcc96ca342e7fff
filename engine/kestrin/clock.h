// The library's clock: the monotonic time every time-out and deadline is measured on.
#pragma once

#include <cstdint>

// Microseconds of the monotonic clock; callers divide by 1000 for milliseconds.
uint64_t kestrin_time_now_monotonic_us();
static inline uint64_t kestrin_time_now_monotonic_ms() { return kestrin_time_now_monotonic_us() / 1000; }
