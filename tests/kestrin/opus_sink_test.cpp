/*
 * Tests the Opus audio sink, where a header sets up a decoder and packets come out as PCM frames.
 * Capture records log lines, the channel count and rate from the settings callback, and each
 * decoded frame. Sink wires a KestrinOpusDecoder's callbacks to a Capture and exposes its sink; a
 * header must come before frames, because Frame sizes its copy from the channel count that
 * Settings stored. EncodeTone builds real packets with libopus, so the output can be compared with
 * a reference decoder fed the same stream.
 */
#include "kestrin/opus_sink.h"

#include <gtest/gtest.h>
#include <opus/opus.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

struct Capture {
    std::vector<std::string> lines;
    std::vector<std::vector<int16_t>> frames;
    uint32_t channels = 0, rate = 0;
    static void Log(uint32_t, const char *line, void *user) { ((Capture *)user)->lines.push_back(line); }
    static void Settings(uint32_t channels, uint32_t rate, void *user) {
        ((Capture *)user)->channels = channels;
        ((Capture *)user)->rate = rate;
    }
    static void Frame(int16_t *buf, size_t samples, void *user) {
        Capture *c = (Capture *)user;
        // samples counts per-channel samples, so the copy spans samples × channels interleaved
        // values.
        c->frames.emplace_back(buf, buf + samples * c->channels);
    }
    bool Logged(const std::string &needle) const {
        for (const std::string &l : lines)
            if (l.find(needle) != std::string::npos)
                return true;
        return false;
    }
};

struct Sink {
    Capture cap;
    KestrinLog log;
    KestrinOpusDecoder dec;
    KestrinAudioSink sink;
    Sink() {
        kestrin_log_init(&log, KESTRIN_LOG_ALL, Capture::Log, &cap);
        kestrin_opus_decoder_init(&dec, &log);
        dec.settings_cb = Capture::Settings;
        dec.frame_cb = Capture::Frame;
        dec.cb_user = &cap;
        kestrin_opus_decoder_get_sink(&dec, &sink);
    }
    ~Sink() { kestrin_opus_decoder_fini(&dec); }
    void Header(uint8_t channels, uint32_t rate, uint32_t frame_size) {
        KestrinAudioHeader h;
        kestrin_audio_header_set(&h, channels, 16, rate, frame_size);
        sink.header_cb(&h, sink.user);
    }
};

// CBR Opus frames of a stereo tone, 10 ms each at 48 kHz.
std::vector<std::vector<uint8_t>> EncodeTone(int frames) {
    int err = 0;
    OpusEncoder *enc = opus_encoder_create(48000, 2, OPUS_APPLICATION_AUDIO, &err);
    EXPECT_EQ(err, OPUS_OK);
    opus_encoder_ctl(enc, OPUS_SET_VBR(0));
    opus_encoder_ctl(enc, OPUS_SET_BITRATE(128000));
    std::vector<std::vector<uint8_t>> out;
    // 480 samples per channel is 10 ms at 48 kHz; left carries 440 Hz and right 660 Hz,
    // interleaved.
    std::vector<int16_t> pcm(480 * 2);
    for (int f = 0; f < frames; f++) {
        for (int i = 0; i < 480; i++) {
            double t = (f * 480 + i) / 48000.0;
            pcm[i * 2] = (int16_t)(8000 * std::sin(2 * M_PI * 440 * t));
            pcm[i * 2 + 1] = (int16_t)(8000 * std::sin(2 * M_PI * 660 * t));
        }
        // 1500 bytes caps the packet; opus_encode returns the length actually used, and resize
        // trims to it.
        std::vector<uint8_t> packet(1500);
        int n = opus_encode(enc, pcm.data(), 480, packet.data(), (opus_int32)packet.size());
        EXPECT_GT(n, 0);
        packet.resize(n);
        out.push_back(packet);
    }
    opus_encoder_destroy(enc);
    return out;
}

TEST(AudioHeader, WireLayoutRoundTrips) {
    KestrinAudioHeader h;
    kestrin_audio_header_set(&h, 1, 16, 48000, 480);
    uint8_t buf[KESTRIN_AUDIO_HEADER_SIZE];
    kestrin_audio_header_save(&h, buf);
    // Big-endian fields: channels 1, bits 0x10 = 16, rate 48000 = 0x0000bb80, frame_size 480 =
    // 0x000001e0, then a four-byte field that reads 1 although it was not passed in.
    const uint8_t expected[] = {0x01, 0x10, 0x00, 0x00, 0xbb, 0x80, 0x00, 0x00, 0x01, 0xe0, 0x00, 0x00, 0x00, 0x01};
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + 14), std::vector<uint8_t>(expected, expected + 14));
    KestrinAudioHeader back;
    kestrin_audio_header_load(&back, buf);
    EXPECT_EQ(back.channels, 1);
    EXPECT_EQ(back.bits, 16);
    EXPECT_EQ(back.rate, 48000u);
    EXPECT_EQ(back.frame_size, 480u);
    EXPECT_EQ(back.unknown, 1u);
}

TEST(OpusSink, DecodesExactlyWhatAReferenceDecoderMakes) {
    Sink s;
    s.Header(2, 48000, 480);
    EXPECT_EQ(s.cap.channels, 2u);
    EXPECT_EQ(s.cap.rate, 48000u);
    // Buffer bytes: 480 samples × 2 channels × 2 bytes per int16 = 1920.
    EXPECT_EQ(s.dec.pcm_buf_size, 1920u);

    auto packets = EncodeTone(20);
    int err = 0;
    OpusDecoder *ref = opus_decoder_create(48000, 2, &err);
    ASSERT_EQ(err, OPUS_OK);
    std::vector<std::vector<int16_t>> expected;
    for (size_t i = 0; i < packets.size(); i++) {
        std::vector<int16_t> pcm(480 * 2);
        // Packet 7 counts as lost on both sides: the reference decodes a null packet and the sink
        // gets null with length 0, so equal output means the sink conceals the loss the same way.
        bool lost = i == 7;
        int n = opus_decode(ref, lost ? nullptr : packets[i].data(), lost ? 0 : (opus_int32)packets[i].size(),
                            pcm.data(), 480, 0);
        ASSERT_EQ(n, 480);
        expected.push_back(pcm);
        if (lost)
            s.sink.frame_cb(nullptr, 0, s.sink.user);  // a lost frame is concealed, never a stall
        else
            s.sink.frame_cb(packets[i].data(), packets[i].size(), s.sink.user);
    }
    opus_decoder_destroy(ref);
    // Exact equality holds only if the sink decodes every frame in order with the same decoder
    // state as the reference.
    EXPECT_EQ(s.cap.frames, expected);
}

TEST(OpusSink, RefusesHeadersThatAskForAbsurdSizes) {
    struct Case {
        uint8_t channels;
        uint32_t rate;
        uint32_t frame_size;
    } cases[] = {
        {0, 48000, 480}, {3, 48000, 480}, {255, 48000, 480}, {2, 48000, 0},
        {2, 48000, 5761}, {2, 48000, 0xffffffffu}, {2, 0xffffffffu, 480}, {2, 44100, 480},
    };
    // Channel counts 0, 3 and 255, frame sizes 0, 5761 and 0xffffffff, and the rates 0xffffffff
    // and 44100 (not a libopus decoder rate) must each leave the decoder unset, send no settings,
    // and turn a later frame into a logged refusal.
    for (const Case &c : cases) {
        Sink s;
        s.Header(c.channels, c.rate, c.frame_size);
        EXPECT_EQ(s.dec.opus_decoder, nullptr) << (int)c.channels << " " << c.rate << " " << c.frame_size;
        EXPECT_EQ(s.cap.channels, 0u) << "no settings for a refused header";
        uint8_t junk[3] = {1, 2, 3};
        s.sink.frame_cb(junk, sizeof(junk), s.sink.user);
        EXPECT_TRUE(s.cap.frames.empty());
        EXPECT_TRUE(s.cap.Logged("Received audio frame, but opus decoder is not initialized"));
    }
}

TEST(OpusSink, NewHeaderReplacesDecoderAndBuffer) {
    Sink s;
    s.Header(2, 48000, 480);
    s.Header(1, 24000, 240);
    // After the second header: 1 channel × 240 samples × 2 bytes = 480.
    EXPECT_EQ(s.dec.pcm_buf_size, 480u);
    EXPECT_EQ(s.cap.channels, 1u);
    uint8_t garbage[4] = {0xff, 0xff, 0xff, 0xff};
    // All-0xff bytes are not a valid packet; getting the decode-failure message rather than the
    // uninitialized one shows that the replacement decoder exists.
    s.sink.frame_cb(garbage, sizeof(garbage), s.sink.user);
    EXPECT_TRUE(s.cap.Logged("Decoding audio frame with opus failed"));
}

}  // namespace
