#pragma once

// Plain double-precision versions of the frame-generation programs (client/shaders/frame_gen_*),
// written from the same arithmetic, for the tests that hold the GPU results against them.
// Texel reads outside clamp to the edge; bilinear samples are taken as the linear clamp sampler
// takes them (texel centres at half-integers of the normalised position times the size).

#include <array>
#include <cstdint>
#include <vector>

namespace orvane::reference {

// One texture as a program sees it: width x height texels of `channels` values.
struct Plane {
  int width = 0;
  int height = 0;
  int channels = 1;
  std::vector<double> values;

  Plane() = default;
  Plane(int w, int h, int c, double fill = 0)
      : width(w), height(h), channels(c), values(std::size_t(w) * h * c, fill) {}
  double& at(int x, int y, int c = 0) { return values[(std::size_t(y) * width + x) * channels + c]; }
  double at(int x, int y, int c = 0) const { return values[(std::size_t(y) * width + x) * channels + c]; }
  double Clamped(int x, int y, int c = 0) const;
  // Bilinear at the normalised position (u, v), clamped to the edge.
  std::array<double, 4> Sample(double u, double v) const;
};

struct FlowParams {
  std::uint32_t width = 0, height = 0;  // texels written
  std::uint32_t srcWidth = 0, srcHeight = 0;
  bool isTop = false;
  double lambda = 0;
  bool cutEnabled = false;
  double costScale = 0;
};

struct PictureParams {
  std::uint32_t width = 0, height = 0;
  double invFlowWidth = 0, invFlowHeight = 0;
  double t = 0;
  double confLo = 0, confHi = 0;
  bool reset = false;
};

// Luma pyramid: (luma, weight) texels.
Plane LumaBase(const Plane& lumaPlane, const Plane& staticMask, const FlowParams& p);
Plane LumaDown(const Plane& finer, const FlowParams& p);
// Flows: (x, y, cost, confidence) texels.
Plane FlowSearch(const Plane& a, const Plane& b, const Plane& coarser, const FlowParams& p);
Plane FlowRefine(const Plane& flow, const Plane& guide, const FlowParams& p);
// The scene buffer's three words: cut (0 or 1), mean cost, mean luma difference.
std::array<double, 3> SceneCut(const Plane& a, const Plane& b, const Plane& flow, const FlowParams& p);
Plane HardwareFlow(const Plane& vectors, const Plane& costs, const FlowParams& p);
// Pictures: RGB(A) texels.
Plane Interpolate(const Plane& previous, const Plane& current, const Plane& middle, const Plane& staticMask, bool cut,
                  const PictureParams& p);
Plane Extrapolate(const Plane& current, const Plane& backward, bool cut, const PictureParams& p);
// 576 tile errors, row-major over the 32 x 18 grid.
std::vector<double> Quality(const Plane& generated, const Plane& truth, const PictureParams& p);
Plane StaticMask(const Plane& previous, const Plane& current, const Plane& mask, const PictureParams& p);
Plane MiddleFlow(const Plane& lumaPrevious, const Plane& lumaCurrent, const Plane& forward, const Plane& backward,
                 const PictureParams& p);

}  // namespace orvane::reference
