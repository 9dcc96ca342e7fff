// Auto-tune's measuring driven frame by frame with a made-up clock and made-up GPU costs.
#include "client/diagnostics/auto_tune_measure.h"

#include <gtest/gtest.h>

#include <map>

#include "platform/qpc_clock.h"

using namespace orvane;

namespace {

constexpr double kFrameMs = 10.0;

// A connected stream whose post chain really uses the live upscaler (unless told otherwise) and
// whose scaling pass costs what the table says.
class AutoTuneRun : public ::testing::Test {
 protected:
  void SetUp() override {
    live.post.upscaler = UpscalerMode::Nis;
    live.post.sharpening = SharpeningMode::Rcas;
    live.post.cleanup = CleanupMode::Deband;
    live.post.frameGen = FrameGenMode::FlowInterp;
    user = live.post;
  }
  std::int64_t Now() const { return platform::MsToQpcTicks(ms); }
  AutoTuneFrame Frame() {
    AutoTuneFrame f;
    f.sessionConnected = connected;
    std::int32_t used = static_cast<std::int32_t>(live.post.upscaler);
    f.scalerUsed = replaced.count(used) ? replaced[used] : used;
    f.scalingMs = scaling.count(used) ? scaling[used] : 0.0f;
    f.outputMs = 0.25f;
    f.selfTestValid = selfTestValid;
    f.selfTestChangedPercent = selfTestChanged;
    return f;
  }
  // Runs frames until the step asks for something other than nothing, or `untilMs`.
  AutoTuneAction RunUntil(double untilMs) {
    while (ms < untilMs) {
      ms += kFrameMs;
      AutoTuneAction a = tune.Sample(Frame(), live, Now());
      if (a != AutoTuneAction::kNone) return a;
    }
    return AutoTuneAction::kNone;
  }

  AutoTune tune;
  Settings live;
  PostSettings user;
  double ms = 1000.0;
  bool connected = true;
  bool selfTestValid = false;
  float selfTestChanged = 0.0f;
  std::map<std::int32_t, float> scaling{{4, 1.0f}, {5, 0.5f}, {7, 2.0f}, {0, 0.0f}, {1, 3.0f}};
  std::map<std::int32_t, std::int32_t> replaced;  // candidate -> what the post chain used instead
};

TEST_F(AutoTuneRun, WithoutRtxVideoFourStepsThenTheRestOfTwelveSeconds) {
  tune.goal = AutoTuneGoal::BestPicture;
  ASSERT_TRUE(tune.Start(true, false, live, Now()));
  EXPECT_EQ(tune.candidates, (std::vector<std::int32_t>{4, 5, 7, 0}));
  // Measured without the user's extras, starting with the first candidate.
  EXPECT_EQ(live.post.upscaler, UpscalerMode::Fsr1);
  EXPECT_EQ(live.post.sharpening, SharpeningMode::Off);
  EXPECT_EQ(live.post.cleanup, CleanupMode::Off);
  EXPECT_EQ(live.post.frameGen, FrameGenMode::Off);
  EXPECT_EQ(tune.MeasuringSubject(), "AMD FSR 1");

  const double start = ms;
  EXPECT_EQ(RunUntil(start + 6000), AutoTuneAction::kNone);
  EXPECT_NEAR(tune.Progress(false, Now()), 0.5f, 0.001f);  // 6 s of the 12 s a run lasts at least

  EXPECT_EQ(RunUntil(start + 9700), AutoTuneAction::kNone);
  // 4 x 2.4 s: every candidate measured, the user's picture back while the run waits for 12 s.
  EXPECT_EQ(tune.stepIndex, 4u);
  EXPECT_EQ(tune.MeasuringSubject(), "Network");
  EXPECT_EQ(live.post, user);
  EXPECT_EQ(tune.costs, (UpscalerCosts{{0, 0.25f}, {4, 1.25f}, {5, 0.75f}, {7, 2.25f}}));

  EXPECT_EQ(RunUntil(start + 11900), AutoTuneAction::kNone);
  EXPECT_FLOAT_EQ(tune.Progress(false, Now()), 0.99f);
  EXPECT_EQ(RunUntil(start + 12100), AutoTuneAction::kFinish);
  EXPECT_GE(ms - start, 12000.0);
  EXPECT_EQ(tune.goal, AutoTuneGoal::BestPicture);
}

TEST_F(AutoTuneRun, RtxVideoIsMeasuredFirstAndSelfTested) {
  ASSERT_TRUE(tune.Start(true, true, live, Now()));
  EXPECT_EQ(tune.candidates, (std::vector<std::int32_t>{1, 4, 5, 7, 0}));
  const double start = ms;
  ASSERT_EQ(RunUntil(start + 3000), AutoTuneAction::kRequestRtxSelfTest);
  EXPECT_EQ(tune.MeasuringSubject(), "Checking RTX VSR");
  EXPECT_EQ(tune.costs[1], 3.25f);
  EXPECT_EQ(live.post.upscaler, UpscalerMode::RtxVsr);  // kept for the self-test

  EXPECT_EQ(RunUntil(ms + 500), AutoTuneAction::kNone);  // no result yet
  selfTestValid = true;
  selfTestChanged = 0.6f;
  EXPECT_EQ(RunUntil(ms + kFrameMs), AutoTuneAction::kNone);
  EXPECT_TRUE(tune.rtxVsrChecked);
  EXPECT_TRUE(tune.rtxVsrWorks);
  EXPECT_EQ(live.post.upscaler, UpscalerMode::Fsr1);
  // The estimate is 5 x 2.4 + 1 = 13 s; the progress stays at 0.99 once that has passed.
  EXPECT_LT(tune.Progress(true, Now()), 0.99f);
  EXPECT_EQ(RunUntil(start + 20000), AutoTuneAction::kFinish);
  EXPECT_LT(ms - start, 13000.0);  // 12 s of steps and the half second of the self-test
  ms = start + 13000;
  EXPECT_FLOAT_EQ(tune.Progress(true, Now()), 0.99f);
}

TEST_F(AutoTuneRun, SelfTestWithoutAResultInThreeSecondsCountsAsUnchecked) {
  selfTestChanged = 0.4f;
  ASSERT_TRUE(tune.Start(true, true, live, Now()));
  ASSERT_EQ(RunUntil(ms + 3000), AutoTuneAction::kRequestRtxSelfTest);
  double asked = ms;
  EXPECT_EQ(RunUntil(asked + 3000), AutoTuneAction::kNone);
  EXPECT_EQ(tune.stepIndex, 0u);
  EXPECT_EQ(RunUntil(asked + 3000 + kFrameMs), AutoTuneAction::kNone);
  EXPECT_EQ(tune.stepIndex, 1u);
  EXPECT_FALSE(tune.rtxVsrChecked);
  EXPECT_FALSE(tune.rtxVsrWorks);
}

TEST_F(AutoTuneRun, ACandidateTheChainReplacedIsNotMeasured) {
  replaced[5] = 7;  // NIS fell back to Lanczos
  ASSERT_TRUE(tune.Start(true, false, live, Now()));
  ASSERT_EQ(RunUntil(ms + 13000), AutoTuneAction::kFinish);
  EXPECT_EQ(tune.costs[5], -1.0f);
  EXPECT_EQ(tune.costs[7], 2.25f);
}

TEST_F(AutoTuneRun, StartsCancelsAndNetworkSamples) {
  tune.AddNetworkSample(5.0f, 20.0, 1);  // not measuring: not counted
  EXPECT_FALSE(tune.Start(false, false, live, Now()));
  EXPECT_EQ(tune.state, AutoTune::kIdle);
  EXPECT_EQ(tune.Progress(false, Now()), 0.0f);

  ASSERT_TRUE(tune.Start(true, false, live, Now()));
  EXPECT_FALSE(tune.Start(true, false, live, Now()));  // a second start while measuring
  tune.AddNetworkSample(2.0f, 10.0, 1);
  tune.AddNetworkSample(4.0f, 30.0, 2);
  EXPECT_EQ(tune.networkSamples, 2u);
  EXPECT_EQ(tune.lossSum, 6.0);
  EXPECT_EQ(tune.lossPeak, 4.0f);
  EXPECT_EQ(tune.pingSum, 40.0);
  EXPECT_EQ(tune.stalls, 3u);

  RunUntil(ms + 1000);
  connected = false;  // the session went away: cancelled on the next frame, the picture restored
  EXPECT_EQ(RunUntil(ms + kFrameMs), AutoTuneAction::kCancelled);
  EXPECT_EQ(tune.state, AutoTune::kIdle);
  EXPECT_EQ(live.post, user);
  EXPECT_FALSE(tune.Cancel(live));

  // A start after a finished run begins afresh with the same goal.
  connected = true;
  tune.goal = AutoTuneGoal::LowestLatency;
  ASSERT_TRUE(tune.Start(true, false, live, Now()));
  ASSERT_EQ(RunUntil(ms + 13000), AutoTuneAction::kFinish);
  tune.state = AutoTune::kDone;
  EXPECT_EQ(tune.Progress(false, Now()), 1.0f);
  tune.AddNetworkSample(50.0f, 10.0, 0);  // after the finish: changes nothing
  EXPECT_EQ(tune.networkSamples, 0u);
  ASSERT_TRUE(tune.Start(true, false, live, Now()));
  EXPECT_EQ(tune.goal, AutoTuneGoal::LowestLatency);
  EXPECT_TRUE(tune.costs.empty());
}

TEST(AutoTuneMedian, UpperMedianWithoutAFullSort) {
  EXPECT_EQ(MedianCost({}), -1.0f);
  EXPECT_EQ(MedianCost({1.0f, 3.0f}), 3.0f);
  EXPECT_EQ(MedianCost({9.0f, 1.0f, 2.0f}), 2.0f);
  EXPECT_EQ(MedianCost({4.0f, 4.0f, 1.0f, 8.0f}), 4.0f);
}

TEST(AutoTunePanel, HintFollowsTheSession) {
  EXPECT_STREQ(AutoTunePanelHint(true),
               "The picture switches between upscalers while it measures. Nothing changes until you apply.");
  EXPECT_STREQ(AutoTunePanelHint(false), "Connect to your console first - auto-tune measures the live stream.");
}

}  // namespace
