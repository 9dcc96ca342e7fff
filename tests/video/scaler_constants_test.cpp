#include "client/video/scaler_constants.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

// Expected words were worked out by hand from IEEE single-precision rounding of each step (every
// operation rounded to float in the order the set-up performs it), not by running this code.

namespace orvane {
namespace {

TEST(HalfFromFloat, FollowsTheTableRule) {
  struct Case {
    float in;
    std::uint16_t half;
  };
  const Case cases[] = {
      {1.0f, 0x3C00},
      {-2.0f, 0xC000},
      {0.25f, 0x3400},
      {65504.0f, 0x7BFF},
      {70000.0f, 0x7BFF},  // too large: the largest finite half, never infinity
      {std::numeric_limits<float>::infinity(), 0x7BFF},
      {-std::numeric_limits<float>::infinity(), 0xFBFF},
      {std::numeric_limits<float>::quiet_NaN(), 0x7BFF},
      {1.000732421875f, 0x3C00},  // 1 + 2^-11 + 2^-12: truncates where rounding would give 0x3C01
      {0.1f, 0x2E66},
      {std::ldexp(1.0f, -15), 0x0200},     // largest exponent of the denormal range
      {std::ldexp(1.5f, -20), 0x0018},     // denormal keeping part of the mantissa
      {std::ldexp(1.0f, -24), 0x0001},     // smallest denormal
      {std::ldexp(1.0f, -25), 0x0000},     // below: zero
      {-std::ldexp(1.0f, -25), 0x8000},    // signed zero
      {-0.0f, 0x8000},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HalfFromFloat(c.in), c.half) << c.in;
  }
  EXPECT_EQ(PackHalf2(1.0f, 1.0f), 0x3C003C00u);
  EXPECT_EQ(PackHalf2(-2.0f, 0.25f), 0x3400C000u);
}

TEST(EasuSetup, MatchesThePublishedConstants) {
  // 1920x1080 -> 2560x1440: scale 0.75, offset 0.5 x 0.75 - 0.5 = -0.125; 1/1920 = 0x3A088889.
  const EasuConstants up = EasuSetup(1920, 1080, 2560, 1440);
  const EasuConstants upExpected = {0x3F400000, 0x3F400000, 0xBE000000, 0xBE000000,
                                    0x3A088889, 0x3A72B9D6, 0x3A088889, 0xBA72B9D6,
                                    0xBA088889, 0x3AF2B9D6, 0x3A088889, 0x3AF2B9D6,
                                    0x00000000, 0x3B72B9D6, 0x00000000, 0x00000000};
  EXPECT_EQ(up, upExpected);
  // 1280x720 -> 1000x563: 1280 x (1/1000) is 0x3FA3D70B where 1280 / 1000 would be 0x3FA3D70A, and
  // 720 x (1/563) is 0x3FA3B1CB where the quotient is 0x3FA3B1CA: the reciprocal form is kept.
  const EasuConstants odd = EasuSetup(1280, 720, 1000, 563);
  const EasuConstants oddExpected = {0x3FA3D70B, 0x3FA3B1CB, 0x3E0F5C2C, 0x3E0EC72C,
                                     0x3A4CCCCD, 0x3AB60B61, 0x3A4CCCCD, 0xBAB60B61,
                                     0xBA4CCCCD, 0x3B360B61, 0x3A4CCCCD, 0x3B360B61,
                                     0x00000000, 0x3BB60B61, 0x00000000, 0x00000000};
  EXPECT_EQ(odd, oddExpected);
}

TEST(RcasSetup, SliderToStopsToConstants) {
  struct Case {
    float slider;
    RcasConstants expected;
  };
  const Case cases[] = {
      {1.0f, {0x3F800000, 0x3C003C00, 0, 0}},   // 0 stops: s = 1
      {0.0f, {0x3E800000, 0x34003400, 0, 0}},   // 2 stops: s = 0.25
      {-0.3f, {0x3E800000, 0x34003400, 0, 0}},  // below 0 counts as 0
      {0.5f, {0x3F000000, 0x38003800, 0, 0}},   // 1 stop
      {0.75f, {0x3F3504F3, 0x39A839A8, 0, 0}},  // half a stop: sqrt(0.5), half truncated
      {1.5f, {0x3F800000, 0x3C003C00, 0, 0}},   // above 1: the strongest
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RcasSetup(RcasStopsFromSlider(c.slider)), c.expected) << c.slider;
  }
}

TEST(CasSetup, SharpnessLerpAndHalfPair) {
  struct Case {
    float sharpness;
    std::uint32_t sharp, pair;
  };
  const Case cases[] = {
      {0.0f, 0xBE000000, 0x0000B000},   // -1/8
      {1.0f, 0xBE4CCCCD, 0x0000B266},   // -1/5
      {0.5f, 0xBE1D89D9, 0x0000B0EC},   // -1/6.5
      {0.3f, 0xBE1039B1, 0x0000B081},   // lerp in float: 5 x 0.3 + (8 - 8 x 0.3)
      {-4.0f, 0xBE000000, 0x0000B000},  // clamped to 0
      {9.0f, 0xBE4CCCCD, 0x0000B266},   // clamped to 1
  };
  for (const Case& c : cases) {
    const CasConstants k = CasSetup(c.sharpness, 1920, 1080, 1920, 1080);
    // const0 = (1, 1, 0, 0): 960 x (1/1920) rounds back to exactly 0.5.
    EXPECT_EQ(k[0], 0x3F800000u);
    EXPECT_EQ(k[1], 0x3F800000u);
    EXPECT_EQ(k[2], 0u);
    EXPECT_EQ(k[3], 0u);
    EXPECT_EQ(k[4], c.sharp) << c.sharpness;
    EXPECT_EQ(k[5], c.pair) << c.sharpness;
    EXPECT_EQ(k[6], 0x41000000u);  // 8 x iw / ow
    EXPECT_EQ(k[7], 0u);
  }
}

TEST(NisSetup, SdrAndPqConfigurations) {
  struct Case {
    float sharpness;
    NisInput input;
    std::uint32_t iw, ih, ow, oh;
    std::uint32_t thres, minContrast, ratioNorm, startY, scaleY, strengthMin, strengthScale,
        limitMin, limitScale, scaleX, srcNormX, srcNormY;
  };
  const Case cases[] = {
      // slider 0: strength 0.4 .. 1.6, limit 0.14 .. 0.5
      {0.5f, NisInput::Sdr, 1280, 720, 1920, 1080, 0x3D800000, 0x40000000, 0x3E000000, 0x3EE66666,
       0x400E38E4, 0x3ECCCCCD, 0x3F99999A, 0x3E0F5C29, 0x3EB851EC, 0x3F2AAAAB, 0x3A4CCCCD, 0x3AB60B61},
      // slider -0.5: strength min clamps at 0, limit min at 0.1
      {0.0f, NisInput::Sdr, 1280, 720, 1920, 1080, 0x3D800000, 0x40000000, 0x3E000000, 0x3EE66666,
       0x400E38E4, 0x00000000, 0x3CCCCD00, 0x3DCCCCCD, 0x3DCCCCCB, 0x3F2AAAAB, 0x3A4CCCCD, 0x3AB60B61},
      {1.0f, NisInput::Pq, 1600, 900, 1920, 1080, 0x3D000000, 0x3FC00000, 0x3E924925, 0x3EB33333,
       0x409FFFFF, 0x3F8B3333, 0x400F3334, 0x3E8CCCCD, 0x3F333334, 0x3F555555, 0x3A23D70A, 0x3A91A2B4},
      {0.2f, NisInput::Pq, 1600, 900, 1920, 1080, 0x3D000000, 0x3FC00000, 0x3E924925, 0x3EB33333,
       0x409FFFFF, 0x3D8F5C28, 0x3F97AE14, 0x3D75C28F, 0x3EB851EC, 0x3F555555, 0x3A23D70A, 0x3A91A2B4},
  };
  for (const Case& c : cases) {
    const NisConfig k = NisSetup(c.sharpness, c.input, c.iw, c.ih, c.ow, c.oh);
    SCOPED_TRACE(c.sharpness);
    EXPECT_EQ(FloatBits(k.kDetectRatio), 0x400CE000u);  // 2254 / 1024
    EXPECT_EQ(FloatBits(k.kDetectThres), c.thres);
    EXPECT_EQ(FloatBits(k.kMinContrastRatio), c.minContrast);
    EXPECT_EQ(FloatBits(k.kRatioNorm), c.ratioNorm);
    EXPECT_EQ(FloatBits(k.kContrastBoost), 0x3F800000u);
    EXPECT_EQ(FloatBits(k.kEps), 0x3B808081u);
    EXPECT_EQ(FloatBits(k.kSharpStartY), c.startY);
    EXPECT_EQ(FloatBits(k.kSharpScaleY), c.scaleY);
    EXPECT_EQ(FloatBits(k.kSharpStrengthMin), c.strengthMin);
    EXPECT_EQ(FloatBits(k.kSharpStrengthScale), c.strengthScale);
    EXPECT_EQ(FloatBits(k.kSharpLimitMin), c.limitMin);
    EXPECT_EQ(FloatBits(k.kSharpLimitScale), c.limitScale);
    EXPECT_EQ(FloatBits(k.kScaleX), c.scaleX);
    EXPECT_EQ(FloatBits(k.kScaleY), c.scaleX);
    EXPECT_EQ(FloatBits(k.kDstNormX), 0x3A088889u);
    EXPECT_EQ(FloatBits(k.kDstNormY), 0x3A72B9D6u);
    EXPECT_EQ(FloatBits(k.kSrcNormX), c.srcNormX);
    EXPECT_EQ(FloatBits(k.kSrcNormY), c.srcNormY);
    EXPECT_EQ(k.kInputViewportWidth, c.iw);
    EXPECT_EQ(k.kOutputViewportHeight, c.oh);
  }
}

TEST(NisSetup, RootConstantsFollowTheBlockOrderWithFourZeroWords) {
  const NisConfig k = NisSetup(0.5f, NisInput::Sdr, 1280, 720, 1920, 1080);
  const auto words = NisRootConstants(k);
  EXPECT_EQ(words[0], 0x400CE000u);   // kDetectRatio first
  EXPECT_EQ(words[12], 0x3F2AAAABu);  // kScaleX
  EXPECT_EQ(words[18], 0u);           // input origin x
  EXPECT_EQ(words[20], 1280u);        // input viewport width, as an integer
  EXPECT_EQ(words[25], 1080u);        // output viewport height
  for (int i = 26; i < 32; ++i) EXPECT_EQ(words[i], 0u) << i;
}

}  // namespace
}  // namespace orvane
