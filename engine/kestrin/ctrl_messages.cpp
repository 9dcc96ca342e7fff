/*
 * Splits the ctrl channel's received bytes into framed messages and decodes a message's payload by
 * type, without acting on it. kestrin_ctrl_frame_next reads one frame header (a big-endian 32-bit
 * payload length, then a 16-bit type at offset 4) and reports whether the frame is complete,
 * incomplete or too big. kestrin_ctrl_message_read then fills a zeroed KestrinCtrlMessageRead with
 * state bytes, text bounds or a session id, plus a verdict that the caller judges. Each length is
 * checked against the bytes actually present before anything points into or copies from the
 * payload.
 */
#include "kestrin/ctrl_messages.h"

#include <cstring>

#include "kestrin/ctrl.h"
#include "kestrin/endian.h"

KestrinCtrlFrameStatus kestrin_ctrl_frame_next(const uint8_t *buf, size_t buf_size, KestrinCtrlFrame *frame) {
    memset(frame, 0, sizeof(*frame));
    if (buf_size < KESTRIN_CTRL_MESSAGE_HEADER_SIZE)
        return KESTRIN_CTRL_FRAME_INCOMPLETE;
    // 64-bit so that a size near 2^32 cannot wrap the frame length.
    uint64_t payload_size = kestrin_load_be32(buf);
    uint64_t frame_size = payload_size + KESTRIN_CTRL_MESSAGE_HEADER_SIZE;
    // The size limit is tested before completeness, so an oversized claim is refused at once
    // instead of waiting for bytes that will never be accepted. Example: length 500 gives frame
    // 508, accepted; length 505 gives 513, refused.
    if (frame_size >= KESTRIN_CTRL_MESSAGE_FRAME_MAX)
        return KESTRIN_CTRL_FRAME_TOO_BIG;
    if (buf_size < frame_size)
        return KESTRIN_CTRL_FRAME_INCOMPLETE;
    frame->type = kestrin_load_be16(buf + 4);
    frame->payload_size = (size_t)payload_size;
    frame->frame_size = (size_t)frame_size;
    return KESTRIN_CTRL_FRAME_COMPLETE;
}

// Keyboard messages carry a fixed header with a text length in it; the length is the console's
// claim and is checked against what actually arrived.
static void ctrl_read_text(const uint8_t *payload, size_t payload_size, size_t header_size, size_t length_offset,
                           KestrinCtrlMessageRead *out) {
    out->text_header_size = header_size;
    if (payload_size < header_size) {
        out->text_verdict = KESTRIN_CTRL_TEXT_SHORT_HEADER;
        return;
    }
    // The subtraction below cannot underflow because payload_size >= header_size was checked
    // above. A claimed length exactly equal to the remaining bytes is accepted.
    out->text_claimed_size = kestrin_load_be32(payload + length_offset);
    if (out->text_claimed_size > payload_size - header_size) {
        out->text_verdict = KESTRIN_CTRL_TEXT_BEYOND_PAYLOAD;
        return;
    }
    out->text_verdict = KESTRIN_CTRL_TEXT_OK;
    // The text is a pointer into the caller's payload with no copy and no terminator, so it is
    // valid only as long as that buffer.
    out->text = payload + header_size;
    out->text_size = out->text_claimed_size;
}

static void ctrl_read_session_id(const uint8_t *payload, size_t payload_size, KestrinCtrlMessageRead *out) {
    if (payload_size < 2) {
        out->session_id_verdict = KESTRIN_CTRL_SESSION_ID_EMPTY;
        return;
    }
    // The marker flag is recorded even when the id is later refused for its length or its
    // characters.
    out->session_id_marked = payload[0] == 0x4a;
    if (payload_size > KESTRIN_CTRL_SESSION_ID_SIZE_MAX) {
        out->session_id_verdict = KESTRIN_CTRL_SESSION_ID_TOO_LONG;
        return;
    }
    if (payload_size < KESTRIN_CTRL_SESSION_ID_SIZE_MIN) {
        out->session_id_verdict = KESTRIN_CTRL_SESSION_ID_TOO_SHORT;
        return;
    }
    // Byte 0 is the marker and is not checked; only the id characters after it must be ASCII
    // letters or digits.
    for (size_t i = 1; i < payload_size; i++) {
        uint8_t c = payload[i];
        bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alnum) {
            out->session_id_verdict = KESTRIN_CTRL_SESSION_ID_BAD_CHARACTERS;
            return;
        }
    }
    static_assert(KESTRIN_CTRL_SESSION_ID_SIZE_MAX <= sizeof(out->session_id), "a valid session id fits the record");
    // Example: a 9-byte payload yields an 8-character id, with the terminator written at index 8.
    memcpy(out->session_id, payload + 1, payload_size - 1);
    out->session_id[payload_size - 1] = '\0';
    out->session_id_verdict = KESTRIN_CTRL_SESSION_ID_OK;
}

void kestrin_ctrl_message_read(uint16_t type, const uint8_t *payload, size_t payload_size,
                               KestrinCtrlMessageRead *out) {
    // Zeroing first means a type outside the switch, or a payload too short for its type, yields
    // only the type, with has_state false and every verdict at its zero value.
    memset(out, 0, sizeof(*out));
    out->type = type;
    switch (type) {
    case KESTRIN_CTRL_MESSAGE_TYPE_DISPLAY_STATE:
    case KESTRIN_CTRL_MESSAGE_TYPE_LOGIN:
        // Without its state byte the message says nothing.
        if (payload_size >= 1) {
            out->has_state = true;
            out->state = payload[0];
        }
        break;
    case KESTRIN_CTRL_MESSAGE_TYPE_CANT_DISPLAY:
        // Without both bytes there is no state to act on.
        if (payload_size >= 2) {
            out->has_state = true;
            out->state = payload[0];
            out->cant_display_clears = payload[0] == 1 && payload[1] == 0xff;
        }
        break;
    case KESTRIN_CTRL_MESSAGE_TYPE_KEYBOARD_OPEN:
        ctrl_read_text(payload, payload_size, KESTRIN_CTRL_KEYBOARD_OPEN_HEADER_SIZE, 28, out);
        break;
    case KESTRIN_CTRL_MESSAGE_TYPE_KEYBOARD_TEXT_CHANGE:
        ctrl_read_text(payload, payload_size, KESTRIN_CTRL_KEYBOARD_TEXT_CHANGE_HEADER_SIZE, 8, out);
        break;
    case KESTRIN_CTRL_MESSAGE_TYPE_SESSION_ID:
        ctrl_read_session_id(payload, payload_size, out);
        break;
    default:
        break;
    }
}
