// The bare Vulkan frame the presenter and the client's frame path are measured against: one
// instance, device, window surface and swap chain in immediate mode, three command buffers with a
// fence each, at most one frame queued; a frame clears and optionally draws a full-screen textured
// triangle (a 256 x 256 source, sampled bilinear, tinted by push constants).
#pragma once

#include <SDL.h>
#include <SDL_vulkan.h>
#include <vulkan/vulkan.h>

// Vulkan structures are written `VkFoo info{VK_STRUCTURE_TYPE_FOO};`, the rest zero.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/gpu.h"
#include "shaders/fullscreen_tex_ps.spv.h"
#include "shaders/fullscreen_tex_vs.spv.h"

namespace benchsupport {

using orvane::platform::kGpuSamplerBinding;
using orvane::platform::kGpuShaderResourceBinding;

// Side length in texels of the square source texture; the texture, its staging buffer and
// SourcePixels are all sized from it.
inline constexpr std::uint32_t kSource = 256;
// Four floats, the 16 bytes pushed as constants to both shader stages each drawing frame; the
// range declared in MakeDraw has the same size.
inline constexpr float kTint[4] = {0.9f, 0.8f, 0.7f, 1.0f};

// Builds the same RGBA bytes on every call. Row-major with 4 bytes per texel, so one row is 256 ×
// 4 = 1024 bytes and `i >> 10` is the row index; each result is truncated to 8 bits.
inline std::vector<std::uint8_t> SourcePixels() {
  std::vector<std::uint8_t> pixels(kSource * kSource * 4);
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>((i * 13) ^ (i >> 10));
  return pixels;
}

// Owns every Vulkan object it creates and destroys them in its destructor. It is built once per
// window, after which Frame may be called any number of times from one thread.
class BareVulkan {
 public:
  // Any creation step checked with Check throws std::runtime_error, as do a missing device and a
  // missing surface.
  BareVulkan(SDL_Window* window, std::uint32_t w, std::uint32_t h) : width_(w), height_(h) {
    VkApplicationInfo app{VK_STRUCTURE_TYPE_APPLICATION_INFO};
    app.apiVersion = VK_API_VERSION_1_3;
    // SDL's two-call pattern: the first call gets the count, the second fills the vector sized
    // from it.
    unsigned extCount = 0;
    SDL_Vulkan_GetInstanceExtensions(window, &extCount, nullptr);
    std::vector<const char*> exts(extCount);
    SDL_Vulkan_GetInstanceExtensions(window, &extCount, exts.data());
    VkInstanceCreateInfo ici{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
    ici.pApplicationInfo = &app;
    ici.enabledExtensionCount = extCount;
    ici.ppEnabledExtensionNames = exts.data();
    Check(vkCreateInstance(&ici, nullptr, &instance_));
    // With room for one handle, the first device the loader reports is taken; zero devices leaves
    // n at 0 and throws below.
    std::uint32_t n = 1;
    vkEnumeratePhysicalDevices(instance_, &n, &physical_);
    if (n == 0) throw std::runtime_error("no Vulkan device");
    if (!SDL_Vulkan_CreateSurface(window, instance_, &surface_)) throw std::runtime_error("no surface");
    float priority = 1;
    // queueFamilyIndex stays 0 from the zero initialisation, so the one queue comes from family 0,
    // which vkGetDeviceQueue below and the submits and presents in Frame use.
    VkDeviceQueueCreateInfo qci{VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO};
    qci.queueCount = 1;
    qci.pQueuePriorities = &priority;
    // Chained through pNext; dynamicRendering backs vkCmdBeginRendering and synchronization2 backs
    // vkCmdPipelineBarrier2 and vkQueueSubmit2.
    VkPhysicalDeviceVulkan13Features v13{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES};
    v13.dynamicRendering = VK_TRUE;
    v13.synchronization2 = VK_TRUE;
    const char* devExt[] = {VK_KHR_SWAPCHAIN_EXTENSION_NAME};
    VkDeviceCreateInfo dci{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO};
    dci.pNext = &v13;
    dci.queueCreateInfoCount = 1;
    dci.pQueueCreateInfos = &qci;
    dci.enabledExtensionCount = 1;
    dci.ppEnabledExtensionNames = devExt;
    Check(vkCreateDevice(physical_, &dci, nullptr, &device_));
    vkGetDeviceQueue(device_, 0, 0, &queue_);

    VkSurfaceCapabilitiesKHR caps;
    vkGetPhysicalDeviceSurfaceCapabilitiesKHR(physical_, surface_, &caps);
    VkSwapchainCreateInfoKHR sci{VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR};
    sci.surface = surface_;
    // Asks for at least three images, or more if the surface's minimum is higher.
    sci.minImageCount = std::max(3u, caps.minImageCount);
    sci.imageFormat = VK_FORMAT_B8G8R8A8_UNORM;
    sci.imageColorSpace = VK_COLOR_SPACE_SRGB_NONLINEAR_KHR;
    // A current width of 0xFFFFFFFF means the surface takes its size from the swap chain, so the
    // requested w × h is used; otherwise the surface's own extent wins.
    sci.imageExtent = caps.currentExtent.width != 0xFFFFFFFFu ? caps.currentExtent : VkExtent2D{w, h};
    sci.imageArrayLayers = 1;
    sci.imageUsage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
    sci.preTransform = caps.currentTransform;
    sci.compositeAlpha = VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR;
    // Immediate mode does not hold presents for the display's refresh, so Frame's time reflects
    // the work rather than a vertical-sync wait.
    sci.presentMode = VK_PRESENT_MODE_IMMEDIATE_KHR;
    sci.clipped = VK_TRUE;
    Check(vkCreateSwapchainKHR(device_, &sci, nullptr, &swapchain_));
    // The extent actually chosen replaces the constructor's arguments; render area, viewport and
    // scissor in Frame all read these.
    width_ = sci.imageExtent.width;
    height_ = sci.imageExtent.height;
    // n is reused here and now receives the swap chain's image count, which may be more than
    // minImageCount.
    vkGetSwapchainImagesKHR(device_, swapchain_, &n, nullptr);
    images_.resize(n);
    vkGetSwapchainImagesKHR(device_, swapchain_, &n, images_.data());
    // One view and one render-done semaphore per swap chain image, both indexed by the acquired
    // image index in Frame.
    for (VkImage image : images_) {
      VkImageViewCreateInfo vci{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
      vci.image = image;
      vci.viewType = VK_IMAGE_VIEW_TYPE_2D;
      vci.format = sci.imageFormat;
      vci.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
      VkImageView view;
      Check(vkCreateImageView(device_, &vci, nullptr, &view));
      views_.push_back(view);
      VkSemaphoreCreateInfo sem{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
      VkSemaphore s;
      vkCreateSemaphore(device_, &sem, nullptr, &s);
      renderDone_.push_back(s);
    }
    VkCommandPoolCreateInfo pci{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    // Required for the vkResetCommandBuffer call at the start of each Frame.
    pci.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
    Check(vkCreateCommandPool(device_, &pci, nullptr, &pool_));
    // Three slots, each with its own command buffer, fence and acquire semaphore; Frame picks a
    // slot by frame_ % 3.
    for (FrameSync& f : frames_) {
      VkCommandBufferAllocateInfo cai{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
      cai.commandPool = pool_;
      cai.commandBufferCount = 1;
      Check(vkAllocateCommandBuffers(device_, &cai, &f.cb));
      VkFenceCreateInfo fci{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
      // Created signaled so the first waits in Frame on a never-submitted slot return at once.
      fci.flags = VK_FENCE_CREATE_SIGNALED_BIT;
      vkCreateFence(device_, &fci, nullptr, &f.fence);
      VkSemaphoreCreateInfo sem{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
      vkCreateSemaphore(device_, &sem, nullptr, &f.acquired);
    }
    // Must run after the command buffers exist, because MakeDraw records its upload into slot 0's
    // buffer.
    MakeDraw(sci.imageFormat);
  }

  // Waits for the device to go idle before destroying anything the GPU may still use. Device
  // children go first, then the device; the surface and instance go last.
  ~BareVulkan() {
    vkDeviceWaitIdle(device_);
    vkDestroyPipeline(device_, pipeline_, nullptr);
    vkDestroyPipelineLayout(device_, layout_, nullptr);
    vkDestroyDescriptorPool(device_, descriptorPool_, nullptr);
    vkDestroyDescriptorSetLayout(device_, setLayout_, nullptr);
    vkDestroySampler(device_, sampler_, nullptr);
    vkDestroyImageView(device_, sourceView_, nullptr);
    vkDestroyImage(device_, source_, nullptr);
    vkFreeMemory(device_, sourceMemory_, nullptr);
    for (FrameSync& f : frames_) {
      vkDestroyFence(device_, f.fence, nullptr);
      vkDestroySemaphore(device_, f.acquired, nullptr);
    }
    vkDestroyCommandPool(device_, pool_, nullptr);
    for (VkSemaphore s : renderDone_) vkDestroySemaphore(device_, s, nullptr);
    for (VkImageView v : views_) vkDestroyImageView(device_, v, nullptr);
    vkDestroySwapchainKHR(device_, swapchain_, nullptr);
    vkDestroyDevice(device_, nullptr);
    vkDestroySurfaceKHR(instance_, surface_, nullptr);
    vkDestroyInstance(instance_, nullptr);
  }

  // Records, submits and presents one frame: it clears to a fixed colour and, when draw is true,
  // draws the textured triangle.
  void Frame(bool draw) {
    // At most one frame queued: the previous frame's fence.
    vkWaitForFences(device_, 1, &frames_[(frame_ + 2) % 3].fence, VK_TRUE, UINT64_MAX);
    FrameSync& f = frames_[frame_ % 3];
    // The slot's own fence, from three frames back, must be signaled before its command buffer is
    // reset and reused; it is reset only after that wait so vkQueueSubmit2 can signal it again.
    vkWaitForFences(device_, 1, &f.fence, VK_TRUE, UINT64_MAX);
    vkResetFences(device_, 1, &f.fence);
    std::uint32_t index = 0;
    // The image index chosen here selects the view, the render-done semaphore and the image for
    // both barriers.
    vkAcquireNextImageKHR(device_, swapchain_, UINT64_MAX, f.acquired, VK_NULL_HANDLE, &index);
    vkResetCommandBuffer(f.cb, 0);
    VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    vkBeginCommandBuffer(f.cb, &begin);
    // Old layout UNDEFINED discards the image's previous contents, which the clear load op
    // overwrites anyway. The source stage matches the stage the acquire semaphore is waited at, so
    // the transition runs only after the image is acquired.
    Barrier(f.cb, images_[index], VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
            VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT, 0, VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
            VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT);
    VkRenderingAttachmentInfo att{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
    att.imageView = views_[index];
    att.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    att.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
    att.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    att.clearValue.color = {{0.1f, 0.2f, 0.3f, 1.0f}};
    VkRenderingInfo ri{VK_STRUCTURE_TYPE_RENDERING_INFO};
    // Covers the whole swap chain extent stored by the constructor.
    ri.renderArea = {{0, 0}, {width_, height_}};
    ri.layerCount = 1;
    ri.colorAttachmentCount = 1;
    ri.pColorAttachments = &att;
    vkCmdBeginRendering(f.cb, &ri);
    if (draw) {
      vkCmdBindPipeline(f.cb, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline_);
      vkCmdBindDescriptorSets(f.cb, VK_PIPELINE_BIND_POINT_GRAPHICS, layout_, 0, 1, &set_, 0, nullptr);
      // 16 bytes from offset 0, matching the push constant range in MakeDraw exactly.
      vkCmdPushConstants(f.cb, layout_, VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, 0, 16, kTint);
      // Viewport and scissor are dynamic state in the pipeline, so they must be set before every
      // draw.
      VkViewport vp{0, 0, float(width_), float(height_), 0, 1};
      VkRect2D sc{{0, 0}, {width_, height_}};
      vkCmdSetViewport(f.cb, 0, 1, &vp);
      vkCmdSetScissor(f.cb, 0, 1, &sc);
      // Three vertices with no vertex buffer bound; the pipeline declares no vertex input.
      vkCmdDraw(f.cb, 3, 1, 0, 0);
    }
    vkCmdEndRendering(f.cb);
    // The destination stage is NONE with no access because the presentation engine waits on the
    // render-done semaphore rather than on a pipeline stage.
    Barrier(f.cb, images_[index], VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_PRESENT_SRC_KHR,
            VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT, VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT,
            VK_PIPELINE_STAGE_2_NONE, 0);
    vkEndCommandBuffer(f.cb);
    VkSemaphoreSubmitInfo wait{VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO};
    wait.semaphore = f.acquired;
    wait.stageMask = VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT;
    VkSemaphoreSubmitInfo signal{VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO};
    // The semaphore belongs to the image, not the slot, so each present waits on the one signaled
    // for the image it shows.
    signal.semaphore = renderDone_[index];
    signal.stageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    VkCommandBufferSubmitInfo cbi{VK_STRUCTURE_TYPE_COMMAND_BUFFER_SUBMIT_INFO};
    cbi.commandBuffer = f.cb;
    VkSubmitInfo2 submit{VK_STRUCTURE_TYPE_SUBMIT_INFO_2};
    submit.waitSemaphoreInfoCount = 1;
    submit.pWaitSemaphoreInfos = &wait;
    submit.commandBufferInfoCount = 1;
    submit.pCommandBufferInfos = &cbi;
    submit.signalSemaphoreInfoCount = 1;
    submit.pSignalSemaphoreInfos = &signal;
    // The slot's fence is signaled when this submission completes; it is waited on by the next
    // Frame call and again when this slot comes round.
    vkQueueSubmit2(queue_, 1, &submit, f.fence);
    VkPresentInfoKHR present{VK_STRUCTURE_TYPE_PRESENT_INFO_KHR};
    present.waitSemaphoreCount = 1;
    // Presentation waits for the render-done semaphore signaled by the submit above.
    present.pWaitSemaphores = &renderDone_[index];
    present.swapchainCount = 1;
    present.pSwapchains = &swapchain_;
    present.pImageIndices = &index;
    vkQueuePresentKHR(queue_, &present);
    // Advancing the counter moves the next call to the next slot.
    ++frame_;
  }

 private:
  // Per-slot state, one for each of the three frames that may be recorded in turn.
  struct FrameSync {
    VkCommandBuffer cb = VK_NULL_HANDLE;
    VkFence fence = VK_NULL_HANDLE;
    VkSemaphore acquired = VK_NULL_HANDLE;
  };

  // Accepts only VK_SUCCESS; every other result code, including non-error ones, throws with its
  // numeric value.
  static void Check(VkResult r) {
    if (r != VK_SUCCESS) throw std::runtime_error("Vulkan call failed: " + std::to_string(r));
  }

  // Records one image barrier over mip 0 and layer 0 of the colour aspect, with no queue family
  // transfer.
  static void Barrier(VkCommandBuffer cb, VkImage image, VkImageLayout from, VkImageLayout to,
                      VkPipelineStageFlags2 srcStage, VkAccessFlags2 srcAccess, VkPipelineStageFlags2 dstStage,
                      VkAccessFlags2 dstAccess) {
    VkImageMemoryBarrier2 b{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2};
    b.srcStageMask = srcStage;
    b.srcAccessMask = srcAccess;
    b.dstStageMask = dstStage;
    b.dstAccessMask = dstAccess;
    b.oldLayout = from;
    b.newLayout = to;
    b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = image;
    b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    VkDependencyInfo dep{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
    dep.imageMemoryBarrierCount = 1;
    dep.pImageMemoryBarriers = &b;
    vkCmdPipelineBarrier2(cb, &dep);
  }

  // Returns the lowest memory type index whose bit is set in bits and whose flags contain every
  // flag in need. For example, bits 0b0110 tests only types 1 and 2.
  std::uint32_t MemoryType(std::uint32_t bits, VkMemoryPropertyFlags need) {
    VkPhysicalDeviceMemoryProperties props;
    vkGetPhysicalDeviceMemoryProperties(physical_, &props);
    for (std::uint32_t i = 0; i < props.memoryTypeCount; ++i) {
      if ((bits & (1u << i)) && (props.memoryTypes[i].propertyFlags & need) == need) return i;
    }
    throw std::runtime_error("no memory type");
  }

  // The source texture (filled through a host-visible staging buffer), sampler, set and pipeline.
  void MakeDraw(VkFormat targetFormat) {
    // Tiling, sharing mode and initial layout keep their zero values: optimal tiling, exclusive,
    // and undefined layout.
    VkImageCreateInfo ici{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    ici.imageType = VK_IMAGE_TYPE_2D;
    ici.format = VK_FORMAT_R8G8B8A8_UNORM;
    ici.extent = {kSource, kSource, 1};
    ici.mipLevels = ici.arrayLayers = 1;
    ici.samples = VK_SAMPLE_COUNT_1_BIT;
    ici.usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    Check(vkCreateImage(device_, &ici, nullptr, &source_));
    VkMemoryRequirements req;
    vkGetImageMemoryRequirements(device_, source_, &req);
    VkMemoryAllocateInfo mai{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    mai.allocationSize = req.size;
    // Device-local memory for the sampled texture; its contents arrive only through the staging
    // copy below.
    mai.memoryTypeIndex = MemoryType(req.memoryTypeBits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
    Check(vkAllocateMemory(device_, &mai, nullptr, &sourceMemory_));
    vkBindImageMemory(device_, source_, sourceMemory_, 0);

    VkBuffer staging;
    VkDeviceMemory stagingMemory;
    VkBufferCreateInfo bci{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    // 256 × 256 × 4 = 262144 bytes, exactly the size of SourcePixels' output.
    bci.size = kSource * kSource * 4;
    bci.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT;
    Check(vkCreateBuffer(device_, &bci, nullptr, &staging));
    vkGetBufferMemoryRequirements(device_, staging, &req);
    mai.allocationSize = req.size;
    mai.memoryTypeIndex =
        MemoryType(req.memoryTypeBits, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
    Check(vkAllocateMemory(device_, &mai, nullptr, &stagingMemory));
    vkBindBufferMemory(device_, staging, stagingMemory, 0);
    void* mapped;
    vkMapMemory(device_, stagingMemory, 0, VK_WHOLE_SIZE, 0, &mapped);
    std::vector<std::uint8_t> pixels = SourcePixels();
    std::memcpy(mapped, pixels.data(), pixels.size());
    // Borrows slot 0's command buffer before any frame has used it; Frame resets it before its
    // first recording.
    VkCommandBuffer cb = frames_[0].cb;
    VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    vkBeginCommandBuffer(cb, &begin);
    // Moves the texture into a layout the transfer can write, discarding its undefined contents.
    Barrier(cb, source_, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_PIPELINE_STAGE_2_NONE, 0,
            VK_PIPELINE_STAGE_2_ALL_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT);
    VkBufferImageCopy region{};
    region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.imageExtent = {kSource, kSource, 1};
    vkCmdCopyBufferToImage(cb, staging, source_, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
    // Makes the copied texels visible to fragment shader reads and puts the image in the layout
    // the descriptor write below declares.
    Barrier(cb, source_, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
            VK_PIPELINE_STAGE_2_ALL_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT,
            VK_ACCESS_2_SHADER_SAMPLED_READ_BIT);
    vkEndCommandBuffer(cb);
    VkSubmitInfo si{VK_STRUCTURE_TYPE_SUBMIT_INFO};
    si.commandBufferCount = 1;
    si.pCommandBuffers = &cb;
    // No fence is used; the queue wait that follows ensures the copy has finished before the
    // staging buffer and its memory are freed.
    vkQueueSubmit(queue_, 1, &si, VK_NULL_HANDLE);
    vkQueueWaitIdle(queue_);
    vkDestroyBuffer(device_, staging, nullptr);
    vkFreeMemory(device_, stagingMemory, nullptr);

    VkImageViewCreateInfo vci{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
    vci.image = source_;
    vci.viewType = VK_IMAGE_VIEW_TYPE_2D;
    vci.format = VK_FORMAT_R8G8B8A8_UNORM;
    vci.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    Check(vkCreateImageView(device_, &vci, nullptr, &sourceView_));
    VkSamplerCreateInfo sai{VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
    // Linear filtering for both magnification and minification gives the bilinear sampling; the
    // image has one mip level.
    sai.magFilter = sai.minFilter = VK_FILTER_LINEAR;
    sai.addressModeU = sai.addressModeV = sai.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    Check(vkCreateSampler(device_, &sai, nullptr, &sampler_));

    // The layer's bindings: s0 at 0, t0 at 16.
    VkDescriptorSetLayoutBinding bindings[2] = {};
    // The binding numbers come from the platform constants shared with the shaders, so the set
    // matches their declarations.
    bindings[0].binding = kGpuSamplerBinding;
    bindings[0].descriptorType = VK_DESCRIPTOR_TYPE_SAMPLER;
    bindings[0].descriptorCount = 1;
    bindings[0].stageFlags = VK_SHADER_STAGE_FRAGMENT_BIT | VK_SHADER_STAGE_VERTEX_BIT;
    // The sampler is immutable, fixed in the layout, so the descriptor write below updates only
    // the image binding and leaves its sampler field null.
    bindings[0].pImmutableSamplers = &sampler_;
    bindings[1].binding = kGpuShaderResourceBinding;
    bindings[1].descriptorType = VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE;
    bindings[1].descriptorCount = 1;
    bindings[1].stageFlags = VK_SHADER_STAGE_FRAGMENT_BIT | VK_SHADER_STAGE_VERTEX_BIT;
    VkDescriptorSetLayoutCreateInfo sli{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
    sli.bindingCount = 2;
    sli.pBindings = bindings;
    Check(vkCreateDescriptorSetLayout(device_, &sli, nullptr, &setLayout_));
    // Sized for exactly one set holding one sampler and one sampled image.
    VkDescriptorPoolSize sizes[2] = {{VK_DESCRIPTOR_TYPE_SAMPLER, 1}, {VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 1}};
    VkDescriptorPoolCreateInfo dpi{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
    dpi.maxSets = 1;
    dpi.poolSizeCount = 2;
    dpi.pPoolSizes = sizes;
    Check(vkCreateDescriptorPool(device_, &dpi, nullptr, &descriptorPool_));
    VkDescriptorSetAllocateInfo dsa{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
    dsa.descriptorPool = descriptorPool_;
    dsa.descriptorSetCount = 1;
    dsa.pSetLayouts = &setLayout_;
    Check(vkAllocateDescriptorSets(device_, &dsa, &set_));
    VkDescriptorImageInfo ii{VK_NULL_HANDLE, sourceView_, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
    VkWriteDescriptorSet write{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
    write.dstSet = set_;
    write.dstBinding = kGpuShaderResourceBinding;
    write.descriptorCount = 1;
    write.descriptorType = VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE;
    write.pImageInfo = &ii;
    vkUpdateDescriptorSets(device_, 1, &write, 0, nullptr);
    // Both stages, offset 0 and 16 bytes, matching the vkCmdPushConstants call in Frame.
    VkPushConstantRange push{VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, 0, 16};
    VkPipelineLayoutCreateInfo pli{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    pli.setLayoutCount = 1;
    pli.pSetLayouts = &setLayout_;
    pli.pushConstantRangeCount = 1;
    pli.pPushConstantRanges = &push;
    Check(vkCreatePipelineLayout(device_, &pli, nullptr, &layout_));

    VkShaderModule vs, ps;
    VkShaderModuleCreateInfo smi{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
    // sizeof yields the arrays' size in bytes, which is what codeSize expects.
    smi.codeSize = sizeof(kSpv_fullscreen_tex_vs);
    smi.pCode = kSpv_fullscreen_tex_vs;
    Check(vkCreateShaderModule(device_, &smi, nullptr, &vs));
    smi.codeSize = sizeof(kSpv_fullscreen_tex_ps);
    smi.pCode = kSpv_fullscreen_tex_ps;
    Check(vkCreateShaderModule(device_, &smi, nullptr, &ps));
    VkPipelineShaderStageCreateInfo stages[2] = {{VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO},
                                                 {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO}};
    stages[0].stage = VK_SHADER_STAGE_VERTEX_BIT;
    stages[0].module = vs;
    stages[0].pName = "main";
    stages[1].stage = VK_SHADER_STAGE_FRAGMENT_BIT;
    stages[1].module = ps;
    stages[1].pName = "main";
    VkPipelineVertexInputStateCreateInfo vin{VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};
    VkPipelineInputAssemblyStateCreateInfo ia{VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO};
    ia.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
    VkPipelineViewportStateCreateInfo vps{VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO};
    // Counts only, with null arrays, since both states are dynamic and set in Frame.
    vps.viewportCount = vps.scissorCount = 1;
    VkPipelineRasterizationStateCreateInfo rs{VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO};
    rs.cullMode = VK_CULL_MODE_NONE;
    rs.lineWidth = 1;
    VkPipelineMultisampleStateCreateInfo ms{VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO};
    ms.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
    VkPipelineColorBlendAttachmentState blendAtt{};
    // All four colour channels are written; blending stays disabled from the zero initialisation.
    blendAtt.colorWriteMask = 0xF;
    VkPipelineColorBlendStateCreateInfo blend{VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO};
    blend.attachmentCount = 1;
    blend.pAttachments = &blendAtt;
    VkDynamicState dyn[] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR};
    VkPipelineDynamicStateCreateInfo ds{VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO};
    ds.dynamicStateCount = 2;
    ds.pDynamicStates = dyn;
    // Dynamic rendering needs no render pass; the single colour format must match the swap chain
    // format passed in by the constructor.
    VkPipelineRenderingCreateInfo prc{VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO};
    prc.colorAttachmentCount = 1;
    prc.pColorAttachmentFormats = &targetFormat;
    VkGraphicsPipelineCreateInfo gpi{VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO};
    gpi.pNext = &prc;
    gpi.stageCount = 2;
    gpi.pStages = stages;
    gpi.pVertexInputState = &vin;
    gpi.pInputAssemblyState = &ia;
    gpi.pViewportState = &vps;
    gpi.pRasterizationState = &rs;
    gpi.pMultisampleState = &ms;
    gpi.pColorBlendState = &blend;
    gpi.pDynamicState = &ds;
    gpi.layout = layout_;
    Check(vkCreateGraphicsPipelines(device_, VK_NULL_HANDLE, 1, &gpi, nullptr, &pipeline_));
    // Shader modules are no longer needed once the pipeline has been created.
    vkDestroyShaderModule(device_, vs, nullptr);
    vkDestroyShaderModule(device_, ps, nullptr);
  }

  // Set from the constructor's arguments, then replaced by the swap chain's actual extent.
  std::uint32_t width_, height_;
  VkInstance instance_ = VK_NULL_HANDLE;
  VkPhysicalDevice physical_ = VK_NULL_HANDLE;
  VkSurfaceKHR surface_ = VK_NULL_HANDLE;
  VkDevice device_ = VK_NULL_HANDLE;
  VkQueue queue_ = VK_NULL_HANDLE;
  VkSwapchainKHR swapchain_ = VK_NULL_HANDLE;
  std::vector<VkImage> images_;
  std::vector<VkImageView> views_;
  std::vector<VkSemaphore> renderDone_;
  VkCommandPool pool_ = VK_NULL_HANDLE;
  FrameSync frames_[3];
  // Counts frames submitted; Frame uses it modulo 3 to choose the current and the previous slot.
  std::uint64_t frame_ = 0;
  VkImage source_ = VK_NULL_HANDLE;
  VkDeviceMemory sourceMemory_ = VK_NULL_HANDLE;
  VkImageView sourceView_ = VK_NULL_HANDLE;
  VkSampler sampler_ = VK_NULL_HANDLE;
  VkDescriptorSetLayout setLayout_ = VK_NULL_HANDLE;
  VkDescriptorPool descriptorPool_ = VK_NULL_HANDLE;
  VkDescriptorSet set_ = VK_NULL_HANDLE;
  VkPipelineLayout layout_ = VK_NULL_HANDLE;
  VkPipeline pipeline_ = VK_NULL_HANDLE;
};

}  // namespace benchsupport
