// Every 200 ms while a stream runs, tells the console how many AV packets arrived and how many
// were lost, so that it can adapt its bit rate.
#pragma once

#include "kestrin/error.h"
#include "kestrin/packet_stats.h"
#include "kestrin/thread.h"

struct KestrinTakion;

#define KESTRIN_CONGESTION_CONTROL_INTERVAL_MS 200

struct KestrinCongestionControl {
    KestrinTakion *takion;
    KestrinPacketStats *stats;
    KestrinThread thread;
    KestrinBoolVar stop_cond;
    double packet_loss;      // the last measured ratio
    double packet_loss_max;  // a higher measured loss is reported as exactly this
};

KestrinErrorCode kestrin_congestion_control_start(KestrinCongestionControl *control, KestrinTakion *takion,
                                                  KestrinPacketStats *stats, double packet_loss_max);
KestrinErrorCode kestrin_congestion_control_stop(KestrinCongestionControl *control);

// One report: reads the statistics with reset and applies the cap. Exposed for tests.
void kestrin_congestion_control_measure(KestrinCongestionControl *control, uint16_t *received, uint16_t *lost);
