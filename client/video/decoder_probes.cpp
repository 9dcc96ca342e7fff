/*
 * Finds which decoders the PC offers. ProbeDecodeCaps runs the NVDEC probe only for NVIDIA's
 * vendor id and then the decoder-transform probe; both fill fields of one DecodeCaps, which start
 * false.
 */
#include "client/video/decoder_probes.h"

#include "platform/decoder_transform.h"

namespace orvane {

bool ProbeNvdec(const NvidiaDecodeLoaders& loaders) {
  std::unique_ptr<platform::CudaFunctions> cuda = loaders.cuda();
  std::unique_ptr<platform::NvdecFunctions> nvdec = loaders.nvdec();
  // Leaving scope frees both tables, which unloads the libraries whatever happened.
  return cuda && nvdec && cuda->cuInit(0) == platform::kCudaSuccess;
}

bool MediaFoundationAvailable() { return platform::DecoderTransformsAvailable(); }

bool HasDecoderMft(bool hevc) {
  return platform::HasDecoderTransform(hevc ? platform::VideoSubtype::Hevc : platform::VideoSubtype::H264);
}

void ProbeDecoderTransforms(const platform::AdapterLuid& renderAdapter, DecodeCaps& caps) {
  if (!MediaFoundationAvailable()) return;
  caps.h264 = HasDecoderMft(false);
  caps.hevc = HasDecoderMft(true);
  platform::VideoDecodeProfiles profiles;
  // If the adapter's decode profiles cannot be read, h264 and hevc keep their software answers and
  // all three hardware flags stay false.
  if (!platform::QueryVideoDecodeProfiles(renderAdapter, &profiles)) return;
  caps.h264Hardware = profiles.h264 && caps.h264;
  caps.hevcHardware = profiles.hevcMain && caps.hevc;
  caps.hevcMain10Hardware = profiles.hevcMain10 && caps.hevc;
}

DecodeCaps ProbeDecodeCaps(std::uint32_t adapterVendorId, const platform::AdapterLuid& renderAdapter,
                           const NvidiaDecodeLoaders& loaders) {
  DecodeCaps caps;
  caps.nvdec = adapterVendorId == kNvidiaVendorId && ProbeNvdec(loaders);
  ProbeDecoderTransforms(renderAdapter, caps);
  return caps;
}

}  // namespace orvane
