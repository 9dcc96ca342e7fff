/*
 * Reads the monotonic clock in microseconds, or 0 when it cannot be read.
 */
#include "kestrin/clock.h"

#include <ctime>

uint64_t kestrin_time_now_monotonic_us() {
    timespec ts;
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0)
        return 0;
    return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}
