// [SECTION] Beginning and ending a stream: connect, wake, disconnect and the resolution restart.
//
// All of this runs on the main thread. The session's feedback callbacks run on the engine reader
// thread and touch only App's atomics and the locked setters of the controllers; the pad sink runs
// on the input or direct-HID thread. At the end of a stream the pad sink goes first, so no pad
// state reaches a stopped session, and the GPU is idle before the session (and its decoder, whose
// pictures the renderer may still read) is deleted.

#include <algorithm>
#include <cctype>
#include <utility>

#include <spdlog/spdlog.h>

#include "client/app/app.h"
#include "client/controllers/dualsense_effects.h"
#include "client/settings/log_text.h"
#include "client/settings/settings_store.h"
#include "platform/qpc_clock.h"

namespace orvane {

namespace {

// Starts and ends streams: Connect checks for a decoder, applies a game's resolution and calls
// StartSession, which replaces the session, wires the console's feedback callbacks and, on
// success, points the pad sink at the new session. WakeConsole sends a wake packet and records a
// PendingWake that CheckWake polls each frame until the console shows up ready, the wake is resent
// or the deadline passes. Disconnect and RestartAtResolution tear down in the same order: pad
// sink, session stop, GPU wait, pictures. The restart_ time and deadline set here are read by
// CheckStreamResolution, which calls RestartAtResolution again to start the new session.
constexpr double kWakeGiveUpSeconds = 30.0;
// The wake is resent every 5 seconds until the 30-second give-up.
constexpr double kWakeResendSeconds = 5.0;
constexpr double kRestartRetrySeconds = 2.0;
constexpr double kRestartStopSeconds = 3.0;

// Unequal lengths are never equal; otherwise each character is compared lower-cased, so "AB12"
// matches "ab12".
bool SameIdIgnoringCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// A target number at or above the first PS5 target counts as a PS5, which changes how the wake is
// sent.
bool IsPs5(const RegisteredConsole& console) {
  return console.target >= static_cast<std::int32_t>(ove::kFirstPs5Target);
}

}  // namespace

void App::Connect(const RegisteredConsole& console, const std::string& host, const RemoteTarget* remote) {
  // Without NVDEC and without H.264 decoding no stream can be shown, so nothing is started.
  if (!decodeCaps.nvdec && !decodeCaps.h264) {
    SetNotice(
        "No video decoder was found on this PC, so a stream cannot be shown. Its decoders come with FFmpeg's "
        "libavcodec (Debian package libavcodec59).",
        true);
    return;
  }
  // Drops a pending wake so CheckWake cannot start a second connection.
  pendingWake.reset();

  // A game's profile may ask the console for another picture height; the live settings stay.
  Settings streamSettings = settings;
  // Only the resolution is taken from the game's profile, looked up by its normalized name.
  if (!requestedGame.empty() && settings.gameProfiles) {
    auto found = settings.games.find(NormalizeGameName(requestedGame));
    if (found != settings.games.end()) streamSettings.stream.resolution = found->second.resolution;
  }

  if (!StartSession(console, host, remote, streamSettings)) {
    // The failed session is kept until its error text has been read.
    std::string text = "Could not connect: " + session->ErrorText();
    const std::string update = UpdateNoticeText();
    if (!update.empty()) text += ". " + update;
    SetNotice(std::move(text), true);
    session.reset();
    return;
  }

  // Restored by Disconnect.
  fullscreenBeforeStream = window.fullScreen;
  window.SetFullscreen(settings.display.windowMode == WindowMode::Borderless);
  // RestartAtResolution finds the console again by this id.
  sessionConsoleMac = console.mac;
  // An internet session leaves currentHost empty, and CheckStreamResolution restarts only when it
  // is set, so such a stream is never restarted for its resolution.
  if (remote == nullptr) {
    currentHost = host;
    netPath = DescribeNetworkPath(host);
  } else {
    currentHost.clear();
    netPath = NetPathInfo{};
  }
  if (netPath.valid) {
    spdlog::info("Network: {} via {}, {} Mbps link{}", netPath.wifi ? "Wi-Fi" : "wired", LogText(netPath.adapter),
                 netPath.mbps, netPath.wifi ? ", signal " + std::to_string(netPath.signal) + "%" : std::string());
  }

  currentGame = CurrentGame{};
  lastGameChange = 0;
  showSummary = false;
  firstPictureSeen = false;
  compareRaw = false;
  streamMenuOpen = false;
  restart_.active = false;
  restart_.heightDiffSince = 0;
  reapplyProfile = true;

  if (!requestedGame.empty()) {
    std::string image;
    for (const RecentGame& recent : settings.recentGames) {
      // The game's image is taken from its earlier recent entry, if any, before AddRecentGame
      // records it again.
      if (recent.name == requestedGame) {
        image = recent.imageUrl;
        break;
      }
    }
    AddRecentGame(requestedGame, std::string(), true, image);
    // Cleared so a later connection uses the live resolution again.
    requestedGame.clear();
  }
  if (settings.gameProfiles) {
    psnDetector.Start(profile.psn);
    gameDetector = &psnDetector;
  }
  SetNotice("Connecting to " + console.nickname + (remote != nullptr ? " over the internet..." : "..."), false);
}

bool App::StartSession(const RegisteredConsole& console, const std::string& host, const RemoteTarget* remote,
                       const Settings& streamSettings) {
  // The old session stops as it is destroyed; the new one only then takes the engine's session slot.
  session.reset();
  session = std::make_unique<StreamSession>();
  heldPicture = false;
  // -1 lies outside the 0 to 1 gain range, so ApplyVolume sets the gain on the next frame.
  appliedVolume = -1.0f;
  // Both levels stay at 3 until the console reports its own.
  hapticLevel = 3;
  triggerLevel = 3;

  StreamSession::Callbacks callbacks;
  callbacks.haptics = [this](const std::uint8_t* data, std::size_t size) {
    if (hapticsOn) haptics.Queue(data, size);
  };
  callbacks.triggerEffects = [this](const StreamSession::TriggerEffects& effects) {
    // Effects are ignored while the console's trigger level is 0.
    if (triggersOn && triggerLevel > 0) {
      gamepad.SetTriggerEffects(effects.typeA, effects.paramsA, effects.typeB, effects.paramsB);
    }
  };
  callbacks.rumble = [this](std::uint8_t left, std::uint8_t right) { gamepad.SetRumble(left, right); };
  callbacks.intensities = [this](ove::FeedbackIntensity haptic, ove::FeedbackIntensity trigger) {
    const int h = static_cast<int>(haptic);
    const int t = static_cast<int>(trigger);
    hapticLevel = h;
    triggerLevel = t;
    gamepad.SetEffectIntensity(FeedbackIntensityByte(h, t));
    // The console's haptic level acts only as on or off on the gain.
    haptics.SetConsoleGain(h != 0 ? 1.0f : 0.0f);
    if (t == 0) gamepad.ClearTriggerEffects();
    spdlog::info("Console DualSense intensity: haptics {}, triggers {}", h, t);
  };
  session->SetCallbacks(std::move(callbacks));
  haptics.SetConsoleGain(1.0f);

  const bool ok = session->Start(engine, console, host, profile.psn.account_id, streamSettings, decodeCaps,
                                 MakeDecoderOpener(pool, renderAdapter), WantsHdr(), remote);
  if (ok) {
    gamepad.SetRumble(0, 0);
    gamepad.ClearTriggerEffects();
    StreamSession* running = session.get();
    // The sink holds a raw pointer to this session, which is why it is replaced before any session
    // is stopped or destroyed.
    gamepad.SetPadStateSink([running](const ove::PadState& pad) { running->SubmitPad(pad); });
  }
  return ok;
}

void App::WakeConsole(const RegisteredConsole& console, const std::string& host) {
  discovery.Wake(engine, host, console.regist_key, IsPs5(console));
  const std::int64_t now = platform::QpcNow();
  pendingWake = PendingWake{console, host, now + platform::SecondsToQpcTicks(kWakeGiveUpSeconds), now};
  SetNotice("Waking " + console.nickname + "...", false);
}

void App::CheckWake() {
  if (!pendingWake) return;
  for (const DiscoveredConsole& found : discovery.Consoles()) {
    if (profile.FindConsole(found.host_id) == nullptr) continue;
    if (found.host_id.empty() || pendingWake->console.mac.empty()) continue;
    if (!SameIdIgnoringCase(found.host_id, pendingWake->console.mac)) continue;
    if (found.state != ove::ConsoleState::Ready) continue;
    // Copied before reset, which destroys the stored console.
    RegisteredConsole console = pendingWake->console;
    pendingWake.reset();
    Connect(console, found.address, nullptr);
    return;
  }
  const std::int64_t now = platform::QpcNow();
  // Past the deadline the wake is abandoned with a notice.
  if (now > pendingWake->deadline) {
    pendingWake.reset();
    SetNotice("The console did not wake up within 30 seconds.", true);
    return;
  }
  if (now - pendingWake->lastSent > platform::SecondsToQpcTicks(kWakeResendSeconds)) {
    discovery.Wake(engine, pendingWake->host, pendingWake->console.regist_key, IsPs5(pendingWake->console));
    pendingWake->lastSent = now;
  }
}

void App::Disconnect() {
  CancelAutoTune();
  streamMenuOpen = false;
  restart_.active = false;
  restart_.heightDiffSince = 0;
  gamepad.SetPadStateSink({});
  if (session) session->Stop();
  presenter.WaitForGpu();
  session.reset();
  window.SetFullscreen(fullscreenBeforeStream);
  if (sessionLog.active()) {
    lastSummary = sessionLog.Finish();
    // A summary is offered only for sessions of at least 10 seconds with the summary setting on.
    showSummary = lastSummary.durationS >= 10.0 && settings.perf.sessionSummary;
  }
  psnDetector.Stop(false);
  currentGame = CurrentGame{};
  ApplyGameProfile();
  gamepad.ClearTriggerEffects();
  gamepad.SetRumble(0, 0);
  haptics.Close();
  SaveSettings();
  ClearPictures();
  ResetStreamFrameState();
  pinText.clear();
  SetNotice("Disconnected.", false);
}

// With start false the session is stopped and the new one is due 3 seconds later;
// CheckStreamResolution then calls with start true once the old session has ended, which starts a
// session on the same host and sets a retry 2 seconds on, repeated until it connects or the
// 30-second deadline passes.
void App::RestartAtResolution(bool start) {
  const RegisteredConsole* found = profile.FindConsole(sessionConsoleMac);
  // A console no longer registered ends the restart.
  if (found == nullptr) {
    restart_.active = false;
    return;
  }
  RegisteredConsole console = *found;
  gamepad.SetPadStateSink({});
  if (session) session->Stop();
  presenter.WaitForGpu();
  ClearPictures();
  ResetStreamFrameState();
  const std::int64_t now = platform::QpcNow();
  if (start) {
    session.reset();
    // Uses the live settings and the local host, not a game's profile or an internet route.
    StartSession(console, currentHost, nullptr, settings);
    restart_.time = now + platform::SecondsToQpcTicks(kRestartRetrySeconds);
  } else {
    restart_.time = now + platform::SecondsToQpcTicks(kRestartStopSeconds);
  }
}

}  // namespace orvane
