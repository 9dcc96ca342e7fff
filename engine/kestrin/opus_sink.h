// The audio sink the engine installs: decodes each Opus frame to interleaved 16-bit PCM.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kestrin/audioreceiver.h"
#include "kestrin/log.h"

struct OpusDecoder;

typedef void (*KestrinOpusDecoderSettingsCb)(uint32_t channels, uint32_t rate, void *user);
typedef void (*KestrinOpusDecoderFrameCb)(int16_t *buf, size_t samples_count, void *user);

// The largest frame Opus codes is 120 ms; at 48 kHz that is 5760 samples per channel. A console
// header asking for more (or for a channel count Opus cannot decode) is refused before any buffer
// is sized from it.
#define KESTRIN_OPUS_MAX_FRAME_SIZE 5760
#define KESTRIN_OPUS_MAX_CHANNELS 2

struct KestrinOpusDecoder {
    KestrinLog *log;
    OpusDecoder *opus_decoder;
    KestrinAudioHeader audio_header;
    int16_t *pcm_buf;
    size_t pcm_buf_size;  // bytes
    KestrinOpusDecoderSettingsCb settings_cb;
    KestrinOpusDecoderFrameCb frame_cb;
    void *cb_user;
};

void kestrin_opus_decoder_init(KestrinOpusDecoder *decoder, KestrinLog *log);
void kestrin_opus_decoder_fini(KestrinOpusDecoder *decoder);
void kestrin_opus_decoder_get_sink(KestrinOpusDecoder *decoder, KestrinAudioSink *sink);
void kestrin_opus_decoder_header_cb(const KestrinAudioHeader *header, void *user);
void kestrin_opus_decoder_frame_cb(const uint8_t *buf, size_t buf_size, void *user);
