#include "client/app/decoder_choice.h"

namespace orvane {

DecoderSelection ChooseDecoder(const DecodeCaps& caps, DecoderChoice decoderSetting) {
  DecoderSelection sel;
  DecoderSelection nvidia;
  nvidia.useNvdec = true;
  nvidia.hevcAllowed = true;
  nvidia.hdrAllowed = true;
  nvidia.name = "nvdec";
  if (caps.nvdec && (decoderSetting == DecoderChoice::Auto || decoderSetting == DecoderChoice::Nvdec)) return nvidia;
  bool windowsSetting = decoderSetting == DecoderChoice::Windows || decoderSetting == DecoderChoice::Software ||
                        decoderSetting == DecoderChoice::WindowsSafe;
  // The user asked for Windows' decoder but it cannot take H.264: NVDEC beats no picture at all.
  if (caps.nvdec && windowsSetting && !caps.h264) return nvidia;
  if (!caps.h264) return sel;
  sel.cpuOnly = !caps.h264Hardware || decoderSetting == DecoderChoice::Software;
  sel.hevcAllowed = !sel.cpuOnly && caps.hevcHardware;
  sel.hdrAllowed = !sel.cpuOnly && caps.hevcMain10Hardware;
  sel.name = sel.cpuOnly ? "cpu" : "windows";
  return sel;
}

}  // namespace orvane
