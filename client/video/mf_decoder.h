#pragma once

// The Windows decoder: H.264 and HEVC through the system's decoder transforms (here the platform's
// libavcodec stand-in), in three modes chosen by the session's decoder choice: 0 hardware,
// 1 hardware with copy through memory, 2 CPU. A transform that decodes on the CPU gives pictures in
// system memory; the picture transport (surface pool, copy queue, decode fence) brings each into a
// pool slot. Open, Close and Name run on the main thread, Decode on the engine reader thread, never
// at the same time.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "client/video/video_decoder.h"
#include "platform/decoder_transform.h"
#include "platform/video_device.h"

namespace orvane {

// What the decoder knows of the running stream's pictures, shared with its transport.
struct MfPictureState {
  std::uint32_t codedWidth = 0;
  std::uint32_t codedHeight = 0;
  std::uint32_t cropX = 0;
  std::uint32_t cropY = 0;
  std::uint32_t width = 0;  // displayed size
  std::uint32_t height = 0;
  std::int32_t pitch = 0;  // bytes per row of a system-memory picture
  bool tenBit = false;
  // Colour description as H.273 codes.
  std::uint8_t bitDepth = 8;
  std::uint8_t fullRange = 0;
  std::uint8_t matrix = 1;
  std::uint8_t transfer = 1;
  std::uint8_t primaries = 1;
  bool surfacesDirty = true;  // the transport rebuilds its resources for the next picture
  bool hardware = false;           // the transform decodes into the video device's textures
  bool copyThroughMemory = false;  // their pictures go through system memory, not a shared texture
  // Of the running Decode call: the engine's time stamp, the unit's arrival at the client (QpcNow,
  // 0 unknown) and the decode's start (MonotonicTicks).
  std::uint64_t currentTimestamp = 0;
  std::int64_t currentArrivalQpc = 0;
  std::int64_t decodeStartQpc = 0;
  // Decoding and transport failures together; messages are limited to the first five.
  int errorCount = 0;
  std::atomic<float> lastDecodeMs{0};
  std::atomic<std::uint64_t> framesDecoded{0};
};

// The GPU side of the Windows decoder: its copy queue on the renderer's device, the surface pool's
// slots and decode fence, and the copy of each picture into the next slot.
class MfPictureTransport {
 public:
  virtual ~MfPictureTransport() = default;
  // The copy queue, its allocator, list and fence. False when they cannot be made.
  virtual bool CreateCopyQueue() = 0;
  // Takes the decode fence's completed value as the starting point of the decoder's fence values.
  virtual void StartFences() = 0;
  // Slots and transport resources matching the state's picture description.
  virtual bool EnsureSurfaces(MfPictureState& state) = 0;
  // One system-memory picture (displayed part) into the next slot, signalled and pushed; false
  // when the picture did not reach the pool.
  virtual bool UploadPlanes(MfPictureState& state, const std::uint8_t* luma, std::int64_t lumaPitch,
                            const std::uint8_t* chroma, std::int64_t chromaPitch) = 0;
  // Memory a transform decoding on the CPU may write the next whole picture into (coded-height
  // luma rows, then chroma rows, at *pitch), which UploadWritten then copies from as it stands:
  // one pass over the picture fewer. Null when there is none for the state's pictures.
  virtual std::uint8_t* PictureBuffer(const MfPictureState& /*state*/, std::size_t* /*size*/, std::int32_t* /*pitch*/) {
    return nullptr;
  }
  // The picture written into PictureBuffer (its displayed part) into the next slot, as UploadPlanes.
  virtual bool UploadWritten(MfPictureState& /*state*/) { return false; }
  // The video device whose textures the hardware routes copy from (null: none).
  virtual void UseVideoDevice(platform::VideoDevice* /*device*/) {}
  // A fence of the renderer's device opened on the video device, for the shared-texture route.
  // False with status 0 when the fence cannot be made, with the video device's status when it
  // cannot be opened there.
  virtual bool ShareFence(std::uint32_t& status) {
    status = 0;
    return false;
  }
  // A picture in a video device's texture (its displayed part) into the next slot through the
  // texture shared with the renderer's device; false when there is none or the copy failed.
  virtual bool CopyShared(MfPictureState& /*state*/, platform::VideoTexture& /*texture*/,
                          std::uint32_t /*subresource*/) {
    return false;
  }
  // The same through a texture the CPU reads and the upload buffer.
  virtual bool CopyThroughMemory(MfPictureState& /*state*/, platform::VideoTexture& /*texture*/,
                                 std::uint32_t /*subresource*/) {
    return false;
  }
  // True while the previous picture's copies still run: the next picture then stays out of the
  // slots (a later one replaces it) and is counted as dropped. A copy unfinished for too long
  // stops the decoder here.
  virtual bool CopyInFlight(MfPictureState& /*state*/) { return false; }
  // A copy that did not finish stopped the decoder until Close.
  virtual bool Stopped() const = 0;
  // Pictures that never reached the transport, counted with those dropped on the way to the screen.
  virtual void CountDropped(std::uint64_t /*count*/) {}
  // Waits for outstanding copies, signals the decode fence for every value handed out, releases.
  virtual void Close() = 0;
};

class MfDecoder final : public VideoDecoder {
 public:
  static constexpr int kModeHardware = 0;
  static constexpr int kModeHardwareCopy = 1;
  static constexpr int kModeCpu = 2;

  // transport: outlives the decoder.
  MfDecoder(int mode, MfPictureTransport& transport);
  // Owning its transport, as a session's decoder does.
  MfDecoder(int mode, std::unique_ptr<MfPictureTransport> transport);
  ~MfDecoder() override;
  MfDecoder(const MfDecoder&) = delete;
  MfDecoder& operator=(const MfDecoder&) = delete;

  // Where the video device and the decoder transform come from (the platform's by default).
  struct Platform {
    std::function<std::unique_ptr<platform::VideoDevice>(const platform::AdapterLuid&)> openVideoDevice;
    std::function<std::unique_ptr<platform::DecoderTransform>(platform::VideoSubtype, int cpuThreads)>
        createTransform;
  };
  void SetPlatform(Platform platform) { platform_ = std::move(platform); }

  // Slice threads of a transform that decodes on the CPU, taken by the next Open; 0 (the
  // default) one per core.
  void SetCpuThreads(int threads) { cpuThreads_ = threads; }
  // codec 0 H.264, 1 HEVC.
  bool Open(const platform::AdapterLuid& renderAdapter, int codec);
  void Close() override;
  bool Decode(const std::uint8_t* data, std::size_t size, std::uint64_t timestamp) override;
  float LastDecodeMs() const override { return state_.lastDecodeMs.load(); }
  std::uint64_t FramesDecoded() const override { return state_.framesDecoded.load(); }
  // Follows what Open achieved, not the requested mode.
  const char* Name() const override;
  void CountDroppedUnits(std::uint64_t count) override { transport_.CountDropped(count); }
  void SetUnitArrival(std::int64_t qpc) override { state_.currentArrivalQpc = qpc; }

  const MfPictureState& state() const { return state_; }

 private:
  bool CreateDevices(const platform::AdapterLuid& renderAdapter);
  bool CreateTransform();
  bool SelectOutputType(bool logIt);
  bool Drain();
  bool DeliverSample(const platform::VideoSample& sample);
  bool Stopped() const { return transport_.Stopped(); }

  const int mode_;
  std::unique_ptr<MfPictureTransport> ownedTransport_;  // null when the caller keeps it
  MfPictureTransport& transport_;
  Platform platform_;
  bool hevc_ = false;
  bool opened_ = false;
  std::unique_ptr<platform::VideoDevice> device11_;
  std::unique_ptr<platform::DecoderTransform> transform_;
  platform::VideoSample sample_;  // reused for every picture
  MfPictureState state_;
  std::uint64_t inputCount_ = 0;
  int inputsWithoutOutput_ = 0;
  bool lateWarned_ = false;
  int cpuThreads_ = 0;
};

}  // namespace orvane
