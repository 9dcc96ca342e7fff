#pragma once

// The Vulkan objects behind the GPU layer's interfaces, shared by the files of the Vulkan back end.

#include <vulkan/vulkan.h>

// Vulkan structures are written as `VkFoo info{VK_STRUCTURE_TYPE_FOO};`: the members not named
// are zero, which is what every structure's defaults are.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/gpu.h"
#include "platform/gpu_spirv.h"

namespace orvane::platform::gpuvk {

GpuStatus ToStatus(VkResult result);
// The enumerant's name of a result ("VK_ERROR_DEVICE_LOST").
const char* ResultName(VkResult result);

// Failures are reported where they happen, once: the call that failed and the result's name (or,
// for a request refused before Vulkan saw it, the reason), at error level the first time a call
// fails that way and at debug level after. Callers pass the status on without logging it again.
GpuStatus Failed(const char* call, VkResult result);
GpuStatus Failed(const char* call, VkResult result, const std::string& why);
GpuStatus Refused(const char* call, GpuStatus status, const std::string& why);
inline GpuStatus Checked(const char* call, VkResult result) { return result >= 0 ? kGpuOk : Failed(call, result); }

// A command list used in a way that cannot work (a draw without a pipeline, a plane the resource
// lacks, a root parameter the root signature does not have): Debug builds stop here with the
// message, Release builds log it and skip the command, as they always did.
void Misuse(const char* what);
inline bool Expect(bool ok, const char* what) {
  if (!ok) Misuse(what);
  return ok;
}
VkFormat ToVkFormat(GpuFormat format);
VkPrimitiveTopology ToVkTopology(GpuTopology topology);

class Device;

// Pipeline stages, accesses and image layout of a resource state.
struct StateUse {
  VkPipelineStageFlags2 stages = 0;
  VkAccessFlags2 access = 0;
  VkImageLayout layout = VK_IMAGE_LAYOUT_UNDEFINED;
};
StateUse UseOf(GpuState state, bool presentable);

class Resource final : public GpuResource {
 public:
  struct Plane {
    VkImage image = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    VkFormat format = VK_FORMAT_UNDEFINED;
    std::uint32_t width = 0, height = 0;
    // As left by the last closed list that moved it; lists of other threads may read it while one
    // is being closed, so it is read and written through PublishedLayout/PublishLayout only.
    VkImageLayout layout = VK_IMAGE_LAYOUT_UNDEFINED;
  };

  explicit Resource(Device& device) : device_(device) {}
  ~Resource() override;

  bool IsBuffer() const override { return buffer_ != VK_NULL_HANDLE; }
  std::uint64_t Size() const override { return size_; }
  const GpuTextureDesc& Desc() const override { return desc_; }
  void* Mapped() override { return mapped_; }

  GpuStatus InitBuffer(GpuHeapType heap, std::uint64_t bytes);
  GpuStatus InitTexture(const GpuTextureDesc& desc, GpuState initialState);
  // A buffer of a swap chain: the image belongs to the swap chain; called again when it is re-created.
  void AdoptSwapImage(VkImage image, VkFormat format, GpuFormat ourFormat, std::uint32_t width, std::uint32_t height);
  void ReleaseViews();

  VkImageView View(GpuFormat format, std::uint32_t plane);
  VkImageLayout PublishedLayout(std::uint32_t i) {
    return std::atomic_ref<VkImageLayout>(planes_[i].layout).load(std::memory_order_acquire);
  }
  void PublishLayout(std::uint32_t i, VkImageLayout layout) {
    std::atomic_ref<VkImageLayout>(planes_[i].layout).store(layout, std::memory_order_release);
  }
  Plane& PlaneAt(std::uint32_t i) { return planes_[i]; }
  std::uint32_t PlaneCount() const { return planeCount_; }
  VkBuffer Buffer() const { return buffer_; }
  GpuHeapType Heap() const { return heap_; }
  bool Presentable() const { return presentable_; }

 private:
  void Release();

  Device& device_;
  GpuTextureDesc desc_;
  Plane planes_[2];
  std::uint32_t planeCount_ = 0;
  bool ownsImages_ = true;
  bool presentable_ = false;
  std::mutex viewsMutex_;  // views are made on first use, by whichever thread records with them
  std::map<std::pair<VkFormat, std::uint32_t>, VkImageView> views_;
  VkBuffer buffer_ = VK_NULL_HANDLE;
  VkDeviceMemory bufferMemory_ = VK_NULL_HANDLE;
  GpuHeapType heap_ = GpuHeapType::kDefault;
  std::uint64_t size_ = 0;
  void* mapped_ = nullptr;
};

class Fence final : public GpuFence {
 public:
  Fence(Device& device, VkSemaphore semaphore) : device_(device), semaphore_(semaphore) {}
  ~Fence() override;
  std::uint64_t CompletedValue() override;
  bool Wait(std::uint64_t value, std::int64_t timeoutMs) override;
  GpuStatus Signal(std::uint64_t value) override;
  VkSemaphore Handle() const { return semaphore_; }

 private:
  Device& device_;
  VkSemaphore semaphore_;
};

class CommandAllocator final : public GpuCommandAllocator {
 public:
  CommandAllocator(Device& device, VkCommandPool pool) : device_(device), pool_(pool) {}
  ~CommandAllocator() override;
  GpuStatus Reset() override;
  VkCommandBuffer NextCommandBuffer(GpuStatus& status);
  VkDescriptorSet AllocateSet(VkDescriptorSetLayout layout, GpuStatus& status);

 private:
  Device& device_;
  VkCommandPool pool_;
  std::vector<VkCommandBuffer> buffers_;
  std::size_t used_ = 0;
  std::vector<VkDescriptorPool> descriptorPools_;
  std::size_t poolIndex_ = 0;
};

struct Descriptor {
  enum class Kind { kEmpty, kShaderResource, kUnorderedAccess, kRenderTarget };
  Kind kind = Kind::kEmpty;
  Resource* resource = nullptr;
  GpuViewDesc view;
};

class DescriptorHeap final : public GpuDescriptorHeap {
 public:
  DescriptorHeap(GpuDescriptorHeapType type, std::uint32_t count) : type_(type), slots_(count) {}
  GpuDescriptorHeapType Type() const override { return type_; }
  std::uint32_t Count() const override { return static_cast<std::uint32_t>(slots_.size()); }
  Descriptor* At(std::uint32_t index) { return index < slots_.size() ? &slots_[index] : nullptr; }

 private:
  GpuDescriptorHeapType type_;
  std::vector<Descriptor> slots_;
};

class RootSignature final : public GpuRootSignature {
 public:
  RootSignature(Device& device, GpuRootSignatureDesc desc);
  ~RootSignature() override;
  const GpuRootSignatureDesc& Desc() const { return desc_; }
  std::uint32_t PushConstantBytes() const { return pushBytes_; }
  int ConstantsParameter() const { return constantsParameter_; }
  VkSampler SamplerFor(std::uint32_t shaderRegister) const;

 private:
  Device& device_;
  GpuRootSignatureDesc desc_;
  std::uint32_t pushBytes_ = 0;
  int constantsParameter_ = -1;
};

class Pipeline final : public GpuPipeline {
 public:
  explicit Pipeline(Device& device) : device_(device) {}
  ~Pipeline() override;
  bool IsCompute() const override { return compute_; }

  Device& device_;
  bool compute_ = false;
  RootSignature* root = nullptr;
  VkPipeline pipeline = VK_NULL_HANDLE;
  VkPipelineLayout layout = VK_NULL_HANDLE;
  VkDescriptorSetLayout setLayout = VK_NULL_HANDLE;
  std::vector<SpirvBinding> bindings;  // samplers left out: they are immutable in the layout
  VkShaderStageFlags pushStages = 0;
};

class QueryHeap final : public GpuQueryHeap {
 public:
  QueryHeap(Device& device, VkQueryPool pool, std::uint32_t count)
      : written(count, false), device_(device), pool_(pool), count_(count) {}
  ~QueryHeap() override;
  std::uint32_t Count() const override { return count_; }
  VkQueryPool Handle() const { return pool_; }
  // Queries written since their last reset, in recording order: a resolve copies only these, as
  // waiting for a query that is never written would not end.
  std::vector<bool> written;

 private:
  Device& device_;
  VkQueryPool pool_;
  std::uint32_t count_;
};

class CommandList;

class Queue final : public GpuQueue {
 public:
  // lock: guards the hardware queue, shared by every Queue object submitting to it.
  Queue(Device& device, std::mutex& lock) : device_(device), lock_(lock) {}
  ~Queue() override;
  GpuStatus Init(VkQueue queue);
  GpuStatus Execute(std::span<GpuCommandList* const> lists) override;
  GpuStatus Signal(GpuFence& fence, std::uint64_t value) override;
  GpuStatus ExecuteAndSignal(std::span<GpuCommandList* const> lists, std::span<const FenceValue> signals) override;
  GpuStatus Wait(GpuFence& fence, std::uint64_t value) override;
  double TimestampFrequency() const override;

  // Binary semaphores the next submission waits on (a swap chain's acquire).
  void AddBinaryWait(VkSemaphore semaphore);
  // Submits the given command buffers (may be none) with the pending waits, signalling the queue's
  // own timeline and `extraSignal` (binary, optional); returns the timeline value reached after it.
  GpuStatus Submit(std::span<const VkCommandBuffer> buffers, VkSemaphore extraSignal, std::uint64_t& timelineValue,
                   std::span<const VkSemaphoreSubmitInfo> timelineSignals = {});
  // Lists (closed ones only) and fence signals after them as one submission, which also signals
  // `binarySignal` when given.
  GpuStatus ExecuteAndSignal(std::span<GpuCommandList* const> lists, std::span<const FenceValue> signals,
                             VkSemaphore binarySignal, std::uint64_t& timelineValue);
  // Blocks until the queue's own timeline reaches `value`; false at the time-out (ms, -1 none).
  bool WaitTimeline(std::uint64_t value, std::int64_t timeoutMs);
  std::uint64_t LastSubmitted() const { return timelineValue_; }
  void WaitIdle();
  VkQueue Handle() const { return queue_; }
  std::mutex& Lock() { return lock_; }

 private:
  Device& device_;
  VkQueue queue_ = VK_NULL_HANDLE;
  VkSemaphore timeline_ = VK_NULL_HANDLE;
  std::uint64_t timelineValue_ = 0;
  std::vector<VkSemaphoreSubmitInfo> pendingWaits_;
  std::vector<VkCommandBufferSubmitInfo> cbInfos_;  // reused by every submission, under the lock
  std::vector<VkSemaphoreSubmitInfo> signalInfos_;
  std::mutex& lock_;
};

class Device final : public GpuDevice {
 public:
  // debugNames: the instance has VK_EXT_debug_utils, so objects can carry names validation messages show.
  Device(VkInstance instance, VkPhysicalDevice physical, GpuAdapterDesc adapter, bool debugNames = false);
  ~Device() override;
  GpuStatus Init();

  const GpuAdapterDesc& Adapter() const override { return adapter_; }
  GpuQueue& DirectQueue() override { return *queue_; }
  GpuStatus CreateQueue(std::unique_ptr<GpuQueue>& out) override;
  GpuStatus CreateCommandAllocator(std::unique_ptr<GpuCommandAllocator>& out) override;
  GpuStatus CreateCommandList(std::unique_ptr<GpuCommandList>& out) override;
  GpuStatus CreateFence(std::uint64_t initialValue, std::unique_ptr<GpuFence>& out) override;
  GpuStatus CreateTexture(const GpuTextureDesc& desc, GpuState initialState,
                          std::unique_ptr<GpuResource>& out) override;
  GpuStatus CreateBuffer(GpuHeapType heap, std::uint64_t bytes, GpuResourceFlags flags, GpuState initialState,
                         std::unique_ptr<GpuResource>& out) override;
  GpuStatus CreateDescriptorHeap(GpuDescriptorHeapType type, std::uint32_t count,
                                 std::unique_ptr<GpuDescriptorHeap>& out) override;
  void CreateShaderResourceView(GpuResource* resource, const GpuViewDesc* desc, GpuDescriptor slot) override;
  void CreateUnorderedAccessView(GpuResource* resource, const GpuViewDesc* desc, GpuDescriptor slot) override;
  void CreateRenderTargetView(GpuResource* resource, const GpuViewDesc* desc, GpuDescriptor slot) override;
  GpuStatus CreateRootSignature(const GpuRootSignatureDesc& desc, std::unique_ptr<GpuRootSignature>& out) override;
  GpuStatus CreateComputePipeline(GpuRootSignature& root, GpuShader shader, std::unique_ptr<GpuPipeline>& out) override;
  GpuStatus CreateGraphicsPipeline(const GpuGraphicsPipelineDesc& desc, std::unique_ptr<GpuPipeline>& out) override;
  GpuStatus CreateTimestampQueryHeap(std::uint32_t count, std::unique_ptr<GpuQueryHeap>& out) override;
  void WaitIdle() override;

  VkDevice Handle() const { return device_; }
  VkPhysicalDevice Physical() const { return physical_; }
  VkInstance Instance() const { return instance_; }
  std::uint32_t QueueFamily() const { return queueFamily_; }
  Queue& TheQueue() { return *queue_; }
  double TimestampFrequency() const { return timestampFrequency_; }
  // Mesa's CPU driver: its window-system present waits for the frame's rendering inside.
  bool CpuDevice() const { return cpuDevice_; }
  // Memory type for `typeBits` with the properties a heap needs; -1 when none fits.
  int MemoryType(std::uint32_t typeBits, GpuHeapType heap) const;
  // Brings new images from their undefined content into `layout` before any list uses them.
  GpuStatus InitialLayout(std::span<const VkImage> images, VkImageLayout layout);
  VkSampler Sampler(GpuFilter filter) const { return filter == GpuFilter::kLinear ? linear_ : point_; }
  // The device's sampler of this state, made at the first request and kept for the device's life
  // (pipelines hold them as immutable samplers); null when it cannot be made.
  VkSampler Sampler(const GpuSamplerState& state);
  // Gives the object a name validation messages use instead of its handle; nothing without the
  // debug-utils extension.
  template <typename Handle>
  void Name(VkObjectType type, Handle handle, const std::string& name) {
    if (setName_ != nullptr && handle != VK_NULL_HANDLE)
      NameObject(type, reinterpret_cast<std::uint64_t>(handle), name);
  }

 private:
  void NameObject(VkObjectType type, std::uint64_t handle, const std::string& name);
  GpuStatus BuildLayout(RootSignature& root, std::span<const GpuShader> shaders, Pipeline& pipeline);

  VkInstance instance_;
  VkPhysicalDevice physical_;
  GpuAdapterDesc adapter_;
  bool debugNames_ = false;
  PFN_vkSetDebugUtilsObjectNameEXT setName_ = nullptr;
  VkDevice device_ = VK_NULL_HANDLE;
  std::uint32_t queueFamily_ = 0;
  std::mutex queueLock_;  // declared before the queues that hold it
  std::unique_ptr<Queue> queue_;
  VkPhysicalDeviceMemoryProperties memory_{};
  double timestampFrequency_ = 0;
  bool cpuDevice_ = false;
  VkSampler linear_ = VK_NULL_HANDLE, point_ = VK_NULL_HANDLE;
  std::mutex samplerLock_;
  std::vector<std::pair<GpuSamplerState, VkSampler>> samplers_;
  VkPipelineCache cache_ = VK_NULL_HANDLE;
  VkCommandPool setupPool_ = VK_NULL_HANDLE;
  VkFence setupFence_ = VK_NULL_HANDLE;
  std::mutex setupLock_;
};

class CommandList final : public GpuCommandList {
 public:
  explicit CommandList(Device& device) : device_(device) {}
  GpuStatus Reset(GpuCommandAllocator& allocator, GpuPipeline* initial) override;
  GpuStatus Close() override;
  void ResourceBarrier(std::span<const GpuBarrier> barriers) override;
  using GpuCommandList::ResourceBarrier;
  void ClearRenderTargetView(GpuDescriptor rtv, const float colour[4]) override;
  void SetRenderTarget(GpuDescriptor rtv) override;
  void SetRenderTargets(std::span<const GpuDescriptor> rtvs) override;
  void SetViewport(const GpuViewport& viewport) override { viewport_ = viewport; }
  void SetScissor(const GpuRect& rect) override { scissor_ = rect; }
  void SetTopology(GpuTopology topology) override { topology_ = topology; }
  void SetPipeline(GpuPipeline& pipeline) override;
  void SetComputeRootSignature(GpuRootSignature& root) override { Bind(compute_, root); }
  void SetGraphicsRootSignature(GpuRootSignature& root) override { Bind(graphics_, root); }
  void SetComputeRootConstants(std::uint32_t parameter, std::uint32_t count, const void* values,
                               std::uint32_t firstValue) override {
    Constants(compute_, parameter, count, values, firstValue);
  }
  void SetGraphicsRootConstants(std::uint32_t parameter, std::uint32_t count, const void* values,
                                std::uint32_t firstValue) override {
    Constants(graphics_, parameter, count, values, firstValue);
  }
  void SetComputeRootDescriptorTable(std::uint32_t parameter, GpuDescriptor base) override {
    Table(compute_, parameter, base);
  }
  void SetGraphicsRootDescriptorTable(std::uint32_t parameter, GpuDescriptor base) override {
    Table(graphics_, parameter, base);
  }
  void SetComputeRootConstantBufferView(std::uint32_t parameter, GpuResource& buffer, std::uint64_t offset) override {
    ConstantBuffer(compute_, parameter, buffer, offset);
  }
  void SetGraphicsRootConstantBufferView(std::uint32_t parameter, GpuResource& buffer, std::uint64_t offset) override {
    ConstantBuffer(graphics_, parameter, buffer, offset);
  }
  void Draw(std::uint32_t vertexCount, std::uint32_t instanceCount, std::uint32_t firstVertex,
            std::uint32_t firstInstance) override;
  void Dispatch(std::uint32_t x, std::uint32_t y, std::uint32_t z) override;
  void CopyResource(GpuResource& dest, GpuResource& source) override;
  void CopyTexturePlane(GpuResource& dest, std::uint32_t destPlane, GpuResource& source,
                        std::uint32_t sourcePlane) override;
  void CopyBufferRegion(GpuResource& dest, std::uint64_t destOffset, GpuResource& source, std::uint64_t sourceOffset,
                        std::uint64_t bytes) override;
  void CopyBufferToTexture(GpuResource& texture, std::uint32_t subresource, GpuResource& buffer,
                           const GpuFootprint& footprint) override;
  void CopyTextureToBuffer(GpuResource& buffer, const GpuFootprint& footprint, GpuResource& texture,
                           std::uint32_t subresource) override;
  void EndTimestamp(GpuQueryHeap& heap, std::uint32_t index) override;
  void ResolveTimestamps(GpuQueryHeap& heap, std::uint32_t first, std::uint32_t count, GpuResource& dest,
                         std::uint64_t offset) override;

  VkCommandBuffer Handle() const { return cb_; }
  bool Recording() const { return recording_; }
  // Hands the command buffer to a caller that records Vulkan commands itself (gpu_vulkan_native.h).
  VkCommandBuffer RecordOutside() {
    if (!recording_) return VK_NULL_HANDLE;
    EndRendering();
    boundGraphics_ = VK_NULL_HANDLE;
    boundCompute_ = VK_NULL_HANDLE;
    return cb_;
  }

 private:
  struct RootState {
    RootSignature* root = nullptr;
    Pipeline* pipeline = nullptr;
    std::uint32_t constants[64] = {};
    std::vector<GpuDescriptor> tables;
    std::vector<std::pair<Resource*, std::uint64_t>> buffers;
  };
  struct Target {
    Resource* resource = nullptr;
    GpuViewDesc view;
    bool operator==(const Target& o) const {
      return resource == o.resource && view.format == o.view.format && view.plane == o.view.plane;
    }
  };

  void Bind(RootState& state, GpuRootSignature& root);
  void Constants(RootState& state, std::uint32_t parameter, std::uint32_t count, const void* values,
                 std::uint32_t firstValue);
  void Table(RootState& state, std::uint32_t parameter, GpuDescriptor base);
  void ConstantBuffer(RootState& state, std::uint32_t parameter, GpuResource& buffer, std::uint64_t offset);
  bool FlushRoot(RootState& state, VkPipelineBindPoint point);
  // `more`: the targets after the first one, when several are bound.
  void BeginRendering(const Target& target, const float* clear, std::span<const Target> more = {});
  void EndRendering();
  bool TargetOf(GpuDescriptor rtv, Target& target);
  struct PlaneLayout {
    Resource* resource;
    std::uint32_t plane;
    VkImageLayout layout;
  };
  // This list's own record of a plane's layout, null when its barriers have not moved it.
  PlaneLayout* Recorded(Resource& resource, std::uint32_t plane);
  // The layout a plane has at this point of the list: the one this list's own barriers moved it
  // into, or else the one the lists closed before left it in.
  VkImageLayout LayoutOf(Resource& resource, std::uint32_t plane);

  Device& device_;
  CommandAllocator* allocator_ = nullptr;
  VkCommandBuffer cb_ = VK_NULL_HANDLE;
  bool recording_ = false;
  bool readbackWritten_ = false;
  RootState compute_, graphics_;
  Target bound_;
  bool rendering_ = false;
  Target active_;
  std::vector<Target> boundMore_, activeMore_;  // targets 1.. of SetRenderTargets
  GpuViewport viewport_;
  GpuRect scissor_;
  GpuTopology topology_ = GpuTopology::kTriangleList;
  VkPipeline boundGraphics_ = VK_NULL_HANDLE;
  VkPipeline boundCompute_ = VK_NULL_HANDLE;
  // Layouts this list's barriers moved planes into. They become every list's starting point when it
  // is closed: the decoder and the renderer record lists on the same textures from two threads, and
  // neither may see the other's half-recorded transitions.
  std::vector<PlaneLayout> layouts_;
};

}  // namespace orvane::platform::gpuvk
