#pragma once

// Auto-tune's windows: its block in the compact menu (goal, run, cancel, last results), the
// progress window while it measures, and the results window with the measured costs and the
// suggestions to apply. The App owns the AutoTune record and carries out, through AutoTuneHost,
// what a window asks for.

#include <cstdint>
#include <string>
#include <vector>

#include "client/diagnostics/auto_tune_measure.h"

namespace orvane {

class AutoTuneHost {
 public:
  virtual ~AutoTuneHost() = default;
  virtual void StartAutoTune() = 0;
  virtual void CancelAutoTune() = 0;
  // "Apply selected": apply, save and tell the user.
  virtual void ApplyAutoTuneSelection() = 0;
};

// The cost column of the results window: "not measured" (true in `disabled`), "1.25 ms", or for
// RTX VSR that the self-test found switched off "2.00 ms  (switched off in NVIDIA App)".
std::string AutoTuneCostText(std::int32_t upscaler, float costMs, bool rtxVsrChecked, bool rtxVsrWorks,
                             bool& disabled);
// Whether "Apply selected" has anything to apply.
bool AnySelectedChange(const std::vector<AutoTuneSuggestion>& suggestions);
// The results window's closing line once nothing needs changing.
inline constexpr const char* kNothingToChange = "Nothing to change - your settings already fit this PC and connection.";

// The "Auto-tune" section of the compact menu.
void DrawAutoTunePanel(AutoTune& tune, bool& resultsShown, bool connected, float progress, AutoTuneHost& host);
// "##tuneprogress", only while measuring.
void DrawAutoTuneProgress(const AutoTune& tune, float progress);
// "Auto-tune results", only while resultsShown is set and the run is done.
void DrawAutoTuneResults(AutoTune& tune, bool& resultsShown, AutoTuneHost& host);

}  // namespace orvane
