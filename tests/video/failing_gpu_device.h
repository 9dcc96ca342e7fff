// A GPU device that passes every call to a real one but refuses chosen creations, for the failure
// paths of code that builds GPU objects (an out-of-memory driver, a format it lacks).
#pragma once

#include <atomic>
#include <functional>

#include "platform/gpu.h"

namespace testsupport {

// Wraps a real GpuDevice and passes every call through to it, except that creating textures,
// fences and buffers can be made to fail on demand with kGpuOutOfMemory, leaving the output
// pointer untouched. Tests can use this to reach the error paths of code that builds GPU objects,
// using the real device for everything else.
class FailingGpuDevice final : public orvane::platform::GpuDevice {
 public:
  using GpuStatus = orvane::platform::GpuStatus;
  // Only a reference to the real device is stored, so the real device must outlive this wrapper.
  explicit FailingGpuDevice(orvane::platform::GpuDevice& real) : real_(real) {}

  // Refuses a texture when this returns true; null: none.
  std::function<bool(const orvane::platform::GpuTextureDesc&)> failTexture;
  // The flags are atomic, so a test can set them while other threads are calling into the device.
  // While failFences is set, every fence creation fails.
  std::atomic<bool> failFences{false};
  // While set, every CreateBuffer fails, whatever the heap, size or flags.
  std::atomic<bool> failBuffers{false};
  // Counts only textures that got past failTexture and were handed to the real device, including
  // any the real device then fails to create.
  std::atomic<int> texturesCreated{0};

  // Everything that is not a creation the wrapper can fail goes straight to the real device, so
  // the objects returned are the real device's own.
  const orvane::platform::GpuAdapterDesc& Adapter() const override { return real_.Adapter(); }
  orvane::platform::GpuQueue& DirectQueue() override { return real_.DirectQueue(); }
  GpuStatus CreateQueue(std::unique_ptr<orvane::platform::GpuQueue>& out) override { return real_.CreateQueue(out); }
  GpuStatus CreateCommandAllocator(std::unique_ptr<orvane::platform::GpuCommandAllocator>& out) override {
    return real_.CreateCommandAllocator(out);
  }
  GpuStatus CreateCommandList(std::unique_ptr<orvane::platform::GpuCommandList>& out) override {
    return real_.CreateCommandList(out);
  }
  GpuStatus CreateFence(std::uint64_t initialValue, std::unique_ptr<orvane::platform::GpuFence>& out) override {
    // Fails before the real device is called, so no fence is created and out keeps whatever it
    // held.
    if (failFences) return orvane::platform::kGpuOutOfMemory;
    return real_.CreateFence(initialValue, out);
  }
  GpuStatus CreateTexture(const orvane::platform::GpuTextureDesc& desc, orvane::platform::GpuState initialState,
                          std::unique_ptr<orvane::platform::GpuResource>& out) override {
    // The predicate sees the full description, so a test can fail only certain formats or sizes.
    // Refused textures are not counted in texturesCreated.
    if (failTexture && failTexture(desc)) return orvane::platform::kGpuOutOfMemory;
    ++texturesCreated;
    return real_.CreateTexture(desc, initialState, out);
  }
  GpuStatus CreateBuffer(orvane::platform::GpuHeapType heap, std::uint64_t bytes,
                         orvane::platform::GpuResourceFlags flags, orvane::platform::GpuState initialState,
                         std::unique_ptr<orvane::platform::GpuResource>& out) override {
    // Like fences, buffers are refused before the real device is reached.
    if (failBuffers) return orvane::platform::kGpuOutOfMemory;
    return real_.CreateBuffer(heap, bytes, flags, initialState, out);
  }
  GpuStatus CreateDescriptorHeap(orvane::platform::GpuDescriptorHeapType type, std::uint32_t count,
                                 std::unique_ptr<orvane::platform::GpuDescriptorHeap>& out) override {
    return real_.CreateDescriptorHeap(type, count, out);
  }
  void CreateShaderResourceView(orvane::platform::GpuResource* resource, const orvane::platform::GpuViewDesc* desc,
                                orvane::platform::GpuDescriptor slot) override {
    real_.CreateShaderResourceView(resource, desc, slot);
  }
  void CreateUnorderedAccessView(orvane::platform::GpuResource* resource, const orvane::platform::GpuViewDesc* desc,
                                 orvane::platform::GpuDescriptor slot) override {
    real_.CreateUnorderedAccessView(resource, desc, slot);
  }
  void CreateRenderTargetView(orvane::platform::GpuResource* resource, const orvane::platform::GpuViewDesc* desc,
                              orvane::platform::GpuDescriptor slot) override {
    real_.CreateRenderTargetView(resource, desc, slot);
  }
  GpuStatus CreateRootSignature(const orvane::platform::GpuRootSignatureDesc& desc,
                                std::unique_ptr<orvane::platform::GpuRootSignature>& out) override {
    return real_.CreateRootSignature(desc, out);
  }
  GpuStatus CreateComputePipeline(orvane::platform::GpuRootSignature& root, orvane::platform::GpuShader shader,
                                  std::unique_ptr<orvane::platform::GpuPipeline>& out) override {
    return real_.CreateComputePipeline(root, shader, out);
  }
  GpuStatus CreateGraphicsPipeline(const orvane::platform::GpuGraphicsPipelineDesc& desc,
                                   std::unique_ptr<orvane::platform::GpuPipeline>& out) override {
    return real_.CreateGraphicsPipeline(desc, out);
  }
  GpuStatus CreateTimestampQueryHeap(std::uint32_t count,
                                     std::unique_ptr<orvane::platform::GpuQueryHeap>& out) override {
    return real_.CreateTimestampQueryHeap(count, out);
  }
  // Waiting goes to the real device, so work submitted through the wrapper is finished when this
  // returns.
  void WaitIdle() override { real_.WaitIdle(); }

 private:
  orvane::platform::GpuDevice& real_;
};

}  // namespace testsupport
