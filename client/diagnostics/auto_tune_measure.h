#pragma once

// Auto-tune's measuring: for about 12 to 15 seconds the picture switches between the candidate
// upscalers so that each one's GPU cost is measured on the live stream, an RTX Video self-test checks
// that the driver really applies super resolution, and the network figures are summed. The user's
// picture settings are saved at the start and come back at the end or on cancel.
//
// Everything here runs on the client's main thread (the frame loop samples, the status feed adds
// network samples, the menu and the page start and cancel), so AutoTune has no lock. The App
// supplies what it knows of the frame and the session and carries out what a step asks for.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "client/diagnostics/auto_tune_rules.h"
#include "client/settings/settings.h"

namespace orvane {

// What the last rendered stream frame tells the measuring.
struct AutoTuneFrame {
  bool sessionConnected = false;  // a stream session exists and is connected
  std::int32_t scalerUsed = -1;   // the UpscalerMode the post chain really used
  float scalingMs = -1.0f;        // GPU time of the scaling pass of the last completed frame
  float outputMs = -1.0f;         // GPU time of the output pass of the last completed frame
  bool selfTestValid = false;     // the RTX Video self-test has a result
  float selfTestChangedPercent = 0.0f;
};

// What the App must do after a measuring step.
enum class AutoTuneAction {
  kNone,
  kCancelled,           // the session went away: the run was cancelled and the settings restored
  kFinish,              // every step is done and 12 s have passed: run FinishAutoTune
  kRequestRtxSelfTest,  // clear the last self-test result and request one from the frame loop
};

struct AutoTune {
  enum State : std::int32_t { kIdle = 0, kMeasuring = 1, kDone = 2 };

  std::int32_t state = kIdle;
  AutoTuneGoal goal = AutoTuneGoal::Balanced;
  std::int64_t startTime = 0;      // counter ticks
  std::int64_t stepStartTime = 0;  // counter ticks
  PostSettings savedPost;
  double lossSum = 0;  // %
  double pingSum = 0;  // ms
  float lossPeak = 0;  // %
  std::uint32_t networkSamples = 0;
  std::uint32_t stalls = 0;
  std::vector<std::int32_t> candidates;  // UpscalerMode values in measuring order
  std::uint64_t stepIndex = 0;
  bool checkingRtxVsr = false;
  std::vector<float> costSamples;  // ms, of the current step
  UpscalerCosts costs;
  bool rtxVsrChecked = false;
  bool rtxVsrWorks = false;
  std::vector<AutoTuneSuggestion> suggestions;
  std::string summary;

  // Starts a run with the stored goal: nothing while measuring or without a connected session
  // (false). On true the live settings are set for the first step; the App then switches compare
  // mode off, describes the network path again and clears its results-shown flag.
  bool Start(bool sessionConnected, bool rtxVideoUsable, Settings& live, std::int64_t now);
  // One measuring step, on every rendered stream frame after the GPU timing step.
  AutoTuneAction Sample(const AutoTuneFrame& frame, Settings& live, std::int64_t now);
  // A network sample of the status feed; counts only while measuring.
  void AddNetworkSample(float packetLossPercent, double pingMs, std::uint32_t periodStalls);
  // Ends a running measurement without results and restores the picture settings; false when
  // nothing was measuring.
  bool Cancel(Settings& live);
  // 0 idle, 0 to 0.99 while measuring, 1 when done.
  float Progress(bool rtxVideoUsable, std::int64_t now) const;
  // What the progress window says is being measured: the current candidate's name, "Checking RTX
  // VSR" during the self-test, "Network" after the last step.
  std::string MeasuringSubject() const;
};

// The upper median of the samples (the element at n / 2 in ascending order); -1 without samples.
float MedianCost(std::vector<float> samples);

// Texts of the auto-tune panel in the in-stream menu.
inline constexpr const char* kAutoTuneGoalItems[] = {"Balanced", "Best picture", "Lowest latency"};
inline constexpr const char* kAutoTuneRunButton = "Run auto-tune (~15 s)";
const char* AutoTunePanelHint(bool sessionConnected);

}  // namespace orvane
