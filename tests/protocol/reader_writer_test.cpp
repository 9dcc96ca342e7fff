// The message encodings: what the writer lays down, and how the reader treats short payloads.
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/messages.h"
#include "protocol/pad_state.h"
#include "protocol/reader.h"
#include "protocol/wire_values.h"
#include "protocol/writer.h"

namespace {

// Copies only the payload: the bytes after the frame's length and type fields, which the
// bare-message test below shows take six bytes.
std::vector<uint8_t> Payload(const ove::Writer &w) {
    return std::vector<uint8_t>(w.data() + ove::kFrameHeaderSize, w.data() + w.size());
}

}  // namespace

// Multi-byte fields go down little-endian, a string as a four-byte count then its bytes, raw bytes
// with no count, and a bool as one byte. Finish writes the length, which counts the two type bytes
// and the 31 payload bytes but not itself: 2 + 31 = 33, the frame's 37 bytes less 4.
TEST(Writer, FrameHeaderAndLittleEndianFields) {
    ove::Writer w(ove::Msg::Pong);
    w.U8(0x01);
    w.U16(0x0302);
    w.U32(0x07060504);
    w.U64(0x0f0e0d0c0b0a0908ull);
    w.I16(-2);
    w.F32(1.0f);
    w.Str("ab");
    const uint8_t raw[3] = {0xaa, 0xbb, 0xcc};
    w.Bytes(raw, sizeof(raw));
    w.Bool(true);
    w.Finish();

    const std::vector<uint8_t> expected = {
        33, 0, 0, 0, 160, 0,                              // L = size - 4, type 160
        0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,         // u8, u16, u32
        0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f,   // u64
        0xfe, 0xff,                                       // i16 -2
        0x00, 0x00, 0x80, 0x3f,                           // f32 1.0
        2, 0, 0, 0, 'a', 'b',                             // string
        0xaa, 0xbb, 0xcc,                                 // raw
        1,                                                // bool
    };
    EXPECT_EQ(std::vector<uint8_t>(w.data(), w.data() + w.size()), expected);
}

// With no payload the length still counts the two type bytes, so an empty message is the six-byte
// header alone.
TEST(Writer, BareMessageIsSixBytes) {
    ove::Writer w(ove::Msg::SessionStopped);
    w.Finish();
    const std::vector<uint8_t> expected = {2, 0, 0, 0, 152, 0};
    EXPECT_EQ(std::vector<uint8_t>(w.data(), w.data() + w.size()), expected);
}

// A read longer than what is left returns zero and clears ok without moving the cursor. Ok then
// stays clear, but each later read still succeeds or fails on the bytes left to it.
TEST(Reader, ShortReadsYieldZeroAndClearOk) {
    // Each case: a payload, the reads made on it, and what the reader must report.
    struct Case {
        const char *name;
        std::vector<uint8_t> payload;
        std::function<void(ove::Reader &)> check;
    };
    const Case cases[] = {
        {"u32 of 3 bytes", {1, 2, 3},
         [](ove::Reader &r) {
             EXPECT_EQ(r.U32(), 0u);
             EXPECT_FALSE(r.ok());
             EXPECT_EQ(r.remaining(), 3u);  // the cursor stays
             // Later reads proceed by their own rule.
             EXPECT_EQ(r.U16(), 0x0201);
             // U16 got its two bytes, 01 02 read little-endian as 0x0201, yet ok stays clear from
             // the failed U32.
             EXPECT_FALSE(r.ok());
         }},
        {"u64 of 7 bytes", {1, 2, 3, 4, 5, 6, 7},
         [](ove::Reader &r) {
             EXPECT_EQ(r.U64(), 0u);
             EXPECT_FALSE(r.ok());
         }},
        {"empty payload", {},
         [](ove::Reader &r) {
             EXPECT_EQ(r.U8(), 0);
             EXPECT_EQ(r.F32(), 0.0f);
             EXPECT_FALSE(r.ok());
         }},
        {"fixed array one byte short", {9, 9, 9},
         [](ove::Reader &r) {
             // Filled with 5 so the check shows that a short Bytes zeroes all four destination
             // bytes, rather than leaving them alone or copying the three that are present.
             uint8_t out[4] = {5, 5, 5, 5};
             r.Bytes(out, sizeof(out));
             EXPECT_EQ(std::vector<uint8_t>(out, out + 4), std::vector<uint8_t>(4, 0));
             EXPECT_FALSE(r.ok());
             EXPECT_EQ(r.remaining(), 3u);
         }},
        {"string with a short count", {3, 0},
         [](ove::Reader &r) {
             // The count itself is short here, so Str gives the empty string.
             EXPECT_EQ(r.Str(), "");
             EXPECT_FALSE(r.ok());
         }},
        {"string shorter than its count", {5, 0, 0, 0, 'a', 'b'},
         [](ove::Reader &r) {
             EXPECT_EQ(r.Str(), "");
             EXPECT_FALSE(r.ok());
             // Unlike a short fixed read, a string whose body is short still consumes its
             // four-byte count: 6 - 4 = 2 left.
             EXPECT_EQ(r.remaining(), 2u);  // just after the count
         }},
        {"string after a failed read", {9, 2, 0, 0, 0, 'h', 'i'},
         [](ove::Reader &r) {
             r.U64();  // fails: 7 bytes
             EXPECT_EQ(r.Str(), "");  // the count reads, but ok is already clear
             EXPECT_FALSE(r.ok());
         }},
        {"complete string and trailing bytes", {2, 0, 0, 0, 'h', 'i', 0xff},
         [](ove::Reader &r) {
             EXPECT_EQ(r.Str(), "hi");
             EXPECT_TRUE(r.ok());
             EXPECT_EQ(r.remaining(), 1u);
             EXPECT_EQ(*r.rest(), 0xff);
         }},
        {"any non-zero byte is true", {0, 7},
         [](ove::Reader &r) {
             EXPECT_FALSE(r.Bool());
             EXPECT_TRUE(r.Bool());
             EXPECT_TRUE(r.ok());
         }},
        {"huge string count", {0xff, 0xff, 0xff, 0xff, 'x'},
         [](ove::Reader &r) {
             // A count of 0xffffffff with one byte left fails like any other count larger than the
             // bytes that remain.
             EXPECT_EQ(r.Str(), "");
             EXPECT_FALSE(r.ok());
         }},
    };
    // Each case gets a fresh reader over its own payload, so a cleared ok never carries into the
    // next case. SCOPED_TRACE names the case in any failure.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ove::Reader r(c.payload.data(), c.payload.size());
        c.check(r);
    }
}

// The reader, given only the payload, gets back every value the writer put down, in the same
// order.
TEST(Reader, ReadsWhatTheWriterWrote) {
    ove::Writer w(ove::Msg::Stats);
    w.U64(0x1122334455667788ull);
    w.I16(-12345);
    w.F32(-0.5f);
    // Built with an explicit length so the NUL stays in. Reading it back whole shows that strings
    // are bounded by their count, not by a terminator.
    w.Str(std::string("a\0b", 3));
    w.U32(0xdeadbeef);
    auto payload = Payload(w);
    ove::Reader r(payload.data(), payload.size());
    EXPECT_EQ(r.U64(), 0x1122334455667788ull);
    EXPECT_EQ(r.I16(), -12345);
    EXPECT_EQ(r.F32(), -0.5f);
    EXPECT_EQ(r.Str(), std::string("a\0b", 3));
    EXPECT_EQ(r.U32(), 0xdeadbeefu);
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.remaining(), 0u);
}

// buttons 0x0000a5c3 becomes c3 a5 00 00, and left_x -32768 becomes 00 80. Touch 0's x 1919
// (0x077f) and y 941 (0x03ad) become 7f 07 and ad 03, after its id byte 3.
TEST(PadState, FiftySevenBytesInWireOrder) {
    ove::PadState pad;
    pad.buttons = 0x0000a5c3;
    pad.l2 = 200;
    pad.r2 = 10;
    pad.left_x = -32768;
    pad.left_y = 32767;
    pad.right_x = -1;
    pad.right_y = 1;
    pad.touches[0] = {3, 1919, 941};
    pad.has_motion = true;
    pad.gyro_x = 0.25f;
    pad.gyro_y = -0.25f;
    pad.gyro_z = 2.0f;
    pad.accel_x = 0.5f;
    pad.accel_y = 1.0f;
    pad.accel_z = -1.0f;
    pad.sensor_time_us = 0x0102030405060708ull;

    ove::Writer w(ove::Msg::PadState);
    ove::WritePadState(w, pad);
    auto payload = Payload(w);
    // Asserted, not just expected, so the slices below stay inside the payload.
    ASSERT_EQ(payload.size(), ove::PadState::kWireSize);
    const std::vector<uint8_t> head = {
        0xc3, 0xa5, 0, 0, 200, 10,   // buttons, l2, r2
        0x00, 0x80, 0xff, 0x7f,      // left x, y
        0xff, 0xff, 0x01, 0x00,      // right x, y
        3, 0x7f, 0x07, 0xad, 0x03,   // touch 0
        255, 0, 0, 0, 0,             // touch 1: none
        1,                           // has_motion
    };
    // Only the first 25 bytes and the last 8 are pinned; the six motion floats between them are
    // checked by the round trip. Touch 1 was never set and writes its default id 255 with zero
    // coordinates.
    EXPECT_EQ(std::vector<uint8_t>(payload.begin(), payload.begin() + head.size()), head);
    const std::vector<uint8_t> time = {8, 7, 6, 5, 4, 3, 2, 1};
    EXPECT_EQ(std::vector<uint8_t>(payload.end() - 8, payload.end()), time);

    ove::Reader r(payload.data(), payload.size());
    ove::PadState back;
    // ReadPadState returns true on a full payload, and the result must compare equal to pad.
    ASSERT_TRUE(ove::ReadPadState(r, &back));
    EXPECT_EQ(back, pad);
}

// One byte short of kWireSize, the read fails as a whole: ReadPadState returns false, clears the
// reader's ok and leaves the output as it was, here a default PadState.
TEST(PadState, ShortPayloadChangesNothing) {
    ove::Writer w(ove::Msg::PadState);
    ove::PadState pad;
    pad.buttons = 1;
    ove::WritePadState(w, pad);
    auto payload = Payload(w);
    // The dropped byte is the last one of sensor_time_us.
    payload.pop_back();  // 56 bytes

    ove::PadState kept;
    ove::Reader r(payload.data(), payload.size());
    EXPECT_FALSE(ove::ReadPadState(r, &kept));
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(kept, ove::PadState());
    // The defaults describe a controller at rest.
    EXPECT_EQ(kept.touches[0].id, 255);
    EXPECT_EQ(kept.touches[1].id, 255);
    EXPECT_EQ(kept.accel_y, 1.0f);
}

// Both programs share these declarations, so a renumbering would pass every round trip while the
// wire (and PROTOCOL.md) silently changed: the bytes are pinned here.
TEST(WireValues, KeepTheirDocumentedBytes) {
    // WireValue gives an enumerator's number on the wire; the plain constants are compared as they
    // are. Each pair holds the actual value, then the documented one.
    const std::vector<std::pair<unsigned, unsigned>> pinned = {
        {ove::WireValue(ove::SessionState::Connecting), 1},  {ove::WireValue(ove::SessionState::Connected), 2},
        {ove::WireValue(ove::SessionState::Ended), 3},       {ove::WireValue(ove::VideoCodec::H264), 0},
        {ove::WireValue(ove::VideoCodec::H265), 1},          {ove::WireValue(ove::VideoCodec::H265Hdr), 2},
        {ove::WireValue(ove::LogLevel::Error), 0},           {ove::WireValue(ove::LogLevel::Warning), 1},
        {ove::WireValue(ove::LogLevel::Info), 2},            {ove::WireValue(ove::LogLevel::Other), 3},
        {ove::WireValue(ove::ConsoleState::Other), 0},       {ove::WireValue(ove::ConsoleState::Ready), 1},
        {ove::WireValue(ove::ConsoleState::Standby), 2},     {ove::WireValue(ove::FeedbackIntensity::Off), 0},
        {ove::WireValue(ove::FeedbackIntensity::Weak), 1},   {ove::WireValue(ove::FeedbackIntensity::Strong), 3},
        {ove::PadTouch::kNone, 255},                         {ove::kPadCross, 0x0010},
        {ove::kPadCreate, 0x1000},                           {ove::kPadPs, 0x8000},
    };
    for (size_t i = 0; i < pinned.size(); i++) EXPECT_EQ(pinned[i].first, pinned[i].second) << "entry " << i;
}
