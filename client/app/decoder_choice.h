#pragma once

// Which video decoder a session opens, from what this PC can decode and the user's choice, and the
// narrow face of a decoder that the session hands access units to.

#include <cstddef>
#include <cstdint>

#include "client/video/decode_caps.h"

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
