#pragma once

// Frame generation: pictures between (or after) two decoded pictures, so the client can show more
// frames than the stream delivers. Each new picture's processed result (the post chain's working
// texture) is kept with a five-level luma pyramid of the decoded luma; the motion between the
// previous and the current picture comes from a coarse-to-fine search of its own or from the
// decoder's hardware optical flow, with a scene-cut test and a mask of static pixels. On request
// it draws the picture at phase t between the two or beyond the current one, and it measures its
// own quality against a real picture for the quality bench.
//
// Main thread only; all GPU work is recorded on the frame's command list under the post chain's
// root signature, in its descriptor heap (slots 32..141 are this module's).

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "client/shaders/frame_gen_programs.h"
#include "client/video/gpu_mark.h"
#include "client/video/post_chain.h"
#include "client/video/video_surface_pool.h"
#include "platform/gpu.h"

namespace orvane {

class FrameGen {
 public:
  static constexpr std::uint32_t kLevels = slots::kFlowLevels;
  static constexpr std::uint32_t kQualityTiles = 576;  // 32 x 18, row-major
  static constexpr std::uint32_t kOutputSlot = 103;

  FrameGen() = default;
  ~FrameGen() { Release(); }
  FrameGen(const FrameGen&) = delete;
  FrameGen& operator=(const FrameGen&) = delete;

  // The pipelines and fixed buffers on the post chain's device; false (logged) when frame
  // generation cannot run.
  bool Create(PostChain& chain);
  // After the post chain (and the effects) rendered a newly decoded picture, while the working
  // texture holds it.
  void PushFrame(platform::GpuCommandList* list, VideoSurfacePool& pool, const DecodedFrame& frame, bool sceneCutDetect,
                 bool useHardwareFlow);
  // Writes the generated picture at phase t (between the pair, or after the current picture);
  // nothing without a valid pair. With a hardware flow pending, the caller's queue must first wait
  // on the pool's decode fence for hwFlowFenceValue().
  void Generate(platform::GpuCommandList* list, float t, bool extrapolate);
  // The shader-resource slot of the generated picture, for PostChain::OutputFrom.
  std::uint32_t OutputDescriptor() const { return kOutputSlot; }

  // The quality bench: keep the working texture as the true picture, compare the generated one
  // with it per tile, and read the 576 mean squared errors (full white = 1) of the last evaluation.
  void CaptureTruth(platform::GpuCommandList* list);
  void EvaluateQuality(platform::GpuCommandList* list);
  bool ReadQuality(std::span<float, kQualityTiles> destination);

  void Release();
  // Forgets the stored pictures (frame generation switched off or on, a stream ended): the next
  // push starts a new pair and the static mask starts over.
  void ResetPair() {
    hasPrevious_ = pairValid_ = false;
    needsReset_ = true;
  }

  bool pairValid() const { return pairValid_; }
  bool hwFlowPending() const { return hwFlowPending_; }
  bool hwFlowUsed() const { return hwFlowUsed_; }
  std::uint64_t hwFlowFenceValue() const { return hwFlowFenceValue_; }

 private:
  bool EnsureTexture(TrackedTexture& texture, std::uint32_t width, std::uint32_t height, platform::GpuFormat format,
                     bool uav);
  bool Allocate(std::uint32_t decodedWidth, std::uint32_t decodedHeight, std::uint32_t pictureWidth,
                std::uint32_t pictureHeight, platform::GpuFormat pictureFormat);
  void WritePyramidViews();
  void WritePictureViews();
  void SceneBufferTo(platform::GpuCommandList* list, platform::GpuState state);
  void Copy(platform::GpuCommandList* list, TrackedTexture& destination, TrackedTexture& source);
  void Run(platform::GpuCommandList* list, FrameGenProgram program, const std::array<std::uint32_t, 8>& constants,
           std::uint32_t table, std::uint32_t uav, std::uint32_t groupsX, std::uint32_t groupsY);
  void ShaderFlow(platform::GpuCommandList* list, bool forward);
  void Refine(platform::GpuCommandList* list, bool forward);
  void DetectSceneCut(platform::GpuCommandList* list);
  void HardwareFlow(platform::GpuCommandList* list);
  void Mark(GpuMark mark, platform::GpuCommandList* list);

  PostChain* chain_ = nullptr;
  platform::GpuDevice* device_ = nullptr;
  std::array<std::unique_ptr<platform::GpuPipeline>, kFrameGenProgramCount> pipelines_;

  std::array<TrackedTexture, kLevels> lumaA_, lumaB_, flow_;
  TrackedTexture forward_, backward_, middle_;
  TrackedTexture previous_, current_, generated_, static_;
  TrackedTexture top_;  // stands in for the flow above the top level
  std::unique_ptr<platform::GpuResource> scene_;
  platform::GpuState sceneState_ = platform::kGpuStateCommon;

  TrackedTexture reference_;
  std::unique_ptr<platform::GpuResource> evaluation_, readback_;
  bool resultPending_ = false;

  std::uint32_t decodedWidth_ = 0, decodedHeight_ = 0;
  VideoSurfacePool* pool_ = nullptr;
  std::uint64_t lumaGeneration_ = 0, hwGeneration_ = 0;
  bool lumaViewsValid_ = false, hwViewsValid_ = false;
  std::uint64_t sequence_ = 0;

  bool hasPrevious_ = false;
  bool pairValid_ = false;
  bool needsReset_ = true;
  bool sceneCutDetect_ = false;
  bool hwFlowPending_ = false;
  bool hwFlowUsed_ = false;
  std::uint32_t hwFlowSlot_ = 0;
  std::uint64_t hwFlowFenceValue_ = 0;
};

}  // namespace orvane
