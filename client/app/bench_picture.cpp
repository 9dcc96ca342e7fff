/*
 * Draws one bench frame from a step number: each luma row copies a window of the background
 * shifted by the step's scroll, then gets the moving square or bar painted over it, or else the
 * still panels. The chroma is flat.
 */
#include "client/app/bench_picture.h"

#include <cstring>

namespace orvane {

namespace {

constexpr std::uint32_t kScrollWrap = 2176;

void Fill(std::uint8_t* row, std::uint32_t from, std::uint32_t to, std::uint8_t value) {
  // Both ends are inclusive, so from must not exceed to.
  std::memset(row + from, value, to - from + 1);
}

// The still panels of row y.
void DrawPanels(std::uint8_t* row, std::uint32_t y) {
  if (y >= 60 && y <= 119) {
    Fill(row, 60, 539, 28);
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

}  // namespace

void DrawBenchPicture(const std::vector<std::uint8_t>& background, std::uint32_t step, std::uint8_t* luma,
                      std::size_t lumaPitch, std::uint8_t* chroma, std::size_t chromaPitch) {
  // At step 800 the scroll is 2400 % 2176 = 224, the square starts at 200 + 4800 % 1400 = 800, and
  // the bar starts at 1700 - 7200 % 1500 = 500.
  const std::uint32_t scroll = (3 * step) % kScrollWrap;
  const std::uint32_t square = 200 + (6 * step) % 1400;
  const std::uint32_t bar = 1700 - (9 * step) % 1500;
  for (std::uint32_t y = 0; y < kBenchPictureHeight; ++y) {
    std::uint8_t* row = luma + y * lumaPitch;
    std::memcpy(row, &background[std::size_t{y} * kBenchBackgroundWidth + scroll], kBenchPictureWidth);
    // These bands exclude each other: a row that holds the square or the bar gets no panels.
    if (y >= 420 && y <= 539) {
      Fill(row, square, square + 119, 235);
    } else if (y >= 660 && y <= 839) {
      Fill(row, bar, bar + 7, 20);
    } else {
      DrawPanels(row, y);
    }
  }
  // The chroma has half as many rows as the luma, and each row holds one interleaved pair for
  // every two luma pixels.
  for (std::uint32_t y = 0; y < kBenchPictureHeight / 2; ++y) {
    std::uint8_t* row = chroma + y * chromaPitch;
    for (std::uint32_t x = 0; x < kBenchPictureWidth; x += 2) {
      row[x] = 110;
      row[x + 1] = 150;
    }
  }
}

}  // namespace orvane
