// The Takion Send Buffer: keeps every data chunk the client sent until the console acknowledges
// it, and resends the ones that stay unacknowledged from a thread of its own.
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

struct KestrinTakionSendBufferPacket {
    uint32_t seq_num;
    uint64_t tries;         // resends made so far
    uint64_t last_send_ms;  // library clock
    uint8_t *buf;           // owned by the buffer
    size_t buf_size;
};

struct KestrinTakionSendBuffer {
    KestrinLog *log;
    KestrinTakion *takion;  // resends go through its raw send
    KestrinTakionSendBufferPacket *packets;  // kept packets in slots 0 .. packets_count - 1, in push order
    size_t packets_size;
    size_t packets_count;
    KestrinMutex mutex;
    KestrinCond cond;
    bool should_stop;
    KestrinThread thread;
};

// takion supplies the log and the socket of the resends.
KestrinErrorCode kestrin_takion_send_buffer_init(KestrinTakionSendBuffer *send_buffer, KestrinTakion *takion,
                                                 size_t size);
void kestrin_takion_send_buffer_fini(KestrinTakionSendBuffer *send_buffer);
// Takes ownership of buf (malloc'd) in every case: KESTRIN_ERR_OVERFLOW when full,
// KESTRIN_ERR_INVALID_DATA for a number already kept.
KestrinErrorCode kestrin_takion_send_buffer_push(KestrinTakionSendBuffer *send_buffer, uint32_t seq_num, uint8_t *buf,
                                                 size_t buf_size);
// Removes every kept packet at or before seq_num (serial order). acked_seq_nums, when given, must
// hold packets_size numbers; it receives the removed ones and acked_seq_nums_count their count.
KestrinErrorCode kestrin_takion_send_buffer_ack(KestrinTakionSendBuffer *send_buffer, uint32_t seq_num,
                                                uint32_t *acked_seq_nums, size_t *acked_seq_nums_count);
