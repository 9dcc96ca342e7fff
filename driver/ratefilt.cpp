/*
 * Implements the filter. DriverEntry routes every major function to a pass-through, except
 * internal device control, power and plug-and-play. FilterAddDevice creates and attaches the
 * filter device and reads the interval from the device's driver registry key. An internal
 * device-control request that selects a USB configuration has its interrupt endpoints' intervals
 * rewritten before it goes down. Every dispatch routine holds the remove lock while its request
 * travels down. A remove request waits for all other requests before the filter detaches and
 * deletes its device.
 */
#include "driver/ratefilt.h"

#include <cstring>
#include <new>
#include <type_traits>

#include "driver/ratefilt_registry.h"

namespace ratefilt {

namespace {

// These flags are copied from the lower device, so the filter shows the driver above the same
// buffering and power-paging behaviour as the device below.
constexpr uint32_t kTakenOverFlags =
    kernel::kDeviceFlagBufferedIo | kernel::kDeviceFlagDirectIo | kernel::kDeviceFlagPowerPagable;
constexpr uint32_t kPoolTag = 0x746c6652;  // "Rflt"

// Offsets in the USB descriptors the rewrite reads and writes.
constexpr size_t kConfigurationTotalLength = 2;  // wTotalLength, little-endian
// Offsets of bmAttributes and bInterval in an endpoint descriptor, and the size an endpoint
// descriptor needs before those bytes are touched.
constexpr size_t kEndpointAttributes = 3;
constexpr size_t kEndpointInterval = 6;
constexpr size_t kEndpointDescriptorBytes = 7;

// The extension lives in the device's storage and is never destroyed, only freed with it.
static_assert(std::is_trivially_destructible_v<FILTER_EXTENSION>);

FILTER_EXTENSION *ExtensionOf(kernel::Device *device) {
  return static_cast<FILTER_EXTENSION *>(device->extension);
}

// Ends a request here without passing it down, reporting zero bytes transferred.
kernel::Status CompleteWith(kernel::Request *request, kernel::Status status) {
  request->status = status;
  request->information = 0;
  kernel::CompleteRequest(request, 0);
  return status;
}

// Skipping the location hands this request's parameters to the lower driver unchanged. The remove
// lock taken by the dispatch routine is released only after CallDriver returns.
kernel::Status PassDown(FILTER_EXTENSION *extension, kernel::Request *request) {
  kernel::SkipCurrentLocation(request);
  kernel::Status status = kernel::CallDriver(extension->LowerDevice, request);
  extension->RemoveLock.Release(request);
  return status;
}

// Only a select-configuration URB that carries a descriptor is changed; every other request goes
// down as it came.
void ApplyInterval(FILTER_EXTENSION *extension, kernel::Request *request) {
  if (request->controlCode != kernel::kControlSubmitUsbRequest || !request->argument)
    return;
  auto *urb = static_cast<kernel::UsbRequestBlock *>(request->argument);
  if (urb->function != kernel::kUsbSelectConfiguration || !urb->configuration)
    return;
  RewriteInterruptIntervals(urb->configuration, urb->configurationBytes, extension->Interval);
}

}  // namespace

kernel::Status DriverEntry(kernel::Driver *driver, std::string_view) {
  driver->unload = FilterUnload;
  driver->addDevice = FilterAddDevice;
  // Every slot is filled first so no major function is left without a routine, then three are
  // overridden.
  for (auto &routine : driver->dispatch) routine = DispatchPassThrough;
  driver->dispatch[kernel::kMajorInternalDeviceControl] = DispatchInternalIoctl;
  driver->dispatch[kernel::kMajorPower] = DispatchPower;
  driver->dispatch[kernel::kMajorPnp] = DispatchPnp;
  return kernel::kStatusSuccess;
}

// Every filter device is deleted with its device's remove request, so nothing is left to undo.
void FilterUnload(kernel::Driver *) {}

kernel::Status FilterAddDevice(kernel::Driver *driver, kernel::Device *physicalDevice) {
  kernel::Device *filter = nullptr;
  kernel::Status status = kernel::CreateDevice(driver, sizeof(FILTER_EXTENSION), kernel::kDeviceTypeUnknown,
                                               0, false, &filter);
  if (!kernel::IsSuccess(status))
    return status;
  // Placement into zeroed storage starts Interval at 0, so the filter rewrites nothing until a
  // value is read.
  auto *extension = new (filter->extension) FILTER_EXTENSION{};

  kernel::KeyHandle key = nullptr;
  try {
    extension->RemoveLock.Initialize(0, 0, 0);

    extension->LowerDevice = kernel::AttachToStack(filter, physicalDevice);
    if (!extension->LowerDevice) {
      status = kernel::kStatusDeviceRemoved;
    } else {
      filter->characteristics = extension->LowerDevice->characteristics;
      filter->flags |= extension->LowerDevice->flags & kTakenOverFlags;

      // The driver key itself must open: if it cannot, that status is returned and the device is
      // deleted. Only the value inside the key is optional.
      status = kernel::OpenDeviceRegistryKey(physicalDevice, kernel::DeviceKeyKind::Driver, kernel::kKeyRead, &key);
      if (kernel::IsSuccess(status)) {
        uint32_t interval = 0;
        // The interval is optional: without a readable 4-byte value the filter changes nothing.
        if (kernel::IsSuccess(ReadRegistryValue(key, kIntervalValueName, &interval, sizeof interval)))
          extension->Interval = interval;
        kernel::CloseKey(key);
        key = nullptr;
        // The initializing flag is cleared only after setup succeeded, so requests reach the
        // device only once it is attached and configured.
        filter->flags &= ~kernel::kDeviceFlagInitializing;
      }
    }
  } catch (...) {
    if (key)
      kernel::CloseKey(key);
    // A throw anywhere in setup turns into a failed add, which deletes the device.
    status = kernel::kStatusUnsuccessful;
  }

  if (!kernel::IsSuccess(status))
    DeleteFilterDevice(filter);
  return status;
}

kernel::Status ReadRegistryValue(kernel::KeyHandle key, std::string_view name, void *out, uint32_t size) {
  // Room for the record's header, the name with its terminator and the data.
  const uint32_t nameMaxBytes = static_cast<uint32_t>(name.size() + 1);
  // For a 4-byte value with an 8-character name, this allocates 4 + 9 + 24 = 37 bytes.
  const uint32_t length = size + nameMaxBytes + 24;
  auto *record = static_cast<uint8_t *>(kernel::AllocatePool(kernel::PoolKind::Paged, length, kPoolTag));
  if (!record)
    return kernel::kStatusNoMemory;

  uint32_t resultLength = 0;
  kernel::Status status = kernel::kStatusUnsuccessful;
  try {
    status = kernel::QueryValueFull(key, name, record, length, &resultLength);
    if (kernel::IsSuccess(status)) {
      kernel::ValueFullRecord header;
      // Copying the header out avoids assuming anything about the buffer's alignment.
      std::memcpy(&header, record, sizeof header);
      // The registry type is not looked at: any value of exactly the wanted size is taken.
      if (header.dataLength == size && header.dataOffset <= length && length - header.dataOffset >= size)
        std::memcpy(out, record + header.dataOffset, size);
      else
        status = kernel::kStatusObjectNameNotFound;
    }
  } catch (...) {
    // The record is freed on the exception path as well before rethrowing; FilterAddDevice catches
    // it.
    kernel::FreePool(record, kPoolTag);
    throw;
  }
  kernel::FreePool(record, kPoolTag);
  return status;
}

void RewriteInterruptIntervals(uint8_t *configuration, size_t bytes, uint32_t interval) {
  // An interval of 0 means no rewrite, and fewer than 4 bytes cannot hold wTotalLength.
  if (interval == 0 || bytes < kConfigurationTotalLength + 2)
    return;
  // For example, bytes 0x22 0x00 give 34: with 100 bytes supplied the walk covers 34 bytes, with
  // 20 it covers 20.
  const size_t totalLength = configuration[kConfigurationTotalLength] |
                             (size_t{configuration[kConfigurationTotalLength + 1]} << 8);
  // wTotalLength comes from the device; never walk past the bytes we were actually given.
  const size_t walk = totalLength < bytes ? totalLength : bytes;

  uint8_t *endpoint = kernel::FindUsbDescriptor(configuration, walk, configuration, kernel::kUsbDescriptorEndpoint);
  // A zero bLength would never move the search forward, so it ends the walk.
  while (endpoint && endpoint[0] != 0) {
    // Descriptors shorter than 7 bytes are left alone, and only interrupt endpoints change. Only
    // the low byte of the interval is written, so 260 becomes 4.
    if (endpoint[0] >= kEndpointDescriptorBytes &&
        (endpoint[kEndpointAttributes] & kernel::kUsbTransferTypeMask) == kernel::kUsbTransferInterrupt)
      endpoint[kEndpointInterval] = static_cast<uint8_t>(interval & 0xFF);
    // The search restarts just past the current descriptor.
    endpoint = kernel::FindUsbDescriptor(configuration, walk, endpoint + endpoint[0], kernel::kUsbDescriptorEndpoint);
  }
}

kernel::Status DispatchPassThrough(kernel::Device *device, kernel::Request *request) {
  FILTER_EXTENSION *extension = ExtensionOf(device);
  kernel::Status status = extension->RemoveLock.Acquire(request);
  if (!kernel::IsSuccess(status))
    return CompleteWith(request, status);
  return PassDown(extension, request);
}

kernel::Status DispatchInternalIoctl(kernel::Device *device, kernel::Request *request) {
  FILTER_EXTENSION *extension = ExtensionOf(device);
  kernel::Status status = extension->RemoveLock.Acquire(request);
  if (!kernel::IsSuccess(status))
    return CompleteWith(request, status);
  ApplyInterval(extension, request);
  return PassDown(extension, request);
}

kernel::Status DispatchPower(kernel::Device *device, kernel::Request *request) {
  FILTER_EXTENSION *extension = ExtensionOf(device);
  // The power manager waits for this before it sends the next power request, removed or not.
  kernel::StartNextPowerRequest(request);
  // The remove lock is taken after StartNextPowerRequest, so a refused request has still let the
  // next power request through.
  kernel::Status status = extension->RemoveLock.Acquire(request);
  if (!kernel::IsSuccess(status))
    return CompleteWith(request, status);
  kernel::SkipCurrentLocation(request);
  // Power requests go down through CallPowerDriver, not CallDriver.
  status = kernel::CallPowerDriver(extension->LowerDevice, request);
  extension->RemoveLock.Release(request);
  return status;
}

kernel::Status DispatchPnp(kernel::Device *device, kernel::Request *request) {
  FILTER_EXTENSION *extension = ExtensionOf(device);
  kernel::Status status = extension->RemoveLock.Acquire(request);
  if (!kernel::IsSuccess(status))
    return CompleteWith(request, status);
  // Every minor code except remove goes down unchanged under the remove lock.
  if (request->minor != kernel::kPnpRemoveDevice)
    return PassDown(extension, request);

  // Requests still on their way down use LowerDevice; let them return before it goes away.
  extension->RemoveLock.ReleaseAndWait(request);
  kernel::SkipCurrentLocation(request);
  // The remove goes down before the filter detaches, so the lower stack handles it first; the
  // remove lock is not released again after ReleaseAndWait.
  status = kernel::CallDriver(extension->LowerDevice, request);
  DeleteFilterDevice(device);
  return status;
}

// Detaches only when attached, because a failed add can reach here with LowerDevice still null.
void DeleteFilterDevice(kernel::Device *filterDevice) {
  FILTER_EXTENSION *extension = ExtensionOf(filterDevice);
  if (extension->LowerDevice)
    kernel::DetachDevice(extension->LowerDevice);
  kernel::DeleteDevice(filterDevice);
}

}  // namespace ratefilt
