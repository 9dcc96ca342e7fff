/* A stand-in for the NVIDIA driver libraries, for the loaders' and the test encoder's tests: it
 * exports the entry points the loaders look up, each answering success (the encoder's, with
 * sessions, in fake_nvenc_driver.cpp). Built twice: whole, and (FAKE_DRIVER_PARTIAL) with
 * only the first CUDA entry point, to show that a library missing one leaves nothing loaded. */
#include <stdint.h>
#include <stddef.h>

#define EXPORT __attribute__((visibility("default")))

int fake_driver_init_calls = 0;
EXPORT int cuInit(unsigned flags) { (void)flags; return ++fake_driver_init_calls > 0 ? 0 : 1; }
EXPORT int fake_driver_calls(void) { return fake_driver_init_calls; }

#ifndef FAKE_DRIVER_PARTIAL
#define FAKE_ENTRY(name) EXPORT int name(void) { return 0; }
FAKE_ENTRY(cuGetErrorName)
FAKE_ENTRY(cuDeviceGetCount)
FAKE_ENTRY(cuDeviceGet)
FAKE_ENTRY(cuDeviceGetLuid)
FAKE_ENTRY(cuDeviceGetName)
FAKE_ENTRY(cuDevicePrimaryCtxRelease_v2)
FAKE_ENTRY(cuCtxPushCurrent_v2)
FAKE_ENTRY(cuCtxPopCurrent_v2)
FAKE_ENTRY(cuStreamCreate)
FAKE_ENTRY(cuStreamDestroy_v2)
FAKE_ENTRY(cuStreamSynchronize)
FAKE_ENTRY(cuStreamQuery)
FAKE_ENTRY(cuMemcpy2DAsync_v2)
FAKE_ENTRY(cuImportExternalMemory)
FAKE_ENTRY(cuDestroyExternalMemory)
FAKE_ENTRY(cuExternalMemoryGetMappedMipmappedArray)
FAKE_ENTRY(cuMipmappedArrayGetLevel)
FAKE_ENTRY(cuMipmappedArrayDestroy)
FAKE_ENTRY(cuImportExternalSemaphore)
FAKE_ENTRY(cuDestroyExternalSemaphore)
FAKE_ENTRY(cuSignalExternalSemaphoresAsync)
FAKE_ENTRY(cuWaitExternalSemaphoresAsync)
FAKE_ENTRY(cuvidCreateVideoParser)
FAKE_ENTRY(cuvidParseVideoData)
FAKE_ENTRY(cuvidDestroyVideoParser)
FAKE_ENTRY(cuvidCreateDecoder)
FAKE_ENTRY(cuvidDestroyDecoder)
FAKE_ENTRY(cuvidDecodePicture)
FAKE_ENTRY(cuvidMapVideoFrame64)
FAKE_ENTRY(cuvidUnmapVideoFrame64)
FAKE_ENTRY(NvOFAPICreateInstanceCuda)
FAKE_ENTRY(NvEncodeAPIGetMaxSupportedVersion)

/* The encoder's session device. */
static int fake_context;
EXPORT int cuDevicePrimaryCtxRetain(void **context, int device) { (void)device; *context = &fake_context; return 0; }
/* NvEncodeAPICreateInstance: fake_nvenc_driver.cpp. */

static int fake_nvapi_ok(void) { return 0; }
/* NVAPI hands out its entry points by id; the four low-latency ones are known here. */
EXPORT void *nvapi_QueryInterface(unsigned id) {
  switch (id) {
    case 0x0150E828u: case 0xAEF96CA1u: case 0xAC1CA9E0u: case 0xD9984C05u:
      return (void *)fake_nvapi_ok;
    default:
      return NULL;
  }
}
#endif
