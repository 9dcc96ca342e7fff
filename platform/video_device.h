// The GPU's fixed-function video decoder as a separate video device on the render adapter, the
// decoder profiles it offers, and what the Windows decoder's picture transport does with it: its
// picture textures, shared with the GPU layer's device or read back through memory, and a fence
// of the GPU layer's device that it signals.
//
// Implements: the question "which profiles does the adapter's video device decode". On Linux
// there is no such separate device (a GPU's video decoding would come through the GPU layer's own
// device), so the answer is always "no video device" (video_device_none.cpp); the tests drive the
// transport's routes through a stand-in device.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "platform/gpu.h"

namespace orvane::platform {

// The locally unique id of a graphics adapter.
using AdapterLuid = std::array<std::uint8_t, 8>;

struct VideoDecodeProfiles {
  bool h264 = false;        // H.264, no film grain
  bool hevcMain = false;    // HEVC Main
  bool hevcMain10 = false;  // HEVC Main10
};

// A picture texture of the video device: NV12, or P010 (16-bit samples), as two planes.
class VideoTexture {
 public:
  virtual ~VideoTexture() = default;
};

struct VideoTextureDesc {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool tenBit = false;
  bool staging = false;       // readable by the CPU (Map); otherwise shared with the GPU layer
  bool renderTarget = false;  // bound as a render target besides as a shader resource
};

// A rectangle of a picture in luma samples, right and bottom excluded.
struct VideoBox {
  std::uint32_t left = 0, top = 0, right = 0, bottom = 0;
};

// A fence of the GPU layer's device that the video device signals.
class VideoFence {
 public:
  virtual ~VideoFence() = default;
};

// A video device on the render adapter that decoder transforms can decode into, with the one
// context its copies, signals and maps go through.
class VideoDevice {
 public:
  virtual ~VideoDevice() = default;
  // Opens `fence` for signalling from here; 0, or the system's status code of the failure.
  virtual std::uint32_t OpenSharedFence(GpuFence& fence, std::unique_ptr<VideoFence>& out) = 0;
  virtual bool CreateTexture(const VideoTextureDesc& desc, std::unique_ptr<VideoTexture>& out) = 0;
  // The same memory as a texture of the GPU layer's device (kNv12 or kP010, in the common state).
  virtual bool OpenSharedTexture(VideoTexture& texture, GpuDevice& device, std::unique_ptr<GpuResource>& out) = 0;
  // `box` of the source's subresource (the picture of a texture array) to the destination's origin.
  virtual void CopySubresourceRegion(VideoTexture& dest, VideoTexture& source, std::uint32_t sourceSubresource,
                                     const VideoBox& box) = 0;
  // After the copies queued so far.
  virtual void Signal(VideoFence& fence, std::uint64_t value) = 0;
  virtual void Flush() = 0;
  // A staging texture's rows (luma rows, then the chroma rows of the even-rounded height) once the
  // copies into it have run; false when it cannot be read.
  virtual bool Map(VideoTexture& staging, const std::uint8_t** data, std::uint32_t* rowPitch) = 0;
  virtual void Unmap(VideoTexture& staging) = 0;
};

// Null when the adapter has no video device.
std::unique_ptr<VideoDevice> OpenVideoDevice(const AdapterLuid& adapter);

// False when the adapter has no video device; profiles is then left unchanged.
bool QueryVideoDecodeProfiles(const AdapterLuid& adapter, VideoDecodeProfiles* profiles);

}  // namespace orvane::platform
