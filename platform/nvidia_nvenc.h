// NVIDIA's hardware encoder (NVENC, API 13.1) as its driver library hands it out: the function
// list NvEncodeAPICreateInstance fills and the parameter blocks of the calls the test encoder makes.
//
// Our own narrow declarations: each block starts with the version word the API version gives it
// (the driver refuses a block whose word it does not know) and holds the fields the test encoder
// sets or reads, followed by a zeroed reserve, so that a reader expecting a larger block still
// reads inside ours. The layout, the identifiers and the numbering below are this layer's; the
// stand-in driver of the tests is built from the same declarations.
#pragma once

#include <cstdint>

namespace orvane::platform {

using NvencStatus = int;
constexpr NvencStatus kNvencSuccess = 0;
constexpr NvencStatus kNvencInvalidParam = 8;
constexpr NvencStatus kNvencInvalidVersion = 15;

// major 13 | minor 1 << 24, and each block's word: the API version, the block's own version in
// bits 16-23, 7 in bits 28-30 and, for some blocks, bit 31.
constexpr std::uint32_t kNvencApiVersion = 0x0100000D;
constexpr std::uint32_t kNvencFunctionListVersion = 0x7102000D;
constexpr std::uint32_t kNvencOpenSessionVersion = 0x7101000D;
constexpr std::uint32_t kNvencPresetConfigVersion = 0xF105000D;
constexpr std::uint32_t kNvencConfigVersion = 0xF109000D;
constexpr std::uint32_t kNvencInitializeVersion = 0xF107000D;
constexpr std::uint32_t kNvencCreateInputVersion = 0x7102000D;
constexpr std::uint32_t kNvencCreateBitstreamVersion = 0x7101000D;
constexpr std::uint32_t kNvencLockInputVersion = 0x7101000D;
constexpr std::uint32_t kNvencPicParamsVersion = 0xF107000D;
constexpr std::uint32_t kNvencLockBitstreamVersion = 0xF102000D;

struct NvencGuid {
  std::uint32_t data1;
  std::uint16_t data2, data3;
  std::uint8_t data4[8];
  bool operator==(const NvencGuid&) const = default;
};

// Codec, preset and profile identifiers.
constexpr NvencGuid kNvencCodecH264 = {0x4e564831, 0x3236, 0x3400, {0, 0, 0, 0, 0, 0, 0, 1}};
constexpr NvencGuid kNvencCodecHevc = {0x4e564845, 0x5643, 0x0000, {0, 0, 0, 0, 0, 0, 0, 2}};
constexpr NvencGuid kNvencPresetP3 = {0x4e565033, 0x0000, 0x0000, {0, 0, 0, 0, 0, 0, 0, 3}};
constexpr NvencGuid kNvencHevcMain10 = {0x4e564d31, 0x3000, 0x0000, {0, 0, 0, 0, 0, 0, 0, 4}};

constexpr std::uint32_t kNvencDeviceCuda = 1;  // the session's device is a CUDA context
constexpr std::uint32_t kNvencTuningUltraLowLatency = 3;
constexpr std::uint32_t kNvencRateConstQp = 0, kNvencRateVbr = 1, kNvencRateCbr = 2;
constexpr std::uint32_t kNvencBitDepth8 = 1, kNvencBitDepth10 = 2;
constexpr std::uint32_t kNvencPicStructFrame = 1;

struct NvencOpenSessionParams {
  std::uint32_t version;
  std::uint32_t deviceType;
  void* device;
  std::uint32_t apiVersion;
  std::uint32_t reserved[63];
};

struct NvencRateControl {
  std::uint32_t rateControlMode;
  std::uint32_t averageBitRate;  // bit/s
  std::uint32_t vbvBufferSize;   // bits
  std::uint32_t zeroReorderDelay;
  std::uint32_t reserved[28];
};

struct NvencVui {
  std::uint32_t videoSignalTypePresentFlag;
  std::uint32_t videoFormat;
  std::uint32_t videoFullRangeFlag;
  std::uint32_t colourDescriptionPresentFlag;
  std::uint32_t colourPrimaries;
  std::uint32_t transferCharacteristics;
  std::uint32_t colourMatrix;
  std::uint32_t reserved[9];
};

// The codec part (H.264 and HEVC read the same fields here; chromaFormatIDC and the bit depths
// only for HEVC).
struct NvencCodecConfig {
  std::uint32_t repeatSPSPPS;
  std::uint32_t idrPeriod;
  std::uint32_t chromaFormatIDC;
  std::uint32_t inputBitDepth;
  std::uint32_t outputBitDepth;
  NvencVui vui;
  std::uint32_t reserved[235];
};

struct NvencConfig {
  std::uint32_t version;
  NvencGuid profileGUID;  // all zero: the preset's
  std::uint32_t gopLength;
  std::int32_t frameIntervalP;
  NvencRateControl rcParams;
  NvencCodecConfig encodeCodecConfig;
  std::uint32_t reserved[256];
};

struct NvencPresetConfig {
  std::uint32_t version;
  std::uint32_t reserved0;
  NvencConfig presetCfg;
  std::uint32_t reserved[64];
};

struct NvencInitializeParams {
  std::uint32_t version;
  NvencGuid encodeGUID;
  NvencGuid presetGUID;
  std::uint32_t encodeWidth, encodeHeight;
  std::uint32_t darWidth, darHeight;
  std::uint32_t frameRateNum, frameRateDen;
  std::uint32_t enableEncodeAsync;
  std::uint32_t enablePTD;
  std::uint32_t tuningInfo;
  NvencConfig* encodeConfig;
  std::uint32_t reserved[64];
};

struct NvencCreateInputBuffer {
  std::uint32_t version;
  std::uint32_t width, height;
  std::uint32_t bufferFmt;
  void* inputBuffer;  // out
  std::uint32_t reserved[64];
};

struct NvencCreateBitstreamBuffer {
  std::uint32_t version;
  void* bitstreamBuffer;  // out
  std::uint32_t reserved[64];
};

struct NvencLockInputBuffer {
  std::uint32_t version;
  std::uint32_t doNotWait;
  void* inputBuffer;
  void* bufferDataPtr;  // out
  std::uint32_t pitch;  // out
  std::uint32_t reserved[64];
};

struct NvencPicParams {
  std::uint32_t version;
  std::uint32_t inputWidth, inputHeight, inputPitch;
  std::uint32_t encodePicFlags;
  std::uint32_t frameIdx;
  std::uint64_t inputTimeStamp;
  void* inputBuffer;
  void* outputBitstream;
  std::uint32_t bufferFmt;
  std::uint32_t pictureStruct;
  std::uint32_t reserved[256];
};

struct NvencLockBitstream {
  std::uint32_t version;
  std::uint32_t doNotWait;
  void* outputBitstream;
  std::uint32_t bitstreamSizeInBytes;  // out
  std::uint32_t pictureType;           // out
  void* bitstreamBufferPtr;            // out
  std::uint32_t reserved[64];
};

// The entry points the test encoder calls, filled by NvEncodeAPICreateInstance.
struct NvencFunctionList {
  std::uint32_t version;
  std::uint32_t reserved0;
  NvencStatus (*nvEncOpenEncodeSessionEx)(NvencOpenSessionParams* params, void** encoder);
  NvencStatus (*nvEncGetEncodePresetConfigEx)(void* encoder, NvencGuid codec, NvencGuid preset, std::uint32_t tuning,
                                              NvencPresetConfig* config);
  NvencStatus (*nvEncInitializeEncoder)(void* encoder, NvencInitializeParams* params);
  NvencStatus (*nvEncCreateInputBuffer)(void* encoder, NvencCreateInputBuffer* params);
  NvencStatus (*nvEncCreateBitstreamBuffer)(void* encoder, NvencCreateBitstreamBuffer* params);
  NvencStatus (*nvEncLockInputBuffer)(void* encoder, NvencLockInputBuffer* params);
  NvencStatus (*nvEncUnlockInputBuffer)(void* encoder, void* inputBuffer);
  NvencStatus (*nvEncEncodePicture)(void* encoder, NvencPicParams* params);
  NvencStatus (*nvEncLockBitstream)(void* encoder, NvencLockBitstream* params);
  NvencStatus (*nvEncUnlockBitstream)(void* encoder, void* bitstreamBuffer);
  NvencStatus (*nvEncDestroyInputBuffer)(void* encoder, void* inputBuffer);
  NvencStatus (*nvEncDestroyBitstreamBuffer)(void* encoder, void* bitstreamBuffer);
  NvencStatus (*nvEncDestroyEncoder)(void* encoder);
  void* reserved[64];
};

}  // namespace orvane::platform
