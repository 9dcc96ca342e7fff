/*
 * Test fixtures for the video path. It encodes H.264 and H.265 streams from a synthetic moving
 * pattern and builds hand-made NAL units bit by bit. It checks streams with libavcodec, either
 * tracing their header fields through the trace_headers bitstream filter or decoding them with
 * strict error detection; both route the process-wide av_log through ScopedAvLogCapture while they
 * run. CapturedLog collects the lines passed to its kestrin_log_init callback. SplitFrame cuts a
 * frame into units prefixed with their padding length, and EncodeFecUnits adds Cauchy Reed-Solomon
 * parity units over them.
 */
#include "video_fixtures.h"

#include <jerasure.h>
#include <jerasure/cauchy.h>
#include <x264.h>
#include <x265.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavutil/log.h>
}

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>

// x265 keeps some of its allocations until the process ends.
extern "C" const char *__lsan_default_suppressions() {
    return "leak:libx265.so\n";
}

namespace video_fixtures {

CapturedLog::CapturedLog() {
    // The callback gets this object as user data at every level, so the object must stay at its
    // construction address while logging can reach it.
    kestrin_log_init(&log_, KESTRIN_LOG_ALL, &CapturedLog::Callback, this);
}

void CapturedLog::Callback(uint32_t level, const char *line, void *user) {
    // Stores each line as a level and text pair, in arrival order.
    static_cast<CapturedLog *>(user)->lines_.emplace_back(level, line);
}

bool CapturedLog::Has(uint32_t level, const std::string &line) const {
    // Both the level and the whole line must match exactly; a line that merely contains the text
    // does not count.
    for (const auto &l : lines_) {
        if (l.first == level && l.second == line)
            return true;
    }
    return false;
}

std::string CapturedLog::Dump() const {
    std::string out;
    // Each line becomes its level's letter from kestrin_log_level_char, a space, the text and a
    // newline.
    for (const auto &l : lines_)
        out += std::string(1, kestrin_log_level_char(l.first)) + " " + l.second + "\n";
    return out;
}

namespace {

// A diagonal gradient that drifts a little each frame, so P-frames carry real motion.
void FillPattern(uint8_t *plane, int stride, int width, int height, int frame, int scale) {
    // Each sample is x*scale + 2y + 3*frame wrapped to a byte, XORed with 0x20 on alternate 16x16
    // blocks whose checkerboard flips each frame; e.g. with scale 1, frame 0, row 0, x=1 gives 1
    // while x=16 lands on an odd block and gives 16^0x20 = 48.
    for (int y = 0; y < height; y++) {
        for (int x = 0; x < width; x++)
            plane[y * stride + x] = (uint8_t)((x * scale + y * 2 + frame * 3) ^ ((x / 16 + y / 16 + frame) & 1 ? 0x20 : 0));
    }
}

void Append(std::vector<uint8_t> *out, const uint8_t *data, size_t size) {
    out->insert(out->end(), data, data + size);
}

}  // namespace

EncodedStream MakeH264Stream(const StreamParams &params) {
    x264_param_t p;
    // ultrafast leaves out every High-profile tool, so x264 would fall back to Baseline.
    if (x264_param_default_preset(&p, params.baseline ? "ultrafast" : "superfast", "zerolatency") < 0)
        throw std::runtime_error("x264 preset");
    p.i_width = params.width;
    p.i_height = params.height;
    p.i_csp = X264_CSP_I420;
    p.i_fps_num = 60;
    p.i_fps_den = 1;
    p.i_threads = 1;
    p.b_sliced_threads = 0;
    // With scenecut off, keyframes are placed by the keyint limits alone and not by picture
    // content.
    p.i_keyint_max = params.keyint;
    p.i_keyint_min = params.keyint;
    p.i_scenecut_threshold = 0;
    p.i_frame_reference = params.refs;
    // No B-frames, so pictures leave the encoder in input order.
    p.i_bframe = 0;
    // SPS and PPS come once from x264_encoder_headers into stream.header; with repeats off, the
    // frames hold slice data only.
    p.b_repeat_headers = 0;
    p.b_annexb = 1;
    p.b_aud = 0;
    p.i_log_level = X264_LOG_NONE;
    // Applied after the fields above because the profile restricts settings that conflict with it,
    // such as B-frames and CABAC for baseline.
    if (x264_param_apply_profile(&p, params.baseline ? "baseline" : "high") < 0)
        throw std::runtime_error("x264 profile");
    std::unique_ptr<x264_t, void (*)(x264_t *)> enc(x264_encoder_open(&p), x264_encoder_close);
    if (!enc)
        throw std::runtime_error("x264_encoder_open");

    EncodedStream stream;
    x264_nal_t *nals;
    int nal_count;
    if (x264_encoder_headers(enc.get(), &nals, &nal_count) < 0)
        throw std::runtime_error("x264_encoder_headers");
    for (int i = 0; i < nal_count; i++)
        Append(&stream.header, nals[i].p_payload, nals[i].i_payload);

    x264_picture_t pic, pic_out;
    if (x264_picture_alloc(&pic, X264_CSP_I420, params.width, params.height) < 0)
        throw std::runtime_error("x264_picture_alloc");
    // Gathers the NALs of one output picture into a frame typed from pic_out; a call with no NALs
    // adds nothing. nals is overwritten by each encode call, so take must run before the next one.
    auto take = [&](int nal_count_out) {
        if (nal_count_out <= 0)
            return;
        EncodedFrame frame;
        for (int i = 0; i < nal_count_out; i++)
            Append(&frame.data, nals[i].p_payload, nals[i].i_payload);
        frame.type = IS_X264_TYPE_I(pic_out.i_type) ? FrameType::I
                     : pic_out.i_type == X264_TYPE_P ? FrameType::P
                                                     : FrameType::Other;
        stream.frames.push_back(std::move(frame));
    };
    for (int f = 0; f < params.frames; f++) {
        FillPattern(pic.img.plane[0], pic.img.i_stride[0], params.width, params.height, f, 1);
        FillPattern(pic.img.plane[1], pic.img.i_stride[1], params.width / 2, params.height / 2, f, 3);
        FillPattern(pic.img.plane[2], pic.img.i_stride[2], params.width / 2, params.height / 2, f, 5);
        pic.i_pts = f;
        pic.i_type = X264_TYPE_AUTO;
        if (x264_encoder_encode(enc.get(), &nals, &nal_count, &pic, &pic_out) < 0)
            throw std::runtime_error("x264_encoder_encode");
        take(nal_count);
    }
    // Encoding with no input flushes pictures still held inside the encoder, one per call, until
    // none remain.
    while (x264_encoder_delayed_frames(enc.get()) > 0) {
        if (x264_encoder_encode(enc.get(), &nals, &nal_count, nullptr, &pic_out) < 0)
            throw std::runtime_error("x264_encoder_encode");
        take(nal_count);
    }
    // Frees the planes that x264_picture_alloc made.
    x264_picture_clean(&pic);
    return stream;
}

EncodedStream MakeH265Stream(const StreamParams &params) {
    std::unique_ptr<x265_param, void (*)(x265_param *)> p(x265_param_alloc(), x265_param_free);
    if (!p || x265_param_default_preset(p.get(), "ultrafast", "zerolatency") < 0)
        throw std::runtime_error("x265 preset");
    p->sourceWidth = params.width;
    p->sourceHeight = params.height;
    p->fpsNum = 60;
    p->fpsDenom = 1;
    p->internalCsp = X265_CSP_I420;
    // No thread pools and one frame thread keep x265's encoding on few threads.
    p->numaPools = "none";
    p->frameNumThreads = 1;
    p->bRepeatHeaders = 0;
    p->bAnnexB = 1;
    p->bframes = 0;
    p->bOpenGOP = 0;
    p->keyframeMax = params.keyint;
    p->keyframeMin = params.keyint;
    p->scenecutThreshold = 0;
    p->maxNumReferences = params.refs;
    // Sets the bit width of the picture order count in slice headers, so a test can choose how
    // soon it wraps.
    p->log2MaxPocLsb = params.log2_max_poc_lsb;
    // No info, HRD or hash SEI and no access unit delimiters, so the stream holds only parameter
    // sets and slices.
    p->bEmitInfoSEI = 0;
    p->bEmitHRDSEI = 0;
    p->decodedPictureHashSEI = 0;
    p->bEnableAccessUnitDelimiters = 0;
    p->logLevel = X265_LOG_NONE;
    std::unique_ptr<x265_encoder, void (*)(x265_encoder *)> enc(x265_encoder_open(p.get()), x265_encoder_close);
    if (!enc)
        throw std::runtime_error("x265_encoder_open");

    EncodedStream stream;
    x265_nal *nals;
    uint32_t nal_count;
    if (x265_encoder_headers(enc.get(), &nals, &nal_count) < 0)
        throw std::runtime_error("x265_encoder_headers");
    for (uint32_t i = 0; i < nal_count; i++)
        Append(&stream.header, nals[i].payload, nals[i].sizeBytes);

    // x265 reads pixels from these buffers during each encode call; they are refilled for each
    // frame.
    std::vector<uint8_t> planes[3];
    std::unique_ptr<x265_picture, void (*)(x265_picture *)> pic(x265_picture_alloc(), x265_picture_free);
    x265_picture pic_out;
    x265_picture_init(p.get(), pic.get());
    auto take = [&](int count) {
        if (count <= 0)
            return;
        EncodedFrame frame;
        for (int i = 0; i < count; i++)
            Append(&frame.data, nals[i].payload, nals[i].sizeBytes);
        frame.type = IS_X265_TYPE_I(pic_out.sliceType) ? FrameType::I
                     : pic_out.sliceType == X265_TYPE_P ? FrameType::P
                                                        : FrameType::Other;
        stream.frames.push_back(std::move(frame));
    };
    for (int f = 0; f < params.frames; f++) {
        for (int c = 0; c < 3; c++) {
            int w = c ? params.width / 2 : params.width;
            int h = c ? params.height / 2 : params.height;
            // Chroma planes are half width and half height (4:2:0) with stride equal to width;
            // e.g. 64x32 luma gives 32x16 chroma.
            planes[c].assign((size_t)w * h, 0);
            FillPattern(planes[c].data(), w, w, h, f, 1 + 2 * c);
            pic->planes[c] = planes[c].data();
            pic->stride[c] = w;
        }
        pic->bitDepth = 8;
        pic->pts = f;
        // A positive return means a picture came out and nal_count holds its NAL count; 0 means
        // the picture was buffered.
        int count = x265_encoder_encode(enc.get(), &nals, &nal_count, pic.get(), &pic_out);
        if (count < 0)
            throw std::runtime_error("x265_encoder_encode");
        take(count > 0 ? (int)nal_count : 0);
    }
    // With no input, each call returns one buffered picture until it returns 0.
    for (;;) {
        int count = x265_encoder_encode(enc.get(), &nals, &nal_count, nullptr, &pic_out);
        if (count < 0)
            throw std::runtime_error("x265_encoder_encode");
        if (count == 0)
            break;
        take((int)nal_count);
    }
    return stream;
}

void BitWriter::U(uint32_t bits, uint64_t value) {
    // Writes the low `bits` bits of value, most significant first, opening a new zero byte at each
    // byte boundary; e.g. U(3, 5) on an empty writer gives 0xA0 (101 then zero fill).
    for (uint32_t i = bits; i-- > 0;) {
        if (bit_count_ % 8 == 0)
            bytes_.push_back(0);
        if ((value >> i) & 1)
            bytes_.back() |= (uint8_t)(0x80 >> (bit_count_ % 8));
        bit_count_++;
    }
}

void BitWriter::Ue(uint32_t value) {
    // Exp-Golomb: code = value + 1 in 64 bits so UINT32_MAX cannot overflow; bits is code's length
    // minus one, written as that many zeros then code in bits + 1 bits; e.g. value 3 gives code
    // 100, bits 2, so 00100.
    uint64_t code = (uint64_t)value + 1;
    uint32_t bits = 0;
    while ((code >> bits) > 1)
        bits++;
    U(bits, 0);
    U(bits + 1, code);
}

void BitWriter::TrailingBits() {
    // A stop bit 1 then zeros up to the next byte boundary; on an aligned writer this is a whole
    // 0x80 byte.
    Flag(true);
    while (bit_count_ % 8 != 0)
        Flag(false);
}

std::vector<uint8_t> EscapeRbsp(const std::vector<uint8_t> &rbsp) {
    std::vector<uint8_t> out;
    int zeros = 0;
    for (uint8_t b : rbsp) {
        // After two zero bytes, a byte of 0 to 3 gets a 0x03 inserted before it and the count
        // restarts, so 00 00 01 becomes 00 00 03 01 and no start code appears inside the payload.
        if (zeros >= 2 && b <= 3) {
            out.push_back(3);
            zeros = 0;
        }
        out.push_back(b);
        zeros = b == 0 ? zeros + 1 : 0;
    }
    return out;
}

std::vector<uint8_t> NalUnit(const std::vector<uint8_t> &header, const std::vector<uint8_t> &rbsp) {
    // Only the payload is escaped; the header bytes are copied as given.
    const std::vector<uint8_t> escaped = EscapeRbsp(rbsp);
    std::vector<uint8_t> out(4 + header.size() + escaped.size());
    out[3] = 1;  // start code 00 00 00 01
    auto at = std::copy(header.begin(), header.end(), out.begin() + 4);
    std::copy(escaped.begin(), escaped.end(), at);
    return out;
}

namespace {

// libavcodec's log is process-wide; the tests that use it run on one thread.
struct AvLogCapture {
    // Holds text after the last newline, since one line can arrive over several callback calls.
    std::string partial;
    std::vector<std::string> lines;
    // Messages whose level number is above this are dropped; higher av_log numbers mean more
    // verbose messages.
    int max_level;
};
// Points at the live ScopedAvLogCapture's data and is null when there is none; the callback reads
// it.
AvLogCapture *g_capture = nullptr;

void AvLogCallback(void *, int level, const char *fmt, va_list vl) {
    if (!g_capture || level > g_capture->max_level)
        return;
    char buf[1024];
    // Each message is formatted into 1024 bytes, so a longer one is cut short.
    vsnprintf(buf, sizeof(buf), fmt, vl);
    g_capture->partial += buf;
    size_t nl;
    while ((nl = g_capture->partial.find('\n')) != std::string::npos) {
        g_capture->lines.push_back(g_capture->partial.substr(0, nl));
        g_capture->partial.erase(0, nl + 1);
    }
}

class ScopedAvLogCapture {
public:
    explicit ScopedAvLogCapture(int max_level) {
        capture_.max_level = max_level;
        g_capture = &capture_;
        // Lets messages up to INFO reach the callback, which then applies the narrower max_level.
        av_log_set_level(AV_LOG_INFO);
        av_log_set_callback(AvLogCallback);
    }
    ~ScopedAvLogCapture() {
        // Restores the default callback but leaves the log level at INFO.
        av_log_set_callback(av_log_default_callback);
        g_capture = nullptr;
    }
    const std::vector<std::string> &Lines() const { return capture_.lines; }

private:
    AvLogCapture capture_;
};

std::unique_ptr<AVPacket, void (*)(AVPacket *)> MakePacket(const std::vector<uint8_t> &data) {
    // av_packet_free takes the pointer's address, hence the lambda deleter.
    std::unique_ptr<AVPacket, void (*)(AVPacket *)> pkt(av_packet_alloc(), [](AVPacket *p) { av_packet_free(&p); });
    if (!pkt || av_new_packet(pkt.get(), (int)data.size()) < 0)
        throw std::runtime_error("av_new_packet");
    memcpy(pkt->data, data.data(), data.size());
    return pkt;
}

}  // namespace

TracedFields TraceHeaders(bool h265, const std::vector<uint8_t> &stream) {
    // Keeps INFO-level lines, where trace_headers prints each parsed field.
    ScopedAvLogCapture capture(AV_LOG_INFO);
    AVBSFContext *bsf = nullptr;
    if (av_bsf_alloc(av_bsf_get_by_name("trace_headers"), &bsf) < 0)
        throw std::runtime_error("trace_headers");
    bsf->par_in->codec_type = AVMEDIA_TYPE_VIDEO;
    bsf->par_in->codec_id = h265 ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264;
    if (av_bsf_init(bsf) < 0) {
        av_bsf_free(&bsf);
        throw std::runtime_error("av_bsf_init");
    }
    auto pkt = MakePacket(stream);
    // The whole stream goes in as one packet; the packets that come out are discarded, since only
    // the log is wanted.
    av_bsf_send_packet(bsf, pkt.get());
    while (av_bsf_receive_packet(bsf, pkt.get()) == 0)
        av_packet_unref(pkt.get());
    av_bsf_free(&bsf);

    // Lines look like "<bit position>  <name>  <bits> = <value>".
    TracedFields fields;
    for (const std::string &line : capture.Lines()) {
        // The value is read after the last " = " and the name is the token after the leading bit
        // position; e.g. "24  profile_idc  01100100 = 100" yields ("profile_idc", 100). Lines
        // without " = " or a leading number are skipped.
        size_t eq = line.rfind(" = ");
        if (eq == std::string::npos)
            continue;
        char name[256];
        long long position;
        if (sscanf(line.c_str(), "%lld %255s", &position, name) != 2)
            continue;
        fields.emplace_back(name, strtoll(line.c_str() + eq + 3, nullptr, 10));
    }
    return fields;
}

// Returns the value of the nth same-named field, counting from 0 in trace order, or -1 when there
// are fewer; nth counts down only on matching names.
int64_t TracedField(const TracedFields &fields, const std::string &name, size_t nth) {
    for (const auto &field : fields) {
        if (field.first == name && nth-- == 0)
            return field.second;
    }
    return -1;
}

bool DecodeStream(bool h265, const std::vector<uint8_t> &header, const std::vector<std::vector<uint8_t>> &frames,
                  int *frames_out, std::string *error) {
    // Keeps only ERROR and worse, and any kept line fails the decode even when every picture came
    // out.
    ScopedAvLogCapture capture(AV_LOG_ERROR);
    const AVCodec *codec = avcodec_find_decoder(h265 ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
    std::unique_ptr<AVCodecContext, void (*)(AVCodecContext *)> ctx(
        avcodec_alloc_context3(codec), [](AVCodecContext *c) { avcodec_free_context(&c); });
    ctx->thread_count = 1;
    // AV_EF_EXPLODE makes the decoder return bitstream errors instead of concealing them.
    ctx->err_recognition = AV_EF_EXPLODE | AV_EF_BITSTREAM | AV_EF_BUFFER;
    if (avcodec_open2(ctx.get(), codec, nullptr) < 0)
        throw std::runtime_error("avcodec_open2");
    std::unique_ptr<AVFrame, void (*)(AVFrame *)> frame(av_frame_alloc(), [](AVFrame *f) { av_frame_free(&f); });
    *frames_out = 0;
    // Pulls all pictures ready now; EAGAIN (more input needed) and EOF (fully flushed) end it with
    // success, while a picture with error flags or marked corrupt fails with its index.
    auto drain = [&]() -> bool {
        for (;;) {
            int ret = avcodec_receive_frame(ctx.get(), frame.get());
            if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF)
                return true;
            if (ret < 0 || frame->decode_error_flags != 0 || (frame->flags & AV_FRAME_FLAG_CORRUPT)) {
                *error = "picture " + std::to_string(*frames_out) + " came out damaged";
                return false;
            }
            (*frames_out)++;
        }
    };
    for (size_t i = 0; i < frames.size(); i++) {
        std::vector<uint8_t> data = frames[i];
        // The parameter sets go in front of the first frame only, since the encoder emits them
        // once.
        if (i == 0)
            data.insert(data.begin(), header.begin(), header.end());
        auto pkt = MakePacket(data);
        if (avcodec_send_packet(ctx.get(), pkt.get()) < 0) {
            *error = "frame " + std::to_string(i) + " refused";
            return false;
        }
        if (!drain())
            return false;
    }
    // A null packet starts draining, so the last drain collects pictures the decoder still holds.
    avcodec_send_packet(ctx.get(), nullptr);
    if (!drain())
        return false;
    if (!capture.Lines().empty()) {
        *error = capture.Lines().front();
        return false;
    }
    return true;
}

// Makes k = ceil(size / payload_per_unit) data units, each a big-endian 2-byte padding count
// followed by its slice of the frame; only the last can be short. E.g. 2500 bytes at 1000 per unit
// gives k = 3 and a last unit of 502 bytes with padding 500. The m parity units follow the data
// units.
FrameUnits SplitFrame(const std::vector<uint8_t> &frame, size_t payload_per_unit, uint32_t fec_units) {
    FrameUnits out;
    out.unit_size = payload_per_unit + 2;
    out.k = (uint32_t)((frame.size() + payload_per_unit - 1) / payload_per_unit);
    out.m = fec_units;
    // The console codes over the units as if their padding had been sent.
    std::vector<std::vector<uint8_t>> blocks;
    for (uint32_t i = 0; i < out.k; i++) {
        size_t offset = i * payload_per_unit;
        size_t len = std::min(payload_per_unit, frame.size() - offset);
        uint16_t padding = (uint16_t)(payload_per_unit - len);
        std::vector<uint8_t> unit = {(uint8_t)(padding >> 8), (uint8_t)padding};
        unit.insert(unit.end(), frame.begin() + (long)offset, frame.begin() + (long)(offset + len));
        out.units.push_back(unit);
        // Resized only after the copy into out.units, so the unit as sent stays short while its
        // coded copy is zero-filled to unit_size.
        unit.resize(out.unit_size, 0);
        blocks.push_back(std::move(unit));
    }
    for (auto &c : EncodeFecUnits(blocks, fec_units))
        out.units.push_back(std::move(c));
    return out;
}

// Builds m parity blocks over k data blocks with a Cauchy matrix over GF(2^8); all blocks must
// share the first one's size. m = 0 returns before touching blocks.
std::vector<std::vector<uint8_t>> EncodeFecUnits(const std::vector<std::vector<uint8_t>> &blocks, uint32_t m) {
    if (m == 0)
        return {};
    uint32_t k = (uint32_t)blocks.size();
    size_t size = blocks.front().size();
    // jerasure allocates the matrix with malloc, so free releases it; a null result means k and m
    // do not fit the 8-bit field.
    std::unique_ptr<int, void (*)(void *)> matrix(cauchy_original_coding_matrix((int)k, (int)m, 8), free);
    if (!matrix)
        throw std::runtime_error("no Cauchy matrix for these unit counts");
    std::vector<std::vector<uint8_t>> coding(m, std::vector<uint8_t>(size));
    std::vector<char *> data_ptrs, coding_ptrs;
    for (auto &b : blocks)
        data_ptrs.push_back((char *)b.data());
    for (auto &c : coding)
        coding_ptrs.push_back((char *)c.data());
    // Each parity block is a GF(2^8) combination of the same byte positions across all k data
    // blocks.
    jerasure_matrix_encode((int)k, (int)m, 8, matrix.get(), data_ptrs.data(), coding_ptrs.data(), (int)size);
    return coding;
}

}  // namespace video_fixtures
