// A video processor device for the RTX Video bridge's tests. Its shared textures are real
// textures of the GPU layer's device and its "blit" is real GPU work on that device's queue
// (waiting for and signalling the shared fence around a clear of the output to a colour that
// says whether super resolution was on), so the post chain's RTX path runs end to end. It records
// every call and can be told to fail each step.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/video_processor.h"

namespace rtxtest {

namespace pf = orvane::platform;

// What the fake saw and how it answers; shared with the test, which keeps it after the bridge
// released the device.
struct FakeVideoState {
  // Answers.
  pf::GpuStatus fenceStatus = pf::kGpuOk;
  pf::GpuStatus inputStatus = pf::kGpuOk;
  pf::GpuStatus processorStatus = pf::kGpuOk;
  pf::GpuStatus superResolutionStatus = pf::kGpuOk;
  pf::GpuStatus rtxHdrStatus = pf::kGpuOk;
  pf::GpuStatus blitStatus = pf::kGpuOk;
  pf::GpuStatus scratchStatus = pf::kGpuOk;
  // Self-test pixels with super resolution off and on.
  std::vector<std::uint32_t> scratchOff, scratchOn;

  // Calls.
  int priorityRaised = 0;
  int inputsCreated = 0;
  int outputsOpened = 0;
  int processorsCreated = 0;
  int sizeObjectsReleased = 0;
  int blits = 0;
  int scratchBlits = 0;
  int scratchReleased = 0;
  int stateCleared = 0;
  std::uint32_t inputColorSpace = 0xFFFFFFFFu, outputColorSpace = 0xFFFFFFFFu;
  pf::GpuFormat inputFormat = pf::GpuFormat::kUnknown;
  std::uint32_t processorSize[4] = {};
  bool superResolution = false, rtxHdr = false;
  std::vector<std::string> extensionCalls;  // "sr 1", "hdr 0", ...
  std::vector<std::uint64_t> waits, signals;
};

// The colour the fake's blit leaves in the output.
inline const float kBlitColourOn[4] = {0.0f, 1.0f, 0.0f, 1.0f};
inline const float kBlitColourOff[4] = {1.0f, 0.0f, 0.0f, 1.0f};

class FakeVideoProcessor : public pf::VideoProcessorDevice {
 public:
  explicit FakeVideoProcessor(std::shared_ptr<FakeVideoState> state) : s_(std::move(state)) {}

  void RaiseGpuPriority() override { ++s_->priorityRaised; }

  pf::GpuStatus OpenSharedFence(pf::GpuDevice& gpu, pf::GpuFence& fence) override {
    if (pf::GpuFailed(s_->fenceStatus)) return s_->fenceStatus;
    gpu_ = &gpu;
    fence_ = &fence;
    if (pf::GpuFailed(gpu.CreateDescriptorHeap(pf::GpuDescriptorHeapType::kRenderTargets, 1, rtv_)) ||
        pf::GpuFailed(gpu.CreateCommandAllocator(allocator_)) || pf::GpuFailed(gpu.CreateCommandList(list_))) {
      return pf::kGpuFail;
    }
    return pf::kGpuOk;
  }

  pf::GpuStatus CreateSharedInput(pf::GpuDevice& gpu, std::uint32_t width, std::uint32_t height, pf::GpuFormat format,
                                  std::unique_ptr<pf::GpuResource>& onGpu) override {
    ++s_->inputsCreated;
    s_->inputFormat = format;
    if (pf::GpuFailed(s_->inputStatus)) return s_->inputStatus;
    return gpu.CreateTexture({width, height, format, pf::kGpuResourceNone}, pf::kGpuStateCommon, onGpu);
  }

  pf::GpuStatus OpenSharedOutput(pf::GpuResource& output) override {
    ++s_->outputsOpened;
    output_ = &output;
    gpu_->CreateRenderTargetView(output_, nullptr, {rtv_.get(), 0});
    return pf::kGpuOk;
  }

  pf::GpuStatus CreateProcessor(std::uint32_t inW, std::uint32_t inH, std::uint32_t outW, std::uint32_t outH) override {
    ++s_->processorsCreated;
    s_->processorSize[0] = inW, s_->processorSize[1] = inH, s_->processorSize[2] = outW, s_->processorSize[3] = outH;
    return s_->processorStatus;
  }

  void ReleaseSizeObjects() override {
    ++s_->sizeObjectsReleased;
    if (rtv_ && gpu_ != nullptr) gpu_->CreateRenderTargetView(nullptr, nullptr, {rtv_.get(), 0});
    output_ = nullptr;
  }

  void SetColorSpaces(std::uint32_t input, std::uint32_t output) override {
    s_->inputColorSpace = input;
    s_->outputColorSpace = output;
  }

  pf::GpuStatus SetStreamExtension(const pf::VideoProcessorGuid& extension,
                                   std::span<const std::uint8_t> data) override {
    const bool sr = extension.data1 == 0xD43CE1B3;
    const bool on = data.size() == 12 && data[8] == 1;
    s_->extensionCalls.push_back(std::string(sr ? "sr " : "hdr ") + (on ? "1" : "0"));
    const pf::GpuStatus status = sr ? s_->superResolutionStatus : s_->rtxHdrStatus;
    if (!pf::GpuFailed(status)) (sr ? s_->superResolution : s_->rtxHdr) = on;
    return status;
  }

  pf::GpuStatus WaitFence(std::uint64_t value) override {
    s_->waits.push_back(value);
    return gpu_->DirectQueue().Wait(*fence_, value);
  }
  pf::GpuStatus SignalFence(std::uint64_t value) override {
    s_->signals.push_back(value);
    return gpu_->DirectQueue().Signal(*fence_, value);
  }
  void Flush() override {}

  pf::GpuStatus Blit() override {
    ++s_->blits;
    if (pf::GpuFailed(s_->blitStatus) || output_ == nullptr) return s_->blitStatus;
    allocator_->Reset();
    list_->Reset(*allocator_, nullptr);
    list_->ResourceBarrier(pf::GpuBarrier::Transition(output_, pf::kGpuStateCommon, pf::kGpuStateRenderTarget));
    list_->ClearRenderTargetView({rtv_.get(), 0}, s_->superResolution ? kBlitColourOn : kBlitColourOff);
    list_->ResourceBarrier(pf::GpuBarrier::Transition(output_, pf::kGpuStateRenderTarget, pf::kGpuStateCommon));
    list_->Close();
    gpu_->DirectQueue().Execute(*list_);
    // The next blit resets the allocator: this one must be done by then.
    gpu_->WaitIdle();
    return pf::kGpuOk;
  }

  pf::GpuStatus CreateScratch() override { return s_->scratchStatus; }
  pf::GpuStatus BlitToScratchAndWait() override {
    ++s_->scratchBlits;
    return pf::kGpuOk;
  }
  std::vector<std::uint32_t> ReadScratch() override { return s_->superResolution ? s_->scratchOn : s_->scratchOff; }
  void ReleaseScratch() override { ++s_->scratchReleased; }
  void ClearState() override { ++s_->stateCleared; }

 private:
  std::shared_ptr<FakeVideoState> s_;
  pf::GpuDevice* gpu_ = nullptr;
  pf::GpuFence* fence_ = nullptr;
  pf::GpuResource* output_ = nullptr;
  std::unique_ptr<pf::GpuDescriptorHeap> rtv_;
  std::unique_ptr<pf::GpuCommandAllocator> allocator_;
  std::unique_ptr<pf::GpuCommandList> list_;
};

}  // namespace rtxtest
