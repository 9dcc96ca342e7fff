/*
 * Turns a decoded frame's size, the window size and the user's settings into a Plan, then turns
 * that Plan into shader constants and compute-pass grids. PlanFrame runs first: it fits the
 * picture into the window (ComputeLetterbox), swaps unavailable scalers for working ones
 * (ApplyFallbacks) and decides which stages run. MakeReuseKey, MakeRtxConfig and the pass set-up
 * functions only read the Plan it returns. No function keeps state between calls.
 */
#include "client/video/post_chain_plan.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "client/video/scaler_constants.h"

namespace orvane::post_chain {

// [SECTION] Planning

Letterbox ComputeLetterbox(std::uint32_t windowWidth, std::uint32_t windowHeight, std::uint32_t pictureWidth,
                           std::uint32_t pictureHeight) {
  // The uniform scale that fits the picture inside the window; a zero-sized picture leaves it 0.
  // Example: a 1440x1080 picture in a 1920x1080 window gives min(1.333, 1.0) = 1.
  float s = 0.0f;
  if (pictureWidth > 0 && pictureHeight > 0) {
    s = std::min(static_cast<float>(windowWidth) / static_cast<float>(pictureWidth),
                 static_cast<float>(windowHeight) / static_cast<float>(pictureHeight));
  }
  Letterbox box;
  // Each side is rounded and kept at least 1, so a zero scale still yields a 1x1 box.
  box.width = static_cast<std::uint32_t>(std::max(1L, std::lroundf(static_cast<float>(pictureWidth) * s)));
  box.height = static_cast<std::uint32_t>(std::max(1L, std::lroundf(static_cast<float>(pictureHeight) * s)));
  // The box is centred, and the offset is 0 when rounding makes the box as large as the window. In
  // the 1440x1080 example x = (1920 - 1440) / 2 = 240.
  box.x = windowWidth > box.width ? (windowWidth - box.width) / 2 : 0;
  box.y = windowHeight > box.height ? (windowHeight - box.height) / 2 : 0;
  box.viewport = {static_cast<float>(box.x), static_cast<float>(box.y), static_cast<float>(box.width),
                  static_cast<float>(box.height), 0.0f, 1.0f};
  return box;
}

FrameParams ApplyFallbacks(const FrameParams& params, bool rtxAvailable, bool nisCoefficients) {
  FrameParams p = params;
  // Raw comparison turns off every optional stage and returns before the other fallbacks run.
  if (p.compareRaw) {
    p.upscaler = kUpscalerOff;
    p.cleanup = kCleanupOff;
    p.sharpening = kSharpeningOff;
    p.rtxHdr = 0;
    p.keepWorking = 0;
    return p;
  }
  // The machine-learning and vendor scalers are all served by RTX Video here.
  if (p.upscaler == kUpscalerMlStreamSr || p.upscaler == kUpscalerMaxineVsr || p.upscaler == kUpscalerVendorHw)
    p.upscaler = kUpscalerRtxVsr;
  // FSR 1 with RCAS at 0.25 replaces RTX VSR only when no sharpening was chosen; a chosen
  // sharpening mode keeps its own sharpness.
  if (p.upscaler == kUpscalerRtxVsr && !rtxAvailable) {
    // FSR 1 alone looks softer than RTX VSR; a light RCAS keeps the picture close to what was chosen.
    p.upscaler = kUpscalerFsr1;
    if (p.sharpening == kSharpeningOff) {
      p.sharpening = kSharpeningRcas;
      p.sharpness = 0.25f;
    }
  }
  // NIS needs its coefficient tables, so FSR 1 takes its place without them.
  if (p.upscaler == kUpscalerNis && !nisCoefficients) p.upscaler = kUpscalerFsr1;
  return p;
}

Plan PlanFrame(const PlanInputs& in) {
  Plan plan;
  // A zero-sized frame, or one whose size differs from the pool's, returns before valid is set.
  if (in.frameWidth == 0 || in.frameHeight == 0 || in.frameWidth != in.poolWidth || in.frameHeight != in.poolHeight)
    return plan;

  plan.letterbox = ComputeLetterbox(in.presenterWidth, in.presenterHeight, in.frameWidth, in.frameHeight);
  plan.sourceWidth = in.frameWidth;
  plan.sourceHeight = in.frameHeight;
  plan.params = ApplyFallbacks(in.params, in.rtxAvailable, in.nisCoefficients);
  FrameParams& p = plan.params;

  plan.hdrOutput = in.hdrOutput;
  const bool pqSource = in.transfer == kTransferPq;
  // RTX HDR runs only with HDR output, the setting on, RTX available and a source that is not
  // already PQ. A PQ source counts as HDR content without it.
  plan.rtxHdrActive = in.hdrOutput && p.rtxHdr && !pqSource && in.rtxAvailable;
  plan.hdrContent = pqSource || plan.rtxHdrActive;
  plan.rtxVsr = p.upscaler == kUpscalerRtxVsr;
  // Cleanup is forced off whenever either RTX stage runs.
  plan.rtxPath = plan.rtxVsr || plan.rtxHdrActive;
  if (plan.rtxPath) p.cleanup = kCleanupOff;

  const bool resized = plan.letterbox.width != in.frameWidth || plan.letterbox.height != in.frameHeight;
  // A compute scaler runs only for FSR 1, NIS or Lanczos-3, and only when the letterbox differs
  // from the source in either dimension.
  plan.scalerPass = !plan.rtxVsr && resized &&
                    (p.upscaler == kUpscalerFsr1 || p.upscaler == kUpscalerNis || p.upscaler == kUpscalerLanczos);
  if (plan.scalerPass && p.upscaler == kUpscalerNis) {
    // NIS scales up by at most 2 and never down.
    const float rx = static_cast<float>(in.frameWidth) / static_cast<float>(plan.letterbox.width);
    const float ry = static_cast<float>(in.frameHeight) / static_cast<float>(plan.letterbox.height);
    if (!(rx >= 0.5f && rx <= 1.0f && ry >= 0.5f && ry <= 1.0f)) p.upscaler = kUpscalerFsr1;
  }

  // Direct means none of the RTX, scaler or sharpening stages runs and nothing asks to keep the
  // working texture. Deblocking forces the indirect path; other cleanup modes do not.
  plan.direct = !plan.rtxPath && !plan.scalerPass && p.sharpening == kSharpeningOff &&
                p.cleanup != kCleanupDeblock && !p.keepWorking;
  plan.valid = true;
  return plan;
}

// Collects the picture's identity (sequence, pool generation, slot) and every plan value the
// output depends on, so an equal key means the same result.
ReuseKey MakeReuseKey(const Plan& plan, std::uint64_t sequence, std::uint64_t poolGeneration, std::uint32_t slot) {
  ReuseKey key;
  key.sequence = sequence;
  key.poolGeneration = poolGeneration;
  key.slot = slot;
  key.params = plan.params;
  key.letterboxWidth = plan.letterbox.width;
  key.letterboxHeight = plan.letterbox.height;
  key.hdrContent = plan.hdrContent;
  key.hdrOutput = plan.hdrOutput;
  return key;
}

RtxConfig MakeRtxConfig(const Plan& plan, bool poolTenBit, const FrameColour& colour) {
  RtxConfig c;
  c.sourceWidth = plan.sourceWidth;
  c.sourceHeight = plan.sourceHeight;
  c.tenBit = poolTenBit ? 1 : 0;
  c.bitDepth = colour.bitDepth;
  c.fullRange = colour.fullRange;
  c.matrix = colour.matrix;
  c.transfer = colour.transfer;
  c.primaries = colour.primaries;
  // Only super resolution resizes; RTX HDR alone keeps the source size.
  c.outputWidth = plan.rtxVsr ? plan.letterbox.width : plan.sourceWidth;
  c.outputHeight = plan.rtxVsr ? plan.letterbox.height : plan.sourceHeight;
  c.superResolution = plan.rtxVsr ? 1 : 0;
  c.rtxHdr = plan.rtxHdrActive ? 1 : 0;
  c.outputHdr = plan.hdrOutput ? 1 : 0;
  return c;
}

std::string_view UpscalerName(std::uint32_t mode) {
  static constexpr std::string_view kNames[] = {
      "Off (bilinear)", "RTX Video Super Resolution", "ML Stream SR", "Maxine VSR",
      "AMD FSR 1",      "NVIDIA Image Scaling",       "Vendor HW scaler", "Lanczos-3"};
  // Out-of-range modes yield "?".
  return mode < std::size(kNames) ? kNames[mode] : "?";
}

// [SECTION] Pass set-up

YuvRows YuvToRgbRows(bool fullRange, std::uint8_t matrix, bool tenBit) {
  // The alternative Kr/Kb pairs are the BT.601 and BT.2020 luma weights.
  double kr = 0.2126, kb = 0.0722;  // BT.709, also for unknown codes
  if (matrix == 5 || matrix == 6) {
    kr = 0.299;
    kb = 0.114;
  } else if (matrix == 9 || matrix == 10) {
    kr = 0.2627;
    kb = 0.0593;
  }
  // Eight-bit limited range spans 219 luma codes from 16 and 224 chroma codes around 128. For
  // example, luma 235 maps to (235 - 16) / 219 = 1.
  double yScale = fullRange ? 1.0 : 255.0 / 219.0;
  double cScale = fullRange ? 1.0 : 255.0 / 224.0;
  double yOffset = fullRange ? 0.0 : 16.0 / 255.0;
  double c = 128.0 / 255.0;
  if (tenBit) {
    // A code v reads as v * 64 / 65535: limited range puts black at 64, white at 940 and the
    // chroma span at 896 codes around 512; full range spans 1023 codes.
    const double unit = 64.0 / 65535.0;
    // Example: limited-range ten-bit white at 940 gives (940 - 64) * unit * yScale = 876 / 876 =
    // 1.
    yScale = 1.0 / ((fullRange ? 1023.0 : 876.0) * unit);
    cScale = 1.0 / ((fullRange ? 1023.0 : 896.0) * unit);
    yOffset = fullRange ? 0.0 : 64.0 * unit;
    c = 512.0 * unit;
  }
  // Each row multiplies (Y, Cb, Cr, 1) for R, G and B. The fourth column folds the luma offset and
  // the chroma centre c, so R = yScale * (Y - yOffset) + rCr * (Cr - c).
  const double b = -yOffset * yScale;
  const double rCr = 2.0 * (1.0 - kr) * cScale;
  const double bCb = 2.0 * (1.0 - kb) * cScale;
  // The green terms divide by Kg = 1 - Kr - Kb. For full-range BT.709 this gives gCb ≈ -0.187 and
  // gCr ≈ -0.468.
  const double gCb = -2.0 * kb * (1.0 - kb) / (1.0 - kr - kb) * cScale;
  const double gCr = -2.0 * kr * (1.0 - kr) / (1.0 - kr - kb) * cScale;
  const double rows[12] = {yScale, 0.0, rCr, b - rCr * c,  //
                           yScale, gCb, gCr, b - gCb * c - gCr * c,
                           yScale, bCb, 0.0, b - bCb * c};
  YuvRows out{};
  for (int i = 0; i < 12; ++i) out[i] = static_cast<float>(rows[i]);
  return out;
}

// Matching content and output need no transfer change. Otherwise HDR output means SDR content is
// lifted to HDR10, and SDR output means PQ content is mapped down.
std::uint32_t EncodeMode(bool hdrContent, bool hdrOutput) {
  if (hdrContent == hdrOutput) return kEncodeSame;
  return hdrOutput ? kEncodeSdrToHdr10 : kEncodePqToSdr;
}

// The direct path dithers only on SDR output, and only when the picture carries more precision
// than 8 bits. That happens when cleanup filters it, when the transfer is converted, or when the
// source is deeper than 8 bits.
float DirectDitherAmount(const Plan& plan, std::uint8_t bitDepth) {
  if (plan.hdrOutput) return 0.0f;
  const bool finerThanOutput = plan.params.cleanup != kCleanupOff ||
                               EncodeMode(plan.hdrContent, plan.hdrOutput) != kEncodeSame || bitDepth > 8;
  return finerThanOutput ? kDitherSdr : 0.0f;
}

float OutputDitherAmount(bool hdrOutput) { return hdrOutput ? 0.0f : kDitherSdr; }

// The seed cycles through 0..1023, so the float stays an exact small integer.
float FrameSeed(std::uint32_t frameCounter) { return static_cast<float>(frameCounter % 1024u); }

namespace {

float FiniteOrZero(float v) { return std::isfinite(v) ? v : 0.0f; }

}  // namespace

// With a zero size, srcTexel keeps its default instead of dividing by zero. Non-finite nits and
// strengths become 0, and strength is clamped to [0, 1].
PixelParams ConversionParams(const Plan& plan, std::uint32_t frameWidth, std::uint32_t frameHeight,
                             const FrameColour& colour, std::uint32_t encodeMode, float frameSeed, float dither) {
  PixelParams k;
  k.rows = YuvToRgbRows(colour.fullRange != 0, colour.matrix, colour.bitDepth > 8);
  const float w = static_cast<float>(frameWidth);
  const float h = static_cast<float>(frameHeight);
  if (frameWidth > 0 && frameHeight > 0) k.srcTexel = {1.0f / w, 1.0f / h, w, h};
  k.encodeMode = encodeMode;
  k.sdrWhiteNits = FiniteOrZero(plan.params.sdrWhiteNits);
  k.contentPeakNits = FiniteOrZero(plan.params.contentPeakNits);
  k.cleanupStrength = std::clamp(FiniteOrZero(plan.params.cleanupStrength), 0.0f, 1.0f);
  k.frameSeed = frameSeed;
  k.ditherAmount = dither;
  return k;
}

// The output pass reads RGB already, so no YUV rows or texel size are set; it dithers on SDR
// output only.
PixelParams OutputParams(const Plan& plan, float frameSeed) {
  PixelParams k;
  k.encodeMode = EncodeMode(plan.hdrContent, plan.hdrOutput);
  k.sdrWhiteNits = FiniteOrZero(plan.params.sdrWhiteNits);
  k.contentPeakNits = FiniteOrZero(plan.params.contentPeakNits);
  k.frameSeed = frameSeed;
  k.ditherAmount = OutputDitherAmount(plan.hdrOutput);
  return k;
}

PixelParams OverlayParams(float sdrWhiteNits) {
  PixelParams k;
  k.sdrWhiteNits = FiniteOrZero(sdrWhiteNits);
  return k;
}

// Ceiling division: 1920 pixels at 16 per group gives 120 groups, and 1921 gives 121.
std::uint32_t GroupCount(std::uint32_t size, std::uint32_t perGroup) { return (size + perGroup - 1) / perGroup; }

namespace {

template <std::size_t N>
void SetConstants(ComputePass& pass, const std::array<std::uint32_t, N>& words) {
  // A pass holds at most 32 root-constant words; a larger array fails to compile.
  static_assert(N <= 32);
  std::copy(words.begin(), words.end(), pass.constants.begin());
  pass.constantCount = N;
}

}  // namespace

ComputePass ScalePass(const Plan& plan) {
  ComputePass pass;
  const std::uint32_t w = plan.letterbox.width;
  const std::uint32_t h = plan.letterbox.height;
  const float sw = static_cast<float>(plan.sourceWidth);
  const float sh = static_cast<float>(plan.sourceHeight);
  if (plan.params.upscaler == kUpscalerLanczos) {
    pass.program = PictureProgram::Lanczos3;
    // Step per output pixel on each axis, then the source size, the output size and two zero
    // words. For 1280 to 1920 the step is 0.667.
    const std::array<std::uint32_t, 8> words = {FloatBits(sw / static_cast<float>(w)),
                                                FloatBits(sh / static_cast<float>(h)),
                                                FloatBits(sw),
                                                FloatBits(sh),
                                                w,
                                                h,
                                                0u,
                                                0u};
    SetConstants(pass, words);
    // The columns pass after LanczosRowsPass: 8 x 8 threads of four output rows each.
    pass.groupsX = GroupCount(w, 8);
    // Each group covers 8 columns and 32 rows, since every thread writes four rows.
    pass.groupsY = GroupCount(h, 32);
  } else if (plan.params.upscaler == kUpscalerNis) {
    // NIS sharpens by itself; when a sharpening pass follows it would sharpen twice.
    const float sharpness = plan.params.sharpening != kSharpeningOff ? 0.0f : plan.params.sharpness;
    const NisInput input = plan.hdrContent ? NisInput::Pq : NisInput::Sdr;
    // HDR content takes the PQ variant of both the program and the NIS set-up.
    pass.program = plan.hdrContent ? PictureProgram::NisPq : PictureProgram::NisSdr;
    SetConstants(pass, NisRootConstants(NisSetup(sharpness, input, plan.sourceWidth, plan.sourceHeight, w, h)));
    pass.groupsX = GroupCount(w, 32);
    pass.groupsY = GroupCount(h, 24);
  } else {
    pass.program = PictureProgram::Easu;
    SetConstants(pass, EasuSetup(sw, sh, static_cast<float>(w), static_cast<float>(h)));
    // EASU covers 16 x 16 output pixels per group.
    pass.groupsX = GroupCount(w, 16);
    pass.groupsY = GroupCount(h, 16);
  }
  return pass;
}

ComputePass LanczosRowsPass(const Plan& plan) {
  // The constants come from ScalePass, so with a Lanczos plan both passes share the same step and
  // size words; only the program and the grid change.
  ComputePass pass = ScalePass(plan);
  pass.program = PictureProgram::Lanczos3Rows;
  // 8 x 8 threads of four output columns each.
  pass.groupsX = GroupCount(plan.letterbox.width, 32);
  pass.groupsY = GroupCount(plan.sourceHeight, 8);
  return pass;
}

ComputePass SharpenPass(const Plan& plan, std::uint32_t width, std::uint32_t height) {
  ComputePass pass;
  const float w = static_cast<float>(width);
  const float h = static_cast<float>(height);
  if (plan.params.sharpening == kSharpeningCas) {
    pass.program = PictureProgram::Cas;
    // Sharpening does not resize, so the input and output sizes are equal; CAS sharpness is
    // clamped to [0, 1].
    SetConstants(pass, CasSetup(std::clamp(plan.params.sharpness, 0.0f, 1.0f), w, h, w, h));
  } else {
    pass.program = PictureProgram::Rcas;
    // RCAS takes the slider value converted to stops.
    SetConstants(pass, RcasSetup(RcasStopsFromSlider(plan.params.sharpness)));
  }
  pass.groupsX = GroupCount(width, 16);
  pass.groupsY = GroupCount(height, 16);
  return pass;
}

}  // namespace orvane::post_chain
