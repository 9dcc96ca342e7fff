// The console's data messages on the stream connection, read from their bytes alone: BANG, the
// stream info with its video profiles, the other Takion messages, and pad info. The stream
// connection acts on what these return; nothing here touches a connection or a session.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kestrin/log.h"
#include "kestrin/streamconnection.h"
#include "kestrin/takion.pb.h"

// The whole Takion message; false when the bytes are no such message. msg must be zeroed; on
// success a disconnect's reason is terminated text.
bool kestrin_stream_message_decode(const uint8_t *buf, size_t buf_size, TakionMessage *msg);

// What a BANG payload says about the handshake, in the order the connection checks it.
enum KestrinBangVerdict {
    KESTRIN_BANG_OK = 0,
    KESTRIN_BANG_VERSION_REFUSED,
    KESTRIN_BANG_KEY_REFUSED,
    KESTRIN_BANG_NO_ECDH_PUB_KEY,
    KESTRIN_BANG_NO_ECDH_SIG,
};
KestrinBangVerdict kestrin_stream_bang_verdict(const TakionBangPayload *bang);

// A Takion message read with the stream info's repeated resolutions collected as video profiles:
// each profile's header is padded (KESTRIN_VIDEO_PROFILE_HEADER_PADDING) and owned by the record
// until kestrin_stream_info_free or until the caller takes the profiles (and sets profiles_count
// to 0). A resolution without a video header, or beyond the maximum, is logged and left out.
struct KestrinStreamInfoDecode {
    TakionMessage msg;
    KestrinVideoProfile profiles[KESTRIN_STREAM_CONNECTION_VIDEO_PROFILES_MAX];
    size_t profiles_count;
};
// False (nothing held) when the bytes are no Takion message; true for any Takion message, whose
// type the caller checks.
bool kestrin_stream_info_decode(KestrinLog *log, const uint8_t *buf, size_t buf_size, KestrinStreamInfoDecode *out);
void kestrin_stream_info_free(KestrinStreamInfoDecode *decode);

#define KESTRIN_PAD_INFO_SIZE_LONG 0x19
#define KESTRIN_PAD_INFO_SIZE_SHORT 0x11

// Pad info in its long layout (with the feedback sequence number and stream time in front) or its
// short one.
struct KestrinPadInfo {
    bool has_origin;  // the long layout: the two fields below are set
    uint16_t feedback_seq_num;
    uint16_t stream_seconds;
    uint8_t player_index;
    uint8_t led[3];
    bool motion_reset;
    uint32_t haptic_intensity;
    uint32_t trigger_intensity;
};
// False when the size is neither layout's.
bool kestrin_pad_info_parse(const uint8_t *buf, size_t buf_size, KestrinPadInfo *out);
