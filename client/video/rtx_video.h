#pragma once

// The RTX Video bridge: NVIDIA's super resolution and RTX HDR exist only as stream extensions of
// the GPU's video processor, which lives on a device of its own beside the renderer's. Per frame
// the post chain copies the decoded picture into the bridge's shared input on its own list, the
// video processor scales (and with RTX HDR expands to HDR10) it into the shared output, and the
// post chain goes on from that output; one shared fence orders the two devices' work. Decisions
// that need no device are in rtx_video_logic.h. Main thread only; a member of PostChain.

#include <cstdint>
#include <functional>
#include <memory>

#include "client/video/post_chain_plan.h"
#include "client/video/rtx_video_logic.h"
#include "platform/gpu.h"
#include "platform/video_processor.h"

namespace orvane {

class RtxVideo {
 public:
  using SelfTestResult = rtx_video::SelfTestResult;
  using Opener = std::function<std::unique_ptr<platform::VideoProcessorDevice>(const platform::AdapterLuid&)>;

  // `open` finds the video processor device of an adapter; by default the system's.
  explicit RtxVideo(Opener open = platform::OpenVideoProcessorDevice);
  ~RtxVideo();
  RtxVideo(const RtxVideo&) = delete;
  RtxVideo& operator=(const RtxVideo&) = delete;

  // The bridge on the renderer's device, whose adapter `adapter` is; once, from PostChain::Create.
  bool Init(platform::GpuDevice& device, const platform::GpuAdapterDesc& adapter);
  // Makes the per-size objects match `config`.
  bool Prepare(const post_chain::RtxConfig& config);
  // Records the copy of a picture's luma and chroma planes into the shared input.
  void CopyInput(platform::GpuCommandList& list, platform::GpuResource& luma, std::uint32_t lumaPlane,
                 platform::GpuResource& chroma, std::uint32_t chromaPlane);
  // The video processor between the queue's work before and after it.
  bool Blit(platform::GpuQueue& queue);
  // Blits with super resolution off and on, and compares them.
  SelfTestResult SelfTest();
  void Release();

  bool ready() const { return ready_; }
  bool prepared() const { return prepared_; }
  const post_chain::RtxConfig& config() const { return config_; }
  platform::GpuResource* output() const { return output_.get(); }
  platform::GpuFormat outputFormat() const { return outputFormat_; }
  std::uint64_t fenceValue() const { return fenceValue_; }
  // Changes whenever the output texture is made anew (the post chain then wraps it again).
  std::uint64_t outputGeneration() const { return outputGeneration_; }

 private:
  void ReleaseSizeObjects();
  bool CreateTextures();
  bool CreateProcessor();
  void SetExtensions();
  void SetSuperResolution(bool on, std::uint32_t* status);
  float MeasureBlit(bool superResolution, std::vector<std::uint32_t>& pixels);

  Opener open_;
  bool ready_ = false;
  post_chain::RtxConfig config_;
  bool prepared_ = false;
  platform::GpuFormat outputFormat_ = platform::GpuFormat::kRgba8;
  platform::GpuDevice* device_ = nullptr;
  std::unique_ptr<platform::VideoProcessorDevice> video_;
  std::unique_ptr<platform::GpuFence> fence_;
  std::uint64_t fenceValue_ = 0;
  std::unique_ptr<platform::GpuResource> input_;   // per size: on the renderer's device
  std::unique_ptr<platform::GpuResource> output_;  // per size: on the renderer's device
  std::uint64_t outputGeneration_ = 0;
};

}  // namespace orvane
