#pragma once

// NVIDIA Reflex: the driver's low-latency sleep mode on the renderer's device and latency markers
// around each streamed frame. Main thread only. The mode is sent only when it changes, so the
// per-frame call costs one comparison; markers go out only while the mode is on.

#include <cstdint>
#include <functional>
#include <memory>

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
  // type 0 simulation start, 1 simulation end, 2 render-submit start, 3 render-submit end,
  // 4 present start, 5 present end; any other type goes out as 0.
  void Marker(int type, std::uint64_t frameId);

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
