/*
 * Checks the auto-tune rules, each of which turns measured GPU costs, network figures, machine
 * facts and current settings into at most one AutoTuneSuggestion carrying setting, now, suggested
 * and why texts. A suggestion is either an applyable change, which is ticked and has an apply
 * callback that edits a Settings, or a tip, which has neither. AutoTuneSuggestions runs every rule
 * in a fixed order and adds a summary line. ApplySelectedSuggestions then applies the ticked
 * entries, removes them from the list and marks the preset Custom when something changed.
 */
#include "client/diagnostics/auto_tune_rules.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace orvane {
namespace {

// Raw int32 upscaler ids, used as keys in UpscalerCosts and compared with ChooseUpscaler's result;
// 3 has no name here and ranks like an unknown id.
constexpr std::int32_t kOff = 0, kRtx = 1, kMl = 2, kFsr = 4, kNis = 5, kVendor = 6, kLanczos = 7;

// What a rule should produce; setting empty means "no suggestion".
struct Expected {
  std::string setting;
  std::string now;
  std::string suggested;
  // Empty means the reason text is not compared, so a case can check only the setting and values.
  std::string why;
};

void ExpectSuggestion(const std::optional<AutoTuneSuggestion>& got, const Expected& want, const std::string& label) {
  SCOPED_TRACE(label);
  if (want.setting.empty()) {
    // gtest builds the streamed message only when the check fails, that is when got holds a value,
    // so dereferencing got here is valid.
    EXPECT_FALSE(got.has_value()) << got->setting << ": " << got->now << " -> " << got->suggested;
    return;
  }
  // ASSERT returns from the helper on failure, so the lines below never dereference an empty
  // optional.
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->setting, want.setting);
  EXPECT_EQ(got->now, want.now);
  EXPECT_EQ(got->suggested, want.suggested);
  if (!want.why.empty()) { EXPECT_EQ(got->why, want.why); }
  // A tip is advice only: nothing to tick, nothing to apply.
  EXPECT_EQ(got->selected, !got->tip);
  // apply is a callable that converts to true only when it was set, so tips must leave it empty.
  EXPECT_EQ(static_cast<bool>(got->apply), !got->tip);
}

// Runs apply on a default Settings, so only the fields the rule writes differ from defaults; pass
// only non-tip suggestions, because tips have no apply.
Settings Applied(const AutoTuneSuggestion& s) {
  Settings settings;
  s.apply(settings);
  return settings;
}

// Ranks are RTX 5, FSR 4, NIS 3, Lanczos 2, and 1 for every other id, including 3, 99 and -1.
TEST(AutoTuneRules, Helpers) {
  struct RankCase {
    std::int32_t upscaler;
    int rank;
  };
  for (auto [upscaler, rank] : std::vector<RankCase>{
           {kRtx, 5}, {kFsr, 4}, {kNis, 3}, {kLanczos, 2}, {kMl, 1}, {3, 1}, {kVendor, 1}, {kOff, 1}, {99, 1}, {-1, 1}})
    EXPECT_EQ(UpscalerQualityRank(upscaler), rank) << upscaler;

  EXPECT_EQ(SharpeningText(SharpeningMode::Off, 0.5f), "off");
  EXPECT_EQ(SharpeningText(SharpeningMode::Rcas, 0.2f), "RCAS 0.20");
  EXPECT_EQ(SharpeningText(SharpeningMode::Cas, 0.3f), "CAS 0.30");
  // An unknown sharpening mode is shown as CAS rather than failing.
  EXPECT_EQ(SharpeningText(static_cast<SharpeningMode>(9), 1.0f), "CAS 1.00");

  EXPECT_EQ(FramePacingName(JitterMode::Off), "Immediate");
  EXPECT_EQ(FramePacingName(JitterMode::Adaptive), "Adaptive");
  EXPECT_EQ(FramePacingName(JitterMode::Smooth), "Smooth");
  // An unknown pacing mode is shown as "?".
  EXPECT_EQ(FramePacingName(static_cast<JitterMode>(7)), "?");

  // Per-goal GPU budgets in ms per frame, which ChooseUpscaler compares costs against.
  EXPECT_EQ(GoalBudgetMs(AutoTuneGoal::Balanced), 3.0f);
  EXPECT_EQ(GoalBudgetMs(AutoTuneGoal::BestPicture), 8.0f);
  EXPECT_EQ(GoalBudgetMs(AutoTuneGoal::LowestLatency), 1.0f);
  EXPECT_EQ(GoalWord(AutoTuneGoal::BestPicture), "best-picture");
  EXPECT_EQ(GoalWord(AutoTuneGoal::LowestLatency), "lowest-latency");
}

TEST(AutoTuneRules, UpscalerChoice) {
  struct Case {
    const char* label;
    UpscalerCosts costs;
    bool rtxWorks;
    AutoTuneGoal goal;
    std::int32_t upscaler;
    float cost;
  };
  // Among measured (cost >= 0) candidates, excluding RTX when it does not work, the highest rank
  // within the budget wins, with cost equal to the budget counting as inside. If none fits, the
  // cheapest measured one wins. Ties keep the earlier entry. With nothing measured the result is
  // Off at -1. For example, at the Balanced budget of 3 ms, RTX at 5.0 is out and FSR at 1.0 (rank
  // 4) beats NIS, Lanczos and Off; at the 8 ms BestPicture budget, RTX at 5.0 fits and wins.
  const Case cases[] = {
      {"higher rank wins inside the budget", {{kFsr, 0.6f}, {kNis, 0.5f}}, false, AutoTuneGoal::LowestLatency, kFsr, 0.6f},
      {"all above budget: cheapest, even off", {{kOff, 1.1f}, {kFsr, 2.0f}, {kNis, 1.8f}}, false,
       AutoTuneGoal::LowestLatency, kOff, 1.1f},
      {"RTX VSR not working is never chosen", {{kRtx, 2.0f}, {kFsr, 2.5f}}, false, AutoTuneGoal::Balanced, kFsr, 2.5f},
      {"RTX VSR working above balanced budget",
       {{kOff, 0.1f}, {kRtx, 5.0f}, {kFsr, 1.0f}, {kNis, 0.8f}, {kLanczos, 0.6f}}, true, AutoTuneGoal::Balanced, kFsr,
       1.0f},
      {"RTX VSR working inside best-picture budget",
       {{kOff, 0.1f}, {kRtx, 5.0f}, {kFsr, 1.0f}, {kNis, 0.8f}, {kLanczos, 0.6f}}, true, AutoTuneGoal::BestPicture, kRtx,
       5.0f},
      {"cost equal to the budget fits", {{kLanczos, 0.2f}, {kFsr, 3.0f}}, false, AutoTuneGoal::Balanced, kFsr, 3.0f},
      {"unmeasured never wins", {{kFsr, -1.0f}, {kLanczos, 0.5f}}, false, AutoTuneGoal::Balanced, kLanczos, 0.5f},
      {"fallback skips unmeasured and broken RTX", {{kOff, -1.0f}, {kRtx, 0.1f}, {kNis, 9.0f}}, false,
       AutoTuneGoal::Balanced, kNis, 9.0f},
      {"fallback tie keeps the earlier", {{kNis, 4.0f}, {kLanczos, 4.0f}}, false, AutoTuneGoal::Balanced, kNis, 4.0f},
      {"rank tie keeps the earlier", {{kOff, 0.1f}, {kMl, 0.2f}}, false, AutoTuneGoal::Balanced, kOff, 0.1f},
      {"nothing measured", {{kOff, -1.0f}, {kFsr, -1.0f}}, false, AutoTuneGoal::Balanced, kOff, -1.0f},
      {"no costs at all", {}, true, AutoTuneGoal::BestPicture, kOff, -1.0f},
  };
  for (const Case& c : cases) {
    // The goal reaches the chooser only as its millisecond budget.
    const UpscalerChoice choice = ChooseUpscaler(c.costs, c.rtxWorks, GoalBudgetMs(c.goal));
    EXPECT_EQ(static_cast<std::int32_t>(choice.upscaler), c.upscaler) << c.label;
    // Exact float equality is expected because the chosen cost should be the table's own value,
    // not a computed one.
    EXPECT_EQ(choice.costMs, c.cost) << c.label;
  }
}

TEST(AutoTuneRules, UpscalerSuggestion) {
  // No suggestion when the current mode already equals the choice.
  EXPECT_FALSE(SuggestUpscaler(UpscalerMode::Fsr1, {UpscalerMode::Fsr1, 0.6f}, AutoTuneGoal::Balanced));
  // The why text gives the cost to two decimals and names the goal with its budget: 0.60 ms
  // against lowest-latency's 1 ms.
  const auto s = SuggestUpscaler(UpscalerMode::RtxVsr, {UpscalerMode::Fsr1, 0.6f}, AutoTuneGoal::LowestLatency);
  ExpectSuggestion(s,
                   {"Upscaler", "RTX Video Super Resolution", "AMD FSR 1",
                    "0.60 ms of GPU time per frame here - the best picture within the lowest-latency budget (1 ms)."},
                   "upscaler");
  // An upscaler change takes effect without reconnecting.
  EXPECT_FALSE(s->nextConnect);
  EXPECT_EQ(Applied(*s).post.upscaler, UpscalerMode::Fsr1);
}

TEST(AutoTuneRules, RtxVsrTips) {
  const UpscalerCosts costs{{kRtx, 5.0f}, {kFsr, 1.0f}};
  struct Case {
    const char* label;
    RtxVsrFacts rtx;
    float budget;
    Expected want;
  };
  // RtxVsrFacts is given by position. A tip fires when the first two flags hold and the third does
  // not, or when all three hold and RTX costs more than the budget: 5.0 ms fires at 3 ms but not
  // at 8 ms. If the first or second flag is false, no tip is given.
  const Case cases[] = {
      {"switched off in the driver", {true, true, false}, 3.0f,
       {"RTX Video Super Resolution", "off in NVIDIA App", "on",
        "RTX VSR gives the best picture but is switched off: NVIDIA App > System > Video > Super Resolution."}},
      {"not usable: no tip", {false, true, false}, 3.0f, {}},
      {"not checked: no tip", {true, false, false}, 3.0f, {}},
      {"works but too dear", {true, true, true}, 3.0f,
       {"RTX VSR quality", "NVIDIA App", "Quality 2-3",
        "RTX VSR costs 5.0 ms here. Quality 2-3 in the NVIDIA App is noticeably cheaper with a similar picture."}},
      {"works inside the budget", {true, true, true}, 8.0f, {}},
  };
  for (const Case& c : cases) {
    const auto s = SuggestRtxVsrTip(c.rtx, costs, c.budget);
    ExpectSuggestion(s, c.want, c.label);
    // Every RTX VSR suggestion is advice only.
    if (s) { EXPECT_TRUE(s->tip); }
  }
  // Without an RTX entry in the costs there is nothing to compare with the budget, so no tip is
  // given.
  EXPECT_FALSE(SuggestRtxVsrTip({true, true, true}, {{kFsr, 1.0f}}, 3.0f)) << "RTX VSR has no cost";
}

TEST(AutoTuneRules, Sharpening) {
  struct Case {
    UpscalerMode choice;
    SharpeningMode mode;
    float sharpness;
    Expected want;
    SharpeningMode appliedMode;
    float appliedSharpness;
  };
  const std::string fsrWhy = "FSR 1 is designed to run with its RCAS sharpener.";
  const std::string restores = "Restores detail softened by scaling.";
  // FSR 1 wants RCAS 0.20, and 0.205 counts as close enough while 0.25 does not. Lanczos and no
  // upscaler are aimed at RCAS 0.15 and off respectively. NIS wants sharpening off. RTX VSR and
  // vendor upscalers are left alone. Turning sharpening off keeps the old strength, as in the NIS
  // case where 0.3 stays.
  const Case cases[] = {
      {UpscalerMode::Fsr1, SharpeningMode::Off, 0.5f, {"Sharpening", "off", "RCAS 0.20", fsrWhy}, SharpeningMode::Rcas, 0.20f},
      {UpscalerMode::Fsr1, SharpeningMode::Cas, 0.2f, {"Sharpening", "CAS 0.20", "RCAS 0.20", fsrWhy}, SharpeningMode::Rcas,
       0.20f},
      {UpscalerMode::Fsr1, SharpeningMode::Rcas, 0.205f, {}, {}, 0},
      {UpscalerMode::Fsr1, SharpeningMode::Rcas, 0.25f, {"Sharpening", "RCAS 0.25", "RCAS 0.20", fsrWhy},
       SharpeningMode::Rcas, 0.20f},
      {UpscalerMode::Lanczos, SharpeningMode::Rcas, 0.15f, {}, {}, 0},
      {UpscalerMode::Lanczos, SharpeningMode::Rcas, 0.2f, {"Sharpening", "RCAS 0.20", "RCAS 0.15", restores},
       SharpeningMode::Rcas, 0.15f},
      {UpscalerMode::RtxVsr, SharpeningMode::Cas, 0.9f, {}, {}, 0},
      {UpscalerMode::Nis, SharpeningMode::Rcas, 0.3f, {"Sharpening", "RCAS 0.30", "off", "NIS sharpens by itself."},
       SharpeningMode::Off, 0.3f},
      {UpscalerMode::Nis, SharpeningMode::Off, 0.3f, {}, {}, 0},
      {UpscalerMode::Off, SharpeningMode::Cas, 0.4f, {"Sharpening", "CAS 0.40", "off", restores}, SharpeningMode::Off, 0.4f},
      {UpscalerMode::VendorHw, SharpeningMode::Off, 0.4f, {}, {}, 0},
  };
  for (const Case& c : cases) {
    // The label combines the current sharpening text and the upscaler's int value, since cases
    // have no names.
    const std::string label = std::string(SharpeningText(c.mode, c.sharpness)) + " with upscaler " +
                              std::to_string(static_cast<int>(c.choice));
    const auto s = SuggestSharpening(c.choice, c.mode, c.sharpness);
    ExpectSuggestion(s, c.want, label);
    if (!s) continue;
    const Settings applied = Applied(*s);
    EXPECT_EQ(applied.post.sharpening, c.appliedMode) << label;
    // EXPECT_FLOAT_EQ allows the last-bit differences a stored 0.20f or 0.15f may show.
    EXPECT_FLOAT_EQ(applied.post.sharpness, c.appliedSharpness) << label;
  }
}

// NetPathInfo by position: path known, Wi-Fi, link Mbps, signal percent (-1 unknown), adapter
// name.
NetPathInfo Wifi(std::uint64_t mbps, std::int32_t signal) { return {true, true, mbps, signal, "WLAN"}; }
NetPathInfo Wired(std::uint64_t mbps) { return {true, false, mbps, -1, "Ethernet 2"}; }

TEST(AutoTuneRules, BitrateCeiling) {
  struct Case {
    NetPathInfo path;
    bool internet;
    std::int32_t internetKbps;
    std::int32_t mbps;
    std::string link;
  };
  // A default NetPathInfo stands for an unknown path: a 50 Mbps ceiling and an empty link text.
  const NetPathInfo unknown;
  // Wired links map below 100 Mbps to 10, 100 to 999 to 30, 1000 and up to 50, and an unknown
  // speed (0) to 50. Wi-Fi cases pin 25 for a signal under 50% or unknown, 50 from 50% on a fast
  // link, 30 for an unknown link speed and 18 for 144 Mbps at 30%. Internet mode ignores the path
  // and truncates kbps to Mbps: 15999 gives 15 and 5999 gives 5.
  const Case cases[] = {
      {unknown, false, 15000, 50, ""},
      {Wifi(866, 80), false, 0, 50, "Wi-Fi (WLAN, 80% signal, 866 Mbps link)"},
      {Wifi(200, -1), false, 0, 25, "Wi-Fi (WLAN, -1% signal, 200 Mbps link)"},
      {Wifi(866, 49), false, 0, 25, "Wi-Fi (WLAN, 49% signal, 866 Mbps link)"},
      {Wifi(866, 50), false, 0, 50, "Wi-Fi (WLAN, 50% signal, 866 Mbps link)"},
      {Wifi(0, 90), false, 0, 30, "Wi-Fi (WLAN, 90% signal, 0 Mbps link)"},
      {Wifi(144, 30), false, 0, 18, "Wi-Fi (WLAN, 30% signal, 144 Mbps link)"},
      {Wired(0), false, 0, 50, "wired (Ethernet 2, 0 Mbps link)"},
      {Wired(10), false, 0, 10, "wired (Ethernet 2, 10 Mbps link)"},
      {Wired(99), false, 0, 10, "wired (Ethernet 2, 99 Mbps link)"},
      {Wired(100), false, 0, 30, "wired (Ethernet 2, 100 Mbps link)"},
      {Wired(999), false, 0, 30, "wired (Ethernet 2, 999 Mbps link)"},
      {Wired(1000), false, 0, 50, "wired (Ethernet 2, 1000 Mbps link)"},
      {Wired(1000), true, 15999, 15, "internet connection"},
      {Wired(1000), true, 6000, 6, "internet connection"},
      {unknown, true, 5999, 5, "internet connection"},
  };
  for (const Case& c : cases) {
    const BitrateCeiling ceiling = PathBitrateCeiling(c.path, c.internet, c.internetKbps);
    EXPECT_EQ(ceiling.mbps, c.mbps) << c.link;
    EXPECT_EQ(ceiling.linkText, c.link);
  }
}

TEST(AutoTuneRules, Bitrate) {
  struct Case {
    const char* label;
    std::int32_t kbps;
    bool internet;
    BitrateCeiling ceiling;
    float averageLoss, lossPeak;
    Expected want;
  };
  // With a clean link the target is the ceiling, rounded down to a multiple of 5, kept within 5 to
  // 50: a ceiling of 18 gives 15, 4 gives 5 and 80 gives 50. Heavy loss, shown by a 1.5% average
  // or a 3.5% peak, cuts 30% and rounds down: 40 goes to 28 then 25, 30 to 21 then 20, and 15 to
  // 10.5 then 10. Some loss rounds the current rate down: 32 goes to 30, and 30 stays, so no
  // suggestion. Current kbps truncate, so 50999 reads as 50 and already equals the target.
  const Case cases[] = {
      {"clean link raises to the ceiling", 30000, false, {50, "wired (Ethernet 2, 1000 Mbps link)"}, 0.0f, 0.0f,
       {"Bitrate", "30 Mbps", "50 Mbps", "Your wired (Ethernet 2, 1000 Mbps link) handled the stream cleanly."}},
      {"unknown link", 20000, false, {50, ""}, 0.0f, 0.0f,
       {"Bitrate", "20 Mbps", "50 Mbps", "Your connection handled the stream cleanly."}},
      {"already at the target", 50999, false, {50, ""}, 0.0f, 0.0f, {}},
      {"ceiling rounds down to a multiple of 5", 30000, false, {18, "x"}, 0.0f, 0.0f,
       {"Bitrate", "30 Mbps", "15 Mbps", "Your x handled the stream cleanly."}},
      {"heavy average loss cuts by 30 %", 40000, false, {50, ""}, 1.5f, 2.0f,
       {"Bitrate", "40 Mbps", "25 Mbps",
        "1.5% packet loss on average (peak 2.0%) - a lower bitrate makes the stream steadier."}},
      {"loss peak alone is heavy", 30000, false, {50, ""}, 0.1f, 3.5f,
       {"Bitrate", "30 Mbps", "20 Mbps",
        "0.1% packet loss on average (peak 3.5%) - a lower bitrate makes the stream steadier."}},
      {"low bitrate with heavy loss goes to 10", 15000, false, {50, ""}, 2.0f, 4.0f,
       {"Bitrate", "15 Mbps", "10 Mbps", ""}},
      {"some loss holds the current bitrate", 32000, false, {50, ""}, 0.5f, 1.0f,
       {"Bitrate", "32 Mbps", "30 Mbps", "Some packet loss - staying at or below the current bitrate."}},
      {"some loss at a multiple of 5: nothing", 30000, false, {50, ""}, 0.5f, 1.0f, {}},
      {"below 6 becomes 5", 8000, false, {4, ""}, 0.0f, 0.0f, {"Bitrate", "8 Mbps", "5 Mbps", ""}},
      {"never above 50", 60000, false, {80, ""}, 0.0f, 0.0f, {"Bitrate", "60 Mbps", "50 Mbps", ""}},
      {"internet setting", 17000, true, {17, "internet connection"}, 0.0f, 0.0f,
       {"Internet bitrate", "17 Mbps", "15 Mbps", "Your internet connection handled the stream cleanly."}},
  };
  for (const Case& c : cases) {
    StreamSettings stream;
    (c.internet ? stream.internetBitrateKbps : stream.bitrateKbps) = c.kbps;
    NetworkFigures network;
    network.averageLossPercent = c.averageLoss;
    network.lossPeakPercent = c.lossPeak;
    const auto s = SuggestBitrate(stream, c.internet, c.ceiling, network);
    ExpectSuggestion(s, c.want, c.label);
    if (!s) continue;
    // Every bitrate change needs the next connection.
    EXPECT_TRUE(s->nextConnect) << c.label;
    const Settings defaults;
    const Settings applied = Applied(*s);
    // stoi reads the leading digits of text such as "25 Mbps", giving 25000 kbps.
    const std::int32_t target = std::stoi(c.want.suggested) * 1000;
    EXPECT_EQ(applied.stream.bitrateKbps, c.internet ? defaults.stream.bitrateKbps : target) << c.label;
    // Applying must write only the matching bitrate field and leave the other at its default.
    EXPECT_EQ(applied.stream.internetBitrateKbps, c.internet ? target : defaults.stream.internetBitrateKbps) << c.label;
  }
}

TEST(AutoTuneRules, FramePacing) {
  struct Case {
    JitterMode current;
    float averageLoss, lossPeak;
    std::uint32_t stalls;
    float jitter;
    Expected want;
  };
  const std::string stable = "Stable stream - frames can be shown the moment they arrive";
  const std::string uneven = "Uneven delivery - a small buffer hides it";
  // From Adaptive, a clean stream with 1.0 ms jitter drops to Immediate. From Immediate, jitter
  // above 4.0 ms, a 0.6% loss peak or a single stall moves to Adaptive. Adaptive moves to Smooth
  // at 4 stalls but not at 3. Heavy loss (1.1% average, 5% peak) jumps straight from Immediate to
  // Smooth, and Smooth stays.
  const Case cases[] = {
      {JitterMode::Adaptive, 0.0f, 0.0f, 0, 1.0f,
       {"Frame pacing", "Adaptive", "Immediate", stable + ": 0 stall(s), frame timing jitter 1.0 ms, loss peak 0.0%."}},
      {JitterMode::Off, 0.0f, 0.0f, 0, 4.0f, {}},
      {JitterMode::Off, 0.0f, 0.0f, 0, 4.5f,
       {"Frame pacing", "Immediate", "Adaptive", uneven + ": 0 stall(s), frame timing jitter 4.5 ms, loss peak 0.0%."}},
      {JitterMode::Off, 0.0f, 0.6f, 0, 0.0f, {"Frame pacing", "Immediate", "Adaptive", ""}},
      {JitterMode::Off, 0.0f, 0.0f, 1, 0.0f, {"Frame pacing", "Immediate", "Adaptive", ""}},
      {JitterMode::Adaptive, 0.0f, 0.0f, 3, 0.0f, {}},
      {JitterMode::Adaptive, 0.0f, 0.0f, 4, 0.0f,
       {"Frame pacing", "Adaptive", "Smooth", uneven + ": 4 stall(s), frame timing jitter 0.0 ms, loss peak 0.0%."}},
      {JitterMode::Off, 1.1f, 5.0f, 0, 0.0f, {"Frame pacing", "Immediate", "Smooth", ""}},
      {JitterMode::Smooth, 1.1f, 5.0f, 0, 0.0f, {}},
  };
  for (const Case& c : cases) {
    NetworkFigures network;
    network.averageLossPercent = c.averageLoss;
    network.lossPeakPercent = c.lossPeak;
    network.stalls = c.stalls;
    const auto s = SuggestFramePacing(c.current, network, c.jitter);
    // The why text doubles as the trace label; it is empty for cases that do not check it.
    ExpectSuggestion(s, c.want, c.want.why);
    // Applying sets stream.jitter to the mode whose display name is the suggested text.
    if (s) { EXPECT_EQ(FramePacingName(Applied(*s).stream.jitter), c.want.suggested); }
  }
}

// Rules with a yes/no answer: the inputs that fire them, the ones that do not, and what applying does.
TEST(AutoTuneRules, SimpleRules) {
  struct Case {
    const char* label;
    // Each rule is wrapped in a lambda so the loop calls it once and compares the results
    // uniformly.
    std::function<std::optional<AutoTuneSuggestion>()> rule;
    Expected want;
    bool nextConnect;
    // A null predicate marks a case whose suggestion should be a tip with nothing to apply.
    std::function<bool(const Settings&)> applied;
  };
  // The labels and apply checks differ: HDR shows "Auto" but applies Passthrough, and Reflex shows
  // "on" but applies Auto. The DualSense rules need the full name "DualSense", which "DualSens"
  // lacks. A controller on USB without overclocking gets an overclocking tip, and one on Bluetooth
  // gets a USB cable tip.
  const Case cases[] = {
      {"codec", [] { return SuggestCodec(Codec::H264, true); },
       {"Codec", "H.264", "HEVC", "Better picture at the same bitrate; this graphics card decodes it."}, true,
       [](const Settings& s) { return s.stream.codec == Codec::Hevc; }},
      {"codec already HEVC", [] { return SuggestCodec(Codec::Hevc, true); }, {}, false, nullptr},
      {"codec not decodable", [] { return SuggestCodec(Codec::H264, false); }, {}, false, nullptr},
      {"ethernet", [] { return SuggestEthernet(Wifi(866, 80)); },
       {"Connection", "Wi-Fi", "Ethernet cable", "A cable gives lower latency and no Wi-Fi interference spikes."}, false,
       nullptr},
      {"ethernet on a cable", [] { return SuggestEthernet(Wired(1000)); }, {}, false, nullptr},
      {"ethernet unknown path", [] { return SuggestEthernet(NetPathInfo{false, true, 866, 80, "WLAN"}); }, {}, false,
       nullptr},
      {"tearing", [] { return SuggestTearing(true, false); },
       {"Allow tearing", "off", "on", "Lowest latency with G-Sync / FreeSync."}, false,
       [](const Settings& s) { return s.display.allowTearing; }},
      {"tearing unsupported", [] { return SuggestTearing(false, false); }, {}, false, nullptr},
      {"tearing already on", [] { return SuggestTearing(true, true); }, {}, false, nullptr},
      {"reflex", [] { return SuggestReflex(true, LowLatencyMode::Off); },
       {"NVIDIA Reflex", "off", "on", "Keeps GPU clocks up and the render queue empty."}, false,
       [](const Settings& s) { return s.display.lowLatency == LowLatencyMode::Auto; }},
      {"reflex missing", [] { return SuggestReflex(false, LowLatencyMode::Off); }, {}, false, nullptr},
      {"reflex already on", [] { return SuggestReflex(true, LowLatencyMode::Reflex); }, {}, false, nullptr},
      {"hdr", [] { return SuggestHdr(true, HdrMode::Off); },
       {"HDR", "off", "Auto", "The display's HDR is on - the PS5 can send real HDR10."}, true,
       [](const Settings& s) { return s.post.hdr == HdrMode::Passthrough; }},
      {"hdr off in Windows", [] { return SuggestHdr(false, HdrMode::Off); }, {}, false, nullptr},
      {"hdr already set", [] { return SuggestHdr(true, HdrMode::SdrTonemap); }, {}, false, nullptr},
      {"overclocking", [] { return SuggestController({true, "DualSense Wireless Controller", true}, false); },
       {"Controller overclocking", "off", "Auto",
        "Your DualSense is on USB - overclocking (main window, after disconnecting) cuts input delay."},
       false, nullptr},
      {"overclocking already on", [] { return SuggestController({true, "DualSense", true}, true); }, {}, false, nullptr},
      {"DualSense over Bluetooth", [] { return SuggestController({true, "DualSense", false}, false); },
       {"Controller", "Bluetooth", "USB cable", "USB gives a faster, steadier report rate (and enables overclocking)."},
       false, nullptr},
      {"other controller over Bluetooth", [] { return SuggestController({true, "Xbox Controller", false}, false); }, {},
       false, nullptr},
      {"name too short", [] { return SuggestController({true, "DualSens", false}, false); }, {}, false, nullptr},
      {"no controller", [] { return SuggestController({false, "DualSense", true}, false); }, {}, false, nullptr},
  };
  for (const Case& c : cases) {
    const auto s = c.rule();
    ExpectSuggestion(s, c.want, c.label);
    if (!s) continue;
    EXPECT_EQ(s->nextConnect, c.nextConnect) << c.label;
    // Exactly the suggestions without an apply predicate must be tips.
    EXPECT_EQ(s->tip, c.applied == nullptr) << c.label;
    if (c.applied) {
      Settings settings;
      // These fields start from the "before" values, so each predicate proves apply changed them,
      // whatever Settings' defaults are.
      settings.stream.codec = Codec::H264;
      settings.display.allowTearing = false;
      settings.display.lowLatency = LowLatencyMode::Off;
      settings.post.hdr = HdrMode::Off;
      s->apply(settings);
      EXPECT_TRUE(c.applied(settings)) << c.label;
    }
  }
}

TEST(AutoTuneRules, Summary) {
  // NetworkFigures by position: average loss %, peak loss %, ping ms, stalls.
  NetworkFigures network{0.25f, 1.5f, 12.34, 2};
  // Ping is shown to one decimal, loss to two, and seconds rounded: 12.6 becomes 13.
  EXPECT_EQ(AutoTuneSummary(network, 12.6, "wired (Ethernet 2, 1000 Mbps link)"),
            "Ping 12.3 ms, packet loss 0.25% avg / 1.50% peak, 2 stall(s) over 13 s. "
            "Link: wired (Ethernet 2, 1000 Mbps link).");
  // An empty link text drops the "Link:" sentence but keeps the trailing space.
  EXPECT_EQ(AutoTuneSummary({}, 12.0, ""), "Ping 0.0 ms, packet loss 0.00% avg / 0.00% peak, 0 stall(s) over 12 s. ");

  // A long adapter name of two-byte characters is cut to the line's bound, never inside a character.
  std::string adapter;
  // 200 two-byte characters make a 400-byte adapter name, far past the bound.
  for (int i = 0; i < 200; ++i) adapter += "\xC3\xA9";
  const std::string summary = AutoTuneSummary(network, 12.0, adapter);
  // The summary is capped at 255 bytes; it may stop one byte short so that the cut lands on a
  // character boundary.
  EXPECT_LE(summary.size(), 255u);
  EXPECT_GE(summary.size(), 254u);
  // The text ends with a whole two-byte character, so no half character is left.
  EXPECT_EQ(summary.compare(summary.size() - 2, 2, "\xC3\xA9"), 0);
}

TEST(AutoTuneRules, WholeRunInOrder) {
  AutoTuneMeasurements run;
  run.goal = AutoTuneGoal::Balanced;
  run.costs = {{kOff, 0.1f}, {kRtx, 5.0f}, {kFsr, 1.0f}, {kNis, 0.8f}, {kLanczos, 0.6f}};
  run.rtx = {true, true, true};
  run.lossSum = 1.0;  // 0.1 % average over 10 samples
  // Divided over 10 samples this gives the 3.5 ms ping in the summary.
  run.pingSum = 35.0;
  run.lossPeak = 0.4f;
  run.networkSamples = 10;
  run.stalls = 1;
  // Rounded to the "12 s" the summary shows.
  run.seconds = 12.2;

  AutoTuneFacts facts;
  facts.path = Wifi(866, 80);
  facts.hevcDecodable = true;
  facts.sourceJitterMs = 2.0f;
  facts.presenterSupportsTearing = true;
  facts.reflexAvailable = true;
  facts.windowsHdrOn = true;
  facts.controller = {true, "DualSense Wireless Controller", false};

  Settings live;
  live.stream.codec = Codec::H264;
  live.stream.jitter = JitterMode::Off;
  live.display.allowTearing = false;
  live.display.lowLatency = LowLatencyMode::Off;
  live.post.hdr = HdrMode::Off;

  const AutoTuneResult result = AutoTuneSuggestions(run, facts, live);
  std::vector<std::string> settings;
  for (const AutoTuneSuggestion& s : result.suggestions) settings.push_back(s.setting);
  // Suggestions come in the fixed rule order, tips included.
  EXPECT_EQ(settings, (std::vector<std::string>{"Upscaler", "RTX VSR quality", "Sharpening", "Bitrate", "Codec",
                                                "Connection", "Frame pacing", "Allow tearing", "NVIDIA Reflex", "HDR",
                                                "Controller"}));
  EXPECT_EQ(result.summary,
            "Ping 3.5 ms, packet loss 0.10% avg / 0.40% peak, 1 stall(s) over 12 s. "
            "Link: Wi-Fi (WLAN, 80% signal, 866 Mbps link).");
  for (const AutoTuneSuggestion& s : result.suggestions) {
    EXPECT_EQ(s.selected, !s.tip) << s.setting;
    // Only bitrate, codec and HDR changes wait for the next connection.
    EXPECT_EQ(s.nextConnect, s.setting == "Bitrate" || s.setting == "Codec" || s.setting == "HDR") << s.setting;
  }

  // Nothing measured and no network sample: off is chosen only when the user had something else,
  // and no loss rule fires.
  AutoTuneMeasurements empty;
  Settings tuned;
  // These settings are chosen so no rule fires: Off matches the unmeasured choice, 50 Mbps equals
  // the unknown path's ceiling, and Immediate pacing stays on a quiet run.
  tuned.post.upscaler = UpscalerMode::Off;
  tuned.stream.bitrateKbps = 50000;
  tuned.stream.jitter = JitterMode::Off;
  const AutoTuneResult quiet = AutoTuneSuggestions(empty, AutoTuneFacts{}, tuned);
  // front() is evaluated only when the check fails, that is when the list is not empty.
  EXPECT_TRUE(quiet.suggestions.empty()) << quiet.suggestions.front().setting;
}

TEST(AutoTuneRules, ApplySelected) {
  AutoTuneMeasurements run;
  // With FSR the only measured cost, it is chosen whether it fits the budget or wins as the
  // cheapest fallback.
  run.costs = {{kFsr, 1.0f}};
  AutoTuneFacts facts;
  facts.path = Wifi(866, 80);
  facts.presenterSupportsTearing = true;
  Settings live;
  live.display.allowTearing = false;
  live.stream.bitrateKbps = 20000;
  live.stream.jitter = JitterMode::Off;
  std::vector<AutoTuneSuggestion> list = AutoTuneSuggestions(run, facts, live).suggestions;
  // Upscaler, Sharpening, Bitrate, Connection (tip), Allow tearing; the user unticks the bitrate.
  ASSERT_EQ(list.size(), 5u);
  ASSERT_EQ(list[2].setting, "Bitrate");
  // Unticking keeps the bitrate suggestion from being applied.
  list[2].selected = false;

  // The count covers the applied entries only: upscaler, sharpening and tearing.
  EXPECT_EQ(ApplySelectedSuggestions(list, live), 3);
  EXPECT_EQ(live.post.upscaler, UpscalerMode::Fsr1);
  EXPECT_EQ(live.post.sharpening, SharpeningMode::Rcas);
  EXPECT_TRUE(live.display.allowTearing);
  EXPECT_EQ(live.stream.bitrateKbps, 20000);
  // Any applied change marks the preset Custom.
  EXPECT_EQ(live.preset, Preset::Custom);
  // Applied entries leave the list; the unticked one and the tip stay in their order.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].setting, "Bitrate");
  EXPECT_EQ(list[1].setting, "Connection");

  // Pressing again changes nothing, and a run without changes leaves the preset alone.
  live.preset = Preset::Story;
  // Only an unticked entry and a tip remain, so nothing applies and the preset is kept.
  EXPECT_EQ(ApplySelectedSuggestions(list, live), 0);
  EXPECT_EQ(live.preset, Preset::Story);
  EXPECT_EQ(list.size(), 2u);
}

}  // namespace
}  // namespace orvane
