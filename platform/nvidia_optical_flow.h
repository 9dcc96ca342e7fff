// The NVIDIA Optical Flow runtime (API 2.0 on CUDA) as the hardware optical flow uses it, declared
// here in the layout the driver library exports (our own narrow declarations).
//
// Implements: loading the runtime and its one exported entry point (LoadOpticalFlowRuntime), the
// function list that entry point fills, and the parameter blocks of the calls made through it.
// Does not implement: stereo disparity, regions of interest, hints or global flow.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/driver_library.h"
#include "platform/nvidia_cuda.h"

namespace orvane::platform {

using NvOFStatus = int;  // 0 is success
constexpr NvOFStatus kOpticalFlowSuccess = 0;
using NvOFHandle = struct OpticalFlowSessionOpaque*;
using NvOFGPUBufferHandle = struct OpticalFlowBufferOpaque*;
using NvOFPrivDataHandle = void*;

constexpr std::uint32_t kOpticalFlowApiVersion = (2u << 4) | 0u;  // major 2, minor 0

enum : std::uint32_t {
  kOpticalFlowFalse = 0,
  kOpticalFlowTrue = 1,
};
enum NvOFGridSize : std::uint32_t {
  kOpticalFlowGridUndefined = 0,
  kOpticalFlowGrid2 = 2,
};
enum NvOFMode : std::uint32_t {
  kOpticalFlowModeOpticalFlow = 1,
};
enum NvOFPerfLevel : std::uint32_t {
  kOpticalFlowPerfFast = 20,
};
enum NvOFBufferUsage : std::uint32_t {
  kOpticalFlowUsageInput = 1,
  kOpticalFlowUsageOutput = 2,
  kOpticalFlowUsageCost = 4,
};
enum NvOFBufferFormat : std::uint32_t {
  kOpticalFlowFormatGrayscale8 = 1,
  kOpticalFlowFormatShort2 = 5,
  kOpticalFlowFormatUint8 = 7,
};
enum NvOFCudaBufferType : std::uint32_t {
  kOpticalFlowCudaDevicePointer = 2,
};

struct NvOFInitParams {
  std::uint32_t width;
  std::uint32_t height;
  NvOFGridSize outGridSize;
  NvOFGridSize hintGridSize;
  NvOFMode mode;
  NvOFPerfLevel perfLevel;
  std::uint32_t enableExternalHints;
  std::uint32_t enableOutputCost;
  NvOFPrivDataHandle hPrivData;
  std::uint32_t disparityRange;
  std::uint32_t enableRoi;
  std::uint32_t predDirection;
  std::uint32_t enableGlobalFlow;
  std::uint32_t inputBufferFormat;
};

struct NvOFBufferDescriptor {
  std::uint32_t width;
  std::uint32_t height;
  NvOFBufferUsage bufferUsage;
  NvOFBufferFormat bufferFormat;
};

struct NvOFStrideInfo {
  struct {
    std::uint32_t strideXInBytes;
    std::uint32_t strideYInBytes;
  } strideInfo[3];
  std::uint32_t numPlanes;
};

struct NvOFExecuteInputParams {
  NvOFGPUBufferHandle inputFrame;
  NvOFGPUBufferHandle referenceFrame;
  NvOFGPUBufferHandle externalHints;
  std::uint32_t disableTemporalHints;
  std::uint32_t padding;
  NvOFPrivDataHandle hPrivData;
  std::uint32_t padding2;
  std::uint32_t numRois;
  void* roiData;
};

struct NvOFExecuteOutputParams {
  NvOFGPUBufferHandle outputBuffer;
  NvOFGPUBufferHandle outputCostBuffer;
  NvOFPrivDataHandle hPrivData;
  NvOFGPUBufferHandle bwdOutputBuffer;
  NvOFGPUBufferHandle bwdOutputCostBuffer;
  NvOFGPUBufferHandle globalFlowBuffer;
};

// Filled by the runtime's entry point, in the runtime's order.
struct NvOFCudaFunctionList {
  NvOFStatus (*nvCreateOpticalFlowCuda)(CUcontext context, NvOFHandle* session);
  NvOFStatus (*nvOFInit)(NvOFHandle session, const NvOFInitParams* params);
  NvOFStatus (*nvOFCreateGPUBufferCuda)(NvOFHandle session, const NvOFBufferDescriptor* desc, NvOFCudaBufferType type,
                                        NvOFGPUBufferHandle* buffer);
  CUarray (*nvOFGPUBufferGetCUarray)(NvOFGPUBufferHandle buffer);
  CUdeviceptr (*nvOFGPUBufferGetCUdeviceptr)(NvOFGPUBufferHandle buffer);
  NvOFStatus (*nvOFGPUBufferGetStrideInfo)(NvOFGPUBufferHandle buffer, NvOFStrideInfo* stride);
  NvOFStatus (*nvOFSetIOCudaStreams)(NvOFHandle session, CUstream input, CUstream output);
  NvOFStatus (*nvOFExecute)(NvOFHandle session, const NvOFExecuteInputParams* in, NvOFExecuteOutputParams* out);
  NvOFStatus (*nvOFDestroyGPUBufferCuda)(NvOFGPUBufferHandle buffer);
  NvOFStatus (*nvOFDestroy)(NvOFHandle session);
  NvOFStatus (*nvOFGetLastError)(NvOFHandle session, char* text, std::uint32_t* size);
  NvOFStatus (*nvOFGetCaps)(NvOFHandle session, std::uint32_t capability, std::uint32_t* values, std::uint32_t* size);
};

struct OpticalFlowRuntime {
  DriverLibrary library;

  NvOFStatus (*NvOFAPICreateInstanceCuda)(std::uint32_t apiVersion, NvOFCudaFunctionList* functions);
};

constexpr const char* kOpticalFlowLibrary = "libnvidia-opticalflow.so.1";

// Null, with nothing left loaded, when the library or its entry point is missing.
std::unique_ptr<OpticalFlowRuntime> LoadOpticalFlowRuntime(const char* library = kOpticalFlowLibrary);

}  // namespace orvane::platform
