#pragma once

// The controller's figures as the input side reports them: a snapshot for the launcher page, the
// status panel, the performance overlay, auto-tune and the polling-rate check.

#include <string>

namespace orvane {

struct ControllerStatus {
  bool connected = false;
  std::string name;  // UTF-8; the direct HID reader's names end in " (USB, direct)" or " (Bluetooth, direct)"
  float reportRateHz = 0.0f;
  float reportJitterMs = 0.0f;
  float largestIntervalMs = 0.0f;
  float processingTimeUs = 0.0f;
  float sentStateRateHz = 0.0f;  // per second
  float newSampleRateHz = 0.0f;
};

}  // namespace orvane
