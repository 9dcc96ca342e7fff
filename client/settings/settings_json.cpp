#include "client/settings/settings_json.h"

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>

namespace orvane {

namespace {

using json = nlohmann::json;

// The JSON library's own errors, with its own codes: 302 for a value of the wrong type, 306 for
// reading a member out of something that is not an object.
[[noreturn]] void FailType(const std::string& expected, const json& j) {
  throw json::type_error::create(302, "type must be " + expected + ", but is " + j.type_name(), &j);
}

[[noreturn]] void FailNotObject(const json& j) {
  throw json::type_error::create(306, std::string("cannot use value() with ") + j.type_name(), &j);
}

template <typename T>
T TruncateClamped(double d) {
  // Fractions are cut toward zero; a whole part beyond the type saturates rather than wrapping.
  d = std::trunc(d);
  if (d <= static_cast<double>(std::numeric_limits<T>::min())) return std::numeric_limits<T>::min();
  if (d >= static_cast<double>(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
  return static_cast<T>(d);
}

// Integer members take integers (low 32 bits), numbers with a fraction or exponent (cut toward
// zero) and booleans.
void ReadValue(const json& j, std::int32_t& out) {
  if (j.is_number_float()) {
    out = TruncateClamped<std::int32_t>(j.get<double>());
  } else if (j.is_number_integer()) {
    out = static_cast<std::int32_t>(j.get<std::int64_t>());
  } else if (j.is_boolean()) {
    out = j.get<bool>() ? 1 : 0;
  } else {
    FailType("number", j);
  }
}

// The 64-bit time stamp refuses booleans: a flag is never a time.
void ReadValue(const json& j, std::int64_t& out) {
  if (j.is_number_float()) {
    out = TruncateClamped<std::int64_t>(j.get<double>());
  } else if (j.is_number_integer()) {
    out = j.get<std::int64_t>();
  } else {
    FailType("number", j);
  }
}

// A value beyond float's range is held as the largest float rather than infinity: infinity would
// be written back as null, which the next read refuses, and the whole file would be lost.
void ReadValue(const json& j, float& out) {
  if (!j.is_number() && !j.is_boolean()) FailType("number", j);
  out = FiniteFloat(j.is_boolean() ? (j.get<bool>() ? 1.0 : 0.0) : j.get<double>());
}

// Every float member and effect value is written through here. The form's depth is fixed by the
// records (a handful of levels), so the walk's recursion is bounded.
void MakeNumbersFinite(json& j) {
  if (j.is_number_float()) {
    const double d = j.get<double>();
    if (!std::isfinite(d)) j = FiniteFloat(d);
  } else if (j.is_structured()) {
    for (json& element : j) MakeNumbersFinite(element);
  }
}

void ReadValue(const json& j, bool& out) {
  if (!j.is_boolean()) FailType("boolean", j);
  out = j.get<bool>();
}

void ReadValue(const json& j, std::string& out) {
  if (!j.is_string()) FailType("string", j);
  out = j.get<std::string>();
}

template <typename E>
  requires std::is_enum_v<E>
void ReadValue(const json& j, E& out) {
  from_json(j, out);
}

template <typename R>
  requires std::is_class_v<R>
void ReadValue(const json& j, R& out) {
  from_json(j, out);
}

template <typename T>
void ReadValue(const json& j, std::vector<T>& out) {
  if (!j.is_array()) FailType("array", j);
  std::vector<T> items;
  items.reserve(j.size());
  for (const json& element : j) {
    T item{};
    ReadValue(element, item);
    items.push_back(std::move(item));
  }
  out = std::move(items);
}

template <typename T>
void ReadValue(const json& j, std::map<std::string, T>& out) {
  if (!j.is_object()) FailType("object", j);
  std::map<std::string, T> items;
  for (const auto& [key, element] : j.items()) {
    T item{};
    ReadValue(element, item);
    items.emplace(key, std::move(item));
  }
  out = std::move(items);
}

template <typename T>
void ReadMember(const json& j, const char* key, T& out) {
  const auto it = j.find(key);
  if (it != j.end()) ReadValue(*it, out);
}

// Reads a record onto a fresh default value; the target changes only when the whole record read.
template <typename R, typename ReadFields>
void ReadRecord(const json& j, R& out, ReadFields&& readFields) {
  R fresh{};
  if (!j.is_null()) {
    if (!j.is_object()) FailNotObject(j);
    readFields(fresh);
  }
  out = std::move(fresh);
}

}  // namespace

#define ORVANE_WRITE_FIELD(m) j[#m] = value.m;
#define ORVANE_READ_FIELD(m) ReadMember(j, #m, fresh.m);
#define ORVANE_RECORD_JSON(R, FIELDS)                                             \
  void to_json(json& j, const R& value) {                                         \
    j = json::object();                                                           \
    FIELDS(ORVANE_WRITE_FIELD)                                                    \
  }                                                                               \
  void from_json(const json& j, R& value) {                                       \
    ReadRecord(j, value, [&j](R& fresh) { FIELDS(ORVANE_READ_FIELD) });           \
  }

#define STREAM_FIELDS(X) X(codec) X(bitrateKbps) X(internetBitrateKbps) X(hdr) X(jitter) X(resolution)
#define POST_FIELDS(X)                                                                            \
  X(cleanup) X(cleanupStrength) X(upscaler) X(rtxVsrQuality) X(sharpening) X(sharpness) X(frameGen) \
  X(frameGenTargetFps) X(frameGenMultiplier) X(frameGenHwFlow) X(frameGenSceneCutDetect)          \
  X(frameGenAutoDisableOnJitter) X(hdr) X(hdrContentPeakNits)
#define DISPLAY_FIELDS(X) X(windowMode) X(allowTearing) X(vrrPacing) X(lowLatency)
#define INPUT_FIELDS(X)                                                                   \
  X(directHid) X(overclockEnabled) X(overclockAuto) X(overclockManualHz)                \
  X(overclockAppliedHz) X(analogSendLimitHz) X(haptics) X(hapticsStrength)              \
  X(hapticsRumbleFallback) X(adaptiveTriggers)
#define PERF_FIELDS(X)                                                                    \
  X(mode) X(corner) X(scale) X(opacity) X(latencyWarnMs) X(latencyBadMs) X(sessionLog) \
  X(sessionSummary) X(stutterMarkers)
#define AUDIO_FIELDS(X) X(volume) X(muted)
#define UI_FIELDS(X) X(theme) X(streamMenu) X(accent) X(background)
#define HOTKEY_SLOT_FIELDS(X)                                                                    \
  X(menu) X(stats) X(compare) X(mute) X(fullscreen) X(disconnect) X(nextMode) X(turbo)         \
  X(competitive) X(balanced) X(story) X(smooth)
#define CONSOLE_FIELDS(X) X(selected) X(hidden)
#define EFFECT_ENTRY_FIELDS(X) X(file) X(on) X(values)
#define EFFECTS_FIELDS(X) X(enabled) X(chain)
#define GAME_PROFILE_FIELDS(X) \
  X(name) X(titleId) X(preset) X(post) X(jitter) X(vrrPacing) X(resolution) X(effects)
#define RECENT_GAME_FIELDS(X) X(name) X(titleId) X(consoleMac) X(lastPlayed) X(imageUrl)
#define SETTINGS_FIELDS(X)                                                                        \
  X(preset) X(decoder) X(stream) X(post) X(display) X(input) X(perf) X(audio) X(ui) X(hotkeys)  \
  X(consoles) X(effects) X(gameProfiles) X(checkUpdates) X(games) X(recentGames)

ORVANE_RECORD_JSON(StreamSettings, STREAM_FIELDS)
ORVANE_RECORD_JSON(PostSettings, POST_FIELDS)
ORVANE_RECORD_JSON(DisplaySettings, DISPLAY_FIELDS)
ORVANE_RECORD_JSON(InputSettings, INPUT_FIELDS)
ORVANE_RECORD_JSON(PerfSettings, PERF_FIELDS)
ORVANE_RECORD_JSON(AudioSettings, AUDIO_FIELDS)
ORVANE_RECORD_JSON(UiSettings, UI_FIELDS)
ORVANE_RECORD_JSON(HotkeySettings, HOTKEY_SLOT_FIELDS)
ORVANE_RECORD_JSON(ConsoleFilter, CONSOLE_FIELDS)
ORVANE_RECORD_JSON(EffectEntry, EFFECT_ENTRY_FIELDS)
ORVANE_RECORD_JSON(EffectsSettings, EFFECTS_FIELDS)
ORVANE_RECORD_JSON(GameProfile, GAME_PROFILE_FIELDS)
ORVANE_RECORD_JSON(RecentGame, RECENT_GAME_FIELDS)
ORVANE_RECORD_JSON(Settings, SETTINGS_FIELDS)

// A slot is always written as an object, but a bare integer is also read: it was the older form,
// with a non-zero key meaning an active slot.
void to_json(json& j, const Hotkey& value) {
  j = json::object();
  j["key"] = value.key;
  j["on"] = value.on;
}

void from_json(const json& j, Hotkey& value) {
  if (j.is_number_integer()) {
    Hotkey slot;
    ReadValue(j, slot.key);
    slot.on = slot.key != 0;
    value = slot;
    return;
  }
  if (!j.is_object()) FailNotObject(j);
  Hotkey slot;  // an object without "on" is an inactive slot
  ReadMember(j, "key", slot.key);
  ReadMember(j, "on", slot.on);
  value = slot;
}

float FiniteFloat(double value) {
  if (std::isnan(value)) return 0.0f;
  if (value > FLT_MAX) return FLT_MAX;
  if (value < -FLT_MAX) return -FLT_MAX;
  return static_cast<float>(value);
}

json SettingsToJson(const Settings& settings) {
  json form = settings;
  MakeNumbersFinite(form);
  return form;
}

}  // namespace orvane
