/*
 * Builds complete video frames from Takion AV packets and hands them to the session's video
 * callback. kestrin_video_receiver_stream_info must supply the profiles first; each packet then
 * selects its profile by adaptive stream index, and a change of profile sends that profile's
 * header to the callback and the bitstream parser. Units go to the frame processor, and a frame is
 * flushed once enough units arrive, when its last unit arrives, or when a newer frame begins. A
 * flushed frame is checked against the IDR wait and the recent reference list, may be rewritten to
 * an older reference, and is then delivered. Frames between the last complete frame and the next
 * one are reported as corrupt.
 */
#include "kestrin/videoreceiver.h"

#include <cstdlib>
#include <cstring>

#include "kestrin/session.h"

namespace {

// Frame indices are 16-bit serial numbers; indices exactly 0x8000 apart are neither newer nor older.
bool frame_index_newer(uint16_t a, uint16_t b) {
    // The operands promote to int, so a - b cannot wrap. For example, a = 2 and b = 65534 give b -
    // a = 65532 > 0x8000, so 2 counts as newer after wrap-around. a = 0x8000 and b = 0 differ by
    // exactly 0x8000 and give false here and in frame_index_older.
    return (a > b && a - b < 0x8000) || (a < b && b - a > 0x8000);
}

bool frame_index_older(uint16_t a, uint16_t b) {
    return (a < b && b - a < 0x8000) || (a > b && a - b > 0x8000);
}

void add_frames_lost(KestrinVideoReceiver *receiver, uint32_t count) {
    // frames_lost counts losses since the last frame handed to the callback, which clears it
    // afterwards; frames_lost_total only grows.
    kestrin_mutex_lock(&receiver->stats_mutex);
    receiver->frames_lost += count;
    receiver->frames_lost_total += count;
    kestrin_mutex_unlock(&receiver->stats_mutex);
}

void report_corrupt_frames(KestrinVideoReceiver *receiver, uint16_t first, uint16_t last, bool log_failure) {
    KestrinErrorCode err =
        kestrin_stream_connection_report_corrupt_frames(&receiver->session->stream_connection, first, last);
    if (err != KESTRIN_ERR_SUCCESS && log_failure)
        KESTRIN_LOGW(receiver->log, "Error sending corrupt frame.");
}

// A failed repair: report everything since the last complete frame, ask for an IDR frame when the
// session wants that, and tell the session.
void fec_failed(KestrinVideoReceiver *receiver, uint16_t cur) {
    KestrinSession *session = receiver->session;
    uint16_t first = (uint16_t)(receiver->frame_index_prev_complete + 1);
    report_corrupt_frames(receiver, first, cur, false);

    if (session->enable_idr_on_fec_failure) {
        bool requested;
        // An IDR that was already requested is not requested again; the event still goes out,
        // marked as waiting.
        if (kestrin_video_receiver_is_waiting_for_idr(receiver)) {
            KESTRIN_LOGW(receiver->log, "Video FEC failure, already waiting for requested IDR");
            requested = true;
        } else {
            KestrinErrorCode err = kestrin_stream_connection_request_idr(&session->stream_connection);
            if (err != KESTRIN_ERR_SUCCESS) {
                KESTRIN_LOGW(receiver->log, "FEC failed and IDR request could not be sent: %s",
                             kestrin_error_string(err));
                requested = false;
            } else {
                kestrin_video_receiver_set_waiting_for_idr(receiver, true);
                KESTRIN_LOGI(receiver->log, "FEC failed, waiting for IDR frame");
                requested = true;
            }
        }
        KestrinEvent event;
        memset(&event, 0, sizeof(event));
        event.type = KESTRIN_EVENT_FEC_FAILURE;
        event.fec_failure.frame_index = cur;
        event.fec_failure.waiting_for_idr = requested;
        kestrin_session_send_event(session, &event);
    }

    // Counts first through cur modulo 65536. For example, prev_complete 65534 and cur 1 give first
    // 65535, and (1 - 65535) as uint16_t is 2. Adding one gives 3 frames: 65535, 0 and 1.
    add_frames_lost(receiver, (uint32_t)(uint16_t)(cur - first) + 1);
    // Setting frame_index_prev marks the frame done, so its late units are ignored.
    // frame_index_prev_complete is left alone, so the next frame's gap check reports this range
    // again.
    receiver->frame_index_prev = cur;
    KESTRIN_LOGW(receiver->log, "Failed to complete frame %d", (int)cur);
}

}  // namespace

KestrinErrorCode kestrin_video_receiver_init(KestrinVideoReceiver *receiver, KestrinSession *session,
                                             KestrinPacketStats *packet_stats) {
    receiver->session = session;
    receiver->log = session->log;
    memset(receiver->profiles, 0, sizeof(receiver->profiles));
    receiver->profiles_count = 0;
    // -1 means no profile or frame seen yet; frame_index_cur and frame_index_prev are signed for
    // the same reason.
    receiver->profile_cur = -1;
    receiver->frame_index_cur = -1;
    receiver->frame_index_prev = -1;
    // The first packet overwrites this with the index just before its own frame.
    receiver->frame_index_prev_complete = 0;
    receiver->packet_stats = packet_stats;
    receiver->frames_lost = 0;
    receiver->frames_lost_total = 0;
    // -1 marks an empty slot. Callers pass indices of 0 to 65535, so no frame matches an empty
    // slot.
    for (int32_t &entry : receiver->reference_frames)
        entry = -1;
    kestrin_bitstream_init(&receiver->bitstream, receiver->log,
                           session->video_profile.codec == KESTRIN_CODEC_H264 ? KESTRIN_BITSTREAM_CODEC_H264
                                                                              : KESTRIN_BITSTREAM_CODEC_H265);
    receiver->waiting_for_idr = false;

    kestrin_frame_processor_init(&receiver->frame_processor, receiver->log);
    // The labels undo the set-up in reverse order, so each failure releases only what was already
    // set up.
    KestrinErrorCode err = kestrin_mutex_init(&receiver->waiting_for_idr_mutex);
    if (err != KESTRIN_ERR_SUCCESS)
        goto error_frame_processor;
    err = kestrin_mutex_init(&receiver->stats_mutex);
    if (err != KESTRIN_ERR_SUCCESS)
        goto error_idr_mutex;
    return KESTRIN_ERR_SUCCESS;

error_idr_mutex:
    kestrin_mutex_fini(&receiver->waiting_for_idr_mutex);
error_frame_processor:
    kestrin_frame_processor_fini(&receiver->frame_processor);
    return err;
}

void kestrin_video_receiver_fini(KestrinVideoReceiver *receiver) {
    // The headers were taken over in stream_info and are freed here. The count is zeroed so that
    // no header is freed twice.
    for (size_t i = 0; i < receiver->profiles_count; i++) {
        free(receiver->profiles[i].header);
        receiver->profiles[i].header = nullptr;
    }
    receiver->profiles_count = 0;
    kestrin_mutex_fini(&receiver->stats_mutex);
    kestrin_mutex_fini(&receiver->waiting_for_idr_mutex);
    kestrin_frame_processor_fini(&receiver->frame_processor);
}

void kestrin_video_receiver_stream_info(KestrinVideoReceiver *receiver, KestrinVideoProfile *profiles, size_t count) {
    // The headers are ours from here on in every case, so a refused stream info is released here
    // and the caller never has to tell the two outcomes apart.
    if (receiver->profiles_count) {
        KESTRIN_LOGE(receiver->log, "Video Receiver profiles already set");
        for (size_t i = 0; i < count; i++)
            free(profiles[i].header);
        return;
    }
    if (count > KESTRIN_VIDEO_RECEIVER_PROFILES_MAX) {
        KESTRIN_LOGE(receiver->log, "Video Receiver got %zu profiles, at most %d are supported", count,
                     KESTRIN_VIDEO_RECEIVER_PROFILES_MAX);
        for (size_t i = 0; i < count; i++)
            free(profiles[i].header);
        return;
    }
    // This is a shallow copy: the header pointers move into the receiver, which frees them in
    // fini, and the caller's array is not kept.
    memcpy(receiver->profiles, profiles, count * sizeof(KestrinVideoProfile));
    receiver->profiles_count = count;
    KESTRIN_LOGI(receiver->log, "Video Profiles:");
    for (size_t i = 0; i < count; i++)
        KESTRIN_LOGI(receiver->log, "  %zu: %ux%u", i, receiver->profiles[i].width, receiver->profiles[i].height);
}

void kestrin_video_receiver_av_packet(KestrinVideoReceiver *receiver, KestrinTakionAVPacket *packet) {
    KestrinSession *session = receiver->session;
    uint16_t idx = packet->frame_index;

    if (receiver->frame_index_cur >= 0 && frame_index_older(idx, (uint16_t)receiver->frame_index_cur)) {
        KESTRIN_LOGW(receiver->log, "Video Receiver received old frame packet");
        return;
    }

    // Before stream info arrives, profiles_count is 0, so every packet fails the bounds check
    // below and is dropped.
    if (receiver->profile_cur < 0 || receiver->profile_cur != (int32_t)packet->adaptive_stream_index) {
        if (packet->adaptive_stream_index >= receiver->profiles_count) {
            KESTRIN_LOGE(receiver->log, "Packet has invalid adaptive stream index %u >= %u",
                         (unsigned)packet->adaptive_stream_index, (unsigned)receiver->profiles_count);
            return;
        }
        receiver->profile_cur = packet->adaptive_stream_index;
        KestrinVideoProfile *profile = &receiver->profiles[receiver->profile_cur];
        KESTRIN_LOGI(receiver->log, "Switched to profile %d, resolution: %ux%u", receiver->profile_cur, profile->width,
                     profile->height);
        // The decoder needs the parameter sets before the profile's first frame.
        if (session->video_sample_cb)
            session->video_sample_cb(profile->header, profile->header_size, 0, false, session->video_sample_cb_user);
        // A header that fails to parse is only logged, and the packet is still processed.
        if (!kestrin_bitstream_header(&receiver->bitstream, profile->header, profile->header_size))
            KESTRIN_LOGW(receiver->log, "Failed to parse video header");
    }

    if (receiver->frame_index_cur < 0 || frame_index_newer(idx, (uint16_t)receiver->frame_index_cur)) {
        if (receiver->packet_stats)
            kestrin_frame_processor_report_packet_stats(&receiver->frame_processor, receiver->packet_stats);

        // A prev that differs from cur means the current frame was never finished. It gets one
        // last flush with whatever units arrived before the newer frame replaces it.
        if (receiver->frame_index_cur >= 0 && receiver->frame_index_prev != receiver->frame_index_cur) {
            if (kestrin_video_receiver_flush_frame(receiver) != KESTRIN_ERR_SUCCESS)
                KESTRIN_LOGW(receiver->log, "Video receiver could not flush frame.");
        }

        // The console may start its count anywhere: the frame before the first one seen counts as
        // complete, so nothing the console never sent is reported as missing.
        if (receiver->frame_index_cur < 0)
            receiver->frame_index_prev_complete = (uint16_t)(idx - 1);

        // Every frame since the last complete one that did not reach the decoder is reported,
        // whatever became of it.
        uint16_t expected = (uint16_t)(receiver->frame_index_prev_complete + 1);
        // For example, prev_complete 10 and idx 14 give expected 11 and report frames 11 to 13,
        // while idx 11 reports nothing. A frame whose flush failed is still past prev_complete and
        // is included.
        if (idx != expected && frame_index_newer(idx, expected)) {
            KESTRIN_LOGW(receiver->log, "Detected missing or corrupt frame(s) from %d to %d", (int)expected, (int)idx);
            report_corrupt_frames(receiver, expected, (uint16_t)(idx - 1), true);
        }

        receiver->frame_index_cur = idx;
        if (kestrin_frame_processor_alloc_frame(&receiver->frame_processor, packet) != KESTRIN_ERR_SUCCESS)
            KESTRIN_LOGW(receiver->log, "Video receiver could not allocate frame for packet.");
    }

    if (kestrin_frame_processor_put_unit(&receiver->frame_processor, packet) != KESTRIN_ERR_SUCCESS)
        KESTRIN_LOGW(receiver->log, "Video receiver could not put unit.");

    // Late units of a finished frame are stored but never used.
    if (receiver->frame_index_cur == receiver->frame_index_prev)
        return;

    const KestrinFrameProcessor *fp = &receiver->frame_processor;
    // Flushing begins once source and FEC units together reach the expected number of source
    // units, or when the unit with the last index arrives. For example, with 10 source units
    // expected, 8 source and 2 FEC units trigger a flush, and so does unit 11 of 12.
    if (fp->units_source_received + fp->units_fec_received >= fp->units_source_expected ||
        (uint32_t)packet->unit_index + 1 == packet->units_in_frame_total) {
        if (kestrin_video_receiver_flush_frame(receiver) != KESTRIN_ERR_SUCCESS)
            KESTRIN_LOGW(receiver->log, "Video receiver could not flush frame.");
    }
}

KestrinErrorCode kestrin_video_receiver_flush_frame(KestrinVideoReceiver *receiver) {
    KestrinSession *session = receiver->session;
    uint16_t cur = (uint16_t)receiver->frame_index_cur;

    uint8_t *frame = nullptr;
    size_t frame_size = 0;
    KestrinFrameProcessorFlushResult result =
        kestrin_frame_processor_flush(&receiver->frame_processor, &frame, &frame_size);

    if (result == KESTRIN_FRAME_PROCESSOR_FLUSH_RESULT_FAILED) {
        // frame_index_prev stays, so the frame's next packet may try again.
        KESTRIN_LOGW(receiver->log, "Failed to complete frame %d", (int)cur);
        return KESTRIN_ERR_UNKNOWN;
    }
    if (result == KESTRIN_FRAME_PROCESSOR_FLUSH_RESULT_FEC_FAILED) {
        fec_failed(receiver, cur);
        return KESTRIN_ERR_UNKNOWN;
    }

    bool recovered = false;
    KestrinBitstreamSlice slice;
    memset(&slice, 0, sizeof(slice));
    // If the slice cannot be parsed, the frame skips the IDR and reference checks and goes
    // straight to the callback.
    slice.reference_frame = KESTRIN_BITSTREAM_NO_REFERENCE;
    if (kestrin_bitstream_slice(&receiver->bitstream, frame, frame_size, &slice)) {
        if (kestrin_video_receiver_is_waiting_for_idr(receiver)) {
            if (slice.slice_type != KESTRIN_BITSTREAM_SLICE_I) {
                KESTRIN_LOGV(receiver->log, "Skipping P-frame %d while waiting for IDR", (int)cur);
                receiver->frame_index_prev = cur;
                return KESTRIN_ERR_SUCCESS;
            }
            kestrin_video_receiver_set_waiting_for_idr(receiver, false);
            KESTRIN_LOGI(receiver->log, "Received IDR frame, resuming decode");
        }

        if (slice.slice_type == KESTRIN_BITSTREAM_SLICE_P && slice.reference_frame != KESTRIN_BITSTREAM_NO_REFERENCE) {
            // reference_frame counts back from the frame just before this one: cur 100 with
            // reference_frame 2 refers to 97.
            uint16_t ref = (uint16_t)(cur - slice.reference_frame - 1);
            if (!kestrin_video_receiver_has_reference_frame(receiver, ref)) {
                // i is the new distance back. For example, cur 100 with reference_frame 0 and
                // frame 99 missing checks 98 first, at i = 1. Only the first candidate found in
                // the list is tried, and the loop stops there whether or not the rewrite succeeds.
                for (uint32_t i = slice.reference_frame + 1; i < KESTRIN_VIDEO_RECEIVER_REFERENCE_FRAMES; i++) {
                    uint16_t candidate = (uint16_t)(cur - i - 1);
                    if (!kestrin_video_receiver_has_reference_frame(receiver, candidate))
                        continue;
                    // The rewrite may add emulation-prevention bytes; the frame buffer has room
                    // for that behind every assembled frame.
                    if (kestrin_bitstream_slice_set_reference_frame(&receiver->bitstream, frame, &frame_size,
                                                                    receiver->frame_processor.frame_buf_size, i)) {
                        KESTRIN_LOGW(receiver->log, "Missing reference frame %d for decoding frame %d -> changed to %d",
                                     (int)ref, (int)cur, (int)candidate);
                        recovered = true;
                    }
                    break;
                }
                // With no usable reference, the frame is dropped and counted as lost.
                // frame_index_prev_complete stays put, so the gap check also reports the frame
                // later.
                if (!recovered) {
                    add_frames_lost(receiver, 1);
                    KESTRIN_LOGW(receiver->log, "Missing reference frame %d for decoding frame %d", (int)ref,
                                 (int)cur);
                    receiver->frame_index_prev = cur;
                    return KESTRIN_ERR_SUCCESS;
                }
            }
        }
    }

    if (session->video_sample_cb) {
        // The count is read under the lock, but the callback runs without it. The count is cleared
        // afterwards whatever the callback returns.
        kestrin_mutex_lock(&receiver->stats_mutex);
        uint32_t frames_lost = receiver->frames_lost;
        kestrin_mutex_unlock(&receiver->stats_mutex);
        bool taken = session->video_sample_cb(frame, frame_size, frames_lost, recovered, session->video_sample_cb_user);
        kestrin_mutex_lock(&receiver->stats_mutex);
        receiver->frames_lost = 0;
        kestrin_mutex_unlock(&receiver->stats_mutex);
        if (!taken) {
            // Not a reference; the next frame's gap check reports it as corrupt.
            KESTRIN_LOGW(receiver->log, "Video callback did not process frame successfully.");
            receiver->frame_index_prev = cur;
            return KESTRIN_ERR_SUCCESS;
        }
        // Only frames the callback accepted become references. Without a callback nothing is
        // added, but the frame still counts as complete.
        kestrin_video_receiver_add_reference_frame(receiver, cur);
        KESTRIN_LOGV(receiver->log, "Added reference %c frame %d",
                     slice.slice_type == KESTRIN_BITSTREAM_SLICE_I ? 'I' : 'P', (int)cur);
    }

    receiver->frame_index_prev = cur;
    receiver->frame_index_prev_complete = cur;
    return KESTRIN_ERR_SUCCESS;
}

void kestrin_video_receiver_set_waiting_for_idr(KestrinVideoReceiver *receiver, bool waiting) {
    kestrin_mutex_lock(&receiver->waiting_for_idr_mutex);
    receiver->waiting_for_idr = waiting;
    kestrin_mutex_unlock(&receiver->waiting_for_idr_mutex);
}

bool kestrin_video_receiver_is_waiting_for_idr(KestrinVideoReceiver *receiver) {
    kestrin_mutex_lock(&receiver->waiting_for_idr_mutex);
    bool waiting = receiver->waiting_for_idr;
    kestrin_mutex_unlock(&receiver->waiting_for_idr_mutex);
    return waiting;
}

uint32_t kestrin_video_receiver_frames_lost_total(KestrinVideoReceiver *receiver) {
    kestrin_mutex_lock(&receiver->stats_mutex);
    uint32_t total = receiver->frames_lost_total;
    kestrin_mutex_unlock(&receiver->stats_mutex);
    return total;
}

bool kestrin_video_receiver_has_reference_frame(const KestrinVideoReceiver *receiver, int32_t index) {
    for (int32_t entry : receiver->reference_frames) {
        if (entry == index)
            return true;
    }
    return false;
}

void kestrin_video_receiver_add_reference_frame(KestrinVideoReceiver *receiver, int32_t index) {
    // Until slot 0 fills, each new index goes into the last free slot, counting from the end.
    // After that, each new index shifts the list right and drops the last entry. With three slots,
    // adding 5 gives [-1,-1,5], then 6 gives [-1,6,5], 7 gives [7,6,5] and 8 gives [8,7,6].
    // Earlier slots always hold newer frames.
    int32_t *refs = receiver->reference_frames;
    if (refs[0] != -1) {
        memmove(refs + 1, refs, (KESTRIN_VIDEO_RECEIVER_REFERENCE_FRAMES - 1) * sizeof(int32_t));
        refs[0] = index;
        return;
    }
    for (int i = KESTRIN_VIDEO_RECEIVER_REFERENCE_FRAMES - 1; i >= 0; i--) {
        if (refs[i] == -1) {
            refs[i] = index;
            return;
        }
    }
}
