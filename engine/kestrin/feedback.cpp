/*
 * Turns controller readings into the byte layouts of the feedback packets: fixed-size state
 * records built from scaled motion values, a packed orientation and big-endian sticks, and
 * variable-length history events for buttons, triggers and touches. History events go into a ring
 * that keeps the newest first. Formatting that ring writes the events one after another, newest
 * first, into one packet body.
 */
#include "kestrin/feedback.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "kestrin/endian.h"

// The low 16 bits of the truncated value are what the console reads; an out-of-range sensor value
// wraps rather than saturates, as the console expects.
static uint16_t motion_u16(float value, float offset, float range) {
    // Maps [-offset, range - offset] onto [0, 65535]. For example, a gyro value of 0 gives (0 +
    // 30) * 65535 / 60 = 32767.5, which truncates to 32767.
    float scaled = (value + offset) * 65535.0f / range;
    if (!std::isfinite(scaled))
        return 0;
    // Truncate through a 64-bit integer so that out-of-range values are not undefined behaviour.
    double clamped = std::fmax(std::fmin((double)scaled, 9.0e18), -9.0e18);
    return (uint16_t)(uint64_t)(int64_t)clamped;
}

// Packs a quaternion into 32 bits. Bit 0 is the sign of the largest component and bits 1-2 are its
// index. The other three components follow in order as 9-bit fields at bits 3, 12 and 21. For (0,
// 0, 0, 1), largest is 3, so r starts at 6, and each zero becomes 255.
uint32_t kestrin_feedback_quaternion_pack(float x, float y, float z, float w) {
    const float q[4] = {x, y, z, w};
    size_t largest = 0;
    for (size_t i = 1; i < 4; i++) {
        // Strict comparison, so on a tie the lowest index wins.
        if (std::fabs(q[i]) > std::fabs(q[largest]))
            largest = i;
    }
    uint32_t r = (q[largest] < 0.0f ? 1u : 0u) | ((uint32_t)largest << 1);
    const float kHalfSqrt2 = 0.70710678f;
    unsigned shift = 3;
    for (size_t i = 0; i < 4; i++) {
        if (i == largest)
            continue;
        float v = q[i];
        // Clamped to [-0.7071, 0.7071], the range a non-largest component of a unit quaternion can
        // take. Shifted, this range spans 0 to about 1.414, which the scale maps onto 0 to 511.
        if (!(v >= -kHalfSqrt2))  // also catches NaN
            v = -kHalfSqrt2;
        if (v > kHalfSqrt2)
            v = kHalfSqrt2;
        float shifted = v + kHalfSqrt2;
        // The scale (255.5 x sqrt(2)) multiplies at full precision; only the product is rounded to
        // single precision. A float constant puts some components one step too high.
        float scaled = (float)((double)shifted * 361.33156518632575);
        uint32_t bits = (uint32_t)scaled;
        // Caps the field at 9 bits so it cannot spill into the next field.
        if (bits > 511)
            bits = 511;
        r |= bits << shift;
        shift += 9;
    }
    return r;
}

// The layout is 25 bytes. Byte 0 is 0xa0. Bytes 1-12 hold six little-endian motion values, bytes
// 13-16 the orientation word (little-endian), and bytes 17-24 the four sticks (big-endian). buf
// must hold KESTRIN_FEEDBACK_STATE_V9_SIZE bytes.
void kestrin_feedback_state_format_v9(uint8_t *buf, const KestrinFeedbackState *state) {
    buf[0] = 0xa0;
    kestrin_store_le16(buf + 1, motion_u16(state->gyro_x, 30.0f, 60.0f));
    kestrin_store_le16(buf + 3, motion_u16(state->gyro_y, 30.0f, 60.0f));
    kestrin_store_le16(buf + 5, motion_u16(state->gyro_z, 30.0f, 60.0f));
    kestrin_store_le16(buf + 7, motion_u16(state->accel_x, 5.0f, 10.0f));
    kestrin_store_le16(buf + 9, motion_u16(state->accel_y, 5.0f, 10.0f));
    kestrin_store_le16(buf + 11, motion_u16(state->accel_z, 5.0f, 10.0f));
    uint32_t orient =
        kestrin_feedback_quaternion_pack(state->orient_x, state->orient_y, state->orient_z, state->orient_w);
    buf[13] = (uint8_t)orient;
    buf[14] = (uint8_t)(orient >> 8);
    buf[15] = (uint8_t)(orient >> 16);
    buf[16] = (uint8_t)(orient >> 24);
    kestrin_store_be16(buf + 17, (uint16_t)state->left_x);
    kestrin_store_be16(buf + 19, (uint16_t)state->left_y);
    kestrin_store_be16(buf + 21, (uint16_t)state->right_x);
    kestrin_store_be16(buf + 23, (uint16_t)state->right_y);
}

// Appends three fixed bytes to the v9 layout, giving the 28-byte KESTRIN_FEEDBACK_STATE_V12_SIZE
// record.
void kestrin_feedback_state_format_v12(uint8_t *buf, const KestrinFeedbackState *state) {
    kestrin_feedback_state_format_v9(buf, state);
    buf[25] = 0;
    buf[26] = 0;
    buf[27] = 1;
}

struct ButtonCode {
    uint64_t bit;
    bool digital;
    uint8_t code;  // analog code, or the released code of a digital button
};

static const ButtonCode kButtonCodes[] = {
    {0x1, false, 0x88},    {0x2, false, 0x89},    {0x4, false, 0x8a},    {0x8, false, 0x8b},
    {0x10, false, 0x82},   {0x20, false, 0x83},   {0x40, false, 0x80},   {0x80, false, 0x81},
    {0x100, false, 0x84},  {0x200, false, 0x85},  {0x400, true, 0x8f},   {0x800, true, 0x90},
    {0x1000, true, 0x8c},  {0x2000, true, 0x8d},  {0x4000, true, 0x91},  {0x8000, true, 0x8e},
    {KESTRIN_FEEDBACK_BUTTON_L2, false, 0x86}, {KESTRIN_FEEDBACK_BUTTON_R2, false, 0x87},
};

// Looks up the button's single bit in kButtonCodes. A digital button gives two bytes, with 0x20
// set in its code when pressed (0x400 pressed gives 80 af). An analog button gives three bytes:
// code, then state. An unknown bit leaves the event untouched and returns
// KESTRIN_ERR_INVALID_DATA.
KestrinErrorCode kestrin_feedback_history_event_set_button(KestrinFeedbackHistoryEvent *event, uint64_t button,
                                                           uint8_t state) {
    for (const ButtonCode &c : kButtonCodes) {
        if (c.bit != button)
            continue;
        event->buf[0] = 0x80;
        if (c.digital) {
            event->buf[1] = (uint8_t)(c.code | (state ? 0x20 : 0));
            event->len = 2;
        } else {
            event->buf[1] = c.code;
            event->buf[2] = state;
            event->len = 3;
        }
        return KESTRIN_ERR_SUCCESS;
    }
    return KESTRIN_ERR_INVALID_DATA;
}

void kestrin_feedback_history_event_set_touchpad(KestrinFeedbackHistoryEvent *event, bool down, uint8_t pointer_id,
                                                 uint16_t x, uint16_t y) {
    // Both coordinates are 12-bit and share the middle byte. For x = 0x123 and y = 0x456, the
    // bytes are 12 34 56.
    x &= 0xfff;
    y &= 0xfff;
    event->buf[0] = down ? 0xd0 : 0xc0;
    event->buf[1] = pointer_id & 0x7f;
    event->buf[2] = (uint8_t)(x >> 4);
    event->buf[3] = (uint8_t)(((x & 0x0f) << 4) | (y >> 8));
    event->buf[4] = (uint8_t)(y & 0xff);
    event->len = 5;
}

KestrinErrorCode kestrin_feedback_history_buffer_init(KestrinFeedbackHistoryBuffer *buffer, size_t size) {
    buffer->events = (KestrinFeedbackHistoryEvent *)calloc(size, sizeof(KestrinFeedbackHistoryEvent));
    if (!buffer->events)
        return KESTRIN_ERR_MEMORY;
    buffer->size = size;
    buffer->begin = 0;
    buffer->len = 0;
    return KESTRIN_ERR_SUCCESS;
}

void kestrin_feedback_history_buffer_fini(KestrinFeedbackHistoryBuffer *buffer) {
    free(buffer->events);
    buffer->events = nullptr;
}

// begin steps backward, so the newest event lands at the lowest logical position. When the ring is
// full, the slot it lands on held the oldest event, which is overwritten.
void kestrin_feedback_history_buffer_push(KestrinFeedbackHistoryBuffer *buffer, KestrinFeedbackHistoryEvent *event) {
    buffer->begin = (buffer->begin + buffer->size - 1) % buffer->size;
    if (buffer->len < buffer->size)
        buffer->len++;
    buffer->events[buffer->begin] = *event;
}

// If an event would pass *buf_size, the function returns early. The bytes copied so far stay in
// buf, but *buf_size is not written.
KestrinErrorCode kestrin_feedback_history_buffer_format(KestrinFeedbackHistoryBuffer *buffer, uint8_t *buf,
                                                        size_t *buf_size) {
    size_t written = 0;
    for (size_t i = 0; i < buffer->len; i++) {
        const KestrinFeedbackHistoryEvent &event = buffer->events[(buffer->begin + i) % buffer->size];
        if (written + event.len > *buf_size)
            return KESTRIN_ERR_BUF_TOO_SMALL;
        memcpy(buf + written, event.buf, event.len);
        written += event.len;
    }
    *buf_size = written;
    return KESTRIN_ERR_SUCCESS;
}
