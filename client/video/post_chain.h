#pragma once

// The post chain: turns one decoded picture (luma and chroma planes of a surface-pool slot) into
// the RGB picture the window shows. Each frame Plan decides the stages (the RTX Video bridge,
// conversion with optional debanding or deblocking, a compute scaler, a compute sharpener) and
// Render records them; the result stays in a working texture that the effect chain and frame
// generation read and overwrite, and the output pass draws it into the back buffer's letterbox.
// A frame planned again with the same picture and settings records no picture work. It also owns
// the root signature, descriptor heap and pipelines that frame generation shares.
//
// Main thread only. Its GPU work runs on the presenter's queue: the frame's list, and its own
// ring of lists (coefficient upload, the bridge's input copy) in submission order.
//
// Its descriptor heap's slots, and frame generation's, are the ranges of descriptor_slots.h.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <utility>

#include "client/video/descriptor_slots.h"
#include "client/video/post_chain_plan.h"
#include "client/video/rtx_video.h"
#include "client/video/tracked_texture.h"
#include "client/video/video_surface_pool.h"
#include "platform/gpu.h"

namespace orvane {

class Presenter;

class PostChain {
 public:
  using FrameParams = post_chain::FrameParams;
  using RtxConfig = post_chain::RtxConfig;

  static constexpr std::uint32_t kPoolSlots = slots::kPoolSlots;
  static constexpr std::uint32_t kHeapSize = slots::kHeapSize;
  static constexpr std::uint32_t kSlotConverted = slots::kConverted.first;
  static constexpr std::uint32_t kSlotConvertedNisTable = slots::kConvertedNisTable.first;
  static constexpr std::uint32_t kSlotNisScaler = slots::kConvertedNisTable.at(1);
  static constexpr std::uint32_t kSlotNisUsm = slots::kConvertedNisTable.at(2);
  static constexpr std::uint32_t kSlotRtxNisTable = slots::kRtxNisTable.first;
  static constexpr std::uint32_t kSlotScaled = slots::kScaled.first;
  static constexpr std::uint32_t kSlotScaledUav = slots::kScaledUav.first;
  static constexpr std::uint32_t kSlotSharpened = slots::kSharpened.first;
  static constexpr std::uint32_t kSlotSharpenedUav = slots::kSharpenedUav.first;
  static constexpr std::uint32_t kSlotRtxOutput = slots::kRtxOutput.first;
  static constexpr std::uint32_t kSlotOverlay = slots::kOverlay.first;
  // The Lanczos-3 columns pass reads the rows texture and the source: {rows, converted} and
  // {rows, RTX output}, and writes the rows through the UAV.
  static constexpr std::uint32_t kSlotLanczosConverted = slots::kLanczosConverted.first;
  static constexpr std::uint32_t kSlotLanczosRtx = slots::kLanczosRtx.first;
  static constexpr std::uint32_t kSlotLanczosRowsUav = slots::kLanczosRowsUav.first;
  static constexpr std::uint32_t kOwnLists = 6;

  // One plane of a decoded picture: its own texture (plane 0), or a plane of a two-plane texture.
  struct PlaneRef {
    platform::GpuResource* texture = nullptr;
    std::uint32_t plane = 0;
  };
  // The surface pool as the post chain reads it: per slot the luma plane (R8, or R16 with the ten
  // bits high) and the interleaved chroma plane at half size (RG8 or RG16). The pool's textures
  // are read in whatever state the pool keeps them (it leaves them readable by every stage).
  // Build it under the pool's surface lock; the post chain rewrites its descriptors only when the
  // generation changed.
  struct PoolView {
    std::uint64_t generation = 0;
    std::uint32_t width = 0, height = 0;
    bool tenBit = false;
    struct Slot {
      PlaneRef luma, chroma;
    };
    std::array<Slot, kPoolSlots> slots;
  };
  // What the post chain reads of a decoded picture.
  struct Frame {
    std::uint32_t slot = 0;
    std::uint64_t sequence = 0;
    std::uint32_t width = 0, height = 0;
    post_chain::FrameColour colour;
  };

  // `openVideoProcessor` finds the RTX Video bridge's video processor; by default the system's.
  explicit PostChain(RtxVideo::Opener openVideoProcessor = platform::OpenVideoProcessorDevice);
  ~PostChain();
  // The surface pool as the post chain reads it (under the pool's surface lock), and a decoded
  // picture's record.
  static PoolView ViewOf(VideoSurfacePool& pool);
  static Frame FrameOf(const DecodedFrame& frame);

  PostChain(const PostChain&) = delete;
  PostChain& operator=(const PostChain&) = delete;

  // Pipelines, heaps, the own list ring, the NIS coefficients and the RTX Video bridge on the
  // presenter's device, whose adapter `adapter` is (by default the device's own description).
  // False (with the log line) when the chain cannot run at all.
  bool Create(Presenter& presenter);
  bool Create(Presenter& presenter, const platform::GpuAdapterDesc& adapter);
  void Release();

  static std::string_view UpscalerName(std::uint32_t mode) { return post_chain::UpscalerName(mode); }

  // Decides this frame's stages and runs the RTX Video stage.
  void Plan(const PoolView& pool, const Frame& frame, const FrameParams& params);
  // Records the planned passes into `list` (the presenter's frame list, with the back buffer bound).
  // toBackBuffer: the output pass runs here too (nothing else reads the picture this frame).
  void Render(platform::GpuCommandList* list, const PoolView& pool, const Frame& frame, bool toBackBuffer);

  bool WorkingTextureInfo(std::uint32_t& width, std::uint32_t& height, platform::GpuFormat& format) const;
  // Whole-texture copies out of and into the working texture (the destination / source in
  // COPY_DEST / COPY_SOURCE); nothing without a working texture.
  void CopyWorkingTo(platform::GpuCommandList* list, platform::GpuResource& destination);
  void CopyIntoWorking(platform::GpuCommandList* list, platform::GpuResource& source);

  // The output pass into the current back buffer's letterbox from the texture at `srvSlot`.
  void DrawOutput(platform::GpuCommandList* list, std::uint32_t srvSlot);
  void OutputWorking(platform::GpuCommandList* list);
  void OutputFrom(platform::GpuCommandList* list, std::uint32_t srvSlot);
  // With HDR10 output the overlay draws into a texture of its own, composed in the PQ space.
  void BeginOverlayTarget(platform::GpuCommandList* list);
  void ComposeOverlay(platform::GpuCommandList* list, float sdrWhiteNits);
  // The texture BeginOverlayTarget cleared and bound (render-target state); null before or when it
  // could not be made.
  platform::GpuResource* overlayTarget() const { return overlay_.resource; }

  // Shared with frame generation.
  Presenter* presenter() const { return presenter_; }
  platform::GpuDevice* device() const { return device_; }
  platform::GpuRootSignature* rootSignature() const { return root_.get(); }
  platform::GpuDescriptorHeap* heap() const { return heap_.get(); }
  void BindRoot(platform::GpuCommandList* list);
  platform::GpuDescriptor CpuHandle(std::uint32_t slot) const { return {heap_.get(), slot}; }
  platform::GpuDescriptor GpuHandle(std::uint32_t slot) const { return {heap_.get(), slot}; }

  // The next plan renders afresh even for the same picture and settings (the output changed).
  void ForgetLastResult() { keyValid_ = false; }

  // The current frame's plan and what Render left.
  const post_chain::Plan& plan() const { return plan_; }
  bool needsRender() const { return needsRender_; }
  bool hasWorkingTexture() const { return working_ != nullptr && working_->resource != nullptr; }
  std::int32_t outputSlot() const { return outputSlot_; }
  bool nisAvailable() const { return nisScaler_.resource != nullptr && nisUsm_.resource != nullptr; }
  bool rtxAvailable() const { return rtx_.ready() && !rtxFailed_; }
  RtxVideo& rtx() { return rtx_; }

 private:
  bool CreateRootSignature();
  bool CreateComputePipelines();
  platform::GpuPipeline* GraphicsPso(std::uint32_t kind, platform::GpuFormat format);
  bool UploadNisCoefficients();
  // created: set when the texture was made anew.
  bool EnsureTexture(TrackedTexture& texture, std::uint32_t width, std::uint32_t height, platform::GpuFormat format,
                     platform::GpuResourceFlags flags, int srvSlot, int uavSlot, int rtvSlot, bool* created = nullptr);
  platform::GpuCommandList* BeginOwnList();
  void SubmitOwnList();
  void BindPoolSlots(const PoolView& pool);
  bool PlanRtx(const PoolView& pool, const Frame& frame);
  bool ScalePass(platform::GpuCommandList* list, std::uint32_t sourceSlot, std::uint32_t nisTable);
  bool SharpenPass(platform::GpuCommandList* list, const TrackedTexture& source, std::uint32_t sourceSlot);
  void Dispatch(platform::GpuCommandList* list, const post_chain::ComputePass& pass, std::uint32_t srvTable,
                std::uint32_t uavSlot);
  void DrawTriangle(platform::GpuCommandList* list, std::uint32_t kind, platform::GpuFormat format,
                    const post_chain::PixelParams& params, std::uint32_t srvTable);
  void SetWindowViewport(platform::GpuCommandList* list);
  platform::GpuFormat BackBufferFormat() const;

  Presenter* presenter_ = nullptr;
  platform::GpuDevice* device_ = nullptr;
  std::unique_ptr<platform::GpuRootSignature> root_;
  std::unique_ptr<platform::GpuDescriptorHeap> heap_;
  std::unique_ptr<platform::GpuDescriptorHeap> rtvHeap_;
  // EASU, RCAS, CAS, Lanczos-3, NIS SDR, NIS PQ, Lanczos-3 rows
  std::array<std::unique_ptr<platform::GpuPipeline>, 7> compute_;
  std::map<std::pair<std::uint32_t, platform::GpuFormat>, std::unique_ptr<platform::GpuPipeline>> graphics_;

  std::array<std::unique_ptr<platform::GpuCommandAllocator>, kOwnLists> allocators_;
  std::array<std::uint64_t, kOwnLists> allocatorValues_{};
  std::unique_ptr<platform::GpuCommandList> ownList_;
  std::unique_ptr<platform::GpuFence> ownFence_;
  std::uint64_t nextOwnValue_ = 1;
  std::uint32_t ringIndex_ = 0;

  RtxVideo rtx_;
  RtxConfig lastRtxConfig_;
  bool rtxFailed_ = false;
  std::uint64_t rtxWrapped_ = 0;  // the bridge's output generation last wrapped

  TrackedTexture converted_, scaled_, sharpened_, overlay_, nisScaler_, nisUsm_, rtxOutput_, lanczosRows_;
  std::uint64_t poolGeneration_ = 0;
  bool poolBound_ = false;

  post_chain::Plan plan_;
  bool needsRender_ = false;
  TrackedTexture* working_ = nullptr;
  std::int32_t outputSlot_ = -1;
  std::uint32_t frameCounter_ = 0;
  post_chain::ReuseKey key_;
  bool keyValid_ = false;
};

}  // namespace orvane
