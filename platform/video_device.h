// The GPU's fixed-function video decoder as a separate video device on the render adapter, and
// the decoder profiles it offers.
//
// Implements: the question "which profiles does the adapter's video device decode". On Linux
// there is no such separate device (a GPU's video decoding would come through the GPU layer's own
// device), so the answer is always "no video device" (video_device_none.cpp).
#pragma once

#include <array>
#include <cstdint>
#include <memory>

namespace orvane::platform {

// The locally unique id of a graphics adapter.
using AdapterLuid = std::array<std::uint8_t, 8>;

struct VideoDecodeProfiles {
  bool h264 = false;        // H.264, no film grain
  bool hevcMain = false;    // HEVC Main
  bool hevcMain10 = false;  // HEVC Main10
};

// A video device on the render adapter that decoder transforms can decode into.
class VideoDevice {
 public:
  virtual ~VideoDevice() = default;
};

// Null when the adapter has no video device.
std::unique_ptr<VideoDevice> OpenVideoDevice(const AdapterLuid& adapter);

// False when the adapter has no video device; profiles is then left unchanged.
bool QueryVideoDecodeProfiles(const AdapterLuid& adapter, VideoDecodeProfiles* profiles);

}  // namespace orvane::platform
