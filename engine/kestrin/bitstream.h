// Coded-video header inspection: the one parameter-set value a slice header needs, the type and
// reference of a frame's first slice, and (H.265 only) rewriting that reference to an older frame.
// Also the bit reader that the H.264 and H.265 parsers share.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kestrin/log.h"

enum KestrinBitstreamCodec : uint32_t {
    KESTRIN_BITSTREAM_CODEC_H264 = 0,
    KESTRIN_BITSTREAM_CODEC_H265 = 1,  // any value other than 0 means H.265
};

struct KestrinBitstream {
    KestrinLog *log;
    uint32_t codec;
    // The one value kept from the last sequence parameter set; 0 before the first header and
    // again at the start of every header parse.
    union {
        uint32_t log2_max_frame_num_minus4;          // H.264
        uint32_t log2_max_pic_order_cnt_lsb_minus4;  // H.265
    } sps;
};

enum KestrinBitstreamSliceType : uint32_t {
    KESTRIN_BITSTREAM_SLICE_UNKNOWN = 0,
    KESTRIN_BITSTREAM_SLICE_I = 1,
    KESTRIN_BITSTREAM_SLICE_P = 2,
};

// reference_frame: n means the frame n + 1 frames before the current one.
constexpr uint32_t KESTRIN_BITSTREAM_NO_REFERENCE = 255;

struct KestrinBitstreamSlice {
    uint32_t slice_type;       // KestrinBitstreamSliceType
    uint32_t reference_frame;  // left untouched for IDR slices
};

void kestrin_bitstream_init(KestrinBitstream *bitstream, KestrinLog *log, uint32_t codec);

// A profile's codec header (start-code framed parameter sets).
bool kestrin_bitstream_header(KestrinBitstream *bitstream, const uint8_t *data, size_t size);

// A whole assembled frame; only its first NAL unit is looked at.
bool kestrin_bitstream_slice(KestrinBitstream *bitstream, const uint8_t *data, size_t size,
                             KestrinBitstreamSlice *slice);

// Rewrites the frame's first slice header in place so that it predicts from the negative reference
// picture `index` (H.265 only; always false for H.264). The header may need emulation-prevention
// bytes it did not need before (or lose one it needed), so the frame can grow or shrink by a few
// bytes: *size is updated and the frame may grow up to `capacity` bytes. On failure the data is
// left unchanged.
bool kestrin_bitstream_slice_set_reference_frame(KestrinBitstream *bitstream, uint8_t *data, size_t *size,
                                                 size_t capacity, uint32_t index);

// The longest run of other bytes in front of a start code that the parsers skip.
constexpr size_t KESTRIN_BITSTREAM_STARTCODE_SEARCH_MAX = 64;

// Reads a NAL unit's bits most significant first, skipping emulation-prevention bytes (the 03 of
// every 00 00 03). Reads past the end yield 0 and set the sticky error flag, so a parser can read a
// whole header and look at the flag once.
struct KestrinBitReader {
    const uint8_t *data;
    size_t size;
    size_t byte_pos;     // byte that holds the next bit
    uint32_t bit_pos;    // 0..8; 8 = byte_pos is used up
    uint32_t zero_run;   // zero bytes directly before byte_pos, counted since the last 03 skipped
    bool error;
};

void kestrin_bit_reader_init(KestrinBitReader *reader, const uint8_t *data, size_t size);
// Bits that remain in the data, emulation-prevention bytes included.
size_t kestrin_bit_reader_bits_left(const KestrinBitReader *reader);
uint32_t kestrin_bit_reader_u(KestrinBitReader *reader, uint32_t bits);  // u(n), n <= 32
bool kestrin_bit_reader_flag(KestrinBitReader *reader);                  // u(1)
// ue(v); a code cut off by the end (or longer than 32 bits) yields 0xffffffff and sets the flag.
uint32_t kestrin_bit_reader_ue(KestrinBitReader *reader);
// Offset of the bit read last, counted in bits from data[0] (emulation-prevention bytes included).
size_t kestrin_bit_reader_last_bit_offset(const KestrinBitReader *reader);
// Looks for the four bytes 00 00 00 01 starting 0 to 64 bytes after the next whole byte; on success
// the reader stands at the NAL unit's first header byte.
bool kestrin_bit_reader_find_startcode(KestrinBitReader *reader);
