#include "client/video/mf_picture_transport.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstring>

#include "platform/precise_timer.h"
#include "platform/qpc_clock.h"

namespace orvane {

namespace {

namespace pf = platform;

constexpr int kLoggedErrors = 5;

std::uint64_t AlignUp(std::uint64_t value, std::uint64_t alignment) {
  return (value + alignment - 1) / alignment * alignment;
}

double MsSince(std::int64_t startTicks) {
  return static_cast<double>(pf::MonotonicTicks() - startTicks) * 1000.0 /
         static_cast<double>(pf::MonotonicTicksPerSecond());
}

}  // namespace

MfGpuPictureTransport::MfGpuPictureTransport(VideoSurfacePool& pool) : pool_(pool) {}

MfGpuPictureTransport::~MfGpuPictureTransport() { Close(); }

bool MfGpuPictureTransport::CreateCopyQueue() {
  pf::GpuDevice* device = pool_.device();
  if (device == nullptr || pool_.decodeFence() == nullptr) return false;
  // Its own queue: the renderer's direct queue is recorded and waited on by the main thread.
  if (pf::GpuFailed(device->CreateQueue(queue_)) || pf::GpuFailed(device->CreateCommandAllocator(allocator_)) ||
      pf::GpuFailed(device->CreateCommandList(list_)) || pf::GpuFailed(device->CreateFence(0, copyFence_))) {
    queue_.reset();
    allocator_.reset();
    list_.reset();
    copyFence_.reset();
    return false;
  }
  copyFenceValue_ = 0;
  return true;
}

void MfGpuPictureTransport::StartFences() {
  start_ = fenceCounter_ = pool_.decodeFence()->CompletedValue();
  nextSlot_ = 0;
  stopped_ = false;
  copyClock_ = 0;
  releaseSeen_ = 0;
}

bool MfGpuPictureTransport::CopyInFlight(MfPictureState& state) {
  if (stopped_) return true;
  // Done is learnt through a wait that returns at once, not only the fence's value: the list and
  // its allocator are reset next, and a wait is what tells the validation layer they are free.
  if (!copyFence_ || (copyFence_->CompletedValue() >= copyFenceValue_ && copyFence_->Wait(copyFenceValue_, 0))) {
    return false;
  }
  // A renderer that still finishes frames keeps the queue ahead of the copy moving.
  const std::uint64_t released = pool_.releaseFence()->CompletedValue();
  if (released != releaseSeen_) {
    releaseSeen_ = released;
    copyClock_ = pf::MonotonicTicks();
  }
  if (MsSince(copyClock_) > static_cast<double>(kCopyWaitMs)) {
    Fail("the graphics card did not finish copying a picture");
    return true;
  }
  // Decoded all the same: the stream's decoded rate counts it.
  state.framesDecoded.fetch_add(1);
  pool_.CountDropped(1);
  return true;
}

bool MfGpuPictureTransport::EnsureSurfaces(MfPictureState& state) {
  if (state.width == 0 || state.height == 0) return false;
  if (pool_.Ensure(state.width, state.height, state.tenBit)) {
    state.surfacesDirty = true;
  } else if (uploadMapped_ != nullptr && !state.surfacesDirty && builtWidth_ == state.width &&
             builtHeight_ == state.height && builtTenBit_ == state.tenBit) {
    return true;
  }
  uploadBuffer_.reset();
  uploadMapped_ = nullptr;
  sharedTexture11_.reset();
  stagingTexture11_.reset();
  sharedTexture12_.reset();

  for (std::uint32_t i = 0; i < VideoSurfacePool::kSlotCount; ++i) {
    if (!pool_.slot(i).y || !pool_.slot(i).uv) {
      if (++state.errorCount <= kLoggedErrors) {
        spdlog::error("System decoder: the picture textures could not be created");
      }
      return false;
    }
  }
  const VideoSurfacePool::Slot& first = pool_.slot(0);
  std::uint64_t lumaBytes = pf::GpuCopyableFootprints(first.y->Desc(), 0, 1, 0, &yFootprint_);
  std::uint64_t chromaBytes = pf::GpuCopyableFootprints(first.uv->Desc(), 0, 1, 0, &uvFootprint_);
  uvFootprint_.offset = AlignUp(lumaBytes, pf::kGpuPlacementAlignment);
  // Room for the whole coded picture as the transform lays it out, so that it can decode straight
  // into the buffer. Its pitch puts every row on a placement boundary, so the copies can start at
  // the displayed part; a crop that starts between boundaries takes the copy through UploadPlanes.
  const std::uint64_t sampleBytes = state.tenBit ? 2 : 1;
  const std::uint64_t wholePitch = AlignUp(state.codedWidth * sampleBytes, pf::kGpuPlacementAlignment);
  wholePitch_ = static_cast<std::int32_t>(wholePitch);
  wholeLumaOffset_ = state.cropY * wholePitch + state.cropX * sampleBytes;
  wholeChromaOffset_ = wholePitch * state.codedHeight + state.cropY / 2 * wholePitch + state.cropX * sampleBytes;
  wholeBytes_ = static_cast<std::size_t>(wholePitch * (state.codedHeight + (state.codedHeight + 1) / 2));
  if (state.hardware || wholePitch > 0x7FFFFFFF || wholeLumaOffset_ % pf::kGpuPlacementAlignment != 0 ||
      state.cropX + state.width > state.codedWidth || state.cropY + state.height > state.codedHeight) {
    wholeBytes_ = 0;
  }
  const std::uint64_t bufferBytes = std::max<std::uint64_t>(uvFootprint_.offset + chromaBytes, wholeBytes_);
  if (pf::GpuFailed(pool_.device()->CreateBuffer(pf::GpuHeapType::kUpload, bufferBytes, pf::kGpuResourceNone,
                                                 pf::kGpuStateGenericRead,
                                                 uploadBuffer_)) ||
      uploadBuffer_->Mapped() == nullptr) {
    uploadBuffer_.reset();
    spdlog::error("System decoder: could not create the upload buffer");
    return false;
  }
  uploadMapped_ = static_cast<std::uint8_t*>(uploadBuffer_->Mapped());
  if (state.hardware && !state.copyThroughMemory && !CreateSharedTexture(state)) {
    spdlog::warn(
        "System decoder: this driver cannot share a video texture between D3D11 and D3D12 - pictures go through "
        "system memory");
    state.copyThroughMemory = true;
  }
  builtWidth_ = state.width;
  builtHeight_ = state.height;
  builtTenBit_ = state.tenBit;
  state.surfacesDirty = false;
  return true;
}

bool MfGpuPictureTransport::UploadPlanes(MfPictureState& state, const std::uint8_t* luma, std::int64_t lumaPitch,
                                         const std::uint8_t* chroma, std::int64_t chromaPitch) {
  if (uploadMapped_ == nullptr || !list_) return false;
  std::size_t bytes = state.tenBit ? 2 : 1;
  std::size_t lumaRow = state.width * bytes;
  for (std::uint32_t row = 0; row < state.height; ++row) {
    std::memcpy(uploadMapped_ + yFootprint_.offset + std::size_t{row} * yFootprint_.rowPitch,
                luma + static_cast<std::int64_t>(row) * lumaPitch, lumaRow);
  }
  std::size_t chromaRow = ((state.width + 1) & ~1u) * bytes;
  for (std::uint32_t row = 0; row < (state.height + 1) / 2; ++row) {
    std::memcpy(uploadMapped_ + uvFootprint_.offset + std::size_t{row} * uvFootprint_.rowPitch,
                chroma + static_cast<std::int64_t>(row) * chromaPitch, chromaRow);
  }
  CopyIntoSlot(state, yFootprint_, uvFootprint_);
  return true;
}

std::uint8_t* MfGpuPictureTransport::PictureBuffer(const MfPictureState& state, std::size_t* size,
                                                   std::int32_t* pitch) {
  // A copy that is running, or never finished, may still read the buffer.
  if (stopped_ || uploadMapped_ == nullptr || wholeBytes_ == 0 || state.surfacesDirty) return nullptr;
  if (copyFence_ && copyFence_->CompletedValue() < copyFenceValue_) return nullptr;
  *size = wholeBytes_;
  *pitch = wholePitch_;
  return uploadMapped_;
}

bool MfGpuPictureTransport::UploadWritten(MfPictureState& state) {
  if (uploadMapped_ == nullptr || wholeBytes_ == 0 || !list_) return false;
  pf::GpuFootprint luma = yFootprint_;
  luma.offset = wholeLumaOffset_;
  luma.rowPitch = static_cast<std::uint32_t>(wholePitch_);
  pf::GpuFootprint chroma = uvFootprint_;
  chroma.offset = wholeChromaOffset_;
  chroma.rowPitch = static_cast<std::uint32_t>(wholePitch_);
  CopyIntoSlot(state, luma, chroma);
  return true;
}

void MfGpuPictureTransport::CopyIntoSlot(MfPictureState& state, const pf::GpuFootprint& luma,
                                         const pf::GpuFootprint& chroma) {
  std::uint32_t slot = BeginSlot();
  VideoSurfacePool::Slot& s = pool_.slot(slot);
  // The slots rest in the common state, which any queue may use; a copy prefers its own layout.
  pf::GpuBarrier in[] = {pf::GpuBarrier::Transition(s.y.get(), pf::kGpuStateCommon, pf::kGpuStateCopyDest),
                         pf::GpuBarrier::Transition(s.uv.get(), pf::kGpuStateCommon, pf::kGpuStateCopyDest)};
  list_->ResourceBarrier(in);
  list_->CopyBufferToTexture(*s.y, 0, *uploadBuffer_, luma);
  list_->CopyBufferToTexture(*s.uv, 0, *uploadBuffer_, chroma);
  pf::GpuBarrier out[] = {pf::GpuBarrier::Transition(s.y.get(), pf::kGpuStateCopyDest, pf::kGpuStateCommon),
                          pf::GpuBarrier::Transition(s.uv.get(), pf::kGpuStateCopyDest, pf::kGpuStateCommon)};
  list_->ResourceBarrier(out);
  Submit(state, slot);
}

bool MfGpuPictureTransport::ShareFence(std::uint32_t& status) {
  status = 0;
  if (video_ == nullptr || pool_.device() == nullptr ||
      pf::GpuFailed(pool_.device()->CreateFence(0, sharedFence12_))) {
    sharedFence12_.reset();
    return false;
  }
  status = video_->OpenSharedFence(*sharedFence12_, sharedFence11_);
  if (status != 0 || !sharedFence11_) {
    sharedFence11_.reset();
    sharedFence12_.reset();
    return false;
  }
  sharedFenceValue_ = 0;
  return true;
}

pf::VideoBox MfGpuPictureTransport::CropBox(const MfPictureState& state) {
  return {state.cropX, state.cropY, state.cropX + ((state.width + 1) & ~1u), state.cropY + ((state.height + 1) & ~1u)};
}

bool MfGpuPictureTransport::CreateSharedTexture(const MfPictureState& state) {
  if (video_ == nullptr) return false;
  // Some drivers share a video texture only when it may also be rendered to.
  for (bool renderTarget : {false, true}) {
    pf::VideoTextureDesc desc{(state.width + 1) & ~1u, (state.height + 1) & ~1u, state.tenBit, false, renderTarget};
    std::unique_ptr<pf::VideoTexture> texture;
    std::unique_ptr<pf::GpuResource> opened;
    if (video_->CreateTexture(desc, texture) && video_->OpenSharedTexture(*texture, *pool_.device(), opened)) {
      sharedTexture11_ = std::move(texture);
      sharedTexture12_ = std::move(opened);
      return true;
    }
  }
  return false;
}

bool MfGpuPictureTransport::CopyShared(MfPictureState& state, pf::VideoTexture& texture, std::uint32_t subresource) {
  if (!sharedTexture11_ || !sharedTexture12_ || !sharedFence11_ || video_ == nullptr || !list_) return false;
  video_->CopySubresourceRegion(*sharedTexture11_, texture, subresource, CropBox(state));
  ++sharedFenceValue_;
  video_->Signal(*sharedFence11_, sharedFenceValue_);
  video_->Flush();
  queue_->Wait(*sharedFence12_, sharedFenceValue_);

  std::uint32_t slot = BeginSlot();
  VideoSurfacePool::Slot& s = pool_.slot(slot);
  pf::GpuResource* shared = sharedTexture12_.get();
  pf::GpuBarrier in[] = {pf::GpuBarrier::Transition(shared, pf::kGpuStateCommon, pf::kGpuStateCopySource),
                         pf::GpuBarrier::Transition(s.y.get(), pf::kGpuStateCommon, pf::kGpuStateCopyDest),
                         pf::GpuBarrier::Transition(s.uv.get(), pf::kGpuStateCommon, pf::kGpuStateCopyDest)};
  list_->ResourceBarrier(in);
  // The slot's own size: the shared texture's even-rounded edge is left behind.
  list_->CopyTexturePlane(*s.y, 0, *shared, 0);
  list_->CopyTexturePlane(*s.uv, 0, *shared, 1);
  pf::GpuBarrier out[] = {pf::GpuBarrier::Transition(shared, pf::kGpuStateCopySource, pf::kGpuStateCommon),
                          pf::GpuBarrier::Transition(s.y.get(), pf::kGpuStateCopyDest, pf::kGpuStateCommon),
                          pf::GpuBarrier::Transition(s.uv.get(), pf::kGpuStateCopyDest, pf::kGpuStateCommon)};
  list_->ResourceBarrier(out);
  Submit(state, slot);
  return true;
}

bool MfGpuPictureTransport::CopyThroughMemory(MfPictureState& state, pf::VideoTexture& texture,
                                              std::uint32_t subresource) {
  if (video_ == nullptr) return false;
  if (!stagingTexture11_) {
    pf::VideoTextureDesc desc{(state.width + 1) & ~1u, (state.height + 1) & ~1u, state.tenBit, true, false};
    if (!video_->CreateTexture(desc, stagingTexture11_)) {
      stagingTexture11_.reset();
      if (++state.errorCount <= kLoggedErrors) spdlog::error("System decoder: could not create the read-back texture");
      return false;
    }
  }
  video_->CopySubresourceRegion(*stagingTexture11_, texture, subresource, CropBox(state));
  const std::uint8_t* data = nullptr;
  std::uint32_t rowPitch = 0;
  if (!video_->Map(*stagingTexture11_, &data, &rowPitch)) return false;
  std::size_t chromaOffset = std::size_t{(state.height + 1) & ~1u} * rowPitch;
  bool uploaded = UploadPlanes(state, data, rowPitch, data + chromaOffset, rowPitch);
  video_->Unmap(*stagingTexture11_);
  return uploaded;
}

std::uint32_t MfGpuPictureTransport::BeginSlot() {
  std::uint32_t slot = nextSlot_;
  nextSlot_ = (nextSlot_ + 1) % VideoSurfacePool::kSlotCount;
  std::uint64_t release = pool_.slot(slot).releaseValue.load();
  if (release != 0) queue_->Wait(*pool_.releaseFence(), release);
  // The previous picture's copies are done: CopyInFlight said so before this picture came.
  allocator_->Reset();
  list_->Reset(*allocator_, nullptr);
  return slot;
}

void MfGpuPictureTransport::Submit(MfPictureState& state, std::uint32_t slot) {
  list_->Close();
  // A fence value can be signalled only once, yet a stopped decoder must signal from the CPU what
  // its stuck copies never did: so the copies signal one more than the value the record names,
  // which leaves the record's own value free for that CPU signal.
  fenceCounter_ += 2;
  // The copies and both signals in one submission: the driver's queue thread wakes once per picture.
  pf::GpuCommandList* lists[] = {list_.get()};
  const pf::GpuQueue::FenceValue signals[] = {{pool_.decodeFence(), fenceCounter_}, {copyFence_.get(), ++copyFenceValue_}};
  queue_->ExecuteAndSignal(lists, signals);

  DecodedFrame frame;
  frame.slot = slot;
  frame.decodeFenceValue = fenceCounter_ - 1;
  frame.sequence = state.framesDecoded.fetch_add(1) + 1;
  frame.width = state.width;
  frame.height = state.height;
  frame.bitDepth = state.bitDepth;
  frame.fullRange = state.fullRange;
  frame.matrix = state.matrix;
  frame.transfer = state.transfer;
  frame.primaries = state.primaries;
  frame.sourceTimestamp = state.currentTimestamp;
  frame.arrivalQpc = static_cast<std::uint64_t>(state.currentArrivalQpc);
  frame.decodeStartQpc = static_cast<std::uint64_t>(state.decodeStartQpc);  // QpcNow's clock
  frame.handoverQpc = static_cast<std::uint64_t>(pf::QpcNow());
  frame.decodeMs = static_cast<float>(MsSince(state.decodeStartQpc));
  frame.flowFenceValue = 0;
  copyClock_ = pf::MonotonicTicks();
  releaseSeen_ = pool_.releaseFence()->CompletedValue();
  pool_.Push(frame);
  state.lastDecodeMs.store(frame.decodeMs);
}

void MfGpuPictureTransport::Fail(const char* reason) {
  if (stopped_) return;
  stopped_ = true;
  spdlog::error("System decoder: {} - decoding stops", reason);
  // The renderer may already wait on the GPU for the last handed-out value.
  std::uint64_t value = HandedOutValue();
  if (pool_.decodeFence()->CompletedValue() < value) pool_.decodeFence()->Signal(value);
}

void MfGpuPictureTransport::Close() {
  bool idle = true;
  if (queue_ && copyFence_) idle = copyFence_->Wait(copyFenceValue_, kCopyWaitMs);
  if (pool_.decodeFence() != nullptr && !stopped_) {
    std::uint64_t value = HandedOutValue();
    if (pool_.decodeFence()->CompletedValue() < value) pool_.decodeFence()->Signal(value);
  }
  stagingTexture11_.reset();
  sharedTexture11_.reset();
  sharedFence11_.reset();
  video_ = nullptr;
  // Copies that never finished still use the buffer, list and queue: those stay until the
  // transport goes.
  if (!idle) return;
  sharedTexture12_.reset();
  sharedFence12_.reset();
  sharedFenceValue_ = 0;
  uploadBuffer_.reset();
  uploadMapped_ = nullptr;
  builtWidth_ = builtHeight_ = 0;
  list_.reset();
  allocator_.reset();
  copyFence_.reset();
  queue_.reset();
}

}  // namespace orvane
