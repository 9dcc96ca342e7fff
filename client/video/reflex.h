#pragma once

// NVIDIA Reflex: the driver's low-latency sleep mode on the renderer's device and latency markers
// around each streamed frame. Main thread only. The mode is sent only when it changes, so the
// per-frame call costs one comparison; markers go out only while the mode is on.

#include <cstdint>
#include <functional>
#include <memory>

#include "client/video/latency_marker.h"
#include "platform/nvapi.h"

namespace orvane {

class Reflex {
 public:
  using Loader = std::function<std::unique_ptr<platform::NvapiFunctions>()>;

  // The driver's NVAPI library by default; tests hand in a table of their own.
  Reflex();
  explicit Reflex(Loader loader);

  // device: the presenter's device, kept without a reference. Returns available.
  bool Init(void* device);
  void SetLowLatency(bool on);
  // A value outside the enumeration goes out as kSimulationStart.
  void Marker(LatencyMarker type, std::uint64_t frameId);

  bool available() const { return available_; }
  bool lowLatency() const { return lowLatency_; }

 private:
  Loader loader_;
  std::unique_ptr<platform::NvapiFunctions> api_;
  void* device_ = nullptr;
  bool available_ = false;
  bool lowLatency_ = false;
};

}  // namespace orvane
