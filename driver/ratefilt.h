// ratefilt: a lower filter between a USB device's function driver and the bus driver. It passes
// every request down unchanged, except that when the driver above selects a configuration it
// rewrites the bInterval of every interrupt endpoint of that configuration with the interval
// configured for the device, so that the bus driver polls the endpoints at that rate.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/kernel_usb/kernel_usb.h"

namespace ratefilt {

namespace kernel = orvane::platform::kernel;

// The device extension of every filter device (zero-filled at creation).
struct FILTER_EXTENSION {
  kernel::Device *LowerDevice;      // the device we attached to; requests go there
  kernel::RemoveLock RemoveLock;    // held around every request passed down
  uint32_t Interval;                // the configured bInterval; 0 leaves descriptors unchanged
};

kernel::Status DriverEntry(kernel::Driver *driver, std::string_view registryPath);
void FilterUnload(kernel::Driver *driver);
kernel::Status FilterAddDevice(kernel::Driver *driver, kernel::Device *physicalDevice);

kernel::Status DispatchPassThrough(kernel::Device *device, kernel::Request *request);
kernel::Status DispatchInternalIoctl(kernel::Device *device, kernel::Request *request);
kernel::Status DispatchPower(kernel::Device *device, kernel::Request *request);
kernel::Status DispatchPnp(kernel::Device *device, kernel::Request *request);

// Reads a value of exactly `size` bytes into `out`; a value of any other size counts as missing.
kernel::Status ReadRegistryValue(kernel::KeyHandle key, std::string_view name, void *out, uint32_t size);

void DeleteFilterDevice(kernel::Device *filterDevice);

// The rewrite itself, over a configuration descriptor of `bytes` bytes.
void RewriteInterruptIntervals(uint8_t *configuration, size_t bytes, uint32_t interval);

}  // namespace ratefilt
