/*
 * Double-precision CPU versions of a frame-generation pipeline, built on a `Plane` grid read
 * through `at`, `Clamped` (edge-repeating) and `Sample` (bilinear). `LumaBase` and `LumaDown`
 * build half-size levels that pair luma with a validity weight. `FlowSearch` matches blocks from
 * the top level down, each level seeded by the coarser one, and `FlowRefine` smooths the result.
 * `SceneCut`, `HardwareFlow`, `MiddleFlow`, `StaticMask`, `Interpolate` and `Extrapolate` turn
 * flow and a per-pixel stillness counter into a generated frame, and `Quality` scores that frame
 * against a true one in 32x18 tiles. Each function returns a new plane sized from its params.
 */
#include "tests/video/reference/frame_gen_reference.h"

#include <algorithm>
#include <cmath>

namespace orvane::reference {

namespace {

using Vec = std::array<double, 2>;

// Clamps to [0, 1]; several weights below are fed through it.
double Saturate(double v) { return std::clamp(v, 0.0, 1.0); }
double Length(Vec v) { return std::hypot(v[0], v[1]); }
// Maps the stillness count from `StaticMask` to a weight: 12 or fewer still frames give 0, 18 or
// more give 1, and 15 gives 0.5.
double StaticWeight(double count) { return Saturate((count - 12.0) / 6.0); }

}  // namespace

// Out-of-range coordinates repeat the edge texel, so x = -1 reads column 0.
double Plane::Clamped(int x, int y, int c) const {
  return at(std::clamp(x, 0, width - 1), std::clamp(y, 0, height - 1), c);
}

// Texel centres sit at half-integers. For width 4 and u = 0.5, sx = 1.5, x0 = 1 and fx = 0.5, so
// columns 1 and 2 count equally. Channels past the fourth are never read, and unused outputs stay
// 0.
std::array<double, 4> Plane::Sample(double u, double v) const {
  const double sx = u * width - 0.5, sy = v * height - 0.5;
  const int x0 = static_cast<int>(std::floor(sx)), y0 = static_cast<int>(std::floor(sy));
  const double fx = sx - x0, fy = sy - y0;
  std::array<double, 4> out{};
  for (int c = 0; c < channels && c < 4; ++c) {
    out[c] = (Clamped(x0, y0, c) * (1 - fx) + Clamped(x0 + 1, y0, c) * fx) * (1 - fy) +
             (Clamped(x0, y0 + 1, c) * (1 - fx) + Clamped(x0 + 1, y0 + 1, c) * fx) * fy;
  }
  return out;
}

// Channel 0 is the mean of a 2x2 source block. Channel 1 is 1 minus the static weight, so pixels
// that have been still a long time count less when matching. The min keeps odd source sizes in
// range: with srcWidth 5, x = 2 reads column 4 twice.
Plane LumaBase(const Plane& lumaPlane, const Plane& staticMask, const FlowParams& p) {
  Plane out(int(p.width), int(p.height), 2);
  for (int y = 0; y < out.height; ++y)
    for (int x = 0; x < out.width; ++x) {
      double sum = 0;
      for (int dy = 0; dy < 2; ++dy)
        for (int dx = 0; dx < 2; ++dx)
          sum += lumaPlane.at(std::min(2 * x + dx, int(p.srcWidth) - 1), std::min(2 * y + dy, int(p.srcHeight) - 1));
      const double still = staticMask.Sample((x + 0.5) / p.width, (y + 0.5) / p.height)[0];
      out.at(x, y, 0) = sum / 4;
      out.at(x, y, 1) = 1 - StaticWeight(still);
    }
  return out;
}

// Luma is averaged by the finer level's validity. When the four weights sum to 0.01 or less it
// falls back to the plain mean instead of dividing by almost zero. The mean weight becomes the new
// validity.
Plane LumaDown(const Plane& finer, const FlowParams& p) {
  Plane out(int(p.width), int(p.height), 2);
  for (int y = 0; y < out.height; ++y)
    for (int x = 0; x < out.width; ++x) {
      double weights = 0, weighted = 0, plain = 0;
      for (int dy = 0; dy < 2; ++dy)
        for (int dx = 0; dx < 2; ++dx) {
          const int sx = std::min(2 * x + dx, int(p.srcWidth) - 1), sy = std::min(2 * y + dy, int(p.srcHeight) - 1);
          weights += finer.at(sx, sy, 1);
          weighted += finer.at(sx, sy, 0) * finer.at(sx, sy, 1);
          plain += finer.at(sx, sy, 0);
        }
      out.at(x, y, 0) = weights > 0.01 ? weighted / weights : plain / 4;
      out.at(x, y, 1) = weights / 4;
    }
  return out;
}

namespace {

// The taps are the centre, four points two texels away along the axes, the four diagonal
// neighbours and the four corners at (±2, ±2).
constexpr int kTaps = 13;
constexpr int kOffsets[kTaps][2] = {{0, 0},  {-2, 0}, {2, 0},   {0, -2}, {0, 2},  {-1, -1}, {1, -1},
                                    {-1, 1}, {1, 1},  {-2, -2}, {2, -2}, {-2, 2}, {2, 2}};
constexpr double kNoMatch = 0.35;

// `total` includes the search penalty and `cost` does not. `total` starts at 1e9 so the first
// attempt always replaces it.
struct Match {
  Vec v{0, 0};
  double total = 1e9;
  double cost = kNoMatch;
  double weight = 0;
};

// Compares the 13-tap patch in `a` with `b` sampled at the same taps shifted by `v`. Each tap is
// weighted by both validities. The cost is the mean-removed absolute difference plus a quarter of
// the mean difference. Below a summed weight of 0.5 it returns `kNoMatch`; up to 3 it blends
// toward `kNoMatch`, so sumW 1.5 lands halfway. The summed weight is written back through
// `weight`.
double MatchCost(const Plane& a, const Plane& b, int px, int py, Vec v, double& weight) {
  double la[kTaps], lb[kTaps], w[kTaps];
  double sumW = 0, sumA = 0, sumB = 0;
  for (int i = 0; i < kTaps; ++i) {
    const int ax = px + kOffsets[i][0], ay = py + kOffsets[i][1];
    const auto texel =
        b.Sample((px + 0.5 + v[0] + kOffsets[i][0]) / b.width, (py + 0.5 + v[1] + kOffsets[i][1]) / b.height);
    la[i] = a.Clamped(ax, ay, 0);
    lb[i] = texel[0];
    w[i] = a.Clamped(ax, ay, 1) * texel[1];
    sumW += w[i];
    sumA += w[i] * la[i];
    sumB += w[i] * lb[i];
  }
  weight = sumW;
  if (sumW < 0.5) return kNoMatch;
  const double mA = sumA / sumW, mB = sumB / sumW;
  double diff = 0;
  for (int i = 0; i < kTaps; ++i) diff += w[i] * std::abs((la[i] - mA) - (lb[i] - mB));
  const double c = diff / sumW + 0.25 * std::abs(mA - mB);
  return kNoMatch + Saturate(sumW / 3) * (c - kNoMatch);
}

}  // namespace

// Keeps, for each texel, the vector with the lowest cost plus penalty. The top level tries every
// integer vector within ±4, penalised by lambda/4 times its length. Lower levels take the coarser
// level's vector at this point and at four neighbours. Three rounds of eight steps (1, 0.5, 0.25)
// then move outward from the best vector at the start of each round.
Plane FlowSearch(const Plane& a, const Plane& b, const Plane& coarser, const FlowParams& p) {
  Plane out(int(p.width), int(p.height), 4);
  for (int y = 0; y < out.height; ++y)
    for (int x = 0; x < out.width; ++x) {
      Match best;
      auto attempt = [&](Vec v, double penalty) {
        double weight = 0;
        const double c = MatchCost(a, b, x, y, v, weight);
        if (c + penalty < best.total) best = {v, c + penalty, c, weight};
      };
      Vec prediction{0, 0};
      if (p.isTop) {
        for (int vy = -4; vy <= 4; ++vy)
          for (int vx = -4; vx <= 4; ++vx)
            attempt({double(vx), double(vy)}, p.lambda / 4 * Length({double(vx), double(vy)}));
      } else {
        // This is the texel centre in coarser-level units, so x = 5 gives 2.75. The normalisation
        // by srcWidth expects `coarser` to be srcWidth wide. Vectors are doubled because one
        // coarse texel spans two here.
        const double cx = (x + 0.5) / 2, cy = (y + 0.5) / 2;
        auto coarse = [&](double dx, double dy) {
          const auto f = coarser.Sample((cx + dx) / p.srcWidth, (cy + dy) / p.srcHeight);
          return Vec{2 * f[0], 2 * f[1]};
        };
        prediction = coarse(0, 0);
        attempt(prediction, 0);
        for (auto [dx, dy] : {std::pair{-1, 0}, std::pair{1, 0}, std::pair{0, -1}, std::pair{0, 1}}) {
          const Vec v = coarse(dx, dy);
          attempt(v, p.lambda * Length({v[0] - prediction[0], v[1] - prediction[1]}));
        }
      }
      constexpr int kSteps[8][2] = {{-1, 0}, {1, 0}, {0, -1}, {0, 1}, {-1, -1}, {1, -1}, {-1, 1}, {1, 1}};
      // The penalty is always measured from the prediction, not from the round's start point. On
      // the top level the prediction is zero.
      for (double step : {1.0, 0.5, 0.25}) {
        const Vec from = best.v;
        for (const auto& s : kSteps) {
          const Vec v{from[0] + s[0] * step, from[1] + s[1] * step};
          attempt(v, p.lambda * Length({v[0] - prediction[0], v[1] - prediction[1]}));
        }
      }
      const double confidence = Saturate(best.weight / 3);
      out.at(x, y, 0) = best.v[0];
      out.at(x, y, 1) = best.v[1];
      // A confidence of 0 means no tap had any weight, so the cost is reported as 0.
      out.at(x, y, 2) = confidence > 0 ? best.cost : 0;
      out.at(x, y, 3) = confidence;
    }
  return out;
}

// A 5x5 joint-bilateral filter. Weights combine spatial distance, luma similarity from the guide's
// channel 0, exp(-40 cost) against poor matches, and confidence plus 0.02 so that zero-confidence
// neighbours still count a little. Cost and confidence pass through unchanged.
Plane FlowRefine(const Plane& flow, const Plane& guide, const FlowParams& p) {
  Plane out(int(p.width), int(p.height), 4);
  for (int y = 0; y < out.height; ++y)
    for (int x = 0; x < out.width; ++x) {
      const double lumaP = guide.at(x, y, 0);
      double sx = 0, sy = 0, weights = 0;
      for (int dy = -2; dy <= 2; ++dy)
        for (int dx = -2; dx <= 2; ++dx) {
          const double w = std::exp(-(dx * dx + dy * dy) / 4.0) *
                           std::exp(-30 * std::abs(guide.Clamped(x + dx, y + dy, 0) - lumaP)) *
                           std::exp(-40 * flow.Clamped(x + dx, y + dy, 2)) * (flow.Clamped(x + dx, y + dy, 3) + 0.02);
          sx += w * flow.Clamped(x + dx, y + dy, 0);
          sy += w * flow.Clamped(x + dx, y + dy, 1);
          weights += w;
        }
      out.at(x, y, 0) = weights > 0.000001 ? sx / weights : flow.at(x, y, 0);
      out.at(x, y, 1) = weights > 0.000001 ? sy / weights : flow.at(x, y, 1);
      out.at(x, y, 2) = flow.at(x, y, 2);
      out.at(x, y, 3) = flow.at(x, y, 3);
    }
  return out;
}

std::array<double, 3> SceneCut(const Plane& a, const Plane& b, const Plane& flow, const FlowParams& p) {
  double sc = 0, sd = 0;
  for (int gy = 0; gy < 36; ++gy)
    for (int gx = 0; gx < 64; ++gx) {
      const double u = (gx + 0.5) / 64, v = (gy + 0.5) / 36;
      sc += flow.at(std::min(int(u * flow.width), flow.width - 1), std::min(int(v * flow.height), flow.height - 1), 2);
      const int lx = std::min(int(u * a.width), a.width - 1), ly = std::min(int(v * a.height), a.height - 1);
      sd += std::abs(a.at(lx, ly, 0) - b.at(lx, ly, 0));
    }
  const bool cut = p.cutEnabled && (sc > 207.36 || (sc > 115.2 && sd > 414.72));
  return {cut ? 1.0 : 0.0, sc / 2304, sd / 2304};
}

// Nearest-neighbour upsampling of a vector grid. Vectors are scaled by lambda/32 and costs by
// costScale, and confidence is fixed at 1. The 64-bit product keeps x * srcWidth from overflowing.
// With width 8 and srcWidth 2, x = 5 reads qx = 1.
Plane HardwareFlow(const Plane& vectors, const Plane& costs, const FlowParams& p) {
  Plane out(int(p.width), int(p.height), 4);
  for (int y = 0; y < out.height; ++y)
    for (int x = 0; x < out.width; ++x) {
      const int qx = std::min(int(std::uint64_t(x) * p.srcWidth / p.width), int(p.srcWidth) - 1);
      const int qy = std::min(int(std::uint64_t(y) * p.srcHeight / p.height), int(p.srcHeight) - 1);
      out.at(x, y, 0) = vectors.at(qx, qy, 0) * p.lambda / 32;
      out.at(x, y, 1) = vectors.at(qx, qy, 1) * p.lambda / 32;
      out.at(x, y, 2) = costs.at(qx, qy, 0) * p.costScale;
      out.at(x, y, 3) = 1;
    }
  return out;
}

// The fallback is whichever frame is nearer in time. Middle-flow vectors are in flow texels and
// become uv through invFlow. Previous is read t back along the vector and current 1 - t forward.
// Each side is weighted by its agreement channel, its closeness in time and how far it is from
// static.
Plane Interpolate(const Plane& previous, const Plane& current, const Plane& middle, const Plane& staticMask, bool cut,
                  const PictureParams& p) {
  Plane out(int(p.width), int(p.height), 3);
  for (int y = 0; y < out.height; ++y)
    for (int x = 0; x < out.width; ++x) {
      const double u = (x + 0.5) / p.width, v = (y + 0.5) / p.height;
      const auto fallback = p.t < 0.5 ? previous.Sample(u, v) : current.Sample(u, v);
      std::array<double, 4> result = fallback;
      if (!cut) {
        const auto m = middle.Sample(u, v);
        const double du = m[0] * p.invFlowWidth, dv = m[1] * p.invFlowHeight;
        const double ua = u - p.t * du, va = v - p.t * dv, ub = u + (1 - p.t) * du, vb = v + (1 - p.t) * dv;
        const auto a = previous.Sample(ua, va);
        const auto b = current.Sample(ub, vb);
        const double wA = m[2] * (1 - p.t) * (1 - StaticWeight(staticMask.Sample(ua, va)[0]));
        const double wB = m[3] * p.t * (1 - StaticWeight(staticMask.Sample(ub, vb)[0]));
        double around = 0;
        for (int dy = -1; dy <= 1; ++dy)
          for (int dx = -1; dx <= 1; ++dx) around = std::max(around, staticMask.Clamped(x + dx, y + dy));
        // `k` pulls the result back to the fallback where any 3x3 neighbour is long still, or the
        // centre count exceeds 3; a count of 4.5 gives 0.5 and 6 gives 1. `at(x, y)` expects the
        // mask at output size.
        const double k = std::max(StaticWeight(around), Saturate((staticMask.at(x, y) - 3) / 3));
        for (int c = 0; c < 3; ++c) {
          const double blend = wA + wB > 0.0001 ? (a[c] * wA + b[c] * wB) / (wA + wB) : fallback[c];
          // The blend reaches full strength once either agreement reaches 0.25.
          const double r = fallback[c] + Saturate(4 * std::max(m[2], m[3])) * (blend - fallback[c]);
          result[c] = r + k * (fallback[c] - r);
        }
      }
      for (int c = 0; c < 3; ++c) out.at(x, y, c) = result[c];
    }
  return out;
}

// Follows backward flow once, then reads it again at the displaced point, and moves current by t
// times that second vector. A cost at or below confLo moves fully and one at or above confHi not
// at all. On a cut the output is current as it is.
Plane Extrapolate(const Plane& current, const Plane& backward, bool cut, const PictureParams& p) {
  Plane out(int(p.width), int(p.height), 3);
  for (int y = 0; y < out.height; ++y)
    for (int x = 0; x < out.width; ++x) {
      const double u = (x + 0.5) / p.width, v = (y + 0.5) / p.height;
      const auto c = current.Sample(u, v);
      std::array<double, 4> result = c;
      if (!cut) {
        const auto f1 = backward.Sample(u, v);
        const auto g = backward.Sample(u + p.t * f1[0] * p.invFlowWidth, v + p.t * f1[1] * p.invFlowHeight);
        const auto moved = current.Sample(u + p.t * g[0] * p.invFlowWidth, v + p.t * g[1] * p.invFlowHeight);
        const double a = Saturate((p.confHi - g[2]) / (p.confHi - p.confLo));
        for (int k = 0; k < 3; ++k) result[k] = c[k] + a * (moved[k] - c[k]);
      }
      for (int k = 0; k < 3; ++k) out.at(x, y, k) = result[k];
    }
  return out;
}

// Mean squared error per tile, averaged over RGB. Integer division drops the pixels past the last
// full tile: width 1290 gives tw = 40 and ignores 10 columns. If a tile would be 0 wide or tall,
// every tile stays 0.
std::vector<double> Quality(const Plane& generated, const Plane& truth, const PictureParams& p) {
  std::vector<double> tiles(32 * 18, 0.0);
  const int tw = int(p.width / 32), th = int(p.height / 18);
  if (tw * th == 0) return tiles;
  for (int row = 0; row < 18; ++row)
    for (int column = 0; column < 32; ++column) {
      double sum = 0;
      for (int y = row * th; y < (row + 1) * th; ++y)
        for (int x = column * tw; x < (column + 1) * tw; ++x)
          for (int c = 0; c < 3; ++c) sum += std::pow(generated.at(x, y, c) - truth.at(x, y, c), 2) / 3;
      tiles[std::size_t(row) * 32 + column] = sum / (tw * th);
    }
  return tiles;
}

// Counts the frames in a row in which no channel changed by 0.045 or more, capped at 64. Any
// larger change, or `p.reset`, sets the count back to 0.
Plane StaticMask(const Plane& previous, const Plane& current, const Plane& mask, const PictureParams& p) {
  Plane out(int(p.width), int(p.height), 1);
  for (int y = 0; y < out.height; ++y)
    for (int x = 0; x < out.width; ++x) {
      double largest = 0;
      for (int c = 0; c < 3; ++c) largest = std::max(largest, std::abs(previous.at(x, y, c) - current.at(x, y, c)));
      out.at(x, y) = largest < 0.045 && !p.reset ? std::min(mask.at(x, y) + 1, 64.0) : 0;
    }
  return out;
}

// Finds, for each texel, the vector through it at time t that best links the two frames. `cA` and
// `cB` test whether forward flow at the previous end and negated backward flow at the current end
// agree with it; the tolerance grows with length, so \|v\| = 10 gives s = 2.2. A disagreement adds
// up to 0.2. Luma error over five taps counts only when validity sums above 0.25. `cA` and `cB`
// become the weights that `Interpolate` reads.
Plane MiddleFlow(const Plane& lumaPrevious, const Plane& lumaCurrent, const Plane& forward, const Plane& backward,
                 const PictureParams& p) {
  Plane out(int(p.width), int(p.height), 4);
  const double t = p.t;
  auto at = [&](const Plane& plane, Vec q) { return plane.Sample(q[0] * p.invFlowWidth, q[1] * p.invFlowHeight); };
  auto f01 = [&](Vec q) {
    const auto f = at(forward, q);
    return Vec{f[0], f[1]};
  };
  auto f10 = [&](Vec q) {
    const auto f = at(backward, q);
    return Vec{f[0], f[1]};
  };
  for (int y = 0; y < out.height; ++y)
    for (int x = 0; x < out.width; ++x) {
      const Vec q{x + 0.5, y + 0.5};
      Vec bestV{0, 0};
      double bestCost = 1e9, bestA = 0, bestB = 0;
      auto attempt = [&](Vec v) {
        const double s = 1 + 0.12 * Length(v);
        const Vec fa = f01({q[0] - t * v[0], q[1] - t * v[1]});
        const Vec fb = f10({q[0] + (1 - t) * v[0], q[1] + (1 - t) * v[1]});
        const double cA = std::exp(-(std::pow(fa[0] - v[0], 2) + std::pow(fa[1] - v[1], 2)) / (s * s));
        const double cB = std::exp(-(std::pow(fb[0] + v[0], 2) + std::pow(fb[1] + v[1], 2)) / (s * s));
        double sum = 0, weights = 0;
        for (auto [ox, oy] : {std::pair{0.0, 0.0}, std::pair{-1.5, -1.5}, std::pair{1.5, -1.5}, std::pair{-1.5, 1.5},
                              std::pair{1.5, 1.5}}) {
          const auto a = at(lumaPrevious, {q[0] - t * v[0] + ox, q[1] - t * v[1] + oy});
          const auto b = at(lumaCurrent, {q[0] + (1 - t) * v[0] + ox, q[1] + (1 - t) * v[1] + oy});
          sum += a[1] * b[1] * std::abs(a[0] - b[0]);
          weights += a[1] * b[1];
        }
        const double e = weights > 0.25 ? sum / weights : 0;
        const double cost = cA * cB * e + 0.1 * (2 - cA - cB);
        if (cost < bestCost) {
          bestV = v;
          bestCost = cost;
          bestA = cA;
          bestB = cB;
        }
      };
      Vec v = f01(q);
      // A fixed-point step run twice: v is replaced by the forward flow at q - t·v, so it moves
      // toward the vector that passes through q at time t.
      for (int i = 0; i < 2; ++i) v = f01({q[0] - t * v[0], q[1] - t * v[1]});
      attempt(v);
      Vec w = f10(q);
      w = {-w[0], -w[1]};
      for (int i = 0; i < 2; ++i) {
        const Vec f = f10({q[0] + (1 - t) * w[0], q[1] + (1 - t) * w[1]});
        w = {-f[0], -f[1]};
      }
      attempt(w);
      attempt(f01(q));
      const Vec b0 = f10(q);
      attempt({-b0[0], -b0[1]});
      // Candidates from six texels away let vectors from nearby regions, such as across an object
      // edge, win here.
      for (auto [dx, dy] : {std::pair{-6.0, 0.0}, std::pair{6.0, 0.0}, std::pair{0.0, -6.0}, std::pair{0.0, 6.0}}) {
        attempt(f01({q[0] + dx, q[1] + dy}));
        const Vec b = f10({q[0] + dx, q[1] + dy});
        attempt({-b[0], -b[1]});
      }
      out.at(x, y, 0) = bestV[0];
      out.at(x, y, 1) = bestV[1];
      out.at(x, y, 2) = bestA;
      out.at(x, y, 3) = bestB;
    }
  return out;
}

}  // namespace orvane::reference
