/*
 * Computes in double precision what the picture shaders compute, so tests can compare GPU output
 * against it. It covers YCbCr-to-RGB conversion, the sRGB and PQ transfer curves, the gamut
 * matrices and the HDR/SDR conversions built from them. It then covers per-pixel scalers and
 * sharpeners over Image. Each scaler maps an output texel centre back into the source, reads a
 * fixed window through Image::Clamped so edges repeat, and weights it. Nis takes its size, scale
 * and tuning from a NisConfig and its filter weights from the shared coefficient tables.
 */
#include "tests/video/reference/picture_reference.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "client/video/nis_coefficients.h"

namespace orvane::reference {

// Each coordinate is clamped on its own, so (-3, height + 5) reads texel (0, height - 1); the
// image must not be empty.
const Rgb& Image::Clamped(int x, int y) const {
  return at(std::clamp(x, 0, width - 1), std::clamp(y, 0, height - 1));
}

namespace {

double Saturate(double v) { return std::clamp(v, 0.0, 1.0); }
Rgb Saturate(const Rgb& c) { return {Saturate(c[0]), Saturate(c[1]), Saturate(c[2])}; }
Rgb Add(const Rgb& a, const Rgb& b) { return {a[0] + b[0], a[1] + b[1], a[2] + b[2]}; }
Rgb Scale(const Rgb& a, double s) { return {a[0] * s, a[1] * s, a[2] * s}; }
Rgb Min(const Rgb& a, const Rgb& b) { return {std::min(a[0], b[0]), std::min(a[1], b[1]), std::min(a[2], b[2])}; }
Rgb Max(const Rgb& a, const Rgb& b) { return {std::max(a[0], b[0]), std::max(a[1], b[1]), std::max(a[2], b[2])}; }
// Same Kr/Kb pairs that YcbcrToRgb uses for Bt709 and Bt2020; Nis picks between them by pqInput.
double Luma709(const Rgb& c) { return 0.2126 * c[0] + 0.7152 * c[1] + 0.0722 * c[2]; }
double Luma2020(const Rgb& c) { return 0.2627 * c[0] + 0.6780 * c[1] + 0.0593 * c[2]; }

// Row-major matrix times a column colour: row i of m gives output channel i.
Rgb Multiply(const double m[3][3], const Rgb& c) {
  return {m[0][0] * c[0] + m[0][1] * c[1] + m[0][2] * c[2], m[1][0] * c[0] + m[1][1] * c[1] + m[1][2] * c[2],
          m[2][0] * c[0] + m[2][1] * c[1] + m[2][2] * c[2]};
}

}  // namespace

// [SECTION] Colour

Rgb YcbcrToRgb(double y, double cb, double cr, YcbcrMatrix matrix, bool fullRange) {
  // Kr and Kb start as the BT.709 pair, so any matrix other than Bt601 or Bt2020 decodes as
  // BT.709.
  double kr = 0.2126, kb = 0.0722;
  if (matrix == YcbcrMatrix::Bt601) {
    kr = 0.299;
    kb = 0.114;
  } else if (matrix == YcbcrMatrix::Bt2020) {
    kr = 0.2627;
    kb = 0.0593;
  }
  const double centre = 128.0 / 255.0;
  double ey = y, ecb = cb - centre, ecr = cr - centre;
  // Limited range: luma 16/255 maps to 0 and 235/255 to 1, and chroma 240/255 (112 codes above
  // centre) maps to +0.5.
  if (!fullRange) {
    ey = (y - 16.0 / 255.0) * 255.0 / 219.0;
    ecb *= 255.0 / 224.0;
    ecr *= 255.0 / 224.0;
  }
  // R and B come straight from the colour-difference definitions; G is then solved from the luma
  // equation. Example: y = 1 and cb = cr = 128/255 at full range give r = b = 1 and g = 1.
  const double r = ey + 2.0 * (1.0 - kr) * ecr;
  const double b = ey + 2.0 * (1.0 - kb) * ecb;
  const double g = (ey - kr * r - kb * b) / (1.0 - kr - kb);
  return {r, g, b};
}

// Inputs are not clamped; values above 1 follow the power segment.
double SrgbDecode(double c) { return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); }
double SrgbEncode(double c) { return c <= 0.0031308 ? 12.92 * c : 1.055 * std::pow(c, 1.0 / 2.4) - 0.055; }

namespace {
constexpr double kM1 = 2610.0 / 16384.0;
constexpr double kM2 = 2523.0 / 32.0;
constexpr double kC1 = 3424.0 / 4096.0;
constexpr double kC2 = 2413.0 / 128.0;
constexpr double kC3 = 2392.0 / 128.0;
}  // namespace

double PqEncode(double linear) {
  // Negative input is floored at 0 before the fractional power, so it encodes like 0 instead of
  // giving NaN.
  const double p = std::pow(std::max(linear, 0.0), kM1);
  return std::pow((kC1 + kC2 * p) / (1.0 + kC3 * p), kM2);
}

double PqDecode(double encoded) {
  // Input is saturated and p - kC1 floored at 0, so codes at or below the curve's black point
  // decode to 0.
  const double p = std::pow(Saturate(encoded), 1.0 / kM2);
  return std::pow(std::max(p - kC1, 0.0) / (kC2 - kC3 * p), 1.0 / kM1);
}

Rgb Bt709To2020(const Rgb& c) {
  static constexpr double m[3][3] = {
      {0.627404, 0.329282, 0.0433136}, {0.069097, 0.91954, 0.0113612}, {0.0163916, 0.0880132, 0.895595}};
  // Per-channel clamp: a colour outside the target gamut loses its out-of-range part instead of
  // going below 0 or above 1.
  return Saturate(Multiply(m, c));
}

Rgb Bt2020To709(const Rgb& c) {
  static constexpr double m[3][3] = {
      {1.660491, -0.5876411, -0.0728499}, {-0.1245505, 1.1329, -0.0083494}, {-0.0181508, -0.1005789, 1.11873}};
  return Saturate(Multiply(m, c));
}

Rgb SdrToHdr10(const Rgb& srgb, double sdrWhiteNits) {
  // Scales so sRGB 1.0 lands at sdrWhiteNits on the 10000-nit PQ scale; for example, 200 nits
  // becomes 0.02 before widening and PQ encoding.
  const Rgb linear = {SrgbDecode(srgb[0]) * sdrWhiteNits / 10000.0, SrgbDecode(srgb[1]) * sdrWhiteNits / 10000.0,
                      SrgbDecode(srgb[2]) * sdrWhiteNits / 10000.0};
  const Rgb wide = Bt709To2020(linear);
  return {PqEncode(wide[0]), PqEncode(wide[1]), PqEncode(wide[2])};
}

Rgb PqToSdr(const Rgb& pq, double contentPeakNits) {
  Rgb nits = {PqDecode(pq[0]) * 10000.0, PqDecode(pq[1]) * 10000.0, PqDecode(pq[2]) * 10000.0};
  // The roll-off acts on the brightest channel only, and all three channels are then scaled by one
  // factor, keeping their ratios; near-black pixels skip it.
  const double m = std::max({nits[0], nits[1], nits[2]});
  if (m > 0.0001) {
    // The peak is held to 204..10000 nits, so maxLum stays below 1, ks stays below 1 and 1 - ks is
    // never zero.
    const double pMax = PqEncode(std::min(std::max(contentPeakNits, 204.0), 10000.0) / 10000.0);
    const double e0 = PqEncode(m / 10000.0);
    const double e = e0 / pMax;
    const double maxLum = PqEncode(203.0 / 10000.0) / pMax;
    const double ks = 1.5 * maxLum - 0.5;
    double mapped = e0;
    // Below the knee ks the PQ value is kept. Above it, a Hermite spline bends toward maxLum. At e
    // = 1 (the content peak), t = 1 and p = maxLum, so the peak lands on 203 nits.
    if (e > ks) {
      const double t = (e - ks) / (1.0 - ks);
      const double t2 = t * t, t3 = t2 * t;
      const double p = (2 * t3 - 3 * t2 + 1) * ks + (t3 - 2 * t2 + t) * (1 - ks) + (-2 * t3 + 3 * t2) * maxLum;
      mapped = pMax * std::min(p, maxLum);
    }
    mapped = Saturate(mapped);
    nits = Scale(nits, PqDecode(mapped) * 10000.0 / m);
  }
  // Dividing by 203 makes 203 nits the SDR white 1.0 before narrowing to BT.709 and sRGB encoding.
  const Rgb narrow = Bt2020To709(Scale(nits, 1.0 / 203.0));
  return {SrgbEncode(narrow[0]), SrgbEncode(narrow[1]), SrgbEncode(narrow[2])};
}

// [SECTION] Scalers and sharpeners

namespace {

// 3·sin(πd)·sin(πd/3)/(πd)². Near zero it returns the limit 1 to avoid 0/0; at |d| ≥ 3 it is
// outside the support.
double Lanczos3Weight(double d) {
  const double a = std::fabs(d);
  if (a < 0.00001) return 1.0;
  if (a >= 3.0) return 0.0;
  const double x = std::numbers::pi * d;
  return 3.0 * std::sin(x) * std::sin(x / 3.0) / (x * x);
}

}  // namespace

Image Lanczos3(const Image& source, int width, int height) {
  Image out(width, height);
  const double scaleX = double(source.width) / width;
  const double scaleY = double(source.height) / height;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // Maps the output texel centre into the source. When doubling 4 to 8, x = 0 gives sx =
      // -0.25, so bx = -1 and fx = 0.75.
      const double sx = (x + 0.5) * scaleX - 0.5, sy = (y + 0.5) * scaleY - 0.5;
      const int bx = int(std::floor(sx)), by = int(std::floor(sy));
      const double fx = sx - bx, fy = sy - by;
      double wx[6], wy[6], sumX = 0, sumY = 0;
      // Six taps per axis at offsets -2..3 from bx; the weights are normalised by their sums
      // because the cut-off kernel does not sum to 1.
      for (int i = 0; i < 6; ++i) {
        wx[i] = Lanczos3Weight(fx - (i - 2));
        wy[i] = Lanczos3Weight(fy - (i - 2));
        sumX += wx[i];
        sumY += wy[i];
      }
      Rgb acc{0, 0, 0};
      for (int j = 0; j < 6; ++j)
        for (int i = 0; i < 6; ++i) acc = Add(acc, Scale(source.Clamped(bx + i - 2, by + j - 2), wx[i] * wy[j]));
      acc = Scale(acc, 1.0 / (sumX * sumY));
      const Rgb& a = source.Clamped(bx, by);
      const Rgb& b = source.Clamped(bx + 1, by);
      const Rgb& c = source.Clamped(bx, by + 1);
      const Rgb& d = source.Clamped(bx + 1, by + 1);
      // Clamps per channel into the min..max of the four texels around the sample, so the result
      // never overshoots its nearest neighbours.
      out.at(x, y) = Min(Max(acc, Min(Min(a, b), Min(c, d))), Max(Max(a, b), Max(c, d)));
    }
  }
  return out;
}

namespace {

// Weights G fully and R and B by half; it is used only for the direction and edge-strength
// estimates.
double EasuLuma(const Rgb& c) { return c[2] * 0.5 + (c[0] * 0.5 + c[1]); }

// Adds one texel's gradient to the sums: la, lb, lc, ld, le are up, left, centre, right and down.
// Each axis step is divided by the larger one-sided step and saturated, then squared into len. The
// 1e-30 floor keeps a flat line from dividing by zero.
void EasuDirection(double& dirX, double& dirY, double& len, double w, double la, double lb, double lc, double ld,
                   double le) {
  const double dx = ld - lb;
  const double lenX = Saturate(std::fabs(dx) / std::max(std::max(std::fabs(ld - lc), std::fabs(lc - lb)), 1e-30));
  dirX += dx * w;
  len += lenX * lenX * w;
  const double dy = le - la;
  const double lenY = Saturate(std::fabs(dy) / std::max(std::max(std::fabs(le - lc), std::fabs(lc - la)), 1e-30));
  dirY += dy * w;
  len += lenY * lenY * w;
}

}  // namespace

Image Easu(const Image& source, int width, int height) {
  Image out(width, height);
  const double scaleX = double(source.width) / width;
  const double scaleY = double(source.height) / height;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      double px = (x + 0.5) * scaleX - 0.5, py = (y + 0.5) * scaleY - 0.5;
      const int fx = int(std::floor(px)), fy = int(std::floor(py));
      px -= fx;
      py -= fy;
      // The 12-tap window by offset from f.
      static constexpr int kTaps[12][2] = {{0, -1}, {1, -1}, {-1, 0}, {0, 0}, {1, 0}, {2, 0},
                                           {-1, 1}, {0, 1},  {1, 1},  {2, 1}, {0, 2}, {1, 2}};
      // Names the taps in kTaps order; F, G, J and K are the 2x2 square around the sample.
      enum { B, C, E, F, G, H, I, J, K, L, N, O };
      Rgb t[12];
      double l[12];
      for (int i = 0; i < 12; ++i) {
        t[i] = source.Clamped(fx + kTaps[i][0], fy + kTaps[i][1]);
        l[i] = EasuLuma(t[i]);
      }
      double dirX = 0, dirY = 0, len = 0;
      // Each centre texel adds its gradient with its bilinear weight; for example, F at offset (0,
      // 0) uses (1 - px)(1 - py).
      EasuDirection(dirX, dirY, len, (1 - px) * (1 - py), l[B], l[E], l[F], l[G], l[J]);
      EasuDirection(dirX, dirY, len, px * (1 - py), l[C], l[F], l[G], l[H], l[K]);
      EasuDirection(dirX, dirY, len, (1 - px) * py, l[F], l[I], l[J], l[K], l[N]);
      EasuDirection(dirX, dirY, len, px * py, l[G], l[J], l[K], l[L], l[O]);
      const double dirR = dirX * dirX + dirY * dirY;
      // A near-zero direction falls back to the x axis, so normalising never divides by zero.
      if (dirR < 1.0 / 32768.0) {
        dirX = 1;
        dirY = 0;
      } else {
        dirX /= std::sqrt(dirR);
        dirY /= std::sqrt(dirR);
      }
      // The bilinear weights sum to 1 and each texel adds at most 2w, so len ≤ 2; halving then
      // squaring gives 0..1.
      len *= 0.5;
      len *= len;
      // With dir at unit length, stretch is 1 on an axis and √2 on a diagonal. The dir axis is
      // scaled by lenX and the perpendicular axis shrinks by up to half as len grows.
      const double stretch = (dirX * dirX + dirY * dirY) / std::max(std::fabs(dirX), std::fabs(dirY));
      const double lenX = 1 + (stretch - 1) * len, lenY = 1 - 0.5 * len;
      // lob runs from 0.5 on flat areas to 0.21 at len = 1. wA reaches 0 at d2 = 1/lob, so capping
      // d2 there gives farther taps zero weight instead of a rising wA.
      const double lob = 0.5 + ((1.0 / 4.0 - 0.04) - 0.5) * len;
      const double clp = 1.0 / lob;
      Rgb acc{0, 0, 0};
      double weights = 0;
      for (int i = 0; i < 12; ++i) {
        const double ox = kTaps[i][0] - px, oy = kTaps[i][1] - py;
        const double vx = (ox * dirX + oy * dirY) * lenX;
        const double vy = (ox * -dirY + oy * dirX) * lenY;
        const double d2 = std::min(vx * vx + vy * vy, clp);
        // At d2 = 0, wB = 25/16 - 9/16 = 1 and wA = 1, so a tap at the sample point weighs 1.
        double wB = 2.0 / 5.0 * d2 - 1.0, wA = lob * d2 - 1.0;
        wB *= wB;
        wA *= wA;
        wB = 25.0 / 16.0 * wB - (25.0 / 16.0 - 1.0);
        acc = Add(acc, Scale(t[i], wB * wA));
        weights += wB * wA;
      }
      const Rgb lo = Min(Min(t[F], t[G]), Min(t[J], t[K]));
      const Rgb hi = Max(Max(t[F], t[G]), Max(t[J], t[K]));
      // Normalised by the weight sum, then clamped per channel to the range of F, G, J and K.
      out.at(x, y) = Min(hi, Max(lo, Scale(acc, 1.0 / weights)));
    }
  }
  return out;
}

Image Rcas(const Image& source, double sharpness) {
  // With lobe ≥ -0.1875, the denominator 4·lobe + 1 stays at least 0.25.
  constexpr double kLimit = 0.25 - 1.0 / 16.0;
  Image out(source.width, source.height);
  for (int y = 0; y < source.height; ++y) {
    for (int x = 0; x < source.width; ++x) {
      const Rgb& b = source.Clamped(x, y - 1);
      const Rgb& d = source.Clamped(x - 1, y);
      const Rgb& e = source.at(x, y);
      const Rgb& f = source.Clamped(x + 1, y);
      const Rgb& h = source.Clamped(x, y + 1);
      double lobe = -1e300;
      for (int c = 0; c < 3; ++c) {
        const double mn4 = std::min({b[c], d[c], f[c], h[c]});
        const double mx4 = std::max({b[c], d[c], f[c], h[c]});
        // hitMin and hitMax bound how negative the lobe may go before the result leaves 0..1. The
        // 1e-30 floors cover all-black (mx4 = 0) and all-white (mn4 = 1) neighbours.
        const double hitMin = std::min(mn4, e[c]) / std::max(4.0 * mx4, 1e-30);
        const double hitMax = (1.0 - std::max(mx4, e[c])) / std::min(4.0 * mn4 - 4.0, -1e-30);
        // Taking the max across channels keeps the least negative, most restrictive lobe;
        // sharpness then scales it, so 0.5 halves it.
        lobe = std::max(lobe, std::max(-hitMin, hitMax));
      }
      lobe = std::max(-kLimit, std::min(lobe, 0.0)) * sharpness;
      Rgb r;
      // Cross taps weigh lobe and the centre 1, normalised by the total; lobe = -0.1875 gives (e -
      // 0.1875·sum) / 0.25.
      for (int c = 0; c < 3; ++c) r[c] = (lobe * (b[c] + d[c] + f[c] + h[c]) + e[c]) / (4.0 * lobe + 1.0);
      out.at(x, y) = r;
    }
  }
  return out;
}

Image Cas(const Image& source, double sharpness) {
  const double s = Saturate(sharpness);
  // peak runs from -1/8 at sharpness 0 to -1/5 at 1.
  const double peak = -1.0 / (5.0 * s + (8.0 - 8.0 * s));
  Image out(source.width, source.height);
  for (int y = 0; y < source.height; ++y) {
    for (int x = 0; x < source.width; ++x) {
      // Reads green only; the cross and full-3x3 extremes are summed into a soft min and max on a
      // 0..2 scale.
      double mnCross = 1e300, mxCross = -1e300, mnAll = 1e300, mxAll = -1e300;
      for (int j = -1; j <= 1; ++j) {
        for (int i = -1; i <= 1; ++i) {
          const double g = source.Clamped(x + i, y + j)[1];
          mnAll = std::min(mnAll, g);
          mxAll = std::max(mxAll, g);
          if (i == 0 || j == 0) {
            mnCross = std::min(mnCross, g);
            mxCross = std::max(mxCross, g);
          }
        }
      }
      const double mn = mnCross + mnAll, mx = mxCross + mxAll;
      // amp falls toward 0 as the soft min nears 0 or the soft max nears 2, so dark and
      // near-clipped neighbourhoods are sharpened less.
      const double amp = std::sqrt(Saturate(std::min(mn, 2.0 - mx) / std::max(mx, 1e-30)));
      const double w = amp * peak;
      const Rgb cross = Add(Add(source.Clamped(x, y - 1), source.Clamped(x - 1, y)),
                            Add(source.Clamped(x + 1, y), source.Clamped(x, y + 1)));
      // Cross taps weigh w and the centre 1, normalised by 1 + 4w; at w = -0.2 the divisor is 0.2.
      out.at(x, y) = Saturate(Scale(Add(Scale(cross, w), source.at(x, y)), 1.0 / (1.0 + 4.0 * w)));
    }
  }
  return out;
}

Image Nis(const Image& source, const NisConfig& k, bool pqInput) {
  const NisCoefficients& tables = NisCoefficientTables();
  const int width = int(k.kOutputViewportWidth), height = int(k.kOutputViewportHeight);
  Image out(width, height);
  auto luma = [&](const Rgb& c) { return pqInput ? Luma2020(c) : Luma709(c); };
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const double px = (x + 0.5) * k.kScaleX - 0.5, py = (y + 0.5) * k.kScaleY - 0.5;
      const int bx = int(std::floor(px)), by = int(std::floor(py));
      // The fraction picks a coefficient row; the min keeps a fraction rounding up to 1 inside the
      // tables.
      const int phaseX = std::min(int((px - bx) * kNisPhases), kNisPhases - 1);
      const int phaseY = std::min(int((py - by) * kNisPhases), kNisPhases - 1);
      const auto& sx = tables.scaler[phaseX];
      const auto& sy = tables.scaler[phaseY];
      const auto& ux = tables.usm[phaseX];
      const auto& uy = tables.usm[phaseY];
      Rgb colour{0, 0, 0};
      double detailX = 0, detailY = 0, l[6][6];
      // colour is the separable scaler filter. detailX and detailY each use the usm weights on one
      // axis and the scaler weights on the other.
      for (int j = 0; j < 6; ++j) {
        for (int i = 0; i < 6; ++i) {
          const Rgb& c = source.Clamped(bx + i - 2, by + j - 2);
          l[j][i] = luma(c);
          colour = Add(colour, Scale(c, double(sx[i]) * sy[j]));
          detailX += l[j][i] * (double(ux[i]) * sy[j]);
          detailY += l[j][i] * (double(sx[i]) * uy[j]);
        }
      }
      // Steps and the luma range come from the inner 4x4 of the window only.
      double stepX = 0, stepY = 0, minL = l[1][1], maxL = l[1][1];
      for (int j = 1; j <= 4; ++j) {
        for (int i = 1; i <= 4; ++i) {
          minL = std::min(minL, l[j][i]);
          maxL = std::max(maxL, l[j][i]);
          if (i < 4) stepX = std::max(stepX, std::fabs(l[j][i + 1] - l[j][i]));
          if (j < 4) stepY = std::max(stepY, std::fabs(l[j + 1][i] - l[j][i]));
        }
      }
      // An axis is sharpened only if its step beats the other's times kDetectRatio; if neither
      // dominates, both are used.
      double acrossX = stepY * k.kDetectRatio < stepX ? 1 : 0;
      double acrossY = stepX * k.kDetectRatio < stepY ? 1 : 0;
      if (acrossX == 0 && acrossY == 0) acrossX = acrossY = 1;
      // gate fades sharpening in with edge step up to kDetectThres; ramp moves strength and limit
      // with the filtered colour's luma.
      const double gate = Saturate(std::max(stepX, stepY) / k.kDetectThres);
      const double ramp = Saturate((luma(colour) - k.kSharpStartY) * k.kSharpScaleY);
      double strength = k.kSharpStrengthMin + k.kSharpStrengthScale * ramp;
      const double limit = k.kSharpLimitMin + k.kSharpLimitScale * ramp;
      // A high max/min luma ratio lowers strength; kEps keeps the ratio finite at black.
      const double contrast = (maxL + k.kEps) / (std::max(minL, 0.0) + k.kEps);
      strength *= k.kContrastBoost * (1.0 - Saturate((contrast - k.kMinContrastRatio) * k.kRatioNorm));
      // One clamped detail value is added to all three channels before saturating.
      const double detail = std::clamp(strength * gate * (acrossX * detailX + acrossY * detailY), -limit, limit);
      out.at(x, y) = Saturate(Add(colour, {detail, detail, detail}));
    }
  }
  return out;
}

}  // namespace orvane::reference
