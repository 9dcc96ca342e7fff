#pragma once

// The decoder for NVIDIA graphics cards: H.264 or HEVC through NVDEC on the CUDA device that is the
// render adapter, each picture copied on the GPU into a surface-pool slot that CUDA sees as external
// memory, ordered against the renderer by the pool's fences imported as external semaphores, and,
// when asked, its luma handed to the optical-flow engine. Decode (with every parser callback) runs on
// the engine reader thread; Open, Close and the getters on the main thread, never at the same time
// as Decode. Each makes the device's primary context current only for its own duration.

#include <atomic>
#include <cstdint>
#include <memory>

#include "client/video/decoder_probes.h"
#include "client/video/optical_flow.h"
#include "client/video/video_decoder.h"
#include "client/video/video_surface_pool.h"
#include "platform/nvidia_cuda.h"
#include "platform/nvidia_nvdec.h"
#include "platform/video_device.h"

namespace orvane {

class NvdecDecoder final : public VideoDecoder {
 public:
  // loaders: the driver libraries by default; flowLoader: the optical-flow runtime's.
  explicit NvdecDecoder(NvidiaDecodeLoaders loaders = {}, OpticalFlow::Loader flowLoader = [] {
    return platform::LoadOpticalFlowRuntime();
  });
  ~NvdecDecoder() override;
  // What the destructor does, for an object that is not freed afterwards: everything the decoder
  // and its optical flow hold goes; Open may be called again.
  void DestroyInPlace();
  NvdecDecoder(const NvdecDecoder&) = delete;
  NvdecDecoder& operator=(const NvdecDecoder&) = delete;

  // pool: initialised, outlives the decoder; codec 0 H.264, 1 HEVC.
  bool Open(VideoSurfacePool& pool, const platform::AdapterLuid& renderAdapter, int codec);
  void Close() override;
  bool Decode(const std::uint8_t* data, std::size_t size, std::uint64_t timestamp) override;
  void CountDroppedUnits(std::uint64_t count) override {
    if (pool_ != nullptr) pool_->CountDropped(count);
  }
  float LastDecodeMs() const override { return lastDecodeMs_.load(); }
  std::uint64_t FramesDecoded() const override { return framesDecoded_.load(); }
  const char* Name() const override { return "NVIDIA NVDEC"; }
  void SetUnitArrival(std::int64_t qpc) override { arrivalQpc_ = qpc; }
  void SetOpticalFlowEnabled(bool on) override { flowRequested_.store(on); }
  int OpticalFlowStatus() const override { return flowStatus_.load(); }

  // Of the current sequence.
  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  std::uint32_t decodeSurfaces() const { return decodeSurfaces_; }
  const OpticalFlow& opticalFlow() const { return opticalFlow_; }

 private:
  // One pool slot's textures as CUDA sees them, in the order y, uv, flow[0], flow[1], cost[0], cost[1].
  struct SlotImport {
    platform::CUexternalMemory memory[6] = {};
    platform::CUmipmappedArray mipmapped[6] = {};
    platform::CUarray array[6] = {};
    bool Imported() const { return array[0] != nullptr; }
  };
  enum Texture { kY, kUv, kFlow0, kFlow1, kCost0, kCost1 };

  bool Check(platform::CUresult result, const char* what) const;
  bool ImportSemaphore(platform::GpuFence* fence, platform::CUexternalSemaphore& out);
  static int OnSequenceThunk(void* user, platform::NvdecVideoFormat* format);
  static int OnDecodePictureThunk(void* user, platform::NvdecPictureParams* picture);
  int OnSequence(const platform::NvdecVideoFormat& format);
  int OnDecodePicture(platform::NvdecPictureParams* picture);
  void OnDisplayPicture(int pictureIndex);
  bool ImportSlots();
  void ReleaseSlots();
  void PopContext();

  NvidiaDecodeLoaders loaders_;
  std::unique_ptr<platform::CudaFunctions> cuda_;
  std::unique_ptr<platform::NvdecFunctions> cuvid_;
  platform::CUdevice device_ = 0;
  platform::CUcontext context_ = nullptr;
  platform::CUstream stream_ = nullptr;
  platform::CUvideoparser parser_ = nullptr;
  platform::CUvideodecoder decoder_ = nullptr;
  platform::CUexternalSemaphore decodeSemaphore_ = nullptr;
  platform::CUexternalSemaphore releaseSemaphore_ = nullptr;
  SlotImport slotImports_[VideoSurfacePool::kSlotCount];
  VideoSurfacePool* pool_ = nullptr;
  platform::cudaVideoCodec codec_ = platform::kNvdecCodecH264;
  std::uint8_t bitDepth_ = 8;
  std::uint8_t fullRange_ = 0;
  std::uint8_t matrix_ = 1;
  std::uint8_t transfer_ = 1;
  std::uint8_t primaries_ = 1;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  std::uint32_t lumaRows_ = 0;
  bool tenBit_ = false;
  std::uint32_t decodeSurfaces_ = 0;
  std::uint32_t nextSlot_ = 0;
  std::uint64_t fenceCounter_ = 0;
  std::uint64_t currentTimestamp_ = 0;
  std::int64_t decodeStartQpc_ = 0;
  std::int64_t arrivalQpc_ = 0;  // of the running Decode call's unit; 0 unknown
  std::atomic<float> lastDecodeMs_{0};
  std::atomic<std::uint64_t> framesDecoded_{0};
  OpticalFlow opticalFlow_;
  std::atomic<bool> flowRequested_{false};
  std::atomic<int> flowStatus_{kFlowOff};
  bool flowFailed_ = false;
};

}  // namespace orvane
