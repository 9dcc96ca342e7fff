/*
 * Creates textures into TrackedTexture records and records barriers from the state that each
 * record last stored.
 */
#include "client/video/tracked_texture.h"

namespace orvane {

platform::GpuStatus TrackedTexture::Create(platform::GpuDevice& device, const platform::GpuTextureDesc& desc,
                                           platform::GpuState initial) {
  // Clearing first frees any texture the record owned, so a failed create leaves the record empty.
  Reset();
  std::unique_ptr<platform::GpuResource> made;
  const platform::GpuStatus status = device.CreateTexture(desc, initial, made);
  if (platform::GpuFailed(status)) return status;
  owned = std::move(made);
  resource = owned.get();
  state = initial;
  width = desc.width;
  height = desc.height;
  format = desc.format;
  return platform::kGpuOk;
}

void Transition(platform::GpuCommandList* list, TrackedTexture& texture, platform::GpuState state) {
  if (texture.resource == nullptr || texture.state == state) return;
  // The barrier's before-state comes from the record, so a barrier recorded outside Transition
  // leaves the record out of step.
  list->ResourceBarrier(platform::GpuBarrier::Transition(texture.resource, texture.state, state));
  texture.state = state;
}

}  // namespace orvane
