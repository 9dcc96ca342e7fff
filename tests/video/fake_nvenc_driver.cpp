// The stand-in driver library's encoder: sessions over the parameter blocks as the platform layer
// declares them. Every block's version word is checked (a wrong one answers the driver's
// invalid-version status), and each access unit is the picture's frame index (4 bytes, big
// endian), its picture flags and the first byte of its input, so that a test can see what reached
// the driver. fake_nvenc_report describes the last session's set-up for the test to compare.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/nvidia_nvenc.h"

// C linkage and default visibility keep these entry points unmangled and exported even when the
// library is built with hidden symbols.
#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using namespace orvane::platform;

// One Session per OpenSession. The opaque encoder handle is its address, and the buffer handles
// are the addresses of its two vectors. The two flags track creation against destruction for the
// leak note in DestroyEncoder.
struct Session {
  std::vector<std::uint8_t> input;
  std::uint32_t pitch = 0;
  std::vector<std::uint8_t> output;
  bool inputMade = false, outputMade = false;
};

// Replaced by each Initialize and appended to by DestroyEncoder, so it describes the last session
// that was initialised.
std::string report;
// Raised by OpenSession and lowered by DestroyEncoder. A test reads it to see that every session
// it opened was destroyed.
int sessionsOpen = 0;

// Gives short names to the GUIDs the report needs. Any other GUID prints "?", so an unexpected
// profile shows up in the report.
const char* Name(const NvencGuid& g) {
  return g == kNvencCodecH264 ? "h264" : g == kNvencCodecHevc ? "hevc" : g == kNvencPresetP3 ? "p3"
                                       : g == kNvencHevcMain10 ? "main10" : "?";
}

constexpr std::uint32_t kPresetMarker = 0x5E7;  // written where the caller sets nothing

NvencStatus OpenSession(NvencOpenSessionParams* p, void** encoder) {
  // Version words are checked before anything else, so a wrong version answers the invalid-version
  // status even when other fields are also wrong.
  if (p->version != kNvencOpenSessionVersion || p->apiVersion != kNvencApiVersion) return kNvencInvalidVersion;
  // Only a CUDA device with a non-null device pointer is accepted.
  if (p->deviceType != kNvencDeviceCuda || p->device == nullptr) return kNvencInvalidParam;
  *encoder = new Session;
  ++sessionsOpen;
  return kNvencSuccess;
}

// Accepts only H.264 or HEVC with preset P3 and ultra-low-latency tuning. It then fills in
// rate-control and GOP values that differ from what the caller is expected to set.
NvencStatus PresetConfig(void*, NvencGuid codec, NvencGuid preset, std::uint32_t tuning, NvencPresetConfig* c) {
  if (c->version != kNvencPresetConfigVersion || c->presetCfg.version != kNvencConfigVersion) {
    return kNvencInvalidVersion;
  }
  if ((codec != kNvencCodecH264 && codec != kNvencCodecHevc) || preset != kNvencPresetP3 ||
      tuning != kNvencTuningUltraLowLatency) {
    return kNvencInvalidParam;
  }
  NvencConfig& config = c->presetCfg;
  config.gopLength = 250;
  config.frameIntervalP = 3;
  config.rcParams.rateControlMode = kNvencRateVbr;
  // Initialize prints "preset kept 1" when this marker is still in the codec config, that is, when
  // the caller built its config on top of the preset's config and did not replace it.
  config.encodeCodecConfig.reserved[0] = kPresetMarker;
  return kNvencSuccess;
}

// Does not look at the session. It checks only the versions of the parameters and of the config
// they point to, then records one report line.
NvencStatus Initialize(void*, NvencInitializeParams* p) {
  if (p->version != kNvencInitializeVersion || p->encodeConfig == nullptr ||
      p->encodeConfig->version != kNvencConfigVersion) {
    return kNvencInvalidVersion;
  }
  const NvencConfig& c = *p->encodeConfig;
  const NvencCodecConfig& k = c.encodeCodecConfig;
  char line[512];
  // The line is cut at 511 characters if the fields run long, since snprintf truncates to the
  // buffer.
  std::snprintf(line, sizeof(line),
                "%s %s tuning %u %ux%u dar %ux%u %u/%u async %u ptd %u profile %s gop %u p %d rc %u %u %u zero %u "
                "repeat %u idr %u chroma %u depth %u/%u vui %u %u %u %u %u %u %u preset kept %d",
                Name(p->encodeGUID), Name(p->presetGUID), p->tuningInfo, p->encodeWidth, p->encodeHeight, p->darWidth,
                p->darHeight, p->frameRateNum, p->frameRateDen, p->enableEncodeAsync, p->enablePTD,
                Name(c.profileGUID), c.gopLength, c.frameIntervalP, c.rcParams.rateControlMode,
                c.rcParams.averageBitRate, c.rcParams.vbvBufferSize, c.rcParams.zeroReorderDelay, k.repeatSPSPPS,
                k.idrPeriod, k.chromaFormatIDC, k.inputBitDepth, k.outputBitDepth, k.vui.videoSignalTypePresentFlag,
                k.vui.videoFormat, k.vui.videoFullRangeFlag, k.vui.colourDescriptionPresentFlag, k.vui.colourPrimaries,
                k.vui.transferCharacteristics, k.vui.colourMatrix, k.reserved[0] == kPresetMarker ? 1 : 0);
  report = line;
  return kNvencSuccess;
}

NvencStatus CreateInput(void* encoder, NvencCreateInputBuffer* p) {
  if (p->version != kNvencCreateInputVersion) return kNvencInvalidVersion;
  auto* s = static_cast<Session*>(encoder);
  // The format value 0x10000 takes two bytes per sample and every other format takes one. The
  // pitch is rounded up to 256 bytes, e.g. width 100 at one byte gives 256.
  std::uint32_t bytes = p->bufferFmt == 0x10000 ? 2 : 1;
  s->pitch = (p->width * bytes + 255) / 256 * 256;
  // Allocates the luma plane and a chroma plane of half height, rounded up: height 71 gives 71 +
  // 36 = 107 rows.
  s->input.assign(std::size_t{s->pitch} * (p->height + (p->height + 1) / 2), 0);
  s->inputMade = true;
  // The buffer handle is the vector's address. LockInput and Encode compare against it to reject
  // buffers from another session.
  p->inputBuffer = &s->input;
  return kNvencSuccess;
}

NvencStatus CreateBitstream(void* encoder, NvencCreateBitstreamBuffer* p) {
  if (p->version != kNvencCreateBitstreamVersion) return kNvencInvalidVersion;
  auto* s = static_cast<Session*>(encoder);
  s->outputMade = true;
  p->bitstreamBuffer = &s->output;
  return kNvencSuccess;
}

NvencStatus LockInput(void* encoder, NvencLockInputBuffer* p) {
  auto* s = static_cast<Session*>(encoder);
  // Checks the version before the buffer, so a wrong version wins over a wrong buffer.
  if (p->version != kNvencLockInputVersion) return kNvencInvalidVersion;
  if (p->inputBuffer != &s->input) return kNvencInvalidParam;
  p->bufferDataPtr = s->input.data();
  p->pitch = s->pitch;
  return kNvencSuccess;
}

NvencStatus Unlock(void*, void*) { return kNvencSuccess; }

NvencStatus Encode(void* encoder, NvencPicParams* p) {
  auto* s = static_cast<Session*>(encoder);
  if (p->version != kNvencPicParamsVersion) return kNvencInvalidVersion;
  // Rejects buffers other than this session's own, a pitch other than the one CreateInput gave,
  // and any picture structure but a full frame.
  if (p->inputBuffer != &s->input || p->outputBitstream != &s->output || p->inputPitch != s->pitch ||
      p->pictureStruct != kNvencPicStructFrame) {
    return kNvencInvalidParam;
  }
  std::uint32_t i = p->frameIdx;
  // Six bytes: the frame index big endian, the low 8 bits of the picture flags, and the first luma
  // byte of the input, so a test can see what the caller uploaded.
  s->output = {static_cast<std::uint8_t>(i >> 24), static_cast<std::uint8_t>(i >> 16),
               static_cast<std::uint8_t>(i >> 8),  static_cast<std::uint8_t>(i),
               static_cast<std::uint8_t>(p->encodePicFlags), s->input[0]};
  return kNvencSuccess;
}

NvencStatus LockBitstream(void* encoder, NvencLockBitstream* p) {
  auto* s = static_cast<Session*>(encoder);
  if (p->version != kNvencLockBitstreamVersion) return kNvencInvalidVersion;
  if (p->outputBitstream != &s->output) return kNvencInvalidParam;
  p->bitstreamBufferPtr = s->output.data();
  p->bitstreamSizeInBytes = static_cast<std::uint32_t>(s->output.size());
  return kNvencSuccess;
}

// Ignores which buffer is named and only marks the session's input as destroyed.
NvencStatus DestroyInput(void* encoder, void*) {
  static_cast<Session*>(encoder)->inputMade = false;
  return kNvencSuccess;
}

NvencStatus DestroyBitstream(void* encoder, void*) {
  static_cast<Session*>(encoder)->outputMade = false;
  return kNvencSuccess;
}

NvencStatus DestroyEncoder(void* encoder) {
  auto* s = static_cast<Session*>(encoder);
  // Buffers left behind count as a leak of the driver's memory.
  if (s->inputMade || s->outputMade) report += " buffers left";
  // Deleting the Session frees both buffers, whether or not they were destroyed first.
  delete s;
  --sessionsOpen;
  return kNvencSuccess;
}

}  // namespace

// Fills the table only when its version matches. The same Unlock stub serves both the input and
// the bitstream unlock entries.
EXPORT int NvEncodeAPICreateInstance(NvencFunctionList* list) {
  if (list->version != kNvencFunctionListVersion) return kNvencInvalidVersion;
  list->nvEncOpenEncodeSessionEx = OpenSession;
  list->nvEncGetEncodePresetConfigEx = PresetConfig;
  list->nvEncInitializeEncoder = Initialize;
  list->nvEncCreateInputBuffer = CreateInput;
  list->nvEncCreateBitstreamBuffer = CreateBitstream;
  list->nvEncLockInputBuffer = LockInput;
  list->nvEncUnlockInputBuffer = Unlock;
  list->nvEncEncodePicture = Encode;
  list->nvEncLockBitstream = LockBitstream;
  list->nvEncUnlockBitstream = Unlock;
  list->nvEncDestroyInputBuffer = DestroyInput;
  list->nvEncDestroyBitstreamBuffer = DestroyBitstream;
  list->nvEncDestroyEncoder = DestroyEncoder;
  return kNvencSuccess;
}

// The pointer stays valid until the next Initialize or DestroyEncoder changes the report.
EXPORT const char* fake_nvenc_report(void) { return report.c_str(); }
// Reads 0 once every session that was opened has been destroyed.
EXPORT int fake_nvenc_sessions_open(void) { return sessionsOpen; }
