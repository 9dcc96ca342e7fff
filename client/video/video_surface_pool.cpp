/*
 * Implements the pool in two separately locked halves. The slot textures, guarded by surfaceMutex,
 * are recreated by Ensure whenever the size or bit depth changes. The queue of DecodedFrame
 * records, guarded by queueMutex, counts every record it drops. Init must come before Ensure,
 * because Ensure does nothing without a device. Replaced textures wait in retired_ instead of
 * being freed at once.
 */
#include "client/video/video_surface_pool.h"

#include <spdlog/spdlog.h>

#include <system_error>

namespace orvane {

namespace pf = platform;

VideoSurfacePool::~VideoSurfacePool() { Release(); }

bool VideoSurfacePool::Init(pf::GpuDevice& device) {
  device_ = &device;
  // Dropping fences from an earlier Init first makes repeating Init possible.
  decodeFence_.reset();
  releaseFence_.reset();
  if (pf::GpuFailed(device.CreateFence(0, decodeFence_)) || pf::GpuFailed(device.CreateFence(0, releaseFence_))) {
    spdlog::error("VideoSurfacePool: could not create shared fences");
    decodeFence_.reset();
    releaseFence_.reset();
    return false;
  }
  // If the event cannot be made, Init fails but keeps the fences.
  try {
    frameEvent_ = std::make_unique<pf::WaitEvent>(pf::WaitEvent::Mode::Auto);
  } catch (const std::system_error&) {
    frameEvent_.reset();
  }
  return frameEvent_ != nullptr;
}

// Moves every existing texture into retired_ and zeroes releaseValue, since new textures have no
// renderer reads pending.
void VideoSurfacePool::RetireSlots() {
  for (Slot& s : slots_) {
    for (std::unique_ptr<pf::GpuResource>* texture : {&s.y, &s.uv, &s.flow[0], &s.flow[1], &s.cost[0], &s.cost[1]}) {
      if (*texture) retired_.push_back(std::move(*texture));
    }
    s.releaseValue.store(0);
  }
}

bool VideoSurfacePool::CreateSlot(Slot& slot, std::uint32_t width, std::uint32_t height, bool tenBit) {
  auto make = [&](std::uint32_t w, std::uint32_t h, pf::GpuFormat format, std::unique_ptr<pf::GpuResource>& out) {
    pf::GpuTextureDesc desc;
    desc.width = w;
    desc.height = h;
    desc.format = format;
    if (pf::GpuFailed(device_->CreateTexture(desc, pf::kGpuStateCommon, out))) out.reset();
    return out != nullptr;
  };
  // Chroma size rounds up, so a 1921x1081 picture gets 961x541 chroma, flow and cost textures.
  std::uint32_t halfWidth = (width + 1) / 2;
  std::uint32_t halfHeight = (height + 1) / 2;
  bool planes = make(width, height, tenBit ? pf::GpuFormat::kR16 : pf::GpuFormat::kR8, slot.y) &&
                make(halfWidth, halfHeight, tenBit ? pf::GpuFormat::kRg16 : pf::GpuFormat::kRg8, slot.uv);
  if (!planes) {
    spdlog::error("VideoSurfacePool: could not create {}x{} shared textures", width, height);
    return false;
  }
  // Flow and cost textures are made for every slot, whatever the bit depth.
  for (int i = 0; i < 2; ++i) {
    if (!make(halfWidth, halfHeight, pf::GpuFormat::kRg16Sint, slot.flow[i]) ||
        !make(halfWidth, halfHeight, pf::GpuFormat::kR8Uint, slot.cost[i])) {
      return false;
    }
  }
  return true;
}

bool VideoSurfacePool::Ensure(std::uint32_t width, std::uint32_t height, bool tenBit) {
  std::lock_guard<std::mutex> lock(surfaceMutex_);
  // The same size and depth with live slots is not a re-creation, so callers need not rebind.
  if (width == width_.load() && height == height_.load() && tenBit == tenBit_.load() && slots_[0].y) return false;
  if (device_ == nullptr) return false;
  // Frees the textures retired by the previous re-creation; the ones replaced now stay in retired_
  // until the next re-creation or Release.
  retired_.clear();
  RetireSlots();
  width_.store(width);
  height_.store(height);
  tenBit_.store(tenBit);
  for (Slot& s : slots_) {
    if (!CreateSlot(s, width, height, tenBit)) {
      // A zero size makes the next Ensure try again, even with the same arguments.
      width_.store(0);
      height_.store(0);
      return false;
    }
  }
  // Advances only once every slot was created.
  generation_.fetch_add(1);
  spdlog::info("Video surfaces: {}x{} {}-bit, {} slots", width, height, tenBit ? 10 : 8, kSlotCount);
  return true;
}

void VideoSurfacePool::Push(const DecodedFrame& frame) {
  {
    std::lock_guard<std::mutex> lock(queueMutex_);
    pending_.push_back(frame);
    // With kMaxPending at 2, a third push drops the oldest record.
    while (pending_.size() > kMaxPending) {
      pending_.pop_front();
      dropped_.fetch_add(1);
    }
  }
  // The event is set after the lock is released.
  if (frameEvent_) frameEvent_->Set();
}

bool VideoSurfacePool::TakeLatest(DecodedFrame& out) {
  std::lock_guard<std::mutex> lock(queueMutex_);
  if (pending_.empty()) return false;
  out = pending_.back();
  // Three queued records yield the newest one and add 2 to dropped.
  dropped_.fetch_add(pending_.size() - 1);
  pending_.clear();
  return true;
}

bool VideoSurfacePool::PeekOldest(DecodedFrame& out) {
  std::lock_guard<std::mutex> lock(queueMutex_);
  if (pending_.empty()) return false;
  out = pending_.front();
  return true;
}

bool VideoSurfacePool::PopOldest(DecodedFrame& out) {
  std::lock_guard<std::mutex> lock(queueMutex_);
  if (pending_.empty()) return false;
  out = pending_.front();
  pending_.pop_front();
  return true;
}

std::size_t VideoSurfacePool::PendingCount() {
  std::lock_guard<std::mutex> lock(queueMutex_);
  return pending_.size();
}

void VideoSurfacePool::Clear() {
  std::lock_guard<std::mutex> lock(queueMutex_);
  pending_.clear();
}

void VideoSurfacePool::Release() {
  {
    std::lock_guard<std::mutex> lock(surfaceMutex_);
    RetireSlots();
    retired_.clear();
    // A later Ensure starts from nothing.
    width_.store(0);
    height_.store(0);
  }
  frameEvent_.reset();
  decodeFence_.reset();
  releaseFence_.reset();
  device_ = nullptr;
}

}  // namespace orvane
