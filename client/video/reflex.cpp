/*
 * Wraps the driver's low-latency sleep mode. Init loads the function table through the loader and
 * probes the device with a sleep-status query. SetLowLatency sends the mode only when it changes,
 * and Marker forwards frame markers only while the mode is on. After a failed Init, available_
 * blocks SetLowLatency and lowLatency_ blocks Marker, so neither call reaches the driver.
 */
#include "client/video/reflex.h"

#include <spdlog/spdlog.h>

namespace orvane {

Reflex::Reflex() : Reflex([] { return platform::LoadNvapiFunctions(); }) {}

Reflex::Reflex(Loader loader) : loader_(std::move(loader)) {}

bool Reflex::Init(void* device) {
  device_ = device;
  // Both flags are cleared before loading, so an Init that fails leaves SetLowLatency and Marker
  // doing nothing, even after an earlier success.
  available_ = false;
  lowLatency_ = false;
  api_ = loader_ ? loader_() : nullptr;
  if (!api_ || api_->Initialize() != platform::kNvapiOk) {
    api_.reset();
    spdlog::info("Reflex: NVAPI not available (non-NVIDIA GPU?)");
    return false;
  }
  platform::NvapiSleepStatusParams status{};
  status.version = platform::NvapiVersion1(sizeof status);
  // The sleep-status answer is used only as a probe. A driver that returns success for it is
  // treated as supporting the mode.
  available_ = api_->GetSleepStatus(device_, &status) == platform::kNvapiOk;
  spdlog::info("Reflex: {}", available_ ? "available" : "not supported by this driver");
  return available_;
}

void Reflex::SetLowLatency(bool on) {
  if (!available_ || on == lowLatency_) return;
  platform::NvapiSleepModeParams params{};
  params.version = platform::NvapiVersion1(sizeof params);
  params.lowLatencyMode = on ? 1 : 0;
  params.lowLatencyBoost = on ? 1 : 0;
  params.useMarkersToOptimize = on ? 1 : 0;
  params.minimumIntervalUs = 0;
  // A refused mode is tried again on the next frame's call.
  if (api_->SetSleepMode(device_, &params) != platform::kNvapiOk) return;
  lowLatency_ = on;
  spdlog::info("Reflex low latency + boost {}", on ? "on" : "off");
}

void Reflex::Marker(LatencyMarker marker, std::uint64_t frameId) {
  const int type = static_cast<int>(marker);
  if (!lowLatency_) return;
  platform::NvapiLatencyMarkerParams params{};
  params.version = platform::NvapiVersion1(sizeof params);
  params.frameId = frameId;
  params.markerType = type >= 1 && type <= 5 ? static_cast<std::uint32_t>(type) : 0;
  api_->SetLatencyMarker(device_, &params);
}

}  // namespace orvane
