// The Takion Send Buffer. Kept packets fill slots 0 .. count - 1 in push order, so the resend
// pass and the acknowledgement both walk them oldest first.
#include "kestrin/sendbuffer.h"

#include <cassert>
#include <cstdlib>
#include <cstring>

#include "kestrin/http.h"
#include "kestrin/reorderqueue.h"
#include "kestrin/takion.h"

namespace {

void *send_buffer_thread_func(void *user);

bool thread_pred(void *user) {
    auto *send_buffer = static_cast<KestrinTakionSendBuffer *>(user);
    return send_buffer->should_stop;
}

bool thread_pred_idle(void *user) {
    auto *send_buffer = static_cast<KestrinTakionSendBuffer *>(user);
    return send_buffer->should_stop || send_buffer->packets_count > 0;
}

// Under the lock. A number is "at or before" seq_num when equal or older in serial order.
void ack_locked(KestrinTakionSendBuffer *send_buffer, uint32_t seq_num, uint32_t *acked_seq_nums,
                size_t *acked_seq_nums_count) {
    size_t acked = 0;
    size_t kept = 0;
    for (size_t i = 0; i < send_buffer->packets_count; i++) {
        KestrinTakionSendBufferPacket *packet = &send_buffer->packets[i];
        if (packet->seq_num == seq_num || kestrin_seq_num_32_lt(packet->seq_num, seq_num)) {
            if (acked_seq_nums)
                acked_seq_nums[acked] = packet->seq_num;
            acked++;
            free(packet->buf);
            continue;
        }
        if (kept != i)
            send_buffer->packets[kept] = *packet;
        kept++;
    }
    send_buffer->packets_count = kept;
    if (acked_seq_nums_count)
        *acked_seq_nums_count = acked;
}

}  // namespace

KestrinErrorCode kestrin_takion_send_buffer_init(KestrinTakionSendBuffer *send_buffer, KestrinTakion *takion,
                                                 size_t size) {
    send_buffer->log = takion->log;
    send_buffer->takion = takion;
    send_buffer->packets_size = size;
    send_buffer->packets_count = 0;
    send_buffer->should_stop = false;
    send_buffer->packets =
        static_cast<KestrinTakionSendBufferPacket *>(calloc(size, sizeof(KestrinTakionSendBufferPacket)));
    if (!send_buffer->packets)
        return KESTRIN_ERR_MEMORY;

    KestrinErrorCode err = kestrin_mutex_init(&send_buffer->mutex);
    if (err != KESTRIN_ERR_SUCCESS)
        goto error_packets;
    err = kestrin_cond_init(&send_buffer->cond);
    if (err != KESTRIN_ERR_SUCCESS)
        goto error_mutex;
    err = kestrin_thread_create(&send_buffer->thread, send_buffer_thread_func, send_buffer);
    if (err != KESTRIN_ERR_SUCCESS)
        goto error_cond;
    kestrin_thread_set_name(&send_buffer->thread, "Kestrin Takion Send Buffer");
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

void kestrin_takion_send_buffer_fini(KestrinTakionSendBuffer *send_buffer) {
    kestrin_mutex_lock(&send_buffer->mutex);
    send_buffer->should_stop = true;
    kestrin_mutex_unlock(&send_buffer->mutex);
    kestrin_cond_signal(&send_buffer->cond);
    kestrin_thread_join(&send_buffer->thread, nullptr);
    for (size_t i = 0; i < send_buffer->packets_count; i++)
        free(send_buffer->packets[i].buf);
    send_buffer->packets_count = 0;
    kestrin_cond_fini(&send_buffer->cond);
    kestrin_mutex_fini(&send_buffer->mutex);
    free(send_buffer->packets);
    send_buffer->packets = nullptr;
}

KestrinErrorCode kestrin_takion_send_buffer_push(KestrinTakionSendBuffer *send_buffer, uint32_t seq_num, uint8_t *buf,
                                                 size_t buf_size) {
    KestrinErrorCode err = kestrin_mutex_lock(&send_buffer->mutex);
    if (err != KESTRIN_ERR_SUCCESS) {
        free(buf);
        return err;
    }
    if (send_buffer->packets_count >= send_buffer->packets_size) {
        KESTRIN_LOGE(send_buffer->log, "Takion Send Buffer overflow");
        free(buf);
        err = KESTRIN_ERR_OVERFLOW;
        goto beach;
    }
    for (size_t i = 0; i < send_buffer->packets_count; i++) {
        if (send_buffer->packets[i].seq_num == seq_num) {
            KESTRIN_LOGE(send_buffer->log, "Tried to push duplicate seqnum into Takion Send Buffer");
            free(buf);
            err = KESTRIN_ERR_INVALID_DATA;
            goto beach;
        }
    }
    {
        KestrinTakionSendBufferPacket *packet = &send_buffer->packets[send_buffer->packets_count++];
        packet->seq_num = seq_num;
        packet->tries = 0;
        packet->last_send_ms = kestrin_time_now_monotonic_ms();
        packet->buf = buf;
        packet->buf_size = buf_size;
    }
    KESTRIN_LOGV(send_buffer->log, "Pushed seq num %#llx into Takion Send Buffer", (unsigned long long)seq_num);
    if (send_buffer->packets_count == 1)
        kestrin_cond_signal(&send_buffer->cond);

beach:
    kestrin_mutex_unlock(&send_buffer->mutex);
    return err;
}

KestrinErrorCode kestrin_takion_send_buffer_ack(KestrinTakionSendBuffer *send_buffer, uint32_t seq_num,
                                                uint32_t *acked_seq_nums, size_t *acked_seq_nums_count) {
    KestrinErrorCode err = kestrin_mutex_lock(&send_buffer->mutex);
    if (err != KESTRIN_ERR_SUCCESS)
        return err;
    ack_locked(send_buffer, seq_num, acked_seq_nums, acked_seq_nums_count);
    KESTRIN_LOGV(send_buffer->log, "Acked seq num %#llx from Takion Send Buffer", (unsigned long long)seq_num);
    kestrin_mutex_unlock(&send_buffer->mutex);
    return KESTRIN_ERR_SUCCESS;
}

namespace {

void resend_pass(KestrinTakionSendBuffer *send_buffer) {
    uint64_t now = kestrin_time_now_monotonic_ms();
    size_t i = 0;
    while (i < send_buffer->packets_count) {
        KestrinTakionSendBufferPacket *packet = &send_buffer->packets[i];
        if (now - packet->last_send_ms <= KESTRIN_TAKION_SEND_BUFFER_RESEND_AFTER_MS) {
            i++;
            continue;
        }
        if (packet->tries < KESTRIN_TAKION_SEND_BUFFER_MAX_TRIES) {
            KESTRIN_LOGI(send_buffer->log, "Takion Send Buffer re-sending packet with seqnum %#llx, tries: %llu",
                         (unsigned long long)packet->seq_num, (unsigned long long)packet->tries);
            packet->last_send_ms = now;
            // Unchanged: the MAC and key position stay those of the first send.
            kestrin_takion_send_raw(send_buffer->takion, packet->buf, packet->buf_size);
            packet->tries++;
            i++;
            continue;
        }
        KESTRIN_LOGI(send_buffer->log, "Hit max retries of %d tries... giving up on packet with seqnum %#llx",
                     KESTRIN_TAKION_SEND_BUFFER_MAX_TRIES, (unsigned long long)packet->seq_num);
        // The packet that moves into slot i is looked at next, so i stays.
        kestrin_takion_send_buffer_ack(send_buffer, packet->seq_num, nullptr, nullptr);
    }
}

void *send_buffer_thread_func(void *user) {
    auto *send_buffer = static_cast<KestrinTakionSendBuffer *>(user);
    kestrin_thread_start_hook_run(KESTRIN_THREAD_ROLE_TAKION_SEND_BUFFER);

    KestrinErrorCode err = kestrin_mutex_lock(&send_buffer->mutex);
    if (err != KESTRIN_ERR_SUCCESS)
        return nullptr;
    while (true) {
        if (send_buffer->packets_count > 0)
            err = kestrin_cond_timedwait_pred(&send_buffer->cond, &send_buffer->mutex,
                                              KESTRIN_TAKION_SEND_BUFFER_WAKE_MS, thread_pred, send_buffer);
        else
            err = kestrin_cond_wait_pred(&send_buffer->cond, &send_buffer->mutex, thread_pred_idle, send_buffer);
        if (send_buffer->should_stop || (err != KESTRIN_ERR_SUCCESS && err != KESTRIN_ERR_TIMEOUT))
            break;
        resend_pass(send_buffer);
    }
    kestrin_mutex_unlock(&send_buffer->mutex);
    return nullptr;
}

}  // namespace
