#pragma once

// Which video decoder a session opens, from what this PC can decode and the user's choice.

#include <cstddef>
#include <cstdint>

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

// decoderSetting is the DecoderChoice value of the settings: auto 0, nvdec 1, windows 2,
// software 3, windows_safe 4.
DecoderSelection ChooseDecoder(const DecodeCaps& caps, std::uint32_t decoderSetting);

}  // namespace orvane
