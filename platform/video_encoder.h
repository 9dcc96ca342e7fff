// A hardware-encoder session in our own terms, shaped like the subset of NVIDIA's encoder (NVENC,
// API 13.1) that the test encoder calls: a device, a session, the preset's configuration, the
// initialisation, one input and one bitstream buffer, picture parameters, locks.
//
// Two backends:
// - LoadNvencEncoder: the driver's encoder library, loaded by name (the library and its two entry
//   points, "Cannot load <name>" on standard error and nothing left loaded when one is missing),
//   its sessions on a CUDA context over the parameter blocks of platform/nvidia_nvenc.h.
// - OpenSoftwareEncoder: libx264 (H.264) and libx265 (HEVC, Main10 included) through libavcodec,
//   with the same contract: one access unit per picture, synchronously, an IDR picture when the
//   flags ask, no B-frames, parameter sets repeated, the VUI colour description as configured.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace orvane::platform {

using EncodeStatus = int;
constexpr EncodeStatus kEncodeSuccess = 0;
constexpr EncodeStatus kEncodeInvalidParam = 8;
constexpr EncodeStatus kEncodeInvalidCall = 9;
constexpr EncodeStatus kEncodeOutOfMemory = 10;
constexpr EncodeStatus kEncodeGeneric = 20;
constexpr EncodeStatus kEncodeUnimplemented = 22;

enum class EncodeCodec { H264, Hevc };
enum class EncodePreset { P3 };
enum class EncodeTuning { UltraLowLatency };
enum class RateControlMode { ConstQp, Vbr, Cbr };

// Input layouts: NV12, or 4:2:0 with 16-bit samples whose 10 significant bits are the high bits
// (luma plane, then interleaved chroma, at the locked buffer's pitch).
enum class EncodeBufferFormat : std::uint32_t { Nv12 = 0x1, Yuv420_10bit = 0x10000 };

constexpr std::uint32_t kInfiniteGopLength = 0xFFFFFFFF;
constexpr std::uint32_t kVuiVideoFormatUnspecified = 5;

// Picture flags.
constexpr std::uint32_t kEncodeForceIntra = 0x1;
constexpr std::uint32_t kEncodeForceIdr = 0x2;

// The parts of the preset's configuration a caller may change.
struct EncodeConfig {
  std::uint32_t gopLength = 0;
  std::uint32_t frameIntervalP = 1;  // 1: no B-frames
  struct {
    RateControlMode rateControlMode = RateControlMode::Vbr;
    std::uint32_t averageBitRate = 0;  // bit/s
    std::uint32_t vbvBufferSize = 0;   // bits
    bool zeroReorderDelay = false;
  } rcParams;
  // Codec part.
  bool repeatSPSPPS = false;
  std::uint32_t idrPeriod = 0;
  std::uint32_t chromaFormatIDC = 1;  // HEVC: 1 is 4:2:0
  bool main10Profile = false;         // HEVC
  std::uint32_t inputBitDepth = 8;
  std::uint32_t outputBitDepth = 8;
  struct {
    bool videoSignalTypePresentFlag = false;
    std::uint32_t videoFormat = kVuiVideoFormatUnspecified;
    bool videoFullRangeFlag = false;
    bool colourDescriptionPresentFlag = false;
    std::uint8_t colourPrimaries = 2;  // H.273 codes; 2 is "unspecified"
    std::uint8_t transferCharacteristics = 2;
    std::uint8_t colourMatrix = 2;
  } vui;
};

struct EncodeInitParams {
  EncodeCodec codec = EncodeCodec::H264;
  EncodePreset preset = EncodePreset::P3;
  EncodeTuning tuning = EncodeTuning::UltraLowLatency;
  std::uint32_t encodeWidth = 0;
  std::uint32_t encodeHeight = 0;
  std::uint32_t darWidth = 0;
  std::uint32_t darHeight = 0;
  std::uint32_t frameRateNum = 0;
  std::uint32_t frameRateDen = 0;
  bool enableEncodeAsync = false;
  bool enablePTD = false;
  EncodeConfig config;
};

using EncodeSession = struct EncodeSessionOpaque*;
using EncodeInputBuffer = struct EncodeInputOpaque*;
using EncodeOutputBuffer = struct EncodeOutputOpaque*;

struct EncodePicParams {
  std::uint32_t inputWidth = 0;
  std::uint32_t inputHeight = 0;
  std::uint32_t inputPitch = 0;
  std::uint32_t encodePicFlags = 0;
  std::uint32_t frameIdx = 0;
  std::uint64_t inputTimeStamp = 0;
  EncodeInputBuffer inputBuffer = nullptr;
  EncodeOutputBuffer outputBitstream = nullptr;
  EncodeBufferFormat bufferFmt = EncodeBufferFormat::Nv12;
  bool frameStructure = true;  // a progressive frame, not a field
};

struct LockedInput {
  void* bufferDataPtr = nullptr;
  std::uint32_t pitch = 0;
};

struct LockedBitstream {
  const void* bitstreamBufferPtr = nullptr;
  std::uint32_t bitstreamSizeInBytes = 0;
  bool idr = false;
};

class EncoderApi {
 public:
  virtual ~EncoderApi() = default;
  // The device the session encodes on; false when there is none.
  virtual bool CreateDevice() = 0;
  virtual EncodeStatus OpenSession(EncodeSession* session) = 0;
  virtual EncodeStatus GetPresetConfig(EncodeSession session, EncodeCodec codec, EncodePreset preset,
                                       EncodeTuning tuning, EncodeConfig* config) = 0;
  virtual EncodeStatus Initialize(EncodeSession session, const EncodeInitParams& params) = 0;
  virtual EncodeStatus CreateInputBuffer(EncodeSession session, std::uint32_t width, std::uint32_t height,
                                         EncodeBufferFormat format, EncodeInputBuffer* buffer) = 0;
  virtual EncodeStatus CreateBitstreamBuffer(EncodeSession session, EncodeOutputBuffer* buffer) = 0;
  virtual EncodeStatus LockInputBuffer(EncodeSession session, EncodeInputBuffer buffer, LockedInput* locked) = 0;
  virtual EncodeStatus UnlockInputBuffer(EncodeSession session, EncodeInputBuffer buffer) = 0;
  virtual EncodeStatus EncodePicture(EncodeSession session, const EncodePicParams& params) = 0;
  // Waits for the picture's access unit.
  virtual EncodeStatus LockBitstream(EncodeSession session, EncodeOutputBuffer buffer, LockedBitstream* locked) = 0;
  virtual EncodeStatus UnlockBitstream(EncodeSession session, EncodeOutputBuffer buffer) = 0;
  virtual EncodeStatus DestroyInputBuffer(EncodeSession session, EncodeInputBuffer buffer) = 0;
  virtual EncodeStatus DestroyBitstreamBuffer(EncodeSession session, EncodeOutputBuffer buffer) = 0;
  virtual EncodeStatus DestroyEncoder(EncodeSession session) = 0;
};

constexpr const char* kNvencLibrary = "libnvidia-encode.so.1";

// Null, with nothing left loaded, when the library or one of its two entry points is missing.
// The CUDA driver library (null: its usual name) gives the session's device.
std::unique_ptr<EncoderApi> LoadNvencEncoder(const char* library = kNvencLibrary, const char* cudaLibrary = nullptr);
// Never null.
std::unique_ptr<EncoderApi> OpenSoftwareEncoder();

}  // namespace orvane::platform
