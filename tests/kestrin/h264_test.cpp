// H.264 SPS and slice-header parsing: hand-built units for the edge cases, x264 streams checked
// against libavcodec's own reading of the same headers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kestrin/bitstream.h"
#include "kestrin/h264.h"
#include "tests/support/video_fixtures.h"

using namespace video_fixtures;

namespace {

// The defaults describe a High-profile 4:2:0 SPS.
struct SpsFields {
    uint32_t profile_idc = 100;
    uint32_t chroma_format_idc = 1;
    bool separate_colour_plane_flag = false;
    bool seq_scaling_matrix_present_flag = false;
    uint32_t log2_max_frame_num_minus4 = 0;
};

// Writes H.264 SPS fields only up to pic_order_cnt_type. Profiles 100 and 244 take the chroma and
// bit-depth branch; other profiles go straight to log2_max_frame_num_minus4. No scaling lists
// follow a set flag, so a parser that reads past that flag cannot reach the wanted field.
std::vector<uint8_t> SpsRbsp(const SpsFields &f) {
    BitWriter w;
    w.U(8, f.profile_idc);
    w.U(8, 0);   // constraint flags
    w.U(8, 40);  // level_idc
    w.Ue(0);     // seq_parameter_set_id
    if (f.profile_idc == 100 || f.profile_idc == 244) {
        w.Ue(f.chroma_format_idc);
        if (f.chroma_format_idc == 3)
            w.Flag(f.separate_colour_plane_flag);
        w.Ue(2);  // bit_depth_luma_minus8
        w.Ue(2);  // bit_depth_chroma_minus8
        // This is qpprime_y_zero_transform_bypass_flag, in the standard's order.
        w.Flag(false);
        w.Flag(f.seq_scaling_matrix_present_flag);
    }
    w.Ue(f.log2_max_frame_num_minus4);
    // pic_order_cnt_type 2 puts no picture-order fields in slice headers, which lets Slice below
    // leave them out.
    w.Ue(2);  // pic_order_cnt_type
    w.TrailingBits();
    return w.Bytes();
}

std::vector<uint8_t> Sps(const SpsFields &f) {
    // Header byte 0x67 means nal_ref_idc 3 and NAL type 7, an SPS.
    return NalUnit({0x67}, SpsRbsp(f));
}

TEST(H264Sps, KeepsLog2MaxFrameNum) {
    struct Case {
        const char *what;
        SpsFields fields;
        bool ok;
        uint32_t kept;
        const char *warning;
    };
    // A value of 13 fails but is still kept, because it is stored before the check. With the
    // scaling-matrix flag set, parsing fails with no warning before log2_max_frame_num_minus4 is
    // read, so the field stays 0.
    const Case cases[] = {
        {"baseline goes straight to log2_max_frame_num", {66, 0, false, false, 5}, true, 5, nullptr},
        {"high, 4:2:0", {100, 1, false, false, 6}, true, 6, nullptr},
        {"high 4:4:4 reads separate_colour_plane_flag", {244, 3, true, false, 3}, true, 3, nullptr},
        {"largest accepted value", {100, 1, false, false, 12}, true, 12, nullptr},
        {"too large", {100, 1, false, false, 13}, false, 13,
         "parse_sps_h264: Unexpected log2_max_frame_num_minus4 value 13"},
        {"scaling lists are not read", {100, 1, false, true, 4}, false, 0, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        CapturedLog log;
        KestrinBitstream bs;
        kestrin_bitstream_init(&bs, log.Log(), KESTRIN_BITSTREAM_CODEC_H264);
        std::vector<uint8_t> sps = Sps(c.fields);
        EXPECT_EQ(kestrin_bitstream_header(&bs, sps.data(), sps.size()), c.ok);
        EXPECT_EQ(bs.sps.log2_max_frame_num_minus4, c.kept);
        if (c.warning) {
            EXPECT_TRUE(log.Has(KESTRIN_LOG_WARNING, c.warning)) << log.Dump();
        } else {
            EXPECT_TRUE(log.Empty()) << log.Dump();
        }
    }
}

TEST(H264Sps, MustBeginTheHeader) {
    std::vector<uint8_t> sps = Sps({100, 1, false, false, 5});
    struct Case {
        const char *what;
        std::vector<uint8_t> header;
        const char *warning;
    };
    // The 0xff filler holds no start code, so the only start code sits 64 or 65 bytes in. 64 is
    // accepted and 65 is not.
    std::vector<uint8_t> after64(64, 0xff), after65(65, 0xff);
    after64.insert(after64.end(), sps.begin(), sps.end());
    after65.insert(after65.end(), sps.begin(), sps.end());
    // Dropping the first byte leaves a three-byte start code, which the parser does not accept.
    std::vector<uint8_t> short_startcode(sps.begin() + 1, sps.end());
    std::vector<uint8_t> aud = NalUnit({0x09}, {0xf0});
    aud.insert(aud.end(), sps.begin(), sps.end());
    const Case cases[] = {
        {"64 bytes of other data first", after64, nullptr},
        {"65 bytes of other data first", after65, "parse_sps_h264: No startcode found"},
        {"three-byte start code", short_startcode, "parse_sps_h264: No startcode found"},
        {"access unit delimiter first", aud, "parse_sps_h264: Unexpected NAL unit type 9"},
        {"empty", {}, "parse_sps_h264: No startcode found"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        CapturedLog log;
        KestrinBitstream bs;
        kestrin_bitstream_init(&bs, log.Log(), KESTRIN_BITSTREAM_CODEC_H264);
        // Success is expected exactly when no warning is listed. On success the SPS's value of 5
        // must be kept.
        EXPECT_EQ(kestrin_bitstream_header(&bs, c.header.data(), c.header.size()), c.warning == nullptr);
        if (c.warning) {
            EXPECT_TRUE(log.Has(KESTRIN_LOG_WARNING, c.warning)) << log.Dump();
        } else {
            EXPECT_EQ(bs.sps.log2_max_frame_num_minus4, 5u);
        }
    }
}

struct SliceFields {
    uint32_t nal_unit_type = 1;
    uint32_t slice_type = 0;
    bool num_ref_idx_active_override_flag = false;
    std::vector<std::pair<uint32_t, uint32_t>> modifications;  // (idc, value); idc 3 closes
};

// Builds a slice NAL whose frame_num is log2_max_frame_num_minus4 + 4 bits wide, so the parser
// must take that width from the SPS to find the fields after it.
std::vector<uint8_t> Slice(const SliceFields &f, uint32_t log2_max_frame_num_minus4) {
    BitWriter w;
    w.Ue(0);  // first_mb_in_slice
    w.Ue(f.slice_type);
    w.Ue(0);  // pic_parameter_set_id
    // 0x5a5 is masked to the field width: 0x5 in 4 bits, 0x1a5 in 10, 0x05a5 in 16.
    w.U(log2_max_frame_num_minus4 + 4, 0x5a5 & ((1u << (log2_max_frame_num_minus4 + 4)) - 1));  // frame_num
    if (f.nal_unit_type == 5) {
        w.Ue(0);  // idr_pic_id
    } else {
        // Non-IDR units carry num_ref_idx_active_override_flag (with a count of 2 when set), then
        // ref_pic_list_modification_flag_l0, then each operation.
        w.Flag(f.num_ref_idx_active_override_flag);
        if (f.num_ref_idx_active_override_flag)
            w.Ue(2);
        w.Flag(!f.modifications.empty());
        for (auto [idc, value] : f.modifications) {
            w.Ue(idc);
            if (idc != 3)
                w.Ue(value);
        }
    }
    w.U(7, 0x55);  // rest of the header and data
    w.TrailingBits();
    // 0x60 sets nal_ref_idc 3; the low bits make the type 1, or 5 for IDR.
    return NalUnit({(uint8_t)(0x60 | f.nal_unit_type)}, w.Bytes());
}

TEST(H264Slice, TypeAndReference) {
    struct Case {
        const char *what;
        SliceFields fields;
        bool ok;
        uint32_t slice_type;
        uint32_t reference_frame;
    };
    constexpr uint32_t untouched = 99;
    // Types 5, 6 and 7 act as 0, 1 and 2; B, SP and 9 report unknown. Non-IDR units reset
    // reference_frame to 0, or to the value of the last idc 0 operation, skipping idc 1 and 2. A
    // third operation or an idc above 3 fails; the third-operation case keeps 2 from the second
    // operation. IDR units keep the preset 99.
    const Case cases[] = {
        {"P without list modification", {1, 0, false, {}}, true, KESTRIN_BITSTREAM_SLICE_P, 0},
        {"P, type 5", {1, 5, false, {}}, true, KESTRIN_BITSTREAM_SLICE_P, 0},
        {"later idc 0 wins", {1, 0, false, {{0, 4}, {0, 7}, {3, 0}}}, true, KESTRIN_BITSTREAM_SLICE_P, 7},
        {"idc 1 is ignored", {1, 0, false, {{1, 4}, {3, 0}}}, true, KESTRIN_BITSTREAM_SLICE_P, 0},
        {"long-term then idc 0", {1, 0, false, {{2, 1}, {0, 2}, {3, 0}}}, true, KESTRIN_BITSTREAM_SLICE_P, 2},
        {"override count read", {1, 0, true, {{0, 3}, {3, 0}}}, true, KESTRIN_BITSTREAM_SLICE_P, 3},
        {"three operations", {1, 0, false, {{0, 1}, {0, 2}, {0, 3}, {3, 0}}}, false, KESTRIN_BITSTREAM_SLICE_P, 2},
        {"idc above 3", {1, 0, false, {{4, 1}}}, false, KESTRIN_BITSTREAM_SLICE_P, 0},
        {"B", {1, 1, false, {}}, true, KESTRIN_BITSTREAM_SLICE_UNKNOWN, 0},
        {"B, type 6", {1, 6, false, {}}, true, KESTRIN_BITSTREAM_SLICE_UNKNOWN, 0},
        {"I in a non-IDR unit", {1, 7, false, {}}, true, KESTRIN_BITSTREAM_SLICE_I, 0},
        {"SP", {1, 3, false, {}}, true, KESTRIN_BITSTREAM_SLICE_UNKNOWN, 0},
        {"out of range", {1, 9, false, {}}, true, KESTRIN_BITSTREAM_SLICE_UNKNOWN, 0},
        {"IDR leaves the reference", {5, 7, false, {}}, true, KESTRIN_BITSTREAM_SLICE_I, untouched},
        {"IDR, type 2", {5, 2, false, {}}, true, KESTRIN_BITSTREAM_SLICE_I, untouched},
    };
    // Each case runs with frame_num 4, 10 and 16 bits wide. The width is set directly on bs.sps,
    // so no SPS is parsed.
    for (uint32_t log2_max_frame_num_minus4 : {0u, 6u, 12u}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.what) + ", frame_num bits " + std::to_string(log2_max_frame_num_minus4 + 4));
            CapturedLog log;
            KestrinBitstream bs;
            kestrin_bitstream_init(&bs, log.Log(), KESTRIN_BITSTREAM_CODEC_H264);
            bs.sps.log2_max_frame_num_minus4 = log2_max_frame_num_minus4;
            std::vector<uint8_t> frame = Slice(c.fields, log2_max_frame_num_minus4);
            KestrinBitstreamSlice slice = {KESTRIN_BITSTREAM_SLICE_UNKNOWN, untouched};
            EXPECT_EQ(kestrin_bitstream_slice(&bs, frame.data(), frame.size(), &slice), c.ok) << log.Dump();
            EXPECT_EQ(slice.slice_type, c.slice_type);
            EXPECT_EQ(slice.reference_frame, c.reference_frame);
            if (!c.ok) {
                EXPECT_TRUE(log.Has(KESTRIN_LOG_WARNING, "parse_slice_h264: Failed to parse ref_pic_list_modification"));
            }
        }
    }
}

TEST(H264Slice, FrameMustBeginWithASlice) {
    struct Case {
        const char *what;
        std::vector<uint8_t> frame;
        const char *warning;
    };
    // Slice({}, 0) is a valid non-IDR P slice. Behind an access unit delimiter or SEI it is never
    // reached, because the first NAL must be a slice.
    std::vector<uint8_t> slice = Slice({}, 0);
    std::vector<uint8_t> aud = NalUnit({0x09}, {0xf0});
    aud.insert(aud.end(), slice.begin(), slice.end());
    std::vector<uint8_t> sei = NalUnit({0x06}, {0x05, 0x01, 0xff, 0x80});
    sei.insert(sei.end(), slice.begin(), slice.end());
    const Case cases[] = {
        {"access unit delimiter", aud, "parse_slice_h264: Unexpected NAL unit type 9"},
        {"SEI", sei, "parse_slice_h264: Unexpected NAL unit type 6"},
        {"SPS", Sps({}), "parse_slice_h264: Unexpected NAL unit type 7"},
        {"three-byte start code", std::vector<uint8_t>(slice.begin() + 1, slice.end()),
         "parse_slice_h264: No startcode found"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        CapturedLog log;
        KestrinBitstream bs;
        kestrin_bitstream_init(&bs, log.Log(), KESTRIN_BITSTREAM_CODEC_H264);
        KestrinBitstreamSlice out = {};
        EXPECT_FALSE(kestrin_bitstream_slice(&bs, c.frame.data(), c.frame.size(), &out));
        EXPECT_TRUE(log.Has(KESTRIN_LOG_WARNING, c.warning)) << log.Dump();
    }
}

TEST(H264Stream, X264HeadersAndSlicesAgreeWithLibavcodec) {
    struct Case {
        StreamParams params;
    };
    const Case cases[] = {
        {{320, 240, 6, 250, 1, 8, true}},
        {{640, 360, 6, 4, 1, 8, false}},
        {{1280, 720, 6, 250, 3, 8, false}},
        {{1920, 1080, 4, 30, 2, 8, false}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.params.width) + "x" + std::to_string(c.params.height));
        EncodedStream stream = MakeH264Stream(c.params);
        ASSERT_EQ(stream.frames.size(), (size_t)c.params.frames);
        // The header is traced once for its SPS fields. bs parses it once and is reused for every
        // frame, so the slices use the stream's own frame_num width.
        TracedFields header_fields = TraceHeaders(false, stream.header);

        CapturedLog log;
        KestrinBitstream bs;
        kestrin_bitstream_init(&bs, log.Log(), KESTRIN_BITSTREAM_CODEC_H264);
        ASSERT_TRUE(kestrin_bitstream_header(&bs, stream.header.data(), stream.header.size())) << log.Dump();
        EXPECT_EQ((int64_t)bs.sps.log2_max_frame_num_minus4, TracedField(header_fields, "log2_max_frame_num_minus4"));
        EXPECT_EQ(TracedField(header_fields, "profile_idc"), c.params.baseline ? 66 : 100);

        for (size_t i = 0; i < stream.frames.size(); i++) {
            SCOPED_TRACE("frame " + std::to_string(i));
            const EncodedFrame &frame = stream.frames[i];
            std::vector<uint8_t> traced_input = stream.header;
            traced_input.insert(traced_input.end(), frame.data.begin(), frame.data.end());
            TracedFields fields = TraceHeaders(false, traced_input);
            KestrinBitstreamSlice slice = {KESTRIN_BITSTREAM_SLICE_UNKNOWN, 99};
            ASSERT_TRUE(kestrin_bitstream_slice(&bs, frame.data.data(), frame.data.size(), &slice)) << log.Dump();
            if (frame.type == FrameType::I) {
                EXPECT_EQ(slice.slice_type, (uint32_t)KESTRIN_BITSTREAM_SLICE_I);
            } else {
                ASSERT_EQ(frame.type, FrameType::P);
                EXPECT_EQ(slice.slice_type, (uint32_t)KESTRIN_BITSTREAM_SLICE_P);
                // The reference frame must equal abs_diff_pic_num_minus1[0] when libavcodec saw
                // the l0 modification flag set to 1, and 0 otherwise.
                int64_t modified = TracedField(fields, "ref_pic_list_modification_flag_l0");
                int64_t expected = modified == 1 ? TracedField(fields, "abs_diff_pic_num_minus1[0]") : 0;
                EXPECT_EQ((int64_t)slice.reference_frame, expected);
            }
        }
    }
}

}  // namespace
