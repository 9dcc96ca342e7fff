#include "tests/video/reference/picture_reference.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

#include "client/video/nis_coefficients.h"
#include "client/video/post_chain_plan.h"

// The references against values worked out by hand (textbook matrices, the PQ curve's published
// points, kernel weights summed on paper). The GPU tests later hold the programs against these.

namespace orvane::reference {
namespace {

void ExpectRgbNear(const Rgb& got, const Rgb& want, double tolerance) {
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(got[c], want[c], tolerance) << "channel " << c;
}

TEST(ReferenceConversion, TextbookColoursFromEachMatrixAndRange) {
  struct Case {
    const char* what;
    double y, cb, cr;  // 8-bit codes
    YcbcrMatrix matrix;
    bool full;
    Rgb rgb;
    double tolerance;
  };
  const Case cases[] = {
      {"limited black", 16, 128, 128, YcbcrMatrix::Bt709, false, {0, 0, 0}, 1e-12},
      {"limited white", 235, 128, 128, YcbcrMatrix::Bt2020, false, {1, 1, 1}, 1e-12},
      {"full white", 255, 128, 128, YcbcrMatrix::Bt601, true, {1, 1, 1}, 1e-12},
      // The colour bars' codes (rounded to 8 bits, hence the tolerance).
      {"BT.601 limited red", 81, 90, 240, YcbcrMatrix::Bt601, false, {1, 0, 0}, 0.01},
      {"BT.709 limited green", 173, 42, 26, YcbcrMatrix::Bt709, false, {0, 1, 0}, 0.01},
      {"BT.709 full blue", 18.411, 255.5, 116.309, YcbcrMatrix::Bt709, true, {0, 0, 1}, 0.01},
      {"BT.2020 limited blue", 29, 240, 119, YcbcrMatrix::Bt2020, false, {0, 0, 1}, 0.01},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ExpectRgbNear(YcbcrToRgb(c.y / 255, c.cb / 255, c.cr / 255, c.matrix, c.full), c.rgb, c.tolerance);
  }
}

// The rows the conversion program receives reproduce the textbook inverse.
TEST(ReferenceConversion, ProgramRowsAgreeWithTheReference) {
  struct Case {
    std::uint8_t code;
    YcbcrMatrix matrix;
  };
  const Case matrices[] = {{1, YcbcrMatrix::Bt709}, {6, YcbcrMatrix::Bt601}, {10, YcbcrMatrix::Bt2020}};
  for (const Case& m : matrices) {
    for (bool full : {false, true}) {
      const post_chain::YuvRows rows = post_chain::YuvToRgbRows(full, m.code);
      for (double y : {0.1, 0.5, 0.9}) {
        for (double cb : {0.2, 0.5, 0.7}) {
          const double cr = 1.0 - cb;
          const Rgb want = YcbcrToRgb(y, cb, cr, m.matrix, full);
          for (int r = 0; r < 3; ++r) {
            const double got = rows[r * 4] * y + rows[r * 4 + 1] * cb + rows[r * 4 + 2] * cr + rows[r * 4 + 3];
            EXPECT_NEAR(got, want[r], 2e-6) << int(m.code) << " full " << full;
          }
        }
      }
    }
  }
}

TEST(ReferencePq, PublishedPointsAndRoundTrip) {
  EXPECT_NEAR(PqEncode(100.0 / 10000), 0.508078, 1e-6);
  EXPECT_NEAR(PqEncode(203.0 / 10000), 0.580689, 1e-6);
  EXPECT_NEAR(PqEncode(1000.0 / 10000), 0.751827, 1e-6);
  EXPECT_NEAR(PqEncode(1.0), 1.0, 1e-12);
  EXPECT_LT(PqEncode(0.0), 1e-6);
  for (double nits : {0.01, 1.0, 48.0, 203.0, 600.0, 4000.0, 10000.0})
    EXPECT_NEAR(PqDecode(PqEncode(nits / 10000)) * 10000, nits, nits * 1e-9);
}

TEST(ReferenceHdr, SdrWhiteLandsAtTheDisplaysWhiteLevel) {
  // sRGB white at a 203-nit SDR white: 203 nits on every channel of BT.2020.
  ExpectRgbNear(SdrToHdr10({1, 1, 1}, 203), {0.580689, 0.580689, 0.580689}, 1e-5);
  ExpectRgbNear(SdrToHdr10({1, 1, 1}, 100), {0.508078, 0.508078, 0.508078}, 1e-5);
  // Pure BT.709 red is inside BT.2020: its red is 0.627404 of the white level.
  EXPECT_NEAR(SdrToHdr10({1, 0, 0}, 203)[0], PqEncode(0.627404 * 0.0203), 1e-12);
}

TEST(ReferenceHdr, RollOffMapsTheContentPeakToSdrWhite) {
  const double peak = 1000.0;
  const double atPeak = PqEncode(peak / 10000);
  // A white patch at the content peak is SDR 1.0.
  ExpectRgbNear(PqToSdr({atPeak, atPeak, atPeak}, peak), {1, 1, 1}, 1e-4);
  // Brighter than the stated peak still clips at white, never above.
  const double over = PqEncode(0.4);
  ExpectRgbNear(PqToSdr({over, over, over}, peak), {1, 1, 1}, 1e-4);
  // Below the knee (ks = 0.659 of the peak's PQ level here) the luminance is kept: 50 nits is
  // 50/203 of SDR white (to the precision of the published 7-digit primaries matrices).
  const double fifty = PqEncode(0.005);
  ExpectRgbNear(PqToSdr({fifty, fifty, fifty}, peak), {SrgbEncode(50.0 / 203), SrgbEncode(50.0 / 203),
                                                       SrgbEncode(50.0 / 203)},
                1e-6);
  // Between knee and peak the curve rises and stays below white.
  double last = 0.0;
  for (double nits = 150; nits <= 1000; nits += 50) {
    const double e = PqEncode(nits / 10000);
    const double v = PqToSdr({e, e, e}, peak)[1];
    EXPECT_GT(v, last) << nits;
    EXPECT_LE(v, 1.0 + 1e-9) << nits;
    last = v;
  }
  // A stated peak below 204 nits (or none) counts as 204: a 204-nit patch is white, no NaN.
  const double p204 = PqEncode(0.0204);
  for (double statedPeak : {0.0, 100.0, 203.0})
    ExpectRgbNear(PqToSdr({p204, p204, p204}, statedPeak), {1, 1, 1}, 1e-4);
  // Black stays black.
  ExpectRgbNear(PqToSdr({0, 0, 0}, peak), {0, 0, 0}, 1e-6);
}

Image Impulse(int width, int at) {
  Image img(width, 1);
  img.at(at, 0) = {1, 1, 1};
  return img;
}

TEST(ReferenceLanczos3, ScaleOneIsIdentityAndWeightsMatchTheKernel) {
  Image ramp(7, 5);
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 7; ++x) ramp.at(x, y) = {x / 6.0, y / 4.0, (x * y % 3) / 2.0};
  const Image same = Lanczos3(ramp, 7, 5);
  for (std::size_t i = 0; i < ramp.pixels.size(); ++i) ExpectRgbNear(same.pixels[i], ramp.pixels[i], 1e-12);

  // An impulse at texel 3 of 8, doubled: output x samples source x / 2 - 0.25. The weights
  // L(d) = 3 sin(pi d) sin(pi d / 3) / (pi d)^2 over the six taps sum to 0.996972 at quarter phases.
  const Image up = Lanczos3(Impulse(8, 3), 16, 1);
  EXPECT_NEAR(up.at(7, 0)[0], 0.892771, 1e-6);  // d = 0.25: L = 0.890067
  EXPECT_NEAR(up.at(8, 0)[0], 0.271011, 1e-6);  // d = 0.75: L = 0.270190
  EXPECT_NEAR(up.at(5, 0)[0], 0.271011, 1e-6);  // d = -0.75 from the other side
  // d = -1.75 would be negative ringing (-0.068); the clamp to the four nearest texels holds it at 0.
  EXPECT_EQ(up.at(3, 0)[0], 0.0);
}

TEST(ReferenceEasuRcas, FlatStaysFlatEdgesStaySharpAndInRange) {
  Image flat(6, 4, {0.3, 0.6, 0.9});
  for (const Rgb& p : Easu(flat, 9, 6).pixels) ExpectRgbNear(p, {0.3, 0.6, 0.9}, 1e-12);
  for (const Rgb& p : Rcas(flat, 1.0).pixels) ExpectRgbNear(p, {0.3, 0.6, 0.9}, 1e-12);

  // A vertical step 0 | 1 between texels 3 and 4, scaled 1.5x: the result rises monotonically
  // across the edge, stays in [0, 1] (deringing) and is mirror-symmetric around the step.
  Image step(8, 8);
  for (int y = 0; y < 8; ++y)
    for (int x = 4; x < 8; ++x) step.at(x, y) = {1, 1, 1};
  const Image up = Easu(step, 12, 12);
  for (int y = 0; y < 12; ++y) {
    for (int x = 0; x < 12; ++x) {
      const double v = up.at(x, y)[1];
      EXPECT_GE(v, 0.0);
      EXPECT_LE(v, 1.0);
      if (x > 0) {
        EXPECT_GE(v, up.at(x - 1, y)[1]);
      }
      EXPECT_NEAR(v + up.at(11 - x, y)[1], 1.0, 1e-9);
    }
  }
  // Sharper than bilinear next to the edge: output x = 5 samples source 3.167 and x = 6 source
  // 3.833, where bilinear gives 1/6 and 5/6.
  EXPECT_LT(up.at(5, 4)[1], 1.0 / 6.0);
  EXPECT_GT(up.at(6, 4)[1], 5.0 / 6.0);

  // RCAS on a bright centre in a flat cross (e = 0.5, b = d = f = h = 0.25): the lobe is the
  // largest that keeps the result in range, -1/6, which lands the centre exactly at 1.0; at half
  // strength (one stop) the lobe is -1/12: (0.5 - 1/12) / (1 - 1/3) = 0.625.
  Image dot(3, 3, {0.25, 0.25, 0.25});
  dot.at(1, 1) = {0.5, 0.5, 0.5};
  ExpectRgbNear(Rcas(dot, 1.0).at(1, 1), {1.0, 1.0, 1.0}, 1e-12);
  ExpectRgbNear(Rcas(dot, 0.5).at(1, 1), {0.625, 0.625, 0.625}, 1e-12);
  // No lobe on a black or white cross (the guarded divisions), so no NaN.
  Image black(3, 3);
  ExpectRgbNear(Rcas(black, 1.0).at(1, 1), {0, 0, 0}, 0);
  Image white(3, 3, {1, 1, 1});
  ExpectRgbNear(Rcas(white, 1.0).at(1, 1), {1, 1, 1}, 0);
}

TEST(ReferenceCas, HandWorkedCentre) {
  // Centre 0.5 among eight 0.25: soft min 0.5, soft max 1.0, amplitude sqrt(0.5); at slider 0 the
  // peak is -1/8, so w = -0.0883883 and the centre is (0.5 + 4 x 0.25 w) / (1 + 4 w) = 0.636730.
  Image dot(3, 3, {0.25, 0.25, 0.25});
  dot.at(1, 1) = {0.5, 0.5, 0.5};
  ExpectRgbNear(Cas(dot, 0.0).at(1, 1), {0.636730, 0.636730, 0.636730}, 1e-6);
  // Stronger slider, stronger lift (peak -1/5).
  EXPECT_GT(Cas(dot, 1.0).at(1, 1)[0], 0.636730);
  Image flat(4, 4, {0.2, 0.4, 0.6});
  for (const Rgb& p : Cas(flat, 1.0).pixels) ExpectRgbNear(p, {0.2, 0.4, 0.6}, 1e-12);
  Image black(3, 3);
  ExpectRgbNear(Cas(black, 1.0).at(1, 1), {0, 0, 0}, 0);
}

TEST(ReferenceNis, CoefficientTablesFollowTheirFormula) {
  const NisCoefficients& t = NisCoefficientTables();
  // Phase 0 sits on a texel: Lanczos is 1 there and 0 on every other integer distance.
  EXPECT_NEAR(t.scaler[0][2], 1.0f, 1e-7);
  for (int i : {0, 1, 3, 4, 5}) EXPECT_NEAR(t.scaler[0][i], 0.0f, 1e-7);
  // Half phase: symmetric around the middle pair.
  EXPECT_NEAR(t.scaler[32][2], t.scaler[32][3], 1e-7);
  EXPECT_NEAR(t.scaler[32][1], t.scaler[32][4], 1e-7);
  for (int p = 0; p < kNisPhases; ++p) {
    EXPECT_NEAR(std::accumulate(t.scaler[p].begin(), t.scaler[p].end(), 0.0), 1.0, 1e-6) << p;
    EXPECT_NEAR(std::accumulate(t.usm[p].begin(), t.usm[p].end(), 0.0), 0.0, 1e-6) << p;
    EXPECT_EQ(t.scaler[p][6], 0.0f);
    EXPECT_EQ(t.usm[p][7], 0.0f);
  }
  // The unsharp mask peaks where the interpolation does (positive at the nearest texel).
  EXPECT_GT(t.usm[0][2], 0.0f);
  EXPECT_LT(t.usm[0][1], 0.0f);
}

TEST(ReferenceNis, FlatStaysFlatAndEdgesGainBoundedContrast) {
  const NisConfig k = NisSetup(0.5f, NisInput::Sdr, 8, 8, 12, 12);
  Image flat(8, 8, {0.5, 0.5, 0.5});
  for (const Rgb& p : Nis(flat, k, false).pixels) ExpectRgbNear(p, {0.5, 0.5, 0.5}, 1e-6);

  // A soft vertical edge (0.4 to 0.6): after scaling, the sharpened result is steeper than the
  // plain scaler would be, but the added detail never exceeds the limit for that luma.
  Image edge(8, 8);
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) {
      const double v = x < 4 ? 0.4 : 0.6;
      edge.at(x, y) = {v, v, v};
    }
  NisConfig soft = k;
  soft.kSharpStrengthMin = 0.0f;
  soft.kSharpStrengthScale = 0.0f;
  const Image plain = Nis(edge, soft, false);
  const Image sharp = Nis(edge, k, false);
  const double limitMax = k.kSharpLimitMin + k.kSharpLimitScale;
  double biggestDetail = 0.0;
  for (std::size_t i = 0; i < sharp.pixels.size(); ++i) {
    const double detail = sharp.pixels[i][0] - plain.pixels[i][0];
    EXPECT_LE(std::fabs(detail), limitMax + 1e-9);
    biggestDetail = std::max(biggestDetail, std::fabs(detail));
  }
  EXPECT_GT(biggestDetail, 0.01);
  // Darker side darker, brighter side brighter next to the edge.
  EXPECT_LT(sharp.at(4, 6)[0], plain.at(4, 6)[0]);
  EXPECT_GT(sharp.at(7, 6)[0], plain.at(7, 6)[0]);
  // The PQ build weighs luma with BT.2020 and still leaves flat areas alone.
  const NisConfig pq = NisSetup(0.5f, NisInput::Pq, 8, 8, 12, 12);
  for (const Rgb& p : Nis(flat, pq, true).pixels) ExpectRgbNear(p, {0.5, 0.5, 0.5}, 1e-6);
}

}  // namespace
}  // namespace orvane::reference
