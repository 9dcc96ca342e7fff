#pragma once

// The Vulkan objects behind the GPU layer, for the one caller that records with a Vulkan library
// of its own: the overlay's Dear ImGui renderer, which needs the instance, device and queue to
// start, a render pass of its own, and a command buffer to record into. Built only where the
// layer runs on Vulkan.
//
// What it offers:
//   - the device's handles (instance, physical device, device, queue family, queue)
//   - a texture's image and its plane-0 view in its own format (owned by the texture)
//   - the command buffer of a list that is recording, with the layer's own rendering ended
// What the caller must keep: whatever it records leaves every texture in the layout of the state
// the layer has on record for it (a render pass starts and ends in that layout), and it submits
// nothing itself; the list is executed through the layer's queue as usual.

#include <vulkan/vulkan.h>

#include <cstdint>

#include "platform/gpu.h"

namespace orvane::platform {

struct GpuVulkanDevice {
  VkInstance instance = VK_NULL_HANDLE;
  VkPhysicalDevice physical = VK_NULL_HANDLE;
  VkDevice device = VK_NULL_HANDLE;
  std::uint32_t queueFamily = 0;
  VkQueue queue = VK_NULL_HANDLE;
};
GpuVulkanDevice GpuVulkanDeviceOf(GpuDevice& device);

VkImage GpuVulkanImageOf(GpuResource& texture);
VkImageView GpuVulkanViewOf(GpuResource& texture);
VkFormat GpuVulkanFormatOf(GpuFormat format);

// Ends any rendering the list began; the list binds its own pipeline again at its next draw.
// VK_NULL_HANDLE when the list is not recording.
VkCommandBuffer GpuVulkanRecordOutside(GpuCommandList& list);

}  // namespace orvane::platform
