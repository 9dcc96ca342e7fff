#include "client/app/decoder_choice.h"

namespace orvane {

namespace {
constexpr std::uint32_t kAuto = 0;
constexpr std::uint32_t kNvdec = 1;
constexpr std::uint32_t kWindows = 2;
constexpr std::uint32_t kSoftware = 3;
constexpr std::uint32_t kWindowsSafe = 4;
}  // namespace

DecoderSelection ChooseDecoder(const DecodeCaps& caps, std::uint32_t decoderSetting) {
  DecoderSelection sel;
  DecoderSelection nvidia;
  nvidia.useNvdec = true;
  nvidia.hevcAllowed = true;
  nvidia.hdrAllowed = true;
  nvidia.name = "nvdec";
  if (caps.nvdec && (decoderSetting == kAuto || decoderSetting == kNvdec)) return nvidia;
  bool windowsSetting =
      decoderSetting == kWindows || decoderSetting == kSoftware || decoderSetting == kWindowsSafe;
  // The user asked for Windows' decoder but it cannot take H.264: NVDEC beats no picture at all.
  if (caps.nvdec && windowsSetting && !caps.h264) return nvidia;
  if (!caps.h264) return sel;
  sel.cpuOnly = !caps.h264Hardware || decoderSetting == kSoftware;
  sel.hevcAllowed = !sel.cpuOnly && caps.hevcHardware;
  sel.hdrAllowed = !sel.cpuOnly && caps.hevcMain10Hardware;
  sel.name = sel.cpuOnly ? "cpu" : "windows";
  return sel;
}

}  // namespace orvane
