// A narrow stand-in for the kernel services a USB lower filter driver is built on: driver and
// device objects stacked on a physical device, requests passed down a stack and completed back to
// whoever sent them, the remove lock, pool memory, the device's driver registry key and the walk
// over a USB configuration descriptor.
//
// It keeps the contract the filter relies on, not the kernel's layout: a request carries one set
// of parameters that every driver in the stack sees (the filter only ever passes its location
// on), and a USB request block carries the length of the buffer it points to so that a walk over
// a descriptor can be bounded by the bytes actually handed over. Tests drive it like the PnP
// manager would: create a physical device with its bus driver, call the filter's AddDevice, send
// requests to the top of the stack.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::platform::kernel {

// Status codes keep the kernel's numbering: negative (top bit set) is a failure.
using Status = uint32_t;
inline constexpr Status kStatusSuccess = 0x00000000;
inline constexpr Status kStatusPending = 0x00000103;
inline constexpr Status kStatusBufferOverflow = 0x80000005;
inline constexpr Status kStatusUnsuccessful = 0xC0000001;
inline constexpr Status kStatusInvalidDeviceRequest = 0xC0000010;
inline constexpr Status kStatusNoMemory = 0xC0000017;
inline constexpr Status kStatusBufferTooSmall = 0xC0000023;
inline constexpr Status kStatusObjectNameNotFound = 0xC0000034;
inline constexpr Status kStatusDeletePending = 0xC0000056;
inline constexpr Status kStatusInsufficientResources = 0xC000009A;
inline constexpr Status kStatusDeviceRemoved = 0xC00002B6;

constexpr bool IsSuccess(Status status) { return (status & 0x80000000u) == 0; }

// Request major functions; a driver has one dispatch routine per major function.
inline constexpr uint8_t kMajorCreate = 0x00;
inline constexpr uint8_t kMajorClose = 0x02;
inline constexpr uint8_t kMajorRead = 0x03;
inline constexpr uint8_t kMajorWrite = 0x04;
inline constexpr uint8_t kMajorDeviceControl = 0x0E;
inline constexpr uint8_t kMajorInternalDeviceControl = 0x0F;
inline constexpr uint8_t kMajorPower = 0x16;
inline constexpr uint8_t kMajorSystemControl = 0x17;
inline constexpr uint8_t kMajorPnp = 0x1B;
inline constexpr size_t kMajorFunctionCount = 28;

// PnP minor functions.
inline constexpr uint8_t kPnpStartDevice = 0x00;
inline constexpr uint8_t kPnpQueryRemoveDevice = 0x01;
inline constexpr uint8_t kPnpRemoveDevice = 0x02;
inline constexpr uint8_t kPnpSurpriseRemoval = 0x17;

inline constexpr uint32_t kDeviceTypeUnknown = 0x22;

// Device flags; a filter takes over the I/O and paging flags of the device below it.
inline constexpr uint32_t kDeviceFlagBufferedIo = 0x0004;
inline constexpr uint32_t kDeviceFlagDirectIo = 0x0010;
inline constexpr uint32_t kDeviceFlagInitializing = 0x0080;
inline constexpr uint32_t kDeviceFlagPowerPagable = 0x2000;

struct Driver;
struct Device;
struct Request;

using DispatchRoutine = Status (*)(Device *device, Request *request);
using AddDeviceRoutine = Status (*)(Driver *driver, Device *physicalDevice);
using UnloadRoutine = void (*)(Driver *driver);

// Values of a registry key: name -> typed bytes. The type is kept for whoever looks, not checked.
enum class RegistryType : uint32_t { String = 1, Binary = 3, Dword = 4, MultiString = 7, Qword = 11 };

struct RegistryValue {
  RegistryType type = RegistryType::Binary;
  std::vector<uint8_t> data;
};

struct RegistryKey {
  std::map<std::string, RegistryValue, std::less<>> values;

  void SetDword(std::string_view name, uint32_t value);
  void Set(std::string_view name, RegistryType type, std::vector<uint8_t> data);
};

struct Driver {
  std::string name;
  UnloadRoutine unload = nullptr;
  AddDeviceRoutine addDevice = nullptr;
  std::array<DispatchRoutine, kMajorFunctionCount> dispatch{};
  std::vector<Device *> devices;  // created by this driver and not yet deleted

  Driver() = default;
  explicit Driver(std::string driverName) : name(std::move(driverName)) {}
  Driver(const Driver &) = delete;
  Driver &operator=(const Driver &) = delete;
  ~Driver();  // deletes the devices still left
};

struct Device {
  Driver *driver = nullptr;
  uint32_t type = 0;
  uint32_t characteristics = 0;
  uint32_t flags = 0;
  void *extension = nullptr;  // zero-filled at creation, suitably aligned for any type
  size_t extensionBytes = 0;
  Device *attachedTo = nullptr;     // the device this one sits on
  Device *attachedAbove = nullptr;  // the device sitting on this one
  // Physical devices only: the node's driver (software) key, null when it cannot be opened, and
  // whether the stack still takes new devices on top.
  std::shared_ptr<RegistryKey> driverKey;
  bool acceptsAttach = true;
};

// One request travelling down a stack. The sender fills the parameters and may set onComplete;
// whichever driver finishes the request sets status and information and completes it.
struct Request {
  uint8_t major = 0;
  uint8_t minor = 0;
  uint32_t controlCode = 0;  // device-control requests
  void *argument = nullptr;  // internal device control: the USB request block

  Status status = kStatusSuccess;
  uint64_t information = 0;
  std::function<void(Request &)> onComplete;

  // What the stand-in saw, for tests.
  int completions = 0;
  int powerStartNext = 0;
  bool locationPassedOn = false;  // the driver handing it down has set up the lower's location
};

// Devices.
Status CreateDevice(Driver *driver, size_t extensionBytes, uint32_t type, uint32_t characteristics,
                    bool exclusive, Device **out);
void DeleteDevice(Device *device);
// Puts `source` on top of the stack that `target` belongs to and returns the device it now sits
// on, or null when that stack takes no new devices.
Device *AttachToStack(Device *source, Device *target);
void DetachDevice(Device *lower);  // takes off whatever sits on `lower`
Device *StackTop(Device *device);

// Physical devices for tests: a device of `busDriver` with the given flags and driver key.
Device *CreatePhysicalDevice(Driver *busDriver, uint32_t flags, uint32_t characteristics,
                             std::shared_ptr<RegistryKey> driverKey);

// Requests.
void SkipCurrentLocation(Request *request);      // the lower driver sees the same parameters
Status CallDriver(Device *device, Request *request);
Status SendRequest(Device *top, Request *request);  // as a sender outside the stack does
void CompleteRequest(Request *request, int priorityBoost);
void StartNextPowerRequest(Request *request);
Status CallPowerDriver(Device *device, Request *request);

// The remove lock: requests hold it while they use the lower device; the remove request waits
// until every holder has let go. Zero-filled storage is a valid, uninitialised lock.
class RemoveLock {
 public:
  void Initialize(uint32_t tag, uint32_t maxLockedMinutes, uint32_t highWatermark);
  Status Acquire(const void *tag);
  void Release(const void *tag);
  void ReleaseAndWait(const void *tag);

 private:
  std::atomic<int32_t> count_;
  std::atomic<bool> removed_;
};

// Pool memory.
enum class PoolKind { Paged, NonPaged };
void *AllocatePool(PoolKind kind, size_t bytes, uint32_t tag);
void FreePool(void *memory, uint32_t tag);

// Registry.
enum class DeviceKeyKind { Driver, Device };
inline constexpr uint32_t kKeyRead = 0x20019;
using KeyHandle = RegistryKey *;

Status OpenDeviceRegistryKey(Device *physicalDevice, DeviceKeyKind kind, uint32_t access, KeyHandle *out);
void CloseKey(KeyHandle key);

// A value's full record: this header, then the name's bytes, then the data at dataOffset
// (4-byte aligned). When the buffer is too small for the whole record the query fails with
// kStatusBufferOverflow (header fits) or kStatusBufferTooSmall; resultLength tells the size needed.
struct ValueFullRecord {
  uint32_t type;
  uint32_t dataOffset;
  uint32_t dataLength;
  uint32_t nameLength;
};
Status QueryValueFull(KeyHandle key, std::string_view name, void *buffer, uint32_t length,
                      uint32_t *resultLength);

// Fault injection for tests: the next `count` calls fail.
void FailNextAllocations(int count);
void FailNextDeviceCreations(int count);
void ThrowInNextValueQueries(int count);  // the query leaves by an exception

// USB.
inline constexpr uint32_t kControlSubmitUsbRequest = 0x220003;
inline constexpr uint16_t kUsbSelectConfiguration = 0x0000;
inline constexpr uint16_t kUsbGetDescriptorFromDevice = 0x000B;

inline constexpr uint8_t kUsbDescriptorDevice = 1;
inline constexpr uint8_t kUsbDescriptorConfiguration = 2;
inline constexpr uint8_t kUsbDescriptorInterface = 4;
inline constexpr uint8_t kUsbDescriptorEndpoint = 5;

inline constexpr uint8_t kUsbTransferTypeMask = 0x03;
inline constexpr uint8_t kUsbTransferControl = 0x00;
inline constexpr uint8_t kUsbTransferIsochronous = 0x01;
inline constexpr uint8_t kUsbTransferBulk = 0x02;
inline constexpr uint8_t kUsbTransferInterrupt = 0x03;

struct UsbRequestBlock {
  uint16_t function = 0;
  Status usbStatus = kStatusSuccess;

  // Select configuration: the configuration descriptor as the driver above holds it (null to
  // deconfigure) and the number of bytes it holds.
  uint8_t *configuration = nullptr;
  size_t configurationBytes = 0;

  // Get descriptor: the wanted descriptor, the caller's buffer and, on the way down, the number
  // of bytes asked for (wLength); on the way back the number of bytes returned.
  uint8_t descriptorType = 0;
  uint8_t descriptorIndex = 0;
  uint8_t *transferBuffer = nullptr;
  uint32_t transferLength = 0;
};

// The first descriptor of `type` found while walking the descriptors in buffer[0, totalBytes)
// by their bLength, at or after `start`. The walk ends at a descriptor whose header or body does
// not fit in the bytes, or whose bLength is below 2. Null when none is found.
uint8_t *FindUsbDescriptor(uint8_t *buffer, size_t totalBytes, uint8_t *start, uint8_t type);

}  // namespace orvane::platform::kernel
