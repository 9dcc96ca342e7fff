/*
 * Tests the packet statistics counter, which sums received and lost counts from video generations
 * and from gaps in 16-bit audio sequence numbers. Stats wraps init and fini, and Get reads both
 * totals, starting a new counting period when reset is set.
 */
#include "kestrin/packet_stats.h"

#include <gtest/gtest.h>

namespace {

struct Stats {
    KestrinPacketStats s;
    Stats() { EXPECT_EQ(kestrin_packet_stats_init(&s), KESTRIN_ERR_SUCCESS); }
    ~Stats() { kestrin_packet_stats_fini(&s); }
    using Counts = std::pair<uint64_t, uint64_t>;  // received, lost
    Counts Get(bool reset) {
        uint64_t received = 0, lost = 0;
        kestrin_packet_stats_get(&s, reset, &received, &lost);
        return {received, lost};
    }
};

TEST(PacketStats, AddsVideoUnitsAndAudioGaps) {
    Stats st;
    kestrin_packet_stats_push_generation(&st.s, 60, 2);
    kestrin_packet_stats_push_generation(&st.s, 40, 0);
    for (uint16_t i : {1, 2, 3, 6})  // 4 and 5 missing
        kestrin_packet_stats_push_seq(&st.s, i);
    // Generations add 60 + 40 = 100 received and 2 lost; sequences 1, 2, 3, 6 add 4 received and 2
    // lost, giving 104 and 4.
    EXPECT_EQ(st.Get(false), Stats::Counts(104, 4));
}

TEST(PacketStats, AudioIndexWrapsAsSerialNumber) {
    Stats st;
    for (uint16_t i : {30000, 60000, 65530})  // each step follows the last
        kestrin_packet_stats_push_seq(&st.s, i);
    st.Get(true);  // the period starts at 65530
    // From 65530 to 4 the span is 65536 − 65530 + 4 = 10.
    kestrin_packet_stats_push_seq(&st.s, 4);
    EXPECT_EQ(st.Get(false), Stats::Counts(1, 9)) << "span 10, one received";
}

TEST(PacketStats, ReadWithResetStartsNextPeriodWhereThisEnded) {
    Stats st;
    for (uint16_t i = 1; i <= 10; i++)
        kestrin_packet_stats_push_seq(&st.s, i);
    kestrin_packet_stats_push_generation(&st.s, 5, 1);
    EXPECT_EQ(st.Get(true), Stats::Counts(15, 1));
    EXPECT_EQ(st.Get(true), Stats::Counts(0, 0));
    // A late packet of the previous period: more received than the span, so nothing missing.
    kestrin_packet_stats_push_seq(&st.s, 9);
    // The period starts at 10, so 11 spans only 1 while 2 arrived; lost reads 0 rather than a
    // negative count.
    kestrin_packet_stats_push_seq(&st.s, 11);
    EXPECT_EQ(st.Get(true), Stats::Counts(2, 0));
}

}  // namespace
