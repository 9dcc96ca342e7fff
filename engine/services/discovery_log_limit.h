// Lines the LAN can make the discovery write at will (answers that do not parse, ever new console
// ids): each kind is said a few times per interval and the rest counted, and every count is said.
#pragma once

#include <cstdint>

#include "kestrin/log.h"

#define KESTRIN_DISCOVERY_LOG_INTERVAL_MS 60000

struct KestrinDiscoveryLogLimit {
    bool said;  // said_ms holds the start of the current interval
    uint64_t said_ms;
    uint64_t said_count;  // lines said in the current interval (the count line fills it)
    uint64_t held;        // lines of this kind not said in the current interval
};

// Whether a line of the kind may be said now: the first `burst` of an interval may, the rest are
// counted. A line that opens a new interval first says what the last one held, under `text`.
bool kestrin_discovery_log_limit_take(KestrinLog *log, uint32_t level, KestrinDiscoveryLogLimit *limit, uint64_t burst,
                                      const char *text, uint64_t now_ms);

// One such line of a fixed text, said at most once per interval.
void kestrin_discovery_log_limited(KestrinLog *log, uint32_t level, KestrinDiscoveryLogLimit *limit, const char *text,
                                   uint64_t now_ms);

// Says how many lines of the kind were held back once their interval is over (at once when
// `stopping`). That line opens the next interval and fills it, so a steady flood gives one line
// per interval.
void kestrin_discovery_log_limit_end_interval(KestrinLog *log, uint32_t level, KestrinDiscoveryLogLimit *limit,
                                              const char *text, uint64_t now_ms, bool stopping);

// Milliseconds until the held lines of the kind are due to be said; -1 when none are held.
int64_t kestrin_discovery_log_limit_wait_ms(const KestrinDiscoveryLogLimit *limit, uint64_t now_ms);
