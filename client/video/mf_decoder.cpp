/*
 * Drives a platform decoder transform for H.264 or HEVC and hands each decoded picture to an
 * MfPictureTransport. Open creates the transport's copy queue, possibly a video device, then the
 * transform, and negotiates input and an NV12 or P010 output type, falling back from GPU to CPU
 * decoding when the device or format is refused. Decode feeds one unit as a sample on a 60 Hz time
 * line and drains every ready output. A stream change re-reads the output type into MfPictureState
 * and marks the surfaces for rebuilding. Close releases everything and resets the state for
 * another Open.
 */
#include "client/video/mf_decoder.h"

#include <spdlog/spdlog.h>

#include "client/video/decoder_probes.h"
#include "platform/precise_timer.h"

namespace orvane {

namespace {

namespace pf = platform;

// Each input is one sample on a 60 Hz time line, in 100-ns units.
constexpr std::int64_t kSampleDuration = 166667;
// Failures are all counted in errorCount, but only the first five are logged.
constexpr int kLoggedErrors = 5;
// More stream changes than this within one Drain fail the decode instead of looping.
constexpr int kStreamChangesPerDrain = 3;

// The framework's matrix enumeration 0..5 as H.273 matrix codes.
constexpr std::uint8_t kMatrixCodes[] = {1, 1, 6, 1, 9, 9};

}  // namespace

MfDecoder::MfDecoder(int mode, MfPictureTransport& transport) : mode_(mode), transport_(transport) {}

// ownedTransport_ is declared before transport_, so it is already set when the reference binds to
// it.
MfDecoder::MfDecoder(int mode, std::unique_ptr<MfPictureTransport> transport)
    : mode_(mode), ownedTransport_(std::move(transport)), transport_(*ownedTransport_) {}

MfDecoder::~MfDecoder() { Close(); }

const char* MfDecoder::Name() const {
  if (!state_.hardware) return "System decoder (CPU)";
  return state_.copyThroughMemory ? "System hardware decoder (copy through memory)" : "System hardware decoder";
}

// Any codec value other than 1 is treated as H.264. opened_ is set before the devices are made so
// that the Close after a failure also closes the transport.
bool MfDecoder::Open(const pf::AdapterLuid& renderAdapter, int codec) {
  Close();
  hevc_ = codec == 1;
  if (!MediaFoundationAvailable()) {
    spdlog::error("System decoder: not available (it comes with FFmpeg's libavcodec, Debian package libavcodec59)");
    return false;
  }
  opened_ = true;
  if (!CreateDevices(renderAdapter) || !CreateTransform()) {
    Close();
    return false;
  }
  transport_.StartFences();
  spdlog::info("{} ready ({})", Name(), hevc_ ? "HEVC" : "H.264");
  return true;
}

// The copy queue is needed in every mode. Without a video device, or in CPU mode, Open still
// succeeds and the transform decodes on the CPU.
bool MfDecoder::CreateDevices(const pf::AdapterLuid& renderAdapter) {
  if (!transport_.CreateCopyQueue()) {
    spdlog::error("System decoder: could not create its D3D12 copy queue");
    return false;
  }
  if (mode_ == kModeCpu) return true;
  device11_ = platform_.openVideoDevice ? platform_.openVideoDevice(renderAdapter) : pf::OpenVideoDevice(renderAdapter);
  if (!device11_) {
    spdlog::warn("System decoder: no GPU video device in this build - decoding on the CPU with libavcodec");
    return true;
  }
  transport_.UseVideoDevice(device11_.get());
  if (mode_ == kModeHardwareCopy) {
    state_.copyThroughMemory = true;
    return true;
  }
  std::uint32_t status = 0;
  // A status of 0 means the fence itself could not be made, so nothing is logged; either way,
  // pictures then take the memory route.
  if (!transport_.ShareFence(status)) {
    if (status != 0) {
      spdlog::warn("System decoder: could not share a fence with D3D11 (0x{:08x}) - pictures go through system memory",
                   status);
    }
    state_.copyThroughMemory = true;
  }
  return true;
}

bool MfDecoder::CreateTransform() {
  pf::VideoSubtype codec = hevc_ ? pf::VideoSubtype::Hevc : pf::VideoSubtype::H264;
  transform_ = platform_.createTransform ? platform_.createTransform(codec, cpuThreads_)
                                         : pf::CreateDecoderTransform(codec, cpuThreads_);
  if (!transform_) {
    spdlog::warn("System decoder: no {} decoder on this PC (libavcodec has none)", hevc_ ? "HEVC" : "H.264");
    return false;
  }
  transform_->SetLowLatency(true);
  state_.hardware = false;
  // hardware is true only when the transform takes the video device.
  if (device11_) state_.hardware = transform_->SetDeviceManager(device11_.get());

  pf::VideoMediaType input;
  input.subtype = codec;
  input.progressive = true;
  input.frameWidth = 1920;  // the real size comes with the output type
  input.frameHeight = 1080;
  input.frameRateNum = 60;
  input.frameRateDen = 1;
  bool accepted = transform_->SetInputType(input);
  // If the GPU refuses the format, the transform is detached from the device and the same input
  // type is retried on the CPU.
  if (!accepted && state_.hardware) {
    spdlog::warn("System decoder: the GPU does not take this format (0x{:08x}) - decoding on the CPU",
                 transform_->LastError());
    transform_->SetDeviceManager(nullptr);
    state_.hardware = false;
    accepted = transform_->SetInputType(input);
  }
  if (!accepted) {
    spdlog::error("System decoder: input format refused (0x{:08x})", transform_->LastError());
    return false;
  }
  if (hevc_ && !state_.hardware && mode_ != kModeCpu) {
    // HEVC on the CPU is too slow for a stream; the session takes it only when it asked for the CPU.
    spdlog::warn("System decoder: HEVC does not run on this graphics card");
    return false;
  }
  if (!SelectOutputType(false)) {
    spdlog::error("System decoder: no usable output format");
    return false;
  }
  transform_->BeginStreaming();
  return true;
}

bool MfDecoder::SelectOutputType(bool logIt) {
  pf::VideoMediaType type;
  // Takes the first NV12 or P010 type, by index, that the transform accepts; running out of types
  // returns false.
  for (std::uint32_t index = 0;; ++index) {
    if (!transform_->GetOutputAvailableType(index, &type)) return false;
    if (type.subtype != pf::VideoSubtype::Nv12 && type.subtype != pf::VideoSubtype::P010) continue;
    if (transform_->SetOutputType(type)) break;
  }
  pf::VideoMediaType current;
  if (transform_->GetOutputCurrentType(&current)) type = current;

  MfPictureState& s = state_;
  s.codedWidth = type.frameWidth.value_or(0);
  s.codedHeight = type.frameHeight.value_or(0);
  s.cropX = 0;
  s.cropY = 0;
  s.width = s.codedWidth;
  s.height = s.codedHeight;
  std::optional<pf::VideoArea> aperture =
      type.minimumDisplayAperture ? type.minimumDisplayAperture : type.geometricAperture;
  // The crop is used only when it lies wholly inside the coded picture. For example, coded 1920 x
  // 1088 with an aperture of 0, 0, 1920, 1080 gives a displayed size of 1920 x 1080.
  if (aperture && aperture->cx > 0 && aperture->cy > 0 && aperture->x >= 0 && aperture->y >= 0 &&
      static_cast<std::int64_t>(s.codedWidth) >= static_cast<std::int64_t>(aperture->cx) + aperture->x &&
      static_cast<std::int64_t>(s.codedHeight) >= static_cast<std::int64_t>(aperture->cy) + aperture->y) {
    // Chroma rows and columns come in pairs: the crop starts on an even sample.
    s.cropX = static_cast<std::uint32_t>(aperture->x) & ~1u;
    s.cropY = static_cast<std::uint32_t>(aperture->y) & ~1u;
    s.width = static_cast<std::uint32_t>(aperture->cx);
    s.height = static_cast<std::uint32_t>(aperture->cy);
  }
  s.tenBit = type.subtype == pf::VideoSubtype::P010;
  // Without a stride from the type, rows are taken as packed: 1920 samples of P010 give 3840
  // bytes.
  s.pitch = type.defaultStride.value_or(static_cast<std::int32_t>(s.codedWidth * (s.tenBit ? 2 : 1)));
  s.bitDepth = s.tenBit ? 10 : 8;
  s.fullRange = type.nominalRange == pf::kRange0_255 ? 1 : 0;
  std::uint32_t matrix = type.yuvMatrix.value_or(pf::kMatrixBt709);
  s.matrix = matrix < std::size(kMatrixCodes) ? kMatrixCodes[matrix] : 1;
  std::uint32_t transfer = type.transferFunction.value_or(pf::kTransfer709);
  s.transfer = transfer == pf::kTransfer2084 ? 16 : transfer == pf::kTransferHlg ? 18 : 1;
  s.primaries = type.primaries == pf::kPrimariesBt2020 ? 9 : 1;
  // BT.2020 primaries with no matrix given imply the BT.2020 matrix code.
  if (s.primaries == 9 && type.yuvMatrix.value_or(0) == 0) s.matrix = 9;
  s.surfacesDirty = true;
  if (logIt) {
    spdlog::info("System decoder stream: {}x{} (coded {}x{}) {}-bit, matrix {}, transfer {}, {}", s.width, s.height,
                 s.codedWidth, s.codedHeight, s.bitDepth, s.matrix, s.transfer,
                 s.hardware ? "on the GPU" : "on the CPU");
  }
  return true;
}

bool MfDecoder::Decode(const std::uint8_t* data, std::size_t size, std::uint64_t timestamp) {
  if (!transform_ || size == 0 || Stopped()) return false;
  state_.currentTimestamp = timestamp;
  state_.decodeStartQpc = pf::MonotonicTicks();
  // Sample times count inputs: the third input (inputCount_ 2) starts at 333334.
  auto sampleTime = static_cast<std::int64_t>(inputCount_) * kSampleDuration;
  ++inputCount_;
  pf::TransformResult result = transform_->ProcessInput(data, size, sampleTime, kSampleDuration);
  // A full transform is drained once, and the same unit is retried once.
  if (result == pf::TransformResult::NotAccepting) {
    if (!Drain()) return false;
    result = transform_->ProcessInput(data, size, sampleTime, kSampleDuration);
  }
  if (result != pf::TransformResult::Ok) {
    if (++state_.errorCount <= kLoggedErrors)
      spdlog::warn("System decoder: frame refused (0x{:08x})", transform_->LastError());
    return false;
  }
  if (!Drain()) return false;
  // Low delay gives every picture from its own input: three inputs in a row without one is a
  // stream the session should hear about.
  return inputsWithoutOutput_++ < 2;
}

bool MfDecoder::Drain() {
  int streamChanges = 0;
  for (;;) {
    // Only once the slots fit the stream: the first picture of a new type sizes them.
    sample_.buffer = nullptr;
    sample_.inBuffer = false;
    // Only a transform decoding on the CPU, with surfaces already built for the current type, is
    // offered the transport's buffer to write into.
    if (!state_.hardware && !state_.surfacesDirty)
      sample_.buffer = transport_.PictureBuffer(state_, &sample_.bufferSize, &sample_.bufferPitch);
    pf::TransformResult result = transform_->ProcessOutput(&sample_);
    switch (result) {
      case pf::TransformResult::NeedMoreInput:
        return true;
      case pf::TransformResult::StreamChange:
        if (++streamChanges > kStreamChangesPerDrain || !SelectOutputType(true)) return false;
        continue;
      case pf::TransformResult::Ok:
        if (!DeliverSample(sample_)) return false;
        continue;
      default:
        if (++state_.errorCount <= kLoggedErrors)
          spdlog::warn("System decoder: decoding failed (0x{:08x})", transform_->LastError());
        return false;
    }
  }
}

bool MfDecoder::DeliverSample(const pf::VideoSample& sample) {
  inputsWithoutOutput_ = 0;
  if (sample.sampleTime) {
    // Adding half a sample duration rounds to the nearest input index. A picture stamped 333334
    // while inputCount_ is 5 gives 5 - 2 - 1 = 2 frames late. The warning is logged once until
    // Close.
    std::int64_t late = static_cast<std::int64_t>(inputCount_) - (*sample.sampleTime + 83333) / kSampleDuration - 1;
    if (late > 0 && !lateWarned_) {
      lateWarned_ = true;
      spdlog::warn("System decoder: pictures come out {} frame(s) late", late);
    }
  }
  // The slots take this picture only once the previous one's copies are done (they may still read
  // the upload buffer and the slots that a size change would replace); otherwise the picture is
  // counted as dropped and decoding goes on.
  if (transport_.CopyInFlight(state_)) return !Stopped();
  if (!transport_.EnsureSurfaces(state_)) return false;
  if (sample.texture != nullptr) {
    // The shared-texture route is tried first, and the memory route is used for a picture whose
    // shared copy fails.
    if (!state_.copyThroughMemory && transport_.CopyShared(state_, *sample.texture, sample.subresource)) return true;
    return transport_.CopyThroughMemory(state_, *sample.texture, sample.subresource);
  }
  if (sample.inBuffer) return transport_.UploadWritten(state_);
  const MfPictureState& s = state_;
  std::int64_t pitch = sample.pitch >= 1 ? sample.pitch : s.codedWidth * (s.tenBit ? 2 : 1);
  // The check covers coded-height luma rows plus half as many chroma rows, rounded up: with a
  // pitch of 1920 and a height of 1080, that is 1920 * 1620 bytes.
  std::size_t needed = static_cast<std::size_t>(pitch) * (s.codedHeight + (s.codedHeight + 1) / 2);
  // A picture shorter than its type says would make the copies read past it.
  if (pitch < static_cast<std::int64_t>(s.codedWidth) * (s.tenBit ? 2 : 1) || sample.data.size() < needed) return false;
  std::size_t bytes = s.tenBit ? 2 : 1;
  const std::uint8_t* base = sample.data.data();
  const std::uint8_t* luma =
      base + static_cast<std::size_t>(s.cropY) * static_cast<std::size_t>(pitch) + s.cropX * bytes;
  // The chroma plane starts after codedHeight luma rows and has half the rows. Its interleaved U,
  // V pairs make an even cropX the same byte offset as in luma.
  const std::uint8_t* chroma = base + s.cropX * bytes + static_cast<std::size_t>(pitch) * (s.cropY / 2 + s.codedHeight);
  return transport_.UploadPlanes(state_, luma, pitch, chroma, pitch);
}

void MfDecoder::Close() {
  // The transport is closed only after an Open reached it. The transform ends its stream and drops
  // the device before release, and the reset state makes Name report the CPU until the next Open.
  if (opened_) transport_.Close();
  opened_ = false;
  if (transform_) {
    transform_->EndOfStream();
    transform_->SetDeviceManager(nullptr);
  }
  transform_.reset();
  device11_.reset();
  state_.hardware = false;
  state_.copyThroughMemory = false;
  state_.codedWidth = state_.codedHeight = state_.width = state_.height = 0;
  state_.cropX = state_.cropY = 0;
  state_.surfacesDirty = true;
  state_.errorCount = 0;
  inputCount_ = 0;
  inputsWithoutOutput_ = 0;
  lateWarned_ = false;
}

}  // namespace orvane
