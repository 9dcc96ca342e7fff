#pragma once

// The capability probes: which decoders this PC offers, run once at start-up (and by the decode
// test). They log nothing; a failed step leaves its fields false.

#include <cstdint>
#include <functional>
#include <memory>

#include "client/video/decode_caps.h"
#include "platform/nvidia_cuda.h"
#include "platform/nvidia_nvdec.h"
#include "platform/video_device.h"

namespace orvane {

// Where the probe gets the driver's tables; the driver libraries by default.
struct NvidiaDecodeLoaders {
  std::function<std::unique_ptr<platform::CudaFunctions>()> cuda = [] { return platform::LoadCudaFunctions(); };
  std::function<std::unique_ptr<platform::NvdecFunctions>()> nvdec = [] { return platform::LoadNvdecFunctions(); };
};

constexpr std::uint32_t kNvidiaVendorId = 0x10DE;

// NVDEC's probe: both tables load and the driver initialises. Nothing stays loaded afterwards.
bool ProbeNvdec(const NvidiaDecodeLoaders& loaders = {});

// Whether the system's decoder transforms can be used in this process (computed once).
bool MediaFoundationAvailable();
// Whether a decoder transform for H.264 (hevc false) or HEVC is registered.
bool HasDecoderMft(bool hevc);

// The Windows decoder's probe: fills h264, hevc and the three hardware flags from the registered
// decoder transforms and the render adapter's video device.
void ProbeDecoderTransforms(const platform::AdapterLuid& renderAdapter, DecodeCaps& caps);

// Both probes for the render adapter, the way start-up runs them: NVDEC only on an NVIDIA adapter,
// so no NVIDIA library is touched on any other.
DecodeCaps ProbeDecodeCaps(std::uint32_t adapterVendorId, const platform::AdapterLuid& renderAdapter,
                           const NvidiaDecodeLoaders& loaders = {});

}  // namespace orvane
