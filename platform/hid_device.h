#pragma once

// Raw access to HID controllers, below any gamepad layer: find devices by vendor and product id,
// open one, read its input reports with a time-out, and exchange feature and output reports. The
// Linux implementation works on hidraw nodes (/dev/hidrawN, described under /sys/class/hidraw);
// tests put in a system of their own.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace orvane::platform {

enum class HidBusType { Unknown = 0, Usb = 1, Bluetooth = 2 };

struct HidDeviceInfo {
  std::string path;  // what Open takes
  std::uint16_t vendorId = 0;
  std::uint16_t productId = 0;
  // The top-level collection's usage; 0 and 0 when the device does not say.
  std::uint16_t usagePage = 0;
  std::uint16_t usage = 0;
  HidBusType bus = HidBusType::Unknown;
};

// One open device; used by one thread at a time.
class HidDevice {
 public:
  virtual ~HidDevice() = default;
  // Waits up to timeoutMs for one input report (report id first) and copies at most size bytes of
  // it. Bytes copied, 0 when none came in time, -1 when the device failed or went away.
  virtual int ReadTimeout(std::uint8_t* data, std::size_t size, int timeoutMs) = 0;
  // data[0] holds the report id on entry; the report (id first) replaces it. Bytes received
  // including the id byte, or -1.
  virtual int GetFeatureReport(std::uint8_t* data, std::size_t size) = 0;
  // data[0] is the report id. Bytes sent, or -1.
  virtual int SendFeatureReport(const std::uint8_t* data, std::size_t size) = 0;
  virtual int WriteOutputReport(const std::uint8_t* data, std::size_t size) = 0;
};

class HidSystem {
 public:
  virtual ~HidSystem() = default;
  virtual bool Init() = 0;
  virtual void Exit() = 0;
  // Devices with this vendor id and product id; 0 matches any.
  virtual std::vector<HidDeviceInfo> Enumerate(std::uint16_t vendorId, std::uint16_t productId) = 0;
  // Null when the device cannot be opened.
  virtual std::unique_ptr<HidDevice> Open(const std::string& path) = 0;

  // hidraw under the system's own /sys/class/hidraw and /dev.
  static HidSystem& Hidraw();
};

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

// The usage page and usage of the first top-level collection of a HID report descriptor; false
// when the descriptor opens no collection with both set before it.
bool TopLevelUsage(const std::uint8_t* descriptor, std::size_t size, std::uint16_t* usagePage,
                   std::uint16_t* usage);

}  // namespace orvane::platform
