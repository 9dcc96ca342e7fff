#pragma once

// Where in a frame a latency marker stands, as the frame loop and the presenter report it to the
// driver's low-latency mode. The values are the driver's marker types.

namespace orvane {

enum class LatencyMarker : int {
  kSimulationStart = 0,
  kSimulationEnd = 1,
  kRenderSubmitStart = 2,
  kRenderSubmitEnd = 3,
  kPresentStart = 4,
  kPresentEnd = 5,
};

}  // namespace orvane
