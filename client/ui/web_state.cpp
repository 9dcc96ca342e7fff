/*
 * Builds the launcher page's whole state as one JSON object from a snapshot the App fills in
 * (`WebStateInput`), and posts it to the page. `WebStatePush::Push` calls `gather`, hands the
 * input to `BuildWebState` (which composes the console, recent-game, game-mode, effects and
 * summary builders), serialises it with `StateText` and posts it wrapped as
 * `{"type":"state","state":...}`. Unforced pushes are throttled to one build per `kPushInterval`
 * and are skipped when the text equals the last posted text. `BuildConsoles` may write learnt
 * addresses into the profile, and the push then saves the profile at most once per
 * `kProfileSaveInterval`. `FramePush` is the per-frame entry and logs errors instead of throwing.
 */
#include "client/ui/web_state.h"

#include <algorithm>

#include <spdlog/spdlog.h>

#include "client/settings/presets.h"
#include "client/settings/settings_json.h"
#include "client/settings/settings_store.h"
#include "client/ui/web_ui.h"

namespace orvane {

using json = nlohmann::json;

namespace {

// An unforced push at t=1.1 after a build at t=1.0 returns before gathering; forced pushes also
// move the build time on.
constexpr double kPushInterval = 0.25;        // s between unforced builds
// The dirty flag outlives builds: a change at t=2.3 after a save at t=2.0 waits for a build at
// t≥3.0 before it is saved.
constexpr double kProfileSaveInterval = 1.0;  // s between saves of addresses learnt from the LAN
// `Push` appends the state text and one closing brace to this, so the message is
// `{"type":"state","state":{...}}`.
constexpr const char* kStatePrefix = R"({"type":"state","state":)";

// An ASCII-only fold, used to match console MACs between discovery and the profile.
bool SameIgnoringCase(const std::string& a, const std::string& b) { return LowerMove(a) == LowerMove(b); }

// `mac` is read twice, by `LowerMove` and by `IsConsoleHidden`, before it is moved into the entry,
// so the move must stay last. `selected` compares the lowered MAC with `filter.selected`
// unchanged, so only a lower-case stored value can match.
json ConsoleEntry(std::string name, std::string mac, std::string address, bool ps5, std::int64_t target,
                  std::string state, bool linked, const ConsoleFilter& filter, bool onLan) {
  const std::string key = LowerMove(mac);
  json entry;
  entry["name"] = std::move(name);
  entry["address"] = std::move(address);
  entry["ps5"] = ps5;
  entry["target"] = target;
  entry["state"] = std::move(state);
  entry["linked"] = linked;
  entry["selected"] = key == filter.selected;
  entry["hidden"] = IsConsoleHidden(filter, mac);
  entry["onLan"] = onLan;
  entry["mac"] = std::move(mac);
  return entry;
}

// Any mode other than Off and Extrapolation reads "interpolation".
const char* FrameGenWord(FrameGenMode mode) {
  if (mode == FrameGenMode::Off) return "off";
  if (mode == FrameGenMode::Extrapolation) return "extrapolation";
  return "interpolation";
}

// Widened to double so every value is stored as a JSON floating number.
json Numbers(const std::vector<float>& values) {
  json out = json::array();
  for (float v : values) out.push_back(static_cast<double>(v));
  return out;
}

}  // namespace

// Only 'A'–'Z' change; every other byte, including UTF-8 sequences, passes through untouched.
std::string LowerMove(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// The key is lowered but the hidden entries are not, so only lower-case entries ever match.
bool IsConsoleHidden(const ConsoleFilter& filter, std::string key) {
  key = LowerMove(std::move(key));
  return std::find(filter.hidden.begin(), filter.hidden.end(), key) != filter.hidden.end();
}

// Two passes: first every discovered console in discovery order, then each registered console not
// seen on the LAN, as "away" with `onLan` false. `profileChanged` is only ever set to true, so the
// caller must start it at false.
json BuildConsoles(const std::vector<DiscoveredConsole>& discovered, ProfileData& profile, const ConsoleFilter& filter,
                   bool& profileChanged) {
  json consoles = json::array();
  for (const DiscoveredConsole& d : discovered) {
    RegisteredConsole* r = profile.FindConsole(d.host_id);
    // An empty discovered address never erases the stored one; a new non-empty one replaces it and
    // marks the profile for saving.
    if (r != nullptr && !d.address.empty() && d.address != r->last_host) {
      r->last_host = d.address;
      profileChanged = true;
    }
    // When discovery reports no target, one is chosen by console kind.
    const std::int64_t target = d.target != 0 ? d.target : (d.is_ps5 ? 1000100 : 1000);
    const char* state = d.state == ove::ConsoleState::Ready     ? "on"
                        : d.state == ove::ConsoleState::Standby ? "rest"
                                                                : "unknown";
    consoles.push_back(ConsoleEntry(r != nullptr ? r->nickname : d.name, d.host_id, d.address, d.is_ps5, target,
                                    state, r != nullptr, filter, true));
  }
  // Registered consoles are matched against discovery case-insensitively, unlike `FindConsole`
  // above whose matching is not shown here.
  for (const RegisteredConsole& r : profile.consoles) {
    bool onLan = std::any_of(discovered.begin(), discovered.end(),
                             [&](const DiscoveredConsole& d) { return SameIgnoringCase(d.host_id, r.mac); });
    if (onLan) continue;
    // The kind is read back from the stored target: 1000100 gives ps5 true, 1000 gives false,
    // matching the defaults chosen above.
    consoles.push_back(
        ConsoleEntry(r.nickname, r.mac, r.last_host, r.target > 999999, r.target, "away", true, filter, false));
  }
  return consoles;
}

// One entry per recent game in settings order. `consoleName` stays empty when no registered MAC
// matches, and `mode` is empty when no game profile is saved under the normalised name.
json BuildRecent(const Settings& settings, const ProfileData& profile) {
  json recent = json::array();
  for (const RecentGame& game : settings.recentGames) {
    json entry;
    const std::string key = NormalizeGameName(game.name);
    entry["name"] = game.name;
    entry["key"] = key;
    entry["image"] = game.imageUrl;
    entry["lastPlayed"] = static_cast<std::int64_t>(game.lastPlayed);
    entry["consoleMac"] = game.consoleMac;
    std::string consoleName;
    for (const RegisteredConsole& r : profile.consoles) {
      if (SameIgnoringCase(r.mac, game.consoleMac)) consoleName = r.nickname;  // the last match wins
    }
    entry["consoleName"] = consoleName;
    auto saved = settings.games.find(key);
    entry["mode"] = saved != settings.games.end() ? std::string(PresetKey(saved->second.preset)) : std::string();
    recent.push_back(std::move(entry));
  }
  return recent;
}

// Entries follow the iteration order of `settings.games`; with no `upscalerName` function each
// upscaler reads "?".
json BuildGameModes(const Settings& settings, const std::function<std::string(int)>& upscalerName) {
  json modes = json::array();
  for (const auto& [key, profile] : settings.games) {
    json entry;
    entry["key"] = key;
    entry["name"] = profile.name;
    entry["mode"] = std::string(PresetKey(profile.preset));
    entry["upscaler"] = upscalerName ? upscalerName(static_cast<int>(profile.post.upscaler)) : std::string("?");
    entry["frameGen"] = FrameGenWord(profile.post.frameGen);
    modes.push_back(std::move(entry));
  }
  return modes;
}

// Chain entries and statuses are paired by index and the loop stops at the shorter list, so 3
// entries with 2 statuses give 2 rows.
json BuildEffects(const WebStateInput& in) {
  json effects;
  effects["available"] = in.effectFiles;
  json chain = json::array();
  const auto& entries = in.settings->effects.chain;
  for (std::size_t i = 0; i < entries.size() && i < in.effectStatuses.size(); ++i) {
    const EffectEntry& entry = entries[i];
    const WebEffectStatus& status = in.effectStatuses[i];
    json params = json::array();
    for (const WebEffectParam& u : status.params) {
      auto stored = entry.values.find(u.name);
      const bool changed = stored != entry.values.end();
      // A stored value is shown only when its length matches the defaults; a stored {0.5} against
      // defaults {1,1,1} shows the defaults while `changed` stays true.
      const std::vector<float>& value =
          changed && stored->second.size() == u.defaults.size() ? stored->second : u.defaults;
      params.push_back({{"name", u.name}, {"label", u.label}, {"tooltip", u.tooltip}, {"widget", u.widget},
                        {"isInt", u.isInt}, {"isBool", u.isBool}, {"min", static_cast<double>(u.min)},
                        {"max", static_cast<double>(u.max)}, {"step", static_cast<double>(u.step)},
                        {"items", u.items}, {"value", Numbers(value)}, {"changed", changed}});
    }
    chain.push_back({{"file", entry.file}, {"on", entry.on}, {"ready", status.ready}, {"state", status.state},
                     {"params", std::move(params)}});
  }
  effects["chain"] = std::move(chain);
  effects["folder"] = in.effectsFolder;
  effects["hdr"] = in.effectsHdr;
  return effects;
}

// `hasLog` is true whenever the summary carries a CSV path; the latency thresholds come from the
// perf settings, not from the summary.
json BuildSummary(const SessionSummary& s, bool show, const PerfSettings& perf) {
  json stutters = json::array();
  for (const auto& stutter : s.stutters) stutters.push_back({{"at", stutter.at}, {"ms", static_cast<double>(stutter.ms)}});
  return {{"show", show},
          {"console", s.console},
          {"game", s.game},
          {"startedAt", s.startedAt},
          {"durationS", s.durationS},
          {"avgFps", static_cast<double>(s.avgFps)},
          {"low1Fps", static_cast<double>(s.low1Fps)},
          {"low01Fps", static_cast<double>(s.low01Fps)},
          {"avgLatency", static_cast<double>(s.avgLatency)},
          {"p99Latency", static_cast<double>(s.p99Latency)},
          {"worstLatency", static_cast<double>(s.worstLatency)},
          {"ping", static_cast<double>(s.ping)},
          {"bitrate", static_cast<double>(s.bitrate)},
          {"lossAvg", static_cast<double>(s.lossAvg)},
          {"lossPeak", static_cast<double>(s.lossPeak)},
          {"stutterCount", static_cast<std::uint64_t>(s.stutterCount)},
          {"stutters", std::move(stutters)},
          {"framesSkipped", s.framesSkipped},
          {"upscaler", s.upscaler},
          {"frameGen", s.frameGen},
          {"hasLog", !s.csvPath.empty()},
          {"latencyWarn", static_cast<double>(perf.latencyWarnMs)},
          {"latencyBad", static_cast<double>(perf.latencyBadMs)}};
}

// `profileChanged` is passed straight through to `BuildConsoles`, the only builder here that
// writes to the profile.
json BuildWebState(WebStateInput& in, bool& profileChanged) {
  const Settings& settings = *in.settings;
  json state;
  state["version"] = kClientVersion;
  state["update"] = in.update;
  state["status"] = {{"text", in.noticeText}, {"error", in.noticeError}};
  const PsnAccount& account = in.profile->psn;
  state["account"] = {{"signedIn", !account.account_id.empty()},
                      {"canInternet", !account.refresh_token.empty()},
                      {"gameDetection", !account.presence_refresh_token.empty()},
                      {"busy", in.signInBusy}};
  const std::string& gameKey = in.currentGame.key;
  state["stream"] = {{"active", in.streamActive},
                     {"console", in.streamConsole},
                     {"connecting", in.streamConnecting},
                     {"game", in.currentGame.name},
                     {"gameSaved", !gameKey.empty() && settings.games.count(gameKey) != 0},
                     {"gameChanged", in.gameChanged}};
  state["consoles"] = BuildConsoles(in.discovered, *in.profile, settings.consoles, profileChanged);
  state["pending"] = {{"wake", in.wakeNickname}, {"internet", in.internetNickname}};
  state["recent"] = BuildRecent(settings, *in.profile);
  state["gameModes"] = BuildGameModes(settings, in.upscalerName);
  json settingsJson = SettingsToJson(settings);
  // Games and recent games already go out as `gameModes` and `recent`, so they are removed from
  // the settings copy.
  settingsJson.erase("games");
  settingsJson.erase("recentGames");
  state["settings"] = std::move(settingsJson);
  state["effects"] = BuildEffects(in);
  const auto& caps = in.caps;
  const std::uint32_t vendor = caps.gpuVendorId;
  // Any vendor ID not in the three listed, including 0, reads "other".
  state["caps"] = {{"rtxVsr", caps.rtxVsr}, {"reflex", caps.reflex}, {"canStream", caps.canStream},
                   {"decoder", caps.decoder}, {"nvdec", caps.nvdec}, {"hevc", caps.hevc},
                   {"hdrStream", caps.hdrStream}, {"hevcInstalled", caps.hevcInstalled},
                   {"winDecoder", caps.winDecoder},
                   {"vendor", vendor == 0x10DE ? "nvidia" : vendor == 0x1002 ? "amd" : vendor == 0x8086 ? "intel" : "other"},
                   {"hdrDisplay", caps.hdrDisplay}, {"refreshHz", static_cast<double>(caps.refreshHz)},
                   {"tearing", caps.tearing}, {"gpu", caps.gpu}, {"engine", caps.engine}};
  const auto& c = in.controller;
  state["controller"] = {{"connected", c.gamepadOpen},
                         {"name", c.gamepadOpen ? c.gamepadName : std::string()},
                         {"device", c.status.name},
                         // Without a controller reporting, the last one's rates would be stale.
                         {"reportHz", c.status.connected ? static_cast<double>(c.status.reportRateHz) : 0.0},
                         {"sampleHz", c.status.connected ? static_cast<double>(c.status.newSampleRateHz) : 0.0},
                         {"health", c.status.connected ? c.health : std::string()},
                         {"usb", c.usb},
                         {"driverInstalled", c.driverInstalled},
                         {"overclockActive", c.overclockActive},
                         {"configuredHz", c.configuredHz},
                         {"overclockBusy", c.overclockBusy},
                         {"overclockMessage", c.overclockMessage},
                         {"overclockError", c.overclockError}};
  state["link"] = {{"valid", in.link.valid}, {"wifi", in.link.wifi}, {"mbps", in.link.mbps},
                   {"signal", in.link.signal}, {"adapter", in.link.adapter}};
  state["window"] = {{"fullscreen", in.fullscreen}};
  state["autostart"] = in.autostart;
  // Only 1 and 3 are named; every other value, 2 included, reads "idle", and the error text is
  // sent only when failed.
  const char* registration = in.registrationState == 1 ? "running" : in.registrationState == 3 ? "failed" : "idle";
  state["register"] = {{"state", registration},
                       {"error", in.registrationState == 3 ? in.registrationMessage : std::string()},
                       {"linked", in.linkFinished}};
  // Without a valid summary the "summary" key is absent rather than null.
  if (in.summary != nullptr && in.summary->valid) state["summary"] = BuildSummary(*in.summary, in.showSummary, settings.perf);
  return state;
}

// Indent -1 gives compact text; the replace handler substitutes invalid UTF-8 instead of throwing.
std::string StateText(const json& state) { return state.dump(-1, ' ', false, json::error_handler_t::replace); }

void WebStatePush::Push(WebUi& page, bool force) {
  // The page counts as present when its webview exists; `Post`'s result tells `Push` whether the
  // message went out.
  Push(force, page.webview != nullptr, [&page](const std::string& message) { return page.Post(message); });
}

void WebStatePush::FramePush(WebUi& page) {
  FramePush(page.webview != nullptr, [&page](const std::string& message) { return page.Post(message); });
}

// Any `std::exception` from gathering, building or posting is logged and this frame's state
// dropped; the build time may already have moved, so the next try waits for the interval.
void WebStatePush::FramePush(bool browserExists, const std::function<bool(const std::string&)>& post) {
  try {
    Push(false, browserExists, post);
  } catch (const std::exception& error) {
    spdlog::warn("Launcher: state not pushed ({})", error.what());
  }
}

void WebStatePush::Push(bool force, bool browserExists, const std::function<bool(const std::string&)>& post) {
  if (!browserExists) return;
  // Without a clock every t is 0, so after the first build the interval is not measured against
  // real time.
  const double t = now ? now() : 0.0;
  if (!force && t - lastStateBuild < kPushInterval) return;
  lastStateBuild = t;
  WebStateInput input;
  if (gather) gather(input);
  bool changed = false;
  std::string text = StateText(BuildWebState(input, changed));
  // ORed in so a change stays pending through builds that fall inside the save interval.
  profileDirty = profileDirty || changed;
  // A console answering from two addresses must not cost an encrypted write on every build.
  if (profileDirty && t - lastProfileSave >= kProfileSaveInterval) {
    profileDirty = false;
    lastProfileSave = t;
    if (saveProfile) saveProfile();
  }
  // Forced pushes post even unchanged text, so the page always sees the outcome of a command.
  if (!force && text == lastStateText) return;
  lastStateText = text;
  // A failed post clears the remembered text, so the next unforced build posts again even if the
  // text is the same.
  if (!post(kStatePrefix + text + "}")) lastStateText.clear();
}

}  // namespace orvane
