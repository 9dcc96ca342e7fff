// The shared bit reader: fields, Exp-Golomb codes, escape bytes, the end of the data, start codes.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <vector>

#include "kestrin/bitstream.h"
#include "tests/support/video_fixtures.h"

using video_fixtures::BitWriter;

namespace {

// 3 + 32 + 1 + 12 = 48 bits are read, and bits_left must equal whatever padding the writer added
// after them.
TEST(BitReader, ReadsFieldsMostSignificantBitFirst) {
    BitWriter w;
    w.U(3, 5);
    w.U(32, 0xdeadbeef);
    w.Flag(true);
    w.U(12, 0xabc);
    std::vector<uint8_t> data = w.Bytes();
    KestrinBitReader r;
    kestrin_bit_reader_init(&r, data.data(), data.size());
    EXPECT_EQ(kestrin_bit_reader_u(&r, 3), 5u);
    EXPECT_EQ(kestrin_bit_reader_u(&r, 32), 0xdeadbeefu);
    EXPECT_TRUE(kestrin_bit_reader_flag(&r));
    EXPECT_EQ(kestrin_bit_reader_u(&r, 12), 0xabcu);
    EXPECT_FALSE(r.error);
    EXPECT_EQ(kestrin_bit_reader_bits_left(&r), data.size() * 8 - 48);
}

TEST(BitReader, ExpGolombCodes) {
    // 0xfffffffe is the largest value whose Exp-Golomb code has 31 leading zeros (v + 1 =
    // 0xffffffff). It tests the widest code that still decodes into 32 bits.
    const uint32_t values[] = {0, 1, 2, 3, 6, 7, 254, 255, 65535, 0x7fffffff, 0xfffffffe};
    BitWriter w;
    for (uint32_t v : values)
        w.Ue(v);
    std::vector<uint8_t> data = w.Bytes();
    KestrinBitReader r;
    kestrin_bit_reader_init(&r, data.data(), data.size());
    for (uint32_t v : values)
        EXPECT_EQ(kestrin_bit_reader_ue(&r), v);
    EXPECT_FALSE(r.error);
}

// One 0xff byte gives 8 bits. After 4 are read, an 8-bit read takes the other four as the high
// bits (0xf0), sets error and leaves 0 bits.
TEST(BitReader, ReadsPastTheEndGiveZeroAndSetTheFlag) {
    const uint8_t data[] = {0xff};
    KestrinBitReader r;
    kestrin_bit_reader_init(&r, data, sizeof(data));
    EXPECT_EQ(kestrin_bit_reader_u(&r, 4), 0xfu);
    EXPECT_FALSE(r.error);
    // 4 bits remain: the value takes them and pads with zeros.
    EXPECT_EQ(kestrin_bit_reader_u(&r, 8), 0xf0u);
    EXPECT_TRUE(r.error);
    EXPECT_EQ(kestrin_bit_reader_bits_left(&r), 0u);
    EXPECT_EQ(kestrin_bit_reader_u(&r, 32), 0u);

    // An Exp-Golomb code cut off by the end yields a large value.
    const uint8_t cut[] = {0x00, 0x01};  // 15 zeros then the marker bit; no suffix bits
    kestrin_bit_reader_init(&r, cut, sizeof(cut));
    // 15 leading zeros mean 2^15 - 1 = 0x7fff plus a 15-bit suffix. With the suffix missing, the
    // result is at least 0x7fff.
    EXPECT_GE(kestrin_bit_reader_ue(&r), 0x7fffu);
    EXPECT_TRUE(r.error);
    const uint8_t zeros[] = {0, 0};
    kestrin_bit_reader_init(&r, zeros, sizeof(zeros));
    // With no marker bit at all, the maximum 32-bit value is returned.
    EXPECT_EQ(kestrin_bit_reader_ue(&r), 0xffffffffu);
    EXPECT_TRUE(r.error);

    // A null buffer of length zero is accepted, and the first read fails like any other read past
    // the end.
    kestrin_bit_reader_init(&r, nullptr, 0);
    EXPECT_FALSE(kestrin_bit_reader_flag(&r));
    EXPECT_TRUE(r.error);
}

TEST(BitReader, SkipsEmulationPreventionBytes) {
    struct Case {
        std::vector<uint8_t> escaped;
        std::vector<uint8_t> payload;
    };
    // A 03 is dropped only after two zero bytes, even as the last byte. The zero run restarts
    // after a dropped 03, so the second 03 in the last case is payload.
    const Case cases[] = {
        {{0x00, 0x00, 0x03, 0x01}, {0x00, 0x00, 0x01}},
        {{0x00, 0x00, 0x03, 0x00, 0x00, 0x03, 0x02}, {0x00, 0x00, 0x00, 0x00, 0x02}},
        {{0x00, 0x03, 0x00}, {0x00, 0x03, 0x00}},              // one zero is not enough
        {{0x11, 0x00, 0x00, 0x03}, {0x11, 0x00, 0x00}},        // at the very end
        {{0x00, 0x00, 0x03, 0x03, 0x00}, {0x00, 0x00, 0x03, 0x00}},  // the second 03 is payload
    };
    for (const Case &c : cases) {
        KestrinBitReader r;
        kestrin_bit_reader_init(&r, c.escaped.data(), c.escaped.size());
        std::vector<uint8_t> got;
        for (size_t i = 0; i < c.payload.size(); i++)
            got.push_back((uint8_t)kestrin_bit_reader_u(&r, 8));
        EXPECT_EQ(got, c.payload);
        EXPECT_FALSE(r.error);
        // The dropped bytes are not counted as readable data, so the first bit past the payload
        // must be an error.
        kestrin_bit_reader_u(&r, 1);
        EXPECT_TRUE(r.error) << "nothing may follow the payload";
    }
}

// 16 bits consume 00 00, the escape 03 is skipped, and the flag reads the top bit of 0x80. The
// offset 24 is a position in the raw bytes, after the skipped escape.
TEST(BitReader, LastBitOffsetCountsEscapeBytes) {
    const uint8_t data[] = {0x00, 0x00, 0x03, 0x80};
    KestrinBitReader r;
    kestrin_bit_reader_init(&r, data, sizeof(data));
    kestrin_bit_reader_u(&r, 16);
    EXPECT_TRUE(kestrin_bit_reader_flag(&r));
    EXPECT_EQ(kestrin_bit_reader_last_bit_offset(&r), 3u * 8);
}

// A four-byte start code is found after up to 64 leading bytes but not after 65. When it is found,
// the reader sits on the byte after it (0x67).
TEST(BitReader, StartCodeWithinSixtyFourBytes) {
    struct Case {
        size_t skipped;
        std::vector<uint8_t> startcode;
        bool found;
    };
    const Case cases[] = {
        {0, {0, 0, 0, 1}, true},
        {64, {0, 0, 0, 1}, true},
        {65, {0, 0, 0, 1}, false},
        {0, {0, 0, 1}, false},  // three-byte start codes are not recognised
        {10, {0, 0, 1}, false},
    };
    for (const Case &c : cases) {
        std::vector<uint8_t> data(c.skipped, 0xaa);
        data.insert(data.end(), c.startcode.begin(), c.startcode.end());
        data.push_back(0x67);
        KestrinBitReader r;
        kestrin_bit_reader_init(&r, data.data(), data.size());
        ASSERT_EQ(kestrin_bit_reader_find_startcode(&r), c.found) << c.skipped;
        if (c.found) {
            EXPECT_EQ(kestrin_bit_reader_u(&r, 8), 0x67u);
        }
    }
    // A start code cut off by the end of the data is no start code.
    const uint8_t cut[] = {0, 0, 0};
    // Three zero bytes with no closing 01 must not match.
    KestrinBitReader r;
    kestrin_bit_reader_init(&r, cut, sizeof(cut));
    EXPECT_FALSE(kestrin_bit_reader_find_startcode(&r));
}

// The first search leaves the reader on 0x40. Reading 20 bits takes 0x40, 0x01 and half of 0xff,
// and the next search must skip the rest of that byte and land on 0x42.
TEST(BitReader, NextStartCodeSearchBeginsAfterThePartlyReadByte) {
    const uint8_t data[] = {0, 0, 0, 1, 0x40, 0x01, 0xff, 0, 0, 0, 1, 0x42};
    KestrinBitReader r;
    kestrin_bit_reader_init(&r, data, sizeof(data));
    ASSERT_TRUE(kestrin_bit_reader_find_startcode(&r));
    kestrin_bit_reader_u(&r, 20);  // into the byte 0xff
    ASSERT_TRUE(kestrin_bit_reader_find_startcode(&r));
    EXPECT_EQ(kestrin_bit_reader_u(&r, 8), 0x42u);
}

// A refused header must not leave the previous log2_max_frame_num_minus4 (7 here) behind, for
// either codec.
TEST(Bitstream, HeaderResetsTheKeptValue) {
    video_fixtures::CapturedLog log;
    for (uint32_t codec : {KESTRIN_BITSTREAM_CODEC_H264, KESTRIN_BITSTREAM_CODEC_H265}) {
        KestrinBitstream bs;
        kestrin_bitstream_init(&bs, log.Log(), codec);
        bs.sps.log2_max_frame_num_minus4 = 7;
        const uint8_t garbage[] = {1, 2, 3};
        EXPECT_FALSE(kestrin_bitstream_header(&bs, garbage, sizeof(garbage)));
        EXPECT_EQ(bs.sps.log2_max_frame_num_minus4, 0u);
    }
}

TEST(Bitstream, SlicesAfterARefusedSpsAreRefused) {
    // Both SPS parsers keep a value of 13 or more when they refuse it; slices after it cannot be
    // read with it (it would ask for a field wider than 16 bits).
    struct Case {
        uint32_t codec;
        std::vector<uint8_t> frame;
        const char *warning;
    };
    const Case cases[] = {
        {KESTRIN_BITSTREAM_CODEC_H264, {0, 0, 0, 1, 0x41, 0x9a, 0x00, 0x10, 0xff},
         "parse_slice_h264: Unexpected log2_max_frame_num_minus4 value 40"},
        {KESTRIN_BITSTREAM_CODEC_H265, {0, 0, 0, 1, 0x02, 0x01, 0xd0, 0x10, 0xff},
         "parse_slice_h265: Unexpected log2_max_pic_order_cnt_lsb_minus4 value 40"},
    };
    for (const Case &c : cases) {
        video_fixtures::CapturedLog log;
        KestrinBitstream bs;
        kestrin_bitstream_init(&bs, log.Log(), c.codec);
        // 40 stands for a value left behind by a refused SPS, and the expected warnings quote it
        // back.
        bs.sps.log2_max_frame_num_minus4 = 40;
        KestrinBitstreamSlice slice = {};
        EXPECT_FALSE(kestrin_bitstream_slice(&bs, c.frame.data(), c.frame.size(), &slice));
        EXPECT_TRUE(log.Has(KESTRIN_LOG_WARNING, c.warning)) << log.Dump();
        std::vector<uint8_t> frame = c.frame;
        size_t size = frame.size();
        // The rewrite must refuse too, since it would need the same slice header fields.
        EXPECT_FALSE(kestrin_bitstream_slice_set_reference_frame(&bs, frame.data(), &size, size, 0));
    }
}

// For H264 the rewrite returns false, and the empty log shows that this refusal is not treated as
// an error.
TEST(Bitstream, H264FramesAreNeverRewritten) {
    video_fixtures::CapturedLog log;
    KestrinBitstream bs;
    kestrin_bitstream_init(&bs, log.Log(), KESTRIN_BITSTREAM_CODEC_H264);
    std::vector<uint8_t> frame = {0, 0, 0, 1, 0x41, 0x9a, 0x00, 0x10};
    size_t size = frame.size();
    EXPECT_FALSE(kestrin_bitstream_slice_set_reference_frame(&bs, frame.data(), &size, size, 1));
    EXPECT_TRUE(log.Empty());
}

}  // namespace

namespace {

// Damaged headers and slices, from real x264/x265 output and from random bytes, for both codecs:
// the parsers and the rewrite must stay inside the data (the sanitizers watch) and the rewrite must
// stay inside its capacity.
TEST(Bitstream, FuzzedHeadersAndSlicesNeverCrash) {
    // A small stream with three frames and three references gives header and slice seeds for both
    // codecs. Frames are cut to 96 bytes so that mutations hit the headers.
    video_fixtures::StreamParams params;
    params.width = 320;
    params.height = 192;
    params.frames = 3;
    params.refs = 3;
    std::vector<std::vector<uint8_t>> seeds;
    for (bool h265 : {false, true}) {
        video_fixtures::EncodedStream s =
            h265 ? video_fixtures::MakeH265Stream(params) : video_fixtures::MakeH264Stream(params);
        seeds.push_back(s.header);
        for (const auto &f : s.frames)
            seeds.emplace_back(f.data.begin(), f.data.begin() + std::min<size_t>(f.data.size(), 96));
    }

    // A fixed seed makes every run use the same 20000 inputs, so a failure can be repeated.
    std::mt19937 rng(7);
    video_fixtures::CapturedLog log;
    kestrin_log_set_level(log.Log(), 0);
    for (int iteration = 0; iteration < 20000; iteration++) {
        std::vector<uint8_t> input;
        // One input in four is random bytes under 80 long, with about a third of them zero to make
        // escape patterns likely. Half of those get a four-byte start code at the front.
        if (rng() % 4 == 0) {
            input.assign(rng() % 80, 0);
            for (auto &b : input)
                b = rng() % 3 == 0 ? 0 : (uint8_t)rng();
            if (input.size() >= 4 && rng() % 2)
                input[0] = input[1] = input[2] = 0, input[3] = 1;
        } else {
            // The other inputs are a seed with 1 to 8 flipped bits, truncated to a random length
            // from 0 to its full size.
            input = seeds[rng() % seeds.size()];
            for (uint32_t flips = 1 + rng() % 8; flips > 0; flips--) {
                size_t bit = rng() % (input.size() * 8);
                input[bit / 8] ^= (uint8_t)(0x80 >> (bit % 8));
            }
            input.resize(rng() % (input.size() + 1));
        }
        // Exactly sized copies, so that any read or write past them is caught.
        size_t capacity = input.size() + rng() % 65;
        // The capacity adds up to 64 bytes of room for the rewrite to grow into. At least one byte
        // is allocated when the capacity is 0.
        std::unique_ptr<uint8_t[]> data(new uint8_t[capacity > 0 ? capacity : 1]);
        std::copy(input.begin(), input.end(), data.get());
        KestrinBitstream bs;
        kestrin_bitstream_init(&bs, log.Log(), rng() % 2);
        kestrin_bitstream_header(&bs, data.get(), input.size());
        // Keep what a refused header left behind now and then: frames still come after it.
        if (rng() % 4 != 0)
            bs.sps.log2_max_frame_num_minus4 = rng() % 13;
        KestrinBitstreamSlice slice;
        kestrin_bitstream_slice(&bs, data.get(), input.size(), &slice);
        size_t size = input.size();
        // A rewrite may grow the slice, but only within the capacity. On failure both the size and
        // the bytes must match the input.
        if (kestrin_bitstream_slice_set_reference_frame(&bs, data.get(), &size, capacity, rng() % 16)) {
            ASSERT_LE(size, capacity);
        } else {
            ASSERT_EQ(size, input.size());
            ASSERT_TRUE(std::equal(input.begin(), input.end(), data.get())) << "changed on failure";
        }
    }
}

}  // namespace
