/*
 * Passes header and slice work to the H.264 or H.265 parser chosen by the stored codec, and
 * implements the bit reader those parsers share. A codec header resets the one kept parameter-set
 * value before it is parsed, and later slices are read against that value. The bit reader moves to
 * the next byte only when a further bit is wanted. This keeps the offset of the last bit inside
 * the byte it came from and lets emulation-prevention bytes be skipped as a byte boundary is
 * crossed.
 */
#include "kestrin/bitstream.h"

#include <cassert>
#include <cstring>

#include "kestrin/h264.h"
#include "kestrin/h265.h"

void kestrin_bitstream_init(KestrinBitstream *bitstream, KestrinLog *log, uint32_t codec) {
    bitstream->log = log;
    bitstream->codec = codec;
    bitstream->sps.log2_max_frame_num_minus4 = 0;
}

bool kestrin_bitstream_header(KestrinBitstream *bitstream, const uint8_t *data, size_t size) {
    // Reset first so that a value from an earlier header never outlives a new one.
    bitstream->sps.log2_max_frame_num_minus4 = 0;
    if (bitstream->codec == KESTRIN_BITSTREAM_CODEC_H264)
        return parse_sps_h264(bitstream, data, size);
    return parse_sps_h265(bitstream, data, size);
}

bool kestrin_bitstream_slice(KestrinBitstream *bitstream, const uint8_t *data, size_t size,
                             KestrinBitstreamSlice *slice) {
    if (bitstream->codec == KESTRIN_BITSTREAM_CODEC_H264)
        return parse_slice_h264(bitstream, data, size, slice);
    return parse_slice_h265(bitstream, data, size, slice);
}

bool kestrin_bitstream_slice_set_reference_frame(KestrinBitstream *bitstream, uint8_t *data, size_t *size,
                                                 size_t capacity, uint32_t index) {
    // H.264 frames with a missing reference are dropped by the receiver, never rewritten.
    if (bitstream->codec == KESTRIN_BITSTREAM_CODEC_H264)
        return false;
    return slice_set_reference_frame_h265(bitstream, data, size, capacity, index);
}

void kestrin_bit_reader_init(KestrinBitReader *reader, const uint8_t *data, size_t size) {
    reader->data = data;
    reader->size = size;
    reader->byte_pos = 0;
    reader->bit_pos = 0;
    reader->zero_run = 0;
    reader->error = false;
}

size_t kestrin_bit_reader_bits_left(const KestrinBitReader *reader) {
    if (reader->byte_pos >= reader->size)
        return 0;
    return (reader->size - reader->byte_pos) * 8 - reader->bit_pos;
}

// Moves to the next byte once the current one is used up. The 03 of 00 00 03 is not part of the
// payload, so it is stepped over here and never delivered.
static void bit_reader_next_byte(KestrinBitReader *reader) {
    assert(reader->bit_pos == 8);
    // zero_run counts the byte being left. Example: in 00 00 03 01, leaving the second 00 makes
    // zero_run 2, the 03 is skipped and the next bit comes from 01.
    reader->zero_run = reader->data[reader->byte_pos] == 0 ? reader->zero_run + 1 : 0;
    reader->byte_pos++;
    reader->bit_pos = 0;
    if (reader->zero_run >= 2 && reader->byte_pos < reader->size && reader->data[reader->byte_pos] == 3) {
        reader->byte_pos++;
        reader->zero_run = 0;
    }
}

static uint32_t bit_reader_bit(KestrinBitReader *reader) {
    // Advancing here rather than right after the eighth bit keeps byte_pos on the byte just read
    // until another bit is needed.
    if (reader->bit_pos == 8 && reader->byte_pos < reader->size)
        bit_reader_next_byte(reader);
    if (reader->byte_pos >= reader->size) {
        reader->error = true;
        return 0;
    }
    uint32_t bit = (reader->data[reader->byte_pos] >> (7 - reader->bit_pos)) & 1;
    reader->bit_pos++;
    return bit;
}

uint32_t kestrin_bit_reader_u(KestrinBitReader *reader, uint32_t bits) {
    assert(bits <= 32);
    uint32_t value = 0;
    for (uint32_t i = 0; i < bits; i++)
        value = (value << 1) | bit_reader_bit(reader);
    return value;
}

bool kestrin_bit_reader_flag(KestrinBitReader *reader) {
    return bit_reader_bit(reader) != 0;
}

uint32_t kestrin_bit_reader_ue(KestrinBitReader *reader) {
    uint32_t leading_zeros = 0;
    while (bit_reader_bit(reader) == 0) {
        // Past the end every bit is 0, so this also ends a code that the data cuts off.
        if (++leading_zeros > 31) {
            reader->error = true;
            return 0xffffffff;
        }
    }
    // Example: bits 00111 give two leading zeros, then u(2) reads 11 = 3, so the value is (1 << 2)
    // - 1 + 3 = 6.
    return (uint32_t)((1ull << leading_zeros) - 1 + kestrin_bit_reader_u(reader, leading_zeros));
}

size_t kestrin_bit_reader_last_bit_offset(const KestrinBitReader *reader) {
    assert(reader->bit_pos > 0);
    // bit_pos is 1..8 here, so subtracting 1 names the bit just read; a bit_pos of 8 still refers
    // to byte_pos because advancing is deferred.
    return reader->byte_pos * 8 + reader->bit_pos - 1;
}

bool kestrin_bit_reader_find_startcode(KestrinBitReader *reader) {
    // A partly read byte is finished first, so the search starts at the next whole byte.
    size_t start = reader->bit_pos == 0 ? reader->byte_pos : reader->byte_pos + 1;
    for (size_t skip = 0; skip <= KESTRIN_BITSTREAM_STARTCODE_SEARCH_MAX; skip++) {
        size_t pos = start + skip;
        // Stops once fewer than four bytes remain, so the comparison never reads past the data.
        if (pos > reader->size || reader->size - pos < 4)
            return false;
        static const uint8_t startcode[4] = {0, 0, 0, 1};
        if (memcmp(reader->data + pos, startcode, 4) == 0) {
            reader->byte_pos = pos + 4;
            reader->bit_pos = 0;
            reader->zero_run = 0;
            return true;
        }
    }
    return false;
}
