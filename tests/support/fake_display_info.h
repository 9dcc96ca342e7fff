// Displays as the tests want them: HDR10 or SDR, peak and full-frame luminance, SDR white level,
// refresh rate; counts the queries so that throttling can be seen.
#pragma once

#include <map>
#include <string>

#include "platform/display_info.h"

namespace testsupport {

class FakeDisplayInfo : public orvane::platform::DisplayInfoSource {
 public:
  FakeDisplayInfo() {
    displays[0] = {"DISPLAY1", true, 1000, 600, 144, {0, 0, 1920, 1080}};
    displays[1] = {"DISPLAY2", false, 0, 0, 60, {1920, 0, 1280, 720}};
    whiteLevels["DISPLAY1"] = 240;
  }

  int MonitorOf(SDL_Window*) override { return monitor; }
  bool IsCurrent() override { return current; }
  bool Refresh() override {
    ++refreshes;
    current = true;
    return true;
  }
  bool Describe(int which, orvane::platform::DisplayDesc& out) override {
    ++describes;
    auto found = displays.find(which);
    if (found == displays.end()) return false;
    out = found->second;
    return true;
  }
  float SdrWhiteLevel(const std::string& deviceName) override {
    auto found = whiteLevels.find(deviceName);
    return found == whiteLevels.end() ? 0 : found->second;
  }

  std::map<int, orvane::platform::DisplayDesc> displays;
  std::map<std::string, float> whiteLevels;
  int monitor = 0;
  bool current = true;
  int refreshes = 0;
  int describes = 0;
};

}  // namespace testsupport
