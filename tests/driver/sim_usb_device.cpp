/*
 * Simulates a USB device below the filter. ConfigBuilder assembles configuration descriptor bytes
 * and records where each endpoint descriptor begins; MakeDualSenseLike uses it to build a fixed
 * audio-and-HID configuration. SimUsbDevice owns a physical device whose every dispatch routine is
 * Dispatch, which finds the instance through the device extension. Each request is recorded with
 * how many others were inside, can be parked until Unblock, is given to HandleUsb when it carries
 * a USB request block, and is completed with the status stored for its major in statusFor_, or
 * success. mutex_ guards the recorded state so tests can read it while a request is parked.
 */
#include "sim_usb_device.h"

#include <algorithm>
#include <chrono>

namespace simusb {

// Bytes 2 to 4 (total length and interface count) stay zero until Finish fills them.
ConfigBuilder::ConfigBuilder(uint8_t configurationValue)
    // bmAttributes 0xC0: self-powered, bMaxPower 0xFA: 500 mA.
    : bytes_{9, k::kUsbDescriptorConfiguration, 0, 0, 0, configurationValue, 0, 0xC0, 0xFA} {}

ConfigBuilder &ConfigBuilder::Interface(uint8_t number, uint8_t alternate, uint8_t endpoints, uint8_t cls,
                                        uint8_t subclass, uint8_t protocol) {
  bytes_.insert(bytes_.end(), {9, k::kUsbDescriptorInterface, number, alternate, endpoints, cls, subclass, protocol, 0});
  // Only distinct interface numbers are kept, so alternate settings of one interface count once in
  // bNumInterfaces.
  if (std::find(interfaceNumbers_.begin(), interfaceNumbers_.end(), number) == interfaceNumbers_.end())
    interfaceNumbers_.push_back(number);
  return *this;
}

ConfigBuilder &ConfigBuilder::Endpoint(uint8_t address, uint8_t attributes, uint16_t maxPacket, uint8_t interval,
                                       bool audioForm) {
  // The offset is taken before inserting, so it is the descriptor's first byte. Raw descriptors
  // record none.
  endpoints_.push_back(bytes_.size());
  // The audio form is 9 bytes, the standard form 7. wMaxPacketSize is little-endian.
  bytes_.insert(bytes_.end(), {static_cast<uint8_t>(audioForm ? 9 : 7), k::kUsbDescriptorEndpoint, address,
                               attributes, static_cast<uint8_t>(maxPacket & 0xFF),
                               static_cast<uint8_t>(maxPacket >> 8), interval});
  if (audioForm)
    bytes_.insert(bytes_.end(), {0, 0});  // bRefresh, bSynchAddress
  return *this;
}

ConfigBuilder &ConfigBuilder::Raw(std::vector<uint8_t> descriptor) {
  bytes_.insert(bytes_.end(), descriptor.begin(), descriptor.end());
  return *this;
}

// Works on a copy, so the builder and its offsets stay usable. A 0x0123-byte result gets 0x23,
// 0x01 in bytes 2 and 3.
std::vector<uint8_t> ConfigBuilder::Finish() const {
  std::vector<uint8_t> out = bytes_;
  out[2] = static_cast<uint8_t>(out.size() & 0xFF);
  out[3] = static_cast<uint8_t>(out.size() >> 8);
  out[4] = static_cast<uint8_t>(interfaceNumbers_.size());
  return out;
}

// An 18-byte device descriptor with the vendor and product IDs little-endian in bytes 8 to 11.
std::vector<uint8_t> DeviceDescriptor(uint16_t vendor, uint16_t product) {
  return {18,   k::kUsbDescriptorDevice, 0x00, 0x02, 0, 0, 0, 64, static_cast<uint8_t>(vendor & 0xFF),
          static_cast<uint8_t>(vendor >> 8), static_cast<uint8_t>(product & 0xFF), static_cast<uint8_t>(product >> 8),
          0x00, 0x01, 1, 2, 0, 1};
}

DualSenseLike MakeDualSenseLike() {
  ConfigBuilder config;
  config.Interface(0, 0, 0, 0x01, 0x01)  // audio control
      .Raw({0x0A, 0x24, 0x01, 0x00, 0x01, 0x49, 0x00, 0x02, 0x01, 0x02})
      .Raw({0x0C, 0x24, 0x02, 0x01, 0x01, 0x01, 0x06, 0x04, 0x33, 0x00, 0x00, 0x00})
      // speaker out: streaming interface with an idle and an active setting
      .Interface(1, 0, 0, 0x01, 0x02)
      .Interface(1, 1, 1, 0x01, 0x02)
      .Raw({0x07, 0x24, 0x01, 0x01, 0x01, 0x01, 0x00})
      .Raw({0x0B, 0x24, 0x02, 0x01, 0x04, 0x02, 0x10, 0x01, 0x80, 0xBB, 0x00})
      .Endpoint(0x01, 0x09, 0x0188, 0x01, true)
      .Raw({0x07, 0x25, 0x01, 0x00, 0x00, 0x00, 0x00})
      // microphone in
      .Interface(2, 0, 0, 0x01, 0x02)
      .Interface(2, 1, 1, 0x01, 0x02)
      .Raw({0x07, 0x24, 0x01, 0x06, 0x01, 0x01, 0x00})
      .Raw({0x0B, 0x24, 0x02, 0x01, 0x02, 0x02, 0x10, 0x01, 0x80, 0xBB, 0x00})
      .Endpoint(0x82, 0x05, 0x00C4, 0x01, true)
      .Raw({0x07, 0x25, 0x01, 0x00, 0x00, 0x00, 0x00})
      // the controller's HID interface: reports in, output reports out
      .Interface(3, 0, 2, 0x03)
      .Raw({0x09, 0x21, 0x11, 0x01, 0x00, 0x01, 0x22, 0x11, 0x01})
      .Endpoint(0x84, 0x03, 64, 6)
      .Endpoint(0x03, 0x03, 64, 6);
  DualSenseLike out;
  out.bytes = config.Finish();
  const auto &at = config.EndpointOffsets();
  // Offsets follow the order of the Endpoint calls: both isochronous endpoints, then HID in and
  // HID out.
  out.isochronous = {at[0], at[1]};
  out.hidIn = at[2];
  out.hidOut = at[3];
  return out;
}

SimUsbDevice::SimUsbDevice(std::vector<uint8_t> device, std::vector<uint8_t> configuration, uint32_t flags,
                           uint32_t characteristics)
    : device_(std::move(device)), configuration_(std::move(configuration)) {
  // The instance pointer is stored in the physical device's extension so the static Dispatch can
  // reach Handle.
  for (auto &routine : bus_.dispatch) routine = Dispatch;
  physical_ = k::CreatePhysicalDevice(&bus_, flags, characteristics, driverKey_);
  *static_cast<SimUsbDevice **>(physical_->extension) = this;
}

SimUsbDevice::~SimUsbDevice() = default;

void SimUsbDevice::BlockNext(uint8_t major) {
  std::lock_guard<std::mutex> lock(mutex_);
  blockMajor_ = major;
}

bool SimUsbDevice::WaitUntilBlocked() {
  std::unique_lock<std::mutex> lock(mutex_);
  // Returns false if no request blocked within 30 seconds.
  return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return blocked_; });
}

void SimUsbDevice::Unblock() {
  std::lock_guard<std::mutex> lock(mutex_);
  // -1 matches no major function.
  blockMajor_ = -1;
  blocked_ = false;
  changed_.notify_all();
}

std::vector<Seen> SimUsbDevice::SeenRequests() {
  std::lock_guard<std::mutex> lock(mutex_);
  return seen_;
}

bool SimUsbDevice::Configured() {
  std::lock_guard<std::mutex> lock(mutex_);
  return configured_;
}

std::vector<uint8_t> SimUsbDevice::SelectedConfiguration() {
  std::lock_guard<std::mutex> lock(mutex_);
  return selected_;
}

std::vector<EndpointSetting> SimUsbDevice::Endpoints() {
  std::lock_guard<std::mutex> lock(mutex_);
  return endpoints_;
}

k::Status SimUsbDevice::Dispatch(k::Device *device, k::Request *request) {
  return (*static_cast<SimUsbDevice **>(device->extension))->Handle(request);
}

k::Status SimUsbDevice::Handle(k::Request *request) {
  k::UsbRequestBlock *urb = nullptr;
  if (request->major == k::kMajorInternalDeviceControl && request->controlCode == k::kControlSubmitUsbRequest)
    urb = static_cast<k::UsbRequestBlock *>(request->argument);
  {
    std::unique_lock<std::mutex> lock(mutex_);
    // Recorded before any blocking, so a parked request is already visible, together with how many
    // requests were inside ahead of it.
    seen_.push_back(Seen{request->major, request->minor, request->controlCode,
                         urb ? urb->function : uint16_t{0xFFFF}, request, inside_});
    ++inside_;
    // blockMajor_ is cleared first, so only one request parks per BlockNext.
    if (blockMajor_ == request->major) {
      blockMajor_ = -1;
      blocked_ = true;
      changed_.notify_all();
      // Waiting releases mutex_, so other requests can still be recorded and pass through while
      // this one is parked.
      changed_.wait(lock, [&] { return !blocked_; });
    }
  }
  // Called outside the lock because HandleUsb takes mutex_ itself for a select, and std::mutex is
  // not recursive.
  if (urb)
    HandleUsb(urb);
  k::Status status = k::kStatusSuccess;
  if (auto found = statusFor_.find(request->major); found != statusFor_.end())
    status = found->second;
  request->status = status;
  k::CompleteRequest(request, 0);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // inside_ drops only after completion, so a request counts as inside until it is fully done.
    --inside_;
  }
  return status;
}

void SimUsbDevice::HandleUsb(k::UsbRequestBlock *urb) {
  if (urb->function == k::kUsbGetDescriptorFromDevice) {
    const std::vector<uint8_t> *source = nullptr;
    if (urb->descriptorType == k::kUsbDescriptorDevice)
      source = &device_;
    else if (urb->descriptorType == k::kUsbDescriptorConfiguration && urb->descriptorIndex == 0)
      source = &configuration_;
    if (!source) {
      urb->usbStatus = k::kStatusUnsuccessful;
      urb->transferLength = 0;
      return;
    }
    // A device sends at most wLength bytes, however long the descriptor is.
    const uint32_t count = std::min<uint32_t>(urb->transferLength, static_cast<uint32_t>(source->size()));
    std::copy_n(source->begin(), count, urb->transferBuffer);
    urb->transferLength = count;
    urb->usbStatus = k::kStatusSuccess;
    return;
  }
  if (urb->function == k::kUsbSelectConfiguration) {
    std::lock_guard<std::mutex> lock(mutex_);
    endpoints_.clear();
    // A null configuration deconfigures the device and clears the selection.
    if (!urb->configuration) {
      configured_ = false;
      selected_.clear();
      return;
    }
    configured_ = true;
    selected_.assign(urb->configuration, urb->configuration + urb->configurationBytes);
    // The bus driver takes each endpoint's polling interval from the descriptor it is handed.
    size_t at = 0;
    // The walk stops unless there is room for bLength and bDescriptorType, bLength is at least 2
    // so each step advances, and the whole descriptor fits. An endpoint counts only if it reaches
    // byte 6, its interval.
    while (at + 2 <= selected_.size() && selected_[at] >= 2 && at + selected_[at] <= selected_.size()) {
      if (selected_[at + 1] == k::kUsbDescriptorEndpoint && selected_[at] >= 7)
        endpoints_.push_back(EndpointSetting{selected_[at + 2], selected_[at + 3], selected_[at + 6]});
      at += selected_[at];
    }
  }
}

}  // namespace simusb
