// ctest: LABELS slow TIMEOUT 300
// H.265 SPS and slice-header parsing and the reference rewrite: hand-built units for the edge
// cases, x265 streams checked against libavcodec's reading, and rewritten streams decoded by it.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "kestrin/bitstream.h"
#include "kestrin/h265.h"
#include "tests/support/video_fixtures.h"

using namespace video_fixtures;

// The case tables name only the fields that differ from the defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

// Only the first byte of each two-byte header differs between unit types; Slice() tells the IDR
// types apart by it, and the parsers report the unit type they read in their warnings.
const std::vector<uint8_t> kVpsHeader = {0x40, 0x01};
const std::vector<uint8_t> kSpsHeader = {0x42, 0x01};
const std::vector<uint8_t> kPpsHeader = {0x44, 0x01};
const std::vector<uint8_t> kTrailRHeader = {0x02, 0x01};
const std::vector<uint8_t> kIdrWRadlHeader = {0x26, 0x01};
const std::vector<uint8_t> kIdrNLpHeader = {0x28, 0x01};
// Preset into reference_frame before a parse, so a case can see that the parser left the field
// alone; 99 is neither a valid entry index (at most 15 here) nor the 255 that means "none used".
constexpr uint32_t kUntouched = 99;

// A fixed VPS unit that the SPS search has to step over; its payload length also sets the padding
// in the distance cases below.
std::vector<uint8_t> Vps() {
    return NalUnit(kVpsHeader, {0x0c, 0x01, 0xff, 0xff, 0x01, 0x60, 0x00, 0x00, 0x03, 0x00, 0x90, 0x00, 0x00, 0x03,
                                0x00, 0x00, 0x03, 0x00, 0x5d, 0x95, 0x98, 0x09});
}

// Defaults give 4:2:0, no conformance window and log2_max_pic_order_cnt_lsb_minus4 of 4, that is 8
// POC LSB bits; a case sets only what it varies.
struct SpsFields {
    uint32_t chroma_format_idc = 1;
    bool conformance_window_flag = false;
    uint32_t log2_max_pic_order_cnt_lsb_minus4 = 4;
};

// Writes an SPS from its first field up to the POC LSB length and a little past it, then closes
// the unit with trailing bits. Nothing after the field under test has real content.
std::vector<uint8_t> Sps(const SpsFields &f) {
    BitWriter w;
    w.U(4, 0);   // sps_video_parameter_set_id
    w.U(3, 0);   // sps_max_sub_layers_minus1
    // sps_temporal_id_nesting_flag, the first of the profile_tier_level fields through
    // general_level_idc.
    w.Flag(true);
    w.U(2, 0);   // general_profile_space
    // general_tier_flag.
    w.Flag(false);
    w.U(5, 1);   // general_profile_idc
    // general_profile_compatibility_flag bits, then the four source and constraint flags and the
    // reserved bits up to general_level_idc.
    w.U(32, 0x60000000);
    w.U(4, 0xb);
    w.U(32, 0);
    w.U(11, 0);
    w.Flag(false);
    w.U(8, 93);  // general_level_idc
    w.Ue(0);     // sps_seq_parameter_set_id
    w.Ue(f.chroma_format_idc);
    // The flag exists only for chroma_format_idc 3, so that case checks that the parser reads the
    // extra bit and stays aligned.
    if (f.chroma_format_idc == 3)
        w.Flag(true);  // separate_colour_plane_flag
    // pic_width_in_luma_samples and pic_height_in_luma_samples.
    w.Ue(1920);
    w.Ue(1088);
    w.Flag(f.conformance_window_flag);
    // Left, right, top and bottom offsets. In 4:2:0 the bottom offset counts pairs of rows, so 4
    // crops 8 rows and 1088 becomes 1080. The parser must read past all four ue(v) codes.
    if (f.conformance_window_flag) {
        w.Ue(0);
        w.Ue(0);
        w.Ue(0);
        w.Ue(4);
    }
    w.Ue(0);  // bit_depth_luma_minus8
    // bit_depth_chroma_minus8, then the field these tests check.
    w.Ue(0);
    w.Ue(f.log2_max_pic_order_cnt_lsb_minus4);
    w.Flag(true);  // sps_sub_layer_ordering_info_present_flag and on
    w.TrailingBits();
    return NalUnit(kSpsHeader, w.Bytes());
}

// Joins byte vectors end to end, for streams of several units and for header plus frame data.
std::vector<uint8_t> Concat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST(H265Sps, KeepsLog2MaxPicOrderCntLsb) {
    struct Case {
        const char *what;
        std::vector<uint8_t> header;
        bool ok;
        uint32_t kept;
        const char *warning;
    };
    // NalUnit() output, like PayloadOf() assumes, begins with a four-byte start code and a
    // two-byte header.
    std::vector<uint8_t> sps = Sps({});
    // Dropping the first zero byte leaves a three-byte start code, which the header search is
    // expected to reject.
    std::vector<uint8_t> sps_short_startcode(sps.begin() + 1, sps.end());
    // The search for the SPS starts right after the VPS's two header bytes.
    size_t vps_payload = Vps().size() - 6;
    std::vector<uint8_t> far_sps = Concat({Vps(), std::vector<uint8_t>(64 - vps_payload, 0xee), sps});
    std::vector<uint8_t> too_far_sps = Concat({Vps(), std::vector<uint8_t>(65 - vps_payload, 0xee), sps});
    // Each case gives the header result, the value expected in bs.sps afterwards and one warning,
    // or none and an empty log. "too large" keeps 13 although it fails: the value is stored before
    // the range check. The cases that find no SPS expect it to stay 0 after init.
    const Case cases[] = {
        {"VPS, SPS", Concat({Vps(), sps}), true, 4, nullptr},
        {"VPS, VPS, SPS", Concat({Vps(), Vps(), sps}), true, 4, nullptr},
        {"SPS alone", sps, true, 4, nullptr},
        {"4:4:4 with separate colour planes", Concat({Vps(), Sps({3, false, 7})}), true, 7, nullptr},
        {"conformance window", Concat({Vps(), Sps({1, true, 2})}), true, 2, nullptr},
        {"largest accepted value", Concat({Vps(), Sps({1, false, 12})}), true, 12, nullptr},
        {"too large", Concat({Vps(), Sps({1, false, 13})}), false, 13,
         "parse_sps_h265: Unexpected log2_max_pic_order_cnt_lsb_minus4 value 13"},
        {"VPS only", Vps(), false, 0, "parse_sps_h265: No startcode found"},
        {"SPS with a three-byte start code", Concat({Vps(), sps_short_startcode}), false, 0,
         "parse_sps_h265: No startcode found"},
        {"SPS 64 bytes after the VPS header", far_sps, true, 4, nullptr},
        {"SPS 65 bytes after the VPS header", too_far_sps, false, 0, "parse_sps_h265: No startcode found"},
        {"PPS first", Concat({NalUnit(kPpsHeader, {0xc1, 0x72, 0xb4, 0x62, 0x40}), sps}), false, 0,
         "parse_sps_h265: Unexpected NAL unit type 34"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        CapturedLog log;
        KestrinBitstream bs;
        kestrin_bitstream_init(&bs, log.Log(), KESTRIN_BITSTREAM_CODEC_H265);
        // The log is dumped on failure so that the parser's own account shows next to the
        // mismatch.
        EXPECT_EQ(kestrin_bitstream_header(&bs, c.header.data(), c.header.size()), c.ok) << log.Dump();
        EXPECT_EQ(bs.sps.log2_max_pic_order_cnt_lsb_minus4, c.kept);
        if (c.warning) {
            EXPECT_TRUE(log.Has(KESTRIN_LOG_WARNING, c.warning)) << log.Dump();
        } else {
            EXPECT_TRUE(log.Empty()) << log.Dump();
        }
    }
}

// One negative short-term reference entry: delta_poc_s0_minus1 and used_by_curr_pic_s0_flag.
struct RefEntry {
    uint32_t delta_poc_s0_minus1;
    bool used;
};

struct SliceFields {
    std::vector<uint8_t> nal_header = kTrailRHeader;
    bool first_slice_segment_in_pic_flag = true;
    uint32_t slice_type = 1;
    bool short_term_ref_pic_set_sps_flag = false;
    // 0xffffffff makes Slice() write the length of negative; any other value is written as given,
    // even if it disagrees with the entries.
    uint32_t num_negative_pics = 0xffffffff;  // default: the number of entries
    std::vector<RefEntry> negative;
    uint32_t num_positive_pics = 0;
    std::vector<uint8_t> tail = {0xa5, 0x5a};  // the rest of the header and the slice data
};

struct BuiltSlice {
    std::vector<uint8_t> data;
    std::vector<uint8_t> rbsp;             // payload after the NAL header, unescaped
    std::vector<size_t> flag_rbsp_bits;    // where each used_by_curr_pic_s0_flag lies in rbsp
};

// Writes a slice header in the layout the parser reads, with an explicit short-term reference set
// for non-IDR units. It records the RBSP and the bit position of each used flag, so the rewrite
// tests can predict the exact payload. With the default poc 0x25 and 4 POC bits the written LSBs
// are 0x5.
BuiltSlice Slice(const SliceFields &f, uint32_t log2_max_pic_order_cnt_lsb_minus4, uint32_t poc = 0x25) {
    BitWriter w;
    BuiltSlice out;
    w.Flag(f.first_slice_segment_in_pic_flag);
    // IDR slices carry no POC and no reference set, so only no_output_of_prior_pics_flag and the
    // type are written for them.
    bool idr = f.nal_header[0] == kIdrNLpHeader[0] || f.nal_header[0] == kIdrWRadlHeader[0];
    if (idr)
        w.Flag(false);  // no_output_of_prior_pics_flag
    w.Ue(0);            // slice_pic_parameter_set_id
    w.Ue(f.slice_type);
    if (!idr) {
        // The POC LSB width comes from the caller and must match bs.sps in the parser; a mismatch
        // would shift every later field.
        uint32_t bits = log2_max_pic_order_cnt_lsb_minus4 + 4;
        // The POC is masked to the field width: 0x25 with 4 bits writes 0x5, and with 16 bits
        // writes 0x25.
        w.U(bits, poc & ((1u << bits) - 1));
        w.Flag(f.short_term_ref_pic_set_sps_flag);
        if (!f.short_term_ref_pic_set_sps_flag) {
            w.Ue(f.num_negative_pics == 0xffffffff ? (uint32_t)f.negative.size() : f.num_negative_pics);
            w.Ue(f.num_positive_pics);
            for (const RefEntry &e : f.negative) {
                w.Ue(e.delta_poc_s0_minus1);
                // BitCount() before the flag is written is the flag's own position in the RBSP,
                // counted from bit 0 of its first byte.
                out.flag_rbsp_bits.push_back(w.BitCount());
                w.Flag(e.used);
            }
            // Positive entries are written with delta 0 and their flag set. They sit after every
            // negative entry, so they never change which negative entry counts.
            for (uint32_t i = 0; i < f.num_positive_pics; i++) {
                w.Ue(0);
                w.Flag(true);
            }
        }
    }
    // Tail bytes go in at whatever bit offset the header ended on, so they are usually not
    // byte-aligned in the output.
    for (uint8_t b : f.tail)
        w.U(8, b);
    w.TrailingBits();
    out.rbsp = w.Bytes();
    out.data = NalUnit(f.nal_header, out.rbsp);
    return out;
}

// reference_frame is the index of the first negative entry whose used flag is set, or 255 when
// none is. Example: flags (1, 0, 1) give 0, (0, 1) give 1, and sixteen entries with only the last
// set give 15. More than 16 entries fails. B and slice_type 3 come back as UNKNOWN but still
// report their reference. IDR units leave reference_frame untouched.
TEST(H265Slice, TypeAndReference) {
    struct Case {
        const char *what;
        SliceFields fields;
        bool ok;
        uint32_t slice_type;
        uint32_t reference_frame;
        const char *line;  // logged line, at verbose level when ok, else at warning level
    };
    // Only the last of the 16 entries is used, so the parser must walk the whole list to find it.
    std::vector<RefEntry> sixteen(16, {0, false});
    sixteen[15].used = true;
    std::vector<RefEntry> seventeen(17, {0, true});
    const Case cases[] = {
        {"entries used (0, 1)", {.negative = {{0, false}, {0, true}}}, true, KESTRIN_BITSTREAM_SLICE_P, 1, nullptr},
        {"entries used (1, 0, 1), deltas 3, 7, 1", {.negative = {{3, true}, {7, false}, {1, true}}}, true,
         KESTRIN_BITSTREAM_SLICE_P, 0, nullptr},
        {"no entry used", {.negative = {{0, false}, {1, false}}}, true, KESTRIN_BITSTREAM_SLICE_P, 255,
         "parse_slice_h265: No ref frame found"},
        {"no entries", {.negative = {}, .num_positive_pics = 1}, true, KESTRIN_BITSTREAM_SLICE_P, 255,
         "parse_slice_h265: No ref frame found"},
        {"16 entries", {.negative = sixteen}, true, KESTRIN_BITSTREAM_SLICE_P, 15, nullptr},
        {"17 entries", {.negative = seventeen}, false, KESTRIN_BITSTREAM_SLICE_P, 255,
         "parse_slice_h265: Unexpected num_negative_pics 17"},
        {"set from the SPS", {.short_term_ref_pic_set_sps_flag = true}, true, KESTRIN_BITSTREAM_SLICE_P, 255,
         "parse_slice_h265: No ref frame found"},
        {"B", {.slice_type = 0, .negative = {{0, true}}}, true, KESTRIN_BITSTREAM_SLICE_UNKNOWN, 0, nullptr},
        {"I in a TRAIL_R unit", {.slice_type = 2, .negative = {}}, true, KESTRIN_BITSTREAM_SLICE_I, 255,
         "parse_slice_h265: No ref frame found"},
        {"slice_type 3", {.slice_type = 3, .negative = {{0, true}}}, true, KESTRIN_BITSTREAM_SLICE_UNKNOWN, 0, nullptr},
        {"IDR_N_LP", {.nal_header = kIdrNLpHeader, .slice_type = 2}, true, KESTRIN_BITSTREAM_SLICE_I, kUntouched,
         nullptr},
        {"IDR_N_LP with a P type", {.nal_header = kIdrNLpHeader, .slice_type = 1}, true, KESTRIN_BITSTREAM_SLICE_P,
         kUntouched, nullptr},
        {"IDR_W_RADL", {.nal_header = kIdrWRadlHeader, .slice_type = 2}, false, KESTRIN_BITSTREAM_SLICE_UNKNOWN,
         kUntouched, "parse_slice_h265: Unexpected NAL unit type 19"},
        {"PPS", {.nal_header = kPpsHeader}, false, KESTRIN_BITSTREAM_SLICE_UNKNOWN, kUntouched,
         "parse_slice_h265: Unexpected NAL unit type 34"},
        {"not the first segment", {.first_slice_segment_in_pic_flag = false}, false, KESTRIN_BITSTREAM_SLICE_UNKNOWN,
         kUntouched, "parse_slice_h265: Slice segment does not begin a picture"},
    };
    // POC LSB widths of 4, 8 and 16 bits move the reference set to different bit offsets within
    // the bytes.
    for (uint32_t log2_max_pic_order_cnt_lsb_minus4 : {0u, 4u, 12u}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.what) + ", POC bits " + std::to_string(log2_max_pic_order_cnt_lsb_minus4 + 4));
            CapturedLog log;
            KestrinBitstream bs;
            kestrin_bitstream_init(&bs, log.Log(), KESTRIN_BITSTREAM_CODEC_H265);
            // The SPS is not parsed here, so the POC width that Slice() used is set directly.
            bs.sps.log2_max_pic_order_cnt_lsb_minus4 = log2_max_pic_order_cnt_lsb_minus4;
            BuiltSlice built = Slice(c.fields, log2_max_pic_order_cnt_lsb_minus4);
            // Fields the parser does not write keep these values, which the IDR and failure cases
            // expect.
            KestrinBitstreamSlice slice = {KESTRIN_BITSTREAM_SLICE_UNKNOWN, kUntouched};
            EXPECT_EQ(kestrin_bitstream_slice(&bs, built.data.data(), built.data.size(), &slice), c.ok)
                << log.Dump();
            EXPECT_EQ(slice.slice_type, c.slice_type);
            EXPECT_EQ(slice.reference_frame, c.reference_frame);
            if (c.line) {
                EXPECT_TRUE(log.Has(c.ok ? KESTRIN_LOG_VERBOSE : KESTRIN_LOG_WARNING, c.line)) << log.Dump();
            } else {
                EXPECT_TRUE(log.Empty()) << log.Dump();
            }
        }
    }
}

// Removes emulation prevention: a 0x03 after two or more zero bytes is dropped and the zero count
// restarts. Example: 00 00 03 01 becomes 00 00 01.
std::vector<uint8_t> Unescape(const uint8_t *data, size_t size) {
    std::vector<uint8_t> out;
    int zeros = 0;
    for (size_t i = 0; i < size; i++) {
        if (zeros >= 2 && data[i] == 3) {
            zeros = 0;
            continue;
        }
        out.push_back(data[i]);
        zeros = data[i] == 0 ? zeros + 1 : 0;
    }
    return out;
}

// The NAL unit's payload as a decoder sees it: after start code and header, unescaped.
std::vector<uint8_t> PayloadOf(const std::vector<uint8_t> &frame, size_t size) {
    // Six bytes are the four-byte start code and the two header bytes; size is passed apart from
    // the vector because the frame buffer has spare room at its end.
    return Unescape(frame.data() + 6, size - 6);
}

// Reports any 00 00 followed by 00, 01 or 02, the three-byte sequences an escaped payload must not
// contain.
bool HasStartCodeLikePattern(const uint8_t *data, size_t size) {
    for (size_t i = 0; i + 2 < size; i++) {
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] <= 2)
            return true;
    }
    return false;
}

// Bits are numbered from the most significant bit of byte 0, as BitWriter writes them: bit 10 is
// mask 0x20 in byte 1.
void SetBit(std::vector<uint8_t> *rbsp, size_t bit, bool value) {
    uint8_t mask = (uint8_t)(0x80 >> (bit % 8));
    (*rbsp)[bit / 8] = value ? (uint8_t)((*rbsp)[bit / 8] | mask) : (uint8_t)((*rbsp)[bit / 8] & ~mask);
}

// The rewrite clears the used flag of every entry before the index and sets the flag at it. It
// re-escapes the payload and updates size within the given capacity. On any failure it must leave
// both the bytes and size unchanged.
TEST(H265Rewrite, MovesTheFirstUsedReference) {
    struct Case {
        const char *what;
        SliceFields fields;
        uint32_t index;
        bool ok;
        const char *warning;
    };
    // All four entries used, so the rewrite has flags to clear before the target.
    std::vector<RefEntry> four_used(4, {0, true});
    const Case cases[] = {
        {"(1, 1, 1, 1) to entry 2", {.negative = four_used}, 2, true, nullptr},
        {"(1, 0, 0) to entry 1", {.negative = {{0, true}, {2, false}, {5, false}}}, 1, true, nullptr},
        {"already the first used entry", {.negative = {{0, false}, {0, true}}}, 1, true, nullptr},
        {"entry 15 of 16", {.negative = std::vector<RefEntry>(16, {1, true})}, 15, true, nullptr},
        {"an escape right after the flags", {.negative = four_used, .tail = {0x00, 0x00, 0x01, 0x00, 0x00, 0x00}}, 3,
         true, nullptr},
        {"index 4 on four entries", {.negative = four_used}, 4, false, nullptr},
        {"set from the SPS", {.short_term_ref_pic_set_sps_flag = true}, 0, false, nullptr},
        {"I slice", {.slice_type = 2, .negative = four_used}, 1, false, "slice_set_reference_frame_h265: Not P slice"},
        {"B slice", {.slice_type = 0, .negative = four_used}, 1, false, "slice_set_reference_frame_h265: Not P slice"},
        {"17 entries", {.negative = std::vector<RefEntry>(17, {0, true})}, 1, false,
         "slice_set_reference_frame_h265: Unexpected num_negative_pics 17"},
        {"IDR_N_LP", {.nal_header = kIdrNLpHeader, .slice_type = 2}, 1, false,
         "slice_set_reference_frame_h265: Unexpected NAL unit type 20"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        CapturedLog log;
        KestrinBitstream bs;
        kestrin_bitstream_init(&bs, log.Log(), KESTRIN_BITSTREAM_CODEC_H265);
        bs.sps.log2_max_pic_order_cnt_lsb_minus4 = 4;
        BuiltSlice built = Slice(c.fields, 4);
        std::vector<uint8_t> frame = built.data;
        size_t size = frame.size();
        // 64 spare bytes give the rewrite room for escape bytes it may have to add; the capacity
        // argument is the whole vector.
        frame.resize(size + 64);
        EXPECT_EQ(kestrin_bitstream_slice_set_reference_frame(&bs, frame.data(), &size, frame.size(), c.index), c.ok)
            << log.Dump();
        if (c.warning) {
            EXPECT_TRUE(log.Has(KESTRIN_LOG_WARNING, c.warning)) << log.Dump();
        }
        // A refused rewrite is compared byte for byte against the original, so no partial write
        // may slip through.
        if (!c.ok) {
            EXPECT_EQ(size, built.data.size());
            EXPECT_TRUE(std::equal(built.data.begin(), built.data.end(), frame.begin())) << "changed on failure";
            continue;
        }
        // Exactly the flags changed, and the header still reads.
        std::vector<uint8_t> expected = built.rbsp;
        // Entries past the index keep the flags they were built with.
        for (uint32_t i = 0; i <= c.index; i++)
            SetBit(&expected, built.flag_rbsp_bits[i], i == c.index);
        EXPECT_EQ(PayloadOf(frame, size), expected);
        EXPECT_EQ(size, built.data.size()) << "these headers need no new escapes";
        KestrinBitstreamSlice slice = {};
        // Parsing again must now report the target, which proves that the rewritten header still
        // reads in line.
        ASSERT_TRUE(kestrin_bitstream_slice(&bs, frame.data(), size, &slice));
        EXPECT_EQ(slice.reference_frame, c.index);
    }
}

// Cleared flags between long runs of zero bits (large delta_poc codes) make 00 00 00 or 00 00 01
// out of payload bytes; those must get an escape byte, or a decoder cuts the slice short there.
// Random headers, checked against the payload they must carry afterwards.
TEST(H265Rewrite, NeverLeavesAStartCodeInThePayload) {
    // A fixed seed makes each iteration repeatable; the iteration number is printed on failure so
    // a case can be found again.
    std::mt19937 rng(20261212);
    int grown = 0, shrunk = 0;
    for (int iteration = 0; iteration < 3000; iteration++) {
        SliceFields f;
        // One to sixteen entries, the range the parser accepts.
        uint32_t count = 1 + rng() % 16;
        for (uint32_t i = 0; i < count; i++) {
            uint32_t shape = rng() % 4;
            // A quarter of the deltas are small (0 to 3), a quarter are 2^k−1 and half are 2^k.
            // The ue(v) codes of the last two carry runs of up to 11 or 19 zero bits next to a
            // flag.
            uint32_t delta = shape == 0 ? rng() % 4 : shape == 1 ? (1u << (rng() % 12)) - 1 : (1u << (rng() % 20));
            f.negative.push_back({delta, rng() % 2 == 0});
        }
        f.tail.clear();
        for (uint32_t i = 0, n = rng() % 8; i < n; i++)
            f.tail.push_back(rng() % 3 == 0 ? 0 : (uint8_t)rng());
        uint32_t log2_poc = rng() % 13;
        BuiltSlice built = Slice(f, log2_poc, rng());
        uint32_t index = rng() % count;

        CapturedLog log;
        KestrinBitstream bs;
        kestrin_bitstream_init(&bs, log.Log(), KESTRIN_BITSTREAM_CODEC_H265);
        bs.sps.log2_max_pic_order_cnt_lsb_minus4 = log2_poc;
        std::vector<uint8_t> frame = built.data;
        size_t size = frame.size();
        frame.resize(size + 64);
        ASSERT_TRUE(kestrin_bitstream_slice_set_reference_frame(&bs, frame.data(), &size, frame.size(), index))
            << iteration << "\n" << log.Dump();
        std::vector<uint8_t> expected = built.rbsp;
        for (uint32_t i = 0; i <= index; i++)
            SetBit(&expected, built.flag_rbsp_bits[i], i == index);
        ASSERT_EQ(PayloadOf(frame, size), expected) << iteration;
        // The check starts after the four-byte start code, which is the one place such a pattern
        // belongs.
        ASSERT_FALSE(HasStartCodeLikePattern(frame.data() + 4, size - 4)) << iteration;
        KestrinBitstreamSlice slice = {};
        ASSERT_TRUE(kestrin_bitstream_slice(&bs, frame.data(), size, &slice));
        ASSERT_EQ(slice.reference_frame, index);
        // Setting a flag can break a zero run and remove an escape, and clearing one can create a
        // run; both must occur for the test to count.
        grown += size > built.data.size();
        shrunk += size < built.data.size();
    }
    EXPECT_GT(grown, 0) << "no header needed a new escape; the corpus does not test it";
    EXPECT_GT(shrunk, 0) << "no header lost an escape; the corpus does not test it";
}

// Searches for a header whose rewrite needs one more byte, then repeats that rewrite with capacity
// equal to the current size. It must fail and leave the frame and size as they were.
TEST(H265Rewrite, RefusesToGrowPastTheBuffer) {
    // 00 | flag byte 0x80 (entry 0 used, cleared by the rewrite) | 00: needs one escape byte.
    SliceFields f;
    // Search a POC value that puts the first flag alone in a byte between zero bytes.
    for (uint32_t poc = 0; poc < 256; poc++) {
        // Deltas of the form 2^k−1 write ue(v) codes with zero runs of 8 to 16 bits on both sides
        // of their single one bit.
        for (uint32_t delta : {255u, 511u, 1023u, 65535u}) {
            f.negative = {{delta, true}, {delta, true}};
            f.tail = {0x00, 0x00, 0x80};
            BuiltSlice built = Slice(f, 4, poc);
            std::vector<uint8_t> frame = built.data;
            size_t size = frame.size();
            frame.resize(size + 64);
            CapturedLog log;
            KestrinBitstream bs;
            kestrin_bitstream_init(&bs, log.Log(), KESTRIN_BITSTREAM_CODEC_H265);
            bs.sps.log2_max_pic_order_cnt_lsb_minus4 = 4;
            // The trial runs on a copy with spare capacity, only to learn whether this header
            // grows.
            std::vector<uint8_t> copy = frame;
            size_t copy_size = size;
            ASSERT_TRUE(kestrin_bitstream_slice_set_reference_frame(&bs, copy.data(), &copy_size, copy.size(), 1));
            if (copy_size == size)
                continue;
            // This header grows: without the room for it the rewrite must leave the frame alone.
            size_t tight = size;
            // The capacity equals the current size here, so there is no room for the extra escape
            // byte.
            EXPECT_FALSE(kestrin_bitstream_slice_set_reference_frame(&bs, frame.data(), &tight, size, 1));
            EXPECT_EQ(tight, size);
            EXPECT_TRUE(std::equal(built.data.begin(), built.data.end(), frame.begin()));
            return;
        }
    }
    // If no POC and delta in the search make the header grow, the test fails instead of passing
    // without checking anything.
    FAIL() << "no header that grows was found";
}

// For each encoded stream, the SPS value and the reference index of each P-frame must match
// libavcodec's trace of the same bits. The expected index is worked out by the same
// first-used-flag rule.
TEST(H265Stream, X265HeadersAndSlicesAgreeWithLibavcodec) {
    const StreamParams cases[] = {
        {640, 360, 6, 250, 1, 8, false},
        {1280, 720, 8, 4, 3, 5, false},
        {1920, 1080, 5, 250, 4, 16, false},
    };
    for (const StreamParams &params : cases) {
        SCOPED_TRACE(std::to_string(params.width) + "x" + std::to_string(params.height));
        EncodedStream stream = MakeH265Stream(params);
        ASSERT_EQ(stream.frames.size(), (size_t)params.frames);
        // Traces the header units alone, to compare the SPS field.
        TracedFields header_fields = TraceHeaders(true, stream.header);

        CapturedLog log;
        KestrinBitstream bs;
        kestrin_bitstream_init(&bs, log.Log(), KESTRIN_BITSTREAM_CODEC_H265);
        ASSERT_TRUE(kestrin_bitstream_header(&bs, stream.header.data(), stream.header.size())) << log.Dump();
        // log2_max_poc_lsb is the full bit count, so the parsed field must be four less.
        EXPECT_EQ(bs.sps.log2_max_pic_order_cnt_lsb_minus4, (uint32_t)params.log2_max_poc_lsb - 4);
        EXPECT_EQ((int64_t)bs.sps.log2_max_pic_order_cnt_lsb_minus4,
                  TracedField(header_fields, "log2_max_pic_order_cnt_lsb_minus4"));

        for (size_t i = 0; i < stream.frames.size(); i++) {
            SCOPED_TRACE("frame " + std::to_string(i));
            const EncodedFrame &frame = stream.frames[i];
            KestrinBitstreamSlice slice = {KESTRIN_BITSTREAM_SLICE_UNKNOWN, kUntouched};
            ASSERT_TRUE(kestrin_bitstream_slice(&bs, frame.data.data(), frame.data.size(), &slice)) << log.Dump();
            if (frame.type == FrameType::I) {
                EXPECT_EQ(slice.slice_type, (uint32_t)KESTRIN_BITSTREAM_SLICE_I);
                continue;
            }
            ASSERT_EQ(frame.type, FrameType::P);
            EXPECT_EQ(slice.slice_type, (uint32_t)KESTRIN_BITSTREAM_SLICE_P);
            // The trace of a frame gets the headers in front of it, so it can read the slice with
            // the SPS in effect.
            TracedFields fields = TraceHeaders(true, Concat({stream.header, frame.data}));
            // The parser's rule covers only a set written in the slice itself, so every P-frame in
            // these streams must have one.
            ASSERT_EQ(TracedField(fields, "short_term_ref_pic_set_sps_flag"), 0);
            // Uses the same rule as the parser: the first flag set among the negative entries, or
            // 255 when none is.
            int64_t expected = 255;
            for (int64_t n = 0; n < TracedField(fields, "num_negative_pics"); n++) {
                if (TracedField(fields, "used_by_curr_pic_s0_flag[" + std::to_string(n) + "]") == 1) {
                    expected = n;
                    break;
                }
            }
            EXPECT_EQ((int64_t)slice.reference_frame, expected);
        }
    }
}

// Rewrites P-frames to predict from an older reference and decodes the result. Every frame must
// decode, and dropping the first frame must make decoding fail.
TEST(H265Stream, RewrittenFramesDecode) {
    StreamParams params;
    params.width = 640;
    params.height = 360;
    params.frames = 12;
    params.refs = 4;
    EncodedStream stream = MakeH265Stream(params);
    CapturedLog log;
    KestrinBitstream bs;
    kestrin_bitstream_init(&bs, log.Log(), KESTRIN_BITSTREAM_CODEC_H265);
    ASSERT_TRUE(kestrin_bitstream_header(&bs, stream.header.data(), stream.header.size()));

    std::vector<std::vector<uint8_t>> frames;
    int rewritten = 0;
    for (size_t i = 0; i < stream.frames.size(); i++) {
        std::vector<uint8_t> frame = stream.frames[i].data;
        size_t size = frame.size();
        frame.resize(size + 64);
        // Every P-frame with enough references now predicts from an older one, as the receiver
        // does when the newer frames were lost.
        uint32_t index = (uint32_t)(i % 3) + 1;
        KestrinBitstreamSlice slice = {};
        ASSERT_TRUE(kestrin_bitstream_slice(&bs, frame.data(), size, &slice));
        if (slice.slice_type == KESTRIN_BITSTREAM_SLICE_P && i > index) {
            ASSERT_TRUE(kestrin_bitstream_slice_set_reference_frame(&bs, frame.data(), &size, frame.size(), index))
                << "frame " << i << "\n" << log.Dump();
            // The rewritten frame is parsed again at its new size to confirm the index took hold.
            ASSERT_TRUE(kestrin_bitstream_slice(&bs, frame.data(), size, &slice));
            EXPECT_EQ(slice.reference_frame, index);
            rewritten++;
        }
        // Cuts off the spare capacity, so that only the rewritten bytes go to the decoder.
        frame.resize(size);
        frames.push_back(std::move(frame));
    }
    // At least half of the 12 frames must have been rewritten, or the decode below proves little.
    EXPECT_GE(rewritten, 6);
    int decoded = 0;
    std::string error;
    EXPECT_TRUE(DecodeStream(true, stream.header, frames, &decoded, &error)) << error;
    EXPECT_EQ(decoded, params.frames);

    // The decoder does notice a reference it never had: the same frames without their IDR fail.
    frames.erase(frames.begin());
    EXPECT_FALSE(DecodeStream(true, stream.header, frames, &decoded, &error));
}

}  // namespace
