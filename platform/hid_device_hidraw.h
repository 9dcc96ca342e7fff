#pragma once

// The Linux HID system: hidraw nodes (/dev/hidrawN), described under /sys/class/hidraw.
// HidSystem::System() is this over the system's own folders.

#include <filesystem>

#include "platform/hid_device.h"

namespace orvane::platform {

// hidraw with its folders given, so that a made-up device tree can stand in for the system's.
class HidrawSystem : public HidSystem {
 public:
  HidrawSystem(std::filesystem::path classDir, std::filesystem::path devDir);
  bool Init() override { return true; }
  void Exit() override {}
  std::vector<HidDeviceInfo> Enumerate(std::uint16_t vendorId, std::uint16_t productId) override;
  std::unique_ptr<HidDevice> Open(const std::string& path) override;

 private:
  std::filesystem::path classDir_;
  std::filesystem::path devDir_;
};

}  // namespace orvane::platform
