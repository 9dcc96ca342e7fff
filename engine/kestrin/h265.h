// H.265 sequence parameter set and slice segment header, read as far as the video receiver needs,
// and the rewrite of a P slice's reference to an older frame.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kestrin/bitstream.h"

// Keeps log2_max_pic_order_cnt_lsb_minus4 of the SPS; VPS units in front of it are skipped.
bool parse_sps_h265(KestrinBitstream *bitstream, const uint8_t *data, size_t size);
// Slice type and first used negative reference picture of the frame's first NAL unit.
bool parse_slice_h265(KestrinBitstream *bitstream, const uint8_t *data, size_t size, KestrinBitstreamSlice *slice);
// Makes negative reference picture `index` the first one the slice uses (see
// kestrin_bitstream_slice_set_reference_frame for the size rules).
bool slice_set_reference_frame_h265(KestrinBitstream *bitstream, uint8_t *data, size_t *size, size_t capacity,
                                    uint32_t index);
