// The GPU layer over Vulkan 1.3: device, queue, resources, descriptors, pipelines and queries.
// Command lists are in gpu_vulkan_list.cpp, the instance and swap chains in gpu_vulkan_swapchain.cpp.
#include <algorithm>
#include <cstring>

#include "platform/gpu_vulkan_internal.h"

namespace orvane::platform::gpuvk {

// Success and positive codes such as VK_TIMEOUT map to kGpuOk. Errors keep their negated code in
// the low 24 bits under a fixed high byte, e.g. VK_ERROR_DEVICE_LOST (-4) becomes 0x8A000004.
GpuStatus ToStatus(VkResult result) {
  if (result >= 0) return kGpuOk;
  return 0x8A000000u | (static_cast<std::uint32_t>(-static_cast<std::int64_t>(result)) & 0xFFFFFFu);
}

// Formats without a Vulkan match give VK_FORMAT_UNDEFINED, which CreateGraphicsPipeline refuses as
// a target format. InitTexture passes NV12 and P010 through here plane by plane, using their
// single-plane formats.
VkFormat ToVkFormat(GpuFormat format) {
  switch (format) {
    case GpuFormat::kRgba8: return VK_FORMAT_R8G8B8A8_UNORM;
    case GpuFormat::kBgra8: return VK_FORMAT_B8G8R8A8_UNORM;
    case GpuFormat::kRgb10a2: return VK_FORMAT_A2B10G10R10_UNORM_PACK32;  // R in the low bits
    case GpuFormat::kRgba16f: return VK_FORMAT_R16G16B16A16_SFLOAT;
    case GpuFormat::kR8: return VK_FORMAT_R8_UNORM;
    case GpuFormat::kRg8: return VK_FORMAT_R8G8_UNORM;
    case GpuFormat::kR16: return VK_FORMAT_R16_UNORM;
    case GpuFormat::kRg16: return VK_FORMAT_R16G16_UNORM;
    case GpuFormat::kR32f: return VK_FORMAT_R32_SFLOAT;
    case GpuFormat::kRg16f: return VK_FORMAT_R16G16_SFLOAT;
    case GpuFormat::kR8Uint: return VK_FORMAT_R8_UINT;
    case GpuFormat::kRg16Sint: return VK_FORMAT_R16G16_SINT;
    case GpuFormat::kRgba32f:
      return VK_FORMAT_R32G32B32A32_SFLOAT;
    case GpuFormat::kR16f: return VK_FORMAT_R16_SFLOAT;
    case GpuFormat::kRg32f: return VK_FORMAT_R32G32_SFLOAT;
    case GpuFormat::kRgba16: return VK_FORMAT_R16G16B16A16_UNORM;
    default: return VK_FORMAT_UNDEFINED;
  }
}

// Turns a set of state bits into the stages, access and image layout a barrier on it needs. Each
// use adds its bits, sets its layout and is counted; when more than one use applies, the layout
// falls back to GENERAL. E.g. a pixel-shader resource alone gives the fragment stage, shader reads
// and SHADER_READ_ONLY_OPTIMAL; adding copy source makes layouts 2, so the layout becomes GENERAL.
StateUse UseOf(GpuState state, bool presentable) {
  StateUse use;
  if (state == kGpuStateCommon) {
    // Common is also "presented": a window's buffer goes to the presentation engine, other
    // textures stay usable by every kind of access.
    if (presentable) return {VK_PIPELINE_STAGE_2_NONE, VK_ACCESS_2_NONE, VK_IMAGE_LAYOUT_PRESENT_SRC_KHR};
    return {VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT,
            VK_IMAGE_LAYOUT_GENERAL};
  }
  const VkPipelineStageFlags2 shaders = VK_PIPELINE_STAGE_2_VERTEX_SHADER_BIT | VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT |
                                        VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT;
  const VkAccessFlags2 shaderRead = VK_ACCESS_2_SHADER_SAMPLED_READ_BIT | VK_ACCESS_2_SHADER_STORAGE_READ_BIT |
                                    VK_ACCESS_2_UNIFORM_READ_BIT;
  int layouts = 0;
  if (state & kGpuStateRenderTarget) {
    use.stages |= VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT;
    use.access |= VK_ACCESS_2_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT;
    use.layout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    ++layouts;
  }
  if (state & kGpuStateUnorderedAccess) {
    use.stages |= shaders;
    use.access |= VK_ACCESS_2_SHADER_STORAGE_READ_BIT | VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT;
    use.layout = VK_IMAGE_LAYOUT_GENERAL;
    ++layouts;
  }
  if (state & (kGpuStatePixelShaderResource | kGpuStateNonPixelShaderResource)) {
    if (state & kGpuStatePixelShaderResource) use.stages |= VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT;
    if (state & kGpuStateNonPixelShaderResource) {
      use.stages |= VK_PIPELINE_STAGE_2_VERTEX_SHADER_BIT | VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT;
    }
    use.access |= shaderRead;
    use.layout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
    ++layouts;
  }
  if (state & kGpuStateCopyDest) {
    use.stages |= VK_PIPELINE_STAGE_2_ALL_TRANSFER_BIT;
    use.access |= VK_ACCESS_2_TRANSFER_WRITE_BIT;
    use.layout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
    ++layouts;
  }
  if (state & kGpuStateCopySource) {
    use.stages |= VK_PIPELINE_STAGE_2_ALL_TRANSFER_BIT;
    use.access |= VK_ACCESS_2_TRANSFER_READ_BIT;
    use.layout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
    ++layouts;
  }
  // The remaining read bits of the generic-read group (vertex, constant, index, indirect).
  if (state & 0x203) {
    use.stages |= VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    use.access |= VK_ACCESS_2_MEMORY_READ_BIT;
    // Adding 2 triggers the GENERAL fallback below even when these reads are the state's only use.
    layouts += 2;
  }
  if (layouts > 1) use.layout = VK_IMAGE_LAYOUT_GENERAL;  // several uses at once
  return use;
}

// ---------------------------------------------------------------------------------------------
// Resources

Resource::~Resource() { Release(); }

// Views are created lazily by View and cached per resource; the mutex guards views_ against
// concurrent View calls.
void Resource::ReleaseViews() {
  std::lock_guard lock(viewsMutex_);
  for (auto& [key, view] : views_) vkDestroyImageView(device_.Handle(), view, nullptr);
  views_.clear();
}

// Views go first because they refer to the images. Adopted swap-chain images are not owned, so
// only their handles are dropped. Every plane entry is cleared, not only the first planeCount_,
// and a second call finds every handle null and destroys nothing.
void Resource::Release() {
  ReleaseViews();
  VkDevice d = device_.Handle();
  for (Plane& p : planes_) {
    if (ownsImages_) {
      if (p.image != VK_NULL_HANDLE) vkDestroyImage(d, p.image, nullptr);
      if (p.memory != VK_NULL_HANDLE) vkFreeMemory(d, p.memory, nullptr);
    }
    p = Plane{};
  }
  planeCount_ = 0;
  if (buffer_ != VK_NULL_HANDLE) vkDestroyBuffer(d, buffer_, nullptr);
  if (bufferMemory_ != VK_NULL_HANDLE) vkFreeMemory(d, bufferMemory_, nullptr);
  buffer_ = VK_NULL_HANDLE;
  bufferMemory_ = VK_NULL_HANDLE;
  mapped_ = nullptr;
}

// Every buffer allows copies in both directions and both uniform and storage use, so any view or
// copy can target it. Upload and read-back buffers stay mapped through mapped_ for the resource's
// life, while default-heap buffers are never mapped.
GpuStatus Resource::InitBuffer(GpuHeapType heap, std::uint64_t bytes) {
  VkDevice d = device_.Handle();
  heap_ = heap;
  size_ = bytes;
  VkBufferCreateInfo info{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
  // At least 4 bytes are created, while size_ keeps the requested count.
  info.size = std::max<std::uint64_t>(bytes, 4);
  info.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT |
               VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
  info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  VkResult r = vkCreateBuffer(d, &info, nullptr, &buffer_);
  if (r != VK_SUCCESS) return Failed("vkCreateBuffer", r);
  VkMemoryRequirements req;
  vkGetBufferMemoryRequirements(d, buffer_, &req);
  int type = device_.MemoryType(req.memoryTypeBits, heap);
  if (type < 0) return Refused("vkAllocateMemory", kGpuOutOfMemory, "no memory type for this heap");
  VkMemoryAllocateInfo alloc{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
  alloc.allocationSize = req.size;
  alloc.memoryTypeIndex = static_cast<std::uint32_t>(type);
  if ((r = vkAllocateMemory(d, &alloc, nullptr, &bufferMemory_)) != VK_SUCCESS) return Failed("vkAllocateMemory", r);
  if ((r = vkBindBufferMemory(d, buffer_, bufferMemory_, 0)) != VK_SUCCESS) return Failed("vkBindBufferMemory", r);
  // Indexed by the heap's enumerator, so the order must follow GpuHeapType.
  static const char* const kHeapNames[] = {"default", "upload", "read-back"};
  device_.Name(VK_OBJECT_TYPE_BUFFER, buffer_,
               fmt::format("{} buffer of {} bytes", kHeapNames[static_cast<int>(heap)], bytes));
  if (heap != GpuHeapType::kDefault) {
    if ((r = vkMapMemory(d, bufferMemory_, 0, VK_WHOLE_SIZE, 0, &mapped_)) != VK_SUCCESS)
      return Failed("vkMapMemory", r);
  }
  return kGpuOk;
}

// Release runs first, so re-initialising drops earlier images. ownsImages_ and planeCount_ are set
// before anything can fail, so the destructor's Release frees planes created before a later step
// failed. Each plane gets its own image and dedicated memory, then all of them are moved together
// into the initial state's layout.
GpuStatus Resource::InitTexture(const GpuTextureDesc& desc, GpuState initialState) {
  Release();
  ownsImages_ = true;
  desc_ = desc;
  if (desc.width == 0 || desc.height == 0 || GpuBytesPerTexel(desc.format, 0) == 0) {
    return Refused("CreateTexture", kGpuInvalidArgument,
                   fmt::format("{}x{} of format {}", desc.width, desc.height, static_cast<std::uint32_t>(desc.format)));
  }
  VkDevice d = device_.Handle();
  planeCount_ = GpuPlaneCount(desc.format);
  // Two entries suffice because GpuPlaneCount never returns more than 2.
  GpuFootprint fps[2];
  // Only each plane's format and size are read from the footprints; their offsets and pitches play
  // no part here.
  GpuCopyableFootprints(desc, 0, planeCount_, 0, fps);
  std::vector<VkImage> images;
  for (std::uint32_t i = 0; i < planeCount_; ++i) {
    Plane& p = planes_[i];
    p.format = ToVkFormat(fps[i].format);
    p.width = fps[i].width;
    p.height = fps[i].height;
    VkImageCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    info.imageType = VK_IMAGE_TYPE_2D;
    info.format = p.format;
    info.extent = {p.width, p.height, 1};
    info.mipLevels = 1;
    info.arrayLayers = 1;
    info.samples = VK_SAMPLE_COUNT_1_BIT;
    info.tiling = VK_IMAGE_TILING_OPTIMAL;
    // Sampled and both transfer usages are always present; render-target and storage usage are
    // added only when the flags ask for them.
    info.usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    if (desc.flags & kGpuAllowRenderTarget) info.usage |= VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
    if (desc.flags & kGpuAllowUnorderedAccess) info.usage |= VK_IMAGE_USAGE_STORAGE_BIT;
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    // Asked first: an image the device cannot make is a usage error for vkCreateImage, not a result.
    VkImageFormatProperties limits{};
    VkResult r = vkGetPhysicalDeviceImageFormatProperties(device_.Physical(), info.format, info.imageType, info.tiling,
                                                          info.usage, 0, &limits);
    if (r != VK_SUCCESS) return Failed("vkGetPhysicalDeviceImageFormatProperties", r);
    // A size beyond the device's limit for this format and usage is reported as
    // VK_ERROR_FORMAT_NOT_SUPPORTED instead of reaching vkCreateImage.
    if (p.width > limits.maxExtent.width || p.height > limits.maxExtent.height) {
      return Failed("vkCreateImage", VK_ERROR_FORMAT_NOT_SUPPORTED,
                    fmt::format("{}x{} is more than the device's {}x{}", p.width, p.height, limits.maxExtent.width,
                                limits.maxExtent.height));
    }
    r = vkCreateImage(d, &info, nullptr, &p.image);
    if (r != VK_SUCCESS) return Failed("vkCreateImage", r);
    VkMemoryRequirements req;
    vkGetImageMemoryRequirements(d, p.image, &req);
    int type = device_.MemoryType(req.memoryTypeBits, GpuHeapType::kDefault);
    if (type < 0) return Refused("vkAllocateMemory", kGpuOutOfMemory, "no memory type for textures");
    VkMemoryDedicatedAllocateInfo dedicated{VK_STRUCTURE_TYPE_MEMORY_DEDICATED_ALLOCATE_INFO};
    dedicated.image = p.image;
    VkMemoryAllocateInfo alloc{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    alloc.pNext = &dedicated;
    alloc.allocationSize = req.size;
    alloc.memoryTypeIndex = static_cast<std::uint32_t>(type);
    if ((r = vkAllocateMemory(d, &alloc, nullptr, &p.memory)) != VK_SUCCESS) return Failed("vkAllocateMemory", r);
    if ((r = vkBindImageMemory(d, p.image, p.memory, 0)) != VK_SUCCESS) return Failed("vkBindImageMemory", r);
    device_.Name(VK_OBJECT_TYPE_IMAGE, p.image,
                 fmt::format("texture {}x{} format {} plane {}{}{}", desc.width, desc.height,
                             static_cast<std::uint32_t>(desc.format), i,
                             desc.flags & kGpuAllowRenderTarget ? " render target" : "",
                             desc.flags & kGpuAllowUnorderedAccess ? " unordered access" : ""));
    images.push_back(p.image);
  }
  // A state whose layout is UNDEFINED makes InitialLayout do nothing. Each plane records the
  // layout so later barriers know its old layout.
  VkImageLayout layout = UseOf(initialState, false).layout;
  GpuStatus s = device_.InitialLayout(images, layout);
  if (GpuFailed(s)) return s;
  for (std::uint32_t i = 0; i < planeCount_; ++i) planes_[i].layout = layout;
  return kGpuOk;
}

// Wraps a swap-chain image without owning it, so Release leaves the image alone. The layout starts
// UNDEFINED, so the first barrier discards the contents. presentable_ marks this as the window's
// buffer, which UseOf maps to the present layout for the Common state.
void Resource::AdoptSwapImage(VkImage image, VkFormat format, GpuFormat ourFormat, std::uint32_t width,
                              std::uint32_t height) {
  Release();
  ownsImages_ = false;
  presentable_ = true;
  desc_ = {width, height, ourFormat, kGpuAllowRenderTarget};
  planeCount_ = 1;
  planes_[0] = {image, VK_NULL_HANDLE, format, width, height, VK_IMAGE_LAYOUT_UNDEFINED};
}

// Returns a cached 2D view of one plane, creating it on first request. kUnknown means the plane's
// own format. The key is (VkFormat, plane), so the same plane seen in two formats gets two views.
// It returns null for a plane past planeCount_ or when creation fails; failures are not cached, so
// the next call tries again.
VkImageView Resource::View(GpuFormat format, std::uint32_t plane) {
  if (plane >= planeCount_) return VK_NULL_HANDLE;
  VkFormat vkFormat = format == GpuFormat::kUnknown ? planes_[plane].format : ToVkFormat(format);
  auto key = std::make_pair(vkFormat, plane);
  std::lock_guard lock(viewsMutex_);
  auto found = views_.find(key);
  if (found != views_.end()) return found->second;
  VkImageViewCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
  info.image = planes_[plane].image;
  info.viewType = VK_IMAGE_VIEW_TYPE_2D;
  info.format = vkFormat;
  info.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
  VkImageView view = VK_NULL_HANDLE;
  if (vkCreateImageView(device_.Handle(), &info, nullptr, &view) != VK_SUCCESS) return VK_NULL_HANDLE;
  views_[key] = view;
  return view;
}

// ---------------------------------------------------------------------------------------------
// Fences, allocators, query heaps

Fence::~Fence() { vkDestroySemaphore(device_.Handle(), semaphore_, nullptr); }

// A failed query returns UINT64_MAX, which reads as every value having been reached, so a caller
// polling for a value stops waiting.
std::uint64_t Fence::CompletedValue() {
  std::uint64_t value = 0;
  if (vkGetSemaphoreCounterValue(device_.Handle(), semaphore_, &value) != VK_SUCCESS) return UINT64_MAX;
  return value;
}

// A negative timeout waits without limit; milliseconds become nanoseconds, e.g. 16 gives
// 16,000,000. It returns false on a timeout.
bool Fence::Wait(std::uint64_t value, std::int64_t timeoutMs) {
  VkSemaphoreWaitInfo info{VK_STRUCTURE_TYPE_SEMAPHORE_WAIT_INFO};
  info.semaphoreCount = 1;
  info.pSemaphores = &semaphore_;
  info.pValues = &value;
  std::uint64_t timeout = timeoutMs < 0 ? UINT64_MAX : static_cast<std::uint64_t>(timeoutMs) * 1000000ull;
  VkResult r = vkWaitSemaphores(device_.Handle(), &info, timeout);
  // A lost device never reaches the value: returning keeps the caller from hanging.
  return r == VK_SUCCESS || r == VK_ERROR_DEVICE_LOST;
}

// A signal from the CPU; Vulkan requires the value to be greater than the semaphore's current
// value.
GpuStatus Fence::Signal(std::uint64_t value) {
  VkSemaphoreSignalInfo info{VK_STRUCTURE_TYPE_SEMAPHORE_SIGNAL_INFO};
  info.semaphore = semaphore_;
  info.value = value;
  return Checked("vkSignalSemaphore", vkSignalSemaphore(device_.Handle(), &info));
}

// Command buffers are freed along with their pool; the descriptor pools are destroyed here as
// well.
CommandAllocator::~CommandAllocator() {
  for (VkDescriptorPool p : descriptorPools_) vkDestroyDescriptorPool(device_.Handle(), p, nullptr);
  vkDestroyCommandPool(device_.Handle(), pool_, nullptr);
}

// Recycles everything: command buffers are handed out again from the first one and descriptor
// pools are emptied and reused from the first; none is freed. The GPU must have finished with all
// of them before this is called.
GpuStatus CommandAllocator::Reset() {
  VkResult r = vkResetCommandPool(device_.Handle(), pool_, 0);
  for (VkDescriptorPool p : descriptorPools_) vkResetDescriptorPool(device_.Handle(), p, 0);
  used_ = 0;
  poolIndex_ = 0;
  return Checked("vkResetCommandPool", r);
}

// Hands out buffers in allocation order and grows the list by one only when all are in use, so
// after Reset the same buffers come back. On failure it returns null and sets status.
VkCommandBuffer CommandAllocator::NextCommandBuffer(GpuStatus& status) {
  status = kGpuOk;
  if (used_ < buffers_.size()) return buffers_[used_++];
  VkCommandBufferAllocateInfo info{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
  info.commandPool = pool_;
  info.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
  info.commandBufferCount = 1;
  VkCommandBuffer cb = VK_NULL_HANDLE;
  VkResult r = vkAllocateCommandBuffers(device_.Handle(), &info, &cb);
  if (r != VK_SUCCESS) {
    status = Failed("vkAllocateCommandBuffers", r);
    return VK_NULL_HANDLE;
  }
  buffers_.push_back(cb);
  ++used_;
  return cb;
}

// Tries the current pool and, when it is full or fragmented, moves to the next, creating pools on
// demand. Any other error fails. Each pool holds 256 sets and the descriptor counts listed below.
VkDescriptorSet CommandAllocator::AllocateSet(VkDescriptorSetLayout layout, GpuStatus& status) {
  status = kGpuOk;
  for (;;) {
    if (poolIndex_ == descriptorPools_.size()) {
      const VkDescriptorPoolSize sizes[] = {{VK_DESCRIPTOR_TYPE_SAMPLER, 256},
                                            {VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 1024},
                                            {VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, 512},
                                            {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 256},
                                            {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 256}};
      VkDescriptorPoolCreateInfo info{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
      info.maxSets = 256;
      info.poolSizeCount = static_cast<std::uint32_t>(std::size(sizes));
      info.pPoolSizes = sizes;
      VkDescriptorPool pool = VK_NULL_HANDLE;
      VkResult r = vkCreateDescriptorPool(device_.Handle(), &info, nullptr, &pool);
      if (r != VK_SUCCESS) {
        status = Failed("vkCreateDescriptorPool", r);
        return VK_NULL_HANDLE;
      }
      descriptorPools_.push_back(pool);
    }
    VkDescriptorSetAllocateInfo info{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
    info.descriptorPool = descriptorPools_[poolIndex_];
    info.descriptorSetCount = 1;
    info.pSetLayouts = &layout;
    VkDescriptorSet set = VK_NULL_HANDLE;
    VkResult r = vkAllocateDescriptorSets(device_.Handle(), &info, &set);
    if (r == VK_SUCCESS) return set;
    if (r != VK_ERROR_OUT_OF_POOL_MEMORY && r != VK_ERROR_FRAGMENTED_POOL) {
      status = Failed("vkAllocateDescriptorSets", r);
      return VK_NULL_HANDLE;
    }
    ++poolIndex_;  // full: the next pool (made on demand)
  }
}

QueryHeap::~QueryHeap() { vkDestroyQueryPool(device_.Handle(), pool_, nullptr); }

// ---------------------------------------------------------------------------------------------
// Root signatures and pipelines

RootSignature::RootSignature(Device& device, GpuRootSignatureDesc desc) : device_(device), desc_(std::move(desc)) {
  // Records the constants parameter's index and its size in bytes, 4 per 32-bit constant, e.g. 16
  // constants give 64 bytes. CreateRootSignature allows only one such parameter, so no later match
  // overwrites it; without one, the defaults stay.
  for (std::size_t i = 0; i < desc_.parameters.size(); ++i) {
    if (desc_.parameters[i].type == GpuRootParameterType::kConstants) {
      constantsParameter_ = static_cast<int>(i);
      pushBytes_ = desc_.parameters[i].constantCount * 4;
    }
  }
}

RootSignature::~RootSignature() = default;

// The first static sampler on the register wins, and a full sampler state takes priority over the
// plain filter. It returns null when the register has none.
VkSampler RootSignature::SamplerFor(std::uint32_t shaderRegister) const {
  for (const GpuStaticSampler& s : desc_.samplers) {
    if (s.shaderRegister == shaderRegister && s.state) return device_.Sampler(*s.state);
    if (s.shaderRegister == shaderRegister) return device_.Sampler(s.filter);
  }
  return VK_NULL_HANDLE;
}

// Destroys in the reverse order of creation; any handle may still be null when BuildLayout or
// pipeline creation stopped early.
Pipeline::~Pipeline() {
  VkDevice d = device_.Handle();
  if (pipeline != VK_NULL_HANDLE) vkDestroyPipeline(d, pipeline, nullptr);
  if (layout != VK_NULL_HANDLE) vkDestroyPipelineLayout(d, layout, nullptr);
  if (setLayout != VK_NULL_HANDLE) vkDestroyDescriptorSetLayout(d, setLayout, nullptr);
}

// Merges the reflected bindings of every stage into a single layout for descriptor set 0 and adds
// a push-constant range sized by the root signature. It fills pipeline.setLayout, layout,
// bindings, pushStages and root, which later recording relies on.
GpuStatus Device::BuildLayout(RootSignature& root, std::span<const GpuShader> shaders, Pipeline& pipeline) {
  std::map<std::uint32_t, SpirvBinding> merged;
  bool push = false;
  for (GpuShader shader : shaders) {
    SpirvInterface iface;
    std::string error;
    if (!ReflectSpirv(shader, iface, error)) return Refused("ReflectSpirv", kGpuInvalidArgument, error);
    push = push || iface.pushConstants;
    for (const SpirvBinding& b : iface.bindings) {
      if (b.set != 0) return Refused("CreatePipeline", kGpuInvalidArgument, "a binding outside descriptor set 0");
      // A binding declared by two stages is accepted only when set, kind and readOnly all match.
      auto [it, added] = merged.emplace(b.binding, b);
      if (!added && !(it->second == b)) {
        return Refused("CreatePipeline", kGpuInvalidArgument,
                       fmt::format("binding {} declared differently by two stages", b.binding));
      }
    }
  }
  // Root constants that the shaders never read still get a range; the reverse case is refused.
  if (push && root.PushConstantBytes() == 0) {
    return Refused("CreatePipeline", kGpuInvalidArgument, "the shader reads root constants the root signature lacks");
  }
  std::vector<VkDescriptorSetLayoutBinding> bindings;
  // Sized to the merge count before the loop so it never reallocates: pImmutableSamplers points
  // into it and must stay valid until vkCreateDescriptorSetLayout.
  std::vector<VkSampler> samplers(merged.size());
  std::size_t samplerAt = 0;
  for (const auto& [binding, reflected] : merged) {
    SpirvBindingKind kind = reflected.kind;
    VkDescriptorSetLayoutBinding b{};
    b.binding = binding;
    b.descriptorCount = 1;
    // Every binding is visible to both graphics stages, whichever stage declared it.
    b.stageFlags = pipeline.IsCompute() ? VK_SHADER_STAGE_COMPUTE_BIT
                                        : VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT;
    switch (kind) {
      case SpirvBindingKind::kSampler: {
        // A sampler binding below kGpuConstantBufferBinding maps to the static sampler on register
        // binding - kGpuSamplerBinding. Sampler bindings at or above kGpuConstantBufferBinding, or
        // with no matching static sampler, are refused.
        VkSampler s =
            binding < kGpuConstantBufferBinding ? root.SamplerFor(binding - kGpuSamplerBinding) : VK_NULL_HANDLE;
        if (s == VK_NULL_HANDLE) {
          return Refused("CreatePipeline", kGpuInvalidArgument,
                         fmt::format("no static sampler for binding {}", binding));
        }
        samplers[samplerAt] = s;
        b.descriptorType = VK_DESCRIPTOR_TYPE_SAMPLER;
        b.pImmutableSamplers = &samplers[samplerAt++];
        break;
      }
      case SpirvBindingKind::kSampledImage: b.descriptorType = VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE; break;
      case SpirvBindingKind::kStorageImage: b.descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_IMAGE; break;
      case SpirvBindingKind::kUniformBuffer: b.descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER; break;
      case SpirvBindingKind::kStorageBuffer: b.descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER; break;
    }
    bindings.push_back(b);
    // Samplers are immutable in the layout and need no descriptor at draw time, so
    // pipeline.bindings lists only the other kinds.
    if (kind != SpirvBindingKind::kSampler) pipeline.bindings.push_back(reflected);
  }
  VkDescriptorSetLayoutCreateInfo setInfo{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
  setInfo.bindingCount = static_cast<std::uint32_t>(bindings.size());
  setInfo.pBindings = bindings.data();
  VkResult r = vkCreateDescriptorSetLayout(device_, &setInfo, nullptr, &pipeline.setLayout);
  if (r != VK_SUCCESS) return Failed("vkCreateDescriptorSetLayout", r);
  VkPushConstantRange range{};
  range.stageFlags = pipeline.IsCompute() ? VK_SHADER_STAGE_COMPUTE_BIT
                                          : VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT;
  range.size = root.PushConstantBytes();
  VkPipelineLayoutCreateInfo layoutInfo{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
  layoutInfo.setLayoutCount = 1;
  layoutInfo.pSetLayouts = &pipeline.setLayout;
  // Without root constants the range is left out of the pipeline layout, and pushStages below
  // becomes 0.
  layoutInfo.pushConstantRangeCount = range.size > 0 ? 1 : 0;
  layoutInfo.pPushConstantRanges = &range;
  if ((r = vkCreatePipelineLayout(device_, &layoutInfo, nullptr, &pipeline.layout)) != VK_SUCCESS)
    return Failed("vkCreatePipelineLayout", r);
  pipeline.pushStages = range.size > 0 ? range.stageFlags : 0;
  pipeline.root = &root;
  return kGpuOk;
}

namespace {

// codeSize is in bytes, 4 per word. Callers treat a null module as failure.
VkShaderModule MakeModule(VkDevice device, GpuShader code) {
  VkShaderModuleCreateInfo info{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
  info.codeSize = code.size() * sizeof(std::uint32_t);
  info.pCode = code.data();
  VkShaderModule module = VK_NULL_HANDLE;
  vkCreateShaderModule(device, &info, nullptr, &module);
  return module;
}

// Values outside the enumeration map to ZERO; the blend-op and topology converters below likewise
// fall back to ADD and TRIANGLE_LIST.
VkBlendFactor ToVk(GpuBlendFactor f) {
  switch (f) {
    case GpuBlendFactor::kZero: return VK_BLEND_FACTOR_ZERO;
    case GpuBlendFactor::kOne: return VK_BLEND_FACTOR_ONE;
    case GpuBlendFactor::kSrcColor: return VK_BLEND_FACTOR_SRC_COLOR;
    case GpuBlendFactor::kInvSrcColor: return VK_BLEND_FACTOR_ONE_MINUS_SRC_COLOR;
    case GpuBlendFactor::kSrcAlpha: return VK_BLEND_FACTOR_SRC_ALPHA;
    case GpuBlendFactor::kInvSrcAlpha: return VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
    case GpuBlendFactor::kDestAlpha: return VK_BLEND_FACTOR_DST_ALPHA;
    case GpuBlendFactor::kInvDestAlpha: return VK_BLEND_FACTOR_ONE_MINUS_DST_ALPHA;
    case GpuBlendFactor::kDestColor: return VK_BLEND_FACTOR_DST_COLOR;
    case GpuBlendFactor::kInvDestColor: return VK_BLEND_FACTOR_ONE_MINUS_DST_COLOR;
  }
  return VK_BLEND_FACTOR_ZERO;
}

VkBlendOp ToVk(GpuBlendOp op) {
  switch (op) {
    case GpuBlendOp::kAdd: return VK_BLEND_OP_ADD;
    case GpuBlendOp::kSubtract: return VK_BLEND_OP_SUBTRACT;
    case GpuBlendOp::kRevSubtract: return VK_BLEND_OP_REVERSE_SUBTRACT;
    case GpuBlendOp::kMin: return VK_BLEND_OP_MIN;
    case GpuBlendOp::kMax: return VK_BLEND_OP_MAX;
  }
  return VK_BLEND_OP_ADD;
}

}  // namespace

VkPrimitiveTopology ToVkTopology(GpuTopology t) {
  switch (t) {
    case GpuTopology::kTriangleList: return VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
    case GpuTopology::kTriangleStrip: return VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP;
    case GpuTopology::kLineList: return VK_PRIMITIVE_TOPOLOGY_LINE_LIST;
    case GpuTopology::kPointList: return VK_PRIMITIVE_TOPOLOGY_POINT_LIST;
    case GpuTopology::kLineStrip: return VK_PRIMITIVE_TOPOLOGY_LINE_STRIP;
  }
  return VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
}

// Refuses more than 32 constants (128 bytes) and more than one constants parameter; the
// RootSignature constructor relies on there being at most one.
GpuStatus Device::CreateRootSignature(const GpuRootSignatureDesc& desc, std::unique_ptr<GpuRootSignature>& out) {
  int constants = 0;
  for (const GpuRootParameter& p : desc.parameters) {
    if (p.type == GpuRootParameterType::kConstants) {
      ++constants;
      if (p.constantCount > 32) {  // 128 bytes is all every device offers
        return Refused("CreateRootSignature", kGpuInvalidArgument, fmt::format("{} root constants", p.constantCount));
      }
    }
  }
  if (constants > 1)
    return Refused("CreateRootSignature", kGpuInvalidArgument, "more than one block of root constants");
  out = std::make_unique<RootSignature>(*this, desc);
  return kGpuOk;
}

// BuildLayout runs before the module is made, so reflection and binding errors are reported first.
// The module is destroyed as soon as the pipeline exists, whether or not creation succeeded. The
// entry point is fixed to "main"; SpirvEntryPoint supplies only the debug name here.
GpuStatus Device::CreateComputePipeline(GpuRootSignature& root, GpuShader shader, std::unique_ptr<GpuPipeline>& out) {
  auto pipeline = std::make_unique<Pipeline>(*this);
  pipeline->compute_ = true;
  GpuShader shaders[] = {shader};
  GpuStatus s = BuildLayout(static_cast<RootSignature&>(root), shaders, *pipeline);
  if (GpuFailed(s)) return s;
  VkShaderModule module = MakeModule(device_, shader);
  if (module == VK_NULL_HANDLE) return Refused("vkCreateShaderModule", kGpuInvalidArgument, "compute shader");
  VkComputePipelineCreateInfo info{VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO};
  info.stage = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO};
  info.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
  info.stage.module = module;
  info.stage.pName = "main";
  info.layout = pipeline->layout;
  VkResult r = vkCreateComputePipelines(device_, cache_, 1, &info, nullptr, &pipeline->pipeline);
  vkDestroyShaderModule(device_, module, nullptr);
  if (r != VK_SUCCESS) return Failed("vkCreateComputePipelines", r);
  Name(VK_OBJECT_TYPE_PIPELINE, pipeline->pipeline, "compute pipeline " + SpirvEntryPoint(shader));
  out = std::move(pipeline);
  return kGpuOk;
}

GpuStatus Device::CreateGraphicsPipeline(const GpuGraphicsPipelineDesc& desc, std::unique_ptr<GpuPipeline>& out) {
  // Between 1 and 8 render targets are accepted, matching the 8-entry blend and format arrays
  // below.
  if (desc.rootSignature == nullptr || desc.renderTargetCount == 0 || desc.renderTargetCount > 8) {
    return Refused("CreateGraphicsPipeline", kGpuInvalidArgument,
                   fmt::format("{} render targets{}", desc.renderTargetCount,
                               desc.rootSignature == nullptr ? ", no root signature" : ""));
  }
  auto pipeline = std::make_unique<Pipeline>(*this);
  GpuShader shaders[] = {desc.vertexShader, desc.pixelShader};
  GpuStatus s = BuildLayout(static_cast<RootSignature&>(*desc.rootSignature), shaders, *pipeline);
  if (GpuFailed(s)) return s;
  VkShaderModule vs = MakeModule(device_, desc.vertexShader);
  VkShaderModule ps = MakeModule(device_, desc.pixelShader);
  // Starts as a failure, so a shader module that could not be made is reported as
  // VK_ERROR_INITIALIZATION_FAILED through the same exit.
  VkResult r = VK_ERROR_INITIALIZATION_FAILED;
  if (vs != VK_NULL_HANDLE && ps != VK_NULL_HANDLE) {
    VkPipelineShaderStageCreateInfo stages[2] = {{VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO},
                                                 {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO}};
    // pName points into these strings, so they must live until vkCreateGraphicsPipelines returns,
    // which holds inside this block.
    const std::string vsEntry = SpirvEntryPoint(desc.vertexShader), psEntry = SpirvEntryPoint(desc.pixelShader);
    stages[0].stage = VK_SHADER_STAGE_VERTEX_BIT;
    stages[0].module = vs;
    stages[0].pName = vsEntry.c_str();
    stages[1].stage = VK_SHADER_STAGE_FRAGMENT_BIT;
    stages[1].module = ps;
    stages[1].pName = psEntry.c_str();
    // Declares no vertex bindings or attributes.
    VkPipelineVertexInputStateCreateInfo vertexInput{VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};
    VkPipelineInputAssemblyStateCreateInfo assembly{VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO};
    assembly.topology = ToVkTopology(desc.topology);
    VkPipelineViewportStateCreateInfo viewport{VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO};
    viewport.viewportCount = 1;
    viewport.scissorCount = 1;
    VkPipelineRasterizationStateCreateInfo raster{VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO};
    raster.polygonMode = VK_POLYGON_MODE_FILL;
    raster.cullMode = VK_CULL_MODE_NONE;
    // With culling off, the front face has no effect.
    raster.frontFace = VK_FRONT_FACE_CLOCKWISE;
    raster.lineWidth = 1.0f;
    VkPipelineMultisampleStateCreateInfo multisample{VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO};
    multisample.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
    VkPipelineColorBlendAttachmentState blends[8] = {};
    VkFormat formats[8] = {};
    for (std::uint32_t i = 0; i < desc.renderTargetCount; ++i) {
      const GpuBlend& b = desc.blend[i];
      blends[i].blendEnable = b.enable ? VK_TRUE : VK_FALSE;
      blends[i].srcColorBlendFactor = ToVk(b.src);
      blends[i].dstColorBlendFactor = ToVk(b.dest);
      blends[i].colorBlendOp = ToVk(b.op);
      blends[i].srcAlphaBlendFactor = ToVk(b.srcAlpha);
      blends[i].dstAlphaBlendFactor = ToVk(b.destAlpha);
      blends[i].alphaBlendOp = ToVk(b.opAlpha);
      // Only the low 4 bits count: the R, G, B and A write enables.
      blends[i].colorWriteMask = b.writeMask & 0xF;
      formats[i] = ToVkFormat(desc.renderTargetFormats[i]);
      // Marking r here skips vkCreateGraphicsPipelines below, and the failure is reported only
      // after both modules are destroyed.
      if (formats[i] == VK_FORMAT_UNDEFINED) r = VK_ERROR_FORMAT_NOT_SUPPORTED;
    }
    VkPipelineColorBlendStateCreateInfo blend{VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO};
    blend.attachmentCount = desc.renderTargetCount;
    blend.pAttachments = blends;
    // Viewport, scissor and topology are set while recording; the topology given above serves only
    // as the value at creation.
    const VkDynamicState dynamics[] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR,
                                       VK_DYNAMIC_STATE_PRIMITIVE_TOPOLOGY};
    VkPipelineDynamicStateCreateInfo dynamic{VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO};
    dynamic.dynamicStateCount = static_cast<std::uint32_t>(std::size(dynamics));
    dynamic.pDynamicStates = dynamics;
    // Dynamic rendering: the target formats are given here instead of through a render pass.
    VkPipelineRenderingCreateInfo rendering{VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO};
    rendering.colorAttachmentCount = desc.renderTargetCount;
    rendering.pColorAttachmentFormats = formats;
    VkGraphicsPipelineCreateInfo info{VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO};
    info.pNext = &rendering;
    info.stageCount = 2;
    info.pStages = stages;
    info.pVertexInputState = &vertexInput;
    info.pInputAssemblyState = &assembly;
    info.pViewportState = &viewport;
    info.pRasterizationState = &raster;
    info.pMultisampleState = &multisample;
    info.pColorBlendState = &blend;
    info.pDynamicState = &dynamic;
    info.layout = pipeline->layout;
    if (r != VK_ERROR_FORMAT_NOT_SUPPORTED) {
      r = vkCreateGraphicsPipelines(device_, cache_, 1, &info, nullptr, &pipeline->pipeline);
    }
  }
  if (vs != VK_NULL_HANDLE) vkDestroyShaderModule(device_, vs, nullptr);
  if (ps != VK_NULL_HANDLE) vkDestroyShaderModule(device_, ps, nullptr);
  if (r != VK_SUCCESS) return Failed("vkCreateGraphicsPipelines", r);
  Name(VK_OBJECT_TYPE_PIPELINE, pipeline->pipeline,
       fmt::format("graphics pipeline {} / {}", SpirvEntryPoint(desc.vertexShader), SpirvEntryPoint(desc.pixelShader)));
  out = std::move(pipeline);
  return kGpuOk;
}

// ---------------------------------------------------------------------------------------------
// Device

Device::Device(VkInstance instance, VkPhysicalDevice physical, GpuAdapterDesc adapter, bool debugNames)
    : instance_(instance), physical_(physical), adapter_(std::move(adapter)), debugNames_(debugNames) {}

// setName_ is loaded in Init only when debugNames_ is set.
void Device::NameObject(VkObjectType type, std::uint64_t handle, const std::string& name) {
  VkDebugUtilsObjectNameInfoEXT info{VK_STRUCTURE_TYPE_DEBUG_UTILS_OBJECT_NAME_INFO_EXT};
  info.objectType = type;
  info.objectHandle = handle;
  info.pObjectName = name.c_str();
  setName_(device_, &info);
}

// A device whose creation never succeeded has nothing to destroy. After the idle wait, the queue
// is released first because its destructor waits on and destroys its timeline semaphore through
// this device. The device itself is destroyed last.
Device::~Device() {
  if (device_ == VK_NULL_HANDLE) return;
  vkDeviceWaitIdle(device_);
  queue_.reset();
  if (setupFence_ != VK_NULL_HANDLE) vkDestroyFence(device_, setupFence_, nullptr);
  if (setupPool_ != VK_NULL_HANDLE) vkDestroyCommandPool(device_, setupPool_, nullptr);
  if (linear_ != VK_NULL_HANDLE) vkDestroySampler(device_, linear_, nullptr);
  if (point_ != VK_NULL_HANDLE) vkDestroySampler(device_, point_, nullptr);
  for (const auto& [state, sampler] : samplers_) vkDestroySampler(device_, sampler, nullptr);
  if (cache_ != VK_NULL_HANDLE) vkDestroyPipelineCache(device_, cache_, nullptr);
  vkDestroyDevice(device_, nullptr);
}

// Picks a queue family, creates the device with one queue and the required features, then builds
// the direct queue, two default samplers, the pipeline cache and the setup pool and fence. It
// returns at the first failure and leaves the objects made so far to the destructor.
GpuStatus Device::Init() {
  std::uint32_t familyCount = 0;
  vkGetPhysicalDeviceQueueFamilyProperties(physical_, &familyCount, nullptr);
  std::vector<VkQueueFamilyProperties> families(familyCount);
  vkGetPhysicalDeviceQueueFamilyProperties(physical_, &familyCount, families.data());
  bool found = false;
  for (std::uint32_t i = 0; i < familyCount; ++i) {
    VkQueueFlags need = VK_QUEUE_GRAPHICS_BIT | VK_QUEUE_COMPUTE_BIT;
    // The first family with both graphics and compute that can also write timestamps is used for
    // everything.
    if ((families[i].queueFlags & need) == need && families[i].timestampValidBits > 0) {
      queueFamily_ = i;
      found = true;
      break;
    }
  }
  if (!found)
    return Refused("vkGetPhysicalDeviceQueueFamilyProperties", kGpuFail,
                   "no graphics and compute queue with timestamps");

  float priority = 1.0f;
  VkDeviceQueueCreateInfo queueInfo{VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO};
  queueInfo.queueFamilyIndex = queueFamily_;
  queueInfo.queueCount = 1;
  queueInfo.pQueuePriorities = &priority;

  VkPhysicalDeviceFeatures supported{};
  vkGetPhysicalDeviceFeatures(physical_, &supported);
  // Required rather than optional, so vkCreateDevice fails without them: barriers use
  // synchronization2, pipelines dynamic rendering, fences and queues timeline semaphores, and
  // timestamp heaps vkResetQueryPool, which needs hostQueryReset.
  VkPhysicalDeviceVulkan13Features v13{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES};
  v13.synchronization2 = VK_TRUE;
  v13.dynamicRendering = VK_TRUE;
  VkPhysicalDeviceVulkan12Features v12{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES};
  v12.pNext = &v13;
  v12.timelineSemaphore = VK_TRUE;
  v12.hostQueryReset = VK_TRUE;
  VkPhysicalDeviceFeatures2 features{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2};
  features.pNext = &v12;
  // Compute programs write typed images declared without a format.
  features.features.shaderStorageImageWriteWithoutFormat = supported.shaderStorageImageWriteWithoutFormat;
  // Anisotropic filtering is enabled only where the device supports it.
  features.features.samplerAnisotropy = supported.samplerAnisotropy;

  const char* extensions[] = {VK_KHR_SWAPCHAIN_EXTENSION_NAME};
  VkDeviceCreateInfo info{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO};
  info.pNext = &features;
  info.queueCreateInfoCount = 1;
  info.pQueueCreateInfos = &queueInfo;
  info.enabledExtensionCount = 1;
  info.ppEnabledExtensionNames = extensions;
  VkResult r = vkCreateDevice(physical_, &info, nullptr, &device_);
  if (r != VK_SUCCESS) return Failed("vkCreateDevice", r);
  if (debugNames_) {
    setName_ = reinterpret_cast<PFN_vkSetDebugUtilsObjectNameEXT>(
        vkGetDeviceProcAddr(device_, "vkSetDebugUtilsObjectNameEXT"));
  }

  vkGetPhysicalDeviceMemoryProperties(physical_, &memory_);
  VkPhysicalDeviceProperties props;
  vkGetPhysicalDeviceProperties(physical_, &props);
  // timestampPeriod is nanoseconds per tick, so this gives ticks per second, e.g. a period of 10
  // gives 100,000,000. It is 0 when the device reports no period.
  timestampFrequency_ = props.limits.timestampPeriod > 0 ? 1e9 / props.limits.timestampPeriod : 0;
  cpuDevice_ = props.deviceType == VK_PHYSICAL_DEVICE_TYPE_CPU;

  VkQueue queue = VK_NULL_HANDLE;
  vkGetDeviceQueue(device_, queueFamily_, 0, &queue);
  // The direct queue gets queueLock_; CreateQueue passes the same lock to every extra queue.
  queue_ = std::make_unique<Queue>(*this, queueLock_);
  GpuStatus s = queue_->Init(queue);
  if (GpuFailed(s)) return s;

  // Two default samplers, linear and point, both clamping to the edge with no limit on level of
  // detail.
  for (GpuFilter filter : {GpuFilter::kLinear, GpuFilter::kPoint}) {
    VkSamplerCreateInfo si{VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
    VkFilter f = filter == GpuFilter::kLinear ? VK_FILTER_LINEAR : VK_FILTER_NEAREST;
    si.magFilter = f;
    si.minFilter = f;
    si.mipmapMode = filter == GpuFilter::kLinear ? VK_SAMPLER_MIPMAP_MODE_LINEAR : VK_SAMPLER_MIPMAP_MODE_NEAREST;
    si.addressModeU = si.addressModeV = si.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    si.maxLod = VK_LOD_CLAMP_NONE;
    if ((r = vkCreateSampler(device_, &si, nullptr, filter == GpuFilter::kLinear ? &linear_ : &point_)) != VK_SUCCESS) {
      return Failed("vkCreateSampler", r);
    }
  }
  VkPipelineCacheCreateInfo cacheInfo{VK_STRUCTURE_TYPE_PIPELINE_CACHE_CREATE_INFO};
  if ((r = vkCreatePipelineCache(device_, &cacheInfo, nullptr, &cache_)) != VK_SUCCESS)
    return Failed("vkCreatePipelineCache", r);

  VkCommandPoolCreateInfo poolInfo{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
  // The setup pool's buffers are allocated and freed one at a time by InitialLayout.
  poolInfo.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
  poolInfo.queueFamilyIndex = queueFamily_;
  if ((r = vkCreateCommandPool(device_, &poolInfo, nullptr, &setupPool_)) != VK_SUCCESS)
    return Failed("vkCreateCommandPool", r);
  VkFenceCreateInfo fenceInfo{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
  return Checked("vkCreateFence", vkCreateFence(device_, &fenceInfo, nullptr, &setupFence_));
}

// Returns the first memory type index that typeBits allows and whose flags include every needed
// bit, or -1 when none qualifies. E.g. typeBits 0b0110 leaves only types 1 and 2 eligible. The
// default heap prefers device-local memory and otherwise takes any allowed type, since pick(0)
// matches all. Upload requires host-visible and coherent memory, so writes need no flush.
int Device::MemoryType(std::uint32_t typeBits, GpuHeapType heap) const {
  auto pick = [&](VkMemoryPropertyFlags need) {
    for (std::uint32_t i = 0; i < memory_.memoryTypeCount; ++i) {
      if ((typeBits & (1u << i)) && (memory_.memoryTypes[i].propertyFlags & need) == need) return static_cast<int>(i);
    }
    return -1;
  };
  const VkMemoryPropertyFlags host = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
  int type = -1;
  switch (heap) {
    case GpuHeapType::kDefault:
      type = pick(VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
      if (type < 0) type = pick(0);
      break;
    case GpuHeapType::kUpload:
      type = pick(host);
      break;
    case GpuHeapType::kReadback:
      // Cached memory keeps CPU reads of results fast.
      type = pick(host | VK_MEMORY_PROPERTY_HOST_CACHED_BIT);
      // Falls back to uncached host memory; only an upload-style type is required.
      if (type < 0) type = pick(host);
      break;
  }
  return type;
}

// Moves images from UNDEFINED, discarding their contents, to layout with a one-shot command buffer
// on the direct queue, blocking until the GPU is done. setupLock_ serialises callers because
// setupPool_ is shared and a command pool needs external synchronisation. The command buffer is
// freed whether or not the submission succeeded.
GpuStatus Device::InitialLayout(std::span<const VkImage> images, VkImageLayout layout) {
  if (layout == VK_IMAGE_LAYOUT_UNDEFINED || images.empty()) return kGpuOk;
  std::lock_guard<std::mutex> setup(setupLock_);
  VkCommandBufferAllocateInfo alloc{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
  alloc.commandPool = setupPool_;
  alloc.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
  alloc.commandBufferCount = 1;
  VkCommandBuffer cb = VK_NULL_HANDLE;
  VkResult r = vkAllocateCommandBuffers(device_, &alloc, &cb);
  if (r != VK_SUCCESS) return Failed("vkAllocateCommandBuffers", r);
  VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
  begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
  vkBeginCommandBuffer(cb, &begin);
  std::vector<VkImageMemoryBarrier2> barriers;
  for (VkImage image : images) {
    VkImageMemoryBarrier2 b{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2};
    b.srcStageMask = VK_PIPELINE_STAGE_2_NONE;
    b.dstStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    b.dstAccessMask = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;
    b.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    b.newLayout = layout;
    b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = image;
    b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    barriers.push_back(b);
  }
  VkDependencyInfo dep{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
  dep.imageMemoryBarrierCount = static_cast<std::uint32_t>(barriers.size());
  dep.pImageMemoryBarriers = barriers.data();
  vkCmdPipelineBarrier2(cb, &dep);
  vkEndCommandBuffer(cb);
  std::uint64_t value = 0;
  VkCommandBuffer one[] = {cb};
  GpuStatus s = queue_->Submit(one, VK_NULL_HANDLE, value);
  // Waits without limit, but a lost device returns instead of hanging.
  if (!GpuFailed(s)) queue_->WaitTimeline(value, -1);
  vkFreeCommandBuffers(device_, setupPool_, 1, &cb);
  return s;
}

GpuStatus Device::CreateQueue(std::unique_ptr<GpuQueue>& out) {
  // The family may offer a single hardware queue (the CPU driver does): the new queue then submits
  // to the same one, with waits and a timeline of its own, so nothing it waits for holds up or is
  // taken by the direct queue's next submission.
  VkQueue handle = VK_NULL_HANDLE;
  vkGetDeviceQueue(device_, queueFamily_, 0, &handle);
  // Gets queueLock_ like the direct queue, since both submit to the same VkQueue, which Vulkan
  // requires to be externally synchronised.
  auto queue = std::make_unique<Queue>(*this, queueLock_);
  GpuStatus s = queue->Init(handle);
  if (GpuFailed(s)) return s;
  out = std::move(queue);
  return kGpuOk;
}

// The pool lacks the reset-command-buffer flag; its buffers are recycled only by the whole-pool
// reset in CommandAllocator::Reset.
GpuStatus Device::CreateCommandAllocator(std::unique_ptr<GpuCommandAllocator>& out) {
  VkCommandPoolCreateInfo info{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
  info.queueFamilyIndex = queueFamily_;
  VkCommandPool pool = VK_NULL_HANDLE;
  VkResult r = vkCreateCommandPool(device_, &info, nullptr, &pool);
  if (r != VK_SUCCESS) return Failed("vkCreateCommandPool", r);
  out = std::make_unique<CommandAllocator>(*this, pool);
  return kGpuOk;
}

GpuStatus Device::CreateCommandList(std::unique_ptr<GpuCommandList>& out) {
  out = std::make_unique<CommandList>(*this);
  return kGpuOk;
}

// A timeline semaphore starting at initialValue, which Fence's CompletedValue, Wait and Signal
// read and advance.
GpuStatus Device::CreateFence(std::uint64_t initialValue, std::unique_ptr<GpuFence>& out) {
  VkSemaphoreTypeCreateInfo type{VK_STRUCTURE_TYPE_SEMAPHORE_TYPE_CREATE_INFO};
  type.semaphoreType = VK_SEMAPHORE_TYPE_TIMELINE;
  type.initialValue = initialValue;
  VkSemaphoreCreateInfo info{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
  info.pNext = &type;
  VkSemaphore semaphore = VK_NULL_HANDLE;
  VkResult r = vkCreateSemaphore(device_, &info, nullptr, &semaphore);
  if (r != VK_SUCCESS) return Failed("vkCreateSemaphore", r);
  out = std::make_unique<Fence>(*this, semaphore);
  return kGpuOk;
}

// The resource is handed out only when InitTexture succeeds; otherwise its destructor frees
// whatever planes were made.
GpuStatus Device::CreateTexture(const GpuTextureDesc& desc, GpuState initialState, std::unique_ptr<GpuResource>& out) {
  auto resource = std::make_unique<Resource>(*this);
  GpuStatus s = resource->InitTexture(desc, initialState);
  if (GpuFailed(s)) return s;
  out = std::move(resource);
  return kGpuOk;
}

GpuStatus Device::CreateBuffer(GpuHeapType heap, std::uint64_t bytes, GpuResourceFlags /*flags*/,
                               GpuState /*initialState*/, std::unique_ptr<GpuResource>& out) {
  // Buffers have no layout: every usage is allowed and the state only matters to barriers.
  if (bytes == 0) return Refused("CreateBuffer", kGpuInvalidArgument, "0 bytes");
  auto resource = std::make_unique<Resource>(*this);
  GpuStatus s = resource->InitBuffer(heap, bytes);
  if (GpuFailed(s)) return s;
  out = std::move(resource);
  return kGpuOk;
}

// Creates no Vulkan object: the heap is a table of count Descriptor records that WriteSlot fills.
GpuStatus Device::CreateDescriptorHeap(GpuDescriptorHeapType type, std::uint32_t count,
                                       std::unique_ptr<GpuDescriptorHeap>& out) {
  if (count == 0) return Refused("CreateDescriptorHeap", kGpuInvalidArgument, "0 descriptors");
  out = std::make_unique<DescriptorHeap>(type, count);
  return kGpuOk;
}

namespace {

// Clears the slot first, so a null resource leaves it empty. A null heap, or an index for which At
// yields null, is ignored. Only the resource pointer, the kind and, when given, the view
// description are stored.
void WriteSlot(GpuResource* resource, const GpuViewDesc* desc, GpuDescriptor slot, Descriptor::Kind kind) {
  if (slot.heap == nullptr) return;
  Descriptor* d = static_cast<DescriptorHeap*>(slot.heap)->At(slot.index);
  if (d == nullptr) return;
  *d = Descriptor{};
  if (resource == nullptr) return;
  d->kind = kind;
  d->resource = static_cast<Resource*>(resource);
  if (desc != nullptr) d->view = *desc;
}

}  // namespace

void Device::CreateShaderResourceView(GpuResource* resource, const GpuViewDesc* desc, GpuDescriptor slot) {
  WriteSlot(resource, desc, slot, Descriptor::Kind::kShaderResource);
}

void Device::CreateUnorderedAccessView(GpuResource* resource, const GpuViewDesc* desc, GpuDescriptor slot) {
  WriteSlot(resource, desc, slot, Descriptor::Kind::kUnorderedAccess);
}

void Device::CreateRenderTargetView(GpuResource* resource, const GpuViewDesc* desc, GpuDescriptor slot) {
  WriteSlot(resource, desc, slot, Descriptor::Kind::kRenderTarget);
}

// The host-side reset below relies on hostQueryReset, which Init enables.
GpuStatus Device::CreateTimestampQueryHeap(std::uint32_t count, std::unique_ptr<GpuQueryHeap>& out) {
  if (count == 0) return Refused("CreateTimestampQueryHeap", kGpuInvalidArgument, "0 queries");
  VkQueryPoolCreateInfo info{VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO};
  info.queryType = VK_QUERY_TYPE_TIMESTAMP;
  info.queryCount = count;
  VkQueryPool pool = VK_NULL_HANDLE;
  VkResult r = vkCreateQueryPool(device_, &info, nullptr, &pool);
  if (r != VK_SUCCESS) return Failed("vkCreateQueryPool", r);
  // Queries start reset; a resolve resets the ones it read, so every later write finds them reset.
  vkResetQueryPool(device_, pool, 0, count);
  out = std::make_unique<QueryHeap>(*this, pool, count);
  return kGpuOk;
}

// Waits only on the direct queue, through Queue::WaitIdle.
void Device::WaitIdle() {
  if (queue_) queue_->WaitIdle();
}

// ---------------------------------------------------------------------------------------------
// Queue

Queue::~Queue() {
  if (timeline_ != VK_NULL_HANDLE) {
    // Its own work only: another queue may share the hardware queue.
    WaitTimeline(timelineValue_, -1);
    vkDestroySemaphore(device_.Handle(), timeline_, nullptr);
  }
}

// The timeline starts at 0 and each Submit raises it by one.
GpuStatus Queue::Init(VkQueue queue) {
  queue_ = queue;
  VkSemaphoreTypeCreateInfo type{VK_STRUCTURE_TYPE_SEMAPHORE_TYPE_CREATE_INFO};
  type.semaphoreType = VK_SEMAPHORE_TYPE_TIMELINE;
  VkSemaphoreCreateInfo info{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
  info.pNext = &type;
  return Checked("vkCreateSemaphore", vkCreateSemaphore(device_.Handle(), &info, nullptr, &timeline_));
}

double Queue::TimestampFrequency() const { return device_.TimestampFrequency(); }

// A binary semaphore wait carries no value. Like Wait, it is held until the next Submit, which
// consumes it.
void Queue::AddBinaryWait(VkSemaphore semaphore) {
  std::lock_guard<std::mutex> lock(lock_);
  VkSemaphoreSubmitInfo wait{VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO};
  wait.semaphore = semaphore;
  wait.stageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
  pendingWaits_.push_back(wait);
}

// Under the lock, makes one vkQueueSubmit2 that waits on every pending wait. It signals this
// queue's timeline at the next value, plus the optional binary semaphore and the caller's timeline
// signals. cbInfos_ and signalInfos_ are member scratch reused between calls. Only on success are
// the pending waits cleared and the counter advanced, so a failed submission keeps its waits for
// the next one and does not use up a value.
GpuStatus Queue::Submit(std::span<const VkCommandBuffer> buffers, VkSemaphore extraSignal,
                        std::uint64_t& timelineValue, std::span<const VkSemaphoreSubmitInfo> timelineSignals) {
  std::lock_guard<std::mutex> lock(lock_);
  cbInfos_.clear();
  for (VkCommandBuffer cb : buffers) {
    VkCommandBufferSubmitInfo c{VK_STRUCTURE_TYPE_COMMAND_BUFFER_SUBMIT_INFO};
    c.commandBuffer = cb;
    cbInfos_.push_back(c);
  }
  signalInfos_.clear();
  VkSemaphoreSubmitInfo own{VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO};
  own.semaphore = timeline_;
  own.value = timelineValue_ + 1;
  own.stageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
  signalInfos_.push_back(own);
  if (extraSignal != VK_NULL_HANDLE) {
    VkSemaphoreSubmitInfo binary{VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO};
    binary.semaphore = extraSignal;
    binary.stageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    signalInfos_.push_back(binary);
  }
  signalInfos_.insert(signalInfos_.end(), timelineSignals.begin(), timelineSignals.end());
  VkSubmitInfo2 submit{VK_STRUCTURE_TYPE_SUBMIT_INFO_2};
  submit.waitSemaphoreInfoCount = static_cast<std::uint32_t>(pendingWaits_.size());
  submit.pWaitSemaphoreInfos = pendingWaits_.data();
  submit.commandBufferInfoCount = static_cast<std::uint32_t>(cbInfos_.size());
  submit.pCommandBufferInfos = cbInfos_.data();
  submit.signalSemaphoreInfoCount = static_cast<std::uint32_t>(signalInfos_.size());
  submit.pSignalSemaphoreInfos = signalInfos_.data();
  VkResult r = vkQueueSubmit2(queue_, 1, &submit, VK_NULL_HANDLE);
  if (r != VK_SUCCESS) return Failed("vkQueueSubmit2", r);
  pendingWaits_.clear();
  // E.g. after three successful submissions timelineValue_ is 3; the next one signals 4 and
  // returns 4, which WaitTimeline accepts.
  timelineValue = ++timelineValue_;
  return kGpuOk;
}

// Up to 8 lists and 4 fence signals use stack arrays; more are copied into vectors, e.g. 10 lists
// allocate a vector of 10. Every list is checked before anything is submitted, so one open list
// submits none of them.
GpuStatus Queue::ExecuteAndSignal(std::span<GpuCommandList* const> lists, std::span<const FenceValue> signals,
                                  VkSemaphore binarySignal, std::uint64_t& timelineValue) {
  // A frame or a picture submits a list or two and a fence or two: no allocation for those.
  VkCommandBuffer fewBuffers[8];
  std::vector<VkCommandBuffer> manyBuffers(lists.size() > std::size(fewBuffers) ? lists.size() : 0);
  VkCommandBuffer* buffers = manyBuffers.empty() ? fewBuffers : manyBuffers.data();
  for (std::size_t i = 0; i < lists.size(); ++i) {
    auto* l = static_cast<CommandList*>(lists[i]);
    if (l->Recording() || l->Handle() == VK_NULL_HANDLE) {
      return Refused("ExecuteCommandLists", kGpuInvalidArgument, "a list that is not closed");
    }
    buffers[i] = l->Handle();
  }
  VkSemaphoreSubmitInfo fewSignals[4];
  std::vector<VkSemaphoreSubmitInfo> manySignals(signals.size() > std::size(fewSignals) ? signals.size() : 0);
  VkSemaphoreSubmitInfo* infos = manySignals.empty() ? fewSignals : manySignals.data();
  for (std::size_t i = 0; i < signals.size(); ++i) {
    infos[i] = {VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO};
    // The static_cast takes each fence to be this back end's Fence.
    infos[i].semaphore = static_cast<Fence*>(signals[i].fence)->Handle();
    infos[i].value = signals[i].value;
    infos[i].stageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
  }
  return Submit({buffers, lists.size()}, binarySignal, timelineValue, {infos, signals.size()});
}

// These overloads discard the reached timeline value.
GpuStatus Queue::ExecuteAndSignal(std::span<GpuCommandList* const> lists, std::span<const FenceValue> signals) {
  std::uint64_t reached = 0;
  return ExecuteAndSignal(lists, signals, VK_NULL_HANDLE, reached);
}

GpuStatus Queue::Execute(std::span<GpuCommandList* const> lists) {
  std::uint64_t reached = 0;
  return ExecuteAndSignal(lists, {}, VK_NULL_HANDLE, reached);
}

GpuStatus Queue::Signal(GpuFence& fence, std::uint64_t value) {
  std::uint64_t reached = 0;
  FenceValue signal{&fence, value};
  // A submission with no lists: the fence reaches value once all work submitted earlier to the
  // VkQueue has finished.
  return ExecuteAndSignal({}, {&signal, 1}, VK_NULL_HANDLE, reached);
}

GpuStatus Queue::Wait(GpuFence& fence, std::uint64_t value) {
  // Held back until the next submission, which it then orders after the fence.
  std::lock_guard<std::mutex> lock(lock_);
  VkSemaphoreSubmitInfo wait{VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO};
  wait.semaphore = static_cast<Fence&>(fence).Handle();
  wait.value = value;
  wait.stageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
  pendingWaits_.push_back(wait);
  return kGpuOk;
}

// value comes from Submit on this queue's timeline; the timeout and device-lost rules match
// Fence::Wait.
bool Queue::WaitTimeline(std::uint64_t value, std::int64_t timeoutMs) {
  VkSemaphoreWaitInfo info{VK_STRUCTURE_TYPE_SEMAPHORE_WAIT_INFO};
  info.semaphoreCount = 1;
  info.pSemaphores = &timeline_;
  info.pValues = &value;
  std::uint64_t timeout = timeoutMs < 0 ? UINT64_MAX : static_cast<std::uint64_t>(timeoutMs) * 1000000ull;
  VkResult r = vkWaitSemaphores(device_.Handle(), &info, timeout);
  return r == VK_SUCCESS || r == VK_ERROR_DEVICE_LOST;
}

// Holds the lock because vkQueueWaitIdle needs the queue externally synchronised. It waits for
// everything on the VkQueue, including work from other queues sharing it.
void Queue::WaitIdle() {
  std::lock_guard<std::mutex> lock(lock_);
  vkQueueWaitIdle(queue_);
}

}  // namespace orvane::platform::gpuvk
