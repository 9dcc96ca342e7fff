#pragma once

// What this PC can decode, found once at start-up by the capability probes.

namespace orvane {

// Every field starts false; a probe step that fails leaves the fields it would have set false.
// nvdec holds only on an NVIDIA render adapter whose NVDEC probe succeeded; every hardware flag
// requires its software counterpart.
struct DecodeCaps {
  bool nvdec = false;
  bool h264 = false;
  bool h264Hardware = false;
  bool hevc = false;
  bool hevcHardware = false;
  bool hevcMain10Hardware = false;
};

}  // namespace orvane
