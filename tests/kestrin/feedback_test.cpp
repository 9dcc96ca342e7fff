/*
 * Checks the feedback wire formats in isolation: how an orientation quaternion is packed into one
 * 32-bit word, how a controller state is laid out in its long and short forms, how single button
 * and touchpad changes become history events, and how the history buffer keeps recent events and
 * writes them out. Each test builds values, calls one formatting function and compares the exact
 * bytes or word it gets back. The history buffer must be initialised before any push and finished
 * afterwards. Formatting writes the kept events newest first into a caller buffer whose length is
 * passed in and out.
 */
#include "kestrin/feedback.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace {

// Formats into room bytes and trims the vector to the length the call reports back. 768 bytes is
// ample for the sixteen three-byte events used below.
std::vector<uint8_t> Format(KestrinFeedbackHistoryBuffer &buffer, size_t room = 768) {
    std::vector<uint8_t> out(room);
    size_t len = room;
    EXPECT_EQ(kestrin_feedback_history_buffer_format(&buffer, out.data(), &len), KESTRIN_ERR_SUCCESS);
    out.resize(len);
    return out;
}

// State of a motionless controller: every field zero except accel_y and orient_w at 1.
KestrinFeedbackState RestState() {
    KestrinFeedbackState s{};
    s.accel_y = 1.0f;
    s.orient_w = 1.0f;
    return s;
}

TEST(FeedbackQuaternion, PacksComponentsByLargestAndSign) {
    // Layout as read from the expected words: bit 0 is the sign of the largest component, bits 1
    // and 2 its index, and the other three components fill 9-bit fields at bits 3, 12 and 21 in
    // their original order, with 0 mapping to 255. In the 0.9/-0.9/1.0/0 case z is largest (index
    // 2), so x, y and w fill the fields as 511, 0 and 255.
    struct Case {
        float x, y, z, w;
        uint32_t expected;
    } cases[] = {
        {0, 0, 0, 1, 0x1FEFF7FEu},
        // largest x, negative: bit 0 set, position 0, the others at rest value 255
        {-1, 0, 0, 0, (255u << 3) | (255u << 12) | (255u << 21) | 1u},
        // components at or beyond 1/sqrt(2) give 511, at or below its negative 0
        {0.9f, -0.9f, 1.0f, 0.0f, (2u << 1) | (511u << 3) | (0u << 12) | (255u << 21)},
        // ties keep the earlier component
        {0.5f, 0.5f, 0.5f, 0.5f, (0u << 1) | (436u << 3) | (436u << 12) | (436u << 21)},
        // values where a single-precision scale would land one step higher (104 and 227)
        {-0.41928250f, -0.07887495f, 0.0f, 0.9f, (3u << 1) | (103u << 3) | (226u << 12) | (255u << 21)},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(kestrin_feedback_quaternion_pack(c.x, c.y, c.z, c.w), c.expected)
            << c.x << " " << c.y << " " << c.z << " " << c.w;
    }
}

TEST(FeedbackState, FormatsMotionLittleEndianAndSticksBigEndian) {
    // Stick values chosen to show byte order and the extremes: 0x1234 comes out as 12 34, -2 as ff
    // fe, 0x7fff as 7f ff and -32768 as 80 00.
    KestrinFeedbackState s = RestState();
    s.left_x = 0x1234;
    s.left_y = -2;
    s.right_x = 0x7fff;
    s.right_y = -32768;
    uint8_t buf[KESTRIN_FEEDBACK_STATE_V12_SIZE];
    kestrin_feedback_state_format_v12(buf, &s);
    const uint8_t expected[] = {
        0xa0,
        0xff, 0x7f, 0xff, 0x7f, 0xff, 0x7f,  // gyro 0 -> 32767
        0xff, 0x7f, 0x99, 0x99, 0xff, 0x7f,  // accel 0 -> 32767, 1 -> 39321
        0xfe, 0xf7, 0xef, 0x1f,              // (0, 0, 0, 1)
        0x12, 0x34, 0xff, 0xfe, 0x7f, 0xff, 0x80, 0x00,
        0x00, 0x00, 0x01,
    };
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + sizeof(buf)), std::vector<uint8_t>(expected, expected + sizeof(expected)));

    // A marker one byte past the short form must survive the call.
    uint8_t v9[KESTRIN_FEEDBACK_STATE_V9_SIZE + 1];
    v9[KESTRIN_FEEDBACK_STATE_V9_SIZE] = 0x5a;
    kestrin_feedback_state_format_v9(v9, &s);
    EXPECT_EQ(std::vector<uint8_t>(v9, v9 + 25), std::vector<uint8_t>(expected, expected + 25));
    EXPECT_EQ(v9[KESTRIN_FEEDBACK_STATE_V9_SIZE], 0x5a) << "the short form writes 25 bytes only";
}

TEST(FeedbackState, OutOfRangeMotionKeepsLowBitsWithoutUndefinedBehaviour) {
    KestrinFeedbackState s = RestState();
    s.gyro_x = -31.0f;  // (-1) * 65535 / 60 = -1092.25 -> -1092 -> 0xFBBC
    // The huge and NaN inputs only have to format without undefined behaviour. Only gyro_x's two
    // bytes are checked, low byte first.
    s.gyro_y = 1e30f;
    s.gyro_z = std::numeric_limits<float>::quiet_NaN();
    uint8_t buf[KESTRIN_FEEDBACK_STATE_V9_SIZE];
    kestrin_feedback_state_format_v9(buf, &s);
    EXPECT_EQ(buf[1] | (buf[2] << 8), 0xFBBC);
}

TEST(FeedbackHistoryEvent, ButtonCodes) {
    struct Case {
        uint64_t button;
        uint8_t value;
        std::vector<uint8_t> expected;
    } cases[] = {
        {0x1, 0xff, {0x80, 0x88, 0xff}},
        {0x200, 0x00, {0x80, 0x85, 0x00}},
        {0x400, 0xff, {0x80, 0xaf}},
        {0x400, 0x00, {0x80, 0x8f}},
        {0x4000, 0xff, {0x80, 0xb1}},
        {0x8000, 0x00, {0x80, 0x8e}},
        {KESTRIN_FEEDBACK_BUTTON_L2, 0x42, {0x80, 0x86, 0x42}},
        {KESTRIN_FEEDBACK_BUTTON_R2, 0x10, {0x80, 0x87, 0x10}},
    };
    // Buttons 0x400, 0x4000 and 0x8000 take two bytes, with no separate value byte; 0x400 uses a
    // different second byte for press and release. The others here, including L2 and R2, append
    // the value as a third byte.
    for (const Case &c : cases) {
        KestrinFeedbackHistoryEvent e{};
        ASSERT_EQ(kestrin_feedback_history_event_set_button(&e, c.button, c.value), KESTRIN_ERR_SUCCESS);
        EXPECT_EQ(std::vector<uint8_t>(e.buf, e.buf + e.len), c.expected) << std::hex << c.button;
    }
    KestrinFeedbackHistoryEvent e{};
    // A bit outside the known buttons and a mask with two bits set are both rejected.
    EXPECT_EQ(kestrin_feedback_history_event_set_button(&e, 0x40000, 0xff), KESTRIN_ERR_INVALID_DATA);
    EXPECT_EQ(kestrin_feedback_history_event_set_button(&e, 0x3, 0xff), KESTRIN_ERR_INVALID_DATA);
}

TEST(FeedbackHistoryEvent, TouchpadPacksTwelveBitCoordinates) {
    KestrinFeedbackHistoryEvent e{};
    // The 12-bit x and y share three bytes, so 0xabc and 0x123 become ab c1 23. The id 0x85 comes
    // out as 05, and the touch flag turns the first byte from c0 into d0.
    kestrin_feedback_history_event_set_touchpad(&e, true, 0x85, 0xabc, 0x123);
    EXPECT_EQ(std::vector<uint8_t>(e.buf, e.buf + e.len), (std::vector<uint8_t>{0xd0, 0x05, 0xab, 0xc1, 0x23}));
    kestrin_feedback_history_event_set_touchpad(&e, false, 3, 0, 0xfff);
    EXPECT_EQ(std::vector<uint8_t>(e.buf, e.buf + e.len), (std::vector<uint8_t>{0xc0, 0x03, 0x00, 0x0f, 0xff}));
}

TEST(FeedbackHistoryBuffer, KeepsNewestFirstUpToCapacity) {
    KestrinFeedbackHistoryBuffer buffer;
    ASSERT_EQ(kestrin_feedback_history_buffer_init(&buffer, KESTRIN_FEEDBACK_HISTORY_CAPACITY), KESTRIN_ERR_SUCCESS);
    // Twenty changes: only the newest 16 stay, newest first.
    for (int i = 0; i < 20; i++) {
        KestrinFeedbackHistoryEvent e{};
        ASSERT_EQ(kestrin_feedback_history_event_set_button(&e, KESTRIN_FEEDBACK_BUTTON_L2, (uint8_t)i),
                  KESTRIN_ERR_SUCCESS);
        kestrin_feedback_history_buffer_push(&buffer, &e);
    }
    std::vector<uint8_t> out = Format(buffer);
    ASSERT_EQ(out.size(), 16u * 3);
    // Each L2 event is three bytes with the value last, so byte i*3+2 holds the value of the i-th
    // newest push, running from 19 down to 4.
    for (int i = 0; i < 16; i++)
        EXPECT_EQ(out[i * 3 + 2], 19 - i);

    // Too little room fails and leaves the length as it was.
    uint8_t small[10];
    size_t len = sizeof(small);
    EXPECT_EQ(kestrin_feedback_history_buffer_format(&buffer, small, &len), KESTRIN_ERR_BUF_TOO_SMALL);
    EXPECT_EQ(len, sizeof(small));
    kestrin_feedback_history_buffer_fini(&buffer);
}

}  // namespace
