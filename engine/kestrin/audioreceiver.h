// Audio header, audio sinks and the receiver that turns audio and haptics AV packets into frames.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kestrin/error.h"
#include "kestrin/log.h"
#include "kestrin/packet_stats.h"
#include "kestrin/thread.h"

struct KestrinSession;
struct KestrinTakionAVPacket;

#define KESTRIN_AUDIO_HEADER_SIZE 14

struct KestrinAudioHeader {
    uint8_t channels;
    uint8_t bits;
    uint32_t rate;
    uint32_t frame_size;  // samples per channel
    uint32_t unknown;     // the console's value is kept; ours is always 1
};

typedef void (*KestrinAudioSinkHeader)(const KestrinAudioHeader *header, void *user);
typedef void (*KestrinAudioSinkFrame)(const uint8_t *buf, size_t buf_size, void *user);

// Either callback may be null. A frame of (null, 0) is a lost frame.
struct KestrinAudioSink {
    void *user;
    KestrinAudioSinkHeader header_cb;
    KestrinAudioSinkFrame frame_cb;
};

void kestrin_audio_header_set(KestrinAudioHeader *header, uint8_t channels, uint8_t bits, uint32_t rate,
                              uint32_t frame_size);
void kestrin_audio_header_load(KestrinAudioHeader *header, const uint8_t *buf);
void kestrin_audio_header_save(const KestrinAudioHeader *header, uint8_t *buf);

#define KESTRIN_AUDIO_RECEIVER_SLOTS 8
// Playback starts (and a gap is given up) only with this many frames buffered.
#define KESTRIN_AUDIO_RECEIVER_START_FRAMES 3

struct KestrinAudioFrameSlot {
    bool used;
    uint16_t index;
    uint8_t *buf;  // heap copy
    size_t size;
};

// One per stream kind: audio frames are put back in order through a small buffer; haptics frames
// pass at once, in order or not at all.
struct KestrinAudioReceiver {
    KestrinSession *session;
    KestrinLog *log;
    KestrinMutex mutex;
    uint16_t frame_index_prev;  // last delivered
    uint16_t frame_index_next;  // next expected
    bool frame_index_next_valid;
    bool started;
    bool start_phase;  // until a packet with an index above 0x8000 arrives
    KestrinPacketStats *packet_stats;  // the audio receiver has them, the haptics one none
    KestrinAudioFrameSlot slots[KESTRIN_AUDIO_RECEIVER_SLOTS];
    size_t slots_used;
};

KestrinErrorCode kestrin_audio_receiver_init(KestrinAudioReceiver *receiver, KestrinSession *session,
                                             KestrinPacketStats *packet_stats);
void kestrin_audio_receiver_fini(KestrinAudioReceiver *receiver);
void kestrin_audio_receiver_stream_info(KestrinAudioReceiver *receiver, const KestrinAudioHeader *header);
// The packet's payload is valid only during the call.
void kestrin_audio_receiver_av_packet(KestrinAudioReceiver *receiver, KestrinTakionAVPacket *packet);
