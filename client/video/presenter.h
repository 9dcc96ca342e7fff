#pragma once

// The presenter: the client's GPU device and everything needed to put one picture per loop
// iteration into the main window — the direct queue, a swap chain of three buffers with at most one
// frame queued, one command list with an allocator per buffer, a fence, and a ring of GPU time
// stamps that every GPU stage of the picture path marks. It also follows the display the window is
// on (refresh rate, HDR mode, luminance, SDR white level) and switches the swap chain between SDR
// and HDR10 output. Main thread only.
//
// Per frame: Resize when the window size changed, UpdateDisplayInfo (and SetHdr when it returned
// true or on the first frame), WaitForFrameLatency, BeginFrame, MarkTimestamp 0, the picture
// passes, the overlay, MarkTimestamp 5, Present. BeginFrame gives no list when the window system
// handed out no buffer within a frame's time: that frame is skipped, and the next one asks again.
//
// Only Create and Resize throw (std::runtime_error: "<step> failed (hr=0x<8 hex digits>)", or
// "No GPU with Vulkan found"); everything else reports by its result and the log.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "client/video/gpu_mark.h"
#include "platform/display_info.h"
#include "platform/gpu.h"

struct SDL_Window;

namespace orvane {

class Reflex;

class Presenter {
 public:
  // What was last found for the window's display.
  struct DisplayInfo {
    bool valid = false;  // a display matching the window's was found
    bool hdr = false;    // the display is in HDR10 mode
    float peakNits = 0;
    float fullFramePeakNits = 0;
    float sdrWhiteNits = 200;
    float refreshHz = 60;
    std::string deviceName;
  };

  // Where frames go: the window's surface, or (window null) an offscreen swap chain whose pretend
  // output says whether it takes HDR10.
  struct Target {
    SDL_Window* window = nullptr;
    std::shared_ptr<const platform::GpuOffscreenOutput> offscreen;
  };

  static constexpr std::uint32_t kMarks = kGpuMarkCount;
  static constexpr std::uint32_t kBufferCount = 3;

  // `displays` answers the display queries; by default SDL's view of the displays.
  explicit Presenter(std::shared_ptr<platform::DisplayInfoSource> displays = platform::CreateSdlDisplayInfo());
  ~Presenter();
  Presenter(const Presenter&) = delete;
  Presenter& operator=(const Presenter&) = delete;

  bool Create(const Target& target, std::uint32_t width, std::uint32_t height);
  void Resize(std::uint32_t width, std::uint32_t height);
  bool SetHdr(bool on);
  bool UpdateDisplayInfo();
  void WaitForFrameLatency();
  platform::GpuCommandList* BeginFrame(const float clearColour[4]);
  // The mark into `list`, or into the frame's list when null.
  void MarkTimestamp(GpuMark mark, platform::GpuCommandList* list = nullptr);
  // Milliseconds between two marks of the last collected frame, or -1.
  float TimestampMs(GpuMark from, GpuMark to) const;
  void Present(bool allowTearing, Reflex* reflex, std::uint64_t frameId);
  std::uint64_t LastPresentCount() const;
  // The swap chain's present count and the clock time of the last vertical blank; false where the
  // window system does not report them (as here).
  bool FrameStatistics(std::uint32_t& presentCount, std::uint64_t& syncTime) const;
  bool IsWindowSmallerThanOutput();
  void WaitForGpu();
  void Destroy();
  float QuerySdrWhiteLevel(const std::string& deviceName);

  platform::GpuDevice* device() const { return device_.get(); }
  platform::GpuQueue* queue() const { return queue_; }
  platform::GpuCommandList* list() const { return list_.get(); }
  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  bool hdrOutput() const { return hdrOutput_; }
  bool tearingSupported() const { return tearingSupported_; }
  const DisplayInfo& display() const { return display_; }
  const std::string& adapterName() const { return adapterName_; }
  platform::GpuSwapChain* swapChain() const { return swapChain_.get(); }
  std::uint32_t backBufferIndex() const { return backBufferIndex_; }
  platform::GpuResource* backBuffer() const;
  platform::GpuDescriptor backBufferRtv() const;

 private:
  // One per back buffer; a window system that hands out more buffers than asked for shares slots
  // between them, which the slot's fence keeps safe.
  struct FrameSlot {
    std::unique_ptr<platform::GpuCommandAllocator> allocator;
    std::uint64_t fenceValue = 0;  // signalled after the slot's last submission
    std::uint32_t markMask = 0;    // marks written into the slot's queries in its last frame
  };

  // Takes the buffer to draw into next and makes the buffers' views; false when the window system
  // handed out none in time (the views are made all the same).
  bool AcquireBackBuffers();
  FrameSlot& Slot() { return slots_[backBufferIndex_ % slots_.size()]; }

  std::shared_ptr<platform::DisplayInfoSource> displays_;
  SDL_Window* window_ = nullptr;
  std::uint32_t width_ = 0, height_ = 0;
  std::unique_ptr<platform::GpuFactory> factory_;
  std::unique_ptr<platform::GpuDevice> device_;
  platform::GpuQueue* queue_ = nullptr;
  std::unique_ptr<platform::GpuSwapChain> swapChain_;
  std::unique_ptr<platform::GpuDescriptorHeap> rtvHeap_;
  std::unique_ptr<platform::GpuCommandList> list_;
  std::unique_ptr<platform::GpuFence> fence_;
  std::uint64_t nextFenceValue_ = 1;
  std::uint32_t backBufferIndex_ = 0;
  bool tearingSupported_ = false;
  bool hdrOutput_ = false;
  DisplayInfo display_;
  bool displaysRead_ = false;
  int lastMonitor_ = -2;
  std::int64_t nextDisplayQuery_ = 0;
  std::string adapterName_;
  std::array<FrameSlot, kBufferCount> slots_;
  std::unique_ptr<platform::GpuQueryHeap> queryHeap_;
  std::unique_ptr<platform::GpuResource> readback_;
  double timestampFrequency_ = 0;
  std::array<std::uint64_t, kMarks> lastTimestamps_{};
  std::uint32_t lastMarkMask_ = 0;
  bool frameOpen_ = false;  // BeginFrame's list is recording
  std::uint64_t skippedFrames_ = 0;  // frames in a row that got no buffer to draw into
  std::int64_t skipStart_ = 0;       // when the first of them was skipped (MonotonicTicks)
};

}  // namespace orvane
