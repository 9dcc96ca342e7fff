// The discovery's limit on lines the LAN can repeat at will, on a clock of the test's own: each
// interval says its first lines, and every count of the rest is said, whichever comes first, the
// interval's end or the next line.
#include "services/discovery_log_limit.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/log_capture.h"

namespace {

constexpr uint64_t kInterval = KESTRIN_DISCOVERY_LOG_INTERVAL_MS;

TEST(DiscoveryLogLimit, EveryHeldCountIsSaid) {
    LogCapture log;
    KestrinDiscoveryLogLimit limit = {};
    auto line = [&](uint64_t now_ms) {
        kestrin_discovery_log_limited(&log.log, KESTRIN_LOG_INFO, &limit, "Bad answer", now_ms);
    };
    // Three more in the first interval; the next line comes after its end, before the end was
    // looked at: the count is said, then the line.
    for (uint64_t t : {1000, 1001, 2000, 3000})
        line(t);
    line(1000 + kInterval + 5);
    ASSERT_EQ(log.lines.size(), 3u);
    EXPECT_EQ(log.lines[0], "Bad answer");
    EXPECT_EQ(log.lines[1], "Bad answer: 3 more in 60 s, not shown");
    EXPECT_EQ(log.lines[2], "Bad answer");

    // A steady flood, the interval's end looked at before each line: one count line per interval.
    for (uint64_t t = 2000 + kInterval; t < 2000 + 3 * kInterval; t += 1000) {
        kestrin_discovery_log_limit_end_interval(&log.log, KESTRIN_LOG_INFO, &limit, "Bad answer", t, false);
        line(t);
    }
    ASSERT_EQ(log.lines.size(), 4u);
    EXPECT_EQ(log.lines[3], "Bad answer: 60 more in 60 s, not shown");

    // Stopping says what is held at once.
    kestrin_discovery_log_limit_end_interval(&log.log, KESTRIN_LOG_INFO, &limit, "Bad answer", 1990 + 3 * kInterval,
                                             true);
    ASSERT_EQ(log.lines.size(), 5u);
    EXPECT_EQ(log.lines[4], "Bad answer: 60 more in 59 s, not shown");
    EXPECT_EQ(kestrin_discovery_log_limit_wait_ms(&limit, 0), -1);
}

TEST(DiscoveryLogLimit, AKindOfLineMaySaySeveralPerInterval) {
    LogCapture log;
    KestrinDiscoveryLogLimit limit = {};
    int said = 0;
    for (uint64_t t = 0; t < 100; t++)
        said += kestrin_discovery_log_limit_take(&log.log, KESTRIN_LOG_INFO, &limit, 8, "New host", t) ? 1 : 0;
    EXPECT_EQ(said, 8);
    EXPECT_EQ(kestrin_discovery_log_limit_wait_ms(&limit, 100), static_cast<int64_t>(kInterval - 100));
    // The next interval's first line says the count first, then may be said itself.
    EXPECT_TRUE(kestrin_discovery_log_limit_take(&log.log, KESTRIN_LOG_INFO, &limit, 8, "New host", kInterval + 1));
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0], "New host: 92 more in 60 s, not shown");
}

}  // namespace
