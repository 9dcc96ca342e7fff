#include "client/video/presenter.h"

#include <SDL.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <cstring>
#include <stdexcept>

#include "client/video/latency_marker.h"
#include "platform/precise_timer.h"

#if __has_include("client/video/reflex.h")
#include "client/video/reflex.h"
#define QUILLON_HAS_REFLEX 1
#endif

namespace orvane {

using namespace platform;

namespace {

constexpr std::uint32_t kQueryCount = Presenter::kBufferCount * Presenter::kMarks;  // 42
constexpr std::uint32_t kSlotBytes = Presenter::kMarks * sizeof(std::uint64_t);    // 112
// How long creation waits for the window system's first buffer: far past any start-up on a busy
// machine, short enough that a display that never answers ends the start with an error.
constexpr double kFirstBufferWaitSeconds = 10.0;

void ThrowIfFailed(const char* step, GpuStatus status) {
  if (GpuFailed(status)) throw std::runtime_error(fmt::format("{} failed (hr=0x{:08x})", step, status));
}

void Mark(Reflex* reflex, LatencyMarker type, std::uint64_t frameId) {
#ifdef QUILLON_HAS_REFLEX
  if (reflex != nullptr) reflex->Marker(type, frameId);
#else
  (void)reflex, (void)type, (void)frameId;
#endif
}

}  // namespace

Presenter::Presenter(std::shared_ptr<DisplayInfoSource> displays) : displays_(std::move(displays)) {}

Presenter::~Presenter() { Destroy(); }

bool Presenter::Create(const Target& target, std::uint32_t width, std::uint32_t height) {
  window_ = target.window;
  width_ = width;
  height_ = height;
  ThrowIfFailed("CreateDXGIFactory2", CreateGpuFactory(factory_));

  // The first adapter in order of preference that is not a software one and takes a device.
  GpuAdapterDesc desc;
  for (std::uint32_t i = 0; factory_->EnumAdapter(i, desc) == kGpuOk; ++i) {
    if (desc.software) continue;
    if (factory_->CreateDevice(i, device_) == kGpuOk) {
      adapterName_ = desc.description;
      break;
    }
  }
  if (!device_) throw std::runtime_error("No GPU with Vulkan found");
  queue_ = &device_->DirectQueue();

  GpuSwapChainDesc chain{width, height, GpuFormat::kRgba8, kBufferCount, 1};
  if (window_ != nullptr) {
    ThrowIfFailed("CreateSwapChainForHwnd", factory_->CreateSwapChainForWindow(*device_, window_, chain, swapChain_));
  } else {
    ThrowIfFailed("CreateSwapChainForHwnd",
                  factory_->CreateOffscreenSwapChain(*device_, chain, target.offscreen, swapChain_));
  }
  // As the window's own size when none is given.
  if (width_ == 0 || height_ == 0) {
    width_ = swapChain_->Width();
    height_ = swapChain_->Height();
  }
  // Whether presents may tear is a property of the window's surface here, so it is known only now.
  tearingSupported_ = swapChain_->TearingSupported();

  ThrowIfFailed("CreateDescriptorHeap(RTV)", device_->CreateDescriptorHeap(GpuDescriptorHeapType::kRenderTargets, 8, rtvHeap_));
  for (FrameSlot& slot : slots_) ThrowIfFailed("CreateCommandAllocator", device_->CreateCommandAllocator(slot.allocator));
  ThrowIfFailed("CreateCommandList", device_->CreateCommandList(list_));
  ThrowIfFailed("CreateFence", device_->CreateFence(0, fence_));
  // Each try waits a frame's time at most; a window system that never hands out a buffer must end
  // the start with an error, not hold it.
  const std::int64_t giveUp =
      MonotonicTicks() +
      static_cast<std::int64_t>(kFirstBufferWaitSeconds * static_cast<double>(MonotonicTicksPerSecond()));
  while (!AcquireBackBuffers()) {
    if (MonotonicTicks() > giveUp) {
      throw std::runtime_error(fmt::format("The window system gave the window no buffer to draw into within {:.0f} s",
                                           kFirstBufferWaitSeconds));
    }
  }
  ThrowIfFailed("CreateQueryHeap", device_->CreateTimestampQueryHeap(kQueryCount, queryHeap_));
  ThrowIfFailed("CreateCommittedResource(readback)",
                device_->CreateBuffer(GpuHeapType::kReadback, kQueryCount * sizeof(std::uint64_t), kGpuResourceNone,
                                      kGpuStateCopyDest, readback_));
  timestampFrequency_ = queue_->TimestampFrequency();
  spdlog::info("Vulkan presenter ready ({}x{}, tearing {})", width_, height_,
               tearingSupported_ ? "supported" : "NOT supported");
  return true;
}

bool Presenter::AcquireBackBuffers() {
  const std::uint32_t index = swapChain_->CurrentBackBufferIndex();
  if (index != GpuSwapChain::kNoBuffer) backBufferIndex_ = index;
  for (std::uint32_t i = 0; i < swapChain_->BufferCount(); ++i) {
    GpuResource* buffer = swapChain_->Buffer(i);
    if (buffer == nullptr || i >= rtvHeap_->Count()) ThrowIfFailed("GetBuffer", kGpuFail);
    device_->CreateRenderTargetView(buffer, nullptr, {rtvHeap_.get(), i});
  }
  return index != GpuSwapChain::kNoBuffer;
}

GpuResource* Presenter::backBuffer() const {
  return swapChain_ ? swapChain_->Buffer(backBufferIndex_) : nullptr;
}

GpuDescriptor Presenter::backBufferRtv() const { return {rtvHeap_.get(), backBufferIndex_}; }

void Presenter::Resize(std::uint32_t width, std::uint32_t height) {
  if (width == 0 || height == 0 || !swapChain_ || (width == width_ && height == height_)) return;
  WaitForGpu();
  ThrowIfFailed("ResizeBuffers", swapChain_->ResizeBuffers(kBufferCount, width, height,
                                                           hdrOutput_ ? GpuFormat::kRgb10a2 : GpuFormat::kRgba8));
  width_ = width;
  height_ = height;
  AcquireBackBuffers();
}

bool Presenter::SetHdr(bool on) {
  if (!swapChain_ || on == hdrOutput_) return hdrOutput_;
  WaitForGpu();
  GpuStatus hr = swapChain_->ResizeBuffers(kBufferCount, width_, height_, on ? GpuFormat::kRgb10a2 : GpuFormat::kRgba8);
  if (!GpuFailed(hr)) {
    GpuColorSpace space = on ? GpuColorSpace::kHdr10 : GpuColorSpace::kSrgb;
    hr = swapChain_->CheckColorSpaceSupport(space) ? swapChain_->SetColorSpace(space) : kGpuFail;
  }
  if (on && GpuFailed(hr)) {
    spdlog::warn("HDR10 output not supported here (0x{:08x}) - staying SDR", hr);
    swapChain_->ResizeBuffers(kBufferCount, width_, height_, GpuFormat::kRgba8);
    swapChain_->SetColorSpace(GpuColorSpace::kSrgb);
    on = false;
  }
  hdrOutput_ = on;
  try {
    AcquireBackBuffers();
  } catch (const std::runtime_error&) {
    // Only creation and resizing report by exception; the next frame finds the buffers again.
  }
  spdlog::info("Swapchain output: {}", on ? "HDR10 (PQ, BT.2020)" : "SDR");
  return hdrOutput_;
}

bool Presenter::UpdateDisplayInfo() {
  std::int64_t now = MonotonicTicks();
  std::int64_t frequency = MonotonicTicksPerSecond();
  int monitor = displays_->MonitorOf(window_);
  if (display_.valid && displaysRead_ && displays_->IsCurrent() && monitor == lastMonitor_ && now < nextDisplayQuery_) {
    return false;
  }
  nextDisplayQuery_ = now + 2 * frequency;
  lastMonitor_ = monitor;
  if (!displaysRead_ || !displays_->IsCurrent()) {
    displaysRead_ = displays_->Refresh();
    if (!displaysRead_) return false;
  }

  DisplayInfo info;
  DisplayDesc desc;
  if (monitor >= 0 && displays_->Describe(monitor, desc)) {
    info.valid = true;
    info.hdr = desc.hdr;
    info.peakNits = desc.peakNits;
    info.fullFramePeakNits = desc.fullFramePeakNits;
    info.deviceName = desc.deviceName;
    float white = QuerySdrWhiteLevel(desc.deviceName);
    if (white > 0) info.sdrWhiteNits = white;
    if (desc.refreshHz > 1) info.refreshHz = desc.refreshHz;
  }
  // The full-frame peak is not compared: it changes nothing the client decides.
  bool changed = info.valid != display_.valid || info.hdr != display_.hdr || info.peakNits != display_.peakNits ||
                 info.sdrWhiteNits != display_.sdrWhiteNits || info.deviceName != display_.deviceName ||
                 info.refreshHz != display_.refreshHz;
  if (changed && info.valid) {
    spdlog::info("Display: {:.0f} Hz, HDR {}, peak {:.0f} nits, SDR white {:.0f} nits", info.refreshHz,
                 info.hdr ? "on" : "off", info.peakNits, info.sdrWhiteNits);
  }
  display_ = info;
  return changed;
}

float Presenter::QuerySdrWhiteLevel(const std::string& deviceName) { return displays_->SdrWhiteLevel(deviceName); }

void Presenter::WaitForFrameLatency() {
  if (swapChain_) swapChain_->WaitForFrameLatency(1000);
}

GpuCommandList* Presenter::BeginFrame(const float clearColour[4]) {
  if (!swapChain_ || !list_) return nullptr;
  if (frameOpen_) {
    list_->Close();  // a frame begun and never presented is dropped
    frameOpen_ = false;
  }
  const std::uint32_t index = swapChain_->CurrentBackBufferIndex();
  if (index == GpuSwapChain::kNoBuffer) {
    // The window system did not answer in time: this frame is skipped (the next one draws the
    // newest state again), said once per stretch.
    if (skippedFrames_++ == 0) {
      skipStart_ = MonotonicTicks();
      spdlog::warn("Window: the window system gave no buffer to draw into in time; frames are skipped until it does");
    }
    return nullptr;
  }
  if (skippedFrames_ > 0) {
    spdlog::info("Window: buffers to draw into come again after {} skipped frames ({:.1f} s)", skippedFrames_,
                 static_cast<double>(MonotonicTicks() - skipStart_) / static_cast<double>(MonotonicTicksPerSecond()));
    skippedFrames_ = 0;
  }
  backBufferIndex_ = index;
  std::uint32_t slotIndex = backBufferIndex_ % kBufferCount;
  FrameSlot& slot = Slot();
  if (fence_->CompletedValue() < slot.fenceValue) fence_->Wait(slot.fenceValue, -1);
  // The times of the frame last rendered with this slot, three frames back.
  if (slot.markMask != 0) {
    std::memcpy(lastTimestamps_.data(), static_cast<const std::uint8_t*>(readback_->Mapped()) + slotIndex * kSlotBytes,
                kSlotBytes);
    lastMarkMask_ = slot.markMask;
  }
  slot.markMask = 0;
  slot.allocator->Reset();
  list_->Reset(*slot.allocator, nullptr);
  frameOpen_ = true;

  GpuResource* buffer = backBuffer();
  GpuDescriptor rtv = backBufferRtv();
  // Written each frame: the window system may have handed out buffers the last acquisition did not know.
  device_->CreateRenderTargetView(buffer, nullptr, rtv);
  list_->ResourceBarrier(GpuBarrier::Transition(buffer, kGpuStatePresent, kGpuStateRenderTarget));
  list_->ClearRenderTargetView(rtv, clearColour);
  list_->SetRenderTarget(rtv);
  list_->SetViewport({0, 0, static_cast<float>(width_), static_cast<float>(height_), 0, 1});
  list_->SetScissor({0, 0, static_cast<std::int32_t>(width_), static_cast<std::int32_t>(height_)});
  return list_.get();
}

void Presenter::MarkTimestamp(GpuMark gpuMark, GpuCommandList* list) {
  const auto mark = static_cast<std::uint32_t>(gpuMark);
  if (mark >= kMarks || !queryHeap_) return;
  GpuCommandList* target = list != nullptr ? list : list_.get();
  std::uint32_t slotIndex = backBufferIndex_ % kBufferCount;
  target->EndTimestamp(*queryHeap_, slotIndex * kMarks + mark);
  Slot().markMask |= 1u << mark;
}

float Presenter::TimestampMs(GpuMark fromMark, GpuMark toMark) const {
  const auto from = static_cast<std::uint32_t>(fromMark), to = static_cast<std::uint32_t>(toMark);
  if (from >= kMarks || to >= kMarks) return -1;
  if ((lastMarkMask_ & (1u << from)) == 0 || (lastMarkMask_ & (1u << to)) == 0) return -1;
  if (timestampFrequency_ <= 0 || lastTimestamps_[to] < lastTimestamps_[from]) return -1;
  return static_cast<float>(static_cast<double>(lastTimestamps_[to] - lastTimestamps_[from]) * 1000.0 /
                            timestampFrequency_);
}

void Presenter::Present(bool allowTearing, Reflex* reflex, std::uint64_t frameId) {
  if (!frameOpen_) return;
  std::uint32_t slotIndex = backBufferIndex_ % kBufferCount;
  FrameSlot& slot = Slot();
  list_->ResourceBarrier(GpuBarrier::Transition(backBuffer(), kGpuStateRenderTarget, kGpuStatePresent));
  if (slot.markMask != 0) {
    list_->ResolveTimestamps(*queryHeap_, slotIndex * kMarks, kMarks, *readback_, slotIndex * kSlotBytes);
  }
  list_->Close();
  frameOpen_ = false;
  // The list and the fence's signal after it travel in the submission the present waits on: the
  // fence then passes once the list has run, as a signal queued after the present would.
  slot.fenceValue = nextFenceValue_++;
  GpuCommandList* lists[] = {list_.get()};
  GpuStatus executed = swapChain_->ExecuteForPresent(lists, *fence_, slot.fenceValue);
  if (GpuFailed(executed)) {
    // The present must not wait for a submission that was refused; the slot's fence still passes.
    queue_->Signal(*fence_, slot.fenceValue);
  }
  Mark(reflex, LatencyMarker::kRenderSubmitEnd, frameId);
  Mark(reflex, LatencyMarker::kPresentStart, frameId);
  bool tear = allowTearing && tearingSupported_;
  GpuStatus presented = swapChain_->Present(tear ? 0 : 1, tear);
  Mark(reflex, LatencyMarker::kPresentEnd, frameId);
  // Vulkan reports a lost device at submission as often as at presentation.
  GpuStatus lost = presented == kGpuDeviceLost ? presented : executed == kGpuDeviceLost ? executed : kGpuOk;
  if (lost != kGpuOk) spdlog::critical("GPU device lost (hr=0x{:08x} {})", lost, GpuStatusName(lost));
}

std::uint64_t Presenter::LastPresentCount() const { return swapChain_ ? swapChain_->PresentCount() : 0; }

bool Presenter::FrameStatistics(std::uint32_t& presentCount, std::uint64_t& syncTime) const {
  presentCount = 0;
  syncTime = 0;
  return false;
}

bool Presenter::IsWindowSmallerThanOutput() {
  if (!swapChain_ || window_ == nullptr) return true;
  DisplayDesc desc;
  int monitor = displays_->MonitorOf(window_);
  if (monitor < 0 || (!displaysRead_ && !displays_->Refresh()) || !displays_->Describe(monitor, desc)) return true;
  WindowRect w;
  SDL_GetWindowPosition(window_, &w.x, &w.y);
  SDL_GetWindowSize(window_, &w.width, &w.height);
  const WindowRect& o = desc.bounds;
  return o.x < w.x || o.y < w.y || w.x + w.width < o.x + o.width || w.y + w.height < o.y + o.height;
}

void Presenter::WaitForGpu() {
  if (queue_ == nullptr || !fence_) return;
  std::uint64_t value = nextFenceValue_++;
  queue_->Signal(*fence_, value);
  fence_->Wait(value, -1);
}

void Presenter::Destroy() {
  WaitForGpu();
  if (frameOpen_) list_->Close();
  frameOpen_ = false;
  list_.reset();
  for (FrameSlot& slot : slots_) slot = FrameSlot{};
  readback_.reset();
  queryHeap_.reset();
  rtvHeap_.reset();
  swapChain_.reset();
  fence_.reset();
  queue_ = nullptr;
  device_.reset();
  factory_.reset();
}

}  // namespace orvane
