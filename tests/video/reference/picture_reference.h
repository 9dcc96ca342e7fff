#pragma once

// Plain double-precision versions of the picture programs (client/shaders), written from the same
// arithmetic without the GPU's shortcuts, so a GPU result can be held against them within a
// stated tolerance. Images are RGB in 0..1; texel reads outside clamp to the edge, as the
// programs' clamp samplers and clamped loads do.

#include <array>
#include <cstdint>
#include <vector>

#include "client/video/scaler_constants.h"

namespace orvane::reference {

using Rgb = std::array<double, 3>;

struct Image {
  int width = 0;
  int height = 0;
  std::vector<Rgb> pixels;

  Image() = default;
  Image(int w, int h, Rgb fill = {0, 0, 0}) : width(w), height(h), pixels(std::size_t(w) * h, fill) {}
  Rgb& at(int x, int y) { return pixels[std::size_t(y) * width + x]; }
  const Rgb& at(int x, int y) const { return pixels[std::size_t(y) * width + x]; }
  const Rgb& Clamped(int x, int y) const;
};

// [SECTION] Colour

enum class YcbcrMatrix { Bt601, Bt709, Bt2020 };
// The textbook inverse of E'Y = Kr R + (1 - Kr - Kb) G + Kb B, E'Cb = (B - Y) / (2 (1 - Kb)),
// E'Cr = (R - Y) / (2 (1 - Kr)), on normalised samples (chroma centred on 128/255; limited range
// maps 16..235 and 16..240 of 255 onto the full scale). Not clamped.
Rgb YcbcrToRgb(double y, double cb, double cr, YcbcrMatrix matrix, bool fullRange);

double SrgbDecode(double c);
double SrgbEncode(double c);
double PqEncode(double linear);  // 1.0 = 10000 nits
double PqDecode(double encoded);
Rgb Bt709To2020(const Rgb& c);  // clamped to [0, 1] like the programs
Rgb Bt2020To709(const Rgb& c);
// SDR (sRGB, BT.709) into HDR10 (PQ, BT.2020) at the display's SDR white level.
Rgb SdrToHdr10(const Rgb& srgb, double sdrWhiteNits);
// HDR10 into SDR by the BT.2390 roll-off of the brightest channel to 203 nits.
Rgb PqToSdr(const Rgb& pq, double contentPeakNits);

// [SECTION] Scalers and sharpeners

Image Lanczos3(const Image& source, int width, int height);
Image Easu(const Image& source, int width, int height);
// sharpness: the linear factor RCAS reads (1 strongest; exp2(-stops)).
Image Rcas(const Image& source, double sharpness);
// sharpness: the 0..1 slider.
Image Cas(const Image& source, double sharpness);
// The NIS pass with the constants of NisSetup (output size from its viewport).
Image Nis(const Image& source, const NisConfig& config, bool pqInput);

}  // namespace orvane::reference
