#include "kestrin/h265.h"

#include <cassert>
#include <cstring>

namespace {

constexpr uint32_t NAL_TRAIL_R = 1;
constexpr uint32_t NAL_IDR_N_LP = 20;
constexpr uint32_t NAL_VPS = 32;
constexpr uint32_t NAL_SPS = 33;

constexpr uint32_t MAX_NEGATIVE_PICS = 16;
// slice_pic_order_cnt_lsb is at most 16 bits wide.
constexpr uint32_t LOG2_MAX_PIC_ORDER_CNT_LSB_MINUS4_MAX = 12;

// The rewrite re-escapes the NAL unit from its header to just past the changed flags; a slice
// header whose flags lie further in than this is not rewritten.
constexpr size_t REWRITE_WINDOW = 512;

uint32_t read_nal_unit_type(KestrinBitReader *r) {
    uint32_t nal_unit_header = kestrin_bit_reader_u(r, 16);
    return (nal_unit_header >> 9) & 0x3f;
}

uint32_t slice_type_from_h265(uint32_t slice_type) {
    switch (slice_type) {
    case 1: return KESTRIN_BITSTREAM_SLICE_P;
    case 2: return KESTRIN_BITSTREAM_SLICE_I;
    default: return KESTRIN_BITSTREAM_SLICE_UNKNOWN;  // 0 is B
    }
}

// One used_by_curr_pic_s0_flag to be written: its bit, counted from data[0], and its new value.
struct FlagWrite {
    size_t bit_offset;
    bool value;
};

// Writes the flags and re-applies emulation prevention from the NAL header at nal_start up to the
// first non-zero payload byte after the last changed byte, where old and new escaping agree again.
// A cleared flag can turn payload bytes into 00 00 00/01/02/03, which a decoder would take for a
// start code or an escape, and a set flag can make an existing 03 escape byte superfluous; both are
// mended by escaping the rebuilt payload anew. Nothing is written unless the whole rewrite fits.
bool rewrite_flags(uint8_t *data, size_t *size, size_t capacity, size_t nal_start, const FlagWrite *writes,
                   size_t write_count) {
    size_t last_changed_byte = 0;
    bool any_change = false;
    for (size_t i = 0; i < write_count; i++) {
        size_t byte = writes[i].bit_offset / 8;
        uint8_t mask = (uint8_t)(0x80 >> (writes[i].bit_offset % 8));
        if (((data[byte] & mask) != 0) != writes[i].value) {
            any_change = true;
            if (byte > last_changed_byte)
                last_changed_byte = byte;
        }
    }
    if (!any_change)
        return true;

    uint8_t rbsp[REWRITE_WINDOW];
    size_t rbsp_size = 0;
    size_t pos = nal_start;
    uint32_t zero_run = 0;  // of the data as it was, which decides where its escapes are
    size_t region_end = *size;
    while (pos < *size) {
        uint8_t byte = data[pos];
        if (zero_run >= 2 && byte <= 2) {
            // 00 00 00/01/02 ends the NAL unit: its two zeros are not payload.
            if (pos - 2 <= last_changed_byte)
                return false;
            rbsp_size -= 2;
            region_end = pos - 2;
            break;
        }
        if (zero_run >= 2 && byte == 3) {
            pos++;
            zero_run = 0;
            continue;
        }
        zero_run = byte == 0 ? zero_run + 1 : 0;
        for (size_t i = 0; i < write_count; i++) {
            if (writes[i].bit_offset / 8 != pos)
                continue;
            uint8_t mask = (uint8_t)(0x80 >> (writes[i].bit_offset % 8));
            byte = writes[i].value ? (uint8_t)(byte | mask) : (uint8_t)(byte & ~mask);
        }
        if (rbsp_size == sizeof(rbsp))
            return false;
        rbsp[rbsp_size++] = byte;
        pos++;
        if (pos > last_changed_byte + 1 && byte != 0) {
            region_end = pos;
            break;
        }
    }

    uint8_t escaped[REWRITE_WINDOW * 3 / 2 + 1];
    size_t escaped_size = 0;
    zero_run = 0;
    for (size_t i = 0; i < rbsp_size; i++) {
        if (zero_run >= 2 && rbsp[i] <= 3) {
            escaped[escaped_size++] = 3;
            zero_run = 0;
        }
        escaped[escaped_size++] = rbsp[i];
        zero_run = rbsp[i] == 0 ? zero_run + 1 : 0;
    }
    assert(escaped_size <= sizeof(escaped));

    size_t old_region = region_end - nal_start;
    size_t new_size = *size - old_region + escaped_size;
    if (new_size > capacity)
        return false;
    if (escaped_size != old_region)
        memmove(data + nal_start + escaped_size, data + region_end, *size - region_end);
    memcpy(data + nal_start, escaped, escaped_size);
    *size = new_size;
    return true;
}

}  // namespace

bool parse_sps_h265(KestrinBitstream *bitstream, const uint8_t *data, size_t size) {
    KestrinBitReader r;
    kestrin_bit_reader_init(&r, data, size);
    uint32_t nal_unit_type = NAL_VPS;
    while (nal_unit_type == NAL_VPS) {
        if (!kestrin_bit_reader_find_startcode(&r)) {
            KESTRIN_LOGW(bitstream->log, "parse_sps_h265: No startcode found");
            return false;
        }
        nal_unit_type = read_nal_unit_type(&r);
    }
    if (nal_unit_type != NAL_SPS) {
        KESTRIN_LOGW(bitstream->log, "parse_sps_h265: Unexpected NAL unit type %u", nal_unit_type);
        return false;
    }

    uint32_t sps_video_parameter_set_id = kestrin_bit_reader_u(&r, 4);
    uint32_t sps_max_sub_layers_minus1 = kestrin_bit_reader_u(&r, 3);
    bool sps_temporal_id_nesting_flag = kestrin_bit_reader_flag(&r);
    (void)sps_video_parameter_set_id;
    (void)sps_max_sub_layers_minus1;  // taken as a single sub-layer
    (void)sps_temporal_id_nesting_flag;

    // profile_tier_level, general part only.
    uint32_t general_profile_space = kestrin_bit_reader_u(&r, 2);
    bool general_tier_flag = kestrin_bit_reader_flag(&r);
    uint32_t general_profile_idc = kestrin_bit_reader_u(&r, 5);
    uint32_t general_profile_compatibility_flags = kestrin_bit_reader_u(&r, 32);
    bool general_progressive_source_flag = kestrin_bit_reader_flag(&r);
    bool general_interlaced_source_flag = kestrin_bit_reader_flag(&r);
    bool general_non_packed_constraint_flag = kestrin_bit_reader_flag(&r);
    bool general_frame_only_constraint_flag = kestrin_bit_reader_flag(&r);
    uint32_t general_reserved_43bits_high = kestrin_bit_reader_u(&r, 32);
    uint32_t general_reserved_43bits_low = kestrin_bit_reader_u(&r, 11);
    bool general_inbld_or_reserved_flag = kestrin_bit_reader_flag(&r);
    uint32_t general_level_idc = kestrin_bit_reader_u(&r, 8);
    (void)general_profile_space;
    (void)general_tier_flag;
    (void)general_profile_idc;
    (void)general_profile_compatibility_flags;
    (void)general_progressive_source_flag;
    (void)general_interlaced_source_flag;
    (void)general_non_packed_constraint_flag;
    (void)general_frame_only_constraint_flag;
    (void)general_reserved_43bits_high;
    (void)general_reserved_43bits_low;
    (void)general_inbld_or_reserved_flag;
    (void)general_level_idc;

    uint32_t sps_seq_parameter_set_id = kestrin_bit_reader_ue(&r);
    uint32_t chroma_format_idc = kestrin_bit_reader_ue(&r);
    (void)sps_seq_parameter_set_id;
    if (chroma_format_idc == 3) {
        bool separate_colour_plane_flag = kestrin_bit_reader_flag(&r);
        (void)separate_colour_plane_flag;
    }
    uint32_t pic_width_in_luma_samples = kestrin_bit_reader_ue(&r);
    uint32_t pic_height_in_luma_samples = kestrin_bit_reader_ue(&r);
    bool conformance_window_flag = kestrin_bit_reader_flag(&r);
    (void)pic_width_in_luma_samples;
    (void)pic_height_in_luma_samples;
    if (conformance_window_flag) {
        uint32_t conf_win_left_offset = kestrin_bit_reader_ue(&r);
        uint32_t conf_win_right_offset = kestrin_bit_reader_ue(&r);
        uint32_t conf_win_top_offset = kestrin_bit_reader_ue(&r);
        uint32_t conf_win_bottom_offset = kestrin_bit_reader_ue(&r);
        (void)conf_win_left_offset;
        (void)conf_win_right_offset;
        (void)conf_win_top_offset;
        (void)conf_win_bottom_offset;
    }
    uint32_t bit_depth_luma_minus8 = kestrin_bit_reader_ue(&r);
    uint32_t bit_depth_chroma_minus8 = kestrin_bit_reader_ue(&r);
    (void)bit_depth_luma_minus8;
    (void)bit_depth_chroma_minus8;
    uint32_t log2_max_pic_order_cnt_lsb_minus4 = kestrin_bit_reader_ue(&r);
    bitstream->sps.log2_max_pic_order_cnt_lsb_minus4 = log2_max_pic_order_cnt_lsb_minus4;
    if (log2_max_pic_order_cnt_lsb_minus4 > LOG2_MAX_PIC_ORDER_CNT_LSB_MINUS4_MAX) {
        KESTRIN_LOGW(bitstream->log, "parse_sps_h265: Unexpected log2_max_pic_order_cnt_lsb_minus4 value %u",
                     log2_max_pic_order_cnt_lsb_minus4);
        return false;
    }
    return true;
}

bool parse_slice_h265(KestrinBitstream *bitstream, const uint8_t *data, size_t size, KestrinBitstreamSlice *slice) {
    KestrinBitReader r;
    kestrin_bit_reader_init(&r, data, size);
    if (!kestrin_bit_reader_find_startcode(&r)) {
        KESTRIN_LOGW(bitstream->log, "parse_slice_h265: No startcode found");
        return false;
    }
    uint32_t nal_unit_type = read_nal_unit_type(&r);
    if (nal_unit_type != NAL_TRAIL_R && nal_unit_type != NAL_IDR_N_LP) {
        KESTRIN_LOGW(bitstream->log, "parse_slice_h265: Unexpected NAL unit type %u", nal_unit_type);
        return false;
    }

    // Read as the first segment of its picture, without dependent segments, extra slice header
    // bits, pic_output_flag or colour plane id.
    bool first_slice_segment_in_pic_flag = kestrin_bit_reader_flag(&r);
    if (!first_slice_segment_in_pic_flag) {
        // Its slice_segment_address has a width that the kept SPS value cannot tell.
        KESTRIN_LOGW(bitstream->log, "parse_slice_h265: Slice segment does not begin a picture");
        return false;
    }
    if (nal_unit_type == NAL_IDR_N_LP) {
        bool no_output_of_prior_pics_flag = kestrin_bit_reader_flag(&r);
        (void)no_output_of_prior_pics_flag;
    }
    uint32_t slice_pic_parameter_set_id = kestrin_bit_reader_ue(&r);
    uint32_t slice_type = kestrin_bit_reader_ue(&r);
    (void)slice_pic_parameter_set_id;
    slice->slice_type = slice_type_from_h265(slice_type);
    if (nal_unit_type == NAL_IDR_N_LP)
        return true;

    // A refused SPS leaves its value behind, and frames keep coming after it.
    if (bitstream->sps.log2_max_pic_order_cnt_lsb_minus4 > LOG2_MAX_PIC_ORDER_CNT_LSB_MINUS4_MAX) {
        KESTRIN_LOGW(bitstream->log, "parse_slice_h265: Unexpected log2_max_pic_order_cnt_lsb_minus4 value %u",
                     bitstream->sps.log2_max_pic_order_cnt_lsb_minus4);
        return false;
    }
    uint32_t slice_pic_order_cnt_lsb =
        kestrin_bit_reader_u(&r, bitstream->sps.log2_max_pic_order_cnt_lsb_minus4 + 4);
    bool short_term_ref_pic_set_sps_flag = kestrin_bit_reader_flag(&r);
    (void)slice_pic_order_cnt_lsb;
    if (!short_term_ref_pic_set_sps_flag) {
        // st_ref_pic_set of an SPS without sets of its own: no inter_ref_pic_set_prediction_flag.
        uint32_t num_negative_pics = kestrin_bit_reader_ue(&r);
        if (num_negative_pics > MAX_NEGATIVE_PICS) {
            slice->reference_frame = KESTRIN_BITSTREAM_NO_REFERENCE;
            KESTRIN_LOGW(bitstream->log, "parse_slice_h265: Unexpected num_negative_pics %u", num_negative_pics);
            return false;
        }
        uint32_t num_positive_pics = kestrin_bit_reader_ue(&r);
        (void)num_positive_pics;
        for (uint32_t i = 0; i < num_negative_pics; i++) {
            uint32_t delta_poc_s0_minus1 = kestrin_bit_reader_ue(&r);
            bool used_by_curr_pic_s0_flag = kestrin_bit_reader_flag(&r);
            (void)delta_poc_s0_minus1;  // entry i is taken to be the frame i + 1 frames back
            if (used_by_curr_pic_s0_flag) {
                slice->reference_frame = i;
                return true;
            }
        }
    }
    slice->reference_frame = KESTRIN_BITSTREAM_NO_REFERENCE;
    KESTRIN_LOGV(bitstream->log, "parse_slice_h265: No ref frame found");
    return true;
}

bool slice_set_reference_frame_h265(KestrinBitstream *bitstream, uint8_t *data, size_t *size, size_t capacity,
                                    uint32_t index) {
    KestrinBitReader r;
    kestrin_bit_reader_init(&r, data, *size);
    if (!kestrin_bit_reader_find_startcode(&r)) {
        KESTRIN_LOGW(bitstream->log, "slice_set_reference_frame_h265: No startcode found");
        return false;
    }
    size_t nal_start = r.byte_pos;
    uint32_t nal_unit_type = read_nal_unit_type(&r);
    if (nal_unit_type != NAL_TRAIL_R) {
        KESTRIN_LOGW(bitstream->log, "slice_set_reference_frame_h265: Unexpected NAL unit type %u", nal_unit_type);
        return false;
    }

    bool first_slice_segment_in_pic_flag = kestrin_bit_reader_flag(&r);
    if (!first_slice_segment_in_pic_flag) {
        KESTRIN_LOGW(bitstream->log, "slice_set_reference_frame_h265: Slice segment does not begin a picture");
        return false;
    }
    uint32_t slice_pic_parameter_set_id = kestrin_bit_reader_ue(&r);
    uint32_t slice_type = kestrin_bit_reader_ue(&r);
    (void)slice_pic_parameter_set_id;
    if (slice_type_from_h265(slice_type) != KESTRIN_BITSTREAM_SLICE_P) {
        KESTRIN_LOGW(bitstream->log, "slice_set_reference_frame_h265: Not P slice");
        return false;
    }
    if (bitstream->sps.log2_max_pic_order_cnt_lsb_minus4 > LOG2_MAX_PIC_ORDER_CNT_LSB_MINUS4_MAX) {
        KESTRIN_LOGW(bitstream->log,
                     "slice_set_reference_frame_h265: Unexpected log2_max_pic_order_cnt_lsb_minus4 value %u",
                     bitstream->sps.log2_max_pic_order_cnt_lsb_minus4);
        return false;
    }
    uint32_t slice_pic_order_cnt_lsb =
        kestrin_bit_reader_u(&r, bitstream->sps.log2_max_pic_order_cnt_lsb_minus4 + 4);
    bool short_term_ref_pic_set_sps_flag = kestrin_bit_reader_flag(&r);
    (void)slice_pic_order_cnt_lsb;
    if (short_term_ref_pic_set_sps_flag)
        return false;
    uint32_t num_negative_pics = kestrin_bit_reader_ue(&r);
    if (num_negative_pics > MAX_NEGATIVE_PICS) {
        KESTRIN_LOGW(bitstream->log, "slice_set_reference_frame_h265: Unexpected num_negative_pics %u",
                     num_negative_pics);
        return false;
    }
    uint32_t num_positive_pics = kestrin_bit_reader_ue(&r);
    (void)num_positive_pics;
    // The receiver drops a frame it cannot rewrite, so a failed rewrite leaves the data as it was.
    if (index >= num_negative_pics)
        return false;

    FlagWrite writes[MAX_NEGATIVE_PICS];
    for (uint32_t i = 0; i <= index; i++) {
        uint32_t delta_poc_s0_minus1 = kestrin_bit_reader_ue(&r);
        bool used_by_curr_pic_s0_flag = kestrin_bit_reader_flag(&r);
        (void)delta_poc_s0_minus1;
        (void)used_by_curr_pic_s0_flag;
        // A flag cut off by the end of the data has no bit to write.
        if (r.error)
            return false;
        writes[i].bit_offset = kestrin_bit_reader_last_bit_offset(&r);
        writes[i].value = i == index;
    }
    return rewrite_flags(data, size, capacity, nal_start, writes, index + 1);
}
