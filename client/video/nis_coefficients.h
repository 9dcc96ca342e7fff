#pragma once

// The coefficient tables of our NVIDIA Image Scaling pass: 64 phases x 8 taps each (6 used, the
// last 2 zero), uploaded as two 2 x 64 RGBA32F textures (row = phase, texel 0 = taps 0..3,
// texel 1 = taps 4..7). Tap t of phase p weighs the source texel at offset t - 2 from the one
// holding the sampling position, whose fractional part is f = p / 64; distance d = (t - 2) - f.
//
//   scaler: Lanczos-3 window, L(d) = sinc(d) sinc(d / 3), normalised to sum 1;
//   USM:    the scaler minus a Gaussian of sigma 1 texel (also normalised to sum 1), so each phase
//           sums to 0: interpolated picture minus a blurred one, the detail an unsharp mask adds.
//
// The tables are computed here and nowhere else; the picture program reads them from the
// textures and the C++ reference calls this function.

#include <array>

namespace orvane {

inline constexpr int kNisPhases = 64;
inline constexpr int kNisTaps = 8;
inline constexpr int kNisUsedTaps = 6;

struct NisCoefficients {
  std::array<std::array<float, kNisTaps>, kNisPhases> scaler;
  std::array<std::array<float, kNisTaps>, kNisPhases> usm;
};

const NisCoefficients& NisCoefficientTables();

}  // namespace orvane
