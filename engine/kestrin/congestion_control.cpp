/*
 * Runs a thread that wakes each interval, reads and resets the packet statistics, caps the
 * reported loss and sends the counts in a congestion packet. Start must come before stop. Start
 * creates the stop variable and then the thread. Stop signals, joins and only then clears takion
 * and destroys the variable, so the thread never sees a null takion.
 */
#include "kestrin/congestion_control.h"

#include "kestrin/takion.h"

static void *congestion_control_thread_func(void *user);

KestrinErrorCode kestrin_congestion_control_start(KestrinCongestionControl *control, KestrinTakion *takion,
                                                  KestrinPacketStats *stats, double packet_loss_max) {
    control->takion = takion;
    control->stats = stats;
    control->packet_loss = 0.0;
    control->packet_loss_max = packet_loss_max;

    KestrinErrorCode err = kestrin_bool_var_init(&control->stop_cond);
    if (err != KESTRIN_ERR_SUCCESS)
        return err;
    err = kestrin_thread_create(&control->thread, congestion_control_thread_func, control);
    if (err != KESTRIN_ERR_SUCCESS) {
        // The stop variable is destroyed when the thread cannot be created, so a failed start
        // leaves nothing to stop.
        kestrin_bool_var_fini(&control->stop_cond);
        return err;
    }
    kestrin_thread_set_name(&control->thread, "Kestrin Congestion Control");
    return KESTRIN_ERR_SUCCESS;
}

KestrinErrorCode kestrin_congestion_control_stop(KestrinCongestionControl *control) {
    KestrinErrorCode err = kestrin_bool_var_signal(&control->stop_cond);
    if (err != KESTRIN_ERR_SUCCESS)
        return err;
    err = kestrin_thread_join(&control->thread, nullptr);
    if (err != KESTRIN_ERR_SUCCESS)
        return err;
    control->takion = nullptr;
    return kestrin_bool_var_fini(&control->stop_cond);
}

void kestrin_congestion_control_measure(KestrinCongestionControl *control, uint16_t *received_out,
                                        uint16_t *lost_out) {
    uint64_t received = 0, lost = 0;
    // The true argument resets the counts, so each report covers only the packets since the
    // previous one.
    kestrin_packet_stats_get(control->stats, true, &received, &lost);
    uint64_t total = received + lost;
    double loss = total ? (double)lost / (double)total : 0.0;
    control->packet_loss = loss;
    if (loss > control->packet_loss_max) {
        // takion is null outside a started control, as when tests call this directly, so logging
        // then gets a null log.
        KestrinLog *log = control->takion ? control->takion->log : nullptr;
        KESTRIN_LOGD(log, "Clamping reported packet loss: measured=%.1f%% reported_max=%.1f%%", loss * 100.0,
                     control->packet_loss_max * 100.0);
        // Example: 950 received and 50 lost with a cap of 0.02 give loss 0.05, so lost becomes 20
        // and received 980, keeping the total of 1000.
        lost = (uint64_t)((double)total * control->packet_loss_max);
        received = total - lost;
    }
    // The wire carries 16 bits of each count.
    *received_out = (uint16_t)received;
    *lost_out = (uint16_t)lost;
}

static void *congestion_control_thread_func(void *user) {
    kestrin_thread_start_hook_run(KESTRIN_THREAD_ROLE_CONGESTION_CONTROL);
    KestrinCongestionControl *control = (KestrinCongestionControl *)user;

    if (kestrin_bool_var_lock(&control->stop_cond) != KESTRIN_ERR_SUCCESS)
        return nullptr;
    // The lock is held for the thread's whole life except while it waits, so stopping only has
    // to set the flag and wake it.
    while (kestrin_bool_var_timedwait(&control->stop_cond, KESTRIN_CONGESTION_CONTROL_INTERVAL_MS) ==
           KESTRIN_ERR_TIMEOUT) {
        // Reaching here means the wait timed out, which is the regular tick; a signal or any other
        // wait result ends the loop.
        KestrinTakionCongestionPacket packet = {};
        kestrin_congestion_control_measure(control, &packet.received, &packet.lost);
        KESTRIN_LOGV(control->takion->log, "Sending Congestion Control Packet, received: %u, lost: %u",
                     (unsigned)packet.received, (unsigned)packet.lost);
        kestrin_takion_send_congestion(control->takion, &packet);
    }
    kestrin_bool_var_unlock(&control->stop_cond);
    return nullptr;
}
