/*
 * Runs one synchronous encode session through an encoder API that the loader supplies. Open picks
 * a row of the format table, builds a low-latency constant-bit-rate configuration, and creates one
 * input buffer and one bitstream buffer. Each Encode copies a picture into the input buffer,
 * encodes it and appends the output to the caller's vector. Open calls Close first, so reopening
 * with another format or size starts from nothing. The frame index restarts at 0 on every
 * successful Open, which makes the first picture after it an IDR.
 */
#include "client/video/test_encoder.h"

#include <spdlog/spdlog.h>

#include <cstring>

namespace orvane {

namespace {

// Per-format settings, indexed by Open's format argument: the codec, whether samples are 10-bit,
// and the colour codes written into the stream.
struct FormatRow {
  platform::EncodeCodec codec;
  bool tenBit;
  std::uint8_t primaries, transfer, matrix;  // H.273 codes signalled in the VUI
};
// Row i serves format i, so Open's range check of 0 to 3 must change whenever rows are added or
// removed.
constexpr FormatRow kFormats[] = {
    {platform::EncodeCodec::H264, false, 1, 1, 1},
    {platform::EncodeCodec::Hevc, false, 1, 1, 1},
    {platform::EncodeCodec::Hevc, true, 9, 16, 9},
    {platform::EncodeCodec::Hevc, true, 1, 1, 1},
};

// At the fixed 60 frames a second, one picture averages 500,000 bits, so the VBV buffer below
// holds about two average pictures.
constexpr std::uint32_t kBitRate = 30'000'000;
constexpr std::uint32_t kVbvBits = 1'000'000;

}  // namespace

// The loader runs on each Open rather than here, so constructing an encoder loads no library.
TestEncoder::TestEncoder() : TestEncoder([] { return platform::LoadNvencEncoder(); }) {}

TestEncoder::TestEncoder(Loader loader) : loader_(std::move(loader)) {}

bool TestEncoder::Open(int format, std::uint32_t width, std::uint32_t height) {
  Close();
  // Any other format value fails after Close, which leaves the encoder closed.
  if (format < 0 || format > 3) return false;
  const FormatRow& row = kFormats[format];
  width_ = width;
  height_ = height;
  // Only format 2 counts as HDR; format 3 is also 10-bit but keeps the row's SDR codes.
  hdr_ = format == 2;
  tenBit_ = row.tenBit;
  bufferFormat_ = tenBit_ ? platform::EncodeBufferFormat::Yuv420_10bit : platform::EncodeBufferFormat::Nv12;

  // A missing loader or a null result fails before any session exists.
  api_ = loader_ ? loader_() : nullptr;
  if (!api_) {
    spdlog::error("Test encoder: no NVIDIA encoder on this PC");
    return false;
  }
  device_ = api_->CreateDevice();
  if (!device_) return false;
  platform::EncodeStatus status = api_->OpenSession(&encoder_);
  if (status != platform::kEncodeSuccess) {
    spdlog::error("Test encoder: could not open a session ({}) - the graphics driver may be too old", status);
    encoder_ = nullptr;
    return false;
  }

  // Starts from the P3 ultra-low-latency preset and overrides only what the stream's shape needs:
  // an endless GOP, no B-frames, CBR, no reorder delay and repeated parameter sets.
  platform::EncodeConfig config;
  if (api_->GetPresetConfig(encoder_, row.codec, platform::EncodePreset::P3, platform::EncodeTuning::UltraLowLatency,
                            &config) != platform::kEncodeSuccess)
    return false;
  config.gopLength = platform::kInfiniteGopLength;
  config.frameIntervalP = 1;
  config.rcParams.rateControlMode = platform::RateControlMode::Cbr;
  config.rcParams.averageBitRate = kBitRate;
  config.rcParams.vbvBufferSize = kVbvBits;
  config.rcParams.zeroReorderDelay = true;
  config.repeatSPSPPS = true;
  config.idrPeriod = platform::kInfiniteGopLength;
  // chroma_format_idc 1 is 4:2:0, which matches the half-size interleaved chroma that Encode
  // copies.
  if (row.codec == platform::EncodeCodec::Hevc) config.chromaFormatIDC = 1;
  if (tenBit_) {
    config.main10Profile = true;
    config.outputBitDepth = 10;
    config.inputBitDepth = 10;
  }
  // Limited range with an explicit colour description, so a decoder reads the row's primaries,
  // transfer and matrix instead of assuming them.
  config.vui.videoSignalTypePresentFlag = true;
  config.vui.videoFormat = platform::kVuiVideoFormatUnspecified;
  config.vui.videoFullRangeFlag = false;
  config.vui.colourDescriptionPresentFlag = true;
  config.vui.colourPrimaries = row.primaries;
  config.vui.transferCharacteristics = row.transfer;
  config.vui.colourMatrix = row.matrix;

  platform::EncodeInitParams init;
  init.codec = row.codec;
  init.preset = platform::EncodePreset::P3;
  init.tuning = platform::EncodeTuning::UltraLowLatency;
  init.encodeWidth = width;
  init.encodeHeight = height;
  init.darWidth = width;
  init.darHeight = height;
  init.frameRateNum = 60;
  init.frameRateDen = 1;
  // Synchronous mode finishes EncodePicture before returning, which lets Encode lock the bitstream
  // right afterwards.
  init.enableEncodeAsync = false;
  init.enablePTD = true;
  init.config = config;
  status = api_->Initialize(encoder_, init);
  if (status != platform::kEncodeSuccess) {
    spdlog::error("Test encoder: setup failed ({})", status);
    return false;
  }
  // A failure here leaves the session open; the next Open, Close or the destructor destroys it.
  if (api_->CreateInputBuffer(encoder_, width, height, bufferFormat_, &inputBuffer_) != platform::kEncodeSuccess) {
    inputBuffer_ = nullptr;
    return false;
  }
  if (api_->CreateBitstreamBuffer(encoder_, &bitstreamBuffer_) != platform::kEncodeSuccess) {
    bitstreamBuffer_ = nullptr;
    return false;
  }
  frameIndex_ = 0;
  return true;
}

bool TestEncoder::Encode(const std::uint8_t* luma, std::size_t lumaPitch, const std::uint8_t* chroma,
                         std::size_t chromaPitch, bool forceKeyFrame, std::vector<std::uint8_t>& out) {
  if (!encoder_ || !inputBuffer_ || !bitstreamBuffer_) return false;
  platform::LockedInput locked;
  if (api_->LockInputBuffer(encoder_, inputBuffer_, &locked) != platform::kEncodeSuccess) return false;
  auto* base = static_cast<std::uint8_t*>(locked.bufferDataPtr);
  // One copied row is width samples: 1920 wide gives 1920 bytes at 8-bit and 3840 at 10-bit,
  // written at the locked pitch.
  std::size_t rowBytes = static_cast<std::size_t>(width_) * (tenBit_ ? 2 : 1);
  for (std::uint32_t y = 0; y < height_; ++y)
    std::memcpy(base + static_cast<std::size_t>(y) * locked.pitch, luma + y * lumaPitch, rowBytes);
  // Chroma rows start right after the luma rows, with half as many of them at the same byte width;
  // a 1080-row picture fills rows 1080 to 1619.
  if (height_ > 1) {
    for (std::uint32_t y = 0; y < height_ / 2; ++y)
      std::memcpy(base + static_cast<std::size_t>(height_ + y) * locked.pitch, chroma + y * chromaPitch, rowBytes);
  }
  api_->UnlockInputBuffer(encoder_, inputBuffer_);

  platform::EncodePicParams picture;
  picture.inputWidth = width_;
  picture.inputHeight = height_;
  picture.inputPitch = locked.pitch;
  // The first picture after Open and any forced picture are IDR pictures; every other picture is
  // left to the encoder's own choice.
  picture.encodePicFlags =
      forceKeyFrame || frameIndex_ == 0 ? platform::kEncodeForceIntra | platform::kEncodeForceIdr : 0;
  picture.frameIdx = frameIndex_;
  // The timestamp is the picture index, so it counts pictures, not time.
  picture.inputTimeStamp = frameIndex_;
  picture.inputBuffer = inputBuffer_;
  picture.outputBitstream = bitstreamBuffer_;
  picture.bufferFmt = bufferFormat_;
  picture.frameStructure = true;
  // The index advances before EncodePicture, so a failed encode still uses up an index.
  ++frameIndex_;

  platform::EncodeStatus status = api_->EncodePicture(encoder_, picture);
  if (status != platform::kEncodeSuccess) {
    spdlog::error("Test encoder: encoding failed ({})", status);
    return false;
  }
  platform::LockedBitstream bitstream;
  if (api_->LockBitstream(encoder_, bitstreamBuffer_, &bitstream) != platform::kEncodeSuccess) return false;
  const auto* bytes = static_cast<const std::uint8_t*>(bitstream.bitstreamBufferPtr);
  // The output is appended, not assigned, so one vector can collect a whole stream.
  out.insert(out.end(), bytes, bytes + bitstream.bitstreamSizeInBytes);
  api_->UnlockBitstream(encoder_, bitstreamBuffer_);
  return true;
}

// The buffers are destroyed before the session they belong to, and the API object is dropped last.
// Every handle is nulled either way, so Close may run repeatedly.
void TestEncoder::Close() {
  if (api_ && encoder_) {
    if (inputBuffer_) api_->DestroyInputBuffer(encoder_, inputBuffer_);
    if (bitstreamBuffer_) api_->DestroyBitstreamBuffer(encoder_, bitstreamBuffer_);
    api_->DestroyEncoder(encoder_);
  }
  encoder_ = nullptr;
  inputBuffer_ = nullptr;
  bitstreamBuffer_ = nullptr;
  device_ = false;
  api_.reset();  // unloads the library
}

}  // namespace orvane
