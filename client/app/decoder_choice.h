#pragma once

// Which video decoder a session opens, from what this PC can decode and the user's choice, and the
// narrow face of a decoder that the session hands access units to.

#include <cstddef>
#include <cstdint>

#include "client/settings/settings_enums.h"

namespace orvane {

// What the capability probes found at start-up. nvdec holds only on an NVIDIA render adapter whose
// NVDEC probe succeeded.
struct DecodeCaps {
  bool nvdec = false;
  bool h264 = false;
  bool h264Hardware = false;
  bool hevc = false;
  bool hevcHardware = false;
  bool hevcMain10Hardware = false;
};

struct DecoderSelection {
  bool useNvdec = false;
  bool cpuOnly = false;      // only the CPU mode of the Windows decoder may be used
  bool hevcAllowed = false;
  bool hdrAllowed = false;   // HEVC Main10
  const char* name = "none";  // "nvdec", "windows", "cpu" or "none"
};

// decoderSetting is the user's choice from the settings.
DecoderSelection ChooseDecoder(const DecodeCaps& caps, DecoderChoice decoderSetting);

// An opened video decoder as a session drives it: access units in on the engine reader thread,
// counters read on the main thread.
class VideoDecoder {
 public:
  virtual ~VideoDecoder() = default;
  // One complete access unit; false when it could not be decoded.
  virtual bool Decode(const std::uint8_t* data, std::size_t size, std::uint64_t timestamp) = 0;
  virtual void Close() = 0;
  virtual const char* Name() const = 0;
  virtual std::uint64_t FramesDecoded() const = 0;
  virtual float LastDecodeMs() const = 0;
};

}  // namespace orvane
