// The four calls of NVIDIA's driver API (NVAPI) that low-latency control makes, in our own terms.
// The driver library exports one look-up function that hands out each entry point by its id; the
// loader asks it for these four.
//
// Implements: loading, the four entry points, their parameter blocks. Does not implement: any
// other NVAPI call.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/driver_library.h"

namespace orvane::platform {

using NvapiStatus = int;  // 0 is success
constexpr NvapiStatus kNvapiOk = 0;

// Every block is zero-filled and carries its size in the low 16 bits and version 1 in the high 16.
constexpr std::uint32_t NvapiVersion1(std::uint32_t size) { return size | (1u << 16); }

struct NvapiSleepStatusParams {  // 136 bytes
  std::uint32_t version;
  std::uint8_t lowLatencyMode;
  std::uint8_t reserved[131];
};
static_assert(sizeof(NvapiSleepStatusParams) == 136);

struct NvapiSleepModeParams {  // 44 bytes
  std::uint32_t version;
  std::uint8_t lowLatencyMode;
  std::uint8_t lowLatencyBoost;
  std::uint8_t reservedPad[2];
  std::uint32_t minimumIntervalUs;
  std::uint8_t useMarkersToOptimize;
  std::uint8_t reserved[31];
};
static_assert(sizeof(NvapiSleepModeParams) == 44);

struct NvapiLatencyMarkerParams {  // 88 bytes
  std::uint32_t version;
  std::uint32_t reservedPad;
  std::uint64_t frameId;
  std::uint32_t markerType;
  std::uint8_t reserved[68];
};
static_assert(sizeof(NvapiLatencyMarkerParams) == 88);

// device: the renderer's device, as the GPU layer hands it out.
struct NvapiFunctions {
  DriverLibrary library;

  NvapiStatus (*Initialize)();
  NvapiStatus (*GetSleepStatus)(void* device, NvapiSleepStatusParams* params);
  NvapiStatus (*SetSleepMode)(void* device, NvapiSleepModeParams* params);
  NvapiStatus (*SetLatencyMarker)(void* device, NvapiLatencyMarkerParams* params);
};

constexpr const char* kNvapiLibrary = "libnvidia-api.so.1";

// Null, with nothing left loaded, when the library or one of the four entry points is missing.
std::unique_ptr<NvapiFunctions> LoadNvapiFunctions(const char* library = kNvapiLibrary);

}  // namespace orvane::platform
