/*
 * Reads just enough of H.264 NAL units for the video receiver. parse_sps_h264 checks that the data
 * begins with an SPS and stores log2_max_frame_num_minus4 in bitstream->sps. parse_slice_h264
 * needs that stored value to know how many bits frame_num takes in a non-IDR slice header, so an
 * SPS must be parsed before such slices. The slice parser sets slice_type for every slice it
 * accepts, and for non-IDR slices it sets reference_frame from the list modification operations.
 * Both functions log a warning and return false on a missing start code, a wrong NAL type or a
 * frame_num width out of range.
 */
#include "kestrin/h264.h"

namespace {

constexpr uint32_t NAL_SLICE = 1;
constexpr uint32_t NAL_SLICE_IDR = 5;
constexpr uint32_t NAL_SPS = 7;

// frame_num is at most 16 bits wide.
constexpr uint32_t LOG2_MAX_FRAME_NUM_MINUS4_MAX = 12;

// The profiles whose SPS carries chroma format, bit depths and scaling matrices.
bool profile_has_chroma_info(uint32_t profile_idc) {
    switch (profile_idc) {
    case 44: case 83: case 86: case 100: case 110: case 118: case 122: case 128: case 134: case 135:
    case 138: case 139: case 244:
        return true;
    default:
        return false;
    }
}

uint32_t slice_type_from_h264(uint32_t slice_type) {
    switch (slice_type) {
    case 0: case 5: return KESTRIN_BITSTREAM_SLICE_P;
    case 2: case 7: return KESTRIN_BITSTREAM_SLICE_I;
    default: return KESTRIN_BITSTREAM_SLICE_UNKNOWN;  // B, SP, SI and anything out of range
    }
}

}  // namespace

bool parse_sps_h264(KestrinBitstream *bitstream, const uint8_t *data, size_t size) {
    KestrinBitReader r;
    kestrin_bit_reader_init(&r, data, size);
    if (!kestrin_bit_reader_find_startcode(&r)) {
        KESTRIN_LOGW(bitstream->log, "parse_sps_h264: No startcode found");
        return false;
    }
    uint32_t nal_header = kestrin_bit_reader_u(&r, 8);
    // The type is the low five bits of the one-byte header, e.g. 0x67 & 0x1f = 7, an SPS.
    uint32_t nal_unit_type = nal_header & 0x1f;
    if (nal_unit_type != NAL_SPS) {
        KESTRIN_LOGW(bitstream->log, "parse_sps_h264: Unexpected NAL unit type %u", nal_unit_type);
        return false;
    }

    // These three fixed 8-bit fields come first; only profile_idc decides which fields follow
    // seq_parameter_set_id.
    uint32_t profile_idc = kestrin_bit_reader_u(&r, 8);
    uint32_t constraint_flags_and_reserved = kestrin_bit_reader_u(&r, 8);
    uint32_t level_idc = kestrin_bit_reader_u(&r, 8);
    uint32_t seq_parameter_set_id = kestrin_bit_reader_ue(&r);
    (void)constraint_flags_and_reserved;
    (void)level_idc;
    (void)seq_parameter_set_id;
    // Other profiles go straight from seq_parameter_set_id to log2_max_frame_num_minus4.
    if (profile_has_chroma_info(profile_idc)) {
        uint32_t chroma_format_idc = kestrin_bit_reader_ue(&r);
        if (chroma_format_idc == 3) {
            bool separate_colour_plane_flag = kestrin_bit_reader_flag(&r);
            (void)separate_colour_plane_flag;
        }
        // Read only to step past them.
        uint32_t bit_depth_luma_minus8 = kestrin_bit_reader_ue(&r);
        uint32_t bit_depth_chroma_minus8 = kestrin_bit_reader_ue(&r);
        bool qpprime_y_zero_transform_bypass_flag = kestrin_bit_reader_flag(&r);
        bool seq_scaling_matrix_present_flag = kestrin_bit_reader_flag(&r);
        (void)bit_depth_luma_minus8;
        (void)bit_depth_chroma_minus8;
        (void)qpprime_y_zero_transform_bypass_flag;
        // Scaling lists are not read, so nothing after them can be found.
        if (seq_scaling_matrix_present_flag)
            return false;
    }
    uint32_t log2_max_frame_num_minus4 = kestrin_bit_reader_ue(&r);
    bitstream->sps.log2_max_frame_num_minus4 = log2_max_frame_num_minus4;
    // Values 0 to 12 give frame_num widths of 4 to 16 bits; the value is stored before this check.
    if (log2_max_frame_num_minus4 > LOG2_MAX_FRAME_NUM_MINUS4_MAX) {
        KESTRIN_LOGW(bitstream->log, "parse_sps_h264: Unexpected log2_max_frame_num_minus4 value %u",
                     log2_max_frame_num_minus4);
        return false;
    }
    return true;
}

bool parse_slice_h264(KestrinBitstream *bitstream, const uint8_t *data, size_t size, KestrinBitstreamSlice *slice) {
    KestrinBitReader r;
    kestrin_bit_reader_init(&r, data, size);
    if (!kestrin_bit_reader_find_startcode(&r)) {
        KESTRIN_LOGW(bitstream->log, "parse_slice_h264: No startcode found");
        return false;
    }
    uint32_t nal_header = kestrin_bit_reader_u(&r, 8);
    uint32_t nal_unit_type = nal_header & 0x1f;
    if (nal_unit_type != NAL_SLICE && nal_unit_type != NAL_SLICE_IDR) {
        KESTRIN_LOGW(bitstream->log, "parse_slice_h264: Unexpected NAL unit type %u", nal_unit_type);
        return false;
    }

    uint32_t first_mb_in_slice = kestrin_bit_reader_ue(&r);
    uint32_t slice_type = kestrin_bit_reader_ue(&r);
    (void)first_mb_in_slice;
    // Set before the IDR return, so an IDR slice reports its type but leaves reference_frame
    // untouched.
    slice->slice_type = slice_type_from_h264(slice_type);
    if (nal_unit_type == NAL_SLICE_IDR)
        return true;

    // Read as a P slice of a progressive stream with pic_order_cnt_type 2, no separate colour
    // planes and no redundant pictures: the only shape the console's encoder sends.
    slice->reference_frame = 0;
    // A refused SPS leaves its value behind, and frames keep coming after it.
    if (bitstream->sps.log2_max_frame_num_minus4 > LOG2_MAX_FRAME_NUM_MINUS4_MAX) {
        KESTRIN_LOGW(bitstream->log, "parse_slice_h264: Unexpected log2_max_frame_num_minus4 value %u",
                     bitstream->sps.log2_max_frame_num_minus4);
        return false;
    }
    uint32_t pic_parameter_set_id = kestrin_bit_reader_ue(&r);
    // Width is the stored value plus 4, e.g. 0 reads a 4-bit frame_num.
    uint32_t frame_num = kestrin_bit_reader_u(&r, bitstream->sps.log2_max_frame_num_minus4 + 4);
    bool num_ref_idx_active_override_flag = kestrin_bit_reader_flag(&r);
    (void)pic_parameter_set_id;
    (void)frame_num;
    if (num_ref_idx_active_override_flag) {
        uint32_t num_ref_idx_l0_active_minus1 = kestrin_bit_reader_ue(&r);
        (void)num_ref_idx_l0_active_minus1;
    }
    bool ref_pic_list_modification_flag_l0 = kestrin_bit_reader_flag(&r);
    // Without modification, reference_frame keeps the 0 set above.
    if (!ref_pic_list_modification_flag_l0)
        return true;

    // At most two operations before the closing one.
    for (int operation = 0; operation < 3; operation++) {
        // E.g. idc 0 with abs_diff_pic_num_minus1 2, then idc 3, returns true with reference_frame
        // 2; with two idc 0 operations the second one's value wins.
        uint32_t modification_of_pic_nums_idc = kestrin_bit_reader_ue(&r);
        if (modification_of_pic_nums_idc == 3)
            return true;
        // A third operation that is not the closing 3, or any idc above 3, leaves the loop for the
        // failure path.
        if (operation == 2 || modification_of_pic_nums_idc > 3)
            break;
        if (modification_of_pic_nums_idc == 0) {
            uint32_t abs_diff_pic_num_minus1 = kestrin_bit_reader_ue(&r);
            slice->reference_frame = abs_diff_pic_num_minus1;
        } else if (modification_of_pic_nums_idc == 1) {
            // Idc 1 and 2 are read only to keep the bit position and do not change
            // reference_frame.
            uint32_t abs_diff_pic_num_minus1 = kestrin_bit_reader_ue(&r);
            (void)abs_diff_pic_num_minus1;
        } else {
            uint32_t long_term_pic_num = kestrin_bit_reader_ue(&r);
            (void)long_term_pic_num;
        }
    }
    // Reached only through the break above, never by running out of iterations.
    KESTRIN_LOGW(bitstream->log, "parse_slice_h264: Failed to parse ref_pic_list_modification");
    return false;
}
