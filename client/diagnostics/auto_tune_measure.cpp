/*
 * Measures candidate upscalers on the live stream as a step machine that Sample drives once per
 * rendered frame. Start saves the user's post settings, lists the candidates (RTX VSR first when
 * usable, then FSR 1, NIS, Lanczos, Off) and shows the first one. Sample collects each candidate's
 * GPU cost, moves on after 2.4 s and, after RTX VSR, waits for its self-test. AddNetworkSample
 * sums the network figures meanwhile, and Cancel or the last step puts the saved settings back.
 */
#include "client/diagnostics/auto_tune_measure.h"

#include <spdlog/spdlog.h>

#include <algorithm>

#include "client/video/post_chain_plan.h"
#include "platform/qpc_clock.h"

namespace orvane {

namespace {

constexpr double kStepSeconds = 2.4;
constexpr double kSettleSeconds = 0.8;    // samples of a step are taken from here on
constexpr double kSelfTestSeconds = 3.0;  // longest wait for the RTX Video self-test
constexpr double kShortestRunSeconds = 12.0;
constexpr float kSelfTestChangedPercent = 0.5f;

double Seconds(std::int64_t from, std::int64_t to) { return platform::QpcTicksToSeconds(to - from); }

std::string ScalerName(std::int32_t mode) {
  return std::string(post_chain::UpscalerName(static_cast<std::uint32_t>(mode)));
}

}  // namespace

// Takes the samples by value so nth_element reorders only the copy; with four samples it returns
// index 2, the larger of the middle pair.
float MedianCost(std::vector<float> samples) {
  if (samples.empty()) return -1.0f;
  auto middle = samples.begin() + static_cast<std::ptrdiff_t>(samples.size() / 2);
  std::nth_element(samples.begin(), middle, samples.end());
  return *middle;
}

bool AutoTune::Start(bool sessionConnected, bool rtxVideoUsable, Settings& live, std::int64_t now) {
  if (state == kMeasuring || !sessionConnected) return false;
  // Every field but the goal is reset by assigning a fresh AutoTune, so nothing of an earlier run
  // carries over.
  AutoTuneGoal keep = goal;
  *this = AutoTune{};
  goal = keep;
  state = kMeasuring;
  savedPost = live.post;
  startTime = now;
  stepStartTime = now;
  if (rtxVideoUsable) candidates.push_back(static_cast<std::int32_t>(UpscalerMode::RtxVsr));
  for (UpscalerMode m : {UpscalerMode::Fsr1, UpscalerMode::Nis, UpscalerMode::Lanczos, UpscalerMode::Off}) {
    candidates.push_back(static_cast<std::int32_t>(m));
  }
  // The other post passes stay off for the whole run, so a step's cost is the candidate's scaling
  // pass plus the output pass; savedPost brings them back.
  live.post.cleanup = CleanupMode::Off;
  live.post.sharpening = SharpeningMode::Off;
  live.post.frameGen = FrameGenMode::Off;
  live.post.upscaler = static_cast<UpscalerMode>(candidates.front());
  spdlog::info("Auto-tune started (goal {})", static_cast<int>(goal));
  return true;
}

AutoTuneAction AutoTune::Sample(const AutoTuneFrame& frame, Settings& live, std::int64_t now) {
  if (state != kMeasuring) return AutoTuneAction::kNone;
  if (!frame.sessionConnected) {
    Cancel(live);
    return AutoTuneAction::kCancelled;
  }
  double t = Seconds(stepStartTime, now);
  if (stepIndex >= candidates.size()) {
    // The user's picture comes back at once; the run still lasts its 12 s for the network figures.
    live.post = savedPost;
    return Seconds(startTime, now) >= kShortestRunSeconds ? AutoTuneAction::kFinish : AutoTuneAction::kNone;
  }
  std::int32_t c = candidates[stepIndex];
  if (checkingRtxVsr) {
    // Waits at most 3 s for a self-test result; on timeout rtxVsrChecked and rtxVsrWorks both end
    // false and the run moves on.
    if (t <= kSelfTestSeconds && !frame.selfTestValid) return AutoTuneAction::kNone;
    rtxVsrChecked = frame.selfTestValid;
    rtxVsrWorks = frame.selfTestValid && frame.selfTestChangedPercent > kSelfTestChangedPercent;
    checkingRtxVsr = false;
    ++stepIndex;
  } else {
    // Frames in the first 0.8 s of a step, and frames the post chain still drew with another
    // scaler, are left out; a negative scaling time counts as zero.
    if (t >= kSettleSeconds && frame.scalerUsed == c && frame.outputMs >= 0) {
      costSamples.push_back(std::max(frame.scalingMs, 0.0f) + std::max(frame.outputMs, 0.0f));
    }
    if (t < kStepSeconds) return AutoTuneAction::kNone;
    std::size_t count = costSamples.size();
    // A step without accepted frames stores -1, which Eligible in the rules treats as unmeasured.
    costs[c] = MedianCost(costSamples);
    spdlog::info("Auto-tune: {} costs {:.2f} ms ({} samples)", ScalerName(c), costs[c], count);
    costSamples.clear();
    // The step index stays on RTX VSR, and the same step turns into the self-test wait with a
    // fresh clock.
    if (c == static_cast<std::int32_t>(UpscalerMode::RtxVsr)) {
      checkingRtxVsr = true;
      stepStartTime = now;
      return AutoTuneAction::kRequestRtxSelfTest;
    }
    ++stepIndex;
  }
  stepStartTime = now;
  if (stepIndex < candidates.size()) live.post.upscaler = static_cast<UpscalerMode>(candidates[stepIndex]);
  return AutoTuneAction::kNone;
}

void AutoTune::AddNetworkSample(float packetLossPercent, double pingMs, std::uint32_t periodStalls) {
  if (state != kMeasuring) return;
  lossSum += packetLossPercent;
  lossPeak = std::max(lossPeak, packetLossPercent);
  pingSum += pingMs;
  ++networkSamples;
  stalls += periodStalls;
}

bool AutoTune::Cancel(Settings& live) {
  if (state != kMeasuring) return false;
  live.post = savedPost;
  state = kIdle;
  spdlog::info("Auto-tune cancelled");
  return true;
}

// Expected length is 2.4 s per candidate plus 1 s when RTX Video is usable, and at least 12 s:
// five candidates give 13 s, four give 12 s. Progress stops at 0.99 until the state is kDone.
float AutoTune::Progress(bool rtxVideoUsable, std::int64_t now) const {
  if (state == kDone) return 1.0f;
  if (state != kMeasuring) return 0.0f;
  double expected = std::max(static_cast<double>(candidates.size()) * kStepSeconds + (rtxVideoUsable ? 1.0 : 0.0),
                             kShortestRunSeconds);
  return static_cast<float>(std::clamp(Seconds(startTime, now) / expected, 0.0, 0.99));
}

std::string AutoTune::MeasuringSubject() const {
  if (stepIndex >= candidates.size()) return "Network";
  if (checkingRtxVsr) return "Checking RTX VSR";
  return ScalerName(candidates[stepIndex]);
}

const char* AutoTunePanelHint(bool sessionConnected) {
  return sessionConnected ? "The picture switches between upscalers while it measures. Nothing changes until you apply."
                          : "Connect to your console first - auto-tune measures the live stream.";
}

}  // namespace orvane
