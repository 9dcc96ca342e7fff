/*
 * Builds the scaler and unsharp-mask tables once, on the first call of NisCoefficientTables, and
 * hands out the same read-only copy afterwards.
 */
#include "client/video/nis_coefficients.h"

#include <cmath>
#include <numbers>

namespace orvane {

namespace {

double Sinc(double x) {
  // Gives sin(pi x) / (pi x) with its limit 1 at zero, so the tap at d = 0 (phase 0, tap 2) gets
  // weight 1 instead of 0 / 0.
  if (std::fabs(x) < 1e-12) return 1.0;
  const double px = std::numbers::pi * x;
  return std::sin(px) / px;
}

NisCoefficients Build() {
  constexpr double kSigma = 1.0;
  NisCoefficients tables{};
  for (int p = 0; p < kNisPhases; ++p) {
    // Phase 32 gives f = 0.5, so taps 0..5 sit at distances -2.5 .. 2.5.
    const double f = static_cast<double>(p) / kNisPhases;
    double lanczos[kNisUsedTaps];
    double gauss[kNisUsedTaps];
    double lanczosSum = 0.0;
    double gaussSum = 0.0;
    for (int t = 0; t < kNisUsedTaps; ++t) {
      const double d = (t - 2) - f;
      // The window ends at |d| = 3: at phase 0, tap 5 has d = 3 and weighs 0.
      lanczos[t] = std::fabs(d) < 3.0 ? Sinc(d) * Sinc(d / 3.0) : 0.0;
      gauss[t] = std::exp(-d * d / (2.0 * kSigma * kSigma));
      lanczosSum += lanczos[t];
      gaussSum += gauss[t];
    }
    for (int t = 0; t < kNisUsedTaps; ++t) {
      const double scaler = lanczos[t] / lanczosSum;
      tables.scaler[p][t] = static_cast<float>(scaler);
      // Both parts are normalised to sum 1, so each USM row sums to 0 up to float rounding.
      tables.usm[p][t] = static_cast<float>(scaler - gauss[t] / gaussSum);
    }
  }
  return tables;
}

}  // namespace

const NisCoefficients& NisCoefficientTables() {
  static const NisCoefficients tables = Build();
  return tables;
}

}  // namespace orvane
