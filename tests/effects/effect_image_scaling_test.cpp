// Scaling a source image to its texture's size takes memory for the output and a row or two, not
// for the whole picture at the output's width times the source's height: a tall, narrow image
// scaled to a wide, flat texture once asked for gigabytes. The program counts its allocations.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>

#include "client/effects/effect_image.h"

namespace {
std::atomic<std::size_t> largest{0};
}  // namespace

void* operator new(std::size_t size) {
  std::size_t seen = largest.load();
  while (size > seen && !largest.compare_exchange_weak(seen, size)) {
  }
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace orvane {
namespace {

TEST(EffectImageScaling, MemoryBesideTheOutputIsAFewRows) {
  struct Case {
    std::uint32_t sw, sh, w, h;
  } cases[] = {
      {1, 2048, 2048, 1},  // tall and narrow to wide and flat
      {2048, 1, 1, 2048},
      {512, 512, 1024, 1024},
  };
  for (const Case& c : cases) {
    const std::vector<std::uint8_t> src(std::size_t{c.sw} * c.sh * 4, 200);
    largest = 0;
    const std::vector<std::uint8_t> out = ScaleRgbaAreaAverage(src, c.sw, c.sh, c.w, c.h);
    const std::size_t output = std::size_t{c.w} * c.h * 4;
    ASSERT_EQ(out.size(), output);
    EXPECT_EQ(out.front(), 200);
    EXPECT_EQ(out.back(), 200);
    // The output itself, a row of the output's width in floats, one small record per column or row.
    const std::size_t bound = std::max({output, std::size_t{c.w} * 16, std::size_t{std::max(c.w, c.h)} * 32});
    EXPECT_LE(largest.load(), bound) << c.sw << "x" << c.sh;
  }

  // Into rows the caller holds (an upload buffer's), in RGBA and as the red channel alone:
  // nothing of the output's size is allocated at all.
  for (const Case& c : {Case{1, 256, 256, 1}, Case{64, 64, 256, 256}}) {
    const DecodedImage image{std::vector<std::uint8_t>(std::size_t{c.sw} * c.sh * 4, 200), c.sw, c.sh};
    for (const std::uint32_t channels : {4u, 1u}) {
      const std::size_t pitch = (std::size_t{c.w} * channels + 255) / 256 * 256;
      std::vector<std::uint8_t> rows(pitch * c.h, 0);
      largest = 0;
      WriteImageRows(image, c.w, c.h, ImageRows{rows.data(), pitch, channels});
      EXPECT_EQ(rows[0], 200);
      EXPECT_EQ(rows[(c.h - 1) * pitch + (c.w - 1) * channels], 200);
      EXPECT_LE(largest.load(), std::size_t{std::max(c.w, c.h)} * 32)
          << c.sw << "x" << c.sh << ", " << channels << " channels";
    }
  }
}

}  // namespace
}  // namespace orvane
