// Copies packed rows into one plane of a texture through an upload buffer, and waits for the copy:
// how tests and benches put a known picture on the GPU.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>

#include "platform/gpu.h"

namespace testsupport {

// `bytes` holds the plane's rows packed tightly; the texture is in `state` before and in `after`
// once it returns. False when a GPU object could not be made or the copy did not finish.
inline bool UploadRows(orvane::platform::GpuDevice& device, orvane::platform::GpuResource& texture, std::uint32_t plane,
                       const std::uint8_t* bytes, orvane::platform::GpuState state, orvane::platform::GpuState after) {
  namespace pf = orvane::platform;
  pf::GpuFootprint fp;
  const std::uint64_t size = pf::GpuCopyableFootprints(texture.Desc(), plane, 1, 0, &fp);
  std::unique_ptr<pf::GpuResource> buffer;
  std::unique_ptr<pf::GpuCommandAllocator> allocator;
  std::unique_ptr<pf::GpuCommandList> list;
  std::unique_ptr<pf::GpuFence> fence;
  if (pf::GpuFailed(device.CreateBuffer(pf::GpuHeapType::kUpload, size, pf::kGpuResourceNone, pf::kGpuStateGenericRead,
                                        buffer)) ||
      pf::GpuFailed(device.CreateCommandAllocator(allocator)) || pf::GpuFailed(device.CreateCommandList(list)) ||
      pf::GpuFailed(device.CreateFence(0, fence))) {
    return false;
  }
  const std::uint32_t rowBytes = fp.width * pf::GpuBytesPerTexel(fp.format);
  for (std::uint32_t y = 0; y < fp.height; ++y) {
    std::memcpy(static_cast<std::uint8_t*>(buffer->Mapped()) + fp.offset + std::size_t{y} * fp.rowPitch,
                bytes + std::size_t{y} * rowBytes, rowBytes);
  }
  list->Reset(*allocator, nullptr);
  list->ResourceBarrier(pf::GpuBarrier::Transition(&texture, state, pf::kGpuStateCopyDest));
  list->CopyBufferToTexture(texture, plane, *buffer, fp);
  list->ResourceBarrier(pf::GpuBarrier::Transition(&texture, pf::kGpuStateCopyDest, after));
  list->Close();
  device.DirectQueue().Execute(*list);
  device.DirectQueue().Signal(*fence, 1);
  return fence->Wait(1, -1);
}

}  // namespace testsupport
