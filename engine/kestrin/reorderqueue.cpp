// The reorder queue: a ring of 2^n slots indexed by sequence number modulo 2^n. Only slots inside
// the window [begin, begin + count) are ever read; a slot is cleared when the window grows over it.
#include "kestrin/reorderqueue.h"

#include <cassert>
#include <cstdlib>

namespace {

// Half of the 32-bit and 16-bit number spaces: a difference below this counts as forward, and a
// difference above it counts as backward.
constexpr uint64_t kHalf32 = 1ull << 31;
constexpr uint64_t kHalf16 = 1ull << 15;

// The low size_exp bits pick the slot. With size_exp 8, number 0x1234 lands in slot 0x34, as does
// every number 256 away, so only numbers inside the window may be looked up.
KestrinReorderQueueEntry *entry_for(KestrinReorderQueue *queue, uint64_t seq_num) {
    return &queue->queue[seq_num & ((1ull << queue->size_exp) - 1)];
}

// Without a drop callback the queue simply stops referencing the item.
void drop_item(KestrinReorderQueue *queue, uint64_t seq_num, void *elem_user) {
    if (queue->drop_cb)
        queue->drop_cb(seq_num, elem_user, queue->drop_cb_user);
}

// Drops held items from the front until the window is one slot shorter.
void drop_front(KestrinReorderQueue *queue) {
    assert(queue->count > 0);
    KestrinReorderQueueEntry *entry = entry_for(queue, queue->begin);
    if (entry->set) {
        entry->set = false;
        drop_item(queue, queue->begin, entry->user);
        entry->user = nullptr;
    }
    // Advancing begin also moves past a missing number, whether or not its slot was held.
    queue->begin = queue->seq_num_add(queue->begin, 1);
    queue->count--;
}

}  // namespace

bool kestrin_seq_num_32_gt(uint64_t a, uint64_t b) {
    a &= 0xffffffffull;
    b &= 0xffffffffull;
    // Masking first puts wider values into the 32-bit space. For a = 1 and b = 0xffffffff, b - a =
    // 0xfffffffe is above half, so 1 is newer across the wrap. A pair 0x80000000 apart passes
    // neither test.
    return a != b && ((a > b && a - b < kHalf32) || (a < b && b - a > kHalf32));
}

bool kestrin_seq_num_32_lt(uint64_t a, uint64_t b) {
    a &= 0xffffffffull;
    b &= 0xffffffffull;
    return a != b && ((a < b && b - a < kHalf32) || (a > b && a - b > kHalf32));
}

// Wraps modulo 2^32, so 0xffffffff + 1 gives 0.
uint64_t kestrin_seq_num_32_add(uint64_t a, uint64_t b) { return (a + b) & 0xffffffffull; }

bool kestrin_seq_num_16_gt(uint64_t a, uint64_t b) {
    a &= 0xffffull;
    b &= 0xffffull;
    // With a = 0x0002 and b = 0xfff0, b - a = 0xffee exceeds 0x8000, so 0x0002 is newer.
    return a != b && ((a > b && a - b < kHalf16) || (a < b && b - a > kHalf16));
}

bool kestrin_seq_num_16_lt(uint64_t a, uint64_t b) {
    a &= 0xffffull;
    b &= 0xffffull;
    return a != b && ((a < b && b - a < kHalf16) || (a > b && a - b > kHalf16));
}

uint64_t kestrin_seq_num_16_add(uint64_t a, uint64_t b) { return (a + b) & 0xffffull; }

KestrinErrorCode kestrin_reorder_queue_init(KestrinReorderQueue *queue, size_t size_exp, uint64_t begin,
                                            KestrinReorderQueueSeqNumCmp seq_num_gt,
                                            KestrinReorderQueueSeqNumCmp seq_num_lt,
                                            KestrinReorderQueueSeqNumAdd seq_num_add) {
    // This allows at most 2^15 slots. No window offset then reaches half of even the 16-bit space,
    // so every number in the window compares as at or after begin.
    assert(size_exp < 16);
    queue->size_exp = size_exp;
    // calloc leaves every slot unset. On failure queue stays null, which makes a later fini return
    // at once.
    queue->queue = static_cast<KestrinReorderQueueEntry *>(calloc((size_t)1 << size_exp, sizeof(KestrinReorderQueueEntry)));
    if (!queue->queue)
        return KESTRIN_ERR_MEMORY;
    queue->begin = begin;
    queue->count = 0;
    queue->seq_num_gt = seq_num_gt;
    queue->seq_num_lt = seq_num_lt;
    queue->seq_num_add = seq_num_add;
    queue->drop_strategy = KESTRIN_REORDER_QUEUE_DROP_STRATEGY_END;
    queue->drop_cb = nullptr;
    queue->drop_cb_user = nullptr;
    return KESTRIN_ERR_SUCCESS;
}

KestrinErrorCode kestrin_reorder_queue_init_32(KestrinReorderQueue *queue, size_t size_exp, uint64_t begin) {
    // begin is masked into the same number space that push masks incoming numbers into.
    return kestrin_reorder_queue_init(queue, size_exp, begin & 0xffffffffull, kestrin_seq_num_32_gt,
                                      kestrin_seq_num_32_lt, kestrin_seq_num_32_add);
}

KestrinErrorCode kestrin_reorder_queue_init_16(KestrinReorderQueue *queue, size_t size_exp, uint64_t begin) {
    return kestrin_reorder_queue_init(queue, size_exp, begin & 0xffffull, kestrin_seq_num_16_gt,
                                      kestrin_seq_num_16_lt, kestrin_seq_num_16_add);
}

void kestrin_reorder_queue_fini(KestrinReorderQueue *queue) {
    if (!queue->queue)
        return;
    for (uint64_t i = 0; i < queue->count; i++) {
        uint64_t seq_num = queue->seq_num_add(queue->begin, i);
        KestrinReorderQueueEntry *entry = entry_for(queue, seq_num);
        if (entry->set) {
            entry->set = false;
            drop_item(queue, seq_num, entry->user);
        }
    }
    free(queue->queue);
    // Nulling the pointer makes a second fini a no-op.
    queue->queue = nullptr;
    queue->count = 0;
}

void kestrin_reorder_queue_push(KestrinReorderQueue *queue, uint64_t seq_num, void *elem_user) {
    const uint64_t size = kestrin_reorder_queue_size(queue);
    seq_num = queue->seq_num_add(seq_num, 0);  // into the number space of the queue's width
    uint64_t end = queue->seq_num_add(queue->begin, queue->count);

    // A number in [begin, end) already has a slot in the window, so the window does not grow.
    bool at_or_after_begin = seq_num == queue->begin || queue->seq_num_gt(seq_num, queue->begin);
    if (at_or_after_begin && queue->seq_num_lt(seq_num, end)) {
        KestrinReorderQueueEntry *entry = entry_for(queue, seq_num);
        if (entry->set) {
            // The console resends before our ack reaches it: the copy we hold is as good.
            drop_item(queue, seq_num, elem_user);
            return;
        }
        entry->user = elem_user;
        entry->set = true;
        return;
    }

    // A number older than begin was already pulled or skipped.
    if (queue->seq_num_lt(seq_num, queue->begin)) {
        drop_item(queue, seq_num, elem_user);
        return;
    }

    if (seq_num != end && !queue->seq_num_gt(seq_num, end)) {
        // Exactly half the number space away: neither before nor after anything we hold.
        if (queue->count == 0 && queue->drop_strategy == KESTRIN_REORDER_QUEUE_DROP_STRATEGY_BEGIN) {
            // An empty queue with the BEGIN strategy restarts at the far number instead of
            // dropping it.
            queue->begin = seq_num;
        } else {
            drop_item(queue, seq_num, elem_user);
            return;
        }
        // count is 0 here, so growth starts at the new begin.
        end = queue->begin;
    }

    // The last number the window can reach is begin + size - 1; is seq_num beyond it?
    uint64_t last_reachable_end = queue->seq_num_add(end, size - queue->count);
    uint64_t seq_num_end = queue->seq_num_add(seq_num, 1);
    // For example, size 8, begin 10 and count 3 give end 13 and last_reachable_end 18. Number 17
    // (seq_num_end 18) fits, but number 18 (seq_num_end 19) does not.
    if (queue->seq_num_lt(last_reachable_end, seq_num_end)) {
        if (queue->drop_strategy == KESTRIN_REORDER_QUEUE_DROP_STRATEGY_END) {
            drop_item(queue, seq_num, elem_user);
            return;
        }
        // Continuing with number 20 under BEGIN: begin + size is 18, 19 and 20 in turn, each below
        // 21. Three fronts are dropped and begin becomes 13, which makes 20 the last reachable
        // number.
        while (queue->count > 0 &&
               queue->seq_num_lt(queue->seq_num_add(queue->begin, size), seq_num_end))
            drop_front(queue);
        // When the whole window was dropped, it jumps straight to seq_num and leaves no run of
        // missing slots before it.
        if (queue->count == 0)
            queue->begin = seq_num;
    }

    // Grow the window up to seq_num, clearing every slot it takes in.
    for (uint64_t s = queue->seq_num_add(queue->begin, queue->count); s != seq_num_end;
         s = queue->seq_num_add(s, 1)) {
        KestrinReorderQueueEntry *entry = entry_for(queue, s);
        entry->set = false;
        entry->user = nullptr;
        queue->count++;
    }
    assert(queue->count <= size);
    KestrinReorderQueueEntry *entry = entry_for(queue, seq_num);
    entry->user = elem_user;
    entry->set = true;
}

bool kestrin_reorder_queue_pull(KestrinReorderQueue *queue, uint64_t *seq_num, void **elem_user) {
    if (queue->count == 0)
        return false;
    KestrinReorderQueueEntry *entry = entry_for(queue, queue->begin);
    // A missing number at the front blocks pull. Later held items wait until it arrives or until
    // push moves the window past it.
    if (!entry->set)
        return false;
    if (seq_num)
        *seq_num = queue->begin;
    if (elem_user)
        *elem_user = entry->user;
    entry->set = false;
    entry->user = nullptr;
    queue->begin = queue->seq_num_add(queue->begin, 1);
    queue->count--;
    return true;
}

bool kestrin_reorder_queue_peek(KestrinReorderQueue *queue, uint64_t index, uint64_t *seq_num, void **elem_user) {
    if (index >= queue->count)
        return false;
    // index counts from begin, not from slot 0.
    uint64_t s = queue->seq_num_add(queue->begin, index);
    KestrinReorderQueueEntry *entry = entry_for(queue, s);
    if (!entry->set)
        return false;
    if (seq_num)
        *seq_num = s;
    if (elem_user)
        *elem_user = entry->user;
    return true;
}

void kestrin_reorder_queue_drop(KestrinReorderQueue *queue, uint64_t index) {
    if (index >= queue->count)
        return;
    uint64_t s = queue->seq_num_add(queue->begin, index);
    KestrinReorderQueueEntry *entry = entry_for(queue, s);
    if (!entry->set)
        return;
    void *user = entry->user;
    entry->set = false;
    entry->user = nullptr;
    drop_item(queue, s, user);
    // Only dropping the last number trims the tail back to the newest held slot. With begin 5,
    // count 4 and only 5 and 8 held, dropping index 3 leaves count 1. Dropping from the middle
    // leaves a gap where pull stops.
    if (index == queue->count - 1) {
        while (queue->count > 0 &&
               !entry_for(queue, queue->seq_num_add(queue->begin, queue->count - 1))->set)
            queue->count--;
    }
}
