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

TEST(BenchOutcome, SaysCountsThatAddUpAndWhyAKindIsRare) {
  const double source = 1000.0 / 60.0;
  struct Case {
    int mode;
    double seconds;
    RenderLoopStats shown;
    std::string text;
  };
  const Case cases[] = {
      {0, 13.0, Shown(780, 0, 0),
       "FG bench, plain picture, 13.0 s run (10.0 s asked + 3.0 s settling tail): 780 pictures shown (780 real + 0 "
       "generated + 0 repeated), 60.0 a second."},
      {1, 13.0, Shown(780, 780, 0),
       "FG bench, interpolation, 13.0 s run (10.0 s asked + 3.0 s settling tail): 1560 pictures shown (780 real + 780 "
       "generated + 0 repeated), 120.0 a second."},
      // A loop slower than the source: each frame finds a newer picture, which interpolation shows
      // first as the picture leading to it, and extrapolation as itself.
      {1, 13.0, Shown(0, 52, 13),
       "FG bench, interpolation, 13.0 s run (10.0 s asked + 3.0 s settling tail): 65 pictures shown (0 real + 52 "
       "generated + 13 repeated), 5.0 a second. No real picture was shown: a frame took 200.0 ms, longer than the "
       "16.7 ms between the source's pictures, so a newer one was always waiting and interpolation showed the "
       "generated picture leading to it in its place."},
      // One real picture of 29 is as much in need of its reason as none.
      {1, 33.0, Shown(1, 28, 0),
       "FG bench, interpolation, 33.0 s run (10.0 s asked + 23.0 s settling tail): 29 pictures shown (1 real + 28 "
       "generated + 0 repeated), 0.9 a second. Only 1 of the 29 pictures shown was real: a frame took 1137.9 ms, "
       "longer than the 16.7 ms between the source's pictures, so a newer one was mostly waiting and interpolation "
       "showed the generated picture leading to it in its place."},
      {2, 13.0, Shown(65, 0, 0),
       "FG bench, extrapolation, 13.0 s run (10.0 s asked + 3.0 s settling tail): 65 pictures shown (65 real + 0 "
       "generated + 0 repeated), 5.0 a second. No picture was generated: a frame took 200.0 ms, longer than the 16.7 "
       "ms between the source's pictures, so a new real one was always waiting."},
      // Fast enough, yet nothing or little generated: frame generation was off.
      {2, 13.0, Shown(780, 0, 0),
       "FG bench, extrapolation, 13.0 s run (10.0 s asked + 3.0 s settling tail): 780 pictures shown (780 real + 0 "
       "generated + 0 repeated), 60.0 a second. No picture was generated: frame generation did not run (the log says "
       "why)."},
      {1, 13.0, Shown(780, 60, 0),
       "FG bench, interpolation, 13.0 s run (10.0 s asked + 3.0 s settling tail): 840 pictures shown (780 real + 60 "
       "generated + 0 repeated), 64.6 a second. Only 60 of the 840 pictures shown were generated: frame generation "
       "did not run most of the time (the log says why)."},
      // A tenth or more is no rare kind.
      {2, 13.0, Shown(700, 80, 0),
       "FG bench, extrapolation, 13.0 s run (10.0 s asked + 3.0 s settling tail): 780 pictures shown (700 real + 80 "
       "generated + 0 repeated), 60.0 a second."},
      {1, 3.0, Shown(0, 0, 0), "FG bench, interpolation, 3.0 s run (10.0 s asked, ended early): no picture was shown."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BenchOutcome(c.mode, 10.0, c.seconds, c.shown, "", source), c.text);
  }
  // The parts of the length add up as said, whatever the rounding of the whole.
  EXPECT_EQ(BenchOutcome(3, 3.04, 7.06, Shown(10, 10, 0), "FG quality: no frame pairs were measured", source),
            "FG bench, quality, 7.1 s run (3.0 s asked + 4.1 s settling tail): FG quality: no frame pairs were "
            "measured.");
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
