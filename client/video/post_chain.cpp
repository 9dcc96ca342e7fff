/*
 * Turns a decoded surface-pool slot into the picture on the window's back buffer. Plan works out
 * what the frame needs through PlanFrame. Unless the same frame was already rendered, it marks the
 * frame for rendering, and on the RTX path it also submits the RTX Video upscale on its own
 * command lists. Render then records onto the caller's list either one direct conversion draw, or
 * conversion (or the RTX output), scaling and sharpening into intermediate textures whose last
 * becomes the working texture. Callers may copy into or out of that texture before it is drawn
 * letterboxed, and an overlay texture is blended on top. Release tears everything down so Create
 * can run again.
 */
#include "client/video/post_chain.h"

#include <spdlog/spdlog.h>

#include <cstring>
#include <mutex>

#include "client/shaders/picture_programs.h"
#include "client/video/nis_coefficients.h"
#include "client/video/presenter.h"

namespace orvane {

using namespace platform;
using namespace post_chain;

namespace {

// Every intermediate texture rests in this state between passes, so any pass can read another's
// output without knowing what wrote it.
constexpr GpuState kReadable = kGpuStateAllShaderResource;
constexpr std::uint32_t kRtvConverted = 0;
constexpr std::uint32_t kRtvOverlay = 1;
// Root parameter indices, in the order CreateRootSignature lists the parameters.
constexpr std::uint32_t kRootConstants = 0;
constexpr std::uint32_t kRootSrvTable = 1;
constexpr std::uint32_t kRootUavTable = 2;
// Kinds 0 to 4 are built up front for both formats. Conversion draws use plan_.params.cleanup as
// the kind, the output pass uses 3 and the overlay uses 4.
constexpr std::uint32_t kGraphicsKinds = 5;
constexpr std::uint32_t kOverlayKind = 4;
constexpr std::uint32_t kOutputKind = 3;

// Dispatch indexes compute_ by the numeric value of pass.program, so the pipeline in position i
// serves the program whose value is i. This order has to follow the PictureProgram values.
constexpr PictureProgram kComputePrograms[7] = {PictureProgram::Easu,   PictureProgram::Rcas,
                                                PictureProgram::Cas,    PictureProgram::Lanczos3,
                                                PictureProgram::NisSdr, PictureProgram::NisPq,
                                                PictureProgram::Lanczos3Rows};

}  // namespace

PostChain::PostChain(RtxVideo::Opener openVideoProcessor) : rtx_(std::move(openVideoProcessor)) {}

PostChain::~PostChain() { Release(); }

// Holds the pool's surface mutex for the whole snapshot, so generation, size and slot textures all
// come from one state. Every plane reference uses plane index 0.
PostChain::PoolView PostChain::ViewOf(VideoSurfacePool& pool) {
  std::lock_guard<std::mutex> lock(pool.surfaceMutex());
  PoolView view;
  view.generation = pool.generation();
  view.width = pool.width();
  view.height = pool.height();
  view.tenBit = pool.tenBit();
  // Bounded by both counts, so any view slots beyond the pool's own slot count keep their
  // defaults.
  for (std::uint32_t k = 0; k < kPoolSlots && k < VideoSurfacePool::kSlotCount; ++k) {
    VideoSurfacePool::Slot& slot = pool.slot(k);
    view.slots[k] = {{slot.y.get(), 0}, {slot.uv.get(), 0}};
  }
  return view;
}

PostChain::Frame PostChain::FrameOf(const DecodedFrame& frame) {
  Frame f;
  f.slot = frame.slot;
  f.sequence = frame.sequence;
  f.width = frame.width;
  f.height = frame.height;
  f.colour = {frame.bitDepth, frame.fullRange, frame.matrix, frame.transfer, frame.primaries};
  return f;
}

bool PostChain::Create(Presenter& presenter) {
  if (presenter.device() == nullptr) return false;
  return Create(presenter, presenter.device()->Adapter());
}

bool PostChain::Create(Presenter& presenter, const GpuAdapterDesc& adapter) {
  presenter_ = &presenter;
  device_ = presenter.device();
  if (device_ == nullptr) return false;
  // Each failure returns false and keeps whatever was made so far; Release frees it.
  if (!CreateRootSignature()) {
    spdlog::error("PostChain: root signature creation failed");
    return false;
  }
  if (!CreateComputePipelines()) {
    spdlog::error("PostChain: compute pipeline creation failed");
    return false;
  }
  if (GpuFailed(device_->CreateDescriptorHeap(GpuDescriptorHeapType::kShaderResources, kHeapSize, heap_)) ||
      GpuFailed(device_->CreateDescriptorHeap(GpuDescriptorHeapType::kRenderTargets, 2, rtvHeap_))) {
    return false;
  }
  for (auto& allocator : allocators_) {
    if (GpuFailed(device_->CreateCommandAllocator(allocator))) return false;
  }
  if (GpuFailed(device_->CreateCommandList(ownList_)) || GpuFailed(device_->CreateFence(0, ownFence_))) return false;
  // Only these two formats are built now. Any other back-buffer format, such as one the swap chain
  // reports, is built by GraphicsPso on first draw.
  for (GpuFormat format : {GpuFormat::kRgba8, GpuFormat::kRgb10a2}) {
    for (std::uint32_t kind = 0; kind < kGraphicsKinds; ++kind) {
      if (GraphicsPso(kind, format) == nullptr) return false;
    }
  }
  if (!UploadNisCoefficients()) {
    spdlog::warn("PostChain: NIS coefficient upload failed - NIS falls back to FSR 1");
  }
  if (!rtx_.Init(*device_, adapter)) spdlog::info("PostChain: RTX Video unavailable - RTX VSR falls back to FSR 1");
  return true;
}

bool PostChain::CreateRootSignature() {
  GpuRootSignatureDesc desc;
  GpuRootParameter constants;
  constants.type = GpuRootParameterType::kConstants;
  // DrawTriangle pushes sizeof(PixelParams) / 4 of these constants, and Dispatch pushes
  // pass.constantCount of them.
  constants.constantCount = 32;
  GpuRootParameter srvs;
  srvs.type = GpuRootParameterType::kDescriptorTable;
  // Six descriptors from register 0. Each table handed to a pass is six consecutive heap slots
  // from the given index; for example, table 2 * k starts at slot k's luma view.
  srvs.ranges = {{GpuRangeType::kShaderResource, 6, 0, 0}};
  GpuRootParameter uav;
  uav.type = GpuRootParameterType::kDescriptorTable;
  uav.ranges = {{GpuRangeType::kUnorderedAccess, 1, 0, 0}};
  desc.parameters = {constants, srvs, uav};
  desc.samplers = {{GpuFilter::kLinear, 0}, {GpuFilter::kPoint, 1}};
  return !GpuFailed(device_->CreateRootSignature(desc, root_));
}

bool PostChain::CreateComputePipelines() {
  for (std::size_t i = 0; i < compute_.size(); ++i) {
    if (GpuFailed(device_->CreateComputePipeline(*root_, PictureProgramOf(kComputePrograms[i]).spirv, compute_[i]))) {
      return false;
    }
  }
  return true;
}

GpuPipeline* PostChain::GraphicsPso(std::uint32_t kind, GpuFormat format) {
  auto key = std::make_pair(kind, format);
  // Cached by kind and format: the first request builds the pipeline and later draws reuse it.
  if (auto it = graphics_.find(key); it != graphics_.end()) return it->second.get();
  PictureProgram pixel;
  // A kind with no pixel program, or a call before the root signature exists, gives null, and
  // DrawTriangle then skips the draw.
  if (!PixelProgramOfKind(kind, pixel) || root_ == nullptr) return nullptr;
  GpuGraphicsPipelineDesc desc;
  desc.rootSignature = root_.get();
  desc.vertexShader = PictureProgramOf(PictureProgram::FullScreenTriangle).spirv;
  desc.pixelShader = PictureProgramOf(pixel).spirv;
  desc.topology = GpuTopology::kTriangleList;
  desc.renderTargetCount = 1;
  desc.renderTargetFormats[0] = format;
  if (kind == kOverlayKind) {
    // Premultiplied alpha: the overlay program has already weighted its colour.
    GpuBlend& b = desc.blend[0];
    b.enable = true;
    b.src = b.srcAlpha = GpuBlendFactor::kOne;
    b.dest = b.destAlpha = GpuBlendFactor::kInvSrcAlpha;
    b.op = b.opAlpha = GpuBlendOp::kAdd;
  }
  std::unique_ptr<GpuPipeline> pso;
  if (GpuFailed(device_->CreateGraphicsPipeline(desc, pso))) {
    spdlog::error("PostChain: graphics PSO creation failed (format {})", static_cast<std::uint32_t>(format));
    return nullptr;
  }
  return (graphics_[key] = std::move(pso)).get();
}

bool PostChain::UploadNisCoefficients() {
  // Each table is 2 texels wide and kNisPhases tall in RGBA32F, so a row is 2 x 16 = 32 bytes,
  // which is what is copied per row below. The views are made only after the upload.
  if (!EnsureTexture(nisScaler_, 2, kNisPhases, GpuFormat::kRgba32f, kGpuResourceNone, -1, -1, -1) ||
      !EnsureTexture(nisUsm_, 2, kNisPhases, GpuFormat::kRgba32f, kGpuResourceNone, -1, -1, -1)) {
    nisScaler_.Reset();
    nisUsm_.Reset();
    return false;
  }
  GpuFootprint fp;
  const std::uint64_t size = GpuCopyableFootprints(nisScaler_.resource->Desc(), 0, 1, 0, &fp);
  // One upload buffer carries both tables, with the usm table starting at size rounded up to
  // kGpuPlacementAlignment: size 1000 with an alignment of 512 puts it at 1024 in a 2024-byte
  // buffer. Both textures share one description, so one footprint serves both.
  const std::uint64_t size512 = (size + kGpuPlacementAlignment - 1) / kGpuPlacementAlignment * kGpuPlacementAlignment;
  std::unique_ptr<GpuResource> upload;
  if (GpuFailed(device_->CreateBuffer(GpuHeapType::kUpload, size + size512, kGpuResourceNone, kGpuStateGenericRead,
                                      upload)) ||
      upload->Mapped() == nullptr) {
    nisScaler_.Reset();
    nisUsm_.Reset();
    return false;
  }
  auto* bytes = static_cast<std::uint8_t*>(upload->Mapped());
  const NisCoefficients& tables = NisCoefficientTables();
  for (int row = 0; row < kNisPhases; ++row) {
    std::memcpy(bytes + fp.offset + std::size_t(row) * fp.rowPitch, tables.scaler[row].data(), 32);
    std::memcpy(bytes + size512 + fp.offset + std::size_t(row) * fp.rowPitch, tables.usm[row].data(), 32);
  }
  GpuFootprint usmFp = fp;
  usmFp.offset += size512;

  GpuCommandList* list = BeginOwnList();
  Transition(list, nisScaler_, kGpuStateCopyDest);
  Transition(list, nisUsm_, kGpuStateCopyDest);
  list->CopyBufferToTexture(*nisScaler_.resource, 0, *upload, fp);
  list->CopyBufferToTexture(*nisUsm_.resource, 0, *upload, usmFp);
  Transition(list, nisScaler_, kReadable);
  Transition(list, nisUsm_, kReadable);
  SubmitOwnList();
  // The upload buffer is freed when this function returns, so the GPU must first finish both
  // copies.
  presenter_->WaitForGpu();
  // Each table is also written just after the RTX output's slot, so a NIS pass on the RTX path
  // finds its source and both tables in one table starting at kSlotRtxNisTable.
  for (std::uint32_t slot : {kSlotNisScaler, kSlotRtxNisTable + 1}) {
    device_->CreateShaderResourceView(nisScaler_.resource, nullptr, CpuHandle(slot));
  }
  for (std::uint32_t slot : {kSlotNisUsm, kSlotRtxNisTable + 2}) {
    device_->CreateShaderResourceView(nisUsm_.resource, nullptr, CpuHandle(slot));
  }
  return true;
}

bool PostChain::EnsureTexture(TrackedTexture& texture, std::uint32_t width, std::uint32_t height, GpuFormat format,
                              GpuResourceFlags flags, int srvSlot, int uavSlot, int rtvSlot, bool* created) {
  if (created != nullptr) *created = false;
  // Reused as is when size and format match; flags and view slots are not compared.
  if (texture.resource != nullptr && texture.width == width && texture.height == height && texture.format == format) {
    return true;
  }
  if (texture.resource != nullptr) {
    // Submitted work may still read the old texture, so the GPU is drained before it is freed.
    // working_ is dropped if it pointed here.
    presenter_->WaitForGpu();
    if (working_ == &texture) working_ = nullptr;
    texture.Reset();
  }
  if (GpuFailed(texture.Create(*device_, {width, height, format, flags}, kGpuStateCommon))) {
    spdlog::error("PostChain: could not create {}x{} texture", width, height);
    return false;
  }
  if (srvSlot >= 0) device_->CreateShaderResourceView(texture.resource, nullptr, CpuHandle(std::uint32_t(srvSlot)));
  if (uavSlot >= 0) device_->CreateUnorderedAccessView(texture.resource, nullptr, CpuHandle(std::uint32_t(uavSlot)));
  if (rtvSlot >= 0)
    device_->CreateRenderTargetView(texture.resource, nullptr, {rtvHeap_.get(), std::uint32_t(rtvSlot)});
  // New views invalidate the reuse key, so the next Plan renders again even for the same frame.
  keyValid_ = false;
  if (created != nullptr) *created = true;
  return true;
}

GpuCommandList* PostChain::BeginOwnList() {
  // Round robin over kOwnLists allocators. Before an allocator is reused, the call waits until the
  // fence reaches the value signalled after that allocator's last submission, so its commands have
  // finished.
  ringIndex_ = (ringIndex_ + 1) % kOwnLists;
  if (ownFence_->CompletedValue() < allocatorValues_[ringIndex_]) ownFence_->Wait(allocatorValues_[ringIndex_], 1000);
  allocators_[ringIndex_]->Reset();
  ownList_->Reset(*allocators_[ringIndex_], nullptr);
  return ownList_.get();
}

void PostChain::SubmitOwnList() {
  ownList_->Close();
  GpuQueue& queue = *presenter_->queue();
  queue.Execute(*ownList_);
  // The value is stored before the signal so that BeginOwnList can later wait for exactly this
  // submission. Values count up from nextOwnValue_, which Release resets to 1, against a fence
  // created at 0.
  allocatorValues_[ringIndex_] = nextOwnValue_;
  queue.Signal(*ownFence_, nextOwnValue_++);
}

void PostChain::BindPoolSlots(const PoolView& pool) {
  for (std::uint32_t k = 0; k < kPoolSlots; ++k) {
    const PlaneRef& luma = pool.slots[k].luma;
    const PlaneRef& chroma = pool.slots[k].chroma;
    const bool present = luma.texture != nullptr && chroma.texture != nullptr;
    GpuViewDesc lumaView{GpuFormat::kUnknown, luma.plane};
    GpuViewDesc chromaView{GpuFormat::kUnknown, chroma.plane};
    // Slot k's luma and chroma views sit at heap slots 2k and 2k+1. If either plane is missing,
    // both views are made without a texture, so no draw reads a half-bound slot.
    device_->CreateShaderResourceView(present ? luma.texture : nullptr, &lumaView, CpuHandle(2 * k));
    device_->CreateShaderResourceView(present ? chroma.texture : nullptr, &chromaView, CpuHandle(2 * k + 1));
  }
  // The generation is stored so that Plan rebinds only after the pool was rebuilt.
  poolGeneration_ = pool.generation;
  poolBound_ = true;
  keyValid_ = false;
}

void PostChain::Plan(const PoolView& pool, const Frame& frame, const FrameParams& params) {
  plan_ = post_chain::Plan{};
  needsRender_ = false;
  // Leaves an invalid plan, so Render draws nothing, when there is no device or the slot index
  // lies outside the pool.
  if (device_ == nullptr || frame.slot >= kPoolSlots) return;
  PlanInputs in;
  in.frameWidth = frame.width;
  in.frameHeight = frame.height;
  in.poolWidth = pool.width;
  in.poolHeight = pool.height;
  in.presenterWidth = presenter_->width();
  in.presenterHeight = presenter_->height();
  in.hdrOutput = presenter_->hdrOutput();
  in.rtxAvailable = rtxAvailable();
  in.nisCoefficients = nisAvailable();
  in.transfer = frame.colour.transfer;
  in.params = params;
  post_chain::Plan plan = PlanFrame(in);
  if (!plan.valid) return;
  if (!poolBound_ || pool.generation != poolGeneration_) BindPoolSlots(pool);
  plan_ = plan;
  if (plan_.direct) return;  // the output pass reads the pool's planes itself

  const ReuseKey key = MakeReuseKey(plan_, frame.sequence, pool.generation, frame.slot);
  // If plan, frame, pool generation and slot are unchanged and a working texture is still held,
  // the previous render is reused and needsRender_ stays false.
  if (keyValid_ && key == key_ && hasWorkingTexture()) return;
  needsRender_ = true;
  key_ = key;

  // On RTX failure the frame is planned again from scratch with rtxFailed_ set. This repeats only
  // while each new plan still picks the RTX path and fails again.
  if (plan_.rtxPath && !PlanRtx(pool, frame)) {
    rtxFailed_ = true;
    Plan(pool, frame, params);
  }
}

bool PostChain::PlanRtx(const PoolView& pool, const Frame& frame) {
  const RtxConfig config = MakeRtxConfig(plan_, pool.tenBit, frame.colour);
  if (!(config == lastRtxConfig_)) {
    // The bridge may re-create textures the GPU still reads.
    if (rtx_.output() != nullptr) presenter_->WaitForGpu();
    lastRtxConfig_ = config;
  }
  if (!rtx_.Prepare(config)) {
    spdlog::error("RTX Video setup failed - using FSR 1 / shader path for this session");
    return false;
  }
  // When the bridge hands out a new output texture, rtxOutput_ is rewrapped and three views are
  // rewritten: the plain source slot, the head of the RTX NIS table and the second entry of the
  // RTX Lanczos table.
  if (rtx_.outputGeneration() != rtxWrapped_) {
    if (working_ == &rtxOutput_) working_ = nullptr;
    rtxOutput_.Reset();
    rtxOutput_.resource = rtx_.output();
    rtxOutput_.state = kGpuStateCommon;
    rtxOutput_.width = config.outputWidth;
    rtxOutput_.height = config.outputHeight;
    rtxOutput_.format = rtx_.outputFormat();
    device_->CreateShaderResourceView(rtxOutput_.resource, nullptr, CpuHandle(kSlotRtxOutput));
    device_->CreateShaderResourceView(rtxOutput_.resource, nullptr, CpuHandle(kSlotRtxNisTable));
    device_->CreateShaderResourceView(rtxOutput_.resource, nullptr, CpuHandle(kSlotLanczosRtx + 1));
    rtxWrapped_ = rtx_.outputGeneration();
  }
  const PlaneRef& luma = pool.slots[frame.slot].luma;
  const PlaneRef& chroma = pool.slots[frame.slot].chroma;
  // The input copy is submitted before Blit so the queue runs it first. The list submitted after
  // Blit only records the completion timestamp.
  GpuCommandList* list = BeginOwnList();
  presenter_->MarkTimestamp(GpuMark::kRtxStart, list);
  // The output goes to the common state for the bridge, and Render moves it to kReadable before
  // reading it.
  Transition(list, rtxOutput_, kGpuStateCommon);
  if (luma.texture != nullptr && chroma.texture != nullptr) {
    rtx_.CopyInput(*list, *luma.texture, luma.plane, *chroma.texture, chroma.plane);
  }
  presenter_->MarkTimestamp(GpuMark::kRtxCopied, list);
  SubmitOwnList();
  if (!rtx_.Blit(*presenter_->queue())) return false;
  list = BeginOwnList();
  presenter_->MarkTimestamp(GpuMark::kRtxDone, list);
  SubmitOwnList();
  return true;
}

void PostChain::BindRoot(GpuCommandList* list) {
  list->SetComputeRootSignature(*root_);
  list->SetGraphicsRootSignature(*root_);
  list->SetTopology(GpuTopology::kTriangleList);
}

GpuFormat PostChain::BackBufferFormat() const {
  // The window system may hand out BGRA buffers for an 8-bit swap chain; the pipeline must match.
  GpuSwapChain* chain = presenter_->swapChain();
  if (chain != nullptr) return chain->Format();
  return presenter_->hdrOutput() ? GpuFormat::kRgb10a2 : GpuFormat::kRgba8;
}

void PostChain::SetWindowViewport(GpuCommandList* list) {
  list->SetViewport({0, 0, static_cast<float>(presenter_->width()), static_cast<float>(presenter_->height()), 0, 1});
}

void PostChain::DrawTriangle(GpuCommandList* list, std::uint32_t kind, GpuFormat format, const PixelParams& params,
                             std::uint32_t srvTable) {
  GpuPipeline* pso = GraphicsPso(kind, format);
  if (pso == nullptr) return;
  list->SetPipeline(*pso);
  list->SetGraphicsRootConstants(kRootConstants, sizeof(PixelParams) / 4, &params, 0);
  list->SetGraphicsRootDescriptorTable(kRootSrvTable, GpuHandle(srvTable));
  list->Draw(3, 1, 0, 0);
}

void PostChain::Dispatch(GpuCommandList* list, const ComputePass& pass, std::uint32_t srvTable, std::uint32_t uavSlot) {
  list->SetPipeline(*compute_[static_cast<std::size_t>(pass.program)]);
  list->SetComputeRootConstants(kRootConstants, pass.constantCount, pass.constants.data(), 0);
  list->SetComputeRootDescriptorTable(kRootSrvTable, GpuHandle(srvTable));
  list->SetComputeRootDescriptorTable(kRootUavTable, GpuHandle(uavSlot));
  list->Dispatch(pass.groupsX, pass.groupsY, 1);
}

void PostChain::Render(GpuCommandList* list, const PoolView& pool, const Frame& frame, bool toBackBuffer) {
  if (!plan_.valid || list == nullptr) return;
  (void)pool;
  BindRoot(list);
  ++frameCounter_;
  const float seed = FrameSeed(frameCounter_);
  const std::uint32_t kind = plan_.params.cleanup;
  const GpuRect window{0, 0, static_cast<std::int32_t>(presenter_->width()),
                       static_cast<std::int32_t>(presenter_->height())};
  const Viewport& box = plan_.letterbox.viewport;

  // Direct path: a single draw converts the slot's planes straight into the letterbox area, with
  // the scissor covering the whole window. working_ and the key are cleared, so nothing from an
  // earlier frame is reused.
  if (plan_.direct) {
    const std::uint32_t encode = EncodeMode(plan_.hdrContent, plan_.hdrOutput);
    const PixelParams params = ConversionParams(plan_, frame.width, frame.height, frame.colour, encode, seed,
                                                DirectDitherAmount(plan_, frame.colour.bitDepth));
    presenter_->MarkTimestamp(GpuMark::kOutputStart, list);
    list->SetRenderTarget(presenter_->backBufferRtv());
    list->SetScissor(window);
    list->SetViewport({box.x, box.y, box.width, box.height, 0, 1});
    // Table 2 * frame.slot starts at the slot's luma view, followed by its chroma view.
    DrawTriangle(list, kind, BackBufferFormat(), params, 2 * frame.slot);
    presenter_->MarkTimestamp(GpuMark::kOutputEnd, list);
    SetWindowViewport(list);
    working_ = nullptr;
    outputSlot_ = -1;
    keyValid_ = false;
    return;
  }

  // Skipped when Plan found this frame already rendered; in that case only the output draw below
  // runs.
  if (needsRender_) {
    TrackedTexture* source = nullptr;
    std::uint32_t sourceSlot = 0, nisTable = 0;
    if (plan_.rtxPath) {
      Transition(list, rtxOutput_, kReadable);
      source = &rtxOutput_;
      sourceSlot = kSlotRtxOutput;
      nisTable = kSlotRtxNisTable;
    } else {
      bool created = false;
      // The conversion target is always frame-sized RGB10A2, whatever the back-buffer format.
      if (EnsureTexture(converted_, frame.width, frame.height, GpuFormat::kRgb10a2, kGpuAllowRenderTarget,
                        kSlotConverted, -1, kRtvConverted, &created)) {
        // A newly made converted_ is also registered as the source of the converted NIS table and
        // as the second entry of the converted Lanczos table.
        if (created) {
          device_->CreateShaderResourceView(converted_.resource, nullptr, CpuHandle(kSlotConvertedNisTable));
          device_->CreateShaderResourceView(converted_.resource, nullptr, CpuHandle(kSlotLanczosConverted + 1));
        }
        Transition(list, converted_, kGpuStateRenderTarget);
        list->SetRenderTarget({rtvHeap_.get(), kRtvConverted});
        const float w = static_cast<float>(frame.width), h = static_cast<float>(frame.height);
        list->SetViewport({0, 0, w, h, 0, 1});
        list->SetScissor({0, 0, static_cast<std::int32_t>(frame.width), static_cast<std::int32_t>(frame.height)});
        // Converted with kEncodeSame and zero dither, unlike the direct path, which passes
        // EncodeMode and DirectDitherAmount.
        const PixelParams params =
            ConversionParams(plan_, frame.width, frame.height, frame.colour, kEncodeSame, seed, 0);
        DrawTriangle(list, kind, GpuFormat::kRgb10a2, params, 2 * frame.slot);
        Transition(list, converted_, kReadable);
        source = &converted_;
        sourceSlot = kSlotConverted;
        nisTable = kSlotConvertedNisTable;
      }
    }
    if (source != nullptr) {
      presenter_->MarkTimestamp(GpuMark::kConverted, list);
      // Scales only when the source differs from the letterbox size, e.g. a 1920x1080 frame in a
      // 2560x1440 letterbox. A failed pass leaves the unscaled source in use, and the same holds
      // for sharpening.
      if (plan_.scalerPass && (source->width != plan_.letterbox.width || source->height != plan_.letterbox.height) &&
          ScalePass(list, sourceSlot, nisTable)) {
        source = &scaled_;
        sourceSlot = kSlotScaled;
      }
      presenter_->MarkTimestamp(GpuMark::kScaled, list);
      if (plan_.params.sharpening != kSharpeningOff && SharpenPass(list, *source, sourceSlot)) {
        source = &sharpened_;
        sourceSlot = kSlotSharpened;
      }
    } else {
      // Without a source the marks are still written, so every frame records the same sequence of
      // timestamps.
      presenter_->MarkTimestamp(GpuMark::kConverted, list);
      presenter_->MarkTimestamp(GpuMark::kScaled, list);
    }
    presenter_->MarkTimestamp(GpuMark::kSharpened, list);
    working_ = source;
    outputSlot_ = source != nullptr ? static_cast<std::int32_t>(sourceSlot) : -1;
    // The key counts as valid only with a working texture, so a failed conversion is tried again
    // on the next Plan.
    keyValid_ = hasWorkingTexture();
  }

  // With toBackBuffer false, the caller draws later through OutputWorking or OutputFrom, after its
  // own work on the working texture.
  if (toBackBuffer && hasWorkingTexture()) DrawOutput(list, static_cast<std::uint32_t>(outputSlot_));
  // What comes next (effects, the overlay) draws into the window's buffer at full size.
  list->SetRenderTarget(presenter_->backBufferRtv());
  list->SetScissor(window);
  SetWindowViewport(list);
}

bool PostChain::ScalePass(GpuCommandList* list, std::uint32_t sourceSlot, std::uint32_t nisTable) {
  if (!EnsureTexture(scaled_, plan_.letterbox.width, plan_.letterbox.height, GpuFormat::kRgb10a2,
                     kGpuAllowUnorderedAccess, kSlotScaled, kSlotScaledUav, -1)) {
    return false;
  }
  const ComputePass pass = post_chain::ScalePass(plan_);
  std::uint32_t table = sourceSlot;
  // NIS programs read the table that holds the source followed by both coefficient tables.
  if (pass.program == PictureProgram::NisSdr || pass.program == PictureProgram::NisPq) table = nisTable;
  // Lanczos runs in two passes. Rows go first into lanczosRows_ at output width but source height,
  // in RGBA16F; the final pass then reads a table holding lanczosRows_ followed by the source.
  if (pass.program == PictureProgram::Lanczos3) {
    bool created = false;
    if (!EnsureTexture(lanczosRows_, plan_.letterbox.width, plan_.sourceHeight, GpuFormat::kRgba16f,
                       kGpuAllowUnorderedAccess, kSlotLanczosConverted, kSlotLanczosRowsUav, -1, &created)) {
      return false;
    }
    // A new lanczosRows_ also becomes the first entry of the RTX Lanczos table; EnsureTexture
    // already wrote the first entry of the converted table.
    if (created) device_->CreateShaderResourceView(lanczosRows_.resource, nullptr, CpuHandle(kSlotLanczosRtx));
    Transition(list, lanczosRows_, kGpuStateUnorderedAccess);
    Dispatch(list, LanczosRowsPass(plan_), sourceSlot, kSlotLanczosRowsUav);
    Transition(list, lanczosRows_, kReadable);
    table = sourceSlot == kSlotRtxOutput ? kSlotLanczosRtx : kSlotLanczosConverted;
  }
  Transition(list, scaled_, kGpuStateUnorderedAccess);
  Dispatch(list, pass, table, kSlotScaledUav);
  Transition(list, scaled_, kReadable);
  return true;
}

bool PostChain::SharpenPass(GpuCommandList* list, const TrackedTexture& source, std::uint32_t sourceSlot) {
  // Sharpening keeps the size of its input, whether or not it was scaled.
  if (!EnsureTexture(sharpened_, source.width, source.height, GpuFormat::kRgb10a2, kGpuAllowUnorderedAccess,
                     kSlotSharpened, kSlotSharpenedUav, -1)) {
    return false;
  }
  Transition(list, sharpened_, kGpuStateUnorderedAccess);
  Dispatch(list, post_chain::SharpenPass(plan_, source.width, source.height), sourceSlot, kSlotSharpenedUav);
  Transition(list, sharpened_, kReadable);
  return true;
}

bool PostChain::WorkingTextureInfo(std::uint32_t& width, std::uint32_t& height, GpuFormat& format) const {
  if (!hasWorkingTexture()) return false;
  width = working_->width;
  height = working_->height;
  format = working_->format;
  return true;
}

// The working texture returns to kReadable after the copy. WorkingTextureInfo gives the size and
// format to build the other resource with.
void PostChain::CopyWorkingTo(GpuCommandList* list, GpuResource& destination) {
  if (!hasWorkingTexture() || list == nullptr) return;
  Transition(list, *working_, kGpuStateCopySource);
  list->CopyResource(destination, *working_->resource);
  Transition(list, *working_, kReadable);
}

void PostChain::CopyIntoWorking(GpuCommandList* list, GpuResource& source) {
  if (!hasWorkingTexture() || list == nullptr) return;
  Transition(list, *working_, kGpuStateCopyDest);
  list->CopyResource(*working_->resource, source);
  Transition(list, *working_, kReadable);
}

void PostChain::DrawOutput(GpuCommandList* list, std::uint32_t srvSlot) {
  // Rejects a slot outside the heap. The plan's validity is checked by the callers instead.
  if (list == nullptr || root_ == nullptr || srvSlot >= kHeapSize) return;
  BindRoot(list);
  list->SetRenderTarget(presenter_->backBufferRtv());
  list->SetScissor(
      {0, 0, static_cast<std::int32_t>(presenter_->width()), static_cast<std::int32_t>(presenter_->height())});
  const Viewport& box = plan_.letterbox.viewport;
  list->SetViewport({box.x, box.y, box.width, box.height, 0, 1});
  // The seed is taken from the current counter before the counter advances, so each output draw
  // gets a new seed.
  const PixelParams params = OutputParams(plan_, FrameSeed(frameCounter_));
  ++frameCounter_;
  presenter_->MarkTimestamp(GpuMark::kOutputStart, list);
  DrawTriangle(list, kOutputKind, BackBufferFormat(), params, srvSlot);
  presenter_->MarkTimestamp(GpuMark::kOutputEnd, list);
  SetWindowViewport(list);
}

void PostChain::OutputWorking(GpuCommandList* list) {
  if (plan_.valid && hasWorkingTexture()) DrawOutput(list, static_cast<std::uint32_t>(outputSlot_));
}

void PostChain::OutputFrom(GpuCommandList* list, std::uint32_t srvSlot) {
  if (plan_.valid) DrawOutput(list, srvSlot);
}

void PostChain::BeginOverlayTarget(GpuCommandList* list) {
  // The overlay follows the window size and is cleared to transparent black each time.
  // ComposeOverlay blends it onto the back buffer later, so that call must come after this one.
  if (list == nullptr || presenter_ == nullptr ||
      !EnsureTexture(overlay_, presenter_->width(), presenter_->height(), GpuFormat::kRgba8, kGpuAllowRenderTarget,
                     kSlotOverlay, -1, kRtvOverlay)) {
    return;
  }
  Transition(list, overlay_, kGpuStateRenderTarget);
  const float clear[4] = {0, 0, 0, 0};
  list->ClearRenderTargetView({rtvHeap_.get(), kRtvOverlay}, clear);
  list->SetRenderTarget({rtvHeap_.get(), kRtvOverlay});
}

void PostChain::ComposeOverlay(GpuCommandList* list, float sdrWhiteNits) {
  // Does nothing until BeginOverlayTarget has made the overlay texture.
  if (list == nullptr || overlay_.resource == nullptr) return;
  Transition(list, overlay_, kReadable);
  BindRoot(list);
  list->SetRenderTarget(presenter_->backBufferRtv());
  SetWindowViewport(list);
  DrawTriangle(list, kOverlayKind, BackBufferFormat(), OverlayParams(sdrWhiteNits), kSlotOverlay);
}

void PostChain::Release() {
  // All submitted work is drained before anything is freed: first through the presenter, then on
  // the own fence up to its last signalled value.
  if (presenter_ != nullptr) presenter_->WaitForGpu();
  if (ownFence_ && nextOwnValue_ > 1) ownFence_->Wait(nextOwnValue_ - 1, 1000);
  rtx_.Release();
  graphics_.clear();
  for (auto& pso : compute_) pso.reset();
  for (TrackedTexture* t :
       {&converted_, &scaled_, &sharpened_, &overlay_, &nisScaler_, &nisUsm_, &rtxOutput_, &lanczosRows_})
    t->Reset();
  working_ = nullptr;
  outputSlot_ = -1;
  ownList_.reset();
  for (auto& allocator : allocators_) allocator.reset();
  allocatorValues_ = {};
  ownFence_.reset();
  // The next Create makes a fresh fence at 0, so signals restart at 1, and with allocatorValues_
  // zeroed BeginOwnList never waits on an old value.
  nextOwnValue_ = 1;
  heap_.reset();
  rtvHeap_.reset();
  root_.reset();
  device_ = nullptr;
  presenter_ = nullptr;
  plan_ = post_chain::Plan{};
  needsRender_ = false;
  keyValid_ = false;
  poolBound_ = false;
  rtxFailed_ = false;
  rtxWrapped_ = 0;
  lastRtxConfig_ = RtxConfig{};
}

}  // namespace orvane
