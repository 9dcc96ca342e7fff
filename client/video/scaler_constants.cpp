/*
 * Computes the constant words that the scaling and sharpening shaders read. Float parameters
 * become their 32-bit patterns through FloatBits, or two halves in one word through PackHalf2.
 * Each set-up returns the fixed-size array or block its shader expects and depends only on its
 * arguments. Rcp and Lerp keep the published arithmetic forms so the results match bit for bit.
 */
#include "client/video/scaler_constants.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

namespace orvane {

namespace {

// The published code divides once and multiplies by the reciprocal; x * (1 / y) and x / y can
// differ in the last bit, so keep its form.
float Rcp(float x) { return 1.0f / x; }

// Written as y*a + (x - x*a), not x + (y - x)*a, which can round differently; Lerp(8, 5, 0.5) =
// 2.5 + 4 = 6.5.
float Lerp(float x, float y, float a) { return y * a + (x - x * a); }

}  // namespace

std::uint32_t FloatBits(float value) { return std::bit_cast<std::uint32_t>(value); }

std::uint16_t HalfFromFloat(float value) {
  const std::uint32_t bits = FloatBits(value);
  const std::uint32_t index = bits >> 23;  // sign and biased exponent, 0..511
  const std::uint32_t mantissa = bits & 0x7FFFFFu;
  const std::uint32_t sign = (index & 0x100u) ? 0x8000u : 0u;
  // e is the unbiased exponent; float zeros and subnormals give -127 and fall into the signed-zero
  // branch.
  const int e = static_cast<int>(index & 0xFFu) - 127;
  std::uint32_t base;
  int shift;
  // Below 2^-24 nothing survives: shift 24 clears all 23 mantissa bits and leaves only the sign.
  if (e < -24) {
    base = sign;
    shift = 24;
  } else if (e < -14) {
    // Half subnormals: the implicit leading 1 moves right one place per exponent step below -14,
    // and the mantissa shift grows with it. For 2^-15 this gives 0x0400 >> 1 = 0x0200.
    base = sign | (0x0400u >> (-e - 14));
    shift = -e - 1;
  } else if (e <= 15) {
    // Normal range: the exponent is rebiased by 15 and the top 10 mantissa bits are kept. For
    // 1.0f, e = 0 gives 15 << 10 = 0x3C00.
    base = sign | (static_cast<std::uint32_t>(e + 15) << 10);
    shift = 13;
  } else {
    base = sign | 0x7BFFu;
    shift = 24;
  }
  return static_cast<std::uint16_t>(base + (mantissa >> shift));
}

std::uint32_t PackHalf2(float first, float second) {
  return static_cast<std::uint32_t>(HalfFromFloat(first)) |
         (static_cast<std::uint32_t>(HalfFromFloat(second)) << 16);
}

EasuConstants EasuSetup(float inputWidth, float inputHeight, float outputWidth, float outputHeight) {
  const float scaleX = inputWidth * Rcp(outputWidth);
  const float scaleY = inputHeight * Rcp(outputHeight);
  const float rcpW = Rcp(inputWidth);
  const float rcpH = Rcp(inputHeight);
  // Example, 1280x720 to 2560x1440: the scale is 0.5 and the offset is 0.5 * 0.5 - 0.5 = -0.25 on
  // each axis.
  return {
      // const0: output pixel to input position (scale and the half-texel offset)
      FloatBits(scaleX), FloatBits(scaleY), FloatBits(0.5f * inputWidth * Rcp(outputWidth) - 0.5f),
      FloatBits(0.5f * inputHeight * Rcp(outputHeight) - 0.5f),
      // const1..const3: the four gather points of the 12-tap window, in texture coordinates
      FloatBits(rcpW), FloatBits(rcpH), FloatBits(1.0f * rcpW), FloatBits(-1.0f * rcpH),
      FloatBits(-1.0f * rcpW), FloatBits(2.0f * rcpH), FloatBits(1.0f * rcpW), FloatBits(2.0f * rcpH),
      FloatBits(0.0f * rcpW), FloatBits(4.0f * rcpH), 0u, 0u};
}

RcasConstants RcasSetup(float sharpnessStops) {
  // Converts stops to a linear amount: 0 stops gives 1.0, 1 stop 0.5 and 2 stops 0.25. The float
  // word and the half pair both carry it.
  const float sharpness = std::exp2(-sharpnessStops);
  return {FloatBits(sharpness), PackHalf2(sharpness, sharpness), 0u, 0u};
}

float RcasStopsFromSlider(float sharpness) {
  if (sharpness > 1.0f) return 0.0f;
  // Linear in between: slider 0.5 gives (1 - 0.5) * 2 = 1 stop, and negative sliders clamp to 0
  // and give 2 stops.
  return (1.0f - std::max(sharpness, 0.0f)) * 2.0f;
}

CasConstants CasSetup(float sharpness, float inputWidth, float inputHeight, float outputWidth,
                      float outputHeight) {
  // A clamped slider of 0 gives -1/8 = -0.125, 1 gives -1/5 = -0.2, and 0.5 gives -1/6.5 ≈ -0.154.
  const float sharp = -Rcp(Lerp(8.0f, 5.0f, std::clamp(sharpness, 0.0f, 1.0f)));
  return {FloatBits(inputWidth * Rcp(outputWidth)),
          FloatBits(inputHeight * Rcp(outputHeight)),
          FloatBits(0.5f * inputWidth * Rcp(outputWidth) - 0.5f),
          FloatBits(0.5f * inputHeight * Rcp(outputHeight) - 0.5f),
          FloatBits(sharp),
          PackHalf2(sharp, 0.0f),
          FloatBits(8.0f * inputWidth * Rcp(outputWidth)),
          0u};
}

NisConfig NisSetup(float sharpness, NisInput input, std::uint32_t inputWidth, std::uint32_t inputHeight,
                   std::uint32_t outputWidth, std::uint32_t outputHeight) {
  sharpness = std::max(std::min(1.0f, sharpness), 0.0f);
  const float slider = sharpness - 0.5f;
  // Above the middle the three ramps share one slope; below it the maximum falls faster, so the
  // low end of the slider reaches "almost no sharpening" sooner.
  const float minScale = slider >= 0.0f ? 1.25f : 1.0f;
  const float maxScale = slider >= 0.0f ? 1.25f : 1.75f;
  const float limitScale = slider >= 0.0f ? 1.25f : 1.0f;

  float detectThres, contrastMin, contrastMax, startY, endY;
  float strengthMin, strengthMax, limitMin, limitMax;
  if (input == NisInput::Pq) {
    detectThres = 32.0f / 1024.0f;
    contrastMin = 1.5f;
    contrastMax = 5.0f;
    startY = 0.35f;
    endY = 0.55f;
    strengthMin = std::max(0.0f, 0.4f + slider * minScale * 1.1f);
    strengthMax = 2.2f + slider * maxScale * 1.8f;
    limitMin = std::max(0.06f, 0.10f + slider * limitScale * 0.28f);
    limitMax = 0.6f + slider * limitScale * 0.6f;
  } else {
    detectThres = 64.0f / 1024.0f;
    contrastMin = 2.0f;
    contrastMax = 10.0f;
    startY = 0.45f;
    endY = 0.9f;
    strengthMin = std::max(0.0f, 0.4f + slider * minScale * 1.2f);
    // SDR at sharpness 0: slider -0.5 gives strengthMin = max(0, 0.4 - 0.6) = 0 and strengthMax =
    // 1.6 - 0.5 * 1.75 * 1.8 = 0.025. At sharpness 0.5 they are 0.4 and 1.6.
    strengthMax = 1.6f + slider * maxScale * 1.8f;
    limitMin = std::max(0.1f, 0.14f + slider * limitScale * 0.32f);
    limitMax = 0.5f + slider * limitScale * 0.6f;
  }

  NisConfig c{};
  c.kDetectRatio = 2.0f * 1127.0f / 1024.0f;
  c.kDetectThres = detectThres;
  c.kMinContrastRatio = contrastMin;
  // The block stores each range as a minimum plus a reciprocal or width. For SDR, kRatioNorm = 1 /
  // (10 - 2) = 0.125 and kSharpScaleY = 1 / 0.45 ≈ 2.22.
  c.kRatioNorm = 1.0f / (contrastMax - contrastMin);
  c.kContrastBoost = 1.0f;
  c.kEps = 1.0f / 255.0f;
  c.kSharpStartY = startY;
  c.kSharpScaleY = 1.0f / (endY - startY);
  c.kSharpStrengthMin = strengthMin;
  c.kSharpStrengthScale = strengthMax - strengthMin;
  c.kSharpLimitMin = limitMin;
  c.kSharpLimitScale = limitMax - limitMin;
  c.kScaleX = static_cast<float>(inputWidth) / static_cast<float>(outputWidth);
  c.kScaleY = static_cast<float>(inputHeight) / static_cast<float>(outputHeight);
  c.kDstNormX = 1.0f / static_cast<float>(outputWidth);
  c.kDstNormY = 1.0f / static_cast<float>(outputHeight);
  c.kSrcNormX = 1.0f / static_cast<float>(inputWidth);
  c.kSrcNormY = 1.0f / static_cast<float>(inputHeight);
  // The viewports always cover the whole input and output textures, starting at the origin.
  c.kInputViewportOriginX = 0;
  c.kInputViewportOriginY = 0;
  c.kInputViewportWidth = inputWidth;
  c.kInputViewportHeight = inputHeight;
  c.kOutputViewportOriginX = 0;
  c.kOutputViewportOriginY = 0;
  c.kOutputViewportWidth = outputWidth;
  c.kOutputViewportHeight = outputHeight;
  c.reserved0 = 0.0f;
  c.reserved1 = 0.0f;
  return c;
}

std::array<std::uint32_t, 32> NisRootConstants(const NisConfig& config) {
  std::array<std::uint32_t, 32> words{};
  // The 112-byte block fills words 0 to 27, and words 28 to 31 stay zero from the
  // value-initialised array.
  std::memcpy(words.data(), &config, sizeof(config));
  return words;
}

}  // namespace orvane
