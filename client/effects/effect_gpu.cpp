// The effect chain's GPU objects: the three shared textures and, per compiled effect, what its
// passes draw with.

#include <spdlog/spdlog.h>

#include "client/effects/effect_chain.h"
#include "client/video/presenter.h"

namespace orvane {

namespace {

// DXGI format numbers the chain meets, as the GPU layer's formats.
platform::GpuFormat ToGpuFormat(std::uint32_t dxgi) {
  using platform::GpuFormat;
  switch (dxgi) {
    case 28: return GpuFormat::kRgba8;
    case 87: return GpuFormat::kBgra8;
    case 24: return GpuFormat::kRgb10a2;
    case 10: return GpuFormat::kRgba16f;
    case 61: return GpuFormat::kR8;
    case 49: return GpuFormat::kRg8;
    case 56: return GpuFormat::kR16;
    case 35: return GpuFormat::kRg16;
    case 41: return GpuFormat::kR32f;
    case 34: return GpuFormat::kRg16f;
    default: return GpuFormat::kUnknown;
  }
}

}  // namespace

bool EffectChain::CreateTexture(EffectTexture& texture, std::uint32_t width, std::uint32_t height, std::uint32_t format,
                                bool withView, std::uint32_t initialState) {
  texture.resource.reset();
  texture.upload.reset();
  texture.state = 0;
  texture.width = texture.height = 0;
  texture.rtvIndex = -1;
  texture.cleared = 0;
  texture.uploadFootprint = {};
  platform::GpuTextureDesc desc;
  desc.width = width ? width : 1;
  desc.height = height ? height : 1;
  desc.format = ToGpuFormat(format);
  desc.flags = withView ? platform::kGpuAllowRenderTarget : platform::kGpuResourceNone;
  if (desc.format == platform::GpuFormat::kUnknown) return false;
  if (platform::GpuFailed(device_->CreateTexture(desc, initialState, texture.resource))) return false;
  texture.state = initialState;
  texture.format = format;
  texture.width = desc.width;
  texture.height = desc.height;
  if (withView && nextRtv_ <= 127) {
    texture.rtvIndex = static_cast<std::int32_t>(nextRtv_++);
    device_->CreateRenderTargetView(texture.resource.get(), nullptr,
                                    platform::GpuDescriptor{rtvHeap_.get(), static_cast<std::uint32_t>(texture.rtvIndex)});
  }
  return true;
}

bool EffectChain::RebuildGpu(std::uint32_t width, std::uint32_t height, std::uint32_t format) {
  if (presenter_) presenter_->WaitForGpu();
  active_.clear();
  retired_.clear();
  nextSrv_ = nextRtv_ = 0;
  builtWidth_ = builtHeight_ = 0;
  if (!CreateTexture(colorTarget_, width, height, format, true, platform::kGpuStateCopyDest) ||
      !CreateTexture(colorCopy_, width, height, format, false, platform::kGpuStateAllShaderResource) ||
      !CreateTexture(placeholder_, 1, 1, 28, true, platform::kGpuStateRenderTarget)) {
    spdlog::error("Effects: could not create the working textures");
    return false;
  }
  builtWidth_ = width;
  builtHeight_ = height;
  builtFormat_ = format;
  for (auto& [name, record] : records_) {
    record->ready = 0;
    record->passes.clear();
    record->textures.clear();
    record->textureKinds.clear();
    if (record->compiled && record->compiled->error.empty() && record->compiledWidth == width &&
        record->compiledHeight == height && !record->pending.valid()) {
      record->ready = BuildEffectGpu(*record) ? 1 : 0;
      if (!record->ready && record->error.empty()) record->error = "could not be set up on the GPU";
    }
  }
  return true;
}

bool EffectChain::BuildEffectGpu(EffectRecord&) {
  // Drawing effects needs more of the GPU layer than it has (several render targets per pass,
  // static samplers with address modes); until then every effect stops here.
  return false;
}

}  // namespace orvane
