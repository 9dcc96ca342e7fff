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
// Descriptor heap slots written here (frame generation uses 32..141):
//   2k, 2k + 1   luma and chroma planes of pool slot k (k = 0..3)
//   8, 9         converted texture             10, 11  NIS scaler and USM coefficients
//   12           RTX output                    13, 14  NIS scaler and USM coefficients
//   15, 16       scaled texture SRV, UAV       17, 18  sharpened texture SRV, UAV
//   19           RTX output                    20      overlay texture
// so the six-SRV table at 9 is {converted, scaler, USM} and at 12 {RTX output, scaler, USM}.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <utility>

#include "client/video/post_chain_plan.h"
#include "client/video/rtx_video.h"
#include "client/video/video_surface_pool.h"
#include "platform/gpu.h"

namespace orvane {

class Presenter;

// One texture of the post chain with the state it was last put in.
struct GpuTexture {
  platform::GpuResource* resource = nullptr;  // owned below, or someone else's (the bridge's output)
  std::unique_ptr<platform::GpuResource> owned;
  std::uint32_t state = platform::kGpuStateCommon;
  std::uint32_t width = 0, height = 0;
  platform::GpuFormat format = platform::GpuFormat::kUnknown;
  void Reset() { *this = GpuTexture{}; }
};

class PostChain {
 public:
  using FrameParams = post_chain::FrameParams;
  using RtxConfig = post_chain::RtxConfig;

  static constexpr std::uint32_t kPoolSlots = 4;
  static constexpr std::uint32_t kHeapSize = 208;
  static constexpr std::uint32_t kSlotConverted = 8;
  static constexpr std::uint32_t kSlotConvertedNisTable = 9;
  static constexpr std::uint32_t kSlotNisScaler = 10;
  static constexpr std::uint32_t kSlotNisUsm = 11;
  static constexpr std::uint32_t kSlotRtxNisTable = 12;
  static constexpr std::uint32_t kSlotScaled = 15;
  static constexpr std::uint32_t kSlotScaledUav = 16;
  static constexpr std::uint32_t kSlotSharpened = 17;
  static constexpr std::uint32_t kSlotSharpenedUav = 18;
  static constexpr std::uint32_t kSlotRtxOutput = 19;
  static constexpr std::uint32_t kSlotOverlay = 20;
  // The Lanczos-3 columns pass reads the rows texture and the source: {rows, converted} and
  // {rows, RTX output}, and writes the rows through the UAV.
  static constexpr std::uint32_t kSlotLanczosConverted = 21;
  static constexpr std::uint32_t kSlotLanczosRtx = 23;
  static constexpr std::uint32_t kSlotLanczosRowsUav = 25;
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
  bool EnsureTexture(GpuTexture& texture, std::uint32_t width, std::uint32_t height, platform::GpuFormat format,
                     std::uint32_t flags, int srvSlot, int uavSlot, int rtvSlot, bool* created = nullptr);
  void Transition(platform::GpuCommandList* list, GpuTexture& texture, std::uint32_t state);
  platform::GpuCommandList* BeginOwnList();
  void SubmitOwnList();
  void BindPoolSlots(const PoolView& pool);
  bool PlanRtx(const PoolView& pool, const Frame& frame);
  bool ScalePass(platform::GpuCommandList* list, std::uint32_t sourceSlot, std::uint32_t nisTable);
  bool SharpenPass(platform::GpuCommandList* list, const GpuTexture& source, std::uint32_t sourceSlot);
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

  GpuTexture converted_, scaled_, sharpened_, overlay_, nisScaler_, nisUsm_, rtxOutput_, lanczosRows_;
  std::uint64_t poolGeneration_ = 0;
  bool poolBound_ = false;

  post_chain::Plan plan_;
  bool needsRender_ = false;
  GpuTexture* working_ = nullptr;
  std::int32_t outputSlot_ = -1;
  std::uint32_t frameCounter_ = 0;
  post_chain::ReuseKey key_;
  bool keyValid_ = false;
};

}  // namespace orvane
