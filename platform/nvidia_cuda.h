// The CUDA driver entry points the NVDEC decoder and the optical flow use, declared here in the
// layout the driver library exports (our own narrow declarations: only what the decoder calls).
//
// Implements: loading the driver library and each entry point (LoadCudaFunctions), the handle and
// parameter types of those calls. Does not implement: anything of CUDA beyond those calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/driver_library.h"

namespace orvane::platform {

// Results: 0 is success; every other value is a failure whose name cuGetErrorName gives.
using CUresult = int;
constexpr CUresult kCudaSuccess = 0;
constexpr CUresult kCudaErrorNotReady = 600;  // cuStreamQuery: work still queued

using CUdevice = int;
using CUdeviceptr = std::uint64_t;
using CUcontext = struct CudaContextOpaque*;
using CUstream = struct CudaStreamOpaque*;
using CUarray = struct CudaArrayOpaque*;
using CUmipmappedArray = struct CudaMipmappedArrayOpaque*;
using CUexternalMemory = struct CudaExternalMemoryOpaque*;
using CUexternalSemaphore = struct CudaExternalSemaphoreOpaque*;

constexpr unsigned kCudaStreamNonBlocking = 0x1;

enum CUmemorytype : int {
  kCudaMemoryHost = 1,
  kCudaMemoryDevice = 2,
  kCudaMemoryArray = 3,
};

enum CUarray_format : int {
  kCudaArrayUnsignedInt8 = 0x01,
  kCudaArrayUnsignedInt16 = 0x02,
  kCudaArraySignedInt16 = 0x09,
};

// How a shared texture or fence reaches CUDA: by an NT handle of a Direct3D 12 object on Windows,
// by a file descriptor of a Vulkan object elsewhere.
enum CUexternalMemoryHandleType : int {
  kCudaExternalMemoryOpaqueFd = 1,
  kCudaExternalMemoryD3D12Resource = 5,
};
enum CUexternalSemaphoreHandleType : int {
  kCudaExternalSemaphoreD3D12Fence = 4,
  kCudaExternalSemaphoreTimelineFd = 9,
};
constexpr unsigned kCudaExternalMemoryDedicated = 0x1;

struct CudaMemcpy2D {
  std::size_t srcXInBytes;
  std::size_t srcY;
  CUmemorytype srcMemoryType;
  const void* srcHost;
  CUdeviceptr srcDevice;
  CUarray srcArray;
  std::size_t srcPitch;
  std::size_t dstXInBytes;
  std::size_t dstY;
  CUmemorytype dstMemoryType;
  void* dstHost;
  CUdeviceptr dstDevice;
  CUarray dstArray;
  std::size_t dstPitch;
  std::size_t WidthInBytes;
  std::size_t Height;
};

struct CudaArray3DDescriptor {
  std::size_t Width;
  std::size_t Height;
  std::size_t Depth;
  CUarray_format Format;
  unsigned NumChannels;
  unsigned Flags;
};

struct CudaExternalMemoryHandleDesc {
  CUexternalMemoryHandleType type;
  union {
    int fd;
    struct {
      void* handle;
      const void* name;
    } win32;
    const void* reservedObject;
  } handle;
  unsigned long long size;
  unsigned flags;
  unsigned reserved[16];
};

struct CudaExternalMemoryMipmappedArrayDesc {
  unsigned long long offset;
  CudaArray3DDescriptor arrayDesc;
  unsigned numLevels;
  unsigned reserved[16];
};

struct CudaExternalSemaphoreHandleDesc {
  CUexternalSemaphoreHandleType type;
  union {
    int fd;
    struct {
      void* handle;
      const void* name;
    } win32;
    const void* reservedObject;
  } handle;
  unsigned flags;
  unsigned reserved[16];
};

struct CudaExternalSemaphoreSignalParams {
  struct {
    struct {
      unsigned long long value;
    } fence;
    union {
      void* fence;
      unsigned long long reserved;
    } nvSciSync;
    struct {
      unsigned long long key;
    } keyedMutex;
    unsigned reserved[12];
  } params;
  unsigned flags;
  unsigned reserved[16];
};

struct CudaExternalSemaphoreWaitParams {
  struct {
    struct {
      unsigned long long value;
    } fence;
    union {
      void* fence;
      unsigned long long reserved;
    } nvSciSync;
    struct {
      unsigned long long key;
      unsigned timeoutMs;
    } keyedMutex;
    unsigned reserved[10];
  } params;
  unsigned flags;
  unsigned reserved[16];
};

// The loaded driver. A table whose library is not open is a stand-in made by a test.
struct CudaFunctions {
  DriverLibrary library;

  CUresult (*cuInit)(unsigned flags);
  CUresult (*cuGetErrorName)(CUresult error, const char** name);
  CUresult (*cuDeviceGetCount)(int* count);
  CUresult (*cuDeviceGet)(CUdevice* device, int ordinal);
  CUresult (*cuDeviceGetLuid)(char* luid, unsigned* deviceNodeMask, CUdevice device);
  CUresult (*cuDeviceGetName)(char* name, int length, CUdevice device);
  CUresult (*cuDevicePrimaryCtxRetain)(CUcontext* context, CUdevice device);
  CUresult (*cuDevicePrimaryCtxRelease)(CUdevice device);
  CUresult (*cuCtxPushCurrent)(CUcontext context);
  CUresult (*cuCtxPopCurrent)(CUcontext* context);
  CUresult (*cuStreamCreate)(CUstream* stream, unsigned flags);
  CUresult (*cuStreamDestroy)(CUstream stream);
  CUresult (*cuStreamSynchronize)(CUstream stream);
  CUresult (*cuStreamQuery)(CUstream stream);
  CUresult (*cuMemcpy2DAsync)(const CudaMemcpy2D* copy, CUstream stream);
  CUresult (*cuImportExternalMemory)(CUexternalMemory* memory, const CudaExternalMemoryHandleDesc* desc);
  CUresult (*cuDestroyExternalMemory)(CUexternalMemory memory);
  CUresult (*cuExternalMemoryGetMappedMipmappedArray)(CUmipmappedArray* array, CUexternalMemory memory,
                                                      const CudaExternalMemoryMipmappedArrayDesc* desc);
  CUresult (*cuMipmappedArrayGetLevel)(CUarray* level, CUmipmappedArray array, unsigned index);
  CUresult (*cuMipmappedArrayDestroy)(CUmipmappedArray array);
  CUresult (*cuImportExternalSemaphore)(CUexternalSemaphore* semaphore, const CudaExternalSemaphoreHandleDesc* desc);
  CUresult (*cuDestroyExternalSemaphore)(CUexternalSemaphore semaphore);
  CUresult (*cuSignalExternalSemaphoresAsync)(const CUexternalSemaphore* semaphores,
                                              const CudaExternalSemaphoreSignalParams* params, unsigned count,
                                              CUstream stream);
  CUresult (*cuWaitExternalSemaphoresAsync)(const CUexternalSemaphore* semaphores,
                                            const CudaExternalSemaphoreWaitParams* params, unsigned count,
                                            CUstream stream);
};

constexpr const char* kCudaLibrary = "libcuda.so.1";

// Null, with nothing left loaded, when the library or one of the entry points is missing.
std::unique_ptr<CudaFunctions> LoadCudaFunctions(const char* library = kCudaLibrary);

}  // namespace orvane::platform
