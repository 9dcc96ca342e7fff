/*
 * Turns raw stream-channel bytes into structured values. Protobuf messages go through nanopb.
 * Stream-info decoding hooks a callback onto each repeated resolution, and that callback hooks
 * another onto the resolution's video header, so profiles are filled during the single decode
 * pass. Their headers are heap buffers that kestrin_stream_info_free releases. The bang check and
 * the pad-info parser read already decoded or fixed-layout data and allocate nothing.
 */
#include "kestrin/stream_messages.h"

#include <pb_decode.h>

#include <cstdlib>
#include <cstring>

#include "kestrin/endian.h"

bool kestrin_stream_message_decode(const uint8_t *buf, size_t buf_size, TakionMessage *msg) {
    pb_istream_t stream = pb_istream_from_buffer(buf, buf_size);
    // On a decode error the function returns before terminating the reason; on success the reason
    // is terminated even when no disconnect payload was sent.
    if (!pb_decode(&stream, TakionMessage_fields, msg))
        return false;
    // nanopb keeps the reason terminated; the 256-byte field holds at most 255 bytes of text.
    msg->disconnect_payload.reason[sizeof(msg->disconnect_payload.reason) - 1] = '\0';
    return true;
}

// The checks run in a fixed order and the first refusal wins: a console that refuses both version
// and key yields VERSION_REFUSED. A key or signature that is present but has zero length counts as
// missing.
KestrinBangVerdict kestrin_stream_bang_verdict(const TakionBangPayload *bang) {
    if (!bang->version_accepted)
        return KESTRIN_BANG_VERSION_REFUSED;
    if (!bang->encrypted_key_accepted)
        return KESTRIN_BANG_KEY_REFUSED;
    if (!bang->has_ecdh_pub_key || bang->ecdh_pub_key.size == 0)
        return KESTRIN_BANG_NO_ECDH_PUB_KEY;
    if (!bang->has_ecdh_sig || bang->ecdh_sig.size == 0)
        return KESTRIN_BANG_NO_ECDH_SIG;
    return KESTRIN_BANG_OK;
}

struct ResolutionsDecode {
    KestrinLog *log;
    KestrinStreamInfoDecode *out;
};

struct VideoHeaderDecode {
    uint8_t *buf;
    size_t size;
};

static bool pb_decode_video_header_cb(pb_istream_t *stream, const pb_field_t *field, void **arg) {
    (void)field;
    VideoHeaderDecode *header = (VideoHeaderDecode *)*arg;
    // nanopb hands this callback a stream limited to the field's bytes, so bytes_left is the
    // header's length.
    size_t size = stream->bytes_left;
    // A repeated field keeps the last value, like any protobuf reader.
    free(header->buf);
    header->buf = nullptr;
    header->size = 0;
    // The padding lets bitstream readers look past the header's end without a bounds check.
    uint8_t *buf = (uint8_t *)calloc(1, size + KESTRIN_VIDEO_PROFILE_HEADER_PADDING);
    if (!buf)
        return false;
    if (!pb_read(stream, buf, size)) {
        free(buf);
        return false;
    }
    header->buf = buf;
    header->size = size;
    return true;
}

// Runs once per resolution entry. An entry without a header, or one past the profile limit, is
// logged and dropped while decoding goes on (true); only a protobuf error aborts the whole
// message.
static bool pb_decode_resolution_cb(pb_istream_t *stream, const pb_field_t *field, void **arg) {
    (void)field;
    ResolutionsDecode *decode = (ResolutionsDecode *)*arg;
    KestrinStreamInfoDecode *out = decode->out;
    VideoHeaderDecode header = {nullptr, 0};
    TakionResolution resolution;
    memset(&resolution, 0, sizeof(resolution));
    resolution.video_header.funcs.decode = pb_decode_video_header_cb;
    resolution.video_header.arg = &header;
    if (!pb_decode(stream, TakionResolution_fields, &resolution)) {
        free(header.buf);
        return false;
    }
    // An empty header still gets a non-null buffer of padding bytes from calloc, so the size test
    // is what rejects it.
    if (!header.buf || header.size == 0) {
        free(header.buf);
        KESTRIN_LOGE(decode->log, "Failed to decode video header");
        return true;
    }
    if (out->profiles_count >= KESTRIN_STREAM_CONNECTION_VIDEO_PROFILES_MAX) {
        free(header.buf);
        KESTRIN_LOGE(decode->log, "Received more resolutions than the maximum");
        return true;
    }
    KestrinVideoProfile *profile = &out->profiles[out->profiles_count++];
    profile->width = resolution.width;
    profile->height = resolution.height;
    profile->header_size = header.size;
    profile->header = header.buf;
    return true;
}

bool kestrin_stream_info_decode(KestrinLog *log, const uint8_t *buf, size_t buf_size, KestrinStreamInfoDecode *out) {
    // Zeroing first makes profiles_count start at 0, so a failed decode frees exactly the headers
    // gathered so far.
    memset(out, 0, sizeof(*out));
    ResolutionsDecode decode = {log, out};
    out->msg.stream_info_payload.resolution.funcs.decode = pb_decode_resolution_cb;
    out->msg.stream_info_payload.resolution.arg = &decode;
    bool ok = kestrin_stream_message_decode(buf, buf_size, &out->msg);
    // The callback's state lives on this stack only.
    out->msg.stream_info_payload.resolution.arg = nullptr;
    if (!ok)
        kestrin_stream_info_free(out);
    return ok;
}

void kestrin_stream_info_free(KestrinStreamInfoDecode *decode) {
    for (size_t i = 0; i < decode->profiles_count; i++)
        free(decode->profiles[i].header);
    decode->profiles_count = 0;
}

bool kestrin_pad_info_parse(const uint8_t *buf, size_t buf_size, KestrinPadInfo *out) {
    memset(out, 0, sizeof(*out));
    size_t base;  // offset of the player index; the short layout lacks the first 8 bytes
    // The long layout puts the player index at byte 8, the LEDs from byte 9, motion reset at 12,
    // haptic at 20 and trigger at 21. The short layout has them at 0, 1, 4, 12 and 13.
    if (buf_size == KESTRIN_PAD_INFO_SIZE_LONG) {
        base = 8;
        out->has_origin = true;
        out->feedback_seq_num = kestrin_load_be16(buf);
        out->stream_seconds = kestrin_load_be16(buf + 4);
    } else if (buf_size == KESTRIN_PAD_INFO_SIZE_SHORT) {
        base = 0;
    } else {
        return false;
    }
    out->player_index = buf[base];
    memcpy(out->led, buf + base + 1, sizeof(out->led));
    out->motion_reset = buf[base + 4] != 0;
    out->haptic_intensity = buf[base + 12];
    out->trigger_intensity = buf[base + 13];
    return true;
}
