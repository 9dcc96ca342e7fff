#pragma once

// What auto-tune suggests once it has measured: each rule below turns the measurements of a run
// and a few facts about this PC into at most one suggestion, which carries the change it makes to
// Settings. The rules are plain functions over plain records so that the App only gathers the
// facts and shows the result; AutoTuneSuggestions runs them all in the order the results list
// shows them.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/psn/network_path.h"
#include "client/settings/settings.h"

namespace orvane {

enum class AutoTuneGoal : std::int32_t { Balanced = 0, BestPicture = 1, LowestLatency = 2 };

struct AutoTuneSuggestion {
  std::string setting;    // what it is about ("Upscaler", "Bitrate", ...)
  std::string now;        // the current value as text
  std::string suggested;  // the suggested value as text
  std::string why;
  bool selected = false;     // applied by "Apply selected"; true for every suggestion with an apply
  bool tip = false;          // advice the client cannot carry out itself: no apply, no check box
  bool nextConnect = false;  // takes effect with the next session
  std::function<void(Settings&)> apply;
};

// Median GPU cost per measured upscaler (UpscalerMode value -> ms); -1 for a step without samples.
using UpscalerCosts = std::map<std::int32_t, float>;

// [SECTION] Helpers

float GoalBudgetMs(AutoTuneGoal goal);
std::string_view GoalWord(AutoTuneGoal goal);
int UpscalerQualityRank(std::int32_t upscaler);
std::string SharpeningText(SharpeningMode mode, float sharpness);
std::string_view FramePacingName(JitterMode mode);

// [SECTION] One rule each

struct UpscalerChoice {
  UpscalerMode upscaler = UpscalerMode::Off;
  float costMs = -1.0f;
};
UpscalerChoice ChooseUpscaler(const UpscalerCosts& costs, bool rtxVsrWorks, float budgetMs);
std::optional<AutoTuneSuggestion> SuggestUpscaler(UpscalerMode current, UpscalerChoice choice, AutoTuneGoal goal);

struct RtxVsrFacts {
  bool usable = false;  // the post chain's RTX Video bridge is ready and has not failed
  bool checked = false;
  bool works = false;
};
std::optional<AutoTuneSuggestion> SuggestRtxVsrTip(const RtxVsrFacts& rtx, const UpscalerCosts& costs, float budgetMs);

std::optional<AutoTuneSuggestion> SuggestSharpening(UpscalerMode choice, SharpeningMode currentMode,
                                                    float currentSharpness);

// The bitrate the path can carry and how it is described to the user.
struct BitrateCeiling {
  std::int32_t mbps = 50;
  std::string linkText;  // empty when nothing is known about the path
};
BitrateCeiling PathBitrateCeiling(const NetPathInfo& path, bool internetSession, std::int32_t internetBitrateKbps);

// Network figures of a run, averaged over its samples.
struct NetworkFigures {
  float averageLossPercent = 0.0f;
  float lossPeakPercent = 0.0f;
  double averagePingMs = 0.0;
  std::uint32_t stalls = 0;
};
std::optional<AutoTuneSuggestion> SuggestBitrate(const StreamSettings& stream, bool internetSession,
                                                 const BitrateCeiling& ceiling, const NetworkFigures& network);

// hevcDecodable: the decoder choice for this PC's decode capabilities and the decoder setting allows HEVC.
std::optional<AutoTuneSuggestion> SuggestCodec(Codec current, bool hevcDecodable);
std::optional<AutoTuneSuggestion> SuggestEthernet(const NetPathInfo& path);
std::optional<AutoTuneSuggestion> SuggestFramePacing(JitterMode current, const NetworkFigures& network,
                                                     float sourceJitterMs);
std::optional<AutoTuneSuggestion> SuggestTearing(bool presenterSupportsTearing, bool allowTearing);
std::optional<AutoTuneSuggestion> SuggestReflex(bool reflexAvailable, LowLatencyMode lowLatency);
std::optional<AutoTuneSuggestion> SuggestHdr(bool windowsHdrOn, HdrMode hdr);

struct ControllerFacts {
  bool connected = false;
  std::string name;
  bool wiredFound = false;  // the polling-rate status reports the wired controller as found
};
std::optional<AutoTuneSuggestion> SuggestController(const ControllerFacts& pad, bool overclockEnabled);

std::string AutoTuneSummary(const NetworkFigures& network, double seconds, std::string_view linkText);

// [SECTION] The whole run

struct AutoTuneMeasurements {
  AutoTuneGoal goal = AutoTuneGoal::Balanced;
  UpscalerCosts costs;
  RtxVsrFacts rtx;
  double lossSum = 0.0;  // percent, summed over the samples
  double pingSum = 0.0;  // ms, summed over the samples
  float lossPeak = 0.0f;
  std::uint32_t networkSamples = 0;
  std::uint32_t stalls = 0;
  double seconds = 0.0;  // since the run started
};

// What the PC, the session and the controller look like when the run ends.
struct AutoTuneFacts {
  NetPathInfo path;
  bool internetSession = false;
  bool hevcDecodable = false;
  float sourceJitterMs = 0.0f;
  bool presenterSupportsTearing = false;
  bool reflexAvailable = false;
  bool windowsHdrOn = false;
  ControllerFacts controller;
};

struct AutoTuneResult {
  std::vector<AutoTuneSuggestion> suggestions;
  std::string summary;
};

NetworkFigures AverageNetwork(const AutoTuneMeasurements& run);

// live: the settings with the user's picture settings already restored.
AutoTuneResult AutoTuneSuggestions(const AutoTuneMeasurements& run, const AutoTuneFacts& facts, const Settings& live);

// Applies every selected suggestion that is not a tip, removes those from the list (the others
// keep their order), marks the preset as custom when anything changed and returns how many
// changes were made.
int ApplySelectedSuggestions(std::vector<AutoTuneSuggestion>& suggestions, Settings& live);

}  // namespace orvane
