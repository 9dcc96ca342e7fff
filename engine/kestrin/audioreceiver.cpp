#include "kestrin/audioreceiver.h"

static uint32_t load_u32_be(const uint8_t *p) {
    return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | (uint32_t)p[3];
}

static void save_u32_be(uint8_t *p, uint32_t v) {
    p[0] = (uint8_t)(v >> 24);
    p[1] = (uint8_t)(v >> 16);
    p[2] = (uint8_t)(v >> 8);
    p[3] = (uint8_t)v;
}

void kestrin_audio_header_set(KestrinAudioHeader *header, uint8_t channels, uint8_t bits, uint32_t rate,
                              uint32_t frame_size) {
    header->channels = channels;
    header->bits = bits;
    header->rate = rate;
    header->frame_size = frame_size;
    header->unknown = 1;
}

void kestrin_audio_header_load(KestrinAudioHeader *header, const uint8_t *buf) {
    header->channels = buf[0];
    header->bits = buf[1];
    header->rate = load_u32_be(buf + 2);
    header->frame_size = load_u32_be(buf + 6);
    header->unknown = load_u32_be(buf + 10);
}

void kestrin_audio_header_save(const KestrinAudioHeader *header, uint8_t *buf) {
    buf[0] = header->channels;
    buf[1] = header->bits;
    save_u32_be(buf + 2, header->rate);
    save_u32_be(buf + 6, header->frame_size);
    save_u32_be(buf + 10, header->unknown);
}
