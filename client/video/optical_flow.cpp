/*
 * Runs two hardware optical-flow sessions, forward and backward, whose input and output work goes
 * on the decoder's CUDA stream. Create loads the runtime and builds both sessions, each with a
 * pair of full-size 8-bit input buffers used in turn plus a half-resolution flow and cost buffer.
 * UploadFrame copies the newest luma into both sessions; once two pictures are held, ExecuteBoth
 * runs each session with its inputs swapped and copies the results into CUDA arrays.
 */
#include "client/video/optical_flow.h"

#include <spdlog/spdlog.h>

#include <algorithm>

namespace orvane {

namespace pf = platform;

OpticalFlow::OpticalFlow(Loader loader) : loader_(std::move(loader)) {}

bool OpticalFlow::Create(const pf::CudaFunctions* cuda, pf::CUcontext context, pf::CUstream stream,
                         std::uint32_t width, std::uint32_t height) {
  Destroy();
  cuda_ = cuda;
  context_ = context;
  stream_ = stream;
  width_ = width;
  height_ = height;
  // The output grid size is 2, so the vector grid is half the picture rounded up: 1920x1080 gives
  // 960x540, and 1921x1081 gives 961x541.
  gridWidth_ = (width + 1) / 2;
  gridHeight_ = (height + 1) / 2;
  // An empty loader counts as a missing runtime. The loader runs on every Create because the
  // Destroy at the top has already dropped any earlier module.
  module_ = loader_ ? loader_() : nullptr;
  if (!module_ || module_->NvOFAPICreateInstanceCuda(pf::kOpticalFlowApiVersion, &api_) != pf::kOpticalFlowSuccess) {
    spdlog::info("NVIDIA Optical Flow: runtime not available in this driver");
    Destroy();
    return false;
  }
  if (!InitInstance(forward_) || !InitInstance(backward_)) {
    Destroy();
    return false;
  }
  spdlog::info("NVIDIA Optical Flow: {}x{} -> {}x{} vectors (hardware, fast)", width_, height_, gridWidth_,
               gridHeight_);
  return true;
}

bool OpticalFlow::InitInstance(Instance& instance) {
  // On this failure the handle is cleared, so DestroyInstance skips the session. After any later
  // failure the handle is kept, and Destroy frees whatever buffers were made.
  if (api_.nvCreateOpticalFlowCuda(context_, &instance.handle) != pf::kOpticalFlowSuccess) {
    spdlog::warn("NVIDIA Optical Flow: no hardware optical flow on this GPU");
    instance.handle = nullptr;
    return false;
  }
  pf::NvOFInitParams init{};
  init.width = width_;
  init.height = height_;
  init.outGridSize = pf::kOpticalFlowGrid2;
  init.hintGridSize = pf::kOpticalFlowGridUndefined;
  init.mode = pf::kOpticalFlowModeOpticalFlow;
  init.perfLevel = pf::kOpticalFlowPerfFast;
  init.enableExternalHints = pf::kOpticalFlowFalse;
  init.enableOutputCost = pf::kOpticalFlowTrue;
  init.enableRoi = pf::kOpticalFlowFalse;
  if (api_.nvOFInit(instance.handle, &init) != pf::kOpticalFlowSuccess) {
    char text[256] = {};
    std::uint32_t size = sizeof(text);
    api_.nvOFGetLastError(instance.handle, text, &size);
    text[sizeof(text) - 1] = '\0';
    spdlog::warn("NVIDIA Optical Flow: init failed ({})", text);
    return false;
  }
  auto buffer = [&](std::uint32_t w, std::uint32_t h, pf::NvOFBufferUsage usage, pf::NvOFBufferFormat format,
                    pf::NvOFGPUBufferHandle& out) {
    pf::NvOFBufferDescriptor desc{w, h, usage, format};
    return api_.nvOFCreateGPUBufferCuda(instance.handle, &desc, pf::kOpticalFlowCudaDevicePointer, &out) ==
           pf::kOpticalFlowSuccess;
  };
  // Both inputs are full picture size at one byte per pixel; flow and cost hold one entry per grid
  // cell.
  if (!buffer(width_, height_, pf::kOpticalFlowUsageInput, pf::kOpticalFlowFormatGrayscale8, instance.input[0]) ||
      !buffer(width_, height_, pf::kOpticalFlowUsageInput, pf::kOpticalFlowFormatGrayscale8, instance.input[1]) ||
      !buffer(gridWidth_, gridHeight_, pf::kOpticalFlowUsageOutput, pf::kOpticalFlowFormatShort2, instance.flow) ||
      !buffer(gridWidth_, gridHeight_, pf::kOpticalFlowUsageCost, pf::kOpticalFlowFormatUint8, instance.cost)) {
    return false;
  }
  auto stride = [&](pf::NvOFGPUBufferHandle b, std::uint32_t& out) {
    pf::NvOFStrideInfo info{};
    if (api_.nvOFGPUBufferGetStrideInfo(b, &info) != pf::kOpticalFlowSuccess) return false;
    out = info.strideInfo[0].strideXInBytes;
    return true;
  };
  // Only input[0]'s stride is read, and UploadFrame uses it when writing either input buffer.
  if (!stride(instance.input[0], instance.inputStride) || !stride(instance.flow, instance.flowStride) ||
      !stride(instance.cost, instance.costStride)) {
    return false;
  }
  // Input and output both go on the decoder's stream, so they stay ordered with the luma copies
  // and the array copies queued on that stream.
  return api_.nvOFSetIOCudaStreams(instance.handle, stream_, stream_) == pf::kOpticalFlowSuccess;
}

void OpticalFlow::DestroyInstance(Instance& instance) {
  if (instance.handle == nullptr) return;
  // Only non-null buffers are freed, because a failed InitInstance may have made just some of the
  // four.
  for (pf::NvOFGPUBufferHandle b : {instance.input[0], instance.input[1], instance.flow, instance.cost}) {
    if (b != nullptr) api_.nvOFDestroyGPUBufferCuda(b);
  }
  api_.nvOFDestroy(instance.handle);
  instance = Instance{};
}

void OpticalFlow::Destroy() {
  if (module_) {
    // A session whose init failed half-way still holds what it made.
    DestroyInstance(forward_);
    DestroyInstance(backward_);
    module_.reset();
  }
  // These are reset even when no module was loaded, so afterwards Exists reports false and the
  // next upload starts a new history; current_ is kept.
  forward_ = Instance{};
  backward_ = Instance{};
  api_ = {};
  frames_ = 0;
}

bool OpticalFlow::UploadFrame(pf::CUdeviceptr luma, std::uint32_t pitch) {
  if (!Exists()) return false;
  // The newest picture goes into input[current_] and the previous one stays in the other buffer.
  // Starting from current_ 0, uploading A then B puts A in input[1] and B in input[0].
  current_ ^= 1;
  for (Instance* instance : {&forward_, &backward_}) {
    pf::CudaMemcpy2D copy{};
    copy.srcMemoryType = pf::kCudaMemoryDevice;
    copy.srcDevice = luma;
    copy.srcPitch = pitch;
    copy.dstMemoryType = pf::kCudaMemoryDevice;
    copy.dstDevice = api_.nvOFGPUBufferGetCUdeviceptr(instance->input[current_]);
    copy.dstPitch = instance->inputStride;
    copy.WidthInBytes = width_;
    copy.Height = height_;
    if (cuda_->cuMemcpy2DAsync(&copy, stream_) != pf::kCudaSuccess) return false;
  }
  // Capped at 2 because only two pictures are kept, which is all ExecuteBoth needs. A failed copy
  // above leaves current_ flipped but frames_ unchanged.
  frames_ = std::min(frames_ + 1, 2u);
  return true;
}

bool OpticalFlow::ExecuteBoth(pf::CUarray flowForward, pf::CUarray costForward, pf::CUarray flowBackward,
                              pf::CUarray costBackward) {
  if (!Exists() || frames_ <= 1) return false;
  // n is the newest input and n ^ 1 the previous one. The forward session takes previous as input
  // and newest as reference; the backward session takes the reverse.
  int n = static_cast<int>(current_);
  if (!Execute(forward_, n ^ 1, n, flowForward, costForward)) return false;
  return Execute(backward_, n, n ^ 1, flowBackward, costBackward);
}

// Queues a copy from a pitched device buffer into a CUDA array on the shared stream, so the array
// is filled only when the stream reaches it.
bool OpticalFlow::CopyToArray(pf::CUdeviceptr source, std::uint32_t pitch, pf::CUarray array, std::size_t rowBytes,
                              std::size_t rows) {
  pf::CudaMemcpy2D copy{};
  copy.srcMemoryType = pf::kCudaMemoryDevice;
  copy.srcDevice = source;
  copy.srcPitch = pitch;
  copy.dstMemoryType = pf::kCudaMemoryArray;
  copy.dstArray = array;
  copy.WidthInBytes = rowBytes;
  copy.Height = rows;
  return cuda_->cuMemcpy2DAsync(&copy, stream_) == pf::kCudaSuccess;
}

bool OpticalFlow::Execute(Instance& instance, int inputIndex, int referenceIndex, pf::CUarray flow,
                          pf::CUarray cost) {
  pf::NvOFExecuteInputParams in{};
  in.inputFrame = instance.input[inputIndex];
  in.referenceFrame = instance.input[referenceIndex];
  pf::NvOFExecuteOutputParams out{};
  out.outputBuffer = instance.flow;
  out.outputCostBuffer = instance.cost;
  if (api_.nvOFExecute(instance.handle, &in, &out) != pf::kOpticalFlowSuccess) return false;
  // Two signed 16-bit components per vector.
  if (!CopyToArray(api_.nvOFGPUBufferGetCUdeviceptr(instance.flow), instance.flowStride, flow,
                   std::size_t{gridWidth_} * 4, gridHeight_)) {
    return false;
  }
  // Cost is one byte per cell, so a row is gridWidth_ bytes: 960 cells give a 960-byte row,
  // against 3840 bytes for a flow row.
  return CopyToArray(api_.nvOFGPUBufferGetCUdeviceptr(instance.cost), instance.costStride, cost, gridWidth_,
                     gridHeight_);
}

}  // namespace orvane
