// Samplers described in full: filters per axis, address modes, level-of-detail range and bias.
#include <algorithm>

#include "platform/gpu_vulkan_internal.h"

namespace orvane::platform::gpuvk {

namespace {

// Maps each address mode one to one; a value outside the enumeration falls back to clamping at the
// edge.
VkSamplerAddressMode ToVk(GpuAddressMode mode) {
  switch (mode) {
    case GpuAddressMode::kWrap: return VK_SAMPLER_ADDRESS_MODE_REPEAT;
    case GpuAddressMode::kMirror: return VK_SAMPLER_ADDRESS_MODE_MIRRORED_REPEAT;
    case GpuAddressMode::kClamp: return VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    case GpuAddressMode::kBorder: return VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_BORDER;
    case GpuAddressMode::kMirrorOnce: return VK_SAMPLER_ADDRESS_MODE_MIRROR_CLAMP_TO_EDGE;
  }
  return VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
}

// Any filter other than linear becomes nearest.
VkFilter ToVk(GpuFilter filter) { return filter == GpuFilter::kLinear ? VK_FILTER_LINEAR : VK_FILTER_NEAREST; }

}  // namespace

// Returns the cached sampler whose state compares equal, found by a linear search under
// samplerLock_, or else creates, caches and returns a new one. A failed creation returns
// VK_NULL_HANDLE and caches nothing, so the next call tries again.
VkSampler Device::Sampler(const GpuSamplerState& state) {
  std::lock_guard<std::mutex> lock(samplerLock_);
  for (const auto& [known, sampler] : samplers_) {
    if (known == state) return sampler;
  }
  VkPhysicalDeviceFeatures features{};
  vkGetPhysicalDeviceFeatures(physical_, &features);
  // The 1.2 feature block is chained into the query to learn whether mirror-clamp-to-edge may be
  // used.
  VkPhysicalDeviceVulkan12Features v12{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES};
  VkPhysicalDeviceFeatures2 all{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2};
  all.pNext = &v12;
  vkGetPhysicalDeviceFeatures2(physical_, &all);
  VkPhysicalDeviceProperties props;
  vkGetPhysicalDeviceProperties(physical_, &props);

  VkSamplerCreateInfo info{VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
  info.minFilter = ToVk(state.minFilter);
  info.magFilter = ToVk(state.magFilter);
  info.mipmapMode =
      state.mipFilter == GpuFilter::kLinear ? VK_SAMPLER_MIPMAP_MODE_LINEAR : VK_SAMPLER_MIPMAP_MODE_NEAREST;
  info.addressModeU = ToVk(state.addressU);
  info.addressModeV = ToVk(state.addressV);
  info.addressModeW = ToVk(state.addressW);
  // Mirroring once is an optional feature; plain mirroring is the nearest that every device has.
  for (VkSamplerAddressMode* mode : {&info.addressModeU, &info.addressModeV, &info.addressModeW}) {
    if (*mode == VK_SAMPLER_ADDRESS_MODE_MIRROR_CLAMP_TO_EDGE && !v12.samplerMirrorClampToEdge) {
      *mode = VK_SAMPLER_ADDRESS_MODE_MIRRORED_REPEAT;
    }
  }
  info.borderColor = VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK;
  // Clamped to the device's symmetric limit: with a limit of 15, a bias of 20 becomes 15 and -20
  // becomes -15.
  info.mipLodBias = std::clamp(state.mipLodBias, -props.limits.maxSamplerLodBias, props.limits.maxSamplerLodBias);
  info.minLod = state.minLod;
  // A maximum below the minimum is raised to it, so minLod 2 with maxLod 1 gives the range 2 to 2.
  info.maxLod = state.maxLod < state.minLod ? state.minLod : state.maxLod;
  if (state.anisotropic && features.samplerAnisotropy) {
    info.anisotropyEnable = VK_TRUE;
    // Used only when both requested and supported; a requested 0 becomes 1, and anything above the
    // device limit is cut to that limit.
    info.maxAnisotropy = std::clamp(static_cast<float>(state.maxAnisotropy), 1.0f, props.limits.maxSamplerAnisotropy);
  }
  VkSampler sampler = VK_NULL_HANDLE;
  if (vkCreateSampler(device_, &info, nullptr, &sampler) != VK_SUCCESS) return VK_NULL_HANDLE;
  samplers_.emplace_back(state, sampler);
  return sampler;
}

}  // namespace orvane::platform::gpuvk
