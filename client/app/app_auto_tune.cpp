// [SECTION] Auto-tune in the App: starting a run on the live stream, one measuring step per
// rendered stream frame, the network samples of the status feed, cancelling, finishing with the
// suggestions, and applying the ones the user kept selected.
//
// Main thread only; AutoTune is plain data of that thread. The measuring and the rules live in
// client/diagnostics, the windows in client/overlay: this file gathers the facts they need and
// carries out what they ask for.

#include <spdlog/spdlog.h>

#include <string>

#include "client/app/app.h"
#include "client/app/decoder_choice.h"
#include "client/settings/log_text.h"
#include "platform/qpc_clock.h"

namespace orvane {

void App::StartAutoTune() {
  const bool connected = session && session->state() == ove::SessionState::Connected;
  if (!autoTune.Start(connected, postChain.rtxAvailable(), settings, platform::QpcNow())) return;
  compareRaw = false;
  if (!currentHost.empty()) netPath = DescribeNetworkPath(currentHost);
  overlayState.autoTuneResultsShown = false;
}

void App::SampleAutoTune() {
  AutoTuneFrame frame;
  frame.sessionConnected = session && session->state() == ove::SessionState::Connected;
  const post_chain::Plan& plan = postChain.plan();
  frame.scalerUsed = plan.valid ? static_cast<std::int32_t>(plan.params.upscaler) : -1;
  frame.scalingMs = gpuTimings.scaler;
  frame.outputMs = gpuTimings.outputPass;
  frame.selfTestValid = rtxSelfTestResult.ran;
  frame.selfTestChangedPercent = rtxSelfTestResult.changedPercent;
  switch (autoTune.Sample(frame, settings, platform::QpcNow())) {
    case AutoTuneAction::kFinish:
      FinishAutoTune();
      break;
    case AutoTuneAction::kRequestRtxSelfTest:
      rtxSelfTestResult = {};
      rtxSelfTestRequested = true;
      break;
    case AutoTuneAction::kCancelled:
    case AutoTuneAction::kNone:
      break;
  }
}

void App::FinishAutoTune() {
  settings.post = autoTune.savedPost;
  autoTune.state = AutoTune::kDone;

  AutoTuneMeasurements run;
  run.goal = autoTune.goal;
  run.costs = autoTune.costs;
  run.rtx = {postChain.rtxAvailable(), autoTune.rtxVsrChecked, autoTune.rtxVsrWorks};
  run.lossSum = autoTune.lossSum;
  run.pingSum = autoTune.pingSum;
  run.lossPeak = autoTune.lossPeak;
  run.networkSamples = autoTune.networkSamples;
  run.stalls = autoTune.stalls;
  run.seconds = platform::QpcTicksToSeconds(platform::QpcNow() - autoTune.startTime);

  AutoTuneFacts facts;
  facts.path = netPath;
  facts.internetSession = session && session->internet();
  facts.hevcDecodable = ChooseDecoder(decodeCaps, settings.decoder).hevcAllowed;
  facts.sourceJitterMs = static_cast<float>(source.jitterMs);
  facts.presenterSupportsTearing = presenter.tearingSupported();
  facts.reflexAvailable = reflex.available();
  facts.windowsHdrOn = presenter.display().hdr;
  const ControllerStatus pad = gamepad.GetStatus();
  facts.controller = {pad.connected, pad.name, tasks.usbStatus.controllerFound};

  AutoTuneResult result = AutoTuneSuggestions(run, facts, settings);
  autoTune.suggestions = std::move(result.suggestions);
  autoTune.summary = std::move(result.summary);
  spdlog::info("Auto-tune done: {} ; {} suggestion(s)", LogText(autoTune.summary), autoTune.suggestions.size());
  overlayState.autoTuneResultsShown = true;
  FlashMessage(autoTune.suggestions.empty() ? "Auto-tune: your settings are already optimal"
                                            : "Auto-tune finished - see the suggestions",
               2.0);
}

void App::CancelAutoTune() { autoTune.Cancel(settings); }

void App::AddAutoTuneNetworkSample(const StreamSession::Stats& stats, std::uint32_t stalls) {
  autoTune.AddNetworkSample(stats.lossPercent, stats.rttMs, stalls);
}

float App::AutoTuneProgress() const { return autoTune.Progress(postChain.rtxAvailable(), platform::QpcNow()); }

void App::ApplyAutoTuneSelection() {
  const int count = ApplySelectedSuggestions(autoTune.suggestions, settings);
  gamepad.SetDirectHid(settings.input.directHid);
  SaveSettings();
  FlashMessage("Auto-tune: applied " + std::to_string(count) + " change(s)", 2.0);
  spdlog::info("Auto-tune: applied {} change(s)", count);
}

}  // namespace orvane
