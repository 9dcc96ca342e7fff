/*
 * Tests the post chain's pure planning code without a GPU. It covers letterbox placement, how
 * PlanFrame picks an upscaler and applies its fallbacks, the reuse key, the RTX configuration, the
 * YUV-to-RGB rows, output encoding and dither, and the constants and group counts of the compute
 * passes. Most tests start from the Inputs helper, override only the fields under test, call
 * PlanFrame, and pass the resulting Plan to MakeReuseKey, MakeRtxConfig, ScalePass or the
 * parameter builders. Expected values are worked out by hand in case tables, and SCOPED_TRACE
 * names the case that fails.
 */
#include "client/video/post_chain_plan.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "client/video/scaler_constants.h"

namespace orvane::post_chain {
namespace {

// Each case is a window ww x wh, a picture pw x ph and the expected box. For a 1280x720 picture in
// a 1920x1200 window the scale is min(1.5, 1.667) = 1.5, giving 1920x1080 at y = (1200 - 1080) / 2
// = 60. A 1x1 picture in 640x360 scales by 360 and sits at x = 140. Width and height never drop
// below 1. Centring rounds down: a 1x1 box in 640x360 lands at (639 / 2, 359 / 2) = (319, 179),
// and 563 rows in 1000 start at 218.
TEST(Letterbox, KeepsAspectCentresAndNeverCollapses) {
  struct Case {
    std::uint32_t ww, wh, pw, ph;
    std::uint32_t x, y, w, h;
  };
  const Case cases[] = {
      {1000, 1000, 1920, 1080, 0, 218, 1000, 563},  // s = 0.5208: 562.5 rounds up
      {2560, 1440, 1920, 1080, 0, 0, 2560, 1440},
      {1920, 1200, 1280, 720, 0, 60, 1920, 1080},
      {640, 360, 1, 1, 140, 0, 360, 360},
      {640, 360, 3, 2, 50, 0, 540, 360},
      {640, 360, 4096, 2160, 0, 11, 640, 338},  // 2160 x 0.15625 = 337.5
      {0, 0, 1920, 1080, 0, 0, 1, 1},            // minimised window
      {0, 500, 1920, 1080, 0, 249, 1, 1},
      {1, 1, 1920, 1080, 0, 0, 1, 1},
      {640, 360, 0, 0, 319, 179, 1, 1},  // no picture: no division by zero
  };
  for (const Case& c : cases) {
    const Letterbox box = ComputeLetterbox(c.ww, c.wh, c.pw, c.ph);
    SCOPED_TRACE(::testing::Message() << c.pw << "x" << c.ph << " in " << c.ww << "x" << c.wh);
    EXPECT_EQ(box.x, c.x);
    EXPECT_EQ(box.y, c.y);
    EXPECT_EQ(box.width, c.w);
    EXPECT_EQ(box.height, c.h);
    // The viewport is the same box as floats, with depth range 0 to 1.
    EXPECT_EQ(box.viewport, (Viewport{float(c.x), float(c.y), float(c.w), float(c.h), 0.0f, 1.0f}));
  }
}

// The pool size equals the frame size so that PlanFrame's pool check passes, and NIS coefficients
// are marked present. SDR white and content peak are fixed, so each case only sets what it
// exercises.
PlanInputs Inputs(std::uint32_t fw, std::uint32_t fh, std::uint32_t ww, std::uint32_t wh) {
  PlanInputs in;
  in.frameWidth = in.poolWidth = fw;
  in.frameHeight = in.poolHeight = fh;
  in.presenterWidth = ww;
  in.presenterHeight = wh;
  in.nisCoefficients = true;
  in.params.sdrWhiteNits = 203.0f;
  in.params.contentPeakNits = 1000.0f;
  return in;
}

// Upscaler codes follow UpscalerName below: 0 off, 1 RTX VSR, 4 FSR 1, 5 NIS, 7 Lanczos-3, and 8
// is unknown. Each row lists the inputs first, then the settings PlanFrame must produce after its
// fallbacks and the flags it must set.
TEST(PlanFrame, UpscalerChoicesFallbacksAndTheDirectPath) {
  struct Case {
    const char* what;
    std::uint32_t fw, fh, ww, wh;
    std::uint32_t upscaler, sharpening;
    float sharpness;
    std::uint32_t cleanup;
    bool rtxAvailable, nis, hdrOutput;
    std::uint8_t transfer, rtxHdr, compareRaw, keepWorking;
    // expected
    std::uint32_t eUpscaler, eSharpening;
    float eSharpness;
    std::uint32_t eCleanup;
    bool rtxVsr, rtxHdrActive, hdrContent, scalerPass, direct;
  };
  // Worked fallbacks from the table: NIS is kept up to exactly 2x (960x540 to 1920x1080). At 3x
  // (640x360), when scaling down, or without coefficients, NIS becomes FSR 1. RTX VSR without RTX
  // becomes FSR 1 with sharpening 1 at 0.25, unless a sharpener was already chosen. A plan is
  // direct only when nothing but deband touches the working texture.
  const Case cases[] = {
      {"off", 1280, 720, 1920, 1080, 0, 0, 0.5f, 0, false, true, false, 1, 0, 0, 0,
       0, 0, 0.5f, 0, false, false, false, false, true},
      {"fsr1", 1280, 720, 1920, 1080, 4, 0, 0.5f, 0, false, true, false, 1, 0, 0, 0,
       4, 0, 0.5f, 0, false, false, false, true, false},
      {"lanczos", 1280, 720, 1920, 1080, 7, 0, 0.5f, 0, false, true, false, 1, 0, 0, 0,
       7, 0, 0.5f, 0, false, false, false, true, false},
      {"nis at 1.5x", 1280, 720, 1920, 1080, 5, 0, 0.5f, 0, false, true, false, 1, 0, 0, 0,
       5, 0, 0.5f, 0, false, false, false, true, false},
      {"nis at exactly 2x", 960, 540, 1920, 1080, 5, 0, 0.5f, 0, false, true, false, 1, 0, 0, 0,
       5, 0, 0.5f, 0, false, false, false, true, false},
      {"nis without coefficients", 1280, 720, 1920, 1080, 5, 0, 0.5f, 0, false, false, false, 1, 0, 0, 0,
       4, 0, 0.5f, 0, false, false, false, true, false},
      {"nis at 3x runs fsr1", 640, 360, 1920, 1080, 5, 0, 0.5f, 0, false, true, false, 1, 0, 0, 0,
       4, 0, 0.5f, 0, false, false, false, true, false},
      {"nis scaling down runs fsr1", 1920, 1080, 1280, 720, 5, 0, 0.5f, 0, false, true, false, 1, 0, 0, 0,
       4, 0, 0.5f, 0, false, false, false, true, false},
      {"rtx vsr available: no cleanup on its path", 1280, 720, 1920, 1080, 1, 0, 0.5f, 1, true, true, false, 1, 0, 0,
       0, 1, 0, 0.5f, 0, true, false, false, false, false},
      {"rtx vsr unavailable: fsr1 with rcas 0.25", 1280, 720, 1920, 1080, 1, 0, 0.9f, 0, false, true, false, 1, 0,
       0, 0, 4, 1, 0.25f, 0, false, false, false, true, false},
      {"rtx vsr unavailable keeps chosen cas", 1280, 720, 1920, 1080, 1, 2, 0.8f, 0, false, true, false, 1, 0, 0, 0,
       4, 2, 0.8f, 0, false, false, false, true, false},
      {"ml stream sr is rtx vsr", 1280, 720, 1920, 1080, 2, 0, 0.5f, 0, true, true, false, 1, 0, 0, 0,
       1, 0, 0.5f, 0, true, false, false, false, false},
      {"maxine unavailable is fsr1", 1280, 720, 1920, 1080, 3, 0, 0.5f, 0, false, true, false, 1, 0, 0, 0,
       4, 1, 0.25f, 0, false, false, false, true, false},
      {"vendor hw is rtx vsr", 1280, 720, 1920, 1080, 6, 0, 0.5f, 0, true, true, false, 1, 0, 0, 0,
       1, 0, 0.5f, 0, true, false, false, false, false},
      {"fsr1 at the window's size scales nothing", 1920, 1080, 1920, 1080, 4, 0, 0.5f, 0, false, true, false, 1, 0,
       0, 0, 4, 0, 0.5f, 0, false, false, false, false, true},
      {"unknown upscaler scales nothing", 1280, 720, 1920, 1080, 8, 0, 0.5f, 0, false, true, false, 1, 0, 0, 0,
       8, 0, 0.5f, 0, false, false, false, false, true},
      {"compare-raw plans the plain conversion only", 1280, 720, 1920, 1080, 4, 1, 0.5f, 2, true, true, true, 1, 1,
       1, 1, 0, 0, 0.5f, 0, false, false, false, false, true},
      {"rtx hdr on sdr content into hdr10", 1280, 720, 1920, 1080, 0, 0, 0.5f, 0, true, true, true, 1, 1, 0, 0,
       0, 0, 0.5f, 0, false, true, true, false, false},
      {"rtx hdr leaves pq content alone", 1280, 720, 1920, 1080, 0, 0, 0.5f, 0, true, true, true, 16, 1, 0, 0,
       0, 0, 0.5f, 0, false, false, true, false, true},
      {"rtx hdr needs an hdr10 output", 1280, 720, 1920, 1080, 0, 0, 0.5f, 0, true, true, false, 1, 1, 0, 0,
       0, 0, 0.5f, 0, false, false, false, false, true},
      {"rtx hdr needs the bridge", 1280, 720, 1920, 1080, 0, 0, 0.5f, 0, false, true, true, 1, 1, 0, 0,
       0, 0, 0.5f, 0, false, false, false, false, true},
      {"deband stays direct", 1280, 720, 1920, 1080, 0, 0, 0.5f, 1, false, true, false, 1, 0, 0, 0,
       0, 0, 0.5f, 1, false, false, false, false, true},
      {"deblock is not direct", 1280, 720, 1920, 1080, 0, 0, 0.5f, 2, false, true, false, 1, 0, 0, 0,
       0, 0, 0.5f, 2, false, false, false, false, false},
      {"sharpening is not direct", 1920, 1080, 1920, 1080, 0, 1, 0.5f, 0, false, true, false, 1, 0, 0, 0,
       0, 1, 0.5f, 0, false, false, false, false, false},
      {"a reader of the working texture is not direct", 1280, 720, 1920, 1080, 0, 0, 0.5f, 0, false, true, false, 1,
       0, 0, 1, 0, 0, 0.5f, 0, false, false, false, false, false},
      {"4096x2160 into 640x360 with nis runs fsr1", 4096, 2160, 640, 360, 5, 0, 0.5f, 0, false, true, false, 1, 0, 0,
       0, 4, 0, 0.5f, 0, false, false, false, true, false},
      {"1x1 into a window of size 0", 1, 1, 0, 0, 4, 0, 0.5f, 0, false, true, false, 1, 0, 0, 0,
       4, 0, 0.5f, 0, false, false, false, false, true},
      {"3x2 upscaled by lanczos", 3, 2, 640, 360, 7, 0, 0.5f, 0, false, true, false, 1, 0, 0, 0,
       7, 0, 0.5f, 0, false, false, false, true, false},
  };
  // Every case starts from the Inputs defaults, so fields a case does not set keep the helper's
  // values.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PlanInputs in = Inputs(c.fw, c.fh, c.ww, c.wh);
    in.params.upscaler = c.upscaler;
    in.params.sharpening = c.sharpening;
    in.params.sharpness = c.sharpness;
    in.params.cleanup = c.cleanup;
    in.rtxAvailable = c.rtxAvailable;
    in.nisCoefficients = c.nis;
    in.hdrOutput = c.hdrOutput;
    in.transfer = c.transfer;
    in.params.rtxHdr = c.rtxHdr;
    in.params.compareRaw = c.compareRaw;
    in.params.keepWorking = c.keepWorking;
    const Plan plan = PlanFrame(in);
    // ASSERT stops the case here, so the fields of an invalid plan are never compared.
    ASSERT_TRUE(plan.valid);
    EXPECT_EQ(plan.params.upscaler, c.eUpscaler);
    EXPECT_EQ(plan.params.sharpening, c.eSharpening);
    EXPECT_EQ(plan.params.sharpness, c.eSharpness);
    EXPECT_EQ(plan.params.cleanup, c.eCleanup);
    EXPECT_EQ(plan.rtxVsr, c.rtxVsr);
    EXPECT_EQ(plan.rtxHdrActive, c.rtxHdrActive);
    // rtxPath is not tabled, because it must equal the OR of the two RTX flags in every case.
    EXPECT_EQ(plan.rtxPath, c.rtxVsr || c.rtxHdrActive);
    EXPECT_EQ(plan.hdrContent, c.hdrContent);
    EXPECT_EQ(plan.scalerPass, c.scalerPass);
    EXPECT_EQ(plan.direct, c.direct);
    // Under compare-raw, the upscaler, sharpening and cleanup columns expect 0. The plan must also
    // drop RTX HDR and keepWorking, which the table cannot show.
    if (c.compareRaw) {
      EXPECT_EQ(plan.params.rtxHdr, 0);
      EXPECT_EQ(plan.params.keepWorking, 0);
    }
  }
}

// PlanFrame gives an invalid plan when the pool's width differs from the frame's (1920 against
// 1280) or when either frame dimension is 0.
TEST(PlanFrame, PlansNothingForPicturesThePoolDoesNotHold) {
  PlanInputs in = Inputs(1280, 720, 1920, 1080);
  in.poolWidth = 1920;
  EXPECT_FALSE(PlanFrame(in).valid);
  in = Inputs(0, 720, 1920, 1080);
  EXPECT_FALSE(PlanFrame(in).valid);
  in = Inputs(1280, 0, 1920, 1080);
  EXPECT_FALSE(PlanFrame(in).valid);
}

// The key is built from the plan and three numbers. Any change in those numbers, or in a planned
// setting such as sharpness, presenter size or HDR output, must change it.
TEST(ReuseKey, SameFrameAndSettingsReuseAnythingElseRenders) {
  PlanInputs in = Inputs(1280, 720, 1920, 1080);
  in.params.upscaler = kUpscalerFsr1;
  const Plan plan = PlanFrame(in);
  // Planning the same inputs twice must give an equal key, so the key depends on the values in the
  // plan, not on which plan object it came from.
  const ReuseKey key = MakeReuseKey(plan, 41, 3, 1);
  EXPECT_EQ(key, MakeReuseKey(PlanFrame(in), 41, 3, 1));
  EXPECT_NE(key, MakeReuseKey(plan, 42, 3, 1));  // the next picture
  EXPECT_NE(key, MakeReuseKey(plan, 41, 4, 1));  // the pool was re-created
  EXPECT_NE(key, MakeReuseKey(plan, 41, 3, 2));

  PlanInputs sharper = in;
  sharper.params.sharpness = 0.7f;
  EXPECT_NE(key, MakeReuseKey(PlanFrame(sharper), 41, 3, 1));
  PlanInputs resized = in;
  resized.presenterWidth = 1600;
  EXPECT_NE(key, MakeReuseKey(PlanFrame(resized), 41, 3, 1));
  PlanInputs hdr = in;
  hdr.hdrOutput = true;
  EXPECT_NE(key, MakeReuseKey(PlanFrame(hdr), 41, 3, 1));

  // The key holds the settings after the fallbacks: under compare-raw the upscaler asked for no
  // longer matters, so switching it does not re-render.
  PlanInputs raw = in;
  raw.params.compareRaw = 1;
  PlanInputs rawLanczos = raw;
  rawLanczos.params.upscaler = kUpscalerLanczos;
  EXPECT_EQ(MakeReuseKey(PlanFrame(raw), 41, 3, 1), MakeReuseKey(PlanFrame(rawLanczos), 41, 3, 1));
}

// The same 1280x720 frame and 1920x1080 presenter are planned twice. With super-resolution the
// output is the letterbox. With only RTX HDR the output stays at the source size.
TEST(RtxConfig, OutputIsTheLetterboxOnlyWithSuperResolution) {
  const FrameColour colour{10, 1, 9, 16, 9};
  PlanInputs in = Inputs(1280, 720, 1920, 1080);
  in.rtxAvailable = true;
  in.params.upscaler = kUpscalerRtxVsr;
  // The ten-bit flag follows the second argument, while transfer and primaries are copied from the
  // FrameColour.
  RtxConfig vsr = MakeRtxConfig(PlanFrame(in), true, colour);
  EXPECT_EQ(vsr.sourceWidth, 1280u);
  EXPECT_EQ(vsr.outputWidth, 1920u);
  EXPECT_EQ(vsr.outputHeight, 1080u);
  EXPECT_EQ(vsr.superResolution, 1);
  EXPECT_EQ(vsr.tenBit, 1);
  EXPECT_EQ(vsr.transfer, 16);
  EXPECT_EQ(vsr.primaries, 9);

  in.params.upscaler = kUpscalerOff;
  in.params.rtxHdr = 1;
  in.hdrOutput = true;
  in.transfer = 1;
  // An empty FrameColour and false are passed here, so only the plan decides superResolution,
  // rtxHdr and outputHdr.
  RtxConfig hdr = MakeRtxConfig(PlanFrame(in), false, FrameColour{});
  EXPECT_EQ(hdr.outputWidth, 1280u);
  EXPECT_EQ(hdr.outputHeight, 720u);
  EXPECT_EQ(hdr.superResolution, 0);
  EXPECT_EQ(hdr.rtxHdr, 1);
  EXPECT_EQ(hdr.outputHdr, 1);
  EXPECT_NE(vsr, hdr);
}

// Codes past the table, up to the largest 32-bit value, return "?".
TEST(UpscalerName, NamesAndUnknown) {
  EXPECT_EQ(UpscalerName(0), "Off (bilinear)");
  EXPECT_EQ(UpscalerName(1), "RTX Video Super Resolution");
  EXPECT_EQ(UpscalerName(4), "AMD FSR 1");
  EXPECT_EQ(UpscalerName(5), "NVIDIA Image Scaling");
  EXPECT_EQ(UpscalerName(7), "Lanczos-3");
  EXPECT_EQ(UpscalerName(8), "?");
  EXPECT_EQ(UpscalerName(0xFFFFFFFFu), "?");
}

// Textbook coefficients: R = Y' + a Cr, G = Y' - b Cb - c Cr, B = Y' + d Cb (Cb, Cr centred).
TEST(YuvToRgbRows, MatchTheStandardMatrices) {
  // The rows are three rows of four floats, one row each for R, G and B, weighting Y, Cb and Cr
  // plus an offset. So r[1] and r[10] are the zero Cb weight of R and the zero Cr weight of B. In
  // limited range the Y scale is 255 / 219 = 1.164384, and chroma is scaled by 255 / 224, so
  // 1.5748 becomes 1.792741.
  struct Case {
    bool full;
    std::uint8_t matrix;
    double yScale, rCr, gCb, gCr, bCb;
  };
  const Case cases[] = {
      {true, 1, 1.0, 1.5748, -0.187324, -0.468124, 1.8556},
      {true, 2, 1.0, 1.5748, -0.187324, -0.468124, 1.8556},  // unspecified: BT.709
      {true, 5, 1.0, 1.402, -0.344136, -0.714136, 1.772},
      {true, 6, 1.0, 1.402, -0.344136, -0.714136, 1.772},
      {true, 9, 1.0, 1.4746, -0.164553, -0.571353, 1.8814},
      {false, 1, 1.164384, 1.792741, -0.213249, -0.532909, 2.112402},
      {false, 5, 1.164384, 1.596027, -0.391762, -0.812968, 2.017232},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "matrix " << int(c.matrix) << (c.full ? " full" : " limited"));
    const YuvRows r = YuvToRgbRows(c.full, c.matrix);
    EXPECT_NEAR(r[0], c.yScale, 1e-5);
    EXPECT_NEAR(r[1], 0.0, 1e-7);
    EXPECT_NEAR(r[2], c.rCr, 1e-5);
    EXPECT_NEAR(r[5], c.gCb, 1e-5);
    EXPECT_NEAR(r[6], c.gCr, 1e-5);
    EXPECT_NEAR(r[9], c.bCb, 1e-5);
    EXPECT_NEAR(r[10], 0.0, 1e-7);
    // Black and white of the range map to 0 and 1 on every channel.
    const double lo = c.full ? 0.0 : 16.0 / 255.0;
    const double hi = c.full ? 1.0 : 235.0 / 255.0;
    const double mid = 128.0 / 255.0;
    // The offset column absorbs the range and the chroma centre. For example, full-range Y = 0
    // with Cb = Cr = 128/255 must give 0 on every channel.
    for (int row = 0; row < 3; ++row) {
      const float* k = &r[row * 4];
      EXPECT_NEAR(k[0] * lo + k[1] * mid + k[2] * mid + k[3], 0.0, 1e-5);
      EXPECT_NEAR(k[0] * hi + k[1] * mid + k[2] * mid + k[3], 1.0, 1e-5);
    }
  }
}

// 10-bit codes in 16-bit texels (v * 64 / 65535): black, white and neutral chroma of the 10-bit
// ranges land on 0, 1 and grey. Rows built for 8-bit codes would tint them (neutral 512 reads as
// 0.500008, not 128/255) and leave PQ white about 3 % dark.
TEST(YuvToRgbRows, TenBitCodesInSixteenBitTexels) {
  // sample() turns a 10-bit code into what a 16-bit UNORM texel reads. Limited black 64 becomes
  // 0.0625, and full white 1023 reads just under 1, so the rows must map exactly these values to 0
  // and 1.
  for (bool full : {false, true}) {
    SCOPED_TRACE(full ? "full" : "limited");
    const YuvRows r = YuvToRgbRows(full, 1, true);
    auto sample = [](int code) { return code * 64.0 / 65535.0; };
    const double lo = sample(full ? 0 : 64), hi = sample(full ? 1023 : 940), mid = sample(512);
    for (int row = 0; row < 3; ++row) {
      const float* k = &r[row * 4];
      EXPECT_NEAR(k[0] * lo + k[1] * mid + k[2] * mid + k[3], 0.0, 1e-5);
      EXPECT_NEAR(k[0] * hi + k[1] * mid + k[2] * mid + k[3], 1.0, 1e-5);
    }
    // The colour terms are the 8-bit ones rescaled: the same matrix.
    const YuvRows eight = YuvToRgbRows(full, 1, false);
    EXPECT_NEAR(r[2] / r[0], eight[2] / eight[0], 1e-5);
  }
  FrameColour colour;
  colour.bitDepth = 10;
  Plan plan;
  // With a default Plan and a FrameColour whose only change is a bit depth of 10, ConversionParams
  // must pick the 10-bit rows of limited-range matrix 1.
  EXPECT_EQ(ConversionParams(plan, 16, 16, colour, kEncodeSame, 0, 0).rows, YuvToRgbRows(false, 1, true));
}

// The first argument is whether the content is HDR and the second whether the output is HDR10. A
// conversion mode is chosen only when they differ.
TEST(OutputEncoding, ModeDitherAndSeed) {
  EXPECT_EQ(EncodeMode(false, false), kEncodeSame);
  EXPECT_EQ(EncodeMode(true, true), kEncodeSame);
  EXPECT_EQ(EncodeMode(false, true), kEncodeSdrToHdr10);
  EXPECT_EQ(EncodeMode(true, false), kEncodePqToSdr);

  Plan sdr;
  sdr.params.sdrWhiteNits = 240.0f;
  sdr.params.contentPeakNits = 1000.0f;
  // SDR on SDR gets a dither of one 8-bit step and the seed as passed. The rows stay zero because
  // this pass does not read YUV.
  PixelParams out = OutputParams(sdr, 7.0f);
  EXPECT_EQ(out.encodeMode, kEncodeSame);
  EXPECT_EQ(out.ditherAmount, 1.0f / 255.0f);
  EXPECT_EQ(out.frameSeed, 7.0f);
  EXPECT_EQ(out.rows, YuvRows{});

  Plan pqOnSdr = sdr;
  pqOnSdr.hdrContent = true;
  out = OutputParams(pqOnSdr, 0.0f);
  EXPECT_EQ(out.encodeMode, kEncodePqToSdr);
  EXPECT_EQ(out.contentPeakNits, 1000.0f);

  Plan sdrOnHdr = sdr;
  sdrOnHdr.hdrOutput = true;
  out = OutputParams(sdrOnHdr, 0.0f);
  EXPECT_EQ(out.encodeMode, kEncodeSdrToHdr10);
  EXPECT_EQ(out.sdrWhiteNits, 240.0f);
  EXPECT_EQ(out.ditherAmount, 0.0f);  // HDR10 output is never dithered

  // FrameSeed wraps at 1024: 1024 gives 0, and 0xFFFFFFFF, whose low ten bits are all set, gives
  // 1023.
  EXPECT_EQ(FrameSeed(1023), 1023.0f);
  EXPECT_EQ(FrameSeed(1024), 0.0f);
  EXPECT_EQ(FrameSeed(0xFFFFFFFFu), 1023.0f);

  // The direct path dithers 8-bit output only when something finer than 8 bits reached it.
  Plan direct = sdr;
  // The source bit depth is the second argument: 8 with no cleanup means no dither, while 10 bits,
  // deband or PQ tone mapping bring one 8-bit step. HDR10 output gets none even from 10 bits.
  EXPECT_EQ(DirectDitherAmount(direct, 8), 0.0f);
  EXPECT_EQ(DirectDitherAmount(direct, 10), 1.0f / 255.0f);
  direct.params.cleanup = kCleanupDeband;
  EXPECT_EQ(DirectDitherAmount(direct, 8), 1.0f / 255.0f);
  EXPECT_EQ(DirectDitherAmount(pqOnSdr, 8), 1.0f / 255.0f);
  EXPECT_EQ(DirectDitherAmount(sdrOnHdr, 10), 0.0f);

  EXPECT_EQ(OverlayParams(203.0f).sdrWhiteNits, 203.0f);
  EXPECT_EQ(OverlayParams(203.0f).encodeMode, 0u);
}

// NaN and infinite levels both come out as 0, and a strength of 7 is clamped to 1. srcTexel holds
// the reciprocal size followed by the size itself.
TEST(ConversionParams, AbsurdLevelsNeverReachTheProgramsAsNaN) {
  Plan plan;
  plan.params.sdrWhiteNits = std::numeric_limits<float>::quiet_NaN();
  plan.params.contentPeakNits = std::numeric_limits<float>::infinity();
  plan.params.cleanupStrength = 7.0f;
  const PixelParams k = ConversionParams(plan, 1280, 720, FrameColour{}, kEncodePqToSdr, 3.0f, 0.0f);
  EXPECT_EQ(k.sdrWhiteNits, 0.0f);
  EXPECT_EQ(k.contentPeakNits, 0.0f);  // the program raises a peak below 204 nits to 204
  EXPECT_EQ(k.cleanupStrength, 1.0f);
  EXPECT_EQ(k.srcTexel, (std::array<float, 4>{1.0f / 1280.0f, 1.0f / 720.0f, 1280.0f, 720.0f}));
  EXPECT_EQ(k.frameSeed, 3.0f);
}

// Lanczos-3 runs 8 x 32 pixels per group, so 1920 / 8 = 240 and 1080 / 32 = 33.75, rounded up to
// 34. The rows pass runs 32 x 8 over 1920 x 720, giving 60 x 90.
TEST(ScalePass, ProgramConstantsAndGroups) {
  PlanInputs in = Inputs(1280, 720, 1920, 1080);
  in.params.upscaler = kUpscalerLanczos;
  ComputePass pass = ScalePass(PlanFrame(in));
  EXPECT_EQ(pass.program, PictureProgram::Lanczos3);
  ASSERT_EQ(pass.constantCount, 8u);
  EXPECT_EQ(pass.constants[0], 0x3F2AAAABu);  // 1280 / 1920
  EXPECT_EQ(pass.constants[2], 0x44A00000u);  // 1280.0
  EXPECT_EQ(pass.constants[4], 1920u);
  EXPECT_EQ(pass.constants[5], 1080u);
  EXPECT_EQ(pass.groupsX, 240u);
  EXPECT_EQ(pass.groupsY, 34u);  // four rows per thread
  // The rows pass before it: same constants, the letterbox width by the source height.
  const ComputePass rows = LanczosRowsPass(PlanFrame(in));
  EXPECT_EQ(rows.program, PictureProgram::Lanczos3Rows);
  EXPECT_EQ(rows.constants, pass.constants);
  EXPECT_EQ(rows.groupsX, 60u);
  EXPECT_EQ(rows.groupsY, 90u);

  // EASU uses 16 x 16 groups and 16 constant words, with the same scale ratio in the first word as
  // Lanczos.
  in.params.upscaler = kUpscalerFsr1;
  pass = ScalePass(PlanFrame(in));
  EXPECT_EQ(pass.program, PictureProgram::Easu);
  EXPECT_EQ(pass.constantCount, 16u);
  EXPECT_EQ(pass.constants[0], 0x3F2AAAABu);
  EXPECT_EQ(pass.groupsX, 120u);
  EXPECT_EQ(pass.groupsY, 68u);  // 1080 / 16 = 67.5

  // NIS uses 32 x 24 groups: 1920 / 32 = 60 and 1080 / 24 = 45. Its 32 words must equal
  // NisRootConstants built directly from NisSetup for the same sizes.
  in.params.upscaler = kUpscalerNis;
  in.params.sharpness = 1.0f;
  pass = ScalePass(PlanFrame(in));
  EXPECT_EQ(pass.program, PictureProgram::NisSdr);
  EXPECT_EQ(pass.constantCount, 32u);
  EXPECT_EQ(pass.constants, NisRootConstants(NisSetup(1.0f, NisInput::Sdr, 1280, 720, 1920, 1080)));
  EXPECT_EQ(pass.groupsX, 60u);
  EXPECT_EQ(pass.groupsY, 45u);

  // A sharpening pass follows: NIS does not sharpen as well. PQ content takes the PQ program.
  in.params.sharpening = kSharpeningRcas;
  in.transfer = kTransferPq;
  pass = ScalePass(PlanFrame(in));
  EXPECT_EQ(pass.program, PictureProgram::NisPq);
  // The setup is built with sharpness 0 even though params.sharpness is still 1, because a
  // separate sharpen pass follows.
  EXPECT_EQ(pass.constants, NisRootConstants(NisSetup(0.0f, NisInput::Pq, 1280, 720, 1920, 1080)));
}

// RCAS uses 16 x 16 groups over 1000 x 563, so 62.5 and 35.2 round up to 63 and 36. A slider value
// of 0 must still give two stops.
TEST(SharpenPass, RcasByStopsCasBySlider) {
  Plan plan;
  plan.params.sharpening = kSharpeningRcas;
  plan.params.sharpness = 0.0f;
  ComputePass pass = SharpenPass(plan, 1000, 563);
  EXPECT_EQ(pass.program, PictureProgram::Rcas);
  ASSERT_EQ(pass.constantCount, 4u);
  EXPECT_EQ(pass.constants[0], 0x3E800000u);  // 2 stops
  EXPECT_EQ(pass.groupsX, 63u);
  EXPECT_EQ(pass.groupsY, 36u);

  plan.params.sharpening = kSharpeningCas;
  plan.params.sharpness = 3.0f;  // clamped to 1
  // CAS takes 8 constant words, and a slider of 3 must behave exactly like 1.
  pass = SharpenPass(plan, 1000, 563);
  EXPECT_EQ(pass.program, PictureProgram::Cas);
  ASSERT_EQ(pass.constantCount, 8u);
  EXPECT_EQ(pass.constants[4], 0xBE4CCCCDu);  // -1/5
}

}  // namespace
}  // namespace orvane::post_chain
