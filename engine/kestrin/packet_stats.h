// Received and lost stream packets, read with reset by the congestion control and by the
// engine's statistics thread, so each reader sees what arrived since the last read of either.
#pragma once

#include <cstdint>

#include "kestrin/error.h"
#include "kestrin/thread.h"

struct KestrinPacketStats {
    KestrinMutex mutex;
    // video frames
    uint64_t gen_received;
    uint64_t gen_lost;
    // audio frame indexes of the current period
    uint16_t seq_min;
    uint16_t seq_max;
    uint64_t seq_received;
};

KestrinErrorCode kestrin_packet_stats_init(KestrinPacketStats *stats);
void kestrin_packet_stats_fini(KestrinPacketStats *stats);
void kestrin_packet_stats_reset(KestrinPacketStats *stats);
void kestrin_packet_stats_push_generation(KestrinPacketStats *stats, uint64_t received, uint64_t lost);
void kestrin_packet_stats_push_seq(KestrinPacketStats *stats, uint16_t seq_num);
void kestrin_packet_stats_get(KestrinPacketStats *stats, bool reset, uint64_t *received, uint64_t *lost);
