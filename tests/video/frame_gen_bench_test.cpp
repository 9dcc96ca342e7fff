// The frame-generation bench's known picture and its quality report.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "client/video/frame_gen_bench_picture.h"
#include "client/video/frame_gen_quality_report.h"

namespace orvane {
namespace {

// One drawn frame: a luma plane of 1080 rows and a chroma plane of 540 rows, both with a pitch of
// 2048 bytes. at() indexes luma with that pitch, not the picture's width.
struct Drawn {
  std::vector<std::uint8_t> luma, chroma;
  std::uint8_t at(std::uint32_t x, std::uint32_t y) const { return luma[std::size_t(y) * 2048 + x]; }
};

// Both planes start filled with 1 so any byte the picture leaves alone can be told apart from
// drawn values.
Drawn Draw(const FrameGenBenchPicture& picture, std::uint64_t step) {
  // Pitches wider than a row, as upload footprints have.
  Drawn d{std::vector<std::uint8_t>(2048 * 1080, 1), std::vector<std::uint8_t>(2048 * 540, 1)};
  picture.Draw(step, d.luma.data(), 2048, d.chroma.data(), 2048);
  return d;
}

// The background is sampled over a 4096-column field, wider than the 1920-pixel picture, every 7th
// row and 5th column. The fixed pixels are then checked in frames 0, 1 and 2176. Step 2176 scrolls
// by 3 x 2176 = 6528, which is 0 modulo 2176, so it must match step 0.
TEST(FrameGenBenchPicture, ObjectsMoveAndPanelsStay) {
  const FrameGenBenchPicture picture;
  for (std::uint32_t y = 0; y < 1080; y += 7)
    for (std::uint32_t x = 0; x < 4096; x += 5) {
      // Every background value must stay within 40..219.
      ASSERT_GE(picture.Background(x, y), 40);
      ASSERT_LE(picture.Background(x, y), 219);
    }
  const Drawn first = Draw(picture, 0), second = Draw(picture, 1), wrapped = Draw(picture, 2176);
  struct Case {
    const char* name;
    const Drawn& drawn;
    std::uint32_t x, y;
    int value;  // -1: the scrolled background
    std::uint32_t scroll;
  };
  // A value of 0xFF asks for the unscrolled background, just outside an object. At step 1 the
  // square's first column moves from 200 to 206, so column 325 is inside it. The bar moves from
  // 1700 to 1691. The right mark's column is 1500 + 294 + 2 = 1796.
  const Case cases[] = {
      {"square's first column", first, 200, 420, 235, 0},
      {"square's last column and row", first, 319, 539, 235, 0},
      {"left of the square", first, 199, 480, 0xFF, 0},
      {"square moved 6 pixels", second, 325, 480, 235, 0},
      {"bar", first, 1700, 660, 20, 0},
      {"bar moved 9 pixels left", second, 1691, 839, 20, 0},
      {"left panel", first, 60, 60, 28, 0},
      {"left panel mark", second, 72 + 72 * 5 + 12 * 4, 72, 235, 0},
      {"last left mark", first, 519, 107, 235, 0},
      {"right panel mark", first, 1500 + 14 * 21 + 2, 66, 240, 0},
      {"right panel line", second, 1799, 89, 240, 0},
      {"bottom bar edge", first, 776, 968, 16, 0},
      {"bottom bar inside", first, 1139, 1007, 200, 0},
      {"background", first, 900, 300, -1, 0},
      {"background scrolled 3", second, 900, 300, -1, 3},
      {"scroll wraps at 2176", wrapped, 900, 300, -1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.value == 0xFF) {
      EXPECT_EQ(c.drawn.at(c.x, c.y), picture.Background(c.x, c.y));
    } else if (c.value < 0) {
      // With scroll s, screen column x shows field column x + s, so step 1 (scroll 3) shows field
      // column 903 at column 900.
      EXPECT_EQ(c.drawn.at(c.x, c.y), picture.Background(c.x + c.scroll, c.y));
    } else {
      EXPECT_EQ(c.drawn.at(c.x, c.y), c.value);
    }
  }
  // The chroma row starts with U and ends with V at byte 1919. Byte 1920 lies between the row's
  // end and the pitch, so it must keep its fill of 1.
  EXPECT_EQ(first.chroma[0], FrameGenBenchPicture::kChromaU);
  EXPECT_EQ(first.chroma[539 * 2048 + 1919], FrameGenBenchPicture::kChromaV);
  EXPECT_EQ(first.chroma[539 * 2048 + 1920], 1) << "nothing beyond the row";
}

TEST(FrameGenBenchPicture, NoiseFieldIsSmoothAndInRange) {
  const FrameGenBenchPicture picture;
  int largestStep = 0;
  for (std::uint32_t y = 0; y < FrameGenBenchPicture::kHeight; ++y) {
    for (std::uint32_t x = 0; x < FrameGenBenchPicture::kFieldWidth; ++x) {
      ASSERT_GE(picture.Background(x, y), 40);
      ASSERT_LE(picture.Background(x, y), 219);
      // The largest difference between horizontal neighbours, over the whole field.
      if (x != 0) largestStep = std::max(largestStep, std::abs(picture.Background(x, y) - picture.Background(x - 1, y)));
    }
  }
  // Interpolated over 8 pixels between values at most 179 apart.
  EXPECT_LE(largestStep, 23);
  // A nonzero step shows the field is not flat.
  EXPECT_GT(largestStep, 0);
}

// Far from the start, where the square has wrapped and the bar has come round again.
TEST(FrameGenBenchPicture, ObjectsAndPanelsAfterManySteps) {
  const FrameGenBenchPicture picture;
  const Drawn first = Draw(picture, 0);
  const Drawn later = Draw(picture, 250);
  struct Case {
    const Drawn* picture;
    std::uint32_t x, y;
    int value;  // -1: the noise field scrolled by 3 x step
    std::uint32_t step;
  };
  // At step 250 the square has moved 1500, which wraps over 1400 to 100, so it covers columns
  // 300..419. The bar has moved 2250, which is 750 modulo 1500, so it starts at 1700 - 750 = 950.
  const Case cases[] = {
      {&first, 200, 420, 235, 0},   {&first, 319, 539, 235, 0},  {&first, 320, 480, -1, 0},   // square
      {&later, 300, 480, 235, 250}, {&later, 419, 480, 235, 250}, {&later, 299, 480, -1, 250},  // 1500 % 1400
      {&first, 1700, 660, 20, 0},   {&first, 1707, 839, 20, 0},  {&first, 1708, 700, -1, 0},  // bar
      {&later, 950, 700, 20, 250},                                                             // 1700 - 2250 % 1500
      {&first, 60, 60, 28, 0},      {&later, 72, 72, 235, 250},  {&later, 76, 80, 28, 250},   // left panel
      {&later, 504, 107, 235, 250}, {&later, 519, 90, 235, 250}, {&later, 539, 119, 28, 250},
      {&later, 1500 + 14 * 21, 66, 240, 250}, {&later, 1503, 70, -1, 250}, {&later, 1799, 89, 240, 250},  // right
      {&later, 776, 968, 16, 250},  {&later, 780, 972, 200, 250}, {&later, 1143, 1011, 16, 250},  // bottom bar
      {&later, 10, 10, -1, 250},    {&later, 1919, 1079, -1, 250},
  };
  for (const Case& c : cases) {
    // For background cases the expected value is the field scrolled by 3 per step modulo 2176. At
    // step 250 that is 750, so column 10 reads field column 760.
    const int expected = c.value >= 0 ? c.value : picture.Background(c.x + (3 * c.step) % 2176, c.y);
    EXPECT_EQ(c.picture->at(c.x, c.y), expected) << "(" << c.x << ", " << c.y << ") at step " << c.step;
  }
  // Nothing is written past the picture's rows, and the chroma is flat.
  EXPECT_EQ(first.luma[FrameGenBenchPicture::kWidth], 1);
  // In the last chroma row, even bytes must hold 110 and odd bytes 150 at step 250.
  for (std::uint32_t x = 0; x < FrameGenBenchPicture::kWidth; x += 2) {
    ASSERT_EQ(later.chroma[539 * 2048 + x], 110);
    ASSERT_EQ(later.chroma[539 * 2048 + x + 1], 150);
  }
  EXPECT_EQ(later.chroma[FrameGenBenchPicture::kWidth], 1);
}

// The 576 tiles form a 32 x 18 grid, taken in row order, and each tile belongs to one of three
// classes: 395 + 21 + 160 = 576.
TEST(FrameGenQualityReport, ClassesPsnrAndWorstTile) {
  int counts[3] = {};
  for (int i = 0; i < 576; ++i) ++counts[static_cast<int>(FrameGenTileClassOf(i % 32, i / 32))];
  EXPECT_EQ(counts[static_cast<int>(FrameGenTileClass::Background)], 395);
  EXPECT_EQ(counts[static_cast<int>(FrameGenTileClass::Hud)], 21);
  EXPECT_EQ(counts[static_cast<int>(FrameGenTileClass::Objects)], 160);

  std::array<double, 576> sums{};
  // A per-tile sum of 0.02 over 2 pairs is a mean squared error of 0.01, which the formatted
  // report shows as 20.00 dB for every class.
  sums.fill(0.02);  // 0.01 per pair
  FrameGenQualityReport r = MakeFrameGenQualityReport(sums, 2);
  EXPECT_EQ(FormatFrameGenQuality(r),
            "FG quality over 2 pairs: all 20.00 dB | background 20.00 dB | HUD 20.00 dB | objects 20.00 dB | worst "
            "tile (0,0) 20.00 dB");

  sums.fill(0);
  // With no error at all, PSNR is reported as 99.0 rather than an infinite value.
  EXPECT_EQ(MakeFrameGenQualityReport(sums, 1).all, 99.0);
  sums[16 * 32 + 12] = 0.576;  // one HUD tile of the bottom bar
  sums[20] = 0.576;            // an equal one later in tile order does not win
  r = MakeFrameGenQualityReport(sums, 1);
  // Tile 20 of row 0 comes first in row-major order, ahead of tile 524 at (12,16), and it is the
  // one reported.
  EXPECT_EQ(r.worstColumn, 20);
  EXPECT_EQ(r.worstRow, 0);
  // Class figures average the per-tile sums over the class's tile count. For all tiles that is 2 x
  // 0.576 / 576 = 0.002; for HUD it is 0.576 / 21. No object tile has error, so objects stays at
  // 99.
  EXPECT_NEAR(r.all, FrameGenPsnr(2 * 0.576 / 576), 1e-9);
  EXPECT_NEAR(r.hud, FrameGenPsnr(0.576 / 21), 1e-9);
  EXPECT_EQ(r.objects, 99.0);
}

}  // namespace
}  // namespace orvane
