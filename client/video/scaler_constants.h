#pragma once

// Root constants of the spatial scalers and sharpeners (FSR 1 EASU and RCAS, CAS, NVIDIA Image
// Scaling). Each set-up reproduces the published one bit for bit, so that our programs, written to
// read these layouts, behave as the published algorithms do for the same inputs. Pure functions.

#include <array>
#include <cstdint>

namespace orvane {

// Float to half by the published table rule: mantissas truncate, values beyond the half range
// (infinity and NaN included) become the largest finite half 0x7BFF, tiny values a signed zero.
std::uint16_t HalfFromFloat(float value);
// Two halves in one word, first in the low 16 bits.
std::uint32_t PackHalf2(float first, float second);

// FSR 1 EASU: const0..const3, four words each. The input viewport is the whole input texture.
using EasuConstants = std::array<std::uint32_t, 16>;
EasuConstants EasuSetup(float inputWidth, float inputHeight, float outputWidth, float outputHeight);

// FSR 1 RCAS: const0. stops = 0 is the strongest sharpening; each stop halves it.
using RcasConstants = std::array<std::uint32_t, 4>;
RcasConstants RcasSetup(float sharpnessStops);
// The 0..1 slider as RCAS stops: 1 -> 0 stops, 0 (or less) -> 2 stops; above 1 -> 0 stops.
float RcasStopsFromSlider(float sharpness);

// CAS: const0, const1 (the sharpen-only program reads const1).
using CasConstants = std::array<std::uint32_t, 8>;
CasConstants CasSetup(float sharpness, float inputWidth, float inputHeight, float outputWidth,
                      float outputHeight);

enum class NisInput : std::uint8_t { Sdr, Pq };

// The NIS constant block in the order the program's `cb` declares it (112 bytes); the root
// constants are this block followed by four zero words.
struct NisConfig {
  float kDetectRatio;
  float kDetectThres;
  float kMinContrastRatio;
  float kRatioNorm;
  float kContrastBoost;
  float kEps;
  float kSharpStartY;
  float kSharpScaleY;
  float kSharpStrengthMin;
  float kSharpStrengthScale;
  float kSharpLimitMin;
  float kSharpLimitScale;
  float kScaleX;
  float kScaleY;
  float kDstNormX;
  float kDstNormY;
  float kSrcNormX;
  float kSrcNormY;
  std::uint32_t kInputViewportOriginX;
  std::uint32_t kInputViewportOriginY;
  std::uint32_t kInputViewportWidth;
  std::uint32_t kInputViewportHeight;
  std::uint32_t kOutputViewportOriginX;
  std::uint32_t kOutputViewportOriginY;
  std::uint32_t kOutputViewportWidth;
  std::uint32_t kOutputViewportHeight;
  float reserved0;
  float reserved1;
};
static_assert(sizeof(NisConfig) == 112);

NisConfig NisSetup(float sharpness, NisInput input, std::uint32_t inputWidth, std::uint32_t inputHeight,
                   std::uint32_t outputWidth, std::uint32_t outputHeight);
// The 32 root constants of the NIS pass: the block, then four zero words.
std::array<std::uint32_t, 32> NisRootConstants(const NisConfig& config);

// The word that carries a float's bit pattern.
std::uint32_t FloatBits(float value);

}  // namespace orvane
