#pragma once

// The enumerations of the settings and the words that stand for them in settings.json and in
// the settings JSON the launcher page exchanges with the client.

#include <cstdint>
#include <span>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace orvane {

enum class Preset : std::int32_t { Turbo = 0, Competitive = 1, Balanced = 2, Story = 3, Smooth = 4, Custom = 5 };
enum class DecoderChoice : std::int32_t { Auto = 0, Nvdec = 1, Windows = 2, Software = 3, WindowsSafe = 4 };
enum class Codec : std::int32_t { H264 = 0, Hevc = 1 };
enum class JitterMode : std::int32_t { Off = 0, Adaptive = 1, Smooth = 2 };
enum class CleanupMode : std::int32_t { Off = 0, Deband = 1, Deblock = 2 };
enum class UpscalerMode : std::int32_t {
  Off = 0, RtxVsr = 1, MlStreamSr = 2, MaxineVsr = 3, Fsr1 = 4, Nis = 5, VendorHw = 6, Lanczos = 7
};
enum class SharpeningMode : std::int32_t { Off = 0, Rcas = 1, Cas = 2 };
enum class FrameGenMode : std::int32_t {
  Off = 0, FlowInterp = 1, NvFruc = 2, RifeTensorRt = 3, RifeDirectMl = 4, Extrapolation = 5
};
enum class HdrMode : std::int32_t { Off = 0, Passthrough = 1, SdrTonemap = 2, RtxHdr = 3 };
enum class WindowMode : std::int32_t { Windowed = 0, Borderless = 1 };
enum class VrrPacing : std::int32_t { LowestLatency = 0, Balanced = 1, Smoothest = 2 };
enum class LowLatencyMode : std::int32_t { Off = 0, Auto = 1, Reflex = 2, AntiLag2 = 3 };
enum class PerfOverlayMode : std::int32_t { Off = 0, Minimal = 1, Compact = 2, Full = 3, Graphs = 4 };
enum class OverlayCorner : std::int32_t { TopLeft = 0, TopRight = 1, BottomLeft = 2, BottomRight = 3 };

// One (value, word) pair of a word table. Tables are ordered: reading takes the first pair whose
// word matches, writing the first pair whose value matches, and the first pair is the fallback
// both ways. A value may have several words; only its first is ever written.
template <typename E>
struct EnumWord {
  E value;
  std::string_view word;
};

std::span<const EnumWord<Preset>> WordTable(Preset);
std::span<const EnumWord<DecoderChoice>> WordTable(DecoderChoice);
std::span<const EnumWord<Codec>> WordTable(Codec);
std::span<const EnumWord<JitterMode>> WordTable(JitterMode);
std::span<const EnumWord<CleanupMode>> WordTable(CleanupMode);
std::span<const EnumWord<UpscalerMode>> WordTable(UpscalerMode);
std::span<const EnumWord<SharpeningMode>> WordTable(SharpeningMode);
std::span<const EnumWord<FrameGenMode>> WordTable(FrameGenMode);
std::span<const EnumWord<HdrMode>> WordTable(HdrMode);
std::span<const EnumWord<WindowMode>> WordTable(WindowMode);
std::span<const EnumWord<VrrPacing>> WordTable(VrrPacing);
std::span<const EnumWord<LowLatencyMode>> WordTable(LowLatencyMode);
std::span<const EnumWord<PerfOverlayMode>> WordTable(PerfOverlayMode);
std::span<const EnumWord<OverlayCorner>> WordTable(OverlayCorner);

// The word written for a value (the table's first word when the value has none).
template <typename E>
std::string_view EnumToWord(E value) {
  const auto table = WordTable(E{});
  for (const auto& pair : table) {
    if (pair.value == value) return pair.word;
  }
  return table.front().word;
}

// The value of a word; anything that is not exactly one of the table's words gives the table's
// first value, so reading never fails.
template <typename E>
E EnumFromWord(std::string_view word) {
  const auto table = WordTable(E{});
  for (const auto& pair : table) {
    if (pair.word == word) return pair.value;
  }
  return table.front().value;
}

// JSON conversions (found by argument-dependent lookup). Reading accepts any JSON value: only a
// string equal to one of the words matches; numbers, null and other types read as the first value.
#define ORVANE_SETTINGS_ENUM_JSON(E)                   \
  void to_json(nlohmann::json& j, const E& value);     \
  void from_json(const nlohmann::json& j, E& value);

ORVANE_SETTINGS_ENUM_JSON(Preset)
ORVANE_SETTINGS_ENUM_JSON(DecoderChoice)
ORVANE_SETTINGS_ENUM_JSON(Codec)
ORVANE_SETTINGS_ENUM_JSON(JitterMode)
ORVANE_SETTINGS_ENUM_JSON(CleanupMode)
ORVANE_SETTINGS_ENUM_JSON(UpscalerMode)
ORVANE_SETTINGS_ENUM_JSON(SharpeningMode)
ORVANE_SETTINGS_ENUM_JSON(FrameGenMode)
ORVANE_SETTINGS_ENUM_JSON(HdrMode)
ORVANE_SETTINGS_ENUM_JSON(WindowMode)
ORVANE_SETTINGS_ENUM_JSON(VrrPacing)
ORVANE_SETTINGS_ENUM_JSON(LowLatencyMode)
ORVANE_SETTINGS_ENUM_JSON(PerfOverlayMode)
ORVANE_SETTINGS_ENUM_JSON(OverlayCorner)

#undef ORVANE_SETTINGS_ENUM_JSON

}  // namespace orvane
