// The Vulkan instance (adapters) and the two kinds of swap chain: on an SDL window's
// Vulkan surface, and offscreen (buffers that stay readable, with a pretend output).
#include <SDL.h>
#include <SDL_vulkan.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <thread>

#include "platform/gpu_vulkan_internal.h"

namespace orvane::platform::gpuvk {

namespace {

VkColorSpaceKHR ToVk(GpuColorSpace space) {
  return space == GpuColorSpace::kHdr10 ? VK_COLOR_SPACE_HDR10_ST2084_EXT : VK_COLOR_SPACE_SRGB_NONLINEAR_KHR;
}

// How long taking a buffer from the presentation engine may hold the caller: a few frames at the
// slowest refresh rates. A window system that does not answer (an X server that is stopped or
// starved) would otherwise hold the client's main thread for as long as it stays so; past this
// the frame is skipped and the next one asks again.
constexpr std::int64_t kAcquireWaitMs = 250;

// Takes buffers from the presentation engine on a thread of its own. The driver's acquire may ask
// the X server and wait for its answer whatever time-out it is given (Mesa's X11 one does), so
// only another thread can keep that wait from the caller; a request still under way when the
// caller stops waiting is collected by a later wait, nothing is lost.
class Acquirer {
 public:
  explicit Acquirer(VkDevice device) : device_(device), thread_([this] { Run(); }) {}
  ~Acquirer() {
    {
      std::lock_guard<std::mutex> lock(lock_);
      quit_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  Acquirer(const Acquirer&) = delete;
  Acquirer& operator=(const Acquirer&) = delete;

  bool Busy() const { return busy_; }
  // Starts taking the next buffer of `swapchain`, signalling `semaphore`; the swap chain and the
  // semaphore are the acquirer's until Collect has given the result.
  void Start(VkSwapchainKHR swapchain, VkSemaphore semaphore) {
    {
      std::lock_guard<std::mutex> lock(lock_);
      swapchain_ = swapchain;
      semaphore_ = semaphore;
      done_ = false;
      asked_ = true;
    }
    busy_ = true;
    changed_.notify_all();
  }
  // The started request's result, waiting `timeoutMs` at most for it (-1: as long as it takes);
  // false while it is still under way.
  bool Collect(std::int64_t timeoutMs, VkResult& result, std::uint32_t& index) {
    std::unique_lock<std::mutex> lock(lock_);
    auto finished = [this] { return done_; };
    if (timeoutMs < 0) {
      changed_.wait(lock, finished);
    } else if (!changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), finished)) {
      return false;
    }
    result = result_;
    index = index_;
    done_ = false;
    busy_ = false;
    return true;
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> lock(lock_);
    for (;;) {
      changed_.wait(lock, [this] { return quit_ || asked_; });
      if (quit_) return;
      asked_ = false;
      VkSwapchainKHR swapchain = swapchain_;
      VkSemaphore semaphore = semaphore_;
      lock.unlock();
      std::uint32_t index = 0;
      VkResult r =
          vkAcquireNextImageKHR(device_, swapchain, kAcquireWaitMs * 1'000'000, semaphore, VK_NULL_HANDLE, &index);
      lock.lock();
      result_ = r;
      index_ = index;
      done_ = true;
      changed_.notify_all();
    }
  }

  VkDevice device_;
  std::mutex lock_;
  std::condition_variable changed_;
  bool quit_ = false, asked_ = false, done_ = false;  // under lock_
  VkSwapchainKHR swapchain_ = VK_NULL_HANDLE;         // under lock_
  VkSemaphore semaphore_ = VK_NULL_HANDLE;            // under lock_
  VkResult result_ = VK_SUCCESS;                      // under lock_
  std::uint32_t index_ = 0;                           // under lock_
  bool busy_ = false;                                 // the caller's own: started and not yet collected
  std::thread thread_;
};

int AdapterRank(VkPhysicalDeviceType type) {
  switch (type) {
    case VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU: return 0;
    case VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU: return 1;
    case VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU: return 2;
    case VK_PHYSICAL_DEVICE_TYPE_CPU: return 3;
    default: return 4;
  }
}

// What both kinds of swap chain share: the present ring on the queue's timeline.
class SwapChainBase : public GpuSwapChain {
 public:
  SwapChainBase(Device& device, const GpuSwapChainDesc& desc) : device_(device), queue_(device.TheQueue()), desc_(desc) {}

  std::uint32_t Width() const override { return width_; }
  std::uint32_t Height() const override { return height_; }
  GpuFormat Format() const override { return format_; }
  std::uint32_t BufferCount() const override { return count_; }
  GpuResource* Buffer(std::uint32_t index) override { return index < count_ ? buffers_[index].get() : nullptr; }
  GpuColorSpace ColorSpace() const override { return colorSpace_; }
  std::uint64_t PresentCount() const override { return presentCount_; }

  GpuStatus ExecuteForPresent(std::span<GpuCommandList* const> lists, GpuFence& fence,
                              std::uint64_t value) override {
    // Only the first such submission before a present signals the presentation's semaphore.
    VkSemaphore signal = framePending_ ? VK_NULL_HANDLE : PresentWait();
    std::uint64_t reached = 0;
    GpuQueue::FenceValue after{&fence, value};
    GpuStatus s = queue_.ExecuteAndSignal(lists, {&after, 1}, signal, reached);
    if (GpuFailed(s)) return s;
    if (!framePending_) frameSignal_ = signal;
    framePending_ = true;
    frameValue_ = reached;
    return kGpuOk;
  }

  bool WaitForFrameLatency(std::uint32_t timeoutMs) override {
    std::uint32_t latency = std::max<std::uint32_t>(desc_.maxFrameLatency, 1);
    if (presentValues_.size() < latency) return true;
    return queue_.WaitTimeline(presentValues_[presentValues_.size() - latency], timeoutMs);
  }

 protected:
  // The binary semaphore the presentation engine waits on for the current buffer (none offscreen).
  virtual VkSemaphore PresentWait() { return VK_NULL_HANDLE; }
  // The submission the present waits for: the one ExecuteForPresent made, else an empty one.
  GpuStatus FrameSubmission(std::uint64_t& value) {
    bool pending = framePending_;
    framePending_ = false;
    // A buffer taken after that submission was not signalled by it.
    if (pending && frameSignal_ == PresentWait()) {
      value = frameValue_;
      return kGpuOk;
    }
    return queue_.Submit({}, PresentWait(), value);
  }
  void NotePresent(std::uint64_t value) {
    presentValues_.push_back(value);
    if (presentValues_.size() > 8) presentValues_.pop_front();
    ++presentCount_;
  }
  // Nothing of the queue's work may still use the buffers when they are replaced; pending waits
  // (an acquisition) are flushed first so that they cannot outlive what they wait for.
  void Drain() {
    std::uint64_t value = 0;
    if (!GpuFailed(queue_.Submit({}, VK_NULL_HANDLE, value))) queue_.WaitTimeline(value, -1);
    queue_.WaitIdle();
  }
  Resource& Slot(std::uint32_t i) {
    while (buffers_.size() <= i) buffers_.push_back(std::make_unique<Resource>(device_));
    return *buffers_[i];
  }

  Device& device_;
  Queue& queue_;
  GpuSwapChainDesc desc_;
  std::uint32_t width_ = 0, height_ = 0, count_ = 0;
  GpuFormat format_ = GpuFormat::kRgba8;
  GpuColorSpace colorSpace_ = GpuColorSpace::kSrgb;
  std::vector<std::unique_ptr<Resource>> buffers_;
  std::deque<std::uint64_t> presentValues_;
  std::uint64_t presentCount_ = 0;
  bool framePending_ = false;  // ExecuteForPresent ran since the last present
  VkSemaphore frameSignal_ = VK_NULL_HANDLE;  // what its first submission signalled for the present
  std::uint64_t frameValue_ = 0;
};

class OffscreenSwapChain final : public SwapChainBase {
 public:
  OffscreenSwapChain(Device& device, const GpuSwapChainDesc& desc, std::shared_ptr<const GpuOffscreenOutput> output)
      : SwapChainBase(device, desc), output_(std::move(output)) {}
  ~OffscreenSwapChain() override { Drain(); }

  GpuStatus Build(std::uint32_t count, std::uint32_t width, std::uint32_t height, GpuFormat format) {
    if (count < 2 || count > 8 || width == 0 || height == 0) {
      return Refused("CreateOffscreenSwapChain", kGpuInvalidArgument,
                     fmt::format("{} buffers of {}x{}", count, width, height));
    }
    if (format != GpuFormat::kRgba8 && format != GpuFormat::kBgra8 && format != GpuFormat::kRgb10a2) {
      return Refused("CreateOffscreenSwapChain", kGpuInvalidArgument, "not a format a swap chain presents");
    }
    for (std::uint32_t i = 0; i < count; ++i) {
      GpuStatus s = Slot(i).InitTexture({width, height, format, kGpuAllowRenderTarget}, kGpuStatePresent);
      if (GpuFailed(s)) return s;
    }
    count_ = count;
    width_ = width;
    height_ = height;
    format_ = format;
    current_ = 0;
    if (format != GpuFormat::kRgb10a2) colorSpace_ = GpuColorSpace::kSrgb;
    return kGpuOk;
  }

  std::uint32_t CurrentBackBufferIndex() override { return current_; }

  GpuStatus Present(std::uint32_t /*syncInterval*/, bool /*allowTearing*/) override {
    std::uint64_t value = 0;
    GpuStatus s = FrameSubmission(value);
    if (GpuFailed(s)) return s;
    NotePresent(value);
    current_ = (current_ + 1) % count_;
    return kGpuOk;
  }

  bool TearingSupported() override { return output_->tearing; }

  GpuStatus ResizeBuffers(std::uint32_t bufferCount, std::uint32_t width, std::uint32_t height,
                          GpuFormat format) override {
    Drain();
    return Build(bufferCount == 0 ? count_ : bufferCount, width == 0 ? width_ : width, height == 0 ? height_ : height,
                 format == GpuFormat::kUnknown ? format_ : format);
  }

  bool CheckColorSpaceSupport(GpuColorSpace space) override {
    // As a display does: PQ output only while the display is in HDR mode, and only from 10-bit buffers.
    if (space == GpuColorSpace::kSrgb) return true;
    return output_->hdr10 && format_ == GpuFormat::kRgb10a2;
  }

  GpuStatus SetColorSpace(GpuColorSpace space) override {
    if (!CheckColorSpaceSupport(space)) {
      return Refused("SetColorSpace", kGpuFail, "the output does not take this colour space in this format");
    }
    colorSpace_ = space;
    return kGpuOk;
  }

  std::uint32_t Recreations() const override { return 0; }

 private:
  std::shared_ptr<const GpuOffscreenOutput> output_;
  std::uint32_t current_ = 0;
};

class WindowSwapChain final : public SwapChainBase {
 public:
  WindowSwapChain(Device& device, const GpuSwapChainDesc& desc, VkSurfaceKHR surface)
      : SwapChainBase(device, desc), surface_(surface), acquirer_(std::make_unique<Acquirer>(device.Handle())) {}

  ~WindowSwapChain() override {
    FinishAcquiring();
    acquirer_.reset();
    Drain();
    VkDevice d = device_.Handle();
    for (auto& b : buffers_) b->ReleaseViews();
    buffers_.clear();
    for (VkSemaphore s : acquireSemaphores_) vkDestroySemaphore(d, s, nullptr);
    for (VkSemaphore s : renderDone_) vkDestroySemaphore(d, s, nullptr);
    if (swapchain_ != VK_NULL_HANDLE) vkDestroySwapchainKHR(d, swapchain_, nullptr);
    vkDestroySurfaceKHR(device_.Instance(), surface_, nullptr);
  }

  GpuStatus Init() {
    VkBool32 supported = VK_FALSE;
    vkGetPhysicalDeviceSurfaceSupportKHR(device_.Physical(), device_.QueueFamily(), surface_, &supported);
    if (!supported) return Refused("vkGetPhysicalDeviceSurfaceSupportKHR", kGpuFail, "the queue cannot present here");
    std::uint32_t n = 0;
    vkGetPhysicalDeviceSurfacePresentModesKHR(device_.Physical(), surface_, &n, nullptr);
    std::vector<VkPresentModeKHR> modes(n);
    vkGetPhysicalDeviceSurfacePresentModesKHR(device_.Physical(), surface_, &n, modes.data());
    for (VkPresentModeKHR m : modes) {
      if (m == VK_PRESENT_MODE_IMMEDIATE_KHR) immediate_ = true;
      if (m == VK_PRESENT_MODE_MAILBOX_KHR) mailbox_ = true;
    }
    return Build(desc_.bufferCount, desc_.width, desc_.height, desc_.format, GpuColorSpace::kSrgb,
                 VK_PRESENT_MODE_FIFO_KHR);
  }

  std::uint32_t CurrentBackBufferIndex() override {
    if (!acquired_) Acquire();
    return acquired_ ? current_ : kNoBuffer;
  }

  GpuStatus Present(std::uint32_t syncInterval, bool allowTearing) override {
    if (!acquired_) {  // nothing was drawn into a buffer since the last present
      framePending_ = false;
      return kGpuOk;
    }
    VkSemaphore done = renderDone_[current_];
    std::uint64_t value = 0;
    GpuStatus s = FrameSubmission(value);
    if (GpuFailed(s)) return s;
    VkPresentInfoKHR info{VK_STRUCTURE_TYPE_PRESENT_INFO_KHR};
    info.waitSemaphoreCount = 1;
    info.pWaitSemaphores = &done;
    info.swapchainCount = 1;
    info.pSwapchains = &swapchain_;
    info.pImageIndices = &current_;
    // A CPU driver's present waits for the frame's rendering before it copies the picture into the
    // window; under the queue's lock that would hold every other submitter on the queue (the
    // decoder's copies into the surface pool) for the whole frame. The frame is waited for first,
    // without the lock.
    if (device_.CpuDevice()) queue_.WaitTimeline(value, -1);
    VkResult r;
    {
      std::lock_guard<std::mutex> lock(queue_.Lock());
      r = vkQueuePresentKHR(queue_.Handle(), &info);
    }
    acquired_ = false;
    NotePresent(value);
    VkPresentModeKHR wanted = VK_PRESENT_MODE_FIFO_KHR;
    if (syncInterval == 0 && allowTearing && TearingSupported()) {
      wanted = immediate_ ? VK_PRESENT_MODE_IMMEDIATE_KHR : VK_PRESENT_MODE_MAILBOX_KHR;
    }
    if (wanted != mode_) {
      // A present mode is fixed for a swap chain's life: the next frame gets one in the new mode.
      mode_ = wanted;
      rebuild_ = true;
    }
    if (r == VK_ERROR_OUT_OF_DATE_KHR || r == VK_SUBOPTIMAL_KHR) {
      rebuild_ = true;
      outOfDate_ = true;
      return kGpuOk;
    }
    return Checked("vkQueuePresentKHR", r);
  }

  bool TearingSupported() override { return immediate_ || mailbox_; }

  GpuStatus ResizeBuffers(std::uint32_t bufferCount, std::uint32_t width, std::uint32_t height,
                          GpuFormat format) override {
    GpuColorSpace space = colorSpace_;
    if (format != GpuFormat::kRgb10a2 && format != GpuFormat::kUnknown) space = GpuColorSpace::kSrgb;
    VkSurfaceFormatKHR chosen;
    GpuFormat ours;
    if (!ChooseFormat(format == GpuFormat::kUnknown ? format_ : format, space, chosen, ours)) {
      return Refused("ResizeBuffers", kGpuFail, "the surface offers no such format");
    }
    return Build(bufferCount == 0 ? count_ : bufferCount, width == 0 ? width_ : width, height == 0 ? height_ : height,
                 ours, space, mode_);
  }

  bool CheckColorSpaceSupport(GpuColorSpace space) override {
    VkSurfaceFormatKHR chosen;
    GpuFormat ours;
    return ChooseFormat(format_, space, chosen, ours) && ours == format_;
  }

  GpuStatus SetColorSpace(GpuColorSpace space) override {
    if (!CheckColorSpaceSupport(space)) {
      return Refused("SetColorSpace", kGpuFail, "the output does not take this colour space in this format");
    }
    if (space == colorSpace_) return kGpuOk;
    return Build(count_, width_, height_, format_, space, mode_);
  }

  std::uint32_t Recreations() const override { return recreations_; }

 private:
  VkSemaphore PresentWait() override { return acquired_ ? renderDone_[current_] : VK_NULL_HANDLE; }

  std::vector<VkSurfaceFormatKHR> SurfaceFormats() {
    std::uint32_t n = 0;
    vkGetPhysicalDeviceSurfaceFormatsKHR(device_.Physical(), surface_, &n, nullptr);
    std::vector<VkSurfaceFormatKHR> formats(n);
    vkGetPhysicalDeviceSurfaceFormatsKHR(device_.Physical(), surface_, &n, formats.data());
    return formats;
  }

  // An 8-bit request takes RGBA or, as most window systems scan out, BGRA.
  bool ChooseFormat(GpuFormat format, GpuColorSpace space, VkSurfaceFormatKHR& chosen, GpuFormat& ours) {
    std::vector<std::pair<VkFormat, GpuFormat>> candidates;
    if (format == GpuFormat::kRgb10a2) {
      candidates = {{VK_FORMAT_A2B10G10R10_UNORM_PACK32, GpuFormat::kRgb10a2}};
    } else {
      candidates = {{VK_FORMAT_R8G8B8A8_UNORM, GpuFormat::kRgba8}, {VK_FORMAT_B8G8R8A8_UNORM, GpuFormat::kBgra8}};
    }
    std::vector<VkSurfaceFormatKHR> offered = SurfaceFormats();
    for (auto [vkFormat, gpuFormat] : candidates) {
      for (const VkSurfaceFormatKHR& f : offered) {
        if (f.format == vkFormat && f.colorSpace == ToVk(space)) {
          chosen = f;
          ours = gpuFormat;
          return true;
        }
      }
    }
    return false;
  }

  GpuStatus Build(std::uint32_t count, std::uint32_t width, std::uint32_t height, GpuFormat format, GpuColorSpace space,
                  VkPresentModeKHR mode) {
    // The swap chain and its semaphores change below: an acquisition under way must end first.
    FinishAcquiring();
    VkSurfaceFormatKHR surfaceFormat;
    GpuFormat ours;
    if (!ChooseFormat(format, space, surfaceFormat, ours)) {
      return Refused("vkGetPhysicalDeviceSurfaceFormatsKHR", kGpuFail, "the surface offers no such format");
    }
    VkSurfaceCapabilitiesKHR caps;
    VkResult r = vkGetPhysicalDeviceSurfaceCapabilitiesKHR(device_.Physical(), surface_, &caps);
    if (r != VK_SUCCESS) return Failed("vkGetPhysicalDeviceSurfaceCapabilitiesKHR", r);
    VkExtent2D extent{width, height};
    if (caps.currentExtent.width != 0xFFFFFFFFu) {
      // The window system fixes the size to the window's own.
      extent = caps.currentExtent;
    } else {
      extent.width = std::clamp(extent.width, caps.minImageExtent.width, caps.maxImageExtent.width);
      extent.height = std::clamp(extent.height, caps.minImageExtent.height, caps.maxImageExtent.height);
    }
    if (extent.width == 0 || extent.height == 0) return kGpuFail;  // a minimised window: keep what exists
    std::uint32_t images = std::max(count, caps.minImageCount);
    if (caps.maxImageCount > 0) images = std::min(images, caps.maxImageCount);

    Drain();
    VkSwapchainCreateInfoKHR info{VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR};
    info.surface = surface_;
    info.minImageCount = images;
    info.imageFormat = surfaceFormat.format;
    info.imageColorSpace = surfaceFormat.colorSpace;
    info.imageExtent = extent;
    info.imageArrayLayers = 1;
    info.imageUsage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT |
                      (caps.supportedUsageFlags & (VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
                                                   VK_IMAGE_USAGE_SAMPLED_BIT));
    info.imageSharingMode = VK_SHARING_MODE_EXCLUSIVE;
    info.preTransform = caps.currentTransform;
    info.compositeAlpha = (caps.supportedCompositeAlpha & VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR)
                              ? VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR
                              : static_cast<VkCompositeAlphaFlagBitsKHR>(caps.supportedCompositeAlpha &
                                                                         -caps.supportedCompositeAlpha);
    info.presentMode = mode;
    info.clipped = VK_TRUE;
    info.oldSwapchain = swapchain_;
    VkSwapchainKHR created = VK_NULL_HANDLE;
    VkDevice d = device_.Handle();
    r = vkCreateSwapchainKHR(d, &info, nullptr, &created);
    if (r != VK_SUCCESS) return Failed("vkCreateSwapchainKHR", r);
    if (swapchain_ != VK_NULL_HANDLE) vkDestroySwapchainKHR(d, swapchain_, nullptr);
    swapchain_ = created;
    acquired_ = false;
    std::uint32_t n = 0;
    vkGetSwapchainImagesKHR(d, swapchain_, &n, nullptr);
    std::vector<VkImage> vkImages(n);
    vkGetSwapchainImagesKHR(d, swapchain_, &n, vkImages.data());
    for (std::uint32_t i = 0; i < n; ++i) {
      Slot(i).AdoptSwapImage(vkImages[i], surfaceFormat.format, ours, extent.width, extent.height);
    }
    // Fresh semaphores: the old ones may still be tied to presents of the retired swap chain.
    for (VkSemaphore s : renderDone_) vkDestroySemaphore(d, s, nullptr);
    for (VkSemaphore s : acquireSemaphores_) vkDestroySemaphore(d, s, nullptr);
    renderDone_.assign(n, VK_NULL_HANDLE);
    acquireSemaphores_.assign(n + 1, VK_NULL_HANDLE);
    acquireValues_.assign(n + 1, 0);
    VkSemaphoreCreateInfo semInfo{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
    for (VkSemaphore& s : renderDone_) vkCreateSemaphore(d, &semInfo, nullptr, &s);
    for (VkSemaphore& s : acquireSemaphores_) vkCreateSemaphore(d, &semInfo, nullptr, &s);
    nextAcquire_ = 0;
    count_ = n;
    width_ = extent.width;
    height_ = extent.height;
    format_ = ours;
    colorSpace_ = space;
    mode_ = mode;
    rebuild_ = false;
    return kGpuOk;
  }

  void Rebuild() {
    if (!GpuFailed(Build(count_, width_, height_, format_, colorSpace_, mode_)) && outOfDate_) ++recreations_;
    outOfDate_ = false;
  }

  // Takes the next buffer, waiting a frame's time at most; acquired_ tells whether it came.
  void Acquire() {
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (!acquirer_->Busy()) {
        if (rebuild_) Rebuild();
        std::size_t slot = nextAcquire_;
        // The slot's semaphore is free again only once the submission that waited on it has run;
        // a queue that has not got there yet leaves this frame without a buffer.
        if (!queue_.WaitTimeline(acquireValues_[slot], kAcquireWaitMs)) return;
        acquiringSlot_ = slot;
        acquirer_->Start(swapchain_, acquireSemaphores_[slot]);
      }
      VkResult r = VK_SUCCESS;
      std::uint32_t index = 0;
      // Still under way: this frame has no buffer, and a later one collects the result.
      if (!acquirer_->Collect(kAcquireWaitMs, r, index)) return;
      if (!TakeAcquired(r, index)) return;
      if (acquired_) return;
    }
  }

  // Ends an acquisition under way, as long as it takes, keeping a buffer it brought.
  void FinishAcquiring() {
    if (!acquirer_ || !acquirer_->Busy()) return;
    VkResult r = VK_SUCCESS;
    std::uint32_t index = 0;
    acquirer_->Collect(-1, r, index);
    TakeAcquired(r, index);
  }

  // What an acquisition gave; false when another try now would not help (no buffer in time, or a
  // failure), true with acquired_ set when a buffer came, true without when the buffers no longer
  // fit the window and are to be made again.
  bool TakeAcquired(VkResult r, std::uint32_t index) {
    std::size_t slot = acquiringSlot_;
    // No buffer in time: the semaphore was left untouched, and the next frame asks again.
    if (r == VK_TIMEOUT || r == VK_NOT_READY) return false;
    if (r == VK_SUCCESS || r == VK_SUBOPTIMAL_KHR) {
      queue_.AddBinaryWait(acquireSemaphores_[slot]);
      // The next submission consumes the wait; the semaphore is free again once it has run.
      acquireValues_[slot] = queue_.LastSubmitted() + 1;
      nextAcquire_ = (slot + 1) % acquireSemaphores_.size();
      current_ = index;
      acquired_ = true;
      if (r == VK_SUBOPTIMAL_KHR) {
        rebuild_ = true;
        outOfDate_ = true;
      }
      return true;
    }
    if (r != VK_ERROR_OUT_OF_DATE_KHR) {
      Failed("vkAcquireNextImageKHR", r);
      return false;
    }
    outOfDate_ = true;
    rebuild_ = true;
    return true;
  }

  VkSurfaceKHR surface_;
  VkSwapchainKHR swapchain_ = VK_NULL_HANDLE;
  VkPresentModeKHR mode_ = VK_PRESENT_MODE_FIFO_KHR;
  bool immediate_ = false, mailbox_ = false;
  bool acquired_ = false;
  bool rebuild_ = false;
  bool outOfDate_ = false;
  std::uint32_t current_ = 0;
  std::uint32_t recreations_ = 0;
  std::vector<VkSemaphore> acquireSemaphores_;
  std::vector<std::uint64_t> acquireValues_;
  std::size_t nextAcquire_ = 0;
  std::size_t acquiringSlot_ = 0;  // the semaphore slot of the acquisition started last
  std::vector<VkSemaphore> renderDone_;
  std::unique_ptr<Acquirer> acquirer_;
};

class Factory final : public GpuFactory {
 public:
  ~Factory() override {
    if (instance_ != VK_NULL_HANDLE) vkDestroyInstance(instance_, nullptr);
  }

  GpuStatus Init() {
    std::uint32_t version = 0;
    if (vkEnumerateInstanceVersion(&version) != VK_SUCCESS || version < VK_API_VERSION_1_3) {
      return Refused("vkEnumerateInstanceVersion", kGpuFail, "the Vulkan loader is older than 1.3");
    }
    std::uint32_t n = 0;
    vkEnumerateInstanceExtensionProperties(nullptr, &n, nullptr);
    std::vector<VkExtensionProperties> available(n);
    vkEnumerateInstanceExtensionProperties(nullptr, &n, available.data());
    auto has = [&](const char* name) {
      return std::any_of(available.begin(), available.end(),
                         [&](const VkExtensionProperties& e) { return std::strcmp(e.extensionName, name) == 0; });
    };
    std::vector<const char*> extensions;
    for (const char* name : {"VK_KHR_surface", "VK_KHR_xlib_surface", "VK_KHR_xcb_surface", "VK_KHR_wayland_surface",
                             "VK_EXT_swapchain_colorspace", "VK_EXT_debug_utils"}) {
      if (has(name)) extensions.push_back(name);
    }
    debugNames_ = has("VK_EXT_debug_utils");
    VkApplicationInfo app{VK_STRUCTURE_TYPE_APPLICATION_INFO};
    app.pApplicationName = "Quillon";
    app.apiVersion = VK_API_VERSION_1_3;
    VkInstanceCreateInfo info{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
    info.pApplicationInfo = &app;
    info.enabledExtensionCount = static_cast<std::uint32_t>(extensions.size());
    info.ppEnabledExtensionNames = extensions.data();
    VkResult r = vkCreateInstance(&info, nullptr, &instance_);
    // No Vulkan driver at all is a machine without a usable GPU: a factory with no adapters.
    if (r == VK_ERROR_INCOMPATIBLE_DRIVER) return kGpuOk;
    if (r != VK_SUCCESS) return Failed("vkCreateInstance", r);
    std::uint32_t count = 0;
    r = vkEnumeratePhysicalDevices(instance_, &count, nullptr);
    if (r != VK_SUCCESS) return Failed("vkEnumeratePhysicalDevices", r);
    std::vector<VkPhysicalDevice> devices(count);
    vkEnumeratePhysicalDevices(instance_, &count, devices.data());
    for (VkPhysicalDevice device : devices) {
      VkPhysicalDeviceIDProperties ids{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ID_PROPERTIES};
      VkPhysicalDeviceProperties2 props{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2};
      props.pNext = &ids;
      vkGetPhysicalDeviceProperties2(device, &props);
      if (props.properties.apiVersion < VK_API_VERSION_1_3) continue;
      Adapter a;
      a.device = device;
      a.rank = AdapterRank(props.properties.deviceType);
      a.desc.description = props.properties.deviceName;
      a.desc.vendorId = props.properties.vendorID;
      a.desc.deviceId = props.properties.deviceID;
      a.desc.luidValid = ids.deviceLUIDValid == VK_TRUE;
      std::memcpy(a.desc.luid, ids.deviceLUID, sizeof(a.desc.luid));
      VkPhysicalDeviceMemoryProperties memory;
      vkGetPhysicalDeviceMemoryProperties(device, &memory);
      for (std::uint32_t h = 0; h < memory.memoryHeapCount; ++h) {
        if (memory.memoryHeaps[h].flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT) a.desc.dedicatedVideoMemory += memory.memoryHeaps[h].size;
      }
      adapters_.push_back(a);
    }
    std::stable_sort(adapters_.begin(), adapters_.end(), [](const Adapter& x, const Adapter& y) { return x.rank < y.rank; });
    return kGpuOk;
  }

  GpuStatus EnumAdapter(std::uint32_t index, GpuAdapterDesc& desc) override {
    if (index >= adapters_.size()) return kGpuNotFound;
    desc = adapters_[index].desc;
    return kGpuOk;
  }

  GpuStatus CreateDevice(std::uint32_t adapterIndex, std::unique_ptr<GpuDevice>& out) override {
    if (adapterIndex >= adapters_.size()) return kGpuNotFound;
    auto device =
        std::make_unique<Device>(instance_, adapters_[adapterIndex].device, adapters_[adapterIndex].desc, debugNames_);
    GpuStatus s = device->Init();
    if (GpuFailed(s)) return s;
    out = std::move(device);
    return kGpuOk;
  }

  GpuStatus CreateSwapChainForWindow(GpuDevice& device, SDL_Window* window, const GpuSwapChainDesc& desc,
                                     std::unique_ptr<GpuSwapChain>& out) override {
    if (window == nullptr) return kGpuInvalidArgument;  // a size of 0 takes the window's own
    VkSurfaceKHR surface = VK_NULL_HANDLE;
    if (SDL_Vulkan_CreateSurface(window, instance_, &surface) != SDL_TRUE) {
      return Refused("SDL_Vulkan_CreateSurface", kGpuFail, SDL_GetError());
    }
    auto chain = std::make_unique<WindowSwapChain>(static_cast<Device&>(device), desc, surface);
    GpuStatus s = chain->Init();
    if (GpuFailed(s)) return s;
    out = std::move(chain);
    return kGpuOk;
  }

  GpuStatus CreateOffscreenSwapChain(GpuDevice& device, const GpuSwapChainDesc& desc,
                                     std::shared_ptr<const GpuOffscreenOutput> output,
                                     std::unique_ptr<GpuSwapChain>& out) override {
    if (!output) output = std::make_shared<GpuOffscreenOutput>();
    auto chain = std::make_unique<OffscreenSwapChain>(static_cast<Device&>(device), desc, std::move(output));
    GpuStatus s = chain->Build(desc.bufferCount, desc.width, desc.height, desc.format);
    if (GpuFailed(s)) return s;
    out = std::move(chain);
    return kGpuOk;
  }

 private:
  struct Adapter {
    VkPhysicalDevice device = VK_NULL_HANDLE;
    int rank = 0;
    GpuAdapterDesc desc;
  };
  VkInstance instance_ = VK_NULL_HANDLE;
  bool debugNames_ = false;
  std::vector<Adapter> adapters_;
};

}  // namespace

}  // namespace orvane::platform::gpuvk

namespace orvane::platform {

GpuStatus CreateGpuFactory(std::unique_ptr<GpuFactory>& out) {
  auto factory = std::make_unique<gpuvk::Factory>();
  GpuStatus s = factory->Init();
  if (GpuFailed(s)) return s;
  out = std::move(factory);
  return kGpuOk;
}

}  // namespace orvane::platform
