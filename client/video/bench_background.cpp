/*
 * Builds the luma background the bench pictures scroll over. A fixed-seed linear congruential
 * generator fills a grid with one level per cell corner, and each pixel blends the four corners of
 * its 8 x 8 cell, so every call returns the same bytes.
 */
#include "client/video/bench_background.h"

#include <cstddef>

namespace orvane {

namespace {

// One more column and row than the field's cells, so the last cells have a far side to blend to.
constexpr std::uint32_t kGridColumns = 514;
constexpr std::uint32_t kGridRows = 137;

}  // namespace

std::vector<std::uint8_t> MakeBenchBackground() {
  std::vector<float> grid(std::size_t{kGridColumns} * kGridRows);
  std::uint32_t state = 12345;
  for (float& value : grid) {
    state = state * 1664525u + 1013904223u;
    // The top byte (0..255) taken modulo 180 plus 40 gives a level from 40 to 219. A blend of such
    // levels stays in that range, so the byte cast below never wraps.
    value = static_cast<float>((state >> 24) % 180 + 40);
  }
  std::vector<std::uint8_t> background(std::size_t{kBenchBackgroundWidth} * kBenchBackgroundHeight);
  for (std::uint32_t y = 0; y < kBenchBackgroundHeight; ++y) {
    // For example, pixel y = 13 is in cell row 1, at fy = 5/8 of the way to row 2.
    const std::uint32_t r = y / 8;
    const float fy = static_cast<float>(y % 8) / 8.0f;
    for (std::uint32_t x = 0; x < kBenchBackgroundWidth; ++x) {
      const std::uint32_t c = x / 8;
      const float fx = static_cast<float>(x % 8) / 8.0f;
      const float* top = &grid[std::size_t{r} * kGridColumns + c];
      const float* bottom = top + kGridColumns;
      const float value = (1 - fx) * (1 - fy) * top[0] + fx * (1 - fy) * top[1] + (1 - fx) * fy * bottom[0] +
                          fx * fy * bottom[1];
      background[std::size_t{y} * kBenchBackgroundWidth + x] = static_cast<std::uint8_t>(value);
    }
  }
  return background;
}

}  // namespace orvane
