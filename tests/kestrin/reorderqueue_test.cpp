/*
 * Tests 16- and 32-bit serial sequence comparison and the reorder queue, which holds items in a
 * power-of-two window starting at begin and hands them out in sequence order. QueueFixture boxes
 * each sequence number in a heap uint64_t. Ownership passes to the queue on push and ends in
 * either PullAll or the drop callback; both delete the box and check that it holds its own number.
 * The drop strategy chosen at construction decides whether an item that does not fit is refused or
 * older items are given up to make room.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "kestrin/reorderqueue.h"

namespace {

// Items are the sequence numbers themselves, boxed, so the drop callback can tell which was given up.
struct QueueFixture {
    KestrinReorderQueue queue{};
    std::vector<uint64_t> dropped;

    // size_exp is a power of two: 4 gives 16 slots, 6 gives 64.
    QueueFixture(bool width32, size_t size_exp, uint64_t begin, KestrinReorderQueueDropStrategy strategy) {
        KestrinErrorCode err = width32 ? kestrin_reorder_queue_init_32(&queue, size_exp, begin)
                                       : kestrin_reorder_queue_init_16(&queue, size_exp, begin);
        EXPECT_EQ(err, KESTRIN_ERR_SUCCESS);
        kestrin_reorder_queue_set_drop_strategy(&queue, strategy);
        kestrin_reorder_queue_set_drop_cb(&queue, &QueueFixture::Drop, this);
    }
    ~QueueFixture() { kestrin_reorder_queue_fini(&queue); }

    // Called for each item the queue gives up; elem must still hold seq_num.
    static void Drop(uint64_t seq_num, void *elem, void *user) {
        auto *self = static_cast<QueueFixture *>(user);
        auto *item = static_cast<uint64_t *>(elem);
        EXPECT_EQ(*item, seq_num);
        self->dropped.push_back(*item);
        delete item;
    }
    void Push(uint64_t seq_num) { kestrin_reorder_queue_push(&queue, seq_num, new uint64_t(seq_num)); }
    std::vector<uint64_t> PullAll() {
        std::vector<uint64_t> out;
        uint64_t seq_num;
        void *elem;
        // pull hands out items only while the one at begin is present, so a gap ends the loop.
        while (kestrin_reorder_queue_pull(&queue, &seq_num, &elem)) {
            auto *item = static_cast<uint64_t *>(elem);
            EXPECT_EQ(*item, seq_num);
            out.push_back(*item);
            delete item;
        }
        return out;
    }
};

TEST(SeqNum, SerialComparisonOfBothWidths) {
    struct Case {
        bool width32;
        uint64_t a, b;
        bool gt, lt;
    } cases[] = {
        {true, 11, 10, true, false},
        {true, 10, 11, false, true},
        {true, 2, 0xfffffffe, true, false},  // wrapped: 2 comes after 2^32 - 2
        {true, 0xfffffffe, 2, false, true},
        {true, 0, 0x80000000, false, false},  // exactly half apart: neither
        {true, 5, 5, false, false},
        {false, 0x0000, 0xffff, true, false},
        {false, 0x0001, 0xffff, true, false},
        {false, 0xffff, 0x0001, false, true},
        {false, 0x8000, 0x0000, false, false},
        {false, 0x1234 + 0x10000, 0x1233, true, false},  // only the low 16 bits count
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << (c.width32 ? "32" : "16") << " a=" << c.a << " b=" << c.b);
        EXPECT_EQ(c.width32 ? kestrin_seq_num_32_gt(c.a, c.b) : kestrin_seq_num_16_gt(c.a, c.b), c.gt);
        EXPECT_EQ(c.width32 ? kestrin_seq_num_32_lt(c.a, c.b) : kestrin_seq_num_16_lt(c.a, c.b), c.lt);
    }
    // Adding wraps at the width: 0xffffffff + 1 and 0xffff + 1 both give 0.
    EXPECT_EQ(kestrin_seq_num_32_add(0xffffffff, 1), 0u);
    EXPECT_EQ(kestrin_seq_num_16_add(0xffff, 1), 0u);
}

TEST(ReorderQueue, DropNewKeepsTheWindowAndHandsOutInOrder) {
    // Drop-new strategy with 16 slots from 100, so 100 to 115 fit.
    QueueFixture q(true, 4, 100, KESTRIN_REORDER_QUEUE_DROP_STRATEGY_END);
    q.Push(116);  // 16 ahead: beyond the 16 slots
    q.Push(115);  // 15 ahead: held
    q.Push(99);   // already past
    EXPECT_EQ(q.dropped, (std::vector<uint64_t>{116, 99}));
    EXPECT_TRUE(q.PullAll().empty()) << "100 is still missing";

    for (uint64_t s : {103, 101, 100, 102})
        q.Push(s);
    EXPECT_EQ(q.PullAll(), (std::vector<uint64_t>{100, 101, 102, 103}));
    EXPECT_EQ(q.queue.begin, 104u);
    // count measures the window from begin to the last held item, empty slots included, since only
    // 115 is actually held.
    EXPECT_EQ(kestrin_reorder_queue_count(&q.queue), 12u) << "104..115 stay in the window";

    // 115 is already held, so the second copy goes to the drop callback.
    q.Push(115);  // a duplicate of a held item
    EXPECT_EQ(q.dropped.back(), 115u);
}

TEST(ReorderQueue, DropOldestMakesRoomAndRestartsWhenEmpty) {
    // Drop-oldest strategy with 64 slots from 0, so 0 to 63 fit.
    QueueFixture q(false, 6, 0, KESTRIN_REORDER_QUEUE_DROP_STRATEGY_BEGIN);
    for (uint64_t s : {0, 1, 2, 3})
        q.Push(s);
    q.Push(64);  // needs slot 0's place: item 0 goes
    EXPECT_EQ(q.dropped, (std::vector<uint64_t>{0}));
    EXPECT_EQ(q.queue.begin, 1u);
    EXPECT_EQ(q.PullAll(), (std::vector<uint64_t>{1, 2, 3}));

    // Far ahead of everything held: the queue empties and restarts at the newcomer.
    q.Push(1000);
    // 64, still held after begin reached 4, is the item given up to make way for 1000.
    EXPECT_EQ(q.dropped, (std::vector<uint64_t>{0, 64}));
    EXPECT_EQ(q.PullAll(), (std::vector<uint64_t>{1000}));

    // 16-bit wrap: 0xffff is followed by 0.
    QueueFixture w(false, 6, 0xfffe, KESTRIN_REORDER_QUEUE_DROP_STRATEGY_BEGIN);
    // Pushed out of order across the wrap; pull follows serial order, not numeric order.
    for (uint64_t s : {0x0001, 0xffff, 0x0000, 0xfffe})
        w.Push(s);
    EXPECT_EQ(w.PullAll(), (std::vector<uint64_t>{0xfffe, 0xffff, 0x0000, 0x0001}));
}

TEST(ReorderQueue, HalfTheNumberSpaceAway) {
    // Empty and drop-oldest: the window restarts there; drop-new: the item is refused.
    QueueFixture oldest(true, 4, 10, KESTRIN_REORDER_QUEUE_DROP_STRATEGY_BEGIN);
    // 10 + 2^31 is exactly half the number space from begin, where serial comparison says neither
    // before nor after.
    oldest.Push(10 + 0x80000000ull);
    EXPECT_EQ(oldest.PullAll(), (std::vector<uint64_t>{10 + 0x80000000ull}));

    QueueFixture newest(true, 4, 10, KESTRIN_REORDER_QUEUE_DROP_STRATEGY_END);
    newest.Push(10 + 0x80000000ull);
    EXPECT_EQ(newest.dropped, (std::vector<uint64_t>{10 + 0x80000000ull}));
}

TEST(ReorderQueue, PeekDropAndFini) {
    auto q = std::make_unique<QueueFixture>(true, 4, 0xfffffffe, KESTRIN_REORDER_QUEUE_DROP_STRATEGY_END);
    // From begin 0xfffffffe these sit at offsets 1, 3 and 5, since 0xfffffffe + 3 wraps to 1.
    for (uint64_t s : {0xffffffffull, 0x1ull, 0x3ull})
        q->Push(s);
    uint64_t seq_num = 0;
    void *elem = nullptr;
    EXPECT_FALSE(kestrin_reorder_queue_peek(&q->queue, 0, &seq_num, &elem)) << "0xfffffffe never came";
    ASSERT_TRUE(kestrin_reorder_queue_peek(&q->queue, 1, &seq_num, &elem));
    EXPECT_EQ(seq_num, 0xffffffffu);
    EXPECT_TRUE(kestrin_reorder_queue_peek(&q->queue, 5, nullptr, &elem)) << "3 is held at begin + 5";
    EXPECT_FALSE(kestrin_reorder_queue_peek(&q->queue, 6, nullptr, &elem)) << "outside the window";

    // Dropping the last item shrinks the window back to the last held one.
    kestrin_reorder_queue_drop(&q->queue, 5);
    // Offsets 0 to 3 remain: the window now ends at 1, the last held item.
    EXPECT_EQ(kestrin_reorder_queue_count(&q->queue), 4u);
    EXPECT_EQ(q->dropped, (std::vector<uint64_t>{3}));
    kestrin_reorder_queue_drop(&q->queue, 2);  // an empty slot: nothing happens
    EXPECT_EQ(q->dropped.size(), 1u);

    std::vector<uint64_t> *dropped = &q->dropped;
    kestrin_reorder_queue_fini(&q->queue);  // hands 0xffffffff and 1 to the drop callback
    EXPECT_EQ(*dropped, (std::vector<uint64_t>{3, 0xffffffff, 1}));
    kestrin_reorder_queue_fini(&q->queue);  // a second fini is harmless
}

}  // namespace
