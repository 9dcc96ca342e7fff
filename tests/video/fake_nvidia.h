// In-process stand-ins for the NVIDIA driver tables, for the tests of the code above the loaders
// (the probes, Reflex, and the NVDEC decoder and optical flow once they exist). Every entry point
// records its name in the current FakeDriver's call list and answers the result the test set for
// that name (success by default); handle outputs get distinct non-null values, counts and ids the
// fake's fields. A test replaces single entries of a table where it needs more. One FakeDriver is
// current at a time: the entries are plain function pointers and find it through a static.
#pragma once

#include <dlfcn.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/nvapi.h"
#include "platform/nvidia_cuda.h"
#include "platform/nvidia_nvdec.h"
#include "platform/nvidia_optical_flow.h"

namespace fakenv {

namespace pf = orvane::platform;

// Copying is deleted so that a copy's destructor cannot clear the current pointer while the
// original still lives. If a second driver is created while one exists, it becomes current, and
// destroying either one sets the pointer to null.
class FakeDriver {
 public:
  FakeDriver() { Current() = this; }
  ~FakeDriver() { Current() = nullptr; }
  FakeDriver(const FakeDriver&) = delete;
  FakeDriver& operator=(const FakeDriver&) = delete;

  // A function-local static in an inline member gives one pointer across every file that includes
  // this header.
  static FakeDriver*& Current() {
    static FakeDriver* current = nullptr;
    return current;
  }

  // The result the entry point answers from now on.
  void SetResult(const std::string& name, int result) { results_[name] = result; }
  // Counts exact matches in calls and gives 0 for a name never called.
  int Count(const std::string& name) const {
    int n = 0;
    for (const std::string& call : calls) n += call == name ? 1 : 0;
    return n;
  }
  // Records the call before looking up its result, so failing calls are counted too. A name the
  // test never set answers 0.
  int Call(const char* name) {
    calls.emplace_back(name);
    auto it = results_.find(name);
    return it == results_.end() ? 0 : it->second;
  }
  // A new distinct handle value.
  template <typename Handle>
  Handle NewHandle() {
    // Handles start at 0x1010 and step by 0x10 (0x1010, 0x1020, ...), so they are never null. A
    // new FakeDriver starts again at 0x1010.
    return reinterpret_cast<Handle>(static_cast<std::uintptr_t>(0x1000 + 0x10 * ++handles_));
  }

  // Names in call order, including the ones whose answer was a failure.
  std::vector<std::string> calls;
  // CUDA: the devices and the first device's LUID and name.
  int deviceCount = 1;
  // cuDeviceGetLuid copies all 8 bytes and reports a node mask of 1.
  std::array<std::uint8_t, 8> luid{1, 2, 3, 4, 5, 6, 7, 8};
  std::string deviceName = "Fake GPU";
  // NVAPI: what each call was given.
  std::vector<void*> devices;
  // Only the version word of each GetSleepStatus request is kept. The request's output fields are
  // never written.
  std::vector<std::uint32_t> sleepStatusVersions;
  // Copies of the parameter blocks, so a test sees the values as they were passed even if the
  // caller reuses its block.
  std::vector<pf::NvapiSleepModeParams> sleepModes;
  std::vector<pf::NvapiLatencyMarkerParams> markers;

 private:
  std::map<std::string, int> results_;
  std::uintptr_t handles_ = 0;
};

// Tests of the "unavailable" paths run only where the driver library is really missing.
inline bool DriverLibraryPresent(const char* name) {
  // RTLD_LOCAL keeps the library's symbols out of the global scope, and the handle is closed at
  // once because only the library's presence matters.
  void* handle = dlopen(name, RTLD_LAZY | RTLD_LOCAL);
  if (handle) dlclose(handle);
  return handle != nullptr;
}

// Requires a live FakeDriver: every entry point below goes through this.
inline FakeDriver& Fake() { return *FakeDriver::Current(); }

// A handle output: a fresh value on success.
template <typename Handle>
int HandleOut(const char* name, Handle* out) {
  // On failure the output is value-initialised (null for pointer handles). A null out pointer gets
  // only the result.
  int result = Fake().Call(name);
  if (out) *out = result == 0 ? Fake().NewHandle<Handle>() : Handle{};
  return result;
}

inline std::unique_ptr<pf::CudaFunctions> MakeCudaFunctions() {
  auto t = std::make_unique<pf::CudaFunctions>();
  t->cuInit = [](unsigned) { return Fake().Call("cuInit"); };
  t->cuGetErrorName = [](pf::CUresult, const char** name) {
    *name = "CUDA_ERROR_FAKE";
    return Fake().Call("cuGetErrorName");
  };
  t->cuDeviceGetCount = [](int* count) {
    *count = Fake().deviceCount;
    return Fake().Call("cuDeviceGetCount");
  };
  t->cuDeviceGet = [](pf::CUdevice* device, int ordinal) {
    *device = ordinal;
    return Fake().Call("cuDeviceGet");
  };
  t->cuDeviceGetLuid = [](char* luid, unsigned* mask, pf::CUdevice) {
    std::memcpy(luid, Fake().luid.data(), 8);
    *mask = 1;
    return Fake().Call("cuDeviceGetLuid");
  };
  t->cuDeviceGetName = [](char* name, int length, pf::CUdevice) {
    // Copies at most length - 1 characters and then terminates, so a name longer than the buffer
    // comes back cut short.
    std::strncpy(name, Fake().deviceName.c_str(), static_cast<std::size_t>(length) - 1);
    name[length - 1] = '\0';
    return Fake().Call("cuDeviceGetName");
  };
  // Retain and pop hand out fresh handles from the shared counter, so a popped context never
  // equals the retained one.
  t->cuDevicePrimaryCtxRetain = [](pf::CUcontext* c, pf::CUdevice) { return HandleOut("cuDevicePrimaryCtxRetain", c); };
  t->cuDevicePrimaryCtxRelease = [](pf::CUdevice) { return Fake().Call("cuDevicePrimaryCtxRelease"); };
  t->cuCtxPushCurrent = [](pf::CUcontext) { return Fake().Call("cuCtxPushCurrent"); };
  t->cuCtxPopCurrent = [](pf::CUcontext* c) { return HandleOut("cuCtxPopCurrent", c); };
  t->cuStreamCreate = [](pf::CUstream* s, unsigned) { return HandleOut("cuStreamCreate", s); };
  t->cuStreamDestroy = [](pf::CUstream) { return Fake().Call("cuStreamDestroy"); };
  t->cuStreamSynchronize = [](pf::CUstream) { return Fake().Call("cuStreamSynchronize"); };
  t->cuStreamQuery = [](pf::CUstream) { return Fake().Call("cuStreamQuery"); };
  // The copy moves no data and is only recorded.
  t->cuMemcpy2DAsync = [](const pf::CudaMemcpy2D*, pf::CUstream) { return Fake().Call("cuMemcpy2DAsync"); };
  t->cuImportExternalMemory = [](pf::CUexternalMemory* m, const pf::CudaExternalMemoryHandleDesc*) {
    return HandleOut("cuImportExternalMemory", m);
  };
  t->cuDestroyExternalMemory = [](pf::CUexternalMemory) { return Fake().Call("cuDestroyExternalMemory"); };
  t->cuExternalMemoryGetMappedMipmappedArray = [](pf::CUmipmappedArray* a, pf::CUexternalMemory,
                                                  const pf::CudaExternalMemoryMipmappedArrayDesc*) {
    return HandleOut("cuExternalMemoryGetMappedMipmappedArray", a);
  };
  t->cuMipmappedArrayGetLevel = [](pf::CUarray* a, pf::CUmipmappedArray, unsigned) {
    return HandleOut("cuMipmappedArrayGetLevel", a);
  };
  t->cuMipmappedArrayDestroy = [](pf::CUmipmappedArray) { return Fake().Call("cuMipmappedArrayDestroy"); };
  t->cuImportExternalSemaphore = [](pf::CUexternalSemaphore* s, const pf::CudaExternalSemaphoreHandleDesc*) {
    return HandleOut("cuImportExternalSemaphore", s);
  };
  t->cuDestroyExternalSemaphore = [](pf::CUexternalSemaphore) { return Fake().Call("cuDestroyExternalSemaphore"); };
  t->cuSignalExternalSemaphoresAsync = [](const pf::CUexternalSemaphore*, const pf::CudaExternalSemaphoreSignalParams*,
                                          unsigned,
                                          pf::CUstream) { return Fake().Call("cuSignalExternalSemaphoresAsync"); };
  t->cuWaitExternalSemaphoresAsync = [](const pf::CUexternalSemaphore*, const pf::CudaExternalSemaphoreWaitParams*,
                                        unsigned,
                                        pf::CUstream) { return Fake().Call("cuWaitExternalSemaphoresAsync"); };
  return t;
}

inline std::unique_ptr<pf::NvdecFunctions> MakeNvdecFunctions() {
  auto t = std::make_unique<pf::NvdecFunctions>();
  t->cuvidCreateVideoParser = [](pf::CUvideoparser* p, pf::NvdecParserParams*) {
    return HandleOut("cuvidCreateVideoParser", p);
  };
  t->cuvidParseVideoData = [](pf::CUvideoparser, pf::NvdecSourcePacket*) { return Fake().Call("cuvidParseVideoData"); };
  t->cuvidDestroyVideoParser = [](pf::CUvideoparser) { return Fake().Call("cuvidDestroyVideoParser"); };
  t->cuvidCreateDecoder = [](pf::CUvideodecoder* d, pf::NvdecDecoderCreateInfo*) {
    return HandleOut("cuvidCreateDecoder", d);
  };
  t->cuvidDestroyDecoder = [](pf::CUvideodecoder) { return Fake().Call("cuvidDestroyDecoder"); };
  t->cuvidDecodePicture = [](pf::CUvideodecoder, pf::NvdecPictureParams*) { return Fake().Call("cuvidDecodePicture"); };
  // Every mapping gives the same pointer and a pitch of 256, whichever picture is named.
  t->cuvidMapVideoFrame64 = [](pf::CUvideodecoder, int, unsigned long long* pointer, unsigned* pitch,
                               pf::NvdecProcParams*) {
    *pointer = 0x10000;
    *pitch = 256;
    return Fake().Call("cuvidMapVideoFrame64");
  };
  t->cuvidUnmapVideoFrame64 = [](pf::CUvideodecoder, unsigned long long) {
    return Fake().Call("cuvidUnmapVideoFrame64");
  };
  return t;
}

inline pf::NvOFCudaFunctionList MakeOpticalFlowFunctions() {
  pf::NvOFCudaFunctionList f{};
  f.nvCreateOpticalFlowCuda = [](pf::CUcontext, pf::NvOFHandle* h) { return HandleOut("nvCreateOpticalFlowCuda", h); };
  f.nvOFInit = [](pf::NvOFHandle, const pf::NvOFInitParams*) { return Fake().Call("nvOFInit"); };
  f.nvOFCreateGPUBufferCuda = [](pf::NvOFHandle, const pf::NvOFBufferDescriptor*, pf::NvOFCudaBufferType,
                                 pf::NvOFGPUBufferHandle* b) { return HandleOut("nvOFCreateGPUBufferCuda", b); };
  // Returns a handle instead of a status, so the result the test sets for this name has no effect
  // here, although the call is still recorded.
  f.nvOFGPUBufferGetCUarray = [](pf::NvOFGPUBufferHandle) {
    Fake().Call("nvOFGPUBufferGetCUarray");
    return Fake().NewHandle<pf::CUarray>();
  };
  f.nvOFGPUBufferGetCUdeviceptr = [](pf::NvOFGPUBufferHandle) {
    Fake().Call("nvOFGPUBufferGetCUdeviceptr");
    // A fixed device pointer for every buffer.
    return pf::CUdeviceptr{0x20000};
  };
  f.nvOFGPUBufferGetStrideInfo = [](pf::NvOFGPUBufferHandle, pf::NvOFStrideInfo* s) {
    *s = {};
    // Reports one plane with a 256-byte row stride. All other stride fields are zeroed first.
    s->strideInfo[0].strideXInBytes = 256;
    s->numPlanes = 1;
    return Fake().Call("nvOFGPUBufferGetStrideInfo");
  };
  f.nvOFSetIOCudaStreams = [](pf::NvOFHandle, pf::CUstream, pf::CUstream) {
    return Fake().Call("nvOFSetIOCudaStreams");
  };
  f.nvOFExecute = [](pf::NvOFHandle, const pf::NvOFExecuteInputParams*, pf::NvOFExecuteOutputParams*) {
    return Fake().Call("nvOFExecute");
  };
  f.nvOFDestroyGPUBufferCuda = [](pf::NvOFGPUBufferHandle) { return Fake().Call("nvOFDestroyGPUBufferCuda"); };
  f.nvOFDestroy = [](pf::NvOFHandle) { return Fake().Call("nvOFDestroy"); };
  f.nvOFGetLastError = [](pf::NvOFHandle, char* text, std::uint32_t* size) {
    // Copies the fixed text into at most *size bytes.
    std::strncpy(text, "fake optical flow error", *size);
    return Fake().Call("nvOFGetLastError");
  };
  f.nvOFGetCaps = [](pf::NvOFHandle, std::uint32_t, std::uint32_t*, std::uint32_t*) {
    return Fake().Call("nvOFGetCaps");
  };
  return f;
}

// The runtime's entry point fills the list above.
inline std::unique_ptr<pf::OpticalFlowRuntime> MakeOpticalFlowRuntime() {
  auto t = std::make_unique<pf::OpticalFlowRuntime>();
  // Ignores the requested version and writes a fresh table on every call, so entries a test
  // replaces must be patched after this call.
  t->NvOFAPICreateInstanceCuda = [](std::uint32_t, pf::NvOFCudaFunctionList* list) {
    *list = MakeOpticalFlowFunctions();
    return Fake().Call("NvOFAPICreateInstanceCuda");
  };
  return t;
}

inline std::unique_ptr<pf::NvapiFunctions> MakeNvapiFunctions() {
  auto t = std::make_unique<pf::NvapiFunctions>();
  // Recorded under the NVAPI function name, which is the name SetResult must use.
  t->Initialize = [] { return Fake().Call("NvAPI_Initialize"); };
  t->GetSleepStatus = [](void* device, pf::NvapiSleepStatusParams* p) {
    Fake().devices.push_back(device);
    Fake().sleepStatusVersions.push_back(p->version);
    return Fake().Call("NvAPI_D3D_GetSleepStatus");
  };
  t->SetSleepMode = [](void* device, pf::NvapiSleepModeParams* p) {
    Fake().devices.push_back(device);
    Fake().sleepModes.push_back(*p);
    return Fake().Call("NvAPI_D3D_SetSleepMode");
  };
  t->SetLatencyMarker = [](void* device, pf::NvapiLatencyMarkerParams* p) {
    Fake().devices.push_back(device);
    Fake().markers.push_back(*p);
    return Fake().Call("NvAPI_D3D_SetLatencyMarker");
  };
  return t;
}

}  // namespace fakenv
