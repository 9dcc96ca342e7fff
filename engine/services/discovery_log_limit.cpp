/*
 * Keeps a limit per kind of log line the LAN can provoke: take lets the first `burst` lines of an
 * interval through and counts the rest, and whoever opens the next interval first reports that
 * count. end_interval lets a caller that is waiting report the count on time without a new line
 * arriving. wait_ms tells such a caller how long it may sleep before that report is due.
 */
#include "services/discovery_log_limit.h"

// Reports the held count and the whole seconds since the interval began, then zeroes the count so
// the same lines are never reported twice.
static void say_held(KestrinLog *log, uint32_t level, KestrinDiscoveryLogLimit *limit, const char *text,
                     uint64_t now_ms) {
    kestrin_log(log, level, "%s: %llu more in %llu s, not shown", text, static_cast<unsigned long long>(limit->held),
                static_cast<unsigned long long>((now_ms - limit->said_ms) / 1000));
    limit->held = 0;
}

bool kestrin_discovery_log_limit_take(KestrinLog *log, uint32_t level, KestrinDiscoveryLogLimit *limit, uint64_t burst,
                                      const char *text, uint64_t now_ms) {
    if (!limit->said || now_ms - limit->said_ms >= KESTRIN_DISCOVERY_LOG_INTERVAL_MS) {
        // The last interval's count may not have been said yet: its end was not looked at before
        // this line came.
        if (limit->held > 0)
            say_held(log, level, limit, text, now_ms);
        limit->said = true;
        limit->said_ms = now_ms;
        limit->said_count = 0;
    }
    // The count starts at zero in each interval, so with burst 3 the first three lines are said
    // and the fourth is held.
    if (limit->said_count < burst) {
        limit->said_count++;
        return true;
    }
    limit->held++;
    return false;
}

void kestrin_discovery_log_limited(KestrinLog *log, uint32_t level, KestrinDiscoveryLogLimit *limit, const char *text,
                                   uint64_t now_ms) {
    if (kestrin_discovery_log_limit_take(log, level, limit, 1, text, now_ms))
        kestrin_log(log, level, "%s", text);
}

void kestrin_discovery_log_limit_end_interval(KestrinLog *log, uint32_t level, KestrinDiscoveryLogLimit *limit,
                                              const char *text, uint64_t now_ms, bool stopping) {
    if (limit->held == 0)
        return;
    if (!stopping && now_ms - limit->said_ms < KESTRIN_DISCOVERY_LOG_INTERVAL_MS)
        return;
    say_held(log, level, limit, text, now_ms);
    limit->said_ms = now_ms;
    // UINT64_MAX is above any burst, so take holds every line of this new interval until it has
    // run out.
    limit->said_count = UINT64_MAX;
}

int64_t kestrin_discovery_log_limit_wait_ms(const KestrinDiscoveryLogLimit *limit, uint64_t now_ms) {
    if (limit->held == 0)
        return -1;
    uint64_t elapsed_ms = now_ms - limit->said_ms;
    // With said_ms at 10000 and now at 40000, 30000 ms remain; from 70000 on the result is 0,
    // meaning the count is due now.
    return elapsed_ms >= KESTRIN_DISCOVERY_LOG_INTERVAL_MS
               ? 0
               : static_cast<int64_t>(KESTRIN_DISCOVERY_LOG_INTERVAL_MS - elapsed_ms);
}
