// Audio header, audio sinks and the receiver that turns audio and haptics AV packets into frames.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kestrin/error.h"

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
