/*
 * Loads the NVENC driver library at run time and adapts its C function table to the EncoderApi
 * interface. LoadNvencEncoder opens the library and resolves its entry points. CreateDevice then
 * fills the function table and retains the primary CUDA context of device 0, which OpenSession
 * hands to the driver. GetPresetConfig fetches the driver's P3 ultra-low-latency preset, keeps it
 * and returns a translated copy, and Initialize writes the caller's settings over that kept
 * preset. Buffer, lock, encode and destroy calls go straight to the driver table, and result
 * structs are converted only on success.
 */
#include <cstdint>
#include <cstring>
#include <memory>

#include "platform/driver_library.h"
#include "platform/nvidia_cuda.h"
#include "platform/nvidia_nvenc.h"
#include "platform/video_encoder.h"

namespace orvane::platform {

namespace {

// Any codec other than Hevc selects H.264.
NvencGuid CodecGuid(EncodeCodec codec) { return codec == EncodeCodec::Hevc ? kNvencCodecHevc : kNvencCodecH264; }

// Maps our rate-control enum to the driver's numbers. The trailing return covers values outside
// the enum, and those fall back to VBR.
std::uint32_t RateMode(RateControlMode mode) {
  switch (mode) {
    case RateControlMode::ConstQp: return kNvencRateConstQp;
    case RateControlMode::Vbr: return kNvencRateVbr;
    case RateControlMode::Cbr: return kNvencRateCbr;
  }
  return kNvencRateVbr;
}

// Reverses RateMode for preset values. Any driver mode other than const-QP or CBR reads as VBR.
RateControlMode OurRateMode(std::uint32_t mode) {
  return mode == kNvencRateConstQp ? RateControlMode::ConstQp
         : mode == kNvencRateCbr   ? RateControlMode::Cbr
                                   : RateControlMode::Vbr;
}

// The driver side has only two depths: inputs 0 through 8 select 8-bit, and anything above 8 (for
// example 10 or 12) selects 10-bit.
std::uint32_t BitDepth(std::uint32_t bits) { return bits > 8 ? kNvencBitDepth10 : kNvencBitDepth8; }

// The driver's encoder, its sessions on a CUDA context of the first CUDA device (the encoder's
// device on this system). The session's configuration starts from the driver's preset block, kept
// whole, with the caller's settings written over it.
class NvencEncoder final : public EncoderApi {
 public:
  // Releases the primary context retained in CreateDevice. The body runs before the cuda_ member
  // is destroyed, so the loaded CUDA functions still exist at this point.
  ~NvencEncoder() override {
    if (context_ != nullptr) cuda_->cuDevicePrimaryCtxRelease(device_);
  }

  // Holds the driver library open for the encoder's lifetime. The two function pointers below are
  // resolved from it in LoadNvencEncoder.
  DriverLibrary library;
  int (*createInstance)(NvencFunctionList* functionList) = nullptr;
  int (*getMaxSupportedVersion)(std::uint32_t* version) = nullptr;
  // Path passed to LoadCudaFunctions. LoadNvencEncoder may replace it with the caller's pointer,
  // which is stored rather than copied, so that string must outlive the encoder.
  const char* cudaLibrary = kCudaLibrary;

  // Rebuilds the driver function table on every call but loads CUDA and retains the context only
  // once: after a first success, a repeat call returns true at the context check. Fails if the
  // table lacks the session-open entry, CUDA cannot start, or device 0 yields no primary context.
  bool CreateDevice() override {
    api_ = NvencFunctionList{};
    api_.version = kNvencFunctionListVersion;
    if (createInstance(&api_) != kNvencSuccess || api_.nvEncOpenEncodeSessionEx == nullptr) return false;
    if (context_ != nullptr) return true;
    cuda_ = LoadCudaFunctions(cudaLibrary);
    if (!cuda_ || cuda_->cuInit(0) != kCudaSuccess || cuda_->cuDeviceGet(&device_, 0) != kCudaSuccess) return false;
    CUcontext context = nullptr;
    if (cuda_->cuDevicePrimaryCtxRetain(&context, device_) != kCudaSuccess || context == nullptr) return false;
    context_ = context;
    return true;
  }

  // Needs a successful CreateDevice (context_ set); otherwise it returns kEncodeInvalidCall with
  // *session null. The driver's status is returned unchanged, and the session is written only on
  // success.
  EncodeStatus OpenSession(EncodeSession* session) override {
    *session = nullptr;
    if (context_ == nullptr) return kEncodeInvalidCall;
    NvencOpenSessionParams params{};
    params.version = kNvencOpenSessionVersion;
    params.deviceType = kNvencDeviceCuda;
    params.device = context_;
    params.apiVersion = kNvencApiVersion;
    void* encoder = nullptr;
    EncodeStatus status = api_.nvEncOpenEncodeSessionEx(&params, &encoder);
    if (status == kNvencSuccess) *session = static_cast<EncodeSession>(encoder);
    return status;
  }

  // Always requests the P3 preset with ultra-low-latency tuning, the same pair Initialize sends.
  // Keeps the whole driver block in preset_, replacing any earlier one, so Initialize can start
  // from it, and returns a translated subset. A driver failure leaves preset_ and *config
  // untouched.
  EncodeStatus GetPresetConfig(EncodeSession session, EncodeCodec codec, EncodePreset, EncodeTuning,
                               EncodeConfig* config) override {
    auto preset = std::make_unique<NvencPresetConfig>();
    // Both the outer block and the nested config carry their version tags before the driver fills
    // them.
    preset->version = kNvencPresetConfigVersion;
    preset->presetCfg.version = kNvencConfigVersion;
    EncodeStatus status = api_.nvEncGetEncodePresetConfigEx(session, CodecGuid(codec), kNvencPresetP3,
                                                             kNvencTuningUltraLowLatency, preset.get());
    if (status != kNvencSuccess) return status;
    preset_ = std::make_unique<NvencConfig>(preset->presetCfg);
    const NvencConfig& c = *preset_;
    const NvencCodecConfig& codecConfig = c.encodeCodecConfig;
    *config = EncodeConfig{};
    config->gopLength = c.gopLength;
    config->frameIntervalP = static_cast<std::uint32_t>(c.frameIntervalP);
    config->rcParams.rateControlMode = OurRateMode(c.rcParams.rateControlMode);
    config->rcParams.averageBitRate = c.rcParams.averageBitRate;
    config->rcParams.vbvBufferSize = c.rcParams.vbvBufferSize;
    config->rcParams.zeroReorderDelay = c.rcParams.zeroReorderDelay != 0;
    config->repeatSPSPPS = codecConfig.repeatSPSPPS != 0;
    config->idrPeriod = codecConfig.idrPeriod;
    // A zero chroma format in the preset leaves the default from EncodeConfig{} in place.
    if (codecConfig.chromaFormatIDC != 0) config->chromaFormatIDC = codecConfig.chromaFormatIDC;
    // True only when the preset's profile GUID is exactly HEVC Main10.
    config->main10Profile = c.profileGUID == kNvencHevcMain10;
    return kNvencSuccess;
  }

  // Requires GetPresetConfig first (preset_ set), else returns kEncodeInvalidCall. It edits a
  // copy, so preset_ stays the driver's block and Initialize can run again with other settings.
  EncodeStatus Initialize(EncodeSession session, const EncodeInitParams& params) override {
    if (!preset_) return kEncodeInvalidCall;
    auto config = std::make_unique<NvencConfig>(*preset_);
    const EncodeConfig& ours = params.config;
    config->version = kNvencConfigVersion;
    config->gopLength = ours.gopLength;
    config->frameIntervalP = static_cast<std::int32_t>(ours.frameIntervalP);
    config->rcParams.rateControlMode = RateMode(ours.rcParams.rateControlMode);
    config->rcParams.averageBitRate = ours.rcParams.averageBitRate;
    config->rcParams.vbvBufferSize = ours.rcParams.vbvBufferSize;
    config->rcParams.zeroReorderDelay = ours.rcParams.zeroReorderDelay ? 1 : 0;
    NvencCodecConfig& codec = config->encodeCodecConfig;
    codec.repeatSPSPPS = ours.repeatSPSPPS ? 1 : 0;
    codec.idrPeriod = ours.idrPeriod;
    // Chroma format, profile and bit depths are written only for HEVC, so H.264 keeps the preset's
    // values. A false main10Profile keeps whatever profile the preset named.
    if (params.codec == EncodeCodec::Hevc) {
      codec.chromaFormatIDC = ours.chromaFormatIDC;
      if (ours.main10Profile) config->profileGUID = kNvencHevcMain10;
      codec.inputBitDepth = BitDepth(ours.inputBitDepth);
      codec.outputBitDepth = BitDepth(ours.outputBitDepth);
    }
    // The VUI signal and colour fields are written for either codec.
    codec.vui.videoSignalTypePresentFlag = ours.vui.videoSignalTypePresentFlag ? 1 : 0;
    codec.vui.videoFormat = ours.vui.videoFormat;
    codec.vui.videoFullRangeFlag = ours.vui.videoFullRangeFlag ? 1 : 0;
    codec.vui.colourDescriptionPresentFlag = ours.vui.colourDescriptionPresentFlag ? 1 : 0;
    codec.vui.colourPrimaries = ours.vui.colourPrimaries;
    codec.vui.transferCharacteristics = ours.vui.transferCharacteristics;
    codec.vui.colourMatrix = ours.vui.colourMatrix;

    // config and init are freed when this method returns, so they only need to last through the
    // driver call.
    auto init = std::make_unique<NvencInitializeParams>();
    init->version = kNvencInitializeVersion;
    init->encodeGUID = CodecGuid(params.codec);
    init->presetGUID = kNvencPresetP3;
    init->encodeWidth = params.encodeWidth;
    init->encodeHeight = params.encodeHeight;
    init->darWidth = params.darWidth;
    init->darHeight = params.darHeight;
    init->frameRateNum = params.frameRateNum;
    init->frameRateDen = params.frameRateDen;
    init->enableEncodeAsync = params.enableEncodeAsync ? 1 : 0;
    init->enablePTD = params.enablePTD ? 1 : 0;
    init->tuningInfo = kNvencTuningUltraLowLatency;
    init->encodeConfig = config.get();
    return api_.nvEncInitializeEncoder(session, init.get());
  }

  EncodeStatus CreateInputBuffer(EncodeSession session, std::uint32_t width, std::uint32_t height,
                                 EncodeBufferFormat format, EncodeInputBuffer* buffer) override {
    NvencCreateInputBuffer params{};
    params.version = kNvencCreateInputVersion;
    params.width = width;
    params.height = height;
    // The format's enum value is passed as the driver's format number, so EncodeBufferFormat
    // values must equal the driver's.
    params.bufferFmt = static_cast<std::uint32_t>(format);
    EncodeStatus status = api_.nvEncCreateInputBuffer(session, &params);
    *buffer = status == kNvencSuccess ? static_cast<EncodeInputBuffer>(params.inputBuffer) : nullptr;
    return status;
  }

  EncodeStatus CreateBitstreamBuffer(EncodeSession session, EncodeOutputBuffer* buffer) override {
    NvencCreateBitstreamBuffer params{};
    params.version = kNvencCreateBitstreamVersion;
    EncodeStatus status = api_.nvEncCreateBitstreamBuffer(session, &params);
    *buffer = status == kNvencSuccess ? static_cast<EncodeOutputBuffer>(params.bitstreamBuffer) : nullptr;
    return status;
  }

  EncodeStatus LockInputBuffer(EncodeSession session, EncodeInputBuffer buffer, LockedInput* locked) override {
    NvencLockInputBuffer params{};
    params.version = kNvencLockInputVersion;
    params.inputBuffer = buffer;
    EncodeStatus status = api_.nvEncLockInputBuffer(session, &params);
    // Written only on success. The pointer and pitch stay valid until UnlockInputBuffer is called
    // for that buffer.
    if (status == kNvencSuccess) *locked = {params.bufferDataPtr, params.pitch};
    return status;
  }

  EncodeStatus UnlockInputBuffer(EncodeSession session, EncodeInputBuffer buffer) override {
    return api_.nvEncUnlockInputBuffer(session, buffer);
  }

  // Every picture is submitted as a full progressive frame, with the per-picture fields copied
  // from the caller.
  EncodeStatus EncodePicture(EncodeSession session, const EncodePicParams& picture) override {
    auto params = std::make_unique<NvencPicParams>();
    params->version = kNvencPicParamsVersion;
    params->inputWidth = picture.inputWidth;
    params->inputHeight = picture.inputHeight;
    params->inputPitch = picture.inputPitch;
    params->encodePicFlags = picture.encodePicFlags;
    params->frameIdx = picture.frameIdx;
    params->inputTimeStamp = picture.inputTimeStamp;
    params->inputBuffer = picture.inputBuffer;
    params->outputBitstream = picture.outputBitstream;
    params->bufferFmt = static_cast<std::uint32_t>(picture.bufferFmt);
    params->pictureStruct = kNvencPicStructFrame;
    return api_.nvEncEncodePicture(session, params.get());
  }

  EncodeStatus LockBitstream(EncodeSession session, EncodeOutputBuffer buffer, LockedBitstream* locked) override {
    NvencLockBitstream params{};
    params.version = kNvencLockBitstreamVersion;
    params.outputBitstream = buffer;
    EncodeStatus status = api_.nvEncLockBitstream(session, &params);
    // On success the caller gets the driver's pointer and byte count, which stay valid until
    // UnlockBitstream.
    if (status == kNvencSuccess) {
      locked->bitstreamBufferPtr = params.bitstreamBufferPtr;
      locked->bitstreamSizeInBytes = params.bitstreamSizeInBytes;
      locked->idr = false;
    }
    return status;
  }

  EncodeStatus UnlockBitstream(EncodeSession session, EncodeOutputBuffer buffer) override {
    return api_.nvEncUnlockBitstream(session, buffer);
  }
  EncodeStatus DestroyInputBuffer(EncodeSession session, EncodeInputBuffer buffer) override {
    return api_.nvEncDestroyInputBuffer(session, buffer);
  }
  EncodeStatus DestroyBitstreamBuffer(EncodeSession session, EncodeOutputBuffer buffer) override {
    return api_.nvEncDestroyBitstreamBuffer(session, buffer);
  }
  EncodeStatus DestroyEncoder(EncodeSession session) override { return api_.nvEncDestroyEncoder(session); }

 private:
  // Driver function table, filled by CreateDevice; every session call goes through it.
  NvencFunctionList api_{};
  // Owns the loaded CUDA entry points, set once in CreateDevice.
  std::unique_ptr<CudaFunctions> cuda_;
  CUdevice device_ = 0;
  // Non-null exactly when the primary context of device_ is retained and must be released.
  CUcontext context_ = nullptr;
  // Latest driver preset from GetPresetConfig, used as Initialize's starting point.
  std::unique_ptr<NvencConfig> preset_;
};

}  // namespace

// Returns null when the library cannot be opened or either entry point is missing. CUDA is not
// touched here, so CreateDevice must still run before any session. A null cudaLibrary keeps the
// default CUDA library name.
std::unique_ptr<EncoderApi> LoadNvencEncoder(const char* library, const char* cudaLibrary) {
  auto encoder = std::make_unique<NvencEncoder>();
  if (!encoder->library.Open(library)) return nullptr;
  if (!encoder->library.Resolve("NvEncodeAPICreateInstance", encoder->createInstance) ||
      !encoder->library.Resolve("NvEncodeAPIGetMaxSupportedVersion", encoder->getMaxSupportedVersion))
    return nullptr;
  if (cudaLibrary != nullptr) encoder->cudaLibrary = cudaLibrary;
  return encoder;
}

}  // namespace orvane::platform
