// The console's ctrl messages as they stand in the byte stream (frames) and, once decrypted, what
// each says. Read from their bytes alone; the ctrl channel acts on the result.
#pragma once

#include <cstddef>
#include <cstdint>

#define KESTRIN_CTRL_SESSION_ID_SIZE_MIN 25
#define KESTRIN_CTRL_SESSION_ID_SIZE_MAX 79
#define KESTRIN_CTRL_KEYBOARD_OPEN_HEADER_SIZE 32
#define KESTRIN_CTRL_KEYBOARD_TEXT_CHANGE_HEADER_SIZE 40

enum KestrinCtrlFrameStatus {
    KESTRIN_CTRL_FRAME_INCOMPLETE = 0,  // more bytes are needed
    KESTRIN_CTRL_FRAME_COMPLETE,
    KESTRIN_CTRL_FRAME_TOO_BIG,  // the console never sends such a frame; the stream is broken
};

struct KestrinCtrlFrame {
    uint16_t type;
    size_t payload_size;  // the payload follows the header
    size_t frame_size;    // header and payload
};

// The frame at the start of buf.
KestrinCtrlFrameStatus kestrin_ctrl_frame_next(const uint8_t *buf, size_t buf_size, KestrinCtrlFrame *frame);

enum KestrinCtrlTextVerdict {
    KESTRIN_CTRL_TEXT_OK = 0,
    KESTRIN_CTRL_TEXT_SHORT_HEADER,    // the payload ends inside the fixed header
    KESTRIN_CTRL_TEXT_BEYOND_PAYLOAD,  // the claimed text length runs past the payload
};

enum KestrinCtrlSessionIdVerdict {
    KESTRIN_CTRL_SESSION_ID_OK = 0,
    KESTRIN_CTRL_SESSION_ID_EMPTY,  // fewer than 2 bytes
    KESTRIN_CTRL_SESSION_ID_TOO_LONG,
    KESTRIN_CTRL_SESSION_ID_TOO_SHORT,
    KESTRIN_CTRL_SESSION_ID_BAD_CHARACTERS,
};

// What one decrypted message says; only the fields of its type are set.
struct KestrinCtrlMessageRead {
    uint16_t type;
    // Display state and login: the state byte. Can't-display: both bytes are there.
    bool has_state;
    uint8_t state;
    bool cant_display_clears;
    // Keyboard open and text change: the text lies inside the payload.
    KestrinCtrlTextVerdict text_verdict;
    size_t text_header_size;
    uint32_t text_claimed_size;
    const uint8_t *text;
    size_t text_size;
    // Session id: its first byte is the expected mark; the id is the rest, terminated.
    KestrinCtrlSessionIdVerdict session_id_verdict;
    bool session_id_marked;
    char session_id[KESTRIN_CTRL_SESSION_ID_SIZE_MAX];
};

void kestrin_ctrl_message_read(uint16_t type, const uint8_t *payload, size_t payload_size, KestrinCtrlMessageRead *out);
