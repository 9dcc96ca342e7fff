#pragma once

// Every user setting of the client as one plain value record. Default construction gives the
// default of every setting; reading settings.json starts from a default value, so a key the file
// lacks keeps the default given here. Each member's name is also its key in settings.json.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "client/settings/settings_enums.h"

namespace orvane {

// What is asked of the console.
struct StreamSettings {
  Codec codec = Codec::Hevc;
  std::int32_t bitrateKbps = 30000;          // sessions on the local network
  std::int32_t internetBitrateKbps = 15000;  // sessions over the internet
  bool hdr = true;  // the picture pipeline takes its HDR choice from PostSettings::hdr
  JitterMode jitter = JitterMode::Adaptive;
  std::int32_t resolution = 1080;  // picture height; 720 and 1080 are in use

  bool operator==(const StreamSettings&) const = default;
};

// Picture processing; copied whole into a GameProfile.
struct PostSettings {
  CleanupMode cleanup = CleanupMode::Off;
  float cleanupStrength = 0.35f;
  UpscalerMode upscaler = UpscalerMode::RtxVsr;
  std::int32_t rtxVsrQuality = 4;
  SharpeningMode sharpening = SharpeningMode::Off;
  float sharpness = 0.25f;
  FrameGenMode frameGen = FrameGenMode::Off;
  float frameGenTargetFps = 0.0f;
  // 1 or less leaves the multiplier to the client, which matches it to the display.
  std::int32_t frameGenMultiplier = 0;
  bool frameGenHwFlow = true;
  bool frameGenSceneCutDetect = true;
  bool frameGenAutoDisableOnJitter = true;
  HdrMode hdr = HdrMode::Passthrough;
  float hdrContentPeakNits = 1000.0f;

  bool operator==(const PostSettings&) const = default;
};

struct DisplaySettings {
  WindowMode windowMode = WindowMode::Borderless;
  bool allowTearing = true;
  VrrPacing vrrPacing = VrrPacing::Balanced;
  LowLatencyMode lowLatency = LowLatencyMode::Auto;

  bool operator==(const DisplaySettings&) const = default;
};

struct InputSettings {
  bool directHid = true;
  bool overclockEnabled = false;
  bool overclockAuto = true;
  std::int32_t overclockManualHz = 500;
  std::int32_t overclockAppliedHz = 0;  // as last reported by the elevated helper
  std::int32_t analogSendLimitHz = 0;
  bool haptics = true;
  float hapticsStrength = 1.0f;
  bool hapticsRumbleFallback = true;
  bool adaptiveTriggers = true;

  bool operator==(const InputSettings&) const = default;
};

struct PerfSettings {
  PerfOverlayMode mode = PerfOverlayMode::Off;
  OverlayCorner corner = OverlayCorner::TopLeft;
  float scale = 1.0f;
  float opacity = 0.75f;
  float latencyWarnMs = 10.0f;
  float latencyBadMs = 20.0f;
  bool sessionLog = false;
  bool sessionSummary = true;
  bool stutterMarkers = true;

  bool operator==(const PerfSettings&) const = default;
};

struct AudioSettings {
  float volume = 1.0f;  // unbounded here; the audio side clamps it where it applies it
  bool muted = false;

  bool operator==(const AudioSettings&) const = default;
};

struct UiSettings {
  std::string theme = "dark";       // "dark", "system", anything else is light
  std::string streamMenu = "full";  // "minimal" picks the compact in-stream menu
  std::string accent;               // "#rrggbb", empty for the built-in accent
  std::string background;           // "#rrggbb", empty for the theme's own

  bool operator==(const UiSettings&) const = default;
};

// key packs the virtual-key code in bits 0-7, Ctrl in bit 8, Alt in bit 9, Shift in bit 10;
// 0 means no key.
struct Hotkey {
  std::int32_t key = 0;
  bool on = false;

  bool operator==(const Hotkey&) const = default;
};

struct HotkeySettings {
  Hotkey menu{112, true};        // F1
  Hotkey stats{114, true};       // F3
  Hotkey compare{116, true};     // F5
  Hotkey mute{119, true};        // F8
  Hotkey fullscreen{122, true};  // F11
  Hotkey disconnect{337, true};  // Ctrl+Q
  Hotkey nextMode;
  Hotkey turbo;
  Hotkey competitive;
  Hotkey balanced;
  Hotkey story;
  Hotkey smooth;

  bool operator==(const HotkeySettings&) const = default;
};

struct ConsoleFilter {
  std::string selected;             // lower-case MAC text, empty for none
  std::vector<std::string> hidden;  // lower-case MAC texts

  bool operator==(const ConsoleFilter&) const = default;
};

// What the effect chain can use of an effects section: a parameter's uniform takes at most 16
// numbers (a 4x4 matrix; the chain reads no more of a stored list), and effects past the 1024th can
// never run (each takes at least one of the chain's 1024 texture descriptors). The page's commands
// keep within these.
inline constexpr std::size_t kMaxEffectParameterValues = 16;
inline constexpr std::size_t kMaxEffectChainLength = 1024;

struct EffectEntry {
  // Kept exactly as read, "../" and absolute paths included: the effect chain confines effect
  // files to its own folder when it resolves them.
  std::string file;
  bool on = true;
  std::map<std::string, std::vector<float>> values;  // parameter name -> its numbers

  bool operator==(const EffectEntry&) const = default;
};

struct EffectsSettings {
  bool enabled = false;
  std::vector<EffectEntry> chain;  // in running order

  bool operator==(const EffectsSettings&) const = default;
};

// Saved settings of one game; the value type of Settings::games.
struct GameProfile {
  std::string name;
  std::string titleId;
  Preset preset = Preset::Custom;
  PostSettings post;
  JitterMode jitter = JitterMode::Adaptive;
  VrrPacing vrrPacing = VrrPacing::Balanced;
  std::int32_t resolution = 1080;
  EffectsSettings effects;

  bool operator==(const GameProfile&) const = default;
};

struct RecentGame {
  std::string name;
  std::string titleId;
  std::string consoleMac;
  std::int64_t lastPlayed = 0;  // seconds since 1970-01-01 00:00 UTC
  std::string imageUrl;

  bool operator==(const RecentGame&) const = default;
};

// The game being played, as the client notes it; never stored.
struct CurrentGame {
  std::string key;  // NormalizeGameName of name: the key into Settings::games
  std::string name;
  std::string titleId;
  bool pickedManually = false;  // chosen by the user rather than by game detection

  bool operator==(const CurrentGame&) const = default;
};

struct Settings {
  Preset preset = Preset::Balanced;
  DecoderChoice decoder = DecoderChoice::Auto;
  StreamSettings stream;
  PostSettings post;
  DisplaySettings display;
  InputSettings input;
  PerfSettings perf;
  AudioSettings audio;
  UiSettings ui;
  HotkeySettings hotkeys;
  ConsoleFilter consoles;
  EffectsSettings effects;
  bool gameProfiles = true;
  bool checkUpdates = true;
  std::map<std::string, GameProfile> games;  // keyed by NormalizeGameName
  std::vector<RecentGame> recentGames;       // newest first

  bool operator==(const Settings&) const = default;
};

}  // namespace orvane
