// Effect images on their way to the GPU. The frame never waits for them: an image is decoded and
// scaled on a thread of its own, straight into the rows of an upload buffer, and copied into its
// texture by a command list of its own whose fence the next frames look at. Images go one at a
// time, so besides the textures (what the texture budget counts) the chain holds at most one
// decoded file and one upload buffer: a load given up (a rebuild, a removed effect) is told to
// stop, and the next starts only once its thread has. An effect is ready once its last image is in.

#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <system_error>

#include "client/effects/effect_chain.h"
#include "client/effects/effect_image.h"
#include "client/settings/log_text.h"

namespace orvane {

namespace {

template <typename T>
bool Ready(std::future<T>& future) {
  return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

}  // namespace

bool EffectChain::QueueEffectImage(EffectRecord& record, std::uint32_t index, const std::string& source) {
  using namespace platform;
  const fxkit::texture_info& info = record.compiled->module.textures[index];
  const std::filesystem::path path = ResolveEffectFile(source);
  if (path.empty() || info.width == 0 || info.height == 0 || info.width > kMaxImageSide ||
      info.height > kMaxImageSide) {
    record.error = "texture " + source + " not found or unreadable";
    spdlog::warn("Effect {}: texture {} {}", LogText(record.name), LogText(source),
                 path.empty() ? "is in none of the effect folders" : "has a size that is not supported");
    return false;
  }
  if (info.format != fxkit::texture_format::rgba8 && info.format != fxkit::texture_format::r8) {
    record.error = "texture " + source + " has a format that is not supported";
    spdlog::warn("Effect {}: {}", LogText(record.name), LogText(record.error));
    return false;
  }
  if (!CreateTexture(record.textures[index], info.width, info.height, info.format, false, kGpuStateCopyDest)) {
    GpuSetupFailed(record, "texture " + source + " could not be made on the GPU");
    return false;
  }
  ImageLoad& load = imageQueue_.emplace_back();
  load.record = &record;
  load.index = index;
  load.source = source;
  load.path = path;
  ++record.imagesLoading;
  return true;
}

void EffectChain::LoadEffectImages() {
  std::erase_if(droppedLoads_, [](const std::unique_ptr<ImageLoad>& load) { return ImageLoadFinished(*load); });
  if (!droppedLoads_.empty()) return;  // one decoding at a time, a given-up one included
  for (;;) {
    if (imageLoad_) {
      ImageLoad& load = *imageLoad_;
      EffectRecord& record = *load.record;
      if (load.decoded.valid()) {
        if (!Ready(load.decoded)) return;
        if (const std::string why = load.decoded.get(); !why.empty()) {
          spdlog::warn("Effect {}: texture {} ({}) {}", LogText(record.name), LogText(load.source),
                       LogText(load.path.string()), LogText(why));
          FailImageLoad(record, "texture " + load.source + " not found or unreadable");
          continue;
        }
        if (!SubmitImageCopy(load)) {
          GpuSetupFailed(record, "texture " + load.source + " could not be copied to the GPU");
          FailImageLoad(record, "could not be set up on the GPU");
          continue;
        }
      }
      // A zero-time wait rather than the completed value: the validation layer wants the wait seen
      // before the list goes.
      if (!load.fence->Wait(1, 0)) return;
      imageLoad_.reset();
      if (record.imagesLoading > 0 && --record.imagesLoading == 0 && record.error.empty() && !record.overBudget) {
        record.ready = 1;
        ++generation_;
      }
    }
    if (imageQueue_.empty()) return;
    imageLoad_ = std::make_unique<ImageLoad>(std::move(imageQueue_.front()));
    imageQueue_.pop_front();
    if (!StartImageLoad(*imageLoad_)) {
      GpuSetupFailed(*imageLoad_->record, "texture " + imageLoad_->source + " could not be made on the GPU");
      FailImageLoad(*imageLoad_->record, "could not be set up on the GPU");
      continue;
    }
    return;  // looked at again with the next frame
  }
}

bool EffectChain::StartImageLoad(ImageLoad& load) {
  using namespace platform;
  const EffectTexture& texture = load.record->textures[load.index];
  if (GpuFailed(device_->CreateBuffer(GpuHeapType::kUpload,
                                      GpuCopyableFootprints(texture.resource->Desc(), 0, 1, 0, &load.footprint),
                                      kGpuResourceNone, kGpuStateGenericRead, load.upload))) {
    return false;
  }
  const std::uint32_t channels = texture.format == GpuFormat::kRgba8 ? 4 : 1;
  const ImageRows rows{static_cast<std::uint8_t*>(load.upload->Mapped()) + load.footprint.offset,
                       load.footprint.rowPitch, channels};
  auto decode = [path = load.path, width = texture.width, height = texture.height, rows, cancel = load.cancel] {
    DecodedImage image;
    std::string why;
    if (!DecodeImageFile(path, image, &why, cancel.get())) return why;
    WriteImageRows(image, width, height, rows, cancel.get());
    return std::string();
  };
  try {
    load.decoded = std::async(std::launch::async, std::move(decode));
  } catch (const std::system_error&) {
    // No thread to be had: decoded here, once.
    std::promise<std::string> done;
    done.set_value(decode());
    load.decoded = done.get_future();
  }
  return true;
}

bool EffectChain::SubmitImageCopy(ImageLoad& load) {
  using namespace platform;
  EffectTexture& texture = load.record->textures[load.index];
  if (GpuFailed(device_->CreateCommandAllocator(load.allocator)) || GpuFailed(device_->CreateCommandList(load.list)) ||
      GpuFailed(load.list->Reset(*load.allocator, nullptr))) {
    return false;
  }
  load.list->CopyBufferToTexture(*texture.resource, 0, *load.upload, load.footprint);
  Transition(load.list.get(), texture, kGpuStateAllShaderResource);
  std::unique_ptr<GpuFence> fence;
  GpuQueue& queue = device_->DirectQueue();
  if (GpuFailed(device_->CreateFence(0, fence)) || GpuFailed(load.list->Close()) ||
      GpuFailed(queue.Execute(*load.list))) {
    return false;
  }
  if (GpuFailed(queue.Signal(*fence, 1))) {
    device_->WaitIdle();  // the copy may still read the buffer about to be freed
    return false;
  }
  load.fence = std::move(fence);
  return true;
}

void EffectChain::FailImageLoad(EffectRecord& record, const std::string& error) {
  DropImageLoads(&record);
  if (record.error.empty()) record.error = error;
  record.ready = 0;
  ++generation_;
}

void EffectChain::DropImageLoads(const EffectRecord* record) {
  std::erase_if(imageQueue_, [&](const ImageLoad& load) { return record == nullptr || load.record == record; });
  if (imageLoad_ && (record == nullptr || imageLoad_->record == record)) {
    imageLoad_->cancel->store(true);
    if (!ImageLoadFinished(*imageLoad_)) droppedLoads_.push_back(std::move(imageLoad_));
    imageLoad_.reset();
  }
  for (auto& [name, r] : records_) {
    if (record == nullptr || r.get() == record) r->imagesLoading = 0;
  }
}

bool EffectChain::ImageLoadFinished(ImageLoad& load) {
  if (load.decoded.valid() && !Ready(load.decoded)) return false;
  return !load.fence || load.fence->Wait(1, 0);
}

}  // namespace orvane
