// A ring of 2^n slots that takes items tagged with sequence numbers in any order and hands
// them back in order. Used by Takion for received data chunks (32-bit numbers) and video
// packets (16-bit numbers). No lock: each queue belongs to one thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kestrin/error.h"

typedef bool (*KestrinReorderQueueSeqNumCmp)(uint64_t a, uint64_t b);
typedef uint64_t (*KestrinReorderQueueSeqNumAdd)(uint64_t a, uint64_t b);

enum KestrinReorderQueueDropStrategy : uint32_t {
    KESTRIN_REORDER_QUEUE_DROP_STRATEGY_BEGIN = 0,  // drop the oldest held items to make room
    KESTRIN_REORDER_QUEUE_DROP_STRATEGY_END = 1,    // drop the newcomer
};

// Receives every item that the queue gives up (duplicates, out of the window, dropped, left
// at fini); the callee owns the item from then on.
typedef void (*KestrinReorderQueueDropCb)(uint64_t seq_num, void *elem_user, void *cb_user);

struct KestrinReorderQueueEntry {
    void *user;
    bool set;
};

struct KestrinReorderQueue {
    size_t size_exp;  // 2^size_exp slots
    KestrinReorderQueueEntry *queue;
    uint64_t begin;  // the sequence number expected next
    uint64_t count;  // numbers begin .. begin + count - 1 are in the window, held or missing
    KestrinReorderQueueSeqNumCmp seq_num_gt;
    KestrinReorderQueueSeqNumCmp seq_num_lt;
    KestrinReorderQueueSeqNumAdd seq_num_add;
    KestrinReorderQueueDropStrategy drop_strategy;
    KestrinReorderQueueDropCb drop_cb;
    void *drop_cb_user;
};

// Serial-number arithmetic of both widths: a is "greater" (newer) than b when a - b, modulo the
// number space, lies in its lower half. Two numbers exactly half the space apart are neither.
bool kestrin_seq_num_32_gt(uint64_t a, uint64_t b);
bool kestrin_seq_num_32_lt(uint64_t a, uint64_t b);
uint64_t kestrin_seq_num_32_add(uint64_t a, uint64_t b);
bool kestrin_seq_num_16_gt(uint64_t a, uint64_t b);
bool kestrin_seq_num_16_lt(uint64_t a, uint64_t b);
uint64_t kestrin_seq_num_16_add(uint64_t a, uint64_t b);

// A new queue drops newcomers and has no drop callback; the owner sets both afterwards.
KestrinErrorCode kestrin_reorder_queue_init(KestrinReorderQueue *queue, size_t size_exp, uint64_t begin,
                                            KestrinReorderQueueSeqNumCmp seq_num_gt,
                                            KestrinReorderQueueSeqNumCmp seq_num_lt,
                                            KestrinReorderQueueSeqNumAdd seq_num_add);
KestrinErrorCode kestrin_reorder_queue_init_32(KestrinReorderQueue *queue, size_t size_exp, uint64_t begin);
KestrinErrorCode kestrin_reorder_queue_init_16(KestrinReorderQueue *queue, size_t size_exp, uint64_t begin);
// Hands every held item of the window to the drop callback (when set) and frees the slots.
void kestrin_reorder_queue_fini(KestrinReorderQueue *queue);

static inline void kestrin_reorder_queue_set_drop_strategy(KestrinReorderQueue *queue,
                                                           KestrinReorderQueueDropStrategy strategy) {
    queue->drop_strategy = strategy;
}
static inline void kestrin_reorder_queue_set_drop_cb(KestrinReorderQueue *queue, KestrinReorderQueueDropCb cb,
                                                     void *user) {
    queue->drop_cb = cb;
    queue->drop_cb_user = user;
}
static inline size_t kestrin_reorder_queue_size(const KestrinReorderQueue *queue) {
    return (size_t)1 << queue->size_exp;
}
static inline uint64_t kestrin_reorder_queue_count(const KestrinReorderQueue *queue) { return queue->count; }

// The queue owns the item from then on (kept, or handed to the drop callback).
void kestrin_reorder_queue_push(KestrinReorderQueue *queue, uint64_t seq_num, void *elem_user);
// The item at the window's start, when it is held; advances the start.
bool kestrin_reorder_queue_pull(KestrinReorderQueue *queue, uint64_t *seq_num, void **elem_user);
// The item at begin + index without removing it; seq_num may be null.
bool kestrin_reorder_queue_peek(KestrinReorderQueue *queue, uint64_t index, uint64_t *seq_num, void **elem_user);
// Gives the item at begin + index to the drop callback and clears its slot.
void kestrin_reorder_queue_drop(KestrinReorderQueue *queue, uint64_t index);
