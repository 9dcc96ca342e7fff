// How the Vulkan back end reports what failed: once, where it failed, with the call and the
// result's name. Callers only pass the status on (GpuStatusName turns it back into the name), so a
// failure reaches the log as "vkAllocateMemory failed: VK_ERROR_OUT_OF_DEVICE_MEMORY", not as a
// bare number several layers up.
#include <spdlog/spdlog.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "platform/gpu_vulkan_internal.h"

namespace orvane::platform {

const char* GpuStatusName(GpuStatus status) {
  switch (status) {
    case kGpuOk:
      return "ok";
    case kGpuFail:
      return "failed";
    case kGpuInvalidArgument:
      return "invalid argument";
    case kGpuNotFound:
      return "not found";
    default:
      break;
  }
  if ((status & 0xFF000000u) != 0x8A000000u) return "unknown status";
  return gpuvk::ResultName(static_cast<VkResult>(-static_cast<std::int32_t>(status & 0xFFFFFFu)));
}

}  // namespace orvane::platform

namespace orvane::platform::gpuvk {

const char* ResultName(VkResult result) {
  switch (result) {
#define QUILLON_VK_RESULT(name) \
  case name:                    \
    return #name;
    QUILLON_VK_RESULT(VK_SUCCESS)
    QUILLON_VK_RESULT(VK_NOT_READY)
    QUILLON_VK_RESULT(VK_TIMEOUT)
    QUILLON_VK_RESULT(VK_EVENT_SET)
    QUILLON_VK_RESULT(VK_EVENT_RESET)
    QUILLON_VK_RESULT(VK_INCOMPLETE)
    QUILLON_VK_RESULT(VK_SUBOPTIMAL_KHR)
    QUILLON_VK_RESULT(VK_ERROR_OUT_OF_HOST_MEMORY)
    QUILLON_VK_RESULT(VK_ERROR_OUT_OF_DEVICE_MEMORY)
    QUILLON_VK_RESULT(VK_ERROR_INITIALIZATION_FAILED)
    QUILLON_VK_RESULT(VK_ERROR_DEVICE_LOST)
    QUILLON_VK_RESULT(VK_ERROR_MEMORY_MAP_FAILED)
    QUILLON_VK_RESULT(VK_ERROR_LAYER_NOT_PRESENT)
    QUILLON_VK_RESULT(VK_ERROR_EXTENSION_NOT_PRESENT)
    QUILLON_VK_RESULT(VK_ERROR_FEATURE_NOT_PRESENT)
    QUILLON_VK_RESULT(VK_ERROR_INCOMPATIBLE_DRIVER)
    QUILLON_VK_RESULT(VK_ERROR_TOO_MANY_OBJECTS)
    QUILLON_VK_RESULT(VK_ERROR_FORMAT_NOT_SUPPORTED)
    QUILLON_VK_RESULT(VK_ERROR_FRAGMENTED_POOL)
    QUILLON_VK_RESULT(VK_ERROR_UNKNOWN)
    QUILLON_VK_RESULT(VK_ERROR_OUT_OF_POOL_MEMORY)
    QUILLON_VK_RESULT(VK_ERROR_INVALID_EXTERNAL_HANDLE)
    QUILLON_VK_RESULT(VK_ERROR_FRAGMENTATION)
    QUILLON_VK_RESULT(VK_ERROR_INVALID_OPAQUE_CAPTURE_ADDRESS)
    QUILLON_VK_RESULT(VK_PIPELINE_COMPILE_REQUIRED)
    QUILLON_VK_RESULT(VK_ERROR_SURFACE_LOST_KHR)
    QUILLON_VK_RESULT(VK_ERROR_NATIVE_WINDOW_IN_USE_KHR)
    QUILLON_VK_RESULT(VK_ERROR_OUT_OF_DATE_KHR)
    QUILLON_VK_RESULT(VK_ERROR_INCOMPATIBLE_DISPLAY_KHR)
    QUILLON_VK_RESULT(VK_ERROR_VALIDATION_FAILED_EXT)
    QUILLON_VK_RESULT(VK_ERROR_INVALID_SHADER_NV)
    QUILLON_VK_RESULT(VK_ERROR_FULL_SCREEN_EXCLUSIVE_MODE_LOST_EXT)
#undef QUILLON_VK_RESULT
    default:
      return "VK_RESULT_UNKNOWN";
  }
}

namespace {

// A failure that repeats every frame (a lost device, a surface gone) is worth one line at error
// level, not sixty a second: later reports of the same call and reason go to the debug level.
bool FirstReport(const char* call, const std::string& reason) {
  static std::mutex lock;
  static std::set<std::pair<std::string, std::string>> seen;
  std::lock_guard<std::mutex> guard(lock);
  return seen.emplace(call, reason).second;
}

void Report(const char* call, const std::string& reason) {
  spdlog::level::level_enum level = FirstReport(call, reason) ? spdlog::level::err : spdlog::level::debug;
  spdlog::log(level, "GPU: {} failed: {}", call, reason);
}

}  // namespace

GpuStatus Failed(const char* call, VkResult result) {
  Report(call, ResultName(result));
  return ToStatus(result);
}

GpuStatus Failed(const char* call, VkResult result, const std::string& why) {
  Report(call, fmt::format("{} ({})", ResultName(result), why));
  return ToStatus(result);
}

GpuStatus Refused(const char* call, GpuStatus status, const std::string& why) {
  Report(call, fmt::format("{} ({})", GpuStatusName(status), why));
  return status;
}

void Misuse(const char* what) {
  spdlog::error("GPU: command list misuse: {}", what);
#ifndef NDEBUG
  std::fprintf(stderr, "GPU command list misuse: %s\n", what);
  std::abort();
#endif
}

}  // namespace orvane::platform::gpuvk
