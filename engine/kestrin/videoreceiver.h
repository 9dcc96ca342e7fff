// The video receiver: turns the stream's video AV packets into whole coded frames for the session's
// video callback. It tracks the frame being assembled, reports frames that never arrived or could
// not be repaired as corrupt, asks for an IDR frame after a failed repair and holds P-frames back
// until it comes, and (H.265) points a P-frame whose reference is missing at an older frame.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kestrin/bitstream.h"
#include "kestrin/error.h"
#include "kestrin/frameprocessor.h"
#include "kestrin/log.h"
#include "kestrin/packet_stats.h"
#include "kestrin/streamconnection.h"
#include "kestrin/takion.h"
#include "kestrin/thread.h"

struct KestrinSession;

#define KESTRIN_VIDEO_RECEIVER_PROFILES_MAX 8
#define KESTRIN_VIDEO_RECEIVER_REFERENCE_FRAMES 16

struct KestrinVideoReceiver {
    KestrinSession *session;
    KestrinLog *log;
    KestrinVideoProfile profiles[KESTRIN_VIDEO_RECEIVER_PROFILES_MAX];
    size_t profiles_count;  // 0 until the stream info arrives
    int32_t profile_cur;    // -1 before the first packet
    // Frame indices are 16 bits wide; -1 means none yet.
    int32_t frame_index_cur;            // the frame being assembled
    int32_t frame_index_prev;           // the last frame finished one way or another
    int32_t frame_index_prev_complete;  // the last frame passed on; at first, the one before the first seen
    KestrinFrameProcessor frame_processor;
    KestrinPacketStats *packet_stats;  // may be null
    // Both only change under stats_mutex.
    uint32_t frames_lost;  // since the last frame that went to the video callback
    uint32_t frames_lost_total;
    // The frames most recently accepted by the video callback, newest first once full; -1 = free.
    int32_t reference_frames[KESTRIN_VIDEO_RECEIVER_REFERENCE_FRAMES];
    KestrinBitstream bitstream;
    KestrinMutex waiting_for_idr_mutex;
    bool waiting_for_idr;
    KestrinMutex stats_mutex;
};

// packet_stats: the stream connection's statistics, or null.
KestrinErrorCode kestrin_video_receiver_init(KestrinVideoReceiver *receiver, KestrinSession *session,
                                             KestrinPacketStats *packet_stats);
void kestrin_video_receiver_fini(KestrinVideoReceiver *receiver);

// Takes ownership of the count (at most 8) profiles' headers, unless profiles were set already:
// then nothing changes and the headers stay with the caller.
void kestrin_video_receiver_stream_info(KestrinVideoReceiver *receiver, KestrinVideoProfile *profiles, size_t count);

// One video AV packet, payload already decrypted. Runs on the Takion thread.
void kestrin_video_receiver_av_packet(KestrinVideoReceiver *receiver, KestrinTakionAVPacket *packet);

// Finishes the current frame: 0, or 1 (Unknown) when it was not completed.
KestrinErrorCode kestrin_video_receiver_flush_frame(KestrinVideoReceiver *receiver);

void kestrin_video_receiver_set_waiting_for_idr(KestrinVideoReceiver *receiver, bool waiting);
bool kestrin_video_receiver_is_waiting_for_idr(KestrinVideoReceiver *receiver);
uint32_t kestrin_video_receiver_frames_lost_total(KestrinVideoReceiver *receiver);

bool kestrin_video_receiver_has_reference_frame(const KestrinVideoReceiver *receiver, int32_t index);
void kestrin_video_receiver_add_reference_frame(KestrinVideoReceiver *receiver, int32_t index);
