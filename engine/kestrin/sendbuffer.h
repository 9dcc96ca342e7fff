// The send buffer: keeps every packet a sender sent until the console acknowledges it, and resends
// the ones that stay unacknowledged from a thread of its own. Takion (32-bit sequence numbers) and
// RUDP (16-bit counters) both use it, each with its own timing, log words and raw send.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kestrin/error.h"
#include "kestrin/log.h"
#include "kestrin/thread.h"

struct KestrinTakion;

#define KESTRIN_TAKION_SEND_BUFFER_SIZE 16
#define KESTRIN_TAKION_SEND_BUFFER_RESEND_AFTER_MS 200
#define KESTRIN_TAKION_SEND_BUFFER_WAKE_MS 100
#define KESTRIN_TAKION_SEND_BUFFER_MAX_TRIES 25

struct KestrinSendBufferPacket {
    uint32_t seq_num;       // a Takion sequence number or an RUDP counter
    uint64_t tries;         // resends made so far
    uint64_t last_send_ms;  // library clock
    uint8_t *buf;           // owned by the buffer
    size_t buf_size;
};

// What tells one sender's buffer from another's.
struct KestrinSendBufferKind {
    const char *name;       // "Takion" or "Rudp", in the overflow and duplicate lines
    uint32_t seq_num_bits;  // 32 or 16: the serial-number space of the acknowledgements
    uint64_t resend_after_ms;
    uint64_t wake_ms;
    uint64_t max_tries;
    KestrinThreadRole thread_role;
    const char *thread_name;
    // Logs the resend and sends the packet again through the sender's raw send, unchanged.
    void (*resend)(void *sender, KestrinLog *log, const KestrinSendBufferPacket *packet);
    // Logs that the packet is given up after max_tries resends.
    void (*give_up)(KestrinLog *log, const KestrinSendBufferPacket *packet);
};

struct KestrinSendBuffer {
    const KestrinSendBufferKind *kind;
    KestrinLog *log;
    void *sender;                      // handed to kind->resend
    KestrinSendBufferPacket *packets;  // kept packets in slots 0 .. packets_count - 1, in push order
    size_t packets_size;
    size_t packets_count;
    KestrinMutex mutex;
    KestrinCond cond;
    bool should_stop;
    KestrinThread thread;
};

KestrinErrorCode kestrin_send_buffer_init(KestrinSendBuffer *send_buffer, const KestrinSendBufferKind *kind,
                                          void *sender, KestrinLog *log, size_t size);
void kestrin_send_buffer_fini(KestrinSendBuffer *send_buffer);
// Takes ownership of buf (malloc'd) in every case: overflow when full, invalid data for a number
// already kept.
KestrinErrorCode kestrin_send_buffer_push(KestrinSendBuffer *send_buffer, uint32_t seq_num, uint8_t *buf,
                                          size_t buf_size);
// Removes every kept packet at or before seq_num (serial order). acked_seq_nums, when given, must
// hold packets_size numbers; it receives the removed ones and acked_seq_nums_count their count.
KestrinErrorCode kestrin_send_buffer_ack(KestrinSendBuffer *send_buffer, uint32_t seq_num, uint32_t *acked_seq_nums,
                                         size_t *acked_seq_nums_count);

// The Takion Send Buffer; takion supplies the log and the socket of the resends.
using KestrinTakionSendBuffer = KestrinSendBuffer;
KestrinErrorCode kestrin_takion_send_buffer_init(KestrinTakionSendBuffer *send_buffer, KestrinTakion *takion,
                                                 size_t size);
inline void kestrin_takion_send_buffer_fini(KestrinTakionSendBuffer *send_buffer) {
    kestrin_send_buffer_fini(send_buffer);
}
inline KestrinErrorCode kestrin_takion_send_buffer_push(KestrinTakionSendBuffer *send_buffer, uint32_t seq_num,
                                                        uint8_t *buf, size_t buf_size) {
    return kestrin_send_buffer_push(send_buffer, seq_num, buf, buf_size);
}
inline KestrinErrorCode kestrin_takion_send_buffer_ack(KestrinTakionSendBuffer *send_buffer, uint32_t seq_num,
                                                       uint32_t *acked_seq_nums, size_t *acked_seq_nums_count) {
    return kestrin_send_buffer_ack(send_buffer, seq_num, acked_seq_nums, acked_seq_nums_count);
}
