// Loaders of the NVIDIA driver libraries. Each resolves every entry point its callers use, stops
// at the first one missing, and then drops the table, which unloads the library.

#include <cstdio>
#include <memory>
#include <type_traits>

#include "platform/nvapi.h"
#include "platform/nvidia_cuda.h"
#include "platform/nvidia_nvdec.h"
#include "platform/nvidia_optical_flow.h"

namespace orvane::platform {

namespace {

// make_unique value-initializes the table, so every entry point starts null before resolving; null
// when the library cannot be opened.
template <typename Table>
std::unique_ptr<Table> OpenTable(const char* library) {
  auto table = std::make_unique<Table>();
  if (!table->library.Open(library)) return nullptr;
  return table;
}

}  // namespace

// The name chosen for each entry point, bare or with the suffix, decides which argument layout its
// declared pointer is called with, so a name and its pointer type change together.
std::unique_ptr<CudaFunctions> LoadCudaFunctions(const char* library) {
  auto t = OpenTable<CudaFunctions>(library);
  if (!t) return nullptr;
  DriverLibrary& l = t->library;
  // Several calls changed their argument sizes once; the library keeps the old ones under the bare
  // name and exports the current ones with a "_v2" suffix.
  bool ok = l.Resolve("cuInit", t->cuInit) && l.Resolve("cuGetErrorName", t->cuGetErrorName) &&
            l.Resolve("cuDeviceGetCount", t->cuDeviceGetCount) && l.Resolve("cuDeviceGet", t->cuDeviceGet) &&
            l.Resolve("cuDeviceGetLuid", t->cuDeviceGetLuid) && l.Resolve("cuDeviceGetName", t->cuDeviceGetName) &&
            l.Resolve("cuDevicePrimaryCtxRetain", t->cuDevicePrimaryCtxRetain) &&
            l.Resolve("cuDevicePrimaryCtxRelease_v2", t->cuDevicePrimaryCtxRelease) &&
            l.Resolve("cuCtxPushCurrent_v2", t->cuCtxPushCurrent) &&
            l.Resolve("cuCtxPopCurrent_v2", t->cuCtxPopCurrent) && l.Resolve("cuStreamCreate", t->cuStreamCreate) &&
            l.Resolve("cuStreamDestroy_v2", t->cuStreamDestroy) &&
            l.Resolve("cuStreamSynchronize", t->cuStreamSynchronize) && l.Resolve("cuStreamQuery", t->cuStreamQuery) &&
            l.Resolve("cuMemcpy2DAsync_v2", t->cuMemcpy2DAsync) &&
            l.Resolve("cuImportExternalMemory", t->cuImportExternalMemory) &&
            l.Resolve("cuDestroyExternalMemory", t->cuDestroyExternalMemory) &&
            l.Resolve("cuExternalMemoryGetMappedMipmappedArray", t->cuExternalMemoryGetMappedMipmappedArray) &&
            l.Resolve("cuMipmappedArrayGetLevel", t->cuMipmappedArrayGetLevel) &&
            l.Resolve("cuMipmappedArrayDestroy", t->cuMipmappedArrayDestroy) &&
            l.Resolve("cuImportExternalSemaphore", t->cuImportExternalSemaphore) &&
            l.Resolve("cuDestroyExternalSemaphore", t->cuDestroyExternalSemaphore) &&
            l.Resolve("cuSignalExternalSemaphoresAsync", t->cuSignalExternalSemaphoresAsync) &&
            l.Resolve("cuWaitExternalSemaphoresAsync", t->cuWaitExternalSemaphoresAsync);
  if (!ok) return nullptr;
  return t;
}

// These names carry no suffix; the mapping calls are the 64-bit ones, matching the unsigned long
// long device pointers declared for them.
std::unique_ptr<NvdecFunctions> LoadNvdecFunctions(const char* library) {
  auto t = OpenTable<NvdecFunctions>(library);
  if (!t) return nullptr;
  DriverLibrary& l = t->library;
  bool ok = l.Resolve("cuvidCreateVideoParser", t->cuvidCreateVideoParser) &&
            l.Resolve("cuvidParseVideoData", t->cuvidParseVideoData) &&
            l.Resolve("cuvidDestroyVideoParser", t->cuvidDestroyVideoParser) &&
            l.Resolve("cuvidCreateDecoder", t->cuvidCreateDecoder) &&
            l.Resolve("cuvidDestroyDecoder", t->cuvidDestroyDecoder) &&
            l.Resolve("cuvidDecodePicture", t->cuvidDecodePicture) &&
            l.Resolve("cuvidMapVideoFrame64", t->cuvidMapVideoFrame64) &&
            l.Resolve("cuvidUnmapVideoFrame64", t->cuvidUnmapVideoFrame64);
  if (!ok) return nullptr;
  return t;
}

// Needs just the one entry point; a library without it is released again by dropping the table.
std::unique_ptr<OpticalFlowRuntime> LoadOpticalFlowRuntime(const char* library) {
  auto t = OpenTable<OpticalFlowRuntime>(library);
  if (!t) return nullptr;
  if (!t->library.Resolve("NvOFAPICreateInstanceCuda", t->NvOFAPICreateInstanceCuda)) return nullptr;
  return t;
}

// Two stages: nvapi_QueryInterface is resolved by name, then each of the four calls is asked of it
// by id.
std::unique_ptr<NvapiFunctions> LoadNvapiFunctions(const char* library) {
  auto t = OpenTable<NvapiFunctions>(library);
  if (!t) return nullptr;
  void* (*query)(unsigned id) = nullptr;
  if (!t->library.Resolve("nvapi_QueryInterface", query)) return nullptr;
  // The library hands out its entry points by id, not by name.
  auto lookUp = [&](unsigned id, const char* name, auto& fn) {
    void* address = query(id);
    // Names the call, since the id alone would not tell which one the driver lacks.
    if (!address) std::fprintf(stderr, "Cannot load %s\n", name);
    // remove_reference_t turns decltype(fn), a reference to the member, into the member's own
    // pointer type, so one generic lambda fills all four differently typed members; a null address
    // is stored too.
    fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(address);
    return address != nullptr;
  };
  // Each id is paired with the name printed on failure; the chain stops at the first null, so
  // later ids are never queried.
  bool ok = lookUp(0x0150E828u, "NvAPI_Initialize", t->Initialize) &&
            lookUp(0xAEF96CA1u, "NvAPI_D3D_GetSleepStatus", t->GetSleepStatus) &&
            lookUp(0xAC1CA9E0u, "NvAPI_D3D_SetSleepMode", t->SetSleepMode) &&
            lookUp(0xD9984C05u, "NvAPI_D3D_SetLatencyMarker", t->SetLatencyMarker);
  if (!ok) return nullptr;
  return t;
}

}  // namespace orvane::platform
