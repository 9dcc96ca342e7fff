#pragma once

// A texture with the state its last barrier left it in. The post chain, frame generation and the
// effects keep their textures in this record, so every barrier starts from the state the texture
// is known to be in and is recorded in one place.

#include <cstdint>
#include <memory>

#include "platform/gpu.h"

namespace orvane {

struct TrackedTexture {
  platform::GpuResource* resource = nullptr;  // owned below, or someone else's (the bridge's output)
  std::unique_ptr<platform::GpuResource> owned;
  platform::GpuState state = platform::kGpuStateCommon;
  std::uint32_t width = 0, height = 0;
  platform::GpuFormat format = platform::GpuFormat::kUnknown;

  // A new texture of `desc`, left in `initial`, replacing what the record held; on failure the
  // record is empty.
  platform::GpuStatus Create(platform::GpuDevice& device, const platform::GpuTextureDesc& desc,
                             platform::GpuState initial);
  void Reset() { *this = TrackedTexture{}; }
};

// Records the barrier that moves `texture` into `state`; nothing when it is there already or
// the record holds no texture.
void Transition(platform::GpuCommandList* list, TrackedTexture& texture, platform::GpuState state);

}  // namespace orvane
