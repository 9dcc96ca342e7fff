/*
 * Defines the word table of every settings enumeration and, through one macro, each enum's
 * WordTable lookup and its JSON to_json/from_json pair. Writing stores a value's first word in its
 * table; reading maps a string back through EnumFromWord, and any other JSON value to the table's
 * first value. Table order is therefore part of the file format: the first pair is the fallback
 * both ways, and an alias placed after a value's first word is read but never written.
 */
#include "client/settings/settings_enums.h"

#include <nlohmann/json.hpp>

namespace orvane {

namespace {

// Preset begins with custom so that an unknown word changes nothing else when a preset is applied.
constexpr EnumWord<Preset> kPresetWords[] = {
    {Preset::Custom, "custom"}, {Preset::Turbo, "turbo"},         {Preset::Competitive, "competitive"},
    {Preset::Balanced, "balanced"}, {Preset::Story, "story"},     {Preset::Story, "max_quality"},
    {Preset::Smooth, "smooth"},     {Preset::Smooth, "max_smoothness"},
};
// "d3d12_video" follows "windows", so a file holding it reads as Windows and is written back as
// "windows".
constexpr EnumWord<DecoderChoice> kDecoderWords[] = {
    {DecoderChoice::Auto, "auto"},
    {DecoderChoice::Nvdec, "nvdec"},
    {DecoderChoice::Windows, "windows"},
    {DecoderChoice::Windows, "d3d12_video"},
    {DecoderChoice::WindowsSafe, "windows_safe"},
    {DecoderChoice::Software, "software"},
};
// An unknown codec word reads as H264, the first pair, not Hevc, the StreamSettings default; only
// a missing key keeps the default. Upscaler, HDR, window mode, VRR pacing and low latency fall
// back to a value other than their default in the same way.
constexpr EnumWord<Codec> kCodecWords[] = {{Codec::H264, "h264"}, {Codec::Hevc, "hevc"}};
constexpr EnumWord<JitterMode> kJitterWords[] = {
    {JitterMode::Off, "off"}, {JitterMode::Adaptive, "adaptive"}, {JitterMode::Smooth, "smooth"}};
constexpr EnumWord<CleanupMode> kCleanupWords[] = {
    {CleanupMode::Off, "off"}, {CleanupMode::Deband, "deband"}, {CleanupMode::Deblock, "deblock"}};
constexpr EnumWord<UpscalerMode> kUpscalerWords[] = {
    {UpscalerMode::Off, "off"},         {UpscalerMode::RtxVsr, "rtx_vsr"},
    {UpscalerMode::MlStreamSr, "ml_stream_sr"}, {UpscalerMode::MaxineVsr, "maxine_vsr"},
    {UpscalerMode::Fsr1, "fsr1"},       {UpscalerMode::Nis, "nis"},
    {UpscalerMode::VendorHw, "vendor_hw"},      {UpscalerMode::Lanczos, "lanczos"},
};
constexpr EnumWord<SharpeningMode> kSharpeningWords[] = {
    {SharpeningMode::Off, "off"}, {SharpeningMode::Rcas, "rcas"}, {SharpeningMode::Cas, "cas"}};
constexpr EnumWord<FrameGenMode> kFrameGenWords[] = {
    {FrameGenMode::Off, "off"},
    {FrameGenMode::FlowInterp, "flow_interp"},
    {FrameGenMode::NvFruc, "nv_fruc"},
    {FrameGenMode::RifeTensorRt, "rife_tensorrt"},
    {FrameGenMode::RifeDirectMl, "rife_directml"},
    {FrameGenMode::Extrapolation, "extrapolation"},
};
constexpr EnumWord<HdrMode> kHdrWords[] = {
    {HdrMode::Off, "off"},
    {HdrMode::Passthrough, "passthrough"},
    {HdrMode::SdrTonemap, "sdr_tonemap"},
    {HdrMode::RtxHdr, "rtx_hdr"},
};
constexpr EnumWord<WindowMode> kWindowModeWords[] = {
    {WindowMode::Windowed, "windowed"}, {WindowMode::Borderless, "borderless"}};
constexpr EnumWord<VrrPacing> kVrrPacingWords[] = {
    {VrrPacing::LowestLatency, "lowest_latency"},
    {VrrPacing::Balanced, "balanced"},
    {VrrPacing::Smoothest, "smoothest"},
};
constexpr EnumWord<LowLatencyMode> kLowLatencyWords[] = {
    {LowLatencyMode::Off, "off"},
    {LowLatencyMode::Auto, "auto"},
    {LowLatencyMode::Reflex, "reflex"},
    {LowLatencyMode::AntiLag2, "antilag2"},
};
constexpr EnumWord<PerfOverlayMode> kPerfOverlayWords[] = {
    {PerfOverlayMode::Off, "off"},         {PerfOverlayMode::Minimal, "minimal"},
    {PerfOverlayMode::Compact, "compact"}, {PerfOverlayMode::Full, "full"},
    {PerfOverlayMode::Graphs, "graphs"},
};
constexpr EnumWord<OverlayCorner> kOverlayCornerWords[] = {
    {OverlayCorner::TopLeft, "top_left"},
    {OverlayCorner::TopRight, "top_right"},
    {OverlayCorner::BottomLeft, "bottom_left"},
    {OverlayCorner::BottomRight, "bottom_right"},
};

// A value that no pair holds, such as an integer cast to E, is written as the table's first word.
template <typename E>
void WriteWord(nlohmann::json& j, E value) {
  j = std::string(EnumToWord(value));
}

template <typename E>
void ReadWord(const nlohmann::json& j, E& value) {
  // A number, null, array or object never throws here, unlike the other member readers; it takes
  // the fallback below.
  if (j.is_string()) {
    value = EnumFromWord<E>(j.get_ref<const std::string&>());
  } else {
    // E{} only picks the WordTable overload. front() relies on every table being non-empty, which
    // holds for each table above.
    value = WordTable(E{}).front().value;
  }
}

}  // namespace

// Defined in namespace orvane beside the enums, so nlohmann's argument-dependent lookup finds
// to_json and from_json. The returned span views a constexpr array with static storage, so it
// stays valid for the whole run.
#define ORVANE_SETTINGS_ENUM_TABLE(E, table)                                      \
  std::span<const EnumWord<E>> WordTable(E) { return table; }                     \
  void to_json(nlohmann::json& j, const E& value) { WriteWord(j, value); }        \
  void from_json(const nlohmann::json& j, E& value) { ReadWord(j, value); }

ORVANE_SETTINGS_ENUM_TABLE(Preset, kPresetWords)
ORVANE_SETTINGS_ENUM_TABLE(DecoderChoice, kDecoderWords)
ORVANE_SETTINGS_ENUM_TABLE(Codec, kCodecWords)
ORVANE_SETTINGS_ENUM_TABLE(JitterMode, kJitterWords)
ORVANE_SETTINGS_ENUM_TABLE(CleanupMode, kCleanupWords)
ORVANE_SETTINGS_ENUM_TABLE(UpscalerMode, kUpscalerWords)
ORVANE_SETTINGS_ENUM_TABLE(SharpeningMode, kSharpeningWords)
ORVANE_SETTINGS_ENUM_TABLE(FrameGenMode, kFrameGenWords)
ORVANE_SETTINGS_ENUM_TABLE(HdrMode, kHdrWords)
ORVANE_SETTINGS_ENUM_TABLE(WindowMode, kWindowModeWords)
ORVANE_SETTINGS_ENUM_TABLE(VrrPacing, kVrrPacingWords)
ORVANE_SETTINGS_ENUM_TABLE(LowLatencyMode, kLowLatencyWords)
ORVANE_SETTINGS_ENUM_TABLE(PerfOverlayMode, kPerfOverlayWords)
ORVANE_SETTINGS_ENUM_TABLE(OverlayCorner, kOverlayCornerWords)

#undef ORVANE_SETTINGS_ENUM_TABLE

}  // namespace orvane
