// The bench run's one-line result: the figures by kind, what a kind that frame generation never
// showed means, and when a run measured nothing.

#include "client/app/frame_stats.h"

#include <gtest/gtest.h>

#include <string>

namespace orvane {
namespace {

RenderLoopStats Shown(std::uint64_t real, std::uint64_t generated, std::uint64_t repeats) {
  RenderLoopStats stats;
  stats.real = real;
  stats.generated = generated;
  stats.repeats = repeats;
  stats.presents = real + generated + repeats;
  return stats;
}

TEST(BenchOutcome, SaysTheFiguresAndWhyAKindIsMissing) {
  const double source = 1000.0 / 60.0;
  struct Case {
    int mode;
    double seconds;
    RenderLoopStats shown;
    std::string text;
  };
  const Case cases[] = {
      {0, 10.0, Shown(600, 0, 0),
       "FG bench, plain picture, 10.0 s: 60.0 frames a second shown (60.0 real, 0.0 generated, 0.0 repeated)."},
      {1, 10.0, Shown(600, 600, 0),
       "FG bench, interpolation, 10.0 s: 120.0 frames a second shown (60.0 real, 60.0 generated, 0.0 repeated)."},
      // A loop slower than the source: each frame finds a newer picture, which interpolation shows
      // first as the picture leading to it, and extrapolation as itself.
      {1, 10.0, Shown(0, 40, 10),
       "FG bench, interpolation, 10.0 s: 5.0 frames a second shown (0.0 real, 4.0 generated, 1.0 repeated). No real "
       "picture was shown: a frame took 200.0 ms, longer than the 16.7 ms between the source's pictures, so a newer "
       "one was always waiting and interpolation showed only the generated picture leading to it."},
      {2, 10.0, Shown(50, 0, 0),
       "FG bench, extrapolation, 10.0 s: 5.0 frames a second shown (5.0 real, 0.0 generated, 0.0 repeated). No "
       "picture was generated: a frame took 200.0 ms, longer than the 16.7 ms between the source's pictures, so a "
       "new real one was always waiting."},
      // Fast enough, yet nothing generated: frame generation was off.
      {2, 10.0, Shown(600, 0, 0),
       "FG bench, extrapolation, 10.0 s: 60.0 frames a second shown (60.0 real, 0.0 generated, 0.0 repeated). No "
       "picture was generated: frame generation did not run (the log says why)."},
      {1, 3.0, Shown(0, 0, 0), "FG bench, interpolation, 3.0 s: no picture was shown."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BenchOutcome(c.mode, c.seconds, c.shown, "", source), c.text);
  }
  EXPECT_EQ(BenchOutcome(3, 3.0, Shown(10, 10, 0), "FG quality: no frame pairs were measured", source),
            "FG bench, quality, 3.0 s: FG quality: no frame pairs were measured.");
}

TEST(BenchOutcome, ARunThatMeasuredNothingIsKnownAsSuch) {
  EXPECT_FALSE(BenchMeasuredNothing(10.0, Shown(10, 0, 0), false, 0));
  EXPECT_TRUE(BenchMeasuredNothing(10.0, Shown(0, 0, 0), false, 1));
  EXPECT_TRUE(BenchMeasuredNothing(0.0, Shown(3, 0, 0), false, 2));
  // The quality bench measures pairs, not pictures shown.
  EXPECT_TRUE(BenchMeasuredNothing(10.0, Shown(300, 300, 0), false, 3));
  EXPECT_FALSE(BenchMeasuredNothing(10.0, Shown(300, 300, 0), true, 3));
}

}  // namespace
}  // namespace orvane
