#include "kestrin/packet_stats.h"

#include <cstring>

KestrinErrorCode kestrin_packet_stats_init(KestrinPacketStats *stats) {
    stats->gen_received = 0;
    stats->gen_lost = 0;
    stats->seq_min = 0;
    stats->seq_max = 0;
    stats->seq_received = 0;
    return kestrin_mutex_init(&stats->mutex);
}

void kestrin_packet_stats_fini(KestrinPacketStats *stats) { kestrin_mutex_fini(&stats->mutex); }

static void stats_reset_locked(KestrinPacketStats *stats) {
    stats->gen_received = 0;
    stats->gen_lost = 0;
    stats->seq_received = 0;
    // The next period starts where this one ended.
    stats->seq_min = stats->seq_max;
}

void kestrin_packet_stats_reset(KestrinPacketStats *stats) {
    kestrin_mutex_lock(&stats->mutex);
    stats_reset_locked(stats);
    kestrin_mutex_unlock(&stats->mutex);
}

void kestrin_packet_stats_push_generation(KestrinPacketStats *stats, uint64_t received, uint64_t lost) {
    kestrin_mutex_lock(&stats->mutex);
    stats->gen_received += received;
    stats->gen_lost += lost;
    kestrin_mutex_unlock(&stats->mutex);
}

void kestrin_packet_stats_push_seq(KestrinPacketStats *stats, uint16_t seq_num) {
    kestrin_mutex_lock(&stats->mutex);
    stats->seq_received++;
    uint16_t ahead = (uint16_t)(seq_num - stats->seq_max);
    if (ahead >= 1 && ahead <= 0x7fff)
        stats->seq_max = seq_num;
    kestrin_mutex_unlock(&stats->mutex);
}

void kestrin_packet_stats_get(KestrinPacketStats *stats, bool reset, uint64_t *received, uint64_t *lost) {
    kestrin_mutex_lock(&stats->mutex);
    *received = stats->gen_received + stats->seq_received;
    uint64_t span = (uint16_t)(stats->seq_max - stats->seq_min);
    // A late packet of the previous period can make the count exceed the span.
    uint64_t missing = span > stats->seq_received ? span - stats->seq_received : 0;
    *lost = stats->gen_lost + missing;
    if (reset)
        stats_reset_locked(stats);
    kestrin_mutex_unlock(&stats->mutex);
}
