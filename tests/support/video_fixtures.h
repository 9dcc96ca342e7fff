// Coded video for tests: short H.264/H.265 streams encoded at test time with x264/x265, a bit
// writer for hand-built NAL units, an independent header trace from libavcodec, and the console's
// way of cutting a frame into source and FEC units.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "kestrin/log.h"

namespace video_fixtures {

// A library log that keeps every line, for checking the texts a parser or processor logs.
class CapturedLog {
public:
    CapturedLog();
    CapturedLog(const CapturedLog &) = delete;
    CapturedLog &operator=(const CapturedLog &) = delete;
    KestrinLog *Log() { return &log_; }
    bool Has(uint32_t level, const std::string &line) const;
    bool Empty() const { return lines_.empty(); }
    void Clear() { lines_.clear(); }
    std::string Dump() const;

private:
    static void Callback(uint32_t level, const char *line, void *user);
    KestrinLog log_;
    std::vector<std::pair<uint32_t, std::string>> lines_;
};

enum class FrameType { I, P, Other };

struct EncodedFrame {
    std::vector<uint8_t> data;  // start-code framed NAL units of one picture
    FrameType type;
};

struct EncodedStream {
    std::vector<uint8_t> header;  // the parameter sets, start-code framed
    std::vector<EncodedFrame> frames;
};

struct StreamParams {
    int width = 640;
    int height = 360;
    int frames = 8;
    int keyint = 250;
    int refs = 1;
    int log2_max_poc_lsb = 8;  // H.265 only
    bool baseline = false;     // H.264 only: profile 66 instead of high
};

// A moving test pattern, no B-frames, one slice per picture, 4-byte start codes, no SEI or AUD
// inside the frames: the shape of the console's streams.
EncodedStream MakeH264Stream(const StreamParams &params);
EncodedStream MakeH265Stream(const StreamParams &params);

// Writes syntax elements most significant bit first.
class BitWriter {
public:
    void U(uint32_t bits, uint64_t value);
    void Flag(bool value) { U(1, value ? 1 : 0); }
    void Ue(uint32_t value);
    // rbsp_trailing_bits: a 1 and zeros up to the byte boundary.
    void TrailingBits();
    const std::vector<uint8_t> &Bytes() const { return bytes_; }
    size_t BitCount() const { return bit_count_; }

private:
    std::vector<uint8_t> bytes_;
    size_t bit_count_ = 0;
};

// Inserts the 03 of every emulation-prevention sequence.
std::vector<uint8_t> EscapeRbsp(const std::vector<uint8_t> &rbsp);
// 00 00 00 01, the NAL header bytes, then the escaped payload.
std::vector<uint8_t> NalUnit(const std::vector<uint8_t> &header, const std::vector<uint8_t> &rbsp);

// libavcodec's own reading of every header field of a stream, in order ("name", value); array
// fields carry their index, e.g. "used_by_curr_pic_s0_flag[1]".
using TracedFields = std::vector<std::pair<std::string, int64_t>>;
TracedFields TraceHeaders(bool h265, const std::vector<uint8_t> &stream);
// The value of the n-th field of that name, or -1.
int64_t TracedField(const TracedFields &fields, const std::string &name, size_t nth = 0);

// Decodes header + frames with libavcodec with errors made fatal; false at the first error.
// frames_out: the number of pictures that came out.
bool DecodeStream(bool h265, const std::vector<uint8_t> &header, const std::vector<std::vector<uint8_t>> &frames,
                  int *frames_out, std::string *error);

// One frame as the console sends it: k source units (u16 big-endian padding count, then the
// payload, the padding itself not sent) and m FEC units of unit_size bytes each, coded over the
// zero-padded source units with a GF(2^8) Cauchy matrix.
struct FrameUnits {
    size_t unit_size;
    uint32_t k;
    uint32_t m;
    std::vector<std::vector<uint8_t>> units;  // source units first
};
// payload_per_unit: bytes of the frame per source unit (unit_size = payload_per_unit + 2).
FrameUnits SplitFrame(const std::vector<uint8_t> &frame, size_t payload_per_unit, uint32_t fec_units);
// The m coding units of k equally long blocks (jerasure, w = 8, coded over exactly their length).
std::vector<std::vector<uint8_t>> EncodeFecUnits(const std::vector<std::vector<uint8_t>> &blocks, uint32_t m);

}  // namespace video_fixtures
