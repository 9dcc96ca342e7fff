#pragma once

// The Windows decoder's GPU side on the surface pool: a queue of its own on the renderer's device,
// an upload buffer mapped once per picture description, and for every picture the copies of its
// two planes into the next pool slot, the decode-fence signal and the hand-over record. A picture
// in system memory goes through the upload buffer; one in a video device's texture through a
// texture shared with the renderer's device (the video device signals a shared fence the queue
// waits on), or read back through memory where sharing is not possible. Runs on the session's
// decode thread inside Decode; Close on the main thread.
//
// The decoder never waits for a copy: on a device whose one queue runs the renderer's frames too,
// a copy finishes only after the frame ahead of it, and every access unit would wait that long.
// A picture decoded while the previous copy still runs is not copied (the next one replaces it,
// counted with the pictures dropped); a copy unfinished for kCopyWaitMs while the renderer finishes
// no frame either stops the decoder.

#include <cstdint>
#include <memory>

#include "client/video/mf_decoder.h"
#include "client/video/video_surface_pool.h"
#include "platform/gpu.h"

namespace orvane {

class MfGpuPictureTransport final : public MfPictureTransport {
 public:
  // How long one picture's copies may stay unfinished, while the renderer releases no slot either,
  // before the decoder stops. Behind the frames of a slow device a copy may take a few frames; a
  // frame of a loaded CPU driver at start-up can take seconds.
  static constexpr std::int64_t kCopyWaitMs = 5000;

  // pool: initialised, outlives the transport.
  explicit MfGpuPictureTransport(VideoSurfacePool& pool);
  ~MfGpuPictureTransport() override;
  MfGpuPictureTransport(const MfGpuPictureTransport&) = delete;
  MfGpuPictureTransport& operator=(const MfGpuPictureTransport&) = delete;

  bool CreateCopyQueue() override;
  void StartFences() override;
  bool EnsureSurfaces(MfPictureState& state) override;
  bool UploadPlanes(MfPictureState& state, const std::uint8_t* luma, std::int64_t lumaPitch,
                    const std::uint8_t* chroma, std::int64_t chromaPitch) override;
  std::uint8_t* PictureBuffer(const MfPictureState& state, std::size_t* size, std::int32_t* pitch) override;
  bool UploadWritten(MfPictureState& state) override;
  void UseVideoDevice(platform::VideoDevice* device) override { video_ = device; }
  bool ShareFence(std::uint32_t& status) override;
  bool CopyShared(MfPictureState& state, platform::VideoTexture& texture, std::uint32_t subresource) override;
  bool CopyThroughMemory(MfPictureState& state, platform::VideoTexture& texture, std::uint32_t subresource) override;
  bool CopyInFlight(MfPictureState& state) override;
  bool Stopped() const override { return stopped_; }
  void CountDropped(std::uint64_t count) override { pool_.CountDropped(count); }
  void Close() override;

  // The decoder's queue (tests hold it up to make a copy stall).
  platform::GpuQueue* queue() const { return queue_.get(); }

 private:
  bool CreateSharedTexture(const MfPictureState& state);
  // The displayed part of a picture of the state's crop and size, its chroma rounded up.
  static platform::VideoBox CropBox(const MfPictureState& state);
  std::uint32_t BeginSlot();
  // The copies of the upload buffer's planes at the footprints into the next slot, submitted.
  void CopyIntoSlot(MfPictureState& state, const platform::GpuFootprint& luma, const platform::GpuFootprint& chroma);
  void Submit(MfPictureState& state, std::uint32_t slot);
  void Fail(const char* reason);
  // The decode-fence value a picture's record names: one below what its copies signal (see Submit).
  std::uint64_t HandedOutValue() const { return fenceCounter_ == start_ ? start_ : fenceCounter_ - 1; }

  VideoSurfacePool& pool_;
  std::unique_ptr<platform::GpuQueue> queue_;
  std::unique_ptr<platform::GpuCommandAllocator> allocator_;
  std::unique_ptr<platform::GpuCommandList> list_;
  std::unique_ptr<platform::GpuFence> copyFence_;
  std::uint64_t copyFenceValue_ = 0;
  std::uint64_t start_ = 0;         // the decode fence's value when the decoder opened
  std::uint64_t fenceCounter_ = 0;  // the last decode-fence value the copies signal
  std::uint32_t nextSlot_ = 0;
  bool stopped_ = false;
  // MonotonicTicks since which the last copy is unfinished and the release fence stood at releaseSeen_.
  std::int64_t copyClock_ = 0;
  std::uint64_t releaseSeen_ = 0;

  std::unique_ptr<platform::GpuResource> uploadBuffer_;
  std::uint8_t* uploadMapped_ = nullptr;
  platform::GpuFootprint yFootprint_;
  platform::GpuFootprint uvFootprint_;
  // The whole coded picture in the transform's layout, for PictureBuffer: its pitch and size
  // (0: the upload buffer does not hold one), and where its displayed planes start.
  std::int32_t wholePitch_ = 0;
  std::size_t wholeBytes_ = 0;
  std::uint64_t wholeLumaOffset_ = 0;
  std::uint64_t wholeChromaOffset_ = 0;
  std::uint32_t builtWidth_ = 0;
  std::uint32_t builtHeight_ = 0;
  bool builtTenBit_ = false;

  // The routes from a video device's textures.
  platform::VideoDevice* video_ = nullptr;
  std::unique_ptr<platform::GpuFence> sharedFence12_;
  std::unique_ptr<platform::VideoFence> sharedFence11_;
  std::uint64_t sharedFenceValue_ = 0;
  std::unique_ptr<platform::VideoTexture> sharedTexture11_;
  std::unique_ptr<platform::GpuResource> sharedTexture12_;
  std::unique_ptr<platform::VideoTexture> stagingTexture11_;
};

}  // namespace orvane
