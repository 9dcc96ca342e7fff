#pragma once

// The GPU's optical-flow engine measuring the motion between the two newest decoded pictures, in
// both directions, on the NVIDIA decoder's CUDA stream; the vectors and costs land in the newer
// picture's surface-pool slot. Part of the NVIDIA decoder: every call runs with its CUDA context
// current, on the engine reader thread (Destroy also from Close on the main thread).

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/nvidia_cuda.h"
#include "platform/nvidia_optical_flow.h"

namespace orvane {

class OpticalFlow {
 public:
  using Loader = std::function<std::unique_ptr<platform::OpticalFlowRuntime>()>;

  // loader: the driver's runtime by default.
  explicit OpticalFlow(Loader loader = [] { return platform::LoadOpticalFlowRuntime(); });
  ~OpticalFlow() { Destroy(); }
  OpticalFlow(const OpticalFlow&) = delete;
  OpticalFlow& operator=(const OpticalFlow&) = delete;

  // cuda: the decoder's table, outliving this object's sessions.
  bool Create(const platform::CudaFunctions* cuda, platform::CUcontext context, platform::CUstream stream,
              std::uint32_t width, std::uint32_t height);
  // Frees both sessions and unloads the runtime; safe when never created.
  void Destroy();
  // The newest 8-bit luma plane (width x height bytes at pitch).
  bool UploadFrame(platform::CUdeviceptr luma, std::uint32_t pitch);
  // The motion between the two newest pictures into the four arrays (forward: previous to newest).
  bool ExecuteBoth(platform::CUarray flowForward, platform::CUarray costForward, platform::CUarray flowBackward,
                   platform::CUarray costBackward);

  bool Exists() const { return forward_.handle != nullptr; }
  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  std::uint32_t gridWidth() const { return gridWidth_; }
  std::uint32_t gridHeight() const { return gridHeight_; }
  // Pictures uploaded since the history was last forgotten, at most 2.
  std::uint32_t frames() const { return frames_; }
  // Forgets the history: the next picture has no flow, the one after it has.
  void ForgetHistory() { frames_ = 0; }

 private:
  struct Instance {
    platform::NvOFHandle handle = nullptr;
    platform::NvOFGPUBufferHandle input[2] = {nullptr, nullptr};
    platform::NvOFGPUBufferHandle flow = nullptr;
    platform::NvOFGPUBufferHandle cost = nullptr;
    std::uint32_t inputStride = 0;
    std::uint32_t flowStride = 0;
    std::uint32_t costStride = 0;
  };

  bool InitInstance(Instance& instance);
  void DestroyInstance(Instance& instance);
  bool Execute(Instance& instance, int inputIndex, int referenceIndex, platform::CUarray flow, platform::CUarray cost);
  bool CopyToArray(platform::CUdeviceptr source, std::uint32_t pitch, platform::CUarray array, std::size_t rowBytes,
                   std::size_t rows);

  Loader loader_;
  std::unique_ptr<platform::OpticalFlowRuntime> module_;
  platform::NvOFCudaFunctionList api_{};
  const platform::CudaFunctions* cuda_ = nullptr;
  platform::CUcontext context_ = nullptr;
  platform::CUstream stream_ = nullptr;
  Instance forward_;
  Instance backward_;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  std::uint32_t gridWidth_ = 0;
  std::uint32_t gridHeight_ = 0;
  std::uint32_t current_ = 0;
  std::uint32_t frames_ = 0;
};

}  // namespace orvane
