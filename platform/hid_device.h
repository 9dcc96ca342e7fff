#pragma once

// Raw access to HID controllers, below any gamepad layer: find devices by vendor and product id,
// open one, read its input reports with a time-out, and exchange feature and output reports. The
// Linux implementation (hid_device_hidraw.h) works on hidraw nodes; tests put in a system of their
// own.

#include <cstddef>
#include <cstdint>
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

  // The system's own HID devices.
  static HidSystem& System();
};

// The usage page and usage of the first top-level collection of a HID report descriptor; false
// when the descriptor opens no collection with both set before it.
bool TopLevelUsage(const std::uint8_t* descriptor, std::size_t size, std::uint16_t* usagePage,
                   std::uint16_t* usage);

}  // namespace orvane::platform
