// The GPU's video processor (fixed-function scaling and colour conversion, with the vendor's stream
// extensions) on a device of its own beside the GPU layer's device, as the RTX Video bridge drives
// it: one fence shared with the GPU layer, an input texture made here and shared out, an output
// texture of the GPU layer opened here, one processor stream, and timed blits for a self-test.
//
// Implements: nothing on Linux (video_processor_none.cpp: no adapter has such a device); tests
// drive the bridge's logic through a fake. Colour spaces and formats are the numbers the bridge
// computes (DXGI colour-space numbers); results are GpuStatus values.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "platform/gpu.h"
#include "platform/video_device.h"

namespace orvane::platform {

struct VideoProcessorGuid {
  std::uint32_t data1 = 0;
  std::uint16_t data2 = 0, data3 = 0;
  std::array<std::uint8_t, 8> data4{};
};

class VideoProcessorDevice {
 public:
  virtual ~VideoProcessorDevice() = default;
  // Runs the device's GPU work at the highest priority the system gives; failures are ignored.
  virtual void RaiseGpuPriority() = 0;
  // Opens a fence of `gpu` here; afterwards WaitFence and SignalFence act on it.
  virtual GpuStatus OpenSharedFence(GpuDevice& gpu, GpuFence& fence) = 0;

  // Per-size objects. The input (NV12 or P010, one plane pair) is made here and opened on `gpu`.
  virtual GpuStatus CreateSharedInput(GpuDevice& gpu, std::uint32_t width, std::uint32_t height, GpuFormat format,
                                      std::unique_ptr<GpuResource>& onGpu) = 0;
  // A texture of the GPU layer (made shareable by the caller) opened here as the output.
  virtual GpuStatus OpenSharedOutput(GpuResource& output) = 0;
  // The processor for one input and output size (progressive, 60/1, optimal quality), its input and
  // output views and stream 0's state (source and destination rectangles, no auto processing).
  virtual GpuStatus CreateProcessor(std::uint32_t inputWidth, std::uint32_t inputHeight, std::uint32_t outputWidth,
                                    std::uint32_t outputHeight) = 0;
  virtual void ReleaseSizeObjects() = 0;

  virtual void SetColorSpaces(std::uint32_t input, std::uint32_t output) = 0;
  // One stream extension on stream 0; its result only reports whether the driver took it.
  virtual GpuStatus SetStreamExtension(const VideoProcessorGuid& extension, std::span<const std::uint8_t> data) = 0;

  // The device's queue waits for / signals the shared fence; Flush submits what was queued.
  virtual GpuStatus WaitFence(std::uint64_t value) = 0;
  virtual GpuStatus SignalFence(std::uint64_t value) = 0;
  virtual void Flush() = 0;
  // One blit from the input into the output.
  virtual GpuStatus Blit() = 0;

  // Self-test: a scratch target like the output, blits into it timed on the CPU (returns when the
  // device finished), and its pixels as 32-bit words (zeros when they cannot be read).
  virtual GpuStatus CreateScratch() = 0;
  virtual GpuStatus BlitToScratchAndWait() = 0;
  virtual std::vector<std::uint32_t> ReadScratch() = 0;
  virtual void ReleaseScratch() = 0;

  // Clears the device's state and flushes it (before release).
  virtual void ClearState() = 0;
};

// Null when the adapter has no video processor device beside the GPU layer's.
std::unique_ptr<VideoProcessorDevice> OpenVideoProcessorDevice(const AdapterLuid& adapter);

}  // namespace orvane::platform
