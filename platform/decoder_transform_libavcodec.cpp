/*
 * Decodes H.264 and HEVC through libavcodec behind the DecoderTransform interface. SetInputType
 * builds a fresh codec context; ProcessInput keeps header-only inputs in held_ and puts them in
 * front of the next picture's packet, sends that packet, then moves every finished frame into
 * pending_. ProcessOutput works on the front of pending_: it derives that frame's type, answers
 * StreamChange (storing the type in changed_) until SetOutputType accepts it, and then converts
 * the frame into NV12 or P010 in the caller's buffer or in the sample's own data. While pending_
 * is non-empty new input is refused, so callers must drain ProcessOutput until NeedMoreInput
 * between inputs.
 */
#include <algorithm>
#include <cstring>
#include <deque>
#include <vector>

#include "platform/decoder_transform.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

namespace orvane::platform {

namespace {

// The console streams at most 4K; a larger picture is a corrupt or hostile header, and refusing it
// keeps one access unit from allocating gigabytes.
constexpr std::int64_t kMaxPixels = 4096LL * 2304;

// No access unit of a console stream comes near this; a larger input is refused, not copied.
constexpr std::size_t kMaxInput = 64u << 20;

// Parameter sets are a few hundred bytes; inputs without a picture beyond this are not headers.
constexpr std::size_t kMaxHeldHeaders = 1u << 20;

// Rows of the output buffers are aligned like the framework's own samples.
constexpr std::int32_t kStrideAlign = 64;

// Unspecified gives nullopt so the attribute is left out; a code with no framework counterpart
// still sets the attribute, as kMatrixUnknown. Both BT.2020 matrices, constant and non-constant
// luminance, become kMatrixBt2020_10.
std::optional<std::uint32_t> MatrixFromH273(int code) {
  switch (code) {
    case AVCOL_SPC_UNSPECIFIED:
      return std::nullopt;
    case AVCOL_SPC_BT709:
      return kMatrixBt709;
    case AVCOL_SPC_BT470BG:
    case AVCOL_SPC_SMPTE170M:
      return kMatrixBt601;
    case AVCOL_SPC_SMPTE240M:
      return kMatrixSmpte240m;
    case AVCOL_SPC_BT2020_NCL:
    case AVCOL_SPC_BT2020_CL:
      return kMatrixBt2020_10;
    default:
      return kMatrixUnknown;
  }
}

// The BT.601 curve and both BT.2020 curves share the framework's 709 value.
std::optional<std::uint32_t> TransferFromH273(int code) {
  switch (code) {
    case AVCOL_TRC_UNSPECIFIED:
      return std::nullopt;
    case AVCOL_TRC_BT709:
    case AVCOL_TRC_SMPTE170M:
    case AVCOL_TRC_BT2020_10:
    case AVCOL_TRC_BT2020_12:
      return kTransfer709;
    case AVCOL_TRC_GAMMA22:
      return kTransferGamma22;
    case AVCOL_TRC_GAMMA28:
      return kTransferGamma28;
    case AVCOL_TRC_SMPTE240M:
      return kTransfer240m;
    case AVCOL_TRC_LINEAR:
      return kTransferLinear;
    case AVCOL_TRC_IEC61966_2_1:
      return kTransferSrgb;
    case AVCOL_TRC_SMPTE2084:
      return kTransfer2084;
    case AVCOL_TRC_ARIB_STD_B67:
      return kTransferHlg;
    default:
      return kTransferUnknown;
  }
}

// Unspecified leaves the attribute out; codes outside this list become kPrimariesUnknown.
std::optional<std::uint32_t> PrimariesFromH273(int code) {
  switch (code) {
    case AVCOL_PRI_UNSPECIFIED:
      return std::nullopt;
    case AVCOL_PRI_BT709:
      return kPrimariesBt709;
    case AVCOL_PRI_BT470M:
      return kPrimariesBt470SysM;
    case AVCOL_PRI_BT470BG:
      return kPrimariesBt470SysBg;
    case AVCOL_PRI_SMPTE170M:
      return kPrimariesSmpte170m;
    case AVCOL_PRI_SMPTE240M:
      return kPrimariesSmpte240m;
    case AVCOL_PRI_BT2020:
      return kPrimariesBt2020;
    case AVCOL_PRI_SMPTE432:
      return kPrimariesDciP3;
    default:
      return kPrimariesUnknown;
  }
}

// Only full and limited range map; unspecified or any other value leaves the attribute out.
std::optional<std::uint32_t> RangeFromH273(int range) {
  if (range == AVCOL_RANGE_JPEG) return kRange0_255;
  if (range == AVCOL_RANGE_MPEG) return kRange16_235;
  return std::nullopt;
}

// Rounds the row bytes up to a multiple of kStrideAlign: width 1366 at 8 bits is 1366 bytes, and
// (1366 + 63) / 64 * 64 = 1408; width 1920 at 10 bits is 3840, already aligned.
std::int32_t AlignedStride(std::uint32_t width, bool tenBit) {
  std::int32_t bytes = static_cast<std::int32_t>(width) * (tenBit ? 2 : 1);
  return (bytes + kStrideAlign - 1) / kStrideAlign * kStrideAlign;
}

// The output type that describes a decoded picture; nullopt for layouts we cannot hand out.
std::optional<VideoMediaType> TypeOfFrame(const AVFrame& frame) {
  // YUVJ420P (full-range 4:2:0) also becomes NV12; its range travels in nominalRange instead.
  VideoMediaType type;
  switch (frame.format) {
    case AV_PIX_FMT_YUV420P:
    case AV_PIX_FMT_YUVJ420P:
      type.subtype = VideoSubtype::Nv12;
      break;
    case AV_PIX_FMT_YUV420P10LE:
      type.subtype = VideoSubtype::P010;
      break;
    default:
      return std::nullopt;
  }
  auto width = static_cast<std::uint32_t>(frame.width);
  auto height = static_cast<std::uint32_t>(frame.height);
  type.frameWidth = width;
  type.frameHeight = height;
  // Every type this file builds says 60/1, so the frame rate never makes two types differ.
  type.frameRateNum = 60;
  type.frameRateDen = 1;
  // apply_cropping is off, so width and height are the coded size and the crop becomes the
  // aperture: 1920x1088 with crop_bottom 8 gives {0, 0, 1920, 1080}.
  auto cropX = static_cast<std::int32_t>(frame.crop_left);
  auto cropY = static_cast<std::int32_t>(frame.crop_top);
  auto shownWidth = static_cast<std::int64_t>(width) - static_cast<std::int64_t>(frame.crop_left + frame.crop_right);
  auto shownHeight = static_cast<std::int64_t>(height) - static_cast<std::int64_t>(frame.crop_top + frame.crop_bottom);
  // A crop that leaves no pixels sets no aperture at all.
  if (shownWidth > 0 && shownHeight > 0)
    type.minimumDisplayAperture =
        VideoArea{cropX, cropY, static_cast<std::int32_t>(shownWidth), static_cast<std::int32_t>(shownHeight)};
  // The stride follows the coded width, not the displayed width.
  type.defaultStride = AlignedStride(width, type.subtype == VideoSubtype::P010);
  type.nominalRange = RangeFromH273(frame.color_range);
  type.yuvMatrix = MatrixFromH273(frame.colorspace);
  type.transferFunction = TransferFromH273(frame.color_trc);
  type.primaries = PrimariesFromH273(frame.color_primaries);
  return type;
}

// Placeholder type offered before the first picture: the input's frame size, no colour.
VideoMediaType PlaceholderType(VideoSubtype subtype, std::uint32_t width, std::uint32_t height) {
  // The input type's size is used (0x0 when it had none), and no aperture or colour is set.
  VideoMediaType type;
  type.subtype = subtype;
  type.frameWidth = width;
  type.frameHeight = height;
  type.frameRateNum = 60;
  type.frameRateDen = 1;
  type.defaultStride = AlignedStride(width, subtype == VideoSubtype::P010);
  return type;
}

// Bytes of a picture in the sample layout at `pitch`: coded-height luma rows, then chroma rows.
std::size_t PictureBytes(const AVFrame& frame, std::int32_t pitch) {
  // Pitch 1920 and height 1088 give 1920 * (1088 + 544) = 3,133,440 bytes; an odd height of 1081
  // still gets 541 chroma rows.
  auto height = static_cast<std::size_t>(frame.height);
  return static_cast<std::size_t>(pitch) * (height + (height + 1) / 2);
}

// Planar 4:2:0 into NV12 or P010 (the 10 significant bits moved to the top of each 16-bit sample),
// PictureBytes(frame, pitch) at out.
void CopyPicture(const AVFrame& frame, bool tenBit, std::int32_t pitch, std::uint8_t* out) {
  // Luma and interleaved chroma share the one pitch; each row writes only width samples, so bytes
  // between that and the pitch are left untouched.
  auto width = static_cast<std::size_t>(frame.width);
  auto height = static_cast<std::size_t>(frame.height);
  std::size_t chromaWidth = (width + 1) / 2;
  std::size_t chromaHeight = (height + 1) / 2;
  auto rowBytes = static_cast<std::size_t>(pitch);
  std::uint8_t* luma = out;
  // Chroma starts right after the coded-height luma rows, with no gap.
  std::uint8_t* chroma = out + rowBytes * height;
  if (!tenBit) {
    for (std::size_t y = 0; y < height; ++y)
      std::memcpy(luma + y * rowBytes, frame.data[0] + y * static_cast<std::size_t>(frame.linesize[0]), width);
    for (std::size_t y = 0; y < chromaHeight; ++y) {
      const std::uint8_t* u = frame.data[1] + y * static_cast<std::size_t>(frame.linesize[1]);
      const std::uint8_t* v = frame.data[2] + y * static_cast<std::size_t>(frame.linesize[2]);
      std::uint8_t* row = chroma + y * rowBytes;
      for (std::size_t x = 0; x < chromaWidth; ++x) {
        // U takes the even byte and V the odd byte of each pair.
        row[2 * x] = u[x];
        row[2 * x + 1] = v[x];
      }
    }
    return;
  }
  for (std::size_t y = 0; y < height; ++y) {
    const auto* in =
        reinterpret_cast<const std::uint16_t*>(frame.data[0] + y * static_cast<std::size_t>(frame.linesize[0]));
    auto* row = reinterpret_cast<std::uint16_t*>(luma + y * rowBytes);
    // Shifting by 6 puts the 10 bits at the top of the 16-bit sample: 1023 becomes 65472.
    for (std::size_t x = 0; x < width; ++x) row[x] = static_cast<std::uint16_t>(in[x] << 6);
  }
  for (std::size_t y = 0; y < chromaHeight; ++y) {
    const auto* u =
        reinterpret_cast<const std::uint16_t*>(frame.data[1] + y * static_cast<std::size_t>(frame.linesize[1]));
    const auto* v =
        reinterpret_cast<const std::uint16_t*>(frame.data[2] + y * static_cast<std::size_t>(frame.linesize[2]));
    auto* row = reinterpret_cast<std::uint16_t*>(chroma + y * rowBytes);
    for (std::size_t x = 0; x < chromaWidth; ++x) {
      row[2 * x] = static_cast<std::uint16_t>(u[x] << 6);
      row[2 * x + 1] = static_cast<std::uint16_t>(v[x] << 6);
    }
  }
}

// Whether an Annex B access unit holds a coded slice (a picture) or only headers and side data.
bool HasPicture(const std::uint8_t* data, std::size_t size, bool hevc) {
  // Scans for 00 00 01 start codes; a four-byte 00 00 00 01 code is found at its last three bytes.
  // HEVC keeps the NAL type in bits 1-6 of the header byte, and types 0-31 are slice types; H.264
  // types 1-5 are coded slices.
  for (std::size_t i = 0; i + 3 < size; ++i) {
    if (data[i] != 0 || data[i + 1] != 0 || data[i + 2] != 1) continue;
    std::uint8_t header = data[i + 3];
    int type = hevc ? (header >> 1) & 0x3F : header & 0x1F;
    if (hevc ? type <= 31 : type >= 1 && type <= 5) return true;
    // Together with the loop's ++i this moves i to the header byte, so the scan resumes there.
    i += 2;
  }
  return false;
}

class LibavcodecTransform final : public DecoderTransform {
 public:
  LibavcodecTransform(VideoSubtype codec, const AVCodec* decoder, int threads)
      : codec_(codec), decoder_(decoder), threads_(threads) {}
  // The transform owns the codec context, the reusable packet and every frame in pending_; all
  // three are freed here.
  ~LibavcodecTransform() override {
    DropPending();
    avcodec_free_context(&context_);
    av_packet_free(&packet_);
  }

  void SetLowLatency(bool on) override { lowLatency_ = on; }
  // Null is accepted and changes nothing; any non-null manager is refused.
  bool SetDeviceManager(void* manager) override { return manager == nullptr; }

  // Each call discards the old context together with pending pictures, held headers and both
  // output types. lowLatency_ and threads_ are read only here, so SetLowLatency must come before
  // this call.
  bool SetInputType(const VideoMediaType& type) override {
    if (type.subtype != codec_ || !type.progressive) return Fail(AVERROR(EINVAL));
    avcodec_free_context(&context_);
    context_ = avcodec_alloc_context3(decoder_);
    // The packet is allocated once and then reused for every input.
    packet_ = packet_ ? packet_ : av_packet_alloc();
    if (!context_ || !packet_) return Fail(AVERROR(ENOMEM));
    // Frame threads hold pictures back by one access unit per thread; slice threads do not.
    context_->thread_type = FF_THREAD_SLICE;
    context_->thread_count = threads_;
    if (lowLatency_) context_->flags |= AV_CODEC_FLAG_LOW_DELAY;
    context_->apply_cropping = 0;  // the crop travels as the display aperture
    // A 3840x2160 picture (8,294,400 pixels) fits under the 9,437,184-pixel cap.
    context_->max_pixels = kMaxPixels;
    int result = avcodec_open2(context_, decoder_, nullptr);
    if (result < 0) {
      // With the context freed, every later call fails until a SetInputType succeeds.
      avcodec_free_context(&context_);
      return Fail(result);
    }
    inputWidth_ = type.frameWidth.value_or(0);
    inputHeight_ = type.frameHeight.value_or(0);
    current_.reset();
    changed_.reset();
    shownFirst_ = false;
    DropPending();
    held_.clear();
    return true;
  }

  // Without a pending change, index 0 is an NV12 and index 1 a P010 placeholder. Once
  // SetOutputType takes a changed type, the offer goes back to these two placeholders.
  bool GetOutputAvailableType(std::uint32_t index, VideoMediaType* type) override {
    if (!context_) return false;
    if (changed_) {
      if (index != 0) return false;
      *type = *changed_;
      return true;
    }
    if (index > 1) return false;
    *type = PlaceholderType(index == 0 ? VideoSubtype::Nv12 : VideoSubtype::P010, inputWidth_, inputHeight_);
    return true;
  }

  // Only the subtype of the caller's type is checked; current_ becomes the decoder's own type, not
  // the caller's.
  bool SetOutputType(const VideoMediaType& type) override {
    if (!context_) return false;
    if (changed_) {
      if (type.subtype != changed_->subtype) return false;
      current_ = changed_;
      changed_.reset();
      return true;
    }
    if (type.subtype != VideoSubtype::Nv12 && type.subtype != VideoSubtype::P010) return false;
    current_ = PlaceholderType(type.subtype, inputWidth_, inputHeight_);
    return true;
  }

  bool GetOutputCurrentType(VideoMediaType* type) override {
    if (!current_) return false;
    *type = *current_;
    return true;
  }

  void BeginStreaming() override {}
  // Pictures still inside the decoder or waiting in pending_ are discarded, not delivered.
  void EndOfStream() override {
    DropPending();
    held_.clear();
    if (context_) avcodec_flush_buffers(context_);
  }

  TransformResult ProcessInput(const std::uint8_t* data, std::size_t size, std::int64_t sampleTime,
                               std::int64_t duration) override {
    if (!context_) return FailResult(AVERROR(EINVAL));
    if (!pending_.empty()) return TransformResult::NotAccepting;
    // Written as a subtraction so the sum cannot overflow; held_ stays within kMaxHeldHeaders,
    // which is below kMaxInput, so the subtraction never wraps.
    if (size == 0 || size > kMaxInput - held_.size()) return FailResult(AVERROR(EINVAL));
    // libavcodec refuses a packet without a picture; the headers it carries are kept for the
    // next one, as a decoder transform keeps them.
    if (!HasPicture(data, size, codec_ == VideoSubtype::Hevc)) {
      // Same overflow-free form, capping the accumulated headers at 1 MiB.
      if (size > kMaxHeldHeaders - held_.size()) return FailResult(AVERROR(EINVAL));
      held_.insert(held_.end(), data, data + size);
      return TransformResult::Ok;
    }
    // At most 64 MiB in total, so the size fits in an int.
    int result = av_new_packet(packet_, static_cast<int>(held_.size() + size));
    if (result < 0) return FailResult(result);
    // Held headers go first so the parameter sets come before the slices that use them.
    if (!held_.empty()) std::memcpy(packet_->data, held_.data(), held_.size());
    std::memcpy(packet_->data + held_.size(), data, size);
    held_.clear();
    // The pts carries sampleTime through the decoder to the decoded frame.
    packet_->pts = sampleTime;
    packet_->duration = duration;
    result = avcodec_send_packet(context_, packet_);
    // Releases the packet's data so the next av_new_packet starts from an empty packet.
    av_packet_unref(packet_);
    // Pictures the decoder finished are taken even when this unit was refused: they are good.
    Collect();
    if (result < 0) return FailResult(result);
    return TransformResult::Ok;
  }

  TransformResult ProcessOutput(VideoSample* sample) override {
    if (pending_.empty()) return TransformResult::NeedMoreInput;
    // The frame stays at the front through every StreamChange and TypeNotSet answer; it is only
    // removed when it is delivered or rejected.
    AVFrame* frame = pending_.front();
    std::optional<VideoMediaType> type = TypeOfFrame(*frame);
    // A layout this file cannot hand out (for example 4:2:2) is dropped, so the next call moves on
    // to the following picture.
    if (!type) {
      pending_.pop_front();
      av_frame_free(&frame);
      return FailResult(AVERROR_PATCHWELCOME);
    }
    if (changed_) return TransformResult::TypeNotSet;
    // Equality covers every field, so a new crop or colour code also causes a StreamChange, as
    // does the first picture. The caller then calls SetOutputType and asks again.
    if (!shownFirst_ || !current_ || !(*type == *current_)) {
      shownFirst_ = true;
      changed_ = type;
      // With current_ cleared, GetOutputCurrentType fails until the new type is taken.
      current_.reset();
      return TransformResult::StreamChange;
    }
    pending_.pop_front();
    const bool tenBit = current_->subtype == VideoSubtype::P010;
    // 1920 samples at 10 bits need a pitch of at least 3840 bytes.
    const std::int32_t minimumPitch = frame->width * (tenBit ? 2 : 1);
    sample->inBuffer = sample->buffer != nullptr && sample->bufferPitch >= minimumPitch &&
                       sample->bufferSize >= PictureBytes(*frame, sample->bufferPitch);
    if (sample->inBuffer) {
      sample->pitch = sample->bufferPitch;
      CopyPicture(*frame, tenBit, sample->pitch, sample->buffer);
    } else {
      // Here current_ always comes from TypeOfFrame, which always sets defaultStride.
      sample->pitch = *current_->defaultStride;
      // resize keeps the vector's earlier capacity, so same-sized pictures do not reallocate.
      sample->data.resize(PictureBytes(*frame, sample->pitch));
      CopyPicture(*frame, tenBit, sample->pitch, sample->data.data());
    }
    sample->sampleTime = frame->pts == AV_NOPTS_VALUE ? std::nullopt : std::optional<std::int64_t>(frame->pts);
    sample->duration = frame->pkt_duration;
    av_frame_free(&frame);
    return TransformResult::Ok;
  }

  std::uint32_t LastError() const override { return lastError_; }

 private:
  // Drains every ready frame; it stops at the first receive error (including "need more input") or
  // when a frame cannot be allocated.
  void Collect() {
    for (;;) {
      AVFrame* frame = av_frame_alloc();
      if (!frame) return;
      if (avcodec_receive_frame(context_, frame) < 0) {
        av_frame_free(&frame);
        return;
      }
      pending_.push_back(frame);
    }
  }
  void DropPending() {
    for (AVFrame* frame : pending_) av_frame_free(&frame);
    pending_.clear();
  }
  bool Fail(int error) {
    // libavcodec's negative error codes wrap to large unsigned values here.
    lastError_ = static_cast<std::uint32_t>(error);
    return false;
  }
  TransformResult FailResult(int error) {
    lastError_ = static_cast<std::uint32_t>(error);
    return TransformResult::Failed;
  }

  VideoSubtype codec_;
  const AVCodec* decoder_;
  int threads_;
  bool lowLatency_ = false;
  AVCodecContext* context_ = nullptr;
  AVPacket* packet_ = nullptr;
  std::uint32_t inputWidth_ = 0;
  std::uint32_t inputHeight_ = 0;
  // The type pictures are written in; empty before the first SetOutputType and again during a
  // stream change.
  std::optional<VideoMediaType> current_;
  std::optional<VideoMediaType> changed_;  // offered after a stream change, until taken
  // False until the first picture has been announced, which forces a StreamChange even when a
  // placeholder type matches.
  bool shownFirst_ = false;
  // Decoded frames in decode order, owned here until they are delivered or dropped.
  std::deque<AVFrame*> pending_;
  std::vector<std::uint8_t> held_;  // headers of inputs without a picture, for the next packet
  std::uint32_t lastError_ = 0;
};

// NV12 and P010 have no decoder, so creating a transform for them returns null.
const AVCodec* FindDecoder(VideoSubtype codec) {
  if (codec == VideoSubtype::H264) return avcodec_find_decoder(AV_CODEC_ID_H264);
  if (codec == VideoSubtype::Hevc) return avcodec_find_decoder(AV_CODEC_ID_HEVC);
  return nullptr;
}

}  // namespace

bool DecoderTransformsAvailable() {
  // libavcodec is linked in; there is nothing to start.
  static const bool available = avcodec_version() != 0;
  return available;
}

bool HasDecoderTransform(VideoSubtype codec) { return FindDecoder(codec) != nullptr; }

// The transform has no context until SetInputType succeeds; calls made before that fail.
std::unique_ptr<DecoderTransform> CreateDecoderTransform(VideoSubtype codec, int threads) {
  const AVCodec* decoder = FindDecoder(codec);
  if (!decoder) return nullptr;
  return std::make_unique<LibavcodecTransform>(codec, decoder, threads);
}

}  // namespace orvane::platform
