// A video decoder transform in our own terms, shaped like the subset of the media framework's
// decoder transforms that the Windows decoder drives: types set on the input and output, coded
// pictures in, decoded pictures out, each call answering at once.
//
// The backend here is libavcodec (decoder_transform_libavcodec.cpp). It keeps the behaviours the
// decoder relies on:
// - low delay: no frame threads (slice threads only) and libavcodec's low-delay flag, so a stream
//   without reordering gives its picture from the same access unit's ProcessInput;
// - ProcessInput answers NotAccepting while a decoded picture waits for ProcessOutput;
// - ProcessOutput answers StreamChange before the first picture and before every picture whose
//   coded size, sample format or colour description differs from the current output type; the
//   new type is then the only one offered until SetOutputType takes it;
// - pictures come out in system memory as NV12 or P010 (16-bit samples, the 10 bits high), at the
//   type's stride, with the coded size as frame size and the displayed part as the minimum display
//   aperture (a 1080-line H.264 picture is coded 1088 lines high);
// - colour attributes are the framework's enumerations mapped from the stream's H.273 codes; an
//   attribute whose code is "unspecified" is left out.
// - a sample may bring the caller's own 2-D buffer: the picture is written there, at the buffer's
//   pitch, in the same layout (as into the framework's caller-provided samples), sparing a copy.
// It does not implement: Direct3D device managers (a device manager is refused, so the transform
// always decodes on the CPU), interlaced output, 4:2:2/4:4:4.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace orvane::platform {

enum class VideoSubtype { H264, Hevc, Nv12, P010 };

enum class TransformResult {
  Ok,
  NotAccepting,   // ProcessInput: take the waiting output first
  NeedMoreInput,  // ProcessOutput: nothing waits
  StreamChange,   // ProcessOutput: pick a new output type, then ask again
  TypeNotSet,     // ProcessOutput before an output type was set
  Failed,
};

// The framework's colour enumerations (not H.273 codes).
enum TransferMatrix : std::uint32_t {
  kMatrixUnknown = 0,
  kMatrixBt709 = 1,
  kMatrixBt601 = 2,
  kMatrixSmpte240m = 3,
  kMatrixBt2020_10 = 4,
  kMatrixBt2020_12 = 5,
};
enum TransferFunction : std::uint32_t {
  kTransferUnknown = 0,
  kTransferLinear = 1,
  kTransferGamma22 = 4,
  kTransfer709 = 5,
  kTransfer240m = 6,
  kTransferSrgb = 7,
  kTransferGamma28 = 8,
  kTransfer2084 = 15,
  kTransferHlg = 16,
};
enum VideoPrimaries : std::uint32_t {
  kPrimariesUnknown = 0,
  kPrimariesBt709 = 2,
  kPrimariesBt470SysM = 3,
  kPrimariesBt470SysBg = 4,
  kPrimariesSmpte170m = 5,
  kPrimariesSmpte240m = 6,
  kPrimariesBt2020 = 9,
  kPrimariesDciP3 = 11,
};
enum NominalRange : std::uint32_t {
  kRangeUnknown = 0,
  kRange0_255 = 1,
  kRange16_235 = 2,
};

// A rectangle of a frame; the offsets' integer parts.
struct VideoArea {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t cx = 0;
  std::int32_t cy = 0;

  bool operator==(const VideoArea&) const = default;
};

// A media type: every attribute a type may lack is optional.
struct VideoMediaType {
  VideoSubtype subtype = VideoSubtype::Nv12;
  std::optional<std::uint32_t> frameWidth;  // frame size: set together
  std::optional<std::uint32_t> frameHeight;
  std::uint32_t frameRateNum = 0;
  std::uint32_t frameRateDen = 0;
  bool progressive = true;
  std::optional<VideoArea> minimumDisplayAperture;
  std::optional<VideoArea> geometricAperture;
  std::optional<std::int32_t> defaultStride;
  std::optional<std::uint32_t> nominalRange;
  std::optional<std::uint32_t> yuvMatrix;
  std::optional<std::uint32_t> transferFunction;
  std::optional<std::uint32_t> primaries;

  bool operator==(const VideoMediaType&) const = default;
};

// One decoded picture in system memory: coded-height luma rows, then chroma rows, at pitch.
class VideoTexture;

struct VideoSample {
  std::vector<std::uint8_t> data;  // reused between calls
  std::int32_t pitch = 0;
  // The caller's buffer (null: none), set before ProcessOutput. When it holds the picture at
  // bufferPitch, the picture goes there instead of into data, pitch is bufferPitch and inBuffer is
  // set; a buffer too small or a pitch too narrow for the picture is passed over.
  std::uint8_t* buffer = nullptr;
  std::size_t bufferSize = 0;
  std::int32_t bufferPitch = 0;
  bool inBuffer = false;
  // A picture in a video device's texture instead of in data (a transform decoding on the GPU).
  VideoTexture* texture = nullptr;
  std::uint32_t subresource = 0;
  std::optional<std::int64_t> sampleTime;  // the input's time, 100-ns units
  std::int64_t duration = 0;
};

class DecoderTransform {
 public:
  virtual ~DecoderTransform() = default;
  virtual void SetLowLatency(bool on) = 0;
  // False: the transform cannot decode into a GPU device's textures (always, here).
  virtual bool SetDeviceManager(void* manager) = 0;
  virtual bool SetInputType(const VideoMediaType& type) = 0;
  // False past the last type.
  virtual bool GetOutputAvailableType(std::uint32_t index, VideoMediaType* type) = 0;
  virtual bool SetOutputType(const VideoMediaType& type) = 0;
  virtual bool GetOutputCurrentType(VideoMediaType* type) = 0;
  virtual void BeginStreaming() = 0;
  virtual void EndOfStream() = 0;
  // One coded access unit.
  virtual TransformResult ProcessInput(const std::uint8_t* data, std::size_t size, std::int64_t sampleTime,
                                       std::int64_t duration) = 0;
  virtual TransformResult ProcessOutput(VideoSample* sample) = 0;
  // The backend's own error code of the last Failed result, for log lines.
  virtual std::uint32_t LastError() const = 0;
};

// Whether decoder transforms can be used in this process at all (computed once).
bool DecoderTransformsAvailable();
// Whether a decoder for the codec (H264 or Hevc) is registered.
bool HasDecoderTransform(VideoSubtype codec);
// Null when no decoder for the codec is registered. threads: slice threads, 0 for one per core.
std::unique_ptr<DecoderTransform> CreateDecoderTransform(VideoSubtype codec, int threads = 0);

}  // namespace orvane::platform
