#pragma once

// Which video decoder a session opens, from what this PC can decode and the user's choice.

#include <cstddef>
#include <cstdint>

#include "client/settings/settings_enums.h"
#include "client/video/decode_caps.h"
#include "client/video/video_decoder.h"

namespace orvane {

struct DecoderSelection {
  bool useNvdec = false;
  bool cpuOnly = false;      // only the CPU mode of the Windows decoder may be used
  bool hevcAllowed = false;
  bool hdrAllowed = false;   // HEVC Main10
  const char* name = "none";  // "nvdec", "windows", "cpu" or "none"
};

// decoderSetting is the user's choice from the settings.
DecoderSelection ChooseDecoder(const DecodeCaps& caps, DecoderChoice decoderSetting);

}  // namespace orvane
