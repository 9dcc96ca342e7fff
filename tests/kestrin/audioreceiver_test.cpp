/*
 * Builds a Receiver fixture that hooks a session's audio and haptics sinks to callbacks, then
 * drives two audio receivers with hand-made Takion AV packets. Packet writes a frame tag into the
 * first two bytes of every unit, redundancy units included, so each callback records which frame a
 * played unit came from. Lost audio frames arrive as a null buffer and are logged as -1, which
 * lets each test compare the whole playback order as a vector. Audio tests call StreamInfo before
 * sending packets, and the haptics test sends none. The tests cover redundancy recovery, the start
 * phase, the three-frame hold-back, gap concealment, index wraparound, haptics ordering, malformed
 * packets and statistics.
 */
#include "kestrin/audioreceiver.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "kestrin/session.h"
#include "kestrin/takion.h"

namespace {

// OnAudio and OnHaptics expect every delivered unit to have this size. Packet also stores it in
// the high byte of units_in_frame_fec (80 << 8 = 20480, which fits in 16 bits).
constexpr size_t kUnit = 80;

// Records what the receiver hands to the session's sinks. A lost audio frame is recorded as -1.
struct Receiver {
    std::unique_ptr<KestrinSession> session = std::make_unique<KestrinSession>();
    KestrinLog log;
    KestrinPacketStats stats;
    // Only the audio receiver gets the statistics object, because haptics is initialised with
    // nullptr. That is why the statistics test sees only audio packets.
    KestrinAudioReceiver audio, haptics;
    std::vector<int> audio_frames;
    std::vector<int> haptics_frames;
    int headers = 0;

    Receiver() {
        kestrin_log_init(&log, KESTRIN_LOG_ERROR | KESTRIN_LOG_WARNING, nullptr, nullptr);
        session->log = &log;
        // Audio gets a header callback and haptics gets nullptr, so only the audio side can bump
        // headers.
        session->audio_sink = {this, OnHeader, OnAudio};
        session->haptics_sink = {this, nullptr, OnHaptics};
        EXPECT_EQ(kestrin_packet_stats_init(&stats), KESTRIN_ERR_SUCCESS);
        EXPECT_EQ(kestrin_audio_receiver_init(&audio, session.get(), &stats), KESTRIN_ERR_SUCCESS);
        EXPECT_EQ(kestrin_audio_receiver_init(&haptics, session.get(), nullptr), KESTRIN_ERR_SUCCESS);
    }
    ~Receiver() {
        kestrin_audio_receiver_fini(&audio);
        kestrin_audio_receiver_fini(&haptics);
        kestrin_packet_stats_fini(&stats);
    }
    // Counts delivered stream headers. After one StreamInfo call the redundancy test expects
    // exactly one.
    static void OnHeader(const KestrinAudioHeader *, void *user) { ((Receiver *)user)->headers++; }
    // Each unit's first two bytes carry the frame index it was made for.
    static int Tag(const uint8_t *buf) { return buf[0] << 8 | buf[1]; }
    static void OnAudio(const uint8_t *buf, size_t size, void *user) {
        Receiver *r = (Receiver *)user;
        // A null buffer with size 0 is how a concealed or lost frame reaches the sink, and the
        // fixture records it as -1.
        if (!buf) {
            EXPECT_EQ(size, 0u);
            r->audio_frames.push_back(-1);
            return;
        }
        EXPECT_EQ(size, kUnit);
        r->audio_frames.push_back(Tag(buf));
    }
    // There is no null branch here. The haptics test expects only real frames, never loss markers.
    static void OnHaptics(const uint8_t *buf, size_t size, void *user) {
        EXPECT_EQ(size, kUnit);
        ((Receiver *)user)->haptics_frames.push_back(Tag(buf));
    }
    // Feeds the audio receiver a stream header built from fixed parameters, and the receiver
    // passes it to OnHeader.
    void StreamInfo() {
        KestrinAudioHeader h;
        kestrin_audio_header_set(&h, 2, 16, 48000, 480);
        kestrin_audio_receiver_stream_info(&audio, &h);
    }
    // A packet for frame `index` with `fec` redundancy units repeating the frames before it.
    void Packet(uint16_t index, size_t fec = 0, bool is_haptics = false, uint8_t codec = 5) {
        // Unit 0 carries the frame itself and units 1..fec carry the frames before it, oldest
        // first. For example, Packet(10, 2) gives total 3 with tags 10, then 10+1-3=8, then 9.
        size_t total = 1 + fec;
        std::vector<uint8_t> data(total * kUnit);
        for (size_t i = 0; i < total; i++) {
            // The subtraction is done in size_t and then cut to uint16_t, so it wraps. For
            // Packet(1, 2) the redundancy tags become 65535 and 0.
            uint16_t tag = i == 0 ? index : (uint16_t)(index + i - total);
            data[i * kUnit] = (uint8_t)(tag >> 8);
            data[i * kUnit + 1] = (uint8_t)tag;
        }
        KestrinTakionAVPacket p{};
        p.frame_index = index;
        p.is_haptics = is_haptics;
        p.codec = codec;
        p.units_in_frame_total = (uint16_t)total;
        // Packs three fields: 1 in the low bits, the redundancy count in bits 4 to 7, and the unit
        // size from bit 8 up. Packet(10, 2) gives 1 | 32 | 20480 = 20513, and a fec above 15 would
        // spill into the size bits.
        p.units_in_frame_fec = (uint16_t)(1 | (fec << 4) | (kUnit << 8));
        p.data = data.data();
        p.data_size = data.size();
        // is_haptics also picks which receiver gets the packet, so haptics packets never reach the
        // audio receiver.
        kestrin_audio_receiver_av_packet(is_haptics ? &haptics : &audio, &p);
    }
};

// The first packet's two redundancy units recover 8 and 9, and they play before 10. The next
// packet repeats 10 and 11, and only 11 is new.
TEST(AudioReceiver, RedundancyRebuildsFramesThatNeverArrived) {
    Receiver r;
    r.StreamInfo();
    EXPECT_EQ(r.headers, 1);
    r.Packet(10, 2);
    EXPECT_EQ(r.audio_frames, (std::vector<int>{8, 9, 10}));
    r.Packet(12, 2);  // 11 comes from redundancy, 10 is not played twice
    EXPECT_EQ(r.audio_frames, (std::vector<int>{8, 9, 10, 11, 12}));
}

// After the cast these redundancy tags are 65535 and 0. The expected output shows that a fresh
// stream drops both instead of playing them.
TEST(AudioReceiver, StartPhaseSkipsRedundancyBeforeFrameOne) {
    Receiver r;
    r.StreamInfo();
    r.Packet(1, 2);  // redundancy would be frames 0 and -1
    r.Packet(2);
    r.Packet(3);
    EXPECT_EQ(r.audio_frames, (std::vector<int>{1, 2, 3}));
}

// Nothing plays until three frames are buffered. At that point they come out sorted by index, even
// though 21 arrived before 20.
TEST(AudioReceiver, HoldsBackThreeFramesThenPlaysInOrder) {
    Receiver r;
    r.StreamInfo();
    r.Packet(21);
    r.Packet(20);
    EXPECT_TRUE(r.audio_frames.empty());
    r.Packet(22);
    EXPECT_EQ(r.audio_frames, (std::vector<int>{20, 21, 22}));
}

// Frames 27 to 29 fill the three-frame buffer and play. Frame 31 then forces the missing 30 to be
// concealed as -1, so a later 30 has no place left.
TEST(AudioReceiver, GapIsConcealedNeverStallsAndLateFrameIsDropped) {
    Receiver r;
    r.StreamInfo();
    for (uint16_t i = 27; i <= 29; i++)
        r.Packet(i);
    ASSERT_EQ(r.audio_frames, (std::vector<int>{27, 28, 29}));
    r.Packet(31);  // 30 missing, fewer than 3 buffered: given up
    EXPECT_EQ(r.audio_frames, (std::vector<int>{27, 28, 29, -1, 31}));
    r.Packet(30);
    EXPECT_EQ(r.audio_frames.size(), 5u) << "frame 30 is too late";
    // A longer gap: sound keeps flowing once the buffer runs ahead.
    for (uint16_t i = 40; i <= 42; i++)
        r.Packet(i);
    EXPECT_EQ(r.audio_frames.back(), 42);
    // 5 earlier entries, plus 8 for the missing frames 32 to 39, plus 40, 41 and 42.
    EXPECT_EQ(r.audio_frames.size(), 5u + 8 + 3);
}

// Ten packets run from 65530 through 65535 and then 0 to 3. The first packet's single redundancy
// unit adds 65529, giving 11 entries with no gap at the wrap.
TEST(AudioReceiver, IndexesWrapAround) {
    Receiver r;
    r.StreamInfo();
    for (uint32_t i = 65530; i <= 65539; i++)
        r.Packet((uint16_t)i, 1);
    std::vector<int> expected;
    for (uint32_t i = 65529; i <= 65539; i++)
        expected.push_back((int)(uint16_t)i);
    EXPECT_EQ(r.audio_frames, expected);
}

// No StreamInfo call is made here: haptics frames are passed on as they arrive, and any frame that
// is not ahead of the last delivered one is dropped.
TEST(AudioReceiver, HapticsPassAtOnceInOrderOnly) {
    Receiver r;
    r.Packet(1, 0, true);
    r.Packet(3, 0, true);
    r.Packet(2, 0, true);                    // behind the last delivered
    // 3 + 32768 is exactly half of the 16-bit index space away from 3, so it counts as neither
    // ahead nor behind.
    r.Packet((uint16_t)(3 + 32768), 0, true);  // half the index space ahead: neither way
    EXPECT_EQ(r.haptics_frames, (std::vector<int>{1, 3}));
    EXPECT_TRUE(r.audio_frames.empty());
}

TEST(AudioReceiver, MalformedPacketsAreDroppedWhole) {
    Receiver r;
    r.StreamInfo();
    // Packet builds an otherwise well-formed packet, so only the codec value is wrong here.
    r.Packet(5, 0, false, 3);  // not Opus
    KestrinTakionAVPacket p{};
    p.codec = 5;
    p.frame_index = 5;
    uint8_t data[kUnit * 2] = {};
    p.data = data;
    p.data_size = 0;  // empty
    kestrin_audio_receiver_av_packet(&r.audio, &p);
    p.data_size = sizeof(data);
    p.units_in_frame_total = 3;  // 1 + 1 != 3
    // The fec field declares one redundancy unit, so a total of 2 units is implied, and that
    // contradicts the total of 3.
    p.units_in_frame_fec = (uint16_t)(1 | (1 << 4) | (kUnit << 8));
    kestrin_audio_receiver_av_packet(&r.audio, &p);
    p.units_in_frame_total = 2;
    // Two units of 80 bytes need 160 bytes, but only 159 are given.
    p.data_size = sizeof(data) - 1;  // size mismatch
    kestrin_audio_receiver_av_packet(&r.audio, &p);
    // None of the four packets took a buffer slot, so nothing can play later either.
    EXPECT_EQ(r.audio.slots_used, 0u);
    EXPECT_TRUE(r.audio_frames.empty());
}

// Frame 4 is skipped, so 4 packets count as received and the hole counts as 1 lost.
TEST(AudioReceiver, CountsAudioPacketsInTheStatistics) {
    Receiver r;
    r.StreamInfo();
    for (uint16_t i : {1, 2, 3, 5})
        r.Packet(i);
    uint64_t received = 0, lost = 0;
    kestrin_packet_stats_get(&r.stats, false, &received, &lost);
    EXPECT_EQ(received, 4u);
    EXPECT_EQ(lost, 1u);
}

}  // namespace
