#pragma once

// The launcher's state object: one JSON object the page draws everything from, built afresh from
// plain records on every push, and the throttled push that posts it to the page.
//
// The builders are functions of their inputs alone. Building "consoles" is the one place that
// changes stored data: a linked console answering from a new address gets that address stored, and
// the caller saves the profile (WebStatePush does so at most once a second).

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/controllers/controller_status.h"
#include "client/diagnostics/session_log.h"
#include "client/psn/discovered_console.h"
#include "client/psn/network_path.h"
#include "client/settings/profile.h"
#include "client/settings/settings.h"

namespace orvane {

class WebUi;

// The client's own version text.
inline constexpr const char* kClientVersion = "1.0.0";

// One editable parameter of a compiled effect, as the effect chain describes it.
struct WebEffectParam {
  std::string name, label, tooltip, widget;
  bool isInt = false, isBool = false;
  float min = 0.0f, max = 0.0f, step = 0.0f;
  std::vector<std::string> items;
  std::vector<float> defaults;
};
// The compile status of one effect of the chain.
struct WebEffectStatus {
  bool ready = false;
  std::string state;  // "compiling", "ready", an error text or empty
  std::vector<WebEffectParam> params;
};

// Everything the state object shows, gathered by the App side for one build.
struct WebStateInput {
  nlohmann::json update = nlohmann::json::object();
  std::string noticeText;
  bool noticeError = false;
  bool signInBusy = false;  // sign-in window open or a sign-in task outstanding
  bool streamActive = false;
  std::string streamConsole;
  bool streamConnecting = false;
  CurrentGame currentGame;
  bool gameChanged = false;
  std::vector<DiscoveredConsole> discovered;
  std::string wakeNickname;      // console being woken, empty for none
  std::string internetNickname;  // console whose internet play is being prepared, empty for none
  const Settings* settings = nullptr;
  ProfileData* profile = nullptr;  // "consoles" may store a console's new address in it
  // "effects"
  std::vector<std::string> effectFiles;
  std::vector<WebEffectStatus> effectStatuses;
  std::string effectsFolder;
  bool effectsHdr = false;
  // "caps"
  struct Caps {
    bool rtxVsr = false, reflex = false, canStream = false, nvdec = false, hevc = false, hdrStream = false,
         hevcInstalled = false, winDecoder = false, hdrDisplay = false, tearing = false;
    std::string decoder = "none";
    std::uint32_t gpuVendorId = 0;
    float refreshHz = 0.0f;
    std::string gpu, engine;
  } caps;
  // "controller"
  struct Controller {
    bool gamepadOpen = false;
    std::string gamepadName;
    ControllerStatus status;
    std::string health;  // the rate-health name, used only while status.connected
    bool usb = false, driverInstalled = false, overclockActive = false;
    int configuredHz = 0;
    bool overclockBusy = false;
    std::string overclockMessage;
    bool overclockError = false;
  } controller;
  NetPathInfo link;
  bool fullscreen = false;
  bool autostart = false;
  int registrationState = 0;  // 0 idle, 1 running, 2 done, 3 failed
  std::string registrationMessage;
  bool linkFinished = false;
  const SessionSummary* summary = nullptr;  // added only when valid
  bool showSummary = false;
  // Display text of an upscaler number (the post chain's names).
  std::function<std::string(int)> upscalerName;
};

// Root members, each from its input. BuildConsoles sets `profileChanged` when it stored an address.
nlohmann::json BuildConsoles(const std::vector<DiscoveredConsole>& discovered, ProfileData& profile,
                             const ConsoleFilter& filter, bool& profileChanged);
nlohmann::json BuildRecent(const Settings& settings, const ProfileData& profile);
nlohmann::json BuildGameModes(const Settings& settings, const std::function<std::string(int)>& upscalerName);
nlohmann::json BuildEffects(const WebStateInput& in);
nlohmann::json BuildSummary(const SessionSummary& summary, bool show, const PerfSettings& perf);
// The whole state object, root members in their order (the text sorts them by key).
nlohmann::json BuildWebState(WebStateInput& in, bool& profileChanged);

// The state text: compact, raw UTF-8, every invalid UTF-8 sequence written as U+FFFD.
std::string StateText(const nlohmann::json& state);

// Whether consoles.hidden holds `key` lower-cased.
bool IsConsoleHidden(const ConsoleFilter& filter, std::string key);
// Lower-cases the ASCII letters of `text` and moves it out.
std::string LowerMove(std::string text);

// The throttled push. Main thread only.
class WebStatePush {
 public:
  // Builds the state when pushed: fills the input, and after a build that stored an address the
  // profile is saved through `saveProfile` (at most once a second; a change not saved yet is saved
  // by a later push).
  std::function<void(WebStateInput&)> gather;
  std::function<void()> saveProfile;
  // The clock, in seconds.
  std::function<double()> now;

  // Posts {"type":"state","state":...} through `post` unless, unforced, less than 0.25 s passed
  // since the last build or the text did not change. Nothing without a browser. `post` says whether
  // the page took the text: one it refused (a browser stopped so long that its commands reached
  // their bound) is posted again by the next build, or the page would keep the state before it.
  void Push(bool force, bool browserExists, const std::function<bool(const std::string&)>& post);
  // The same for the page host.
  void Push(WebUi& page, bool force);
  // The frames' unforced push: an error while building is logged and the frame goes on.
  void FramePush(WebUi& page);
  void FramePush(bool browserExists, const std::function<bool(const std::string&)>& post);

  std::string lastStateText;
  double lastStateBuild = -1.0e300;  // seconds; far past at start
  bool profileDirty = false;
  double lastProfileSave = -1.0e300;
};

}  // namespace orvane
