/*
 * Turns console Opus audio into 16-bit PCM through the two sink callbacks: the header callback
 * rebuilds the Opus decoder, sizes one PCM buffer from the header's channel count and frame size,
 * and reports the settings; the frame callback decodes each packet into that buffer and passes the
 * samples on. get_sink makes the decoder the sink's user pointer. Frames arriving before a usable
 * header, or after a refused one, are logged and dropped.
 */
#include "kestrin/opus_sink.h"

#include <opus/opus.h>

#include <climits>
#include <cstdlib>
#include <cstring>

void kestrin_opus_decoder_init(KestrinOpusDecoder *decoder, KestrinLog *log) {
    // Zeroing leaves no decoder, no buffer and null callbacks, so fini and the callbacks work
    // right after init.
    memset(decoder, 0, sizeof(*decoder));
    decoder->log = log;
}

void kestrin_opus_decoder_fini(KestrinOpusDecoder *decoder) {
    free(decoder->pcm_buf);
    decoder->pcm_buf = nullptr;
    decoder->pcm_buf_size = 0;
    if (decoder->opus_decoder) {
        opus_decoder_destroy(decoder->opus_decoder);
        decoder->opus_decoder = nullptr;
    }
}

void kestrin_opus_decoder_get_sink(KestrinOpusDecoder *decoder, KestrinAudioSink *sink) {
    sink->user = decoder;
    sink->header_cb = kestrin_opus_decoder_header_cb;
    sink->frame_cb = kestrin_opus_decoder_frame_cb;
}

void kestrin_opus_decoder_header_cb(const KestrinAudioHeader *header, void *user) {
    KestrinOpusDecoder *decoder = (KestrinOpusDecoder *)user;
    // Kept even when refused; a later frame is refused anyway because no decoder exists.
    decoder->audio_header = *header;
    // The old decoder goes first, so a refused header stops decoding until the next valid one.
    if (decoder->opus_decoder) {
        opus_decoder_destroy(decoder->opus_decoder);
        decoder->opus_decoder = nullptr;
    }

    // The header comes from the console: its sizes are checked before they size anything.
    if (header->channels < 1 || header->channels > KESTRIN_OPUS_MAX_CHANNELS || header->frame_size < 1 ||
        header->frame_size > KESTRIN_OPUS_MAX_FRAME_SIZE || header->rate > INT_MAX) {
        KESTRIN_LOGE(decoder->log, "KestrinOpusDecoder refused audio header: %u channels, frame size %u, rate %u",
                     (unsigned)header->channels, (unsigned)header->frame_size, (unsigned)header->rate);
        return;
    }

    int error = OPUS_OK;
    decoder->opus_decoder = opus_decoder_create((opus_int32)header->rate, header->channels, &error);
    if (error != OPUS_OK || !decoder->opus_decoder) {
        KESTRIN_LOGE(decoder->log, "KestrinOpusDecoder failed to initialize opus decoder: %s", opus_strerror(error));
        decoder->opus_decoder = nullptr;
        return;
    }
    KESTRIN_LOGI(decoder->log, "KestrinOpusDecoder initialized");

    // Bounded above: at most 2 x 5760 x 2 bytes.
    size_t pcm_size = (size_t)header->channels * header->frame_size * sizeof(int16_t);
    // Example: 2 channels and 960 samples need 2 x 960 x 2 = 3840 bytes; the buffer is reused when
    // that size is unchanged.
    if (!decoder->pcm_buf || decoder->pcm_buf_size != pcm_size) {
        int16_t *resized = (int16_t *)realloc(decoder->pcm_buf, pcm_size);
        // Without a buffer the decoder is dropped too, so frames are refused rather than decoded
        // into nothing.
        if (!resized) {
            free(decoder->pcm_buf);
            decoder->pcm_buf = nullptr;
            KESTRIN_LOGE(decoder->log, "KestrinOpusDecoder failed to alloc pcm buffer");
            opus_decoder_destroy(decoder->opus_decoder);
            decoder->opus_decoder = nullptr;
            decoder->pcm_buf_size = 0;
            return;
        }
        decoder->pcm_buf = resized;
        decoder->pcm_buf_size = pcm_size;
    }

    if (decoder->settings_cb)
        decoder->settings_cb(header->channels, header->rate, decoder->cb_user);
}

void kestrin_opus_decoder_frame_cb(const uint8_t *buf, size_t buf_size, void *user) {
    KestrinOpusDecoder *decoder = (KestrinOpusDecoder *)user;
    if (!decoder->opus_decoder) {
        KESTRIN_LOGE(decoder->log, "Received audio frame, but opus decoder is not initialized");
        return;
    }
    // An empty frame asks Opus to conceal a lost one.
    int r = opus_decode(decoder->opus_decoder, buf_size ? buf : nullptr, (opus_int32)(buf_size ? buf_size : 0),
                        decoder->pcm_buf, (int)decoder->audio_header.frame_size, 0);
    // opus_decode returns samples per channel, or a negative error; zero samples is treated as
    // failure too.
    if (r < 1) {
        KESTRIN_LOGE(decoder->log, "Decoding audio frame with opus failed: %s", opus_strerror(r));
        return;
    }
    // pcm_buf is reused by the next frame, so the receiver must copy the samples before returning.
    if (decoder->frame_cb)
        decoder->frame_cb(decoder->pcm_buf, (size_t)r, decoder->cb_user);
}
