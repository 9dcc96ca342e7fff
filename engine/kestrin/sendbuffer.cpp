// The send buffer. Kept packets fill slots 0 .. count - 1 in push order, so the resend pass and
// the acknowledgement both walk them oldest first.
#include "kestrin/sendbuffer.h"

#include <cstdlib>
#include <cstring>

#include "kestrin/http.h"
#include "kestrin/reorderqueue.h"
#include "kestrin/takion.h"

namespace {

// Declared ahead because kestrin_send_buffer_init starts the thread with it before its body
// appears.
void *send_buffer_thread_func(void *user);

// Predicate of the timed wait while packets are kept: only a stop ends it early, and a push does
// not, because the time-out is what drives the resend pass.
bool thread_pred(void *user) { return static_cast<KestrinSendBuffer *>(user)->should_stop; }

bool thread_pred_idle(void *user) {
    auto *send_buffer = static_cast<KestrinSendBuffer *>(user);
    // The idle wait ends on a stop or once a packet is kept; push signals only when the count goes
    // from 0 to 1, which is the only time the thread sits in this wait.
    return send_buffer->should_stop || send_buffer->packets_count > 0;
}

// "At or before": equal, or older in the kind's serial order.
bool at_or_before(const KestrinSendBuffer *send_buffer, uint32_t a, uint32_t b) {
    // Equal counts as acknowledged, so an ack of exactly a kept number removes it.
    if (a == b)
        return true;
    // Any width other than 16 uses the 32-bit compare. With 16 bits, 0xFFFF is before 0x0001
    // because the compare wraps around the serial space.
    return send_buffer->kind->seq_num_bits == 16 ? kestrin_seq_num_16_lt(a, b) : kestrin_seq_num_32_lt(a, b);
}

// Under the lock.
void ack_locked(KestrinSendBuffer *send_buffer, uint32_t seq_num, uint32_t *acked_seq_nums,
                size_t *acked_seq_nums_count) {
    // Compacts the slots in place and keeps push order. Example: slots hold 5, 6, 7 and seq_num is
    // 6: 5 and 6 are freed, 7 moves to slot 0, packets_count becomes 1 and the acked count 2.
    size_t acked = 0;
    size_t kept = 0;
    for (size_t i = 0; i < send_buffer->packets_count; i++) {
        KestrinSendBufferPacket *packet = &send_buffer->packets[i];
        if (at_or_before(send_buffer, packet->seq_num, seq_num)) {
            // Any number of kept packets can match, so a given acked_seq_nums needs room for
            // packets_size numbers.
            if (acked_seq_nums)
                acked_seq_nums[acked] = packet->seq_num;
            acked++;
            free(packet->buf);
            continue;
        }
        // Skips the copy onto itself while nothing has been removed yet.
        if (kept != i)
            send_buffer->packets[kept] = *packet;
        kept++;
    }
    send_buffer->packets_count = kept;
    if (acked_seq_nums_count)
        *acked_seq_nums_count = acked;
}

}  // namespace

KestrinErrorCode kestrin_send_buffer_init(KestrinSendBuffer *send_buffer, const KestrinSendBufferKind *kind,
                                          void *sender, KestrinLog *log, size_t size) {
    send_buffer->kind = kind;
    send_buffer->log = log;
    send_buffer->sender = sender;
    send_buffer->packets_size = size;
    send_buffer->packets_count = 0;
    send_buffer->should_stop = false;
    // Zeroed slots; only slots below packets_count are ever read.
    send_buffer->packets = static_cast<KestrinSendBufferPacket *>(calloc(size, sizeof(KestrinSendBufferPacket)));
    if (!send_buffer->packets)
        return KESTRIN_ERR_MEMORY;

    // Each failure label undoes only what was set up before it, in reverse order.
    KestrinErrorCode err = kestrin_mutex_init(&send_buffer->mutex);
    if (err != KESTRIN_ERR_SUCCESS)
        goto error_packets;
    err = kestrin_cond_init(&send_buffer->cond);
    if (err != KESTRIN_ERR_SUCCESS)
        goto error_mutex;
    // The thread starts last because it locks the mutex and waits on the cond at once.
    err = kestrin_thread_create(&send_buffer->thread, send_buffer_thread_func, send_buffer);
    if (err != KESTRIN_ERR_SUCCESS)
        goto error_cond;
    kestrin_thread_set_name(&send_buffer->thread, kind->thread_name);
    return KESTRIN_ERR_SUCCESS;

error_cond:
    kestrin_cond_fini(&send_buffer->cond);
error_mutex:
    kestrin_mutex_fini(&send_buffer->mutex);
error_packets:
    free(send_buffer->packets);
    send_buffer->packets = nullptr;
    return err;
}

void kestrin_send_buffer_fini(KestrinSendBuffer *send_buffer) {
    // should_stop is set under the lock so the thread's predicate check cannot miss it between
    // test and wait.
    kestrin_mutex_lock(&send_buffer->mutex);
    send_buffer->should_stop = true;
    kestrin_mutex_unlock(&send_buffer->mutex);
    kestrin_cond_signal(&send_buffer->cond);
    // The join comes before freeing anything because the resend pass reads the slots and their
    // buffers.
    kestrin_thread_join(&send_buffer->thread, nullptr);
    // Packets never acknowledged are freed here; the caller gets no notice of them.
    for (size_t i = 0; i < send_buffer->packets_count; i++)
        free(send_buffer->packets[i].buf);
    send_buffer->packets_count = 0;
    kestrin_cond_fini(&send_buffer->cond);
    kestrin_mutex_fini(&send_buffer->mutex);
    free(send_buffer->packets);
    send_buffer->packets = nullptr;
}

KestrinErrorCode kestrin_send_buffer_push(KestrinSendBuffer *send_buffer, uint32_t seq_num, uint8_t *buf,
                                          size_t buf_size) {
    const char *name = send_buffer->kind->name;
    KestrinErrorCode err = kestrin_mutex_lock(&send_buffer->mutex);
    if (err != KESTRIN_ERR_SUCCESS) {
        free(buf);
        return err;
    }
    // The full check comes before the duplicate check; in both cases buf is freed, as the header
    // promises.
    if (send_buffer->packets_count >= send_buffer->packets_size) {
        KESTRIN_LOGE(send_buffer->log, "%s Send Buffer overflow", name);
        free(buf);
        err = KESTRIN_ERR_OVERFLOW;
        goto beach;
    }
    for (size_t i = 0; i < send_buffer->packets_count; i++) {
        if (send_buffer->packets[i].seq_num == seq_num) {
            KESTRIN_LOGE(send_buffer->log, "Tried to push duplicate seqnum into %s Send Buffer", name);
            free(buf);
            err = KESTRIN_ERR_INVALID_DATA;
            goto beach;
        }
    }
    {
        // Appended at the end, which keeps the slots in push order. last_send_ms is the push time,
        // so the first resend comes only after resend_after_ms from here.
        KestrinSendBufferPacket *packet = &send_buffer->packets[send_buffer->packets_count++];
        packet->seq_num = seq_num;
        packet->tries = 0;
        packet->last_send_ms = kestrin_time_now_monotonic_ms();
        packet->buf = buf;
        packet->buf_size = buf_size;
    }
    KESTRIN_LOGV(send_buffer->log, "Pushed seq num %#llx into %s Send Buffer", (unsigned long long)seq_num, name);
    // Only the move from empty to one packet wakes the idle wait; with packets already kept the
    // thread is on its timed wait.
    if (send_buffer->packets_count == 1)
        kestrin_cond_signal(&send_buffer->cond);

beach:
    kestrin_mutex_unlock(&send_buffer->mutex);
    return err;
}

KestrinErrorCode kestrin_send_buffer_ack(KestrinSendBuffer *send_buffer, uint32_t seq_num, uint32_t *acked_seq_nums,
                                         size_t *acked_seq_nums_count) {
    KestrinErrorCode err = kestrin_mutex_lock(&send_buffer->mutex);
    if (err != KESTRIN_ERR_SUCCESS)
        return err;
    ack_locked(send_buffer, seq_num, acked_seq_nums, acked_seq_nums_count);
    KESTRIN_LOGV(send_buffer->log, "Acked seq num %#llx from %s Send Buffer", (unsigned long long)seq_num,
                 send_buffer->kind->name);
    kestrin_mutex_unlock(&send_buffer->mutex);
    // Succeeds even when no kept packet matched.
    return KESTRIN_ERR_SUCCESS;
}

namespace {

// Under the lock.
void resend_pass(KestrinSendBuffer *send_buffer) {
    const KestrinSendBufferKind *kind = send_buffer->kind;
    uint64_t now = kestrin_time_now_monotonic_ms();
    size_t i = 0;
    while (i < send_buffer->packets_count) {
        KestrinSendBufferPacket *packet = &send_buffer->packets[i];
        // A resend needs strictly more than resend_after_ms. Example with Takion: pushed at 1000
        // ms with 200 ms, nothing at 1200, resent on the first pass after 1200, which with 100 ms
        // wakes is about 1300.
        if (now - packet->last_send_ms <= kind->resend_after_ms) {
            i++;
            continue;
        }
        // tries counts resends, so with 25 a packet is sent once plus 25 times, and dropped on the
        // next expiry.
        if (packet->tries < kind->max_tries) {
            packet->last_send_ms = now;
            kind->resend(send_buffer->sender, send_buffer->log, packet);
            packet->tries++;
            i++;
            continue;
        }
        // Dropping goes through ack_locked, which removes every kept packet at or before this
        // one's number, not only slot i.
        kind->give_up(send_buffer->log, packet);
        // The packet that moves into slot i is looked at next, so i stays.
        ack_locked(send_buffer, packet->seq_num, nullptr, nullptr);
    }
}

void *send_buffer_thread_func(void *user) {
    auto *send_buffer = static_cast<KestrinSendBuffer *>(user);
    // Runs the start hook for this kind's thread role before anything else on the thread.
    kestrin_thread_start_hook_run(send_buffer->kind->thread_role);

    // The thread holds the mutex for its whole loop; the waits release it while sleeping.
    KestrinErrorCode err = kestrin_mutex_lock(&send_buffer->mutex);
    if (err != KESTRIN_ERR_SUCCESS)
        return nullptr;
    while (true) {
        // Timed wait of wake_ms while packets are kept, an untimed wait otherwise.
        if (send_buffer->packets_count > 0)
            err = kestrin_cond_timedwait_pred(&send_buffer->cond, &send_buffer->mutex, send_buffer->kind->wake_ms,
                                              thread_pred, send_buffer);
        else
            err = kestrin_cond_wait_pred(&send_buffer->cond, &send_buffer->mutex, thread_pred_idle, send_buffer);
        // Leaves on a stop or on any wait error except a time-out; a time-out or a met predicate
        // leads to a resend pass.
        if (send_buffer->should_stop || (err != KESTRIN_ERR_SUCCESS && err != KESTRIN_ERR_TIMEOUT))
            break;
        // The pass runs with the mutex held, so push and ack block while resends are sent.
        resend_pass(send_buffer);
    }
    kestrin_mutex_unlock(&send_buffer->mutex);
    return nullptr;
}

// Resend hook of the Takion kind: sender is the KestrinTakion given at init.
void takion_resend(void *sender, KestrinLog *log, const KestrinSendBufferPacket *packet) {
    KESTRIN_LOGI(log, "Takion Send Buffer re-sending packet with seqnum %#llx, tries: %llu",
                 (unsigned long long)packet->seq_num, (unsigned long long)packet->tries);
    // Unchanged: the MAC and key position stay those of the first send.
    kestrin_takion_send_raw(static_cast<KestrinTakion *>(sender), packet->buf, packet->buf_size);
}

void takion_give_up(KestrinLog *log, const KestrinSendBufferPacket *packet) {
    // Logs the Takion constant, which is also the max_tries of kTakionKind.
    KESTRIN_LOGI(log, "Hit max retries of %d tries... giving up on packet with seqnum %#llx",
                 KESTRIN_TAKION_SEND_BUFFER_MAX_TRIES, (unsigned long long)packet->seq_num);
}

// Fields in declaration order: name, 32-bit sequence numbers, resend after 200 ms, wake every 100
// ms, 25 tries, thread role, thread name, resend and give-up hooks.
const KestrinSendBufferKind kTakionKind = {
    "Takion",
    32,
    KESTRIN_TAKION_SEND_BUFFER_RESEND_AFTER_MS,
    KESTRIN_TAKION_SEND_BUFFER_WAKE_MS,
    KESTRIN_TAKION_SEND_BUFFER_MAX_TRIES,
    KESTRIN_THREAD_ROLE_TAKION_SEND_BUFFER,
    "Kestrin Takion Send Buffer",
    takion_resend,
    takion_give_up,
};

}  // namespace

KestrinErrorCode kestrin_takion_send_buffer_init(KestrinTakionSendBuffer *send_buffer, KestrinTakion *takion,
                                                 size_t size) {
    // The takion is the sender of the resends and also supplies the buffer's log.
    return kestrin_send_buffer_init(send_buffer, &kTakionKind, takion, takion->log, size);
}
