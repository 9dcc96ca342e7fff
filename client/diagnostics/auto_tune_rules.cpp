/*
 * Turns a finished auto-tune run and facts about the PC, network and controller into suggestions.
 * Each suggestion is either a setting change with an apply function or a tip with none.
 * AutoTuneSuggestions averages the network figures, picks the upscaler within the goal's GPU
 * budget, finds the link's bitrate ceiling, then asks each rule in a fixed order. A rule returns
 * nothing when the current setting already matches. ApplySelectedSuggestions runs the selected
 * changes on the live settings and drops them from the list, leaving tips and unselected entries.
 */
#include "client/diagnostics/auto_tune_rules.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "client/video/post_chain_plan.h"

namespace orvane {

namespace {

std::string UpscalerText(UpscalerMode mode) {
  return std::string(post_chain::UpscalerName(static_cast<std::uint32_t>(mode)));
}

AutoTuneSuggestion Text(std::string setting, std::string now, std::string suggested, std::string why) {
  AutoTuneSuggestion s;
  s.setting = std::move(setting);
  s.now = std::move(now);
  s.suggested = std::move(suggested);
  s.why = std::move(why);
  return s;
}

// Changes start selected, so ApplySelectedSuggestions takes each of them unless the user deselects
// it.
AutoTuneSuggestion Change(std::string setting, std::string now, std::string suggested, std::string why,
                          std::function<void(Settings&)> apply, bool nextConnect = false) {
  AutoTuneSuggestion s = Text(std::move(setting), std::move(now), std::move(suggested), std::move(why));
  s.selected = true;
  s.nextConnect = nextConnect;
  s.apply = std::move(apply);
  return s;
}

// Tips carry no apply function; ApplySelectedSuggestions skips them and keeps them in the list.
AutoTuneSuggestion Tip(std::string setting, std::string now, std::string suggested, std::string why) {
  AutoTuneSuggestion s = Text(std::move(setting), std::move(now), std::move(suggested), std::move(why));
  s.tip = true;
  return s;
}

// A cost below zero is a step without samples. RTX VSR also needs the self-test to have found it
// working, whatever its cost.
bool Eligible(std::int32_t upscaler, float cost, bool rtxVsrWorks) {
  if (cost < 0.0f) return false;
  return upscaler != static_cast<std::int32_t>(UpscalerMode::RtxVsr) || rtxVsrWorks;
}

// Cuts at most maxBytes off the front without splitting a UTF-8 sequence (adapter names are UTF-8).
std::string Utf8Prefix(std::string text, std::size_t maxBytes) {
  if (text.size() <= maxBytes) return text;
  std::size_t end = maxBytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  // Example: with maxBytes 255, if byte 255 is a continuation byte of a character that starts at
  // byte 253, the loop backs up to 253 and the cut keeps bytes 0 to 252.
  text.resize(end);
  return text;
}

}  // namespace

// [SECTION] Helpers

float GoalBudgetMs(AutoTuneGoal goal) {
  // Any goal other than the two named ones, Balanced included, gets 3 ms.
  switch (goal) {
    case AutoTuneGoal::BestPicture: return 8.0f;
    case AutoTuneGoal::LowestLatency: return 1.0f;
    default: return 3.0f;
  }
}

std::string_view GoalWord(AutoTuneGoal goal) {
  switch (goal) {
    case AutoTuneGoal::BestPicture: return "best-picture";
    case AutoTuneGoal::LowestLatency: return "lowest-latency";
    default: return "balanced";
  }
}

int UpscalerQualityRank(std::int32_t upscaler) {
  switch (static_cast<UpscalerMode>(upscaler)) {
    case UpscalerMode::RtxVsr: return 5;
    case UpscalerMode::Fsr1: return 4;
    case UpscalerMode::Nis: return 3;
    case UpscalerMode::Lanczos: return 2;
    default: return 1;
  }
}

std::string SharpeningText(SharpeningMode mode, float sharpness) {
  if (mode == SharpeningMode::Off) return "off";
  return fmt::format("{} {:.2f}", mode == SharpeningMode::Rcas ? "RCAS" : "CAS", sharpness);
}

std::string_view FramePacingName(JitterMode mode) {
  switch (mode) {
    case JitterMode::Off: return "Immediate";
    case JitterMode::Adaptive: return "Adaptive";
    case JitterMode::Smooth: return "Smooth";
    default: return "?";
  }
}

// [SECTION] One rule each

UpscalerChoice ChooseUpscaler(const UpscalerCosts& costs, bool rtxVsrWorks, float budgetMs) {
  // Example: a 3 ms budget with RTX VSR at 4.1, FSR 1 at 1.2 and NIS at 0.9 ms. RTX VSR is over
  // budget and FSR 1 outranks NIS, so FSR 1 at 1.2 ms wins.
  std::optional<UpscalerChoice> best;
  for (const auto& [upscaler, cost] : costs) {
    if (!Eligible(upscaler, cost, rtxVsrWorks) || cost > budgetMs) continue;
    if (!best || UpscalerQualityRank(upscaler) > UpscalerQualityRank(static_cast<std::int32_t>(best->upscaler)))
      best = UpscalerChoice{static_cast<UpscalerMode>(upscaler), cost};
  }
  // Nothing fits the budget: the cheapest picture is still better than one that stutters.
  if (!best) {
    // Example: a 1 ms budget with FSR 1 at 1.2 and Lanczos at 1.1 ms. Nothing fits, so Lanczos is
    // taken as the cheapest eligible scaler.
    for (const auto& [upscaler, cost] : costs) {
      if (!Eligible(upscaler, cost, rtxVsrWorks)) continue;
      if (!best || cost < best->costMs) best = UpscalerChoice{static_cast<UpscalerMode>(upscaler), cost};
    }
  }
  // With no eligible cost at all, the default UpscalerChoice comes back.
  return best.value_or(UpscalerChoice{});
}

std::optional<AutoTuneSuggestion> SuggestUpscaler(UpscalerMode current, UpscalerChoice choice, AutoTuneGoal goal) {
  if (choice.upscaler == current) return std::nullopt;
  const UpscalerMode chosen = choice.upscaler;
  return Change("Upscaler", UpscalerText(current), UpscalerText(chosen),
                fmt::format("{:.2f} ms of GPU time per frame here - the best picture within the {} budget ({:.0f} ms).",
                            choice.costMs, GoalWord(goal), GoalBudgetMs(goal)),
                [chosen](Settings& s) { s.post.upscaler = chosen; });
}

std::optional<AutoTuneSuggestion> SuggestRtxVsrTip(const RtxVsrFacts& rtx, const UpscalerCosts& costs, float budgetMs) {
  // The switch-it-on tip needs all three: RTX Video usable, a self-test result, and no working
  // effect. A timed-out self-test leaves checked false and gives no tip.
  if (rtx.usable && rtx.checked && !rtx.works)
    return Tip("RTX Video Super Resolution", "off in NVIDIA App", "on",
               "RTX VSR gives the best picture but is switched off: NVIDIA App > System > Video > Super Resolution.");
  const auto rtxCost = costs.find(static_cast<std::int32_t>(UpscalerMode::RtxVsr));
  // Otherwise, a working RTX VSR whose measured cost exceeds the budget gets the quality tip;
  // without a cost entry there is nothing to suggest.
  if (rtx.works && rtxCost != costs.end() && rtxCost->second > budgetMs)
    return Tip("RTX VSR quality", "NVIDIA App", "Quality 2-3",
               fmt::format("RTX VSR costs {:.1f} ms here. Quality 2-3 in the NVIDIA App is noticeably cheaper with a "
                           "similar picture.",
                           rtxCost->second));
  return std::nullopt;
}

std::optional<AutoTuneSuggestion> SuggestSharpening(UpscalerMode choice, SharpeningMode currentMode,
                                                    float currentSharpness) {
  SharpeningMode target = SharpeningMode::Off;
  float sharpness = currentSharpness;
  std::string why = "Restores detail softened by scaling.";
  bool wanted = false;
  // RTX VSR leaves sharpening alone. FSR 1 wants RCAS at 0.20 and Lanczos RCAS at 0.15, with 0.01
  // tolerance on the strength. NIS and every other choice want sharpening off.
  switch (choice) {
    case UpscalerMode::RtxVsr: return std::nullopt;
    case UpscalerMode::Fsr1:
    case UpscalerMode::Lanczos:
      target = SharpeningMode::Rcas;
      sharpness = choice == UpscalerMode::Fsr1 ? 0.20f : 0.15f;
      if (choice == UpscalerMode::Fsr1) why = "FSR 1 is designed to run with its RCAS sharpener.";
      wanted = currentMode != SharpeningMode::Rcas || std::fabs(currentSharpness - sharpness) > 0.01f;
      break;
    case UpscalerMode::Nis:
      why = "NIS sharpens by itself.";
      wanted = currentMode != SharpeningMode::Off;
      break;
    default: wanted = currentMode != SharpeningMode::Off; break;
  }
  if (!wanted) return std::nullopt;
  return Change("Sharpening", SharpeningText(currentMode, currentSharpness), SharpeningText(target, sharpness),
                std::move(why), [target, sharpness](Settings& s) {
                  s.post.sharpening = target;
                  s.post.sharpness = sharpness;
                });
}

BitrateCeiling PathBitrateCeiling(const NetPathInfo& path, bool internetSession, std::int32_t internetBitrateKbps) {
  BitrateCeiling result;
  // On an internet session the ceiling is the user's own internet bitrate in whole Mbps, or 5 when
  // that is below 6: 20000 kbps gives 20, 4500 gives 5.
  if (internetSession) {
    const std::int32_t current = internetBitrateKbps / 1000;
    result.mbps = current >= 6 ? current : 5;
    result.linkText = "internet connection";
    return result;
  }
  // Without valid path facts, the default ceiling and an empty link text come back.
  if (!path.valid) return result;
  if (path.wifi) {
    // The Wi-Fi link rate is divided by 8 and capped at 50: a 144 Mbps link gives 18, an 866 Mbps
    // link gives 50. An unknown rate of 0 gives 30.
    result.mbps = path.mbps == 0 ? 30 : static_cast<std::int32_t>(std::min<std::uint64_t>(path.mbps / 8, 50));
    // A weak signal loses packets in bursts long before the link rate says so.
    if (path.signal >= 0 && path.signal < 50) result.mbps = std::min(result.mbps, 25);
    result.linkText = fmt::format("Wi-Fi ({}, {}% signal, {} Mbps link)", path.adapter, path.signal, path.mbps);
  } else {
    // Wired links map by class: 1 to 99 Mbps gives 10, 100 to 999 gives 30, and anything else
    // gives 50, including 0 and gigabit.
    result.mbps = path.mbps >= 1 && path.mbps <= 99 ? 10 : path.mbps >= 100 && path.mbps <= 999 ? 30 : 50;
    result.linkText = fmt::format("wired ({}, {} Mbps link)", path.adapter, path.mbps);
  }
  return result;
}

std::optional<AutoTuneSuggestion> SuggestBitrate(const StreamSettings& stream, bool internetSession,
                                                 const BitrateCeiling& ceiling, const NetworkFigures& network) {
  const std::int32_t kbps = internetSession ? stream.internetBitrateKbps : stream.bitrateKbps;
  const std::int32_t current = kbps / 1000;
  std::int32_t limit = ceiling.mbps;
  std::string why = "Your " + (ceiling.linkText.empty() ? std::string("connection") : ceiling.linkText) +
                    " handled the stream cleanly.";
  // Heavy loss cuts the limit to 70 % of the current bitrate from 16 Mbps up, and to 10 Mbps below
  // that. For example, 20000 kbps gives 14, which becomes 10 after rounding.
  if (network.averageLossPercent > 1.0f || network.lossPeakPercent > 3.0f) {
    const std::int32_t cut = kbps >= 16000 ? current * 7 / 10 : 10;
    limit = std::min(limit, cut);
    why = fmt::format("{:.1f}% packet loss on average (peak {:.1f}%) - a lower bitrate makes the stream steadier.",
                      network.averageLossPercent, network.lossPeakPercent);
  } else if (network.averageLossPercent > 0.3f) {
    // Mild loss only forbids going above the current rate. A clean run may suggest raising it up
    // to the link's ceiling.
    limit = std::min(limit, current);
    why = "Some packet loss - staying at or below the current bitrate.";
  }
  // The target is rounded down to a multiple of 5, raised to 5 when below 6, and capped at 50: a
  // limit of 18 gives 15, a limit of 3 gives 5.
  std::int32_t target = limit / 5 * 5;
  if (target < 6) target = 5;
  target = std::min(target, 50);
  // The comparison is in whole Mbps, so 20500 kbps counts as 20 and a target of 20 suggests
  // nothing.
  if (target == current) return std::nullopt;
  const std::int32_t targetKbps = target * 1000;
  return Change(internetSession ? "Internet bitrate" : "Bitrate", fmt::format("{} Mbps", current),
                fmt::format("{} Mbps", target), std::move(why),
                [internetSession, targetKbps](Settings& s) {
                  (internetSession ? s.stream.internetBitrateKbps : s.stream.bitrateKbps) = targetKbps;
                },
                true);
}

std::optional<AutoTuneSuggestion> SuggestCodec(Codec current, bool hevcDecodable) {
  if (current == Codec::Hevc || !hevcDecodable) return std::nullopt;
  return Change("Codec", "H.264", "HEVC", "Better picture at the same bitrate; this graphics card decodes it.",
                [](Settings& s) { s.stream.codec = Codec::Hevc; }, true);
}

std::optional<AutoTuneSuggestion> SuggestEthernet(const NetPathInfo& path) {
  if (!path.valid || !path.wifi) return std::nullopt;
  return Tip("Connection", "Wi-Fi", "Ethernet cable", "A cable gives lower latency and no Wi-Fi interference spikes.");
}

std::optional<AutoTuneSuggestion> SuggestFramePacing(JitterMode current, const NetworkFigures& network,
                                                     float sourceJitterMs) {
  JitterMode target = JitterMode::Off;
  // Heavy average loss or more than three stalls wants Smooth. Any stall, a loss peak above 0.5 %
  // or source jitter above 4 ms wants Adaptive. A clean run wants Off (Immediate), which can also
  // step pacing down.
  if (network.averageLossPercent > 1.0f || network.stalls > 3)
    target = JitterMode::Smooth;
  else if (network.stalls > 0 || network.lossPeakPercent > 0.5f || sourceJitterMs > 4.0f)
    target = JitterMode::Adaptive;
  if (target == current) return std::nullopt;
  const std::string_view verdict = target == JitterMode::Off ? "Stable stream - frames can be shown the moment they arrive"
                                                             : "Uneven delivery - a small buffer hides it";
  return Change("Frame pacing", std::string(FramePacingName(current)), std::string(FramePacingName(target)),
                fmt::format("{}: {} stall(s), frame timing jitter {:.1f} ms, loss peak {:.1f}%.", verdict,
                            network.stalls, sourceJitterMs, network.lossPeakPercent),
                [target](Settings& s) { s.stream.jitter = target; });
}

std::optional<AutoTuneSuggestion> SuggestTearing(bool presenterSupportsTearing, bool allowTearing) {
  if (!presenterSupportsTearing || allowTearing) return std::nullopt;
  return Change("Allow tearing", "off", "on", "Lowest latency with G-Sync / FreeSync.",
                [](Settings& s) { s.display.allowTearing = true; });
}

std::optional<AutoTuneSuggestion> SuggestReflex(bool reflexAvailable, LowLatencyMode lowLatency) {
  if (!reflexAvailable || lowLatency != LowLatencyMode::Off) return std::nullopt;
  return Change("NVIDIA Reflex", "off", "on", "Keeps GPU clocks up and the render queue empty.",
                [](Settings& s) { s.display.lowLatency = LowLatencyMode::Auto; });
}

std::optional<AutoTuneSuggestion> SuggestHdr(bool windowsHdrOn, HdrMode hdr) {
  if (!windowsHdrOn || hdr != HdrMode::Off) return std::nullopt;
  return Change("HDR", "off", "Auto", "The display's HDR is on - the PS5 can send real HDR10.",
                [](Settings& s) { s.post.hdr = HdrMode::Passthrough; }, true);
}

std::optional<AutoTuneSuggestion> SuggestController(const ControllerFacts& pad, bool overclockEnabled) {
  if (!pad.connected) return std::nullopt;
  // A wired pad gets the overclocking tip only while overclocking is off. A pad that is not wired
  // gets the cable tip only when its name contains DualSense.
  if (pad.wiredFound) {
    if (overclockEnabled) return std::nullopt;
    return Tip("Controller overclocking", "off", "Auto",
               "Your DualSense is on USB - overclocking (main window, after disconnecting) cuts input delay.");
  }
  if (pad.name.find("DualSense") == std::string::npos) return std::nullopt;
  return Tip("Controller", "Bluetooth", "USB cable",
             "USB gives a faster, steadier report rate (and enables overclocking).");
}

std::string AutoTuneSummary(const NetworkFigures& network, double seconds, std::string_view linkText) {
  // The link sentence is left out when there is no link text, as for an invalid path.
  const std::string link = linkText.empty() ? std::string() : fmt::format("Link: {}.", linkText);
  // Bounded like every status line; a long adapter name is cut, never a character of it.
  return Utf8Prefix(fmt::format("Ping {:.1f} ms, packet loss {:.2f}% avg / {:.2f}% peak, {} stall(s) over {:.0f} s. {}",
                                network.averagePingMs, network.averageLossPercent, network.lossPeakPercent,
                                network.stalls, seconds, link),
                    255);
}

// [SECTION] The whole run

NetworkFigures AverageNetwork(const AutoTuneMeasurements& run) {
  NetworkFigures figures;
  const std::uint32_t n = run.networkSamples;
  // Zero samples give zero averages, so there is no division by zero.
  figures.averageLossPercent = n == 0 ? 0.0f : static_cast<float>(run.lossSum / n);
  figures.averagePingMs = n == 0 ? 0.0 : run.pingSum / n;
  figures.lossPeakPercent = run.lossPeak;
  figures.stalls = run.stalls;
  return figures;
}

AutoTuneResult AutoTuneSuggestions(const AutoTuneMeasurements& run, const AutoTuneFacts& facts, const Settings& live) {
  AutoTuneResult result;
  const NetworkFigures network = AverageNetwork(run);
  const float budget = GoalBudgetMs(run.goal);
  const UpscalerChoice choice = ChooseUpscaler(run.costs, run.rtx.works, budget);
  const BitrateCeiling ceiling =
      PathBitrateCeiling(facts.path, facts.internetSession, live.stream.internetBitrateKbps);

  // The array's order is the order the suggestions land in result.suggestions, and so the order
  // ApplySelectedSuggestions applies them.
  std::optional<AutoTuneSuggestion> found[] = {
      SuggestUpscaler(live.post.upscaler, choice, run.goal),
      SuggestRtxVsrTip(run.rtx, run.costs, budget),
      SuggestSharpening(choice.upscaler, live.post.sharpening, live.post.sharpness),
      SuggestBitrate(live.stream, facts.internetSession, ceiling, network),
      SuggestCodec(live.stream.codec, facts.hevcDecodable),
      SuggestEthernet(facts.path),
      SuggestFramePacing(live.stream.jitter, network, facts.sourceJitterMs),
      SuggestTearing(facts.presenterSupportsTearing, live.display.allowTearing),
      SuggestReflex(facts.reflexAvailable, live.display.lowLatency),
      SuggestHdr(facts.windowsHdrOn, live.post.hdr),
      SuggestController(facts.controller, live.input.overclockEnabled),
  };
  for (auto& suggestion : found)
    if (suggestion) result.suggestions.push_back(std::move(*suggestion));
  result.summary = AutoTuneSummary(network, run.seconds, ceiling.linkText);
  return result;
}

int ApplySelectedSuggestions(std::vector<AutoTuneSuggestion>& suggestions, Settings& live) {
  int count = 0;
  for (const AutoTuneSuggestion& s : suggestions) {
    // Tips, deselected entries and entries without an apply function are skipped.
    if (s.tip || !s.selected || !s.apply) continue;
    s.apply(live);
    ++count;
  }
  // Any applied change moves the preset to Custom; with none applied, the preset is left as it
  // was.
  if (count > 0) live.preset = Preset::Custom;
  // Every selected change leaves the list, whether it was applied or had no apply function. Tips
  // and deselected changes stay in the list.
  std::erase_if(suggestions, [](const AutoTuneSuggestion& s) { return s.selected && !s.tip; });
  return count;
}

}  // namespace orvane
