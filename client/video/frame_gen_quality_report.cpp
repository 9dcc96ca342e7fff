/*
 * Assigns each tile of a 32 x 18 grid to a content class by its column and row. Per-tile error
 * sums become mean squared errors by dividing by the pair count. Those errors are averaged per
 * class and over all tiles before each average becomes PSNR, so a class's figure is the PSNR of
 * its mean error rather than a mean of PSNRs. The worst tile is found along the way, and
 * FormatFrameGenQuality renders the whole result as one line.
 */
#include "client/video/frame_gen_quality_report.h"

#include <fmt/format.h>

#include <cmath>

namespace orvane {

// With 60-pixel tiles, row 1 spans y 60..119. That row holds the bench picture's left panel (x
// 60..539, columns 1..8) and the marks at x 1500..1799 (columns 25..29). Row 16 holds the bottom
// panel at x 776..1143 (columns 12..19). Rows 7 and 8 cover the square's band at y 420..539, and
// rows 11 to 13 cover the bar's band at y 660..839.
FrameGenTileClass FrameGenTileClassOf(int column, int row) {
  if ((row == 1 && ((column >= 1 && column <= 8) || (column >= 25 && column <= 29))) ||
      (row == 16 && column >= 12 && column <= 19)) {
    return FrameGenTileClass::Hud;
  }
  if (row == 7 || row == 8 || row == 11 || row == 12 || row == 13) return FrameGenTileClass::Objects;
  return FrameGenTileClass::Background;
}

double FrameGenPsnr(double meanSquaredError) {
  // Full white is 1, so an error of 1e-4 gives 40 dB. Errors at or below 1e-12 give 99 dB instead
  // of approaching log10(0).
  return meanSquaredError > 1e-12 ? 10.0 * std::log10(1.0 / meanSquaredError) : 99.0;
}

FrameGenQualityReport MakeFrameGenQualityReport(const std::array<double, 576>& tileSums, int pairs) {
  FrameGenQualityReport report;
  report.pairs = pairs;
  double sums[3] = {}, all = 0;
  int counts[3] = {};
  std::size_t worst = 0;
  for (std::size_t i = 0; i < tileSums.size(); ++i) {
    const double e = tileSums[i] / pairs;
    // Index i is row-major: tile 33 is column 1, row 1.
    const auto kind = static_cast<std::size_t>(FrameGenTileClassOf(int(i % 32), int(i / 32)));
    sums[kind] += e;
    ++counts[kind];
    all += e;
    // The comparison is strictly greater, so the lowest index wins a tie, and tile 0 stays worst
    // when all errors are equal.
    if (e > tileSums[worst] / pairs) worst = i;
  }
  auto mean = [&](FrameGenTileClass c) {
    const auto k = static_cast<std::size_t>(c);
    return FrameGenPsnr(counts[k] > 0 ? sums[k] / counts[k] : 0.0);
  };
  report.all = FrameGenPsnr(all / double(tileSums.size()));
  report.background = mean(FrameGenTileClass::Background);
  report.hud = mean(FrameGenTileClass::Hud);
  report.objects = mean(FrameGenTileClass::Objects);
  report.worstColumn = int(worst % 32);
  report.worstRow = int(worst / 32);
  report.worst = FrameGenPsnr(tileSums[worst] / pairs);
  return report;
}

std::string FormatFrameGenQuality(const FrameGenQualityReport& r) {
  return fmt::format(
      "FG quality over {} pairs: all {:.2f} dB | background {:.2f} dB | HUD {:.2f} dB | objects {:.2f} dB | worst "
      "tile ({},{}) {:.2f} dB",
      r.pairs, r.all, r.background, r.hud, r.objects, r.worstColumn, r.worstRow, r.worst);
}

}  // namespace orvane
