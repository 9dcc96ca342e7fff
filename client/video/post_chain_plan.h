#pragma once

// The post chain's decisions, free of GPU objects: which stages a frame runs (letterbox, scaler
// fallbacks, RTX stages, the direct path), when a frame can reuse the last result, and every
// constant block and dispatch size the passes need. PostChain (which owns the GPU objects) calls
// these and only records what they decide; PostChain::FrameParams and PostChain::RtxConfig are
// the records below.
//
// Index:
//   [SECTION] Records
//   [SECTION] Planning
//   [SECTION] Pass set-up

#include <array>
#include <cstdint>
#include <string_view>

#include "client/shaders/picture_programs.h"

namespace orvane::post_chain {

// [SECTION] Records

// Upscaler, cleanup and sharpening values as the settings store them (UpscalerMode, CleanupMode,
// SharpeningMode).
inline constexpr std::uint32_t kUpscalerOff = 0;
inline constexpr std::uint32_t kUpscalerRtxVsr = 1;
inline constexpr std::uint32_t kUpscalerMlStreamSr = 2;
inline constexpr std::uint32_t kUpscalerMaxineVsr = 3;
inline constexpr std::uint32_t kUpscalerFsr1 = 4;
inline constexpr std::uint32_t kUpscalerNis = 5;
inline constexpr std::uint32_t kUpscalerVendorHw = 6;
inline constexpr std::uint32_t kUpscalerLanczos = 7;
inline constexpr std::uint32_t kCleanupOff = 0;
inline constexpr std::uint32_t kCleanupDeband = 1;
inline constexpr std::uint32_t kCleanupDeblock = 2;
inline constexpr std::uint32_t kSharpeningOff = 0;
inline constexpr std::uint32_t kSharpeningRcas = 1;
inline constexpr std::uint32_t kSharpeningCas = 2;

// H.273 transfer characteristics code of SMPTE ST 2084 (PQ).
inline constexpr std::uint8_t kTransferPq = 16;

// Built by App::Frame each frame.
struct FrameParams {
  std::uint32_t upscaler = kUpscalerOff;
  std::uint32_t cleanup = kCleanupOff;
  float cleanupStrength = 0.0f;
  std::uint32_t sharpening = kSharpeningOff;
  float sharpness = 0.0f;  // 0..1
  std::uint8_t rtxHdr = 0;
  std::uint8_t compareRaw = 0;   // the user's compare-raw view: every enhancement off
  std::uint8_t keepWorking = 0;  // effects, frame generation or the quality bench read the result
  float sdrWhiteNits = 0.0f;
  float contentPeakNits = 0.0f;
  bool operator==(const FrameParams&) const = default;
};

// What the decoded picture says about its colour.
struct FrameColour {
  std::uint8_t bitDepth = 8;
  std::uint8_t fullRange = 0;
  std::uint8_t matrix = 1;
  std::uint8_t transfer = 1;
  std::uint8_t primaries = 1;
};

// What the RTX Video bridge is prepared for.
struct RtxConfig {
  std::uint32_t sourceWidth = 0;
  std::uint32_t sourceHeight = 0;
  std::uint8_t tenBit = 0;  // the pool's planes are 10-bit: P010 input instead of NV12
  std::uint8_t bitDepth = 0;
  std::uint8_t fullRange = 0;
  std::uint8_t matrix = 0;
  std::uint8_t transfer = 0;
  std::uint8_t primaries = 0;
  std::uint32_t outputWidth = 0;  // the letterbox with super resolution, else the source size
  std::uint32_t outputHeight = 0;
  std::uint8_t superResolution = 0;
  std::uint8_t rtxHdr = 0;
  std::uint8_t outputHdr = 0;
  bool operator==(const RtxConfig&) const = default;
};

struct Viewport {
  float x = 0.0f, y = 0.0f, width = 0.0f, height = 0.0f, minDepth = 0.0f, maxDepth = 1.0f;
  bool operator==(const Viewport&) const = default;
};

// The picture's rectangle in the window: aspect kept, centred, at least 1 x 1.
struct Letterbox {
  std::uint32_t x = 0, y = 0, width = 0, height = 0;
  Viewport viewport;
};

// [SECTION] Planning

struct PlanInputs {
  std::uint32_t frameWidth = 0, frameHeight = 0;
  std::uint32_t poolWidth = 0, poolHeight = 0;  // the pool's textures
  std::uint32_t presenterWidth = 0, presenterHeight = 0;
  bool hdrOutput = false;     // the swap chain is HDR10
  bool rtxAvailable = false;  // the bridge is ready and has not failed this session
  bool nisCoefficients = false;
  std::uint8_t transfer = 1;  // of the decoded picture
  FrameParams params;
};

struct Plan {
  bool valid = false;  // false: the frame plans nothing and the passes do nothing
  FrameParams params;  // with the fallbacks applied; params.upscaler is the effective scaler
  bool rtxPath = false;
  bool rtxVsr = false;
  bool rtxHdrActive = false;
  bool hdrContent = false;  // the picture after the RTX stage is PQ
  bool hdrOutput = false;
  std::uint32_t sourceWidth = 0, sourceHeight = 0;
  Letterbox letterbox;
  bool scalerPass = false;
  // Conversion, debanding and encoding in one draw from the pool's planes into the back buffer.
  bool direct = false;
};

Letterbox ComputeLetterbox(std::uint32_t windowWidth, std::uint32_t windowHeight, std::uint32_t pictureWidth,
                           std::uint32_t pictureHeight);

// Compare-raw, then the fallbacks of upscalers that cannot run here.
FrameParams ApplyFallbacks(const FrameParams& params, bool rtxAvailable, bool nisCoefficients);

Plan PlanFrame(const PlanInputs& in);

// A frame whose key equals the last rendered one (and whose working texture still exists) records
// no conversion, scaling or sharpening.
struct ReuseKey {
  std::uint64_t sequence = 0;
  std::uint64_t poolGeneration = 0;
  std::uint32_t slot = 0;
  FrameParams params;
  std::uint32_t letterboxWidth = 0, letterboxHeight = 0;
  bool hdrContent = false;
  bool hdrOutput = false;
  bool operator==(const ReuseKey&) const = default;
};
ReuseKey MakeReuseKey(const Plan& plan, std::uint64_t sequence, std::uint64_t poolGeneration, std::uint32_t slot);

RtxConfig MakeRtxConfig(const Plan& plan, bool poolTenBit, const FrameColour& colour);

std::string_view UpscalerName(std::uint32_t mode);

// [SECTION] Pass set-up

// The three rows R, G, B = row . (Y, Cb, Cr, 1) for normalised samples of the given H.273 matrix.
// tenBit: the samples are 10-bit codes in the high bits of 16-bit UNORM texels (a 10-bit pool), whose
// black, white and neutral chroma sit at other normalised values than 8-bit codes do.
using YuvRows = std::array<float, 12>;
YuvRows YuvToRgbRows(bool fullRange, std::uint8_t matrix, bool tenBit = false);

inline constexpr std::uint32_t kEncodeSame = 0;
inline constexpr std::uint32_t kEncodeSdrToHdr10 = 1;
inline constexpr std::uint32_t kEncodePqToSdr = 2;
std::uint32_t EncodeMode(bool hdrContent, bool hdrOutput);

// 8-bit output hides banding with a 1-level dither; the direct path needs it only when something
// could have produced finer steps than the planes hold.
inline constexpr float kDitherSdr = 1.0f / 255.0f;
float DirectDitherAmount(const Plan& plan, std::uint8_t bitDepth);
float OutputDitherAmount(bool hdrOutput);
float FrameSeed(std::uint32_t frameCounter);

// The 24 root constants of the pixel programs (96 bytes).
struct PixelParams {
  YuvRows rows{};
  std::array<float, 4> srcTexel{};
  std::uint32_t encodeMode = kEncodeSame;
  float sdrWhiteNits = 0.0f;
  float contentPeakNits = 0.0f;
  float cleanupStrength = 0.0f;
  float frameSeed = 0.0f;
  float ditherAmount = 0.0f;
  std::array<float, 2> pad{};
};
static_assert(sizeof(PixelParams) == 96);

// Conversion constants for the frame (rows, source texel, cleanup strength); non-finite luminance
// levels become 0 (the programs then fall back to their lowest peak), so a broken display or
// settings value cannot turn into NaN pixels.
PixelParams ConversionParams(const Plan& plan, std::uint32_t frameWidth, std::uint32_t frameHeight,
                             const FrameColour& colour, std::uint32_t encodeMode, float frameSeed, float dither);
// The output pass: only the encoding, the levels and the dither.
PixelParams OutputParams(const Plan& plan, float frameSeed);
// The overlay composition: only the SDR white level.
PixelParams OverlayParams(float sdrWhiteNits);

// One compute dispatch: the program, its root constants and the group counts.
struct ComputePass {
  PictureProgram program = PictureProgram::Easu;
  std::array<std::uint32_t, 32> constants{};
  std::uint32_t constantCount = 0;
  std::uint32_t groupsX = 0, groupsY = 0;
};

std::uint32_t GroupCount(std::uint32_t size, std::uint32_t perGroup);

// The scaling pass from the source size to the letterbox.
ComputePass ScalePass(const Plan& plan);
// Lanczos-3 runs in two passes: this one filters the source rows to the letterbox width (a
// letterbox-width x source-height picture), then ScalePass filters the columns. Same constants.
ComputePass LanczosRowsPass(const Plan& plan);
// The sharpening pass over a width x height picture.
ComputePass SharpenPass(const Plan& plan, std::uint32_t width, std::uint32_t height);

}  // namespace orvane::post_chain
