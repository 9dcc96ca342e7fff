#pragma once

// The controller's figures as the input side reports them; the performance overlay and the
// launcher show the last snapshot.

#include <string>

namespace orvane {

struct ControllerStatus {
  bool connected = false;
  std::string name;  // UTF-8; the direct HID reader's names end in " (USB, direct)" or " (Bluetooth, direct)"
  float reportRateHz = 0.0f;
  float reportJitterMs = 0.0f;
  float maxReportIntervalMs = 0.0f;
  float processingUs = 0.0f;
  float sentStateRate = 0.0f;  // per second
  float newSampleRateHz = 0.0f;
};

}  // namespace orvane
