#include "client/settings/presets.h"

#include <array>

namespace orvane {

namespace {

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

const PresetNames* FindNames(Preset preset) {
  for (const auto& names : kPresetNames) {
    if (names.preset == preset) return &names;
  }
  return nullptr;
}

}  // namespace

void ApplyPreset(Settings& s, Preset preset) {
  s.preset = preset;
  switch (preset) {
    case Preset::Turbo:
    case Preset::Competitive:
      // The two differ only in the picture height.
      s.stream.resolution = preset == Preset::Turbo ? 720 : 1080;
      s.stream.jitter = JitterMode::Off;
      s.post.cleanup = CleanupMode::Off;
      s.post.upscaler = UpscalerMode::Fsr1;
      s.post.sharpening = SharpeningMode::Rcas;
      s.post.sharpness = 0.25f;
      s.post.frameGen = FrameGenMode::Off;
      s.display.allowTearing = true;
      s.display.vrrPacing = VrrPacing::LowestLatency;
      s.display.lowLatency = LowLatencyMode::Auto;
      break;
    case Preset::Balanced:
      s.stream.resolution = 1080;
      s.stream.jitter = JitterMode::Adaptive;
      s.post.cleanup = CleanupMode::Off;
      s.post.upscaler = UpscalerMode::RtxVsr;
      s.post.sharpening = SharpeningMode::Off;
      s.post.frameGen = FrameGenMode::Off;
      s.display.allowTearing = true;
      s.display.vrrPacing = VrrPacing::Balanced;
      s.display.lowLatency = LowLatencyMode::Auto;
      break;
    case Preset::Story:
      s.stream.resolution = 1080;
      s.stream.jitter = JitterMode::Adaptive;
      s.post.cleanup = CleanupMode::Off;
      s.post.upscaler = UpscalerMode::RtxVsr;
      s.post.sharpening = SharpeningMode::Rcas;
      s.post.sharpness = 0.2f;
      s.post.frameGen = FrameGenMode::Off;
      s.display.allowTearing = true;
      s.display.vrrPacing = VrrPacing::Balanced;
      s.display.lowLatency = LowLatencyMode::Auto;
      break;
    case Preset::Smooth:
      s.stream.resolution = 1080;
      s.stream.jitter = JitterMode::Smooth;
      s.post.cleanup = CleanupMode::Off;
      s.post.upscaler = UpscalerMode::RtxVsr;
      s.post.sharpening = SharpeningMode::Off;
      s.post.frameGen = FrameGenMode::FlowInterp;
      s.post.frameGenMultiplier = 2;
      s.display.allowTearing = true;
      s.display.vrrPacing = VrrPacing::Smoothest;
      s.display.lowLatency = LowLatencyMode::Auto;
      break;
    case Preset::Custom:
    default:
      // Custom and values outside the table are the user's own values: nothing else changes.
      break;
  }
}

std::string_view PresetDisplayName(Preset preset) {
  const PresetNames* names = FindNames(preset);
  return names != nullptr ? names->title : "?";
}

std::string_view PresetKey(Preset preset) {
  const PresetNames* names = FindNames(preset);
  return names != nullptr ? names->key : "custom";
}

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
