/*
 * Records the GPU work of frame generation on the post chain's command list, using its root
 * signature and descriptor heap. PushFrame moves the old picture into previous_ and its pyramid
 * into lumaA_, stores the new one in current_, builds lumaB_ from the pool slot's luma and updates
 * the static mask. It then either computes forward and backward flow with the coarse-to-fine
 * shader search, or leaves the decoder's flow pending for Generate, which draws generated_ by
 * interpolation or extrapolation. Allocate recreates textures when sizes change and rewrites their
 * fixed descriptor slots. CaptureTruth, EvaluateQuality and ReadQuality must run in that order to
 * yield per-tile errors.
 */
#include "client/video/frame_gen.h"

#include <spdlog/spdlog.h>

#include <cstring>
#include <mutex>

#include "client/video/presenter.h"
#include "client/video/scaler_constants.h"

namespace orvane {

using namespace platform;

namespace {

// The state every texture returns to after being written or copied, so any later pass can sample
// it without knowing who touched it last.
constexpr GpuState kReadable = kGpuStateAllShaderResource;
// Root parameter indices of the post chain's signature: eight 32-bit constants, then the SRV
// table, then the UAV table, as Run binds them.
constexpr std::uint32_t kRootConstants = 0, kRootSrvTable = 1, kRootUavTable = 2;

// Descriptor slots: the first of each range of descriptor_slots.h (per level or per pool slot: + index).
constexpr std::uint32_t kSrvLumaA = slots::kSrvLumaA.first;              // + level
constexpr std::uint32_t kSrvLumaB = slots::kSrvLumaB.first;              // + level
constexpr std::uint32_t kUavLumaB = slots::kUavLumaB.first;              // + level
constexpr std::uint32_t kSrvFlow = slots::kSrvFlow.first;                // + level
constexpr std::uint32_t kUavFlow = slots::kUavFlow.first;                // + level
// Each level owns three consecutive SRV slots (first luma, second luma, coarser flow), so level
// k's search table starts at base + 3k.
constexpr std::uint32_t kSearchForward = slots::kSearchForward.first;    // + 3 level
constexpr std::uint32_t kSearchBackward = slots::kSearchBackward.first;  // + 3 level
constexpr std::uint32_t kRefineForward = slots::kRefineForward.first;
constexpr std::uint32_t kRefineBackward = slots::kRefineBackward.first;
constexpr std::uint32_t kUavForward = slots::kUavForward.first, kUavBackward = slots::kUavBackward.first;
constexpr std::uint32_t kSceneTable = slots::kSceneTable.first;
constexpr std::uint32_t kUavScene = slots::kUavScene.first;
constexpr std::uint32_t kExtrapolateTable = slots::kExtrapolateTable.first;
constexpr std::uint32_t kUavGenerated = slots::kUavGenerated.first, kSrvGenerated = slots::kSrvGenerated.first;
// Each pool slot owns four consecutive slots: forward flow, forward cost, backward flow, backward
// cost.
constexpr std::uint32_t kHardwareFlow = slots::kHardwareFlow.first;  // + 4 pool slot
constexpr std::uint32_t kQualityTable = slots::kQualityTable.first;
constexpr std::uint32_t kUavEvaluation = slots::kUavEvaluation.first;
constexpr std::uint32_t kMiddleTable = slots::kMiddleTable.first;
constexpr std::uint32_t kUavMiddle = slots::kUavMiddle.first;
constexpr std::uint32_t kPictureTable = slots::kPictureTable.first;
constexpr std::uint32_t kUavStatic = slots::kUavStatic.first;
// Each pool slot owns two consecutive slots: its luma plane, then the static mask.
constexpr std::uint32_t kLumaBaseTable = slots::kLumaBaseTable.first;  // + 2 pool slot

// Raw buffers are viewed as 4-byte words: 256 / 4 = 64 and 4096 / 4 = 1024.
constexpr std::uint32_t kSceneBytes = 256, kSceneWords = 64;
constexpr std::uint32_t kEvaluationBytes = 4096, kEvaluationWords = 1024;
constexpr float kSearchLambda = 0.004f;
constexpr float kHardwareCostScale = 0.008f;
constexpr float kConfidenceLow = 0.03f, kConfidenceHigh = 0.1f;

// Rounds up, so an odd size keeps its last pixel: Half(135) = 68, and Half(1) = 1.
std::uint32_t Half(std::uint32_t v) { return (v + 1) / 2; }
// Thread groups of 8x8 covering a dimension, rounded up: Groups8(960) = 120, Groups8(135) = 17.
std::uint32_t Groups8(std::uint32_t v) { return (v + 7) / 8; }

// Packs the eight root constants of the luma and flow programs; floats travel as their bit
// patterns because the root constants are all uint32.
std::array<std::uint32_t, 8> FlowConstants(std::uint32_t width, std::uint32_t height, std::uint32_t srcWidth,
                                           std::uint32_t srcHeight, std::uint32_t isTop, float lambda,
                                           std::uint32_t cutEnabled, float costScale) {
  return {width, height, srcWidth, srcHeight, isTop, FloatBits(lambda), cutEnabled, FloatBits(costScale)};
}

// Packs the eight root constants of the picture programs, in the same bit-pattern form as
// FlowConstants.
std::array<std::uint32_t, 8> PictureConstants(std::uint32_t width, std::uint32_t height, float invFlowWidth,
                                              float invFlowHeight, float t, float confLo, float confHi,
                                              std::uint32_t reset) {
  return {width,
          height,
          FloatBits(invFlowWidth),
          FloatBits(invFlowHeight),
          FloatBits(t),
          FloatBits(confLo),
          FloatBits(confHi),
          reset};
}

}  // namespace

// Keeps the chain and its device for every later call. A failure at any step returns false,
// leaving the pipelines created so far in place until Release.
bool FrameGen::Create(PostChain& chain) {
  chain_ = &chain;
  device_ = chain.device();
  if (device_ == nullptr || chain.rootSignature() == nullptr || chain.heap() == nullptr) return false;
  // One pipeline per FrameGenProgram value, indexed by the enum so Run can pick it directly.
  for (int i = 0; i < kFrameGenProgramCount; ++i) {
    if (GpuFailed(device_->CreateComputePipeline(*chain.rootSignature(),
                                                 FrameGenProgramOf(static_cast<FrameGenProgram>(i)).spirv,
                                                 pipelines_[static_cast<std::size_t>(i)]))) {
      spdlog::error("FrameGen: compute pipeline creation failed");
      return false;
    }
  }
  if (GpuFailed(device_->CreateBuffer(GpuHeapType::kDefault, kSceneBytes, kGpuAllowUnorderedAccess, kGpuStateCommon,
                                      scene_))) {
    return false;
  }
  // A 1x1 texture that the top pyramid level's search reads as its coarser flow, since no level
  // sits above it.
  if (!EnsureTexture(top_, 1, 1, GpuFormat::kRgba16f, false)) return false;
  // The buffer was created in the common state; SceneBufferTo relies on this to choose its first
  // transition.
  sceneState_ = kGpuStateCommon;
  // A raw (untyped) view over all 64 words of the scene buffer; the scene-cut pass writes it and
  // both generation tables read it in their fifth slot.
  const GpuViewDesc raw{GpuFormat::kUnknown, 0, 0, kSceneWords};
  device_->CreateUnorderedAccessView(scene_.get(), &raw, chain.CpuHandle(kUavScene));
  device_->CreateShaderResourceView(scene_.get(), &raw, chain.CpuHandle(kExtrapolateTable + 4));
  device_->CreateShaderResourceView(scene_.get(), &raw, chain.CpuHandle(kPictureTable + 4));
  return true;
}

// Always drops the old texture first, so the caller must be sure the GPU is done with it. Zero
// sizes are clamped to 1 so creation never gets an empty extent.
bool FrameGen::EnsureTexture(TrackedTexture& texture, std::uint32_t width, std::uint32_t height, GpuFormat format,
                             bool uav) {
  texture.Reset();
  width = std::max(width, 1u);
  height = std::max(height, 1u);
  if (GpuFailed(texture.Create(*device_, {width, height, format, uav ? kGpuAllowUnorderedAccess : kGpuResourceNone},
                               kGpuStateCommon))) {
    spdlog::error("FrameGen: could not create {}x{} texture", width, height);
    return false;
  }
  return true;
}

// Two independent groups: the pyramid and flow textures follow the decoded size, the picture
// textures follow the working texture's size and format. Returns early when both already match.
bool FrameGen::Allocate(std::uint32_t decodedWidth, std::uint32_t decodedHeight, std::uint32_t pictureWidth,
                        std::uint32_t pictureHeight, GpuFormat pictureFormat) {
  const bool pyramidOk =
      lumaB_[0].resource != nullptr && decodedWidth == decodedWidth_ && decodedHeight == decodedHeight_;
  const bool picturesOk = current_.resource != nullptr && current_.width == pictureWidth &&
                          current_.height == pictureHeight && current_.format == pictureFormat;
  if (pyramidOk && picturesOk) return true;
  // The GPU may still read what is about to be replaced; nothing exists on the very first call.
  if (lumaB_[0].resource != nullptr || current_.resource != nullptr) chain_->presenter()->WaitForGpu();
  // New textures hold nothing usable, so the pair is dropped and the static mask restarts on the
  // next push.
  hasPrevious_ = false;
  pairValid_ = false;
  needsReset_ = true;

  if (!pyramidOk) {
    decodedWidth_ = decodedWidth;
    decodedHeight_ = decodedHeight;
    // Level 0 is half the decoded size and each level halves again: 1920x1080 gives 960x540,
    // 480x270, 240x135, 120x68, and so on.
    std::uint32_t w = Half(decodedWidth), h = Half(decodedHeight);
    for (std::uint32_t k = 0; k < kLevels; ++k) {
      if (!EnsureTexture(lumaA_[k], w, h, GpuFormat::kRg16f, false) ||
          !EnsureTexture(lumaB_[k], w, h, GpuFormat::kRg16f, true) ||
          !EnsureTexture(flow_[k], w, h, GpuFormat::kRgba16f, true)) {
        // Clearing lumaB_[0] makes pyramidOk false on the next call, so a partial allocation is
        // retried in full.
        lumaB_[0].Reset();
        return false;
      }
      w = Half(w);
      h = Half(h);
    }
    for (TrackedTexture* t : {&forward_, &backward_, &middle_}) {
      // The refined flows and the middle flow live at level 0's size, not at picture size.
      if (!EnsureTexture(*t, lumaB_[0].width, lumaB_[0].height, GpuFormat::kRgba16f, true)) {
        lumaB_[0].Reset();
        return false;
      }
    }
    WritePyramidViews();
  }
  if (!picturesOk) {
    if (!EnsureTexture(previous_, pictureWidth, pictureHeight, pictureFormat, false) ||
        !EnsureTexture(current_, pictureWidth, pictureHeight, pictureFormat, false) ||
        !EnsureTexture(generated_, pictureWidth, pictureHeight, GpuFormat::kRgb10a2, true) ||
        !EnsureTexture(static_, pictureWidth, pictureHeight, GpuFormat::kR32f, true)) {
      // Clearing current_ makes picturesOk false on the next call, so a partial picture allocation
      // is retried.
      current_.Reset();
      return false;
    }
    WritePictureViews();
  }
  // PushFrame's luma table pairs each pool luma with a view of static_, which may have just been
  // recreated, so those views must be rewritten.
  lumaViewsValid_ = false;  // the static mask's views beside the pool's luma planes
  spdlog::info("Frame generation: flow {}x{} (5 levels), frames {}x{}", lumaB_[0].width, lumaB_[0].height, pictureWidth,
               pictureHeight);
  return true;
}

// Writes every descriptor that points at pyramid, flow or level-0 textures; it must run again
// whenever any of them is recreated.
void FrameGen::WritePyramidViews() {
  auto srv = [&](TrackedTexture& t, std::uint32_t slot) {
    device_->CreateShaderResourceView(t.resource, nullptr, chain_->CpuHandle(slot));
  };
  auto uav = [&](TrackedTexture& t, std::uint32_t slot) {
    device_->CreateUnorderedAccessView(t.resource, nullptr, chain_->CpuHandle(slot));
  };
  for (std::uint32_t k = 0; k < kLevels; ++k) {
    srv(lumaA_[k], kSrvLumaA + k);
    srv(lumaB_[k], kSrvLumaB + k);
    uav(lumaB_[k], kUavLumaB + k);
    srv(flow_[k], kSrvFlow + k);
    uav(flow_[k], kUavFlow + k);
    // The coarser flow that seeds level k's search: the next level up, or the 1x1 top_ at the last
    // level.
    TrackedTexture& coarser = k + 1 < kLevels ? flow_[k + 1] : top_;
    // The backward table swaps the two luma views, so the same FlowSearch program measures motion
    // in the opposite direction.
    srv(lumaA_[k], kSearchForward + 3 * k);
    srv(lumaB_[k], kSearchForward + 3 * k + 1);
    srv(coarser, kSearchForward + 3 * k + 2);
    srv(lumaB_[k], kSearchBackward + 3 * k);
    srv(lumaA_[k], kSearchBackward + 3 * k + 1);
    srv(coarser, kSearchBackward + 3 * k + 2);
  }
  srv(flow_[0], kRefineForward);
  srv(lumaA_[0], kRefineForward + 1);
  srv(flow_[0], kRefineBackward);
  srv(lumaB_[0], kRefineBackward + 1);
  uav(forward_, kUavForward);
  uav(backward_, kUavBackward);
  // The scene-cut test compares the two pyramids at level 3 and also reads the refined forward
  // flow.
  srv(lumaA_[3], kSceneTable);
  srv(lumaB_[3], kSceneTable + 1);
  srv(forward_, kSceneTable + 2);
  srv(forward_, kExtrapolateTable + 2);
  srv(backward_, kExtrapolateTable + 3);
  srv(lumaA_[0], kMiddleTable);
  srv(lumaB_[0], kMiddleTable + 1);
  srv(forward_, kMiddleTable + 2);
  srv(backward_, kMiddleTable + 3);
  uav(middle_, kUavMiddle);
  srv(middle_, kPictureTable + 2);
}

// Writes every descriptor that points at picture-sized textures; previous_ and current_ each
// appear in both generation tables.
void FrameGen::WritePictureViews() {
  for (auto [texture, slot] : {std::pair{&previous_, kExtrapolateTable}, std::pair{&current_, kExtrapolateTable + 1},
                               std::pair{&generated_, kSrvGenerated}, std::pair{&previous_, kPictureTable},
                               std::pair{&current_, kPictureTable + 1}, std::pair{&static_, kPictureTable + 3}}) {
    device_->CreateShaderResourceView(texture->resource, nullptr, chain_->CpuHandle(slot));
  }
  device_->CreateUnorderedAccessView(generated_.resource, nullptr, chain_->CpuHandle(kUavGenerated));
  device_->CreateUnorderedAccessView(static_.resource, nullptr, chain_->CpuHandle(kUavStatic));
}

// Moves the scene buffer into the requested state and records that state in sceneState_, since it
// is not a TrackedTexture.
void FrameGen::SceneBufferTo(GpuCommandList* list, GpuState state) {
  if (sceneState_ == state) {
    // Two scene tests in a row write the buffer twice.
    if (state == kGpuStateUnorderedAccess) list->ResourceBarrier(GpuBarrier::UnorderedAccess(scene_.get()));
    return;
  }
  // The barrier's before-state comes from sceneState_, so that field must match what the GPU last
  // saw.
  list->ResourceBarrier(GpuBarrier::Transition(scene_.get(), sceneState_, state));
  sceneState_ = state;
}

// Full-resource copy that leaves both textures readable afterwards, as the later passes expect.
void FrameGen::Copy(GpuCommandList* list, TrackedTexture& destination, TrackedTexture& source) {
  Transition(list, source, kGpuStateCopySource);
  Transition(list, destination, kGpuStateCopyDest);
  list->CopyResource(*destination.resource, *source.resource);
  Transition(list, source, kReadable);
  Transition(list, destination, kReadable);
}

// Binds one program's pipeline, its eight constants and its SRV and UAV tables by descriptor slot,
// then dispatches groupsX x groupsY groups.
void FrameGen::Run(GpuCommandList* list, FrameGenProgram program, const std::array<std::uint32_t, 8>& constants,
                   std::uint32_t table, std::uint32_t uav, std::uint32_t groupsX, std::uint32_t groupsY) {
  list->SetPipeline(*pipelines_[static_cast<std::size_t>(program)]);
  list->SetComputeRootConstants(kRootConstants, 8, constants.data(), 0);
  list->SetComputeRootDescriptorTable(kRootSrvTable, chain_->GpuHandle(table));
  list->SetComputeRootDescriptorTable(kRootUavTable, chain_->GpuHandle(uav));
  list->Dispatch(groupsX, groupsY, 1);
}

// Timing marks are skipped when the chain has no presenter.
void FrameGen::Mark(GpuMark mark, GpuCommandList* list) {
  if (chain_->presenter() != nullptr) chain_->presenter()->MarkTimestamp(mark, list);
}

// Must be called once per decoded picture, in decode order. The first call after a reset only
// stores the picture, and the next one forms the pair that Generate needs.
void FrameGen::PushFrame(GpuCommandList* list, VideoSurfacePool& pool, const DecodedFrame& frame, bool sceneCutDetect,
                         bool useHardwareFlow) {
  // A different pool means the cached luma and hardware-flow descriptors point at another pool's
  // surfaces.
  if (pool_ != &pool) lumaViewsValid_ = hwViewsValid_ = false;
  pool_ = &pool;
  const std::uint64_t previousSequence = sequence_;
  sequence_ = frame.sequence;
  // A hardware flow left pending from the previous picture is abandoned, because the pyramids it
  // would pair with are about to change.
  hwFlowPending_ = false;

  std::uint32_t width = 0, height = 0;
  GpuFormat format = GpuFormat::kUnknown;
  // A record naming a slot the pool does not have, or one without its luma plane, is no picture.
  // The producer may be re-creating the slots: look at them under its lock.
  bool slotOk = false, flowThere = false;
  // The slot index must fit both the pool and the chain's per-slot descriptor ranges before
  // pool.slot is read.
  if (frame.slot < VideoSurfacePool::kSlotCount && frame.slot < PostChain::kPoolSlots) {
    std::lock_guard<std::mutex> lock(pool.surfaceMutex());
    const VideoSurfacePool::Slot& slot = pool.slot(frame.slot);
    slotOk = slot.y != nullptr;
    // Hardware flow is usable only when both directions have both a flow and a cost surface.
    flowThere = slot.flow[0] && slot.cost[0] && slot.flow[1] && slot.cost[1];
  }
  // Any failure drops the pair and requests a mask reset, so a later good picture starts a fresh
  // pair.
  if (list == nullptr || chain_ == nullptr || device_ == nullptr || !slotOk || frame.width == 0 || frame.height == 0 ||
      !chain_->WorkingTextureInfo(width, height, format) ||
      !Allocate(frame.width, frame.height, width, height, format)) {
    hasPrevious_ = false;
    pairValid_ = false;
    needsReset_ = true;
    return;
  }
  sceneCutDetect_ = sceneCutDetect;
  // Rewritten when the pool re-creates its surfaces (a new generation) or after Allocate
  // invalidated them. Slots without luma get null views for both entries.
  if (!lumaViewsValid_ || pool.generation() != lumaGeneration_) {
    std::lock_guard<std::mutex> lock(pool.surfaceMutex());
    for (std::uint32_t k = 0; k < VideoSurfacePool::kSlotCount; ++k) {
      GpuResource* luma = pool.slot(k).y.get();
      device_->CreateShaderResourceView(luma, nullptr, chain_->CpuHandle(kLumaBaseTable + 2 * k));
      device_->CreateShaderResourceView(luma != nullptr ? static_.resource : nullptr, nullptr,
                                        chain_->CpuHandle(kLumaBaseTable + 2 * k + 1));
    }
    lumaGeneration_ = pool.generation();
    lumaViewsValid_ = true;
  }
  chain_->BindRoot(list);

  // The previous picture's pyramid is the current one's, copied rather than built again.
  if (hasPrevious_) {
    // The old lumaB_ becomes lumaA_ and current_ becomes previous_ before either is overwritten.
    // Swapping this order would overwrite the previous picture before it is saved.
    for (std::uint32_t k = 0; k < kLevels; ++k) Copy(list, lumaA_[k], lumaB_[k]);
    Copy(list, previous_, current_);
  }
  Transition(list, current_, kGpuStateCopyDest);
  chain_->CopyWorkingTo(list, *current_.resource);
  Transition(list, current_, kReadable);
  Transition(list, previous_, kReadable);

  Transition(list, static_, kGpuStateUnorderedAccess);
  // Constant 1 (reset) when the mask must start over: after a reset request, or when no previous
  // picture exists to compare against.
  Run(list, FrameGenProgram::StaticMask,
      PictureConstants(static_.width, static_.height, 0, 0, 0, 0, 0, needsReset_ || !hasPrevious_ ? 1u : 0u),
      kPictureTable, kUavStatic, Groups8(static_.width), Groups8(static_.height));
  Transition(list, static_, kReadable);
  needsReset_ = false;

  Transition(list, lumaB_[0], kGpuStateUnorderedAccess);
  // Samples the pool slot's luma at decoded size into level 0 at half size, using that slot's
  // [luma, static mask] table.
  Run(list, FrameGenProgram::LumaBase,
      FlowConstants(lumaB_[0].width, lumaB_[0].height, frame.width, frame.height, 0, 0, 0, 0),
      kLumaBaseTable + 2 * frame.slot, kUavLumaB, Groups8(lumaB_[0].width), Groups8(lumaB_[0].height));
  // Each level is downsampled from the one below, which must first become readable.
  for (std::uint32_t k = 1; k < kLevels; ++k) {
    Transition(list, lumaB_[k - 1], kReadable);
    Transition(list, lumaB_[k], kGpuStateUnorderedAccess);
    Run(list, FrameGenProgram::LumaDown,
        FlowConstants(lumaB_[k].width, lumaB_[k].height, lumaB_[k - 1].width, lumaB_[k - 1].height, 0, 0, 0, 0),
        kSrvLumaB + (k - 1), kUavLumaB + k, Groups8(lumaB_[k].width), Groups8(lumaB_[k].height));
  }
  Transition(list, lumaB_[kLevels - 1], kReadable);

  if (hasPrevious_) {
    // Hardware flow is taken only when asked for, fenced by the decoder, for exactly the next
    // picture after the previous one, and with all four surfaces present. Otherwise the shader
    // flow runs now.
    if (useHardwareFlow && frame.flowFenceValue != 0 && frame.sequence == previousSequence + 1 && flowThere) {
      hwFlowPending_ = true;
      hwFlowUsed_ = true;
      hwFlowSlot_ = frame.slot;
      hwFlowFenceValue_ = frame.flowFenceValue;
    } else {
      ShaderFlow(list, true);
      ShaderFlow(list, false);
      DetectSceneCut(list);
      hwFlowUsed_ = false;
    }
  }
  // Only becomes true on the second consecutive successful push, since hasPrevious_ still
  // describes the state before this picture.
  pairValid_ = hasPrevious_;
  hasPrevious_ = true;
  Mark(GpuMark::kFlowDone, list);
}

// Searches from the coarsest level down to level 0, each level seeded by the one above, then
// refines level 0 into forward_ or backward_. The direction only selects the descriptor table.
void FrameGen::ShaderFlow(GpuCommandList* list, bool forward) {
  const std::uint32_t top = kLevels - 1;
  Transition(list, flow_[top], kGpuStateUnorderedAccess);
  // The top level gets source size 1x1 and isTop = 1, because its "coarser flow" is the 1x1 top_
  // texture.
  Run(list, FrameGenProgram::FlowSearch,
      FlowConstants(flow_[top].width, flow_[top].height, 1, 1, 1, kSearchLambda, 0, 0),
      (forward ? kSearchForward : kSearchBackward) + 3 * top, kUavFlow + top, Groups8(flow_[top].width),
      Groups8(flow_[top].height));
  // Runs k = top-1 down to 0; the post-decrement keeps the unsigned counter from wrapping below
  // zero.
  for (std::uint32_t k = top; k-- > 0;) {
    Transition(list, flow_[k + 1], kReadable);
    Transition(list, flow_[k], kGpuStateUnorderedAccess);
    Run(list, FrameGenProgram::FlowSearch,
        FlowConstants(flow_[k].width, flow_[k].height, flow_[k + 1].width, flow_[k + 1].height, 0, kSearchLambda, 0, 0),
        (forward ? kSearchForward : kSearchBackward) + 3 * k, kUavFlow + k, Groups8(flow_[k].width),
        Groups8(flow_[k].height));
  }
  Refine(list, forward);
}

// Reads flow_[0] with lumaA_[0] (forward) or lumaB_[0] (backward) and writes the full-level-0
// result into forward_ or backward_.
void FrameGen::Refine(GpuCommandList* list, bool forward) {
  TrackedTexture& target = forward ? forward_ : backward_;
  Transition(list, flow_[0], kReadable);
  Transition(list, target, kGpuStateUnorderedAccess);
  Run(list, FrameGenProgram::FlowRefine,
      FlowConstants(target.width, target.height, target.width, target.height, 0, 0, 0, 0),
      forward ? kRefineForward : kRefineBackward, forward ? kUavForward : kUavBackward, Groups8(target.width),
      Groups8(target.height));
  Transition(list, target, kReadable);
  // Puts flow_[0] back in unordered access for the next pass that writes it (the other direction's
  // search or hardware flow).
  Transition(list, flow_[0], kGpuStateUnorderedAccess);
}

// A single 1x1 group writes the scene buffer; the cut flag passes sceneCutDetect_ to the shader
// rather than skipping the pass.
void FrameGen::DetectSceneCut(GpuCommandList* list) {
  SceneBufferTo(list, kGpuStateUnorderedAccess);
  Run(list, FrameGenProgram::SceneCut, FlowConstants(1, 1, 1, 1, 0, 0, sceneCutDetect_ ? 1u : 0u, 0), kSceneTable,
      kUavScene, 1, 1);
}

// Runs inside Generate, after the caller's queue has waited on the decode fence, so the decoder's
// flow and cost surfaces are complete.
void FrameGen::HardwareFlow(GpuCommandList* list) {
  if (pool_ == nullptr) return;
  // Views are written only for slots whose flow and cost surfaces both exist; the others keep
  // whatever the slots held before.
  if (!hwViewsValid_ || pool_->generation() != hwGeneration_) {
    std::lock_guard<std::mutex> lock(pool_->surfaceMutex());
    for (std::uint32_t k = 0; k < VideoSurfacePool::kSlotCount; ++k) {
      VideoSurfacePool::Slot& slot = pool_->slot(k);
      for (std::uint32_t d = 0; d < 2; ++d) {
        if (!slot.flow[d] || !slot.cost[d]) continue;
        device_->CreateShaderResourceView(slot.flow[d].get(), nullptr,
                                          chain_->CpuHandle(kHardwareFlow + 4 * k + 2 * d));
        device_->CreateShaderResourceView(slot.cost[d].get(), nullptr,
                                          chain_->CpuHandle(kHardwareFlow + 4 * k + 2 * d + 1));
      }
    }
    hwGeneration_ = pool_->generation();
    hwViewsValid_ = true;
  }
  TrackedTexture& level0 = flow_[0];
  // Ratio of level-0 width to decoded width, for example 960 / 1920 = 0.5, passed in the lambda
  // field.
  const float lambda = float(level0.width) / float(decodedWidth_);
  for (bool forward : {true, false}) {
    Transition(list, level0, kGpuStateUnorderedAccess);
    Run(list, FrameGenProgram::HardwareFlow,
        FlowConstants(level0.width, level0.height, Half(decodedWidth_), Half(decodedHeight_), 0, lambda, 0,
                      kHardwareCostScale),
        kHardwareFlow + 4 * hwFlowSlot_ + (forward ? 0 : 2), kUavFlow, Groups8(level0.width), Groups8(level0.height));
    Refine(list, forward);
  }
  // The scene test runs after both refinements, so it sees this picture's forward_.
  DetectSceneCut(list);
}

// Returns without recording anything when no valid pair exists. t is passed unchanged to the
// shaders as the phase.
void FrameGen::Generate(GpuCommandList* list, float t, bool extrapolate) {
  if (!pairValid_ || list == nullptr || chain_ == nullptr) return;
  chain_->BindRoot(list);
  Mark(GpuMark::kGenerateStart, list);
  if (hwFlowPending_) {
    HardwareFlow(list);
    hwFlowPending_ = false;
  }
  // The scene buffer is written during PushFrame or HardwareFlow and must be readable before
  // either generation program samples it.
  SceneBufferTo(list, kReadable);
  // Reciprocals of the flow resolution, for example 1 / 960, since forward_ is at level-0 size
  // rather than picture size.
  const float invWidth = 1.0f / float(forward_.width), invHeight = 1.0f / float(forward_.height);
  std::uint32_t table = kExtrapolateTable;
  // Interpolation first builds middle_ from both flows at phase t and then reads it through the
  // picture table; extrapolation reads forward_ and backward_ directly through its own table.
  if (!extrapolate) {
    Transition(list, middle_, kGpuStateUnorderedAccess);
    Run(list, FrameGenProgram::MiddleFlow,
        PictureConstants(middle_.width, middle_.height, invWidth, invHeight, t, 0, 0, 0), kMiddleTable, kUavMiddle,
        Groups8(middle_.width), Groups8(middle_.height));
    Transition(list, middle_, kReadable);
    table = kPictureTable;
  }
  Transition(list, generated_, kGpuStateUnorderedAccess);
  Run(list, extrapolate ? FrameGenProgram::Extrapolate : FrameGenProgram::Interpolate,
      PictureConstants(generated_.width, generated_.height, invWidth, invHeight, t, kConfidenceLow, kConfidenceHigh, 0),
      table, kUavGenerated, Groups8(generated_.width), Groups8(generated_.height));
  Transition(list, generated_, kReadable);
  Mark(GpuMark::kGenerateEnd, list);
}

// Copies the current working texture into reference_, recreating reference_ (after a GPU wait if
// one existed) when the size or format changed.
void FrameGen::CaptureTruth(GpuCommandList* list) {
  std::uint32_t width = 0, height = 0;
  GpuFormat format = GpuFormat::kUnknown;
  if (list == nullptr || chain_ == nullptr || !chain_->WorkingTextureInfo(width, height, format)) return;
  if (reference_.resource == nullptr || reference_.width != width || reference_.height != height ||
      reference_.format != format) {
    if (reference_.resource != nullptr) chain_->presenter()->WaitForGpu();
    if (!EnsureTexture(reference_, width, height, format, false)) return;
    // The quality table holds the generated picture first and this reference second.
    device_->CreateShaderResourceView(reference_.resource, nullptr, chain_->CpuHandle(kQualityTable + 1));
  }
  Transition(list, reference_, kGpuStateCopyDest);
  chain_->CopyWorkingTo(list, *reference_.resource);
  Transition(list, reference_, kReadable);
}

// Compares only when reference_ matches generated_ in size. The two buffers are created lazily on
// first use and dropped together if either fails.
void FrameGen::EvaluateQuality(GpuCommandList* list) {
  if (list == nullptr || !pairValid_ || reference_.resource == nullptr || reference_.width != generated_.width ||
      reference_.height != generated_.height) {
    return;
  }
  if (evaluation_ == nullptr || readback_ == nullptr) {
    if (GpuFailed(device_->CreateBuffer(GpuHeapType::kDefault, kEvaluationBytes, kGpuAllowUnorderedAccess,
                                        kGpuStateUnorderedAccess, evaluation_)) ||
        GpuFailed(device_->CreateBuffer(GpuHeapType::kReadback, kEvaluationBytes, kGpuResourceNone, kGpuStateCopyDest,
                                        readback_))) {
      evaluation_.reset();
      readback_.reset();
      return;
    }
    const GpuViewDesc raw{GpuFormat::kUnknown, 0, 0, kEvaluationWords};
    device_->CreateUnorderedAccessView(evaluation_.get(), &raw, chain_->CpuHandle(kUavEvaluation));
  }
  chain_->BindRoot(list);
  // Rewritten on every call so the view always follows generated_, which Allocate may have
  // recreated.
  device_->CreateShaderResourceView(generated_.resource, nullptr, chain_->CpuHandle(kQualityTable));
  Transition(list, generated_, kReadable);
  Transition(list, reference_, kReadable);
  // 32x18 groups, one per tile, giving kQualityTiles = 576 results in the evaluation buffer.
  Run(list, FrameGenProgram::Quality, PictureConstants(generated_.width, generated_.height, 0, 0, 0, 0, 0, 0),
      kQualityTable, kUavEvaluation, 32, 18);
  // The copy needs the copy-source state; the buffer then returns to unordered access, the state
  // the next evaluation expects.
  list->ResourceBarrier(GpuBarrier::Transition(evaluation_.get(), kGpuStateUnorderedAccess, kGpuStateCopySource));
  list->CopyResource(*readback_, *evaluation_);
  list->ResourceBarrier(GpuBarrier::Transition(evaluation_.get(), kGpuStateCopySource, kGpuStateUnorderedAccess));
  resultPending_ = true;
}

// Returns false when no evaluation was recorded since the last read. Waiting for the GPU first
// ensures the readback copy has completed; 576 floats use 2304 of the buffer's 4096 bytes.
bool FrameGen::ReadQuality(std::span<float, kQualityTiles> destination) {
  if (!resultPending_ || readback_ == nullptr) return false;
  resultPending_ = false;
  if (chain_ != nullptr && chain_->presenter() != nullptr) chain_->presenter()->WaitForGpu();
  const void* mapped = readback_->Mapped();
  if (mapped == nullptr) return false;
  std::memcpy(destination.data(), mapped, destination.size_bytes());
  return true;
}

// Waits for the GPU before dropping anything it may still use, then returns every field to its
// initial state. Create must run again before this object does any more work.
void FrameGen::Release() {
  if (chain_ != nullptr && chain_->presenter() != nullptr && chain_->device() != nullptr) {
    chain_->presenter()->WaitForGpu();
  }
  for (auto& pipeline : pipelines_) pipeline.reset();
  for (std::uint32_t k = 0; k < kLevels; ++k) {
    lumaA_[k].Reset();
    lumaB_[k].Reset();
    flow_[k].Reset();
  }
  for (TrackedTexture* t :
       {&forward_, &backward_, &middle_, &previous_, &current_, &generated_, &static_, &top_, &reference_}) {
    t->Reset();
  }
  scene_.reset();
  evaluation_.reset();
  readback_.reset();
  sceneState_ = kGpuStateCommon;
  resultPending_ = false;
  hasPrevious_ = pairValid_ = hwFlowPending_ = hwFlowUsed_ = false;
  needsReset_ = true;
  lumaViewsValid_ = hwViewsValid_ = false;
  decodedWidth_ = decodedHeight_ = 0;
  pool_ = nullptr;
  chain_ = nullptr;
  device_ = nullptr;
}

}  // namespace orvane
