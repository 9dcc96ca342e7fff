/*
 * Implements the encoder session interface on the CPU, through libavcodec's libx264 and libx265
 * wrappers. Each session, input buffer and bitstream buffer is a heap object handed out as an
 * opaque handle and cast back on every call. The expected order is OpenSession, GetPresetConfig,
 * Initialize, then the two buffers. After that comes a loop of LockInputBuffer, writing NV12 or
 * high-bit 16-bit samples, UnlockInputBuffer, EncodePicture and LockBitstream. EncodePicture
 * converts the buffer into the session's planar frame, sends it and takes its packet at once, so
 * each picture's access unit is waiting in the bitstream buffer when the call returns.
 */
#include <cstring>
#include <string>
#include <vector>

#include "platform/video_encoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
}

namespace orvane::platform {

namespace {

// Input rows are padded to a multiple of this many bytes.
constexpr std::int32_t kPitchAlign = 64;

// Width 1366 at 8 bits gives a pitch of 1408. The chroma rows start at pitch × height, and there
// are (height + 1) / 2 of them.
struct InputBuffer {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool tenBit = false;
  std::uint32_t pitch = 0;
  std::vector<std::uint8_t> data;  // luma rows, then interleaved chroma rows
};

// filled is false until an EncodePicture succeeds into this buffer, and LockBitstream refuses the
// buffer until then.
struct OutputBuffer {
  std::vector<std::uint8_t> data;
  bool idr = false;
  bool filled = false;
};

// The codec context, frame and packet are owned here and made by Initialize. A null context marks
// a session not yet initialised.
struct Session {
  EncodeCodec codec = EncodeCodec::H264;
  bool tenBit = false;
  AVCodecContext* context = nullptr;
  AVFrame* frame = nullptr;
  AVPacket* packet = nullptr;

  // The libavutil free functions accept pointers that are already null, so this also covers a
  // session that was never initialised.
  ~Session() {
    av_packet_free(&packet);
    av_frame_free(&frame);
    avcodec_free_context(&context);
  }
};

Session* AsSession(EncodeSession handle) { return reinterpret_cast<Session*>(handle); }
InputBuffer* AsInput(EncodeInputBuffer handle) { return reinterpret_cast<InputBuffer*>(handle); }
OutputBuffer* AsOutput(EncodeOutputBuffer handle) { return reinterpret_cast<OutputBuffer*>(handle); }

// NV12 / P010 into the planar layout the codec libraries take.
void FillFrame(const InputBuffer& in, AVFrame& frame) {
  std::size_t width = in.width;
  std::size_t height = in.height;
  // Chroma is rounded up for odd sizes. A width of 1367 gives 684 U/V pairs per chroma row.
  std::size_t chromaWidth = (width + 1) / 2;
  std::size_t chromaHeight = (height + 1) / 2;
  const std::uint8_t* luma = in.data.data();
  const std::uint8_t* chroma = in.data.data() + static_cast<std::size_t>(in.pitch) * height;
  auto line = [&](int plane, std::size_t y) {
    return frame.data[plane] + y * static_cast<std::size_t>(frame.linesize[plane]);
  };
  if (!in.tenBit) {
    for (std::size_t y = 0; y < height; ++y) std::memcpy(line(0, y), luma + y * in.pitch, width);
    for (std::size_t y = 0; y < chromaHeight; ++y) {
      const std::uint8_t* row = chroma + y * in.pitch;
      std::uint8_t* u = line(1, y);
      std::uint8_t* v = line(2, y);
      for (std::size_t x = 0; x < chromaWidth; ++x) {
        u[x] = row[2 * x];
        v[x] = row[2 * x + 1];
      }
    }
    return;
  }
  for (std::size_t y = 0; y < height; ++y) {
    const auto* row = reinterpret_cast<const std::uint16_t*>(luma + y * in.pitch);
    auto* out = reinterpret_cast<std::uint16_t*>(line(0, y));
    // The ten significant bits sit high in each 16-bit sample, so a shift of 6 gives the
    // low-aligned value the codec expects. For example, 0xFFC0 becomes 1023.
    for (std::size_t x = 0; x < width; ++x) out[x] = static_cast<std::uint16_t>(row[x] >> 6);
  }
  for (std::size_t y = 0; y < chromaHeight; ++y) {
    const auto* row = reinterpret_cast<const std::uint16_t*>(chroma + y * in.pitch);
    auto* u = reinterpret_cast<std::uint16_t*>(line(1, y));
    auto* v = reinterpret_cast<std::uint16_t*>(line(2, y));
    for (std::size_t x = 0; x < chromaWidth; ++x) {
      u[x] = static_cast<std::uint16_t>(row[2 * x] >> 6);
      v[x] = static_cast<std::uint16_t>(row[2 * x + 1] >> 6);
    }
  }
}

class SoftwareEncoder final : public EncoderApi {
 public:
  // Encoding runs on the CPU, so there is no device to make.
  bool CreateDevice() override { return true; }

  // The session stays unconfigured, with a null context, until Initialize succeeds.
  EncodeStatus OpenSession(EncodeSession* session) override {
    *session = reinterpret_cast<EncodeSession>(new Session);
    return kEncodeSuccess;
  }

  // Codec, preset and tuning are ignored: every session starts from the defaults, with a key
  // picture every 250 frames.
  EncodeStatus GetPresetConfig(EncodeSession session, EncodeCodec, EncodePreset, EncodeTuning,
                               EncodeConfig* config) override {
    if (!session) return kEncodeInvalidCall;
    *config = EncodeConfig{};
    config->gopLength = 250;
    config->idrPeriod = 250;
    return kEncodeSuccess;
  }

  EncodeStatus Initialize(EncodeSession handle, const EncodeInitParams& params) override {
    Session* session = AsSession(handle);
    // A second Initialize on the same session is refused, because the context is already set.
    if (!session || session->context) return kEncodeInvalidCall;
    const EncodeConfig& config = params.config;
    bool hevc = params.codec == EncodeCodec::Hevc;
    bool tenBit = config.outputBitDepth == 10;
    // Ten-bit output is accepted only for HEVC with main10Profile set. B-frames and asynchronous
    // mode are rejected, because EncodePicture expects exactly one packet per frame.
    if (params.encodeWidth == 0 || params.encodeHeight == 0 || params.frameRateNum == 0 || params.frameRateDen == 0 ||
        (tenBit && (!hevc || !config.main10Profile)) || config.frameIntervalP != 1 || params.enableEncodeAsync)
      return kEncodeInvalidParam;
    const AVCodec* codec = avcodec_find_encoder_by_name(hevc ? "libx265" : "libx264");
    if (!codec) return kEncodeUnimplemented;
    AVCodecContext* c = avcodec_alloc_context3(codec);
    session->context = c;
    session->frame = av_frame_alloc();
    session->packet = av_packet_alloc();
    if (!c || !session->frame || !session->packet) return kEncodeOutOfMemory;
    session->codec = params.codec;
    session->tenBit = tenBit;
    c->width = static_cast<int>(params.encodeWidth);
    c->height = static_cast<int>(params.encodeHeight);
    c->pix_fmt = tenBit ? AV_PIX_FMT_YUV420P10LE : AV_PIX_FMT_YUV420P;
    // The time base is the inverse of the frame rate, so at 60/1 each pts unit is 1/60 s and
    // inputTimeStamp counts frames.
    c->time_base = AVRational{static_cast<int>(params.frameRateDen), static_cast<int>(params.frameRateNum)};
    c->framerate = AVRational{static_cast<int>(params.frameRateNum), static_cast<int>(params.frameRateDen)};
    c->max_b_frames = 0;
    c->thread_count = 1;  // one picture in, its access unit out, before the next
    // Only CBR with a nonzero rate is passed on, with the maximum rate equal to the average.
    // ConstQp, VBR, or a zero rate leave the library's own rate control in place.
    if (config.rcParams.rateControlMode == RateControlMode::Cbr && config.rcParams.averageBitRate > 0) {
      c->bit_rate = config.rcParams.averageBitRate;
      c->rc_max_rate = config.rcParams.averageBitRate;
      c->rc_buffer_size = static_cast<int>(config.rcParams.vbvBufferSize);
    }
    if (config.vui.colourDescriptionPresentFlag) {
      // The H.273 code points are used directly, since libavutil's colour enums share those
      // values.
      c->color_primaries = static_cast<AVColorPrimaries>(config.vui.colourPrimaries);
      c->color_trc = static_cast<AVColorTransferCharacteristic>(config.vui.transferCharacteristics);
      c->colorspace = static_cast<AVColorSpace>(config.vui.colourMatrix);
    }
    // Full range maps to libavutil's "JPEG" range and limited range to "MPEG". Without the flag,
    // the range is left unspecified.
    if (config.vui.videoSignalTypePresentFlag)
      c->color_range = config.vui.videoFullRangeFlag ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG;

    // The GOP is infinite if either length is the infinite marker. Otherwise idrPeriod wins when
    // it is nonzero, so the preset's 250/250 gives keyint=250.
    bool infinite = config.gopLength == kInfiniteGopLength || config.idrPeriod == kInfiniteGopLength;
    std::string gop = infinite ? "" : std::to_string(config.idrPeriod ? config.idrPeriod : config.gopLength);
    std::string repeat = config.repeatSPSPPS ? "1" : "0";
    std::string options;
    if (hevc) {
      // x265: keyint -1 is a single key frame at the start. A forced key frame must be an IDR
      // picture, never an open-GOP CRA.
      options = "keyint=" + (infinite ? std::string("-1") : gop) +
                ":scenecut=0:bframes=0:open-gop=0:repeat-headers=" + repeat + ":info=0:log-level=error";
      // libx265 needs the main10 profile named explicitly for 10-bit output.
      if (tenBit) av_opt_set(c->priv_data, "profile", "main10", 0);
      av_opt_set(c->priv_data, "x265-params", options.c_str(), 0);
    } else {
      options =
          "keyint=" + (infinite ? std::string("infinite") : gop) + ":scenecut=0:bframes=0:repeat-headers=" + repeat;
      av_opt_set(c->priv_data, "x264-params", options.c_str(), 0);
    }
    // forced-idr makes a frame marked I, as EncodePicture does for kEncodeForceIdr, come out as an
    // IDR picture.
    av_opt_set(c->priv_data, "preset", "ultrafast", 0);
    av_opt_set(c->priv_data, "tune", "zerolatency", 0);
    av_opt_set_int(c->priv_data, "forced-idr", 1, 0);
    // Only the context is freed here, so a later Initialize on this session can pass the guard
    // again.
    int result = avcodec_open2(c, codec, nullptr);
    if (result < 0) {
      avcodec_free_context(&session->context);
      return kEncodeGeneric;
    }
    // The frame buffer is allocated once and reused for every picture.
    session->frame->format = c->pix_fmt;
    session->frame->width = c->width;
    session->frame->height = c->height;
    if (av_frame_get_buffer(session->frame, 0) < 0) return kEncodeOutOfMemory;
    return kEncodeSuccess;
  }

  EncodeStatus CreateInputBuffer(EncodeSession session, std::uint32_t width, std::uint32_t height,
                                 EncodeBufferFormat format, EncodeInputBuffer* buffer) override {
    if (!session || width == 0 || height == 0) return kEncodeInvalidParam;
    auto* in = new InputBuffer;
    in->width = width;
    in->height = height;
    in->tenBit = format == EncodeBufferFormat::Yuv420_10bit;
    // For example, width 1366 at 10 bits is 2732 bytes per row, which rounds up to a pitch of
    // 2752.
    std::uint32_t rowBytes = width * (in->tenBit ? 2 : 1);
    in->pitch = (rowBytes + kPitchAlign - 1) / kPitchAlign * kPitchAlign;
    // Height 1080 gives 1080 luma rows plus 540 chroma rows, for 1620 rows at the pitch.
    in->data.resize(static_cast<std::size_t>(in->pitch) * (height + (height + 1) / 2));
    *buffer = reinterpret_cast<EncodeInputBuffer>(in);
    return kEncodeSuccess;
  }

  EncodeStatus CreateBitstreamBuffer(EncodeSession session, EncodeOutputBuffer* buffer) override {
    if (!session) return kEncodeInvalidParam;
    *buffer = reinterpret_cast<EncodeOutputBuffer>(new OutputBuffer);
    return kEncodeSuccess;
  }

  // The pointer refers to the buffer's own storage. It stays valid until DestroyInputBuffer,
  // because the storage is never resized after creation.
  EncodeStatus LockInputBuffer(EncodeSession, EncodeInputBuffer buffer, LockedInput* locked) override {
    InputBuffer* in = AsInput(buffer);
    if (!in) return kEncodeInvalidParam;
    locked->bufferDataPtr = in->data.data();
    locked->pitch = in->pitch;
    return kEncodeSuccess;
  }
  EncodeStatus UnlockInputBuffer(EncodeSession, EncodeInputBuffer buffer) override {
    return buffer ? kEncodeSuccess : kEncodeInvalidParam;
  }

  EncodeStatus EncodePicture(EncodeSession handle, const EncodePicParams& params) override {
    Session* session = AsSession(handle);
    InputBuffer* in = AsInput(params.inputBuffer);
    OutputBuffer* out = AsOutput(params.outputBitstream);
    if (!session || !session->context || !in || !out) return kEncodeInvalidCall;
    if (params.inputWidth != in->width || params.inputHeight != in->height ||
        params.inputWidth != static_cast<std::uint32_t>(session->context->width) ||
        params.inputHeight != static_cast<std::uint32_t>(session->context->height) ||
        (params.bufferFmt == EncodeBufferFormat::Yuv420_10bit) != session->tenBit || !params.frameStructure)
      return kEncodeInvalidParam;
    // The encoder may still hold a reference to the previous picture's frame data. This gives the
    // frame buffers of its own before they are overwritten.
    if (av_frame_make_writable(session->frame) < 0) return kEncodeOutOfMemory;
    FillFrame(*in, *session->frame);
    bool idr = (params.encodePicFlags & kEncodeForceIdr) != 0;
    // A value of NONE lets the encoder choose the picture type. Only kEncodeForceIdr is acted on
    // here.
    session->frame->pict_type = idr ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    session->frame->pts = static_cast<std::int64_t>(params.inputTimeStamp);
    // This is cleared before encoding, so a failed call leaves the buffer unlockable instead of
    // exposing the previous picture's data.
    out->filled = false;
    if (avcodec_send_frame(session->context, session->frame) < 0) return kEncodeGeneric;
    // Without reordering or look-ahead the picture's access unit is ready now.
    if (avcodec_receive_packet(session->context, session->packet) < 0) return kEncodeGeneric;
    // The packet is copied out and released. The output's IDR flag comes from the encoder's key
    // flag rather than from the request.
    out->data.assign(session->packet->data, session->packet->data + session->packet->size);
    out->idr = (session->packet->flags & AV_PKT_FLAG_KEY) != 0;
    out->filled = true;
    av_packet_unref(session->packet);
    return kEncodeSuccess;
  }

  // The pointer stays valid until the next EncodePicture into this buffer or until
  // DestroyBitstreamBuffer. Unlocking does nothing.
  EncodeStatus LockBitstream(EncodeSession, EncodeOutputBuffer buffer, LockedBitstream* locked) override {
    OutputBuffer* out = AsOutput(buffer);
    if (!out || !out->filled) return kEncodeInvalidCall;
    locked->bitstreamBufferPtr = out->data.data();
    locked->bitstreamSizeInBytes = static_cast<std::uint32_t>(out->data.size());
    locked->idr = out->idr;
    return kEncodeSuccess;
  }
  EncodeStatus UnlockBitstream(EncodeSession, EncodeOutputBuffer buffer) override {
    return buffer ? kEncodeSuccess : kEncodeInvalidParam;
  }

  EncodeStatus DestroyInputBuffer(EncodeSession, EncodeInputBuffer buffer) override {
    delete AsInput(buffer);
    return kEncodeSuccess;
  }
  EncodeStatus DestroyBitstreamBuffer(EncodeSession, EncodeOutputBuffer buffer) override {
    delete AsOutput(buffer);
    return kEncodeSuccess;
  }
  // Deleting the session frees its codec context, frame and packet. The input and bitstream
  // buffers are separate objects and must be destroyed with their own calls.
  EncodeStatus DestroyEncoder(EncodeSession session) override {
    delete AsSession(session);
    return kEncodeSuccess;
  }
};

}  // namespace

// Nothing is checked here: a missing libx264 or libx265 shows up later, when Initialize returns
// kEncodeUnimplemented.
std::unique_ptr<EncoderApi> OpenSoftwareEncoder() { return std::make_unique<SoftwareEncoder>(); }

}  // namespace orvane::platform
