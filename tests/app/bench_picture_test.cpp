/*
 * Tests the benchmark picture generator. MakeBenchBackground yields a smooth 4096x1080 noise
 * field. DrawBenchPicture paints a frame from that field at a given step: the field scrolls, a
 * square and a bar move, and the panels stay fixed. Each frame is drawn into pitched buffers
 * prefilled with 1, so bytes the drawing leaves untouched can be told apart from written ones.
 */
#include "client/app/bench_picture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace orvane {
namespace {

constexpr std::size_t kLumaPitch = 2048;  // wider than the picture, as an upload buffer's rows are
constexpr std::size_t kChromaPitch = 2048;

struct Drawn {
  std::vector<std::uint8_t> luma = std::vector<std::uint8_t>(kLumaPitch * kBenchPictureHeight, 1);
  std::vector<std::uint8_t> chroma = std::vector<std::uint8_t>(kChromaPitch * kBenchPictureHeight / 2, 1);
  std::uint8_t At(std::uint32_t x, std::uint32_t y) const { return luma[y * kLumaPitch + x]; }
};

Drawn Draw(const std::vector<std::uint8_t>& background, std::uint32_t step) {
  Drawn d;
  DrawBenchPicture(background, step, d.luma.data(), kLumaPitch, d.chroma.data(), kChromaPitch);
  return d;
}

TEST(BenchPicture, NoiseFieldIsSmoothAndInRange) {
  const std::vector<std::uint8_t> background = MakeBenchBackground();
  ASSERT_EQ(background.size(), 4096u * 1080u);
  int largestStep = 0;
  for (std::size_t i = 0; i < background.size(); ++i) {
    ASSERT_GE(background[i], 40);
    ASSERT_LE(background[i], 219);
    // Only neighbours within a row are compared; when i % 4096 == 0 a new row starts, and its left
    // neighbour would be the end of the previous row.
    if (i % 4096 != 0) largestStep = std::max(largestStep, std::abs(background[i] - background[i - 1]));
  }
  // Interpolated over 8 pixels between values at most 179 apart.
  EXPECT_LE(largestStep, 23);
  // A nonzero step rules out a flat field.
  EXPECT_GT(largestStep, 0);
}

TEST(BenchPicture, ObjectsMoveAndPanelsStayAtTheirPlaces) {
  const std::vector<std::uint8_t> background = MakeBenchBackground();
  const Drawn first = Draw(background, 0);
  const Drawn later = Draw(background, 250);
  struct Case {
    const Drawn* picture;
    std::uint32_t x, y;
    int value;  // -1: the noise field scrolled by 3 x step
    std::uint32_t step;
  };
  // Points sit on both sides of each object's edge. At step 250 the square's left edge has moved
  // from 200 to 300, and the bar's from 1700 to 950.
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
    const int expected =
        c.value >= 0 ? c.value : background[std::size_t{c.y} * 4096 + (3 * c.step) % 2176 + c.x];
    EXPECT_EQ(c.picture->At(c.x, c.y), expected) << "(" << c.x << ", " << c.y << ") at step " << c.step;
  }
  // Nothing is written past the picture's rows, and the chroma is flat.
  EXPECT_EQ(first.luma[kBenchPictureWidth], 1);
  for (std::uint32_t x = 0; x < kBenchPictureWidth; x += 2) {
    // Each chroma pair across row 539 must read 110 and then 150.
    ASSERT_EQ(later.chroma[539 * kChromaPitch + x], 110);
    ASSERT_EQ(later.chroma[539 * kChromaPitch + x + 1], 150);
  }
  EXPECT_EQ(later.chroma[kBenchPictureWidth], 1);
}

}  // namespace
}  // namespace orvane
