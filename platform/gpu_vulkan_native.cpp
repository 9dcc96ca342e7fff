/*
 * Exposes the Vulkan handles behind the GPU layer's objects. Each function static-casts the public
 * interface to its gpuvk implementation, so it works only on objects made by the Vulkan back end,
 * and then reads that implementation's accessors.
 */
#include "platform/gpu_vulkan_native.h"

#include "platform/gpu_vulkan_internal.h"

namespace orvane::platform {

GpuVulkanDevice GpuVulkanDeviceOf(GpuDevice& device) {
  auto& d = static_cast<gpuvk::Device&>(device);
  return {d.Instance(), d.Physical(), d.Handle(), d.QueueFamily(), d.TheQueue().Handle()};
}

VkImage GpuVulkanImageOf(GpuResource& texture) {
  auto& r = static_cast<gpuvk::Resource&>(texture);
  // A buffer, or a texture with no planes, gives VK_NULL_HANDLE instead of an image.
  return r.IsBuffer() || r.PlaneCount() == 0 ? VK_NULL_HANDLE : r.PlaneAt(0).image;
}

VkImageView GpuVulkanViewOf(GpuResource& texture) {
  auto& r = static_cast<gpuvk::Resource&>(texture);
  return r.IsBuffer() ? VK_NULL_HANDLE : r.View(GpuFormat::kUnknown, 0);
}

VkFormat GpuVulkanFormatOf(GpuFormat format) { return gpuvk::ToVkFormat(format); }

VkCommandBuffer GpuVulkanRecordOutside(GpuCommandList& list) {
  return static_cast<gpuvk::CommandList&>(list).RecordOutside();
}

}  // namespace orvane::platform
