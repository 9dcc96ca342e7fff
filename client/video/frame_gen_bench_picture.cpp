/*
 * Builds a 4096-wide noise field once by bilinearly smoothing a coarse grid of pseudo-random
 * levels. Draw then paints each 1920 x 1080 frame for a step: a window of that field at a
 * step-dependent offset, a bright square and a dark bar at step-dependent columns, fixed panels
 * with fine marks, and flat chroma. Every luma and chroma byte is written, so the target needs no
 * clearing, and a given step always gives the same picture.
 */
#include "client/video/frame_gen_bench_picture.h"

#include <algorithm>
#include <cstring>

namespace orvane {

namespace {

// Interpolation also reads the grid point to the right and below, so the grid needs at least 4096
// / 8 + 1 columns and 1080 / 8 + 1 rows; 514 x 137 covers both.
constexpr std::uint32_t kGridWidth = 514, kGridHeight = 137;

// The range is inclusive: Fill(row, 60, 539, v) sets 480 bytes.
void Fill(std::uint8_t* row, std::uint32_t from, std::uint32_t to, std::uint8_t value) {
  std::memset(row + from, value, to - from + 1);
}

}  // namespace

FrameGenBenchPicture::FrameGenBenchPicture() : background_(std::size_t(kFieldWidth) * kHeight) {
  std::vector<float> grid(std::size_t(kGridWidth) * kGridHeight);
  // A fixed seed gives the same field on every run. The top byte modulo 180, plus 40, keeps levels
  // in 40..219.
  std::uint32_t state = 12345;
  for (float& g : grid) {
    state = state * 1664525u + 1013904223u;
    g = static_cast<float>(((state >> 24) % 180) + 40);
  }
  for (std::uint32_t y = 0; y < kHeight; ++y) {
    const std::uint32_t gy = y / 8;
    const float fy = static_cast<float>(y % 8) / 8.0f;
    for (std::uint32_t x = 0; x < kFieldWidth; ++x) {
      const std::uint32_t gx = x / 8;
      const float fx = static_cast<float>(x % 8) / 8.0f;
      const float* top = &grid[std::size_t(gy) * kGridWidth + gx];
      const float* bottom = top + kGridWidth;
      // This is a bilinear blend of the four grid points around the pixel. At x = 12, gx = 1 and
      // fx = 0.5, so the top contribution is the average of grid columns 1 and 2.
      const float v = (top[0] * (1 - fx) + top[1] * fx) * (1 - fy) + (bottom[0] * (1 - fx) + bottom[1] * fx) * fy;
      background_[std::size_t(y) * kFieldWidth + x] = static_cast<std::uint8_t>(v);
    }
  }
}

void FrameGenBenchPicture::Draw(std::uint64_t step, std::uint8_t* luma, std::size_t lumaPitch, std::uint8_t* chroma,
                                std::size_t chromaPitch) const {
  // 2176 = 4096 - 1920, so the copied window ends at most at field column 4095.
  const std::uint32_t scroll = static_cast<std::uint32_t>((3 * step) % 2176);
  // The square's left edge runs over 200..1599 and the bar's from 1700 down to 201. With widths of
  // 120 and 8, both stay inside the 1920 columns.
  const std::uint32_t square = 200 + static_cast<std::uint32_t>((6 * step) % 1400);
  const std::uint32_t bar = 1700 - static_cast<std::uint32_t>((9 * step) % 1500);
  for (std::uint32_t y = 0; y < kHeight; ++y) {
    std::uint8_t* row = luma + y * lumaPitch;
    std::memcpy(row, &background_[std::size_t(y) * kFieldWidth + scroll], kWidth);
    // The square and bar bands skip the panel checks below; neither band shares a row with a
    // panel.
    if (y >= 420 && y <= 539) {
      Fill(row, square, square + 119, 235);
      continue;
    }
    if (y >= 660 && y <= 839) {
      Fill(row, bar, bar + 7, 20);
      continue;
    }
    if (y >= 60 && y <= 119) {
      Fill(row, 60, 539, 28);
      // These are six groups of five 4-pixel marks, 12 pixels apart, with 72 pixels per group,
      // plus two single marks at 504 and 516.
      if (y >= 72 && y <= 107) {
        for (std::uint32_t g = 0; g < 6; ++g)
          for (std::uint32_t k = 0; k < 5; ++k) Fill(row, 72 + 72 * g + 12 * k, 75 + 72 * g + 12 * k, 235);
        Fill(row, 504, 507, 235);
        Fill(row, 516, 519, 235);
      }
    }
    if (y >= 66 && y <= 113) {
      for (std::uint32_t k = 0; k < 22; ++k) Fill(row, 1500 + 14 * k, 1502 + 14 * k, 240);
      if (y >= 88 && y <= 90) Fill(row, 1500, 1799, 240);
    }
    if (y >= 968 && y <= 1011) {
      Fill(row, 776, 1143, 16);
      if (y >= 972 && y <= 1007) Fill(row, 780, 1139, 200);
    }
  }
  for (std::uint32_t y = 0; y < kHeight / 2; ++y) {
    std::uint8_t* row = chroma + y * chromaPitch;
    for (std::uint32_t x = 0; x < kWidth / 2; ++x) {
      row[2 * x] = kChromaU;
      row[2 * x + 1] = kChromaV;
    }
  }
}

}  // namespace orvane
