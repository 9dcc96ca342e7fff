/*
 * Two tables drive presets. kPresetNames maps each Preset to its title and key, and kPresetValues
 * lists the settings of every preset except Custom. ApplyPreset writes the matching row of the
 * second table. The name functions search the first table in order and fall back when a value has
 * no row.
 */
#include "client/settings/presets.h"

#include <array>
#include <cstdint>
#include <optional>

namespace orvane {

namespace {

// One row per preset: the title is for display, the key for the launcher and ParsePresetKey.
struct PresetNames {
  Preset preset;
  std::string_view title;
  std::string_view key;
};

constexpr std::array<PresetNames, 6> kPresetNames = {{
    {Preset::Turbo, "Turbo", "turbo"},
    {Preset::Competitive, "Competitive", "competitive"},
    {Preset::Balanced, "Balanced", "balanced"},
    {Preset::Story, "Story", "story"},
    {Preset::Smooth, "Smooth", "smooth"},
    {Preset::Custom, "Custom", "custom"},
}};

// Null for a Preset value with no row; each caller picks its own fallback.
const PresetNames* FindNames(Preset preset) {
  for (const auto& names : kPresetNames) {
    if (names.preset == preset) return &names;
  }
  return nullptr;
}

// What a preset sets. Every preset also switches clean-up off, allows tearing and leaves the
// low-latency mode to the driver; the sharpness and the frame multiplier are set only where given.
struct PresetValues {
  Preset preset;
  std::int32_t resolution;
  JitterMode jitter;
  UpscalerMode upscaler;
  SharpeningMode sharpening;
  // nullopt leaves the user's current sharpness in place; only the presets that switch sharpening
  // on set it.
  std::optional<float> sharpness;
  FrameGenMode frameGen;
  // Only Smooth, the one preset with frame generation on, sets the multiplier (2); the others keep
  // the current one.
  std::optional<std::int32_t> frameGenMultiplier;
  VrrPacing vrrPacing;
};

// Turbo and Competitive differ only in the picture height.
const PresetValues kPresetValues[] = {
    {Preset::Turbo, 720, JitterMode::Off, UpscalerMode::Fsr1, SharpeningMode::Rcas, 0.25f, FrameGenMode::Off,
     std::nullopt, VrrPacing::LowestLatency},
    {Preset::Competitive, 1080, JitterMode::Off, UpscalerMode::Fsr1, SharpeningMode::Rcas, 0.25f, FrameGenMode::Off,
     std::nullopt, VrrPacing::LowestLatency},
    {Preset::Balanced, 1080, JitterMode::Adaptive, UpscalerMode::RtxVsr, SharpeningMode::Off, std::nullopt,
     FrameGenMode::Off, std::nullopt, VrrPacing::Balanced},
    {Preset::Story, 1080, JitterMode::Adaptive, UpscalerMode::RtxVsr, SharpeningMode::Rcas, 0.2f, FrameGenMode::Off,
     std::nullopt, VrrPacing::Balanced},
    {Preset::Smooth, 1080, JitterMode::Smooth, UpscalerMode::RtxVsr, SharpeningMode::Off, std::nullopt,
     FrameGenMode::FlowInterp, 2, VrrPacing::Smoothest},
};

}  // namespace

void ApplyPreset(Settings& s, Preset preset) {
  // Written first, so Custom still records the choice even though nothing else changes.
  s.preset = preset;
  // Custom and values outside the table are the user's own values: nothing else changes.
  for (const PresetValues& v : kPresetValues) {
    if (v.preset != preset) continue;
    s.stream.resolution = v.resolution;
    s.stream.jitter = v.jitter;
    // These three display and clean-up values are the same for every row, so they are not held in
    // the table.
    s.post.cleanup = CleanupMode::Off;
    s.post.upscaler = v.upscaler;
    s.post.sharpening = v.sharpening;
    if (v.sharpness) s.post.sharpness = *v.sharpness;
    s.post.frameGen = v.frameGen;
    if (v.frameGenMultiplier) s.post.frameGenMultiplier = *v.frameGenMultiplier;
    s.display.allowTearing = true;
    s.display.vrrPacing = v.vrrPacing;
    s.display.lowLatency = LowLatencyMode::Auto;
  }
}

std::string_view PresetDisplayName(Preset preset) {
  const PresetNames* names = FindNames(preset);
  return names != nullptr ? names->title : "?";
}

std::string_view PresetKey(Preset preset) {
  const PresetNames* names = FindNames(preset);
  // The fallback "custom" is itself a key, so every PresetKey result parses back with
  // ParsePresetKey.
  return names != nullptr ? names->key : "custom";
}

// The match is case-sensitive: "Turbo" fails.
bool ParsePresetKey(std::string_view key, Preset& preset) {
  for (const auto& names : kPresetNames) {
    if (names.key == key) {
      preset = names.preset;
      return true;
    }
  }
  return false;
}

}  // namespace orvane
