// H.264 sequence parameter set and slice header, read as far as the video receiver needs.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kestrin/bitstream.h"

// Keeps log2_max_frame_num_minus4 of the SPS that must begin the header.
bool parse_sps_h264(KestrinBitstream *bitstream, const uint8_t *data, size_t size);
// Slice type and reference of the frame's first NAL unit, which must be a slice.
bool parse_slice_h264(KestrinBitstream *bitstream, const uint8_t *data, size_t size, KestrinBitstreamSlice *slice);
