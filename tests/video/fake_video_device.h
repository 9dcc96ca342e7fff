// A stand-in for the render adapter's video device and for a decoder transform that decodes into
// its textures, for the Windows decoder's hardware routes. Textures live in memory; a texture
// shared with the GPU layer's device is written into its GPU twin (on a queue of its own) when the
// stand-in signals the shared fence, as a real shared texture's content is there once the fence
// passes. The transform is the platform's libavcodec one with each picture moved into a texture
// array (round-robin over three subresources), the picture it decoded kept for comparison.
#pragma once

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "picture_support.h"
#include "platform/decoder_transform.h"
#include "platform/gpu.h"
#include "platform/video_device.h"

namespace fakevideo {

namespace pf = orvane::platform;

// Rows are packed exactly rowBytes apart, with no padding.
struct Plane {
  std::uint32_t rowBytes = 0, rows = 0;
  std::vector<std::uint8_t> bytes;
  // The caller keeps y below rows.
  std::uint8_t* Row(std::uint32_t y) { return bytes.data() + std::size_t{y} * rowBytes; }
};

struct Picture {
  Plane luma, chroma;
};

// Sizes a 4:2:0 picture with chroma width rounded up to even. For example, 101x71 at 8 bits gives
// luma 101 bytes x 71 rows and chroma 102 bytes x 36 rows, and the same picture at 10 bits gives
// 202 and 204 bytes per row.
inline Picture MakeTexturePicture(std::uint32_t width, std::uint32_t height, bool tenBit) {
  std::uint32_t bytes = tenBit ? 2 : 1;
  Picture p;
  p.luma = {width * bytes, height, std::vector<std::uint8_t>(std::size_t{width} * bytes * height)};
  std::uint32_t chromaRows = (height + 1) / 2, chromaBytes = ((width + 1) & ~1u) * bytes;
  p.chroma = {chromaBytes, chromaRows, std::vector<std::uint8_t>(std::size_t{chromaBytes} * chromaRows)};
  return p;
}

class Texture final : public pf::VideoTexture {
 public:
  // A shared texture removes itself from the device's list, so Signal never visits a destroyed
  // texture.
  ~Texture() override {
    if (registry != nullptr) std::erase(*registry, this);
  }
  std::vector<Texture*>* registry = nullptr;  // the device's list of shared textures
  pf::VideoTextureDesc desc;
  // Created on first use by At.
  std::map<std::uint32_t, Picture> subresources;  // pictures of a texture array
  pf::GpuResource* twin = nullptr;               // the GPU layer's view of a shared texture
  // Set by CopySubresourceRegion and cleared when Signal uploads the texture to its twin.
  bool dirty = false;
  std::vector<std::uint8_t> mapped;  // a staging texture's rows while mapped
  // The first use of a subresource creates a zeroed picture sized from desc.
  Picture& At(std::uint32_t subresource) {
    auto it = subresources.find(subresource);
    if (it == subresources.end()) {
      it = subresources.emplace(subresource, MakeTexturePicture(desc.width, desc.height, desc.tenBit)).first;
    }
    return it->second;
  }
};

class Fence final : public pf::VideoFence {
 public:
  // Holds only a reference, so the GPU fence must outlive this wrapper.
  explicit Fence(pf::GpuFence& f) : fence(f) {}
  pf::GpuFence& fence;
};

struct DeviceRecord {
  // What to refuse.
  int sharedTextureFailures = 0;  // this many shared-texture creations fail
  // A non-zero value is returned as it is, and no fence is made.
  std::uint32_t fenceStatus = 0;  // OpenSharedFence's answer
  bool stagingFails = false;
  // What happened.
  std::vector<std::string> textures;  // "shared 128x72 rt 0", "staging 128x72"
  int copies = 0, signals = 0, flushes = 0, maps = 0;
  std::vector<pf::VideoBox> boxes;
  std::vector<std::uint32_t> subresources;
};

class VideoDevice final : public pf::VideoDevice {
 public:
  VideoDevice(DeviceRecord& record, pf::GpuDevice& gpu) : r_(record), gpu_(gpu) {}
  ~VideoDevice() override {
    // Waits for the last upload before the queue, list, fence and upload buffer are destroyed,
    // since the GPU may still be using them.
    if (uploadFence_) uploadFence_->Wait(uploadValue_, -1);
  }

  std::uint32_t OpenSharedFence(pf::GpuFence& fence, std::unique_ptr<pf::VideoFence>& out) override {
    if (r_.fenceStatus != 0) return r_.fenceStatus;
    out = std::make_unique<Fence>(fence);
    return 0;
  }

  bool CreateTexture(const pf::VideoTextureDesc& desc, std::unique_ptr<pf::VideoTexture>& out) override {
    std::string size = std::to_string(desc.width) + "x" + std::to_string(desc.height);
    // Staging refusals do not count down like shared ones: while stagingFails is set, every
    // staging creation fails.
    if (desc.staging) {
      r_.textures.push_back("staging " + size);
      if (r_.stagingFails) return false;
    } else {
      r_.textures.push_back("shared " + size + " rt " + (desc.renderTarget ? "1" : "0"));
      if (r_.sharedTextureFailures > 0) {
        --r_.sharedTextureFailures;
        return false;
      }
    }
    // The new texture has no pictures until At creates them.
    auto texture = std::make_unique<Texture>();
    texture->desc = desc;
    out = std::move(texture);
    return true;
  }

  bool OpenSharedTexture(pf::VideoTexture& texture, pf::GpuDevice& device,
                         std::unique_ptr<pf::GpuResource>& out) override {
    auto& t = static_cast<Texture&>(texture);
    // Only non-staging textures can be opened, and only on the GPU device this fake was built
    // with.
    if (&device != &gpu_ || t.desc.staging) return false;
    // 10-bit textures become P010 twins and 8-bit textures NV12.
    pf::GpuTextureDesc desc{t.desc.width, t.desc.height, t.desc.tenBit ? pf::GpuFormat::kP010 : pf::GpuFormat::kNv12};
    // The caller owns the twin through out. The texture keeps a raw pointer so that Signal can
    // upload into it.
    if (pf::GpuFailed(gpu_.CreateTexture(desc, pf::kGpuStateCommon, out))) return false;
    t.twin = out.get();
    // Setting the registry is what lets the destructor remove the texture from shared_.
    t.registry = &shared_;
    shared_.push_back(&t);
    return true;
  }

  // A decoder's output texture of `width` x `height` (array of pictures).
  std::unique_ptr<Texture> MakeOutputTexture(std::uint32_t width, std::uint32_t height, bool tenBit) {
    // The texture is not registered as shared, so Signal never uploads it. It only holds the
    // decoded pictures.
    auto t = std::make_unique<Texture>();
    t->desc = {width, height, tenBit, false, false};
    return t;
  }

  // Always copies into subresource 0 of dest, which is what Signal and Map read.
  void CopySubresourceRegion(pf::VideoTexture& dest, pf::VideoTexture& source, std::uint32_t sourceSubresource,
                             const pf::VideoBox& box) override {
    ++r_.copies;
    r_.boxes.push_back(box);
    r_.subresources.push_back(sourceSubresource);
    auto& d = static_cast<Texture&>(dest);
    auto& s = static_cast<Texture&>(source);
    Picture& from = s.At(sourceSubresource);
    Picture& to = d.At(0);
    std::uint32_t bytes = s.desc.tenBit ? 2 : 1;
    // Clips to dest. For example, box left 4, top 10, right 68, bottom 46 into a 64x36 dest copies
    // 64x36 luma from source rows 10..45 and 18 chroma rows from source row 5, 64 bytes each.
    std::uint32_t width = std::min(box.right - box.left, d.desc.width);
    std::uint32_t height = std::min(box.bottom - box.top, d.desc.height);
    // Source rows past the end are skipped, leaving the rest of dest as it was.
    for (std::uint32_t y = 0; y < height && box.top + y < from.luma.rows; ++y) {
      std::memcpy(to.luma.Row(y), from.luma.Row(box.top + y) + std::size_t{box.left} * bytes,
                  std::size_t{width} * bytes);
    }
    // Chroma starts at top / 2, rounding an odd top down.
    for (std::uint32_t y = 0; y < (height + 1) / 2 && box.top / 2 + y < from.chroma.rows; ++y) {
      std::memcpy(to.chroma.Row(y), from.chroma.Row(box.top / 2 + y) + std::size_t{box.left} * bytes,
                  std::size_t{(width + 1) & ~1u} * bytes);
    }
    // Marks the texture for upload at the next Signal.
    d.dirty = true;
  }

  void Signal(pf::VideoFence& fence, std::uint64_t value) override {
    ++r_.signals;
    // The shared textures' new content reaches their GPU twins before the fence passes.
    if (!queue_) {
      // The queue, allocator, list and upload fence are made once, on the first Signal.
      gpu_.CreateQueue(queue_);
      gpu_.CreateCommandAllocator(allocator_);
      gpu_.CreateCommandList(list_);
      gpu_.CreateFence(0, uploadFence_);
    }
    // The allocator and list must not be reset while the previous submission is still running, so
    // this waits on it first.
    uploadFence_->Wait(uploadValue_, -1);  // the last upload is done with the buffer and list
    allocator_->Reset();
    list_->Reset(*allocator_, nullptr);
    bool any = false;
    for (Texture* t : shared_) {
      if (!t->dirty) continue;
      t->dirty = false;
      any = true;
      pf::GpuFootprint fp[2];
      // Lays out the twin's two planes (luma, then chroma) in one buffer. Returns the total size
      // and each plane's offset and row pitch.
      std::uint64_t bytes = pf::GpuCopyableFootprints(t->twin->Desc(), 0, 2, 0, fp);
      // The upload buffer only ever grows. It is replaced when too small and otherwise reused.
      if (!upload_ || upload_->Size() < bytes) {
        upload_.reset();
        gpu_.CreateBuffer(pf::GpuHeapType::kUpload, bytes, pf::kGpuResourceNone, pf::kGpuStateGenericRead, upload_);
      }
      auto* base = static_cast<std::uint8_t*>(upload_->Mapped());
      // Only subresource 0 is uploaded, which is the one CopySubresourceRegion writes.
      Picture& p = t->At(0);
      for (std::uint32_t y = 0; y < p.luma.rows; ++y) {
        std::memcpy(base + fp[0].offset + std::size_t{y} * fp[0].rowPitch, p.luma.Row(y), p.luma.rowBytes);
      }
      for (std::uint32_t y = 0; y < p.chroma.rows; ++y) {
        std::memcpy(base + fp[1].offset + std::size_t{y} * fp[1].rowPitch, p.chroma.Row(y), p.chroma.rowBytes);
      }
      // Moves the twin to copy-destination state and back to common afterwards, so the twin is in
      // common state again once the copies finish.
      list_->ResourceBarrier(pf::GpuBarrier::Transition(t->twin, pf::kGpuStateCommon, pf::kGpuStateCopyDest));
      list_->CopyBufferToTexture(*t->twin, 0, *upload_, fp[0]);
      list_->CopyBufferToTexture(*t->twin, 1, *upload_, fp[1]);
      list_->ResourceBarrier(pf::GpuBarrier::Transition(t->twin, pf::kGpuStateCopyDest, pf::kGpuStateCommon));
    }
    // The list is closed even when empty so that the next Reset finds it closed. It is executed
    // only when some texture changed.
    list_->Close();
    if (any) queue_->Execute(*list_);
    // The upload fence is signalled before the caller's fence on the same queue, so the caller's
    // fence passes only after the copies are done.
    queue_->Signal(*uploadFence_, ++uploadValue_);
    queue_->Signal(static_cast<Fence&>(fence).fence, value);
  }

  void Flush() override { ++r_.flushes; }

  // Only staging textures map. The row pitch is the chroma row rounded up to 64 bytes: width 100
  // at 8 bits gives 128, and width 101 at 10 bits gives 204, rounded up to 256.
  bool Map(pf::VideoTexture& staging, const std::uint8_t** data, std::uint32_t* rowPitch) override {
    auto& t = static_cast<Texture&>(staging);
    if (!t.desc.staging) return false;
    ++r_.maps;
    Picture& p = t.At(0);
    std::uint32_t pitch = (p.chroma.rowBytes + 63) / 64 * 64;
    // The height rows of luma are followed by height / 2 rows of chroma, starting at row height.
    // Bytes past each row's data keep a fixed non-zero fill.
    t.mapped.assign(std::size_t{pitch} * (t.desc.height + t.desc.height / 2), 0xCD);
    for (std::uint32_t y = 0; y < p.luma.rows; ++y) std::memcpy(&t.mapped[std::size_t{y} * pitch], p.luma.Row(y), p.luma.rowBytes);
    for (std::uint32_t y = 0; y < p.chroma.rows; ++y) {
      std::memcpy(&t.mapped[std::size_t{t.desc.height + y} * pitch], p.chroma.Row(y), p.chroma.rowBytes);
    }
    *data = t.mapped.data();
    *rowPitch = pitch;
    return true;
  }

  // Frees the mapped copy, after which the pointer Map gave is no longer valid.
  void Unmap(pf::VideoTexture& staging) override { static_cast<Texture&>(staging).mapped.clear(); }

 private:
  DeviceRecord& r_;
  pf::GpuDevice& gpu_;
  std::vector<Texture*> shared_;
  std::unique_ptr<pf::GpuQueue> queue_;
  std::unique_ptr<pf::GpuCommandAllocator> allocator_;
  std::unique_ptr<pf::GpuCommandList> list_;
  std::unique_ptr<pf::GpuFence> uploadFence_;
  std::uint64_t uploadValue_ = 0;
  std::unique_ptr<pf::GpuResource> upload_;
};

// The libavcodec transform decoding "into the video device": each picture moved into the next
// subresource of an output texture array.
class TextureTransform final : public pf::DecoderTransform {
 public:
  // Passes every call through to the inner transform, except the device manager and the output
  // step.
  TextureTransform(std::unique_ptr<pf::DecoderTransform> inner, VideoDevice& device)
      : inner_(std::move(inner)), device_(device) {}

  // The last picture as decoded (displayed part), rows packed: what the pool's slot must hold.
  picturetest::Picture last;

  void SetLowLatency(bool on) override { inner_->SetLowLatency(on); }
  // Accepts any non-null manager and does not pass it on.
  bool SetDeviceManager(void* manager) override { return manager != nullptr; }
  bool SetInputType(const pf::VideoMediaType& type) override { return inner_->SetInputType(type); }
  bool GetOutputAvailableType(std::uint32_t index, pf::VideoMediaType* type) override {
    return inner_->GetOutputAvailableType(index, type);
  }
  bool SetOutputType(const pf::VideoMediaType& type) override { return inner_->SetOutputType(type); }
  bool GetOutputCurrentType(pf::VideoMediaType* type) override { return inner_->GetOutputCurrentType(type); }
  void BeginStreaming() override { inner_->BeginStreaming(); }
  void EndOfStream() override { inner_->EndOfStream(); }
  pf::TransformResult ProcessInput(const std::uint8_t* data, std::size_t size, std::int64_t sampleTime,
                                   std::int64_t duration) override {
    return inner_->ProcessInput(data, size, sampleTime, duration);
  }
  std::uint32_t LastError() const override { return inner_->LastError(); }

  // A sample that failed or is not ready is returned untouched. Otherwise its packed rows move
  // into a texture subresource.
  pf::TransformResult ProcessOutput(pf::VideoSample* sample) override {
    pf::TransformResult result = inner_->ProcessOutput(sample);
    if (result != pf::TransformResult::Ok) return result;
    pf::VideoMediaType type;
    inner_->GetOutputCurrentType(&type);
    // The coded size comes from the output type, and is 0 when the type leaves it unset.
    std::uint32_t codedWidth = type.frameWidth.value_or(0), codedHeight = type.frameHeight.value_or(0);
    bool tenBit = type.subtype == pf::VideoSubtype::P010;
    std::uint32_t bytes = tenBit ? 2 : 1;
    // A new output texture is made when the size or bit depth changes, which releases the previous
    // one.
    if (!output_ || output_->desc.width != codedWidth || output_->desc.height != codedHeight ||
        output_->desc.tenBit != tenBit) {
      output_ = device_.MakeOutputTexture(codedWidth, codedHeight, tenBit);
    }
    // Uses subresources 0, 1, 2, 0, ... in turn.
    std::uint32_t subresource = next_++ % 3;
    Picture& p = output_->At(subresource);
    // The sample holds codedHeight luma rows at its pitch, followed directly by the chroma rows at
    // the same pitch.
    const std::uint8_t* base = sample->data.data();
    auto pitch = static_cast<std::size_t>(sample->pitch);
    for (std::uint32_t y = 0; y < codedHeight; ++y) std::memcpy(p.luma.Row(y), base + y * pitch, p.luma.rowBytes);
    for (std::uint32_t y = 0; y < p.chroma.rows; ++y) {
      std::memcpy(p.chroma.Row(y), base + (codedHeight + y) * pitch, p.chroma.rowBytes);
    }
    // The displayed part, as the pool's slot should receive it.
    pf::VideoArea area{0, 0, static_cast<std::int32_t>(codedWidth), static_cast<std::int32_t>(codedHeight)};
    // The displayed area is the whole coded picture unless the type gives a minimum display
    // aperture.
    if (type.minimumDisplayAperture) area = *type.minimumDisplayAperture;
    last = picturetest::Picture{};
    last.width = static_cast<std::uint32_t>(area.cx);
    last.height = static_cast<std::uint32_t>(area.cy);
    last.tenBit = tenBit;
    // Chroma rows are rounded up to an even width: an aperture 101 wide at 8 bits gives luma rows
    // of 101 bytes and chroma rows of 102.
    std::size_t lumaRow = last.width * bytes, chromaRow = ((last.width + 1) & ~1u) * bytes;
    for (std::uint32_t y = 0; y < last.height; ++y) {
      const std::uint8_t* row = p.luma.Row(area.y + y) + std::size_t(area.x) * bytes;
      last.luma.insert(last.luma.end(), row, row + lumaRow);
    }
    for (std::uint32_t y = 0; y < (last.height + 1) / 2; ++y) {
      // Chroma rows start at area.y / 2.
      const std::uint8_t* row = p.chroma.Row(area.y / 2 + y) + std::size_t(area.x) * bytes;
      last.chroma.insert(last.chroma.end(), row, row + chromaRow);
    }
    // The sample now refers to the texture and subresource instead of carrying bytes.
    sample->data.clear();
    sample->texture = output_.get();
    sample->subresource = subresource;
    return result;
  }

 private:
  std::unique_ptr<pf::DecoderTransform> inner_;
  VideoDevice& device_;
  std::unique_ptr<Texture> output_;
  std::uint32_t next_ = 0;
};

}  // namespace fakevideo
