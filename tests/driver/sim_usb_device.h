// A simulated USB device at the bottom of a device stack, standing in for the bus driver's
// physical device: it answers descriptor requests with the bytes a test built, takes a selected
// configuration the way a bus driver would (reading each endpoint's interval from the descriptor it
// was handed), completes every other request and keeps a record of what reached it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/kernel_usb/kernel_usb.h"

namespace simusb {

namespace k = orvane::platform::kernel;

// Builds a configuration descriptor byte by byte; Finish() fills in wTotalLength and
// bNumInterfaces (the number of distinct interface numbers).
class ConfigBuilder {
 public:
  explicit ConfigBuilder(uint8_t configurationValue = 1);

  ConfigBuilder &Interface(uint8_t number, uint8_t alternate, uint8_t endpoints, uint8_t cls, uint8_t subclass = 0,
                           uint8_t protocol = 0);
  // A 7-byte endpoint descriptor, or the 9-byte form audio-class endpoints use.
  ConfigBuilder &Endpoint(uint8_t address, uint8_t attributes, uint16_t maxPacket, uint8_t interval,
                          bool audioForm = false);
  ConfigBuilder &Raw(std::vector<uint8_t> descriptor);
  std::vector<uint8_t> Finish() const;

  // Offsets of the endpoint descriptors added, in order.
  const std::vector<size_t> &EndpointOffsets() const { return endpoints_; }

 private:
  std::vector<uint8_t> bytes_;
  std::vector<size_t> endpoints_;
  std::vector<uint8_t> interfaceNumbers_;
};

std::vector<uint8_t> DeviceDescriptor(uint16_t vendor, uint16_t product);

// A DualSense-like configuration: audio control, audio streaming out and in (isochronous) and a
// HID interface with an interrupt IN and an interrupt OUT endpoint.
struct DualSenseLike {
  std::vector<uint8_t> bytes;
  size_t hidIn = 0;   // offsets of the HID endpoint descriptors
  size_t hidOut = 0;
  std::vector<size_t> isochronous;
};
DualSenseLike MakeDualSenseLike();

struct EndpointSetting {
  uint8_t address;
  uint8_t attributes;
  uint8_t interval;
};

struct Seen {
  uint8_t major;
  uint8_t minor;
  uint32_t controlCode;
  uint16_t usbFunction;  // internal device control with a USB request block; else 0xFFFF
  k::Request *request;
  int othersInside;      // requests still inside this device when this one arrived
};

class SimUsbDevice {
 public:
  SimUsbDevice(std::vector<uint8_t> device, std::vector<uint8_t> configuration, uint32_t flags = 0,
               uint32_t characteristics = 0);
  ~SimUsbDevice();

  k::Device *Physical() const { return physical_; }
  k::RegistryKey &DriverKey() { return *driverKey_; }
  void DropDriverKey() { physical_->driverKey.reset(); }

  // The status every request of this major function is completed with (success by default).
  void CompleteWith(uint8_t major, k::Status status) { statusFor_[major] = status; }

  // The next request of `major` waits inside the device until Unblock().
  void BlockNext(uint8_t major);
  bool WaitUntilBlocked();  // false after a generous time-out
  void Unblock();

  std::vector<Seen> SeenRequests();
  bool Configured();
  std::vector<uint8_t> SelectedConfiguration();  // the bytes as they reached the device
  std::vector<EndpointSetting> Endpoints();      // what the device now polls

 private:
  static k::Status Dispatch(k::Device *device, k::Request *request);
  k::Status Handle(k::Request *request);
  void HandleUsb(k::UsbRequestBlock *urb);

  k::Driver bus_{"simulated usb bus"};
  k::Device *physical_ = nullptr;
  std::shared_ptr<k::RegistryKey> driverKey_ = std::make_shared<k::RegistryKey>();
  std::vector<uint8_t> device_;
  std::vector<uint8_t> configuration_;
  std::map<uint8_t, k::Status> statusFor_;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Seen> seen_;
  int inside_ = 0;
  int blockMajor_ = -1;
  bool blocked_ = false;
  bool configured_ = false;
  std::vector<uint8_t> selected_;
  std::vector<EndpointSetting> endpoints_;
};

}  // namespace simusb
