#pragma once

// The frame-generation quality report: per-tile mean squared errors of generated middle pictures
// (a 32 x 18 grid, full white = 1) summed over the measured pairs, summarised as PSNR by the kind
// of content the bench picture puts in each tile (its fixed panels, its moving objects, the
// scrolling background) and the worst tile.

#include <array>
#include <cstdint>
#include <string>

namespace orvane {

struct FrameGenQualityReport {
  int pairs = 0;
  double all = 0, background = 0, hud = 0, objects = 0;  // dB
  int worstColumn = 0, worstRow = 0;
  double worst = 0;  // dB
};

enum class FrameGenTileClass { Background, Hud, Objects };
FrameGenTileClass FrameGenTileClassOf(int column, int row);

// 10 log10(1 / e) dB, 99 dB for an error of (nearly) 0.
double FrameGenPsnr(double meanSquaredError);

// pairs must be above 0.
FrameGenQualityReport MakeFrameGenQualityReport(const std::array<double, 576>& tileSums, int pairs);
// "FG quality over N pairs: all ... dB | background ... | HUD ... | objects ... | worst tile (c,r) ... dB"
std::string FormatFrameGenQuality(const FrameGenQualityReport& report);

}  // namespace orvane
