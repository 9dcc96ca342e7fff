/*
 * Implements the declared driver, device, request, remove-lock, pool, registry and USB descriptor
 * services in ordinary process memory. Devices are heap objects listed in their creating driver's
 * devices vector and linked into stacks through attachedTo and attachedAbove; a device must be
 * unlinked before it is deleted, which the driver's destructor does for any still left. A request
 * reaches a driver's dispatch table only through CallDriver, which requires the location to have
 * been passed on, and completing it counts the completion and calls onComplete. Three atomic
 * counters, set by the FailNext and ThrowInNext calls, make the next device creations, allocations
 * or value queries fail.
 */
#include "platform/kernel_usb/kernel_usb.h"

#include <algorithm>
#include <cassert>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

namespace orvane::platform::kernel {

namespace {

// Counts of upcoming calls still to fail; TakeFault lowers each by one per failure.
std::atomic<int> g_failAllocations{0};
std::atomic<int> g_failDeviceCreations{0};
std::atomic<int> g_throwInValueQueries{0};

// Takes one from a pending-failure counter; true when this call is to fail.
bool TakeFault(std::atomic<int> &counter) {
  // On failure, compare_exchange_weak reloads pending, so two threads never take the same failure
  // and the counter never goes below zero; a spurious failure just loops.
  int pending = counter.load();
  while (pending > 0) {
    if (counter.compare_exchange_weak(pending, pending - 1))
      return true;
  }
  return false;
}

// memcpy writes the value in host byte order and does not need `at` to be aligned.
void StoreU32(uint8_t *at, uint32_t value) { std::memcpy(at, &value, sizeof value); }

}  // namespace

void RegistryKey::SetDword(std::string_view name, uint32_t value) {
  std::vector<uint8_t> data(4);
  StoreU32(data.data(), value);
  Set(name, RegistryType::Dword, std::move(data));
}

void RegistryKey::Set(std::string_view name, RegistryType type, std::vector<uint8_t> data) {
  // Setting a name that already exists replaces both its type and its data.
  values[std::string(name)] = RegistryValue{type, std::move(data)};
}

Driver::~Driver() {
  // Whatever is left goes with the driver, taken out of its stack first.
  while (!devices.empty()) {
    // Takes the last device each time; DeleteDevice removes it from the list, so the loop ends.
    Device *device = devices.back();
    // Cuts the link to the device below and the link to the one above, as DeleteDevice's assertion
    // requires.
    if (device->attachedTo)
      DetachDevice(device->attachedTo);
    if (device->attachedAbove)
      DetachDevice(device);
    DeleteDevice(device);
  }
}

Status CreateDevice(Driver *driver, size_t extensionBytes, uint32_t type, uint32_t characteristics,
                    bool exclusive, Device **out) {
  (void)exclusive;
  *out = nullptr;
  // An injected failure returns before anything is allocated, leaving *out null.
  if (TakeFault(g_failDeviceCreations))
    return kStatusInsufficientResources;
  auto *device = new Device;
  device->driver = driver;
  device->type = type;
  device->characteristics = characteristics;
  device->flags = kDeviceFlagInitializing;
  if (extensionBytes > 0) {
    // Aligned operator new lets the extension hold any type; DeleteDevice frees it with the same
    // alignment.
    device->extension = ::operator new(extensionBytes, std::align_val_t{alignof(std::max_align_t)});
    std::memset(device->extension, 0, extensionBytes);
    device->extensionBytes = extensionBytes;
  }
  driver->devices.push_back(device);
  *out = device;
  return kStatusSuccess;
}

void DeleteDevice(Device *device) {
  // A device still part of a stack would leave dangling links behind.
  assert(device->attachedTo == nullptr && device->attachedAbove == nullptr);
  auto &list = device->driver->devices;
  // Erase-remove drops the pointer, so the driver's destructor never deletes this device again.
  list.erase(std::remove(list.begin(), list.end(), device), list.end());
  if (device->extension)
    ::operator delete(device->extension, std::align_val_t{alignof(std::max_align_t)});
  delete device;
}

Device *StackTop(Device *device) {
  while (device->attachedAbove) device = device->attachedAbove;
  return device;
}

Device *AttachToStack(Device *source, Device *target) {
  // Only the bottom device's acceptsAttach decides. The new device goes on the current top, not on
  // target: with F already on P, attaching G to P links G above F and returns F.
  Device *bottom = target;
  while (bottom->attachedTo) bottom = bottom->attachedTo;
  if (!bottom->acceptsAttach)
    return nullptr;
  Device *top = StackTop(target);
  top->attachedAbove = source;
  source->attachedTo = top;
  return top;
}

void DetachDevice(Device *lower) {
  // Cuts only the link between lower and the device directly above; devices higher up stay on that
  // one.
  Device *above = lower->attachedAbove;
  if (!above)
    return;
  lower->attachedAbove = nullptr;
  above->attachedTo = nullptr;
}

Device *CreatePhysicalDevice(Driver *busDriver, uint32_t flags, uint32_t characteristics,
                             std::shared_ptr<RegistryKey> driverKey) {
  Device *device = nullptr;
  CreateDevice(busDriver, sizeof(void *), kDeviceTypeUnknown, characteristics, false, &device);
  // Replaces the initializing flag set by CreateDevice with exactly the caller's flags.
  device->flags = flags;
  device->driverKey = std::move(driverKey);
  return device;
}

// Allows the next CallDriver to pass the request down with the same parameters.
void SkipCurrentLocation(Request *request) { request->locationPassedOn = true; }

Status CallDriver(Device *device, Request *request) {
  // A driver that calls down without setting up the lower location hands the lower driver
  // parameters it never meant for it; the stand-in refuses that outright.
  if (!request->locationPassedOn) {
    // Without that mark the request is completed here as invalid, which still runs onComplete.
    request->status = kStatusInvalidDeviceRequest;
    request->information = 0;
    CompleteRequest(request, 0);
    return kStatusInvalidDeviceRequest;
  }
  // The mark is used up, so a driver passing the request further down must set it again.
  request->locationPassedOn = false;
  // The routine comes from the dispatch table of the driver that created the device, indexed by
  // major function.
  DispatchRoutine routine = device->driver->dispatch[request->major];
  if (!routine) {
    request->status = kStatusInvalidDeviceRequest;
    request->information = 0;
    CompleteRequest(request, 0);
    return kStatusInvalidDeviceRequest;
  }
  return routine(device, request);
}

Status SendRequest(Device *top, Request *request) {
  // A sender outside any stack has no location to set up, so the mark is set for it.
  request->locationPassedOn = true;
  return CallDriver(top, request);
}

void CompleteRequest(Request *request, int priorityBoost) {
  (void)priorityBoost;
  // Every completion is counted, so a test can see a request completed twice; priorityBoost has no
  // effect.
  ++request->completions;
  if (request->onComplete)
    request->onComplete(*request);
}

void StartNextPowerRequest(Request *request) { ++request->powerStartNext; }

Status CallPowerDriver(Device *device, Request *request) { return CallDriver(device, request); }

// The count starts at one for the device itself; ReleaseAndWait takes that away along with the
// caller's own hold, so it returns once the count reaches zero.
void RemoveLock::Initialize(uint32_t, uint32_t, uint32_t) {
  count_.store(1);
  removed_.store(false);
}

Status RemoveLock::Acquire(const void *) {
  // The count is raised before removed_ is read: a holder getting in just before removal is waited
  // for, while one that sees removed_ undoes its raise and gets kStatusDeletePending.
  count_.fetch_add(1);
  if (removed_.load()) {
    Release(nullptr);
    return kStatusDeletePending;
  }
  return kStatusSuccess;
}

void RemoveLock::Release(const void *) {
  // fetch_sub returns the old value; 1 means this call brought the count to zero, so waiters are
  // woken.
  if (count_.fetch_sub(1) == 1)
    count_.notify_all();
}

void RemoveLock::ReleaseAndWait(const void *tag) {
  // Set first so that every Acquire from now on backs out.
  removed_.store(true);
  // Two releases: the caller's own hold and the device's initial one from Initialize.
  Release(tag);
  Release(tag);
  int32_t now = count_.load();
  // wait returns once the value differs from `now` or spuriously, so the count is reloaded and
  // checked again.
  while (now != 0) {
    count_.wait(now);
    now = count_.load();
  }
}

void *AllocatePool(PoolKind, size_t bytes, uint32_t) {
  if (TakeFault(g_failAllocations))
    return nullptr;
  // A zero-byte request still gets a non-null block.
  return std::malloc(bytes == 0 ? 1 : bytes);
}

void FreePool(void *memory, uint32_t) { std::free(memory); }

Status OpenDeviceRegistryKey(Device *physicalDevice, DeviceKeyKind kind, uint32_t, KeyHandle *out) {
  *out = nullptr;
  // Only the driver key is kept by the stand-in; a device without one cannot open it.
  if (kind != DeviceKeyKind::Driver || !physicalDevice->driverKey)
    return kStatusObjectNameNotFound;
  *out = physicalDevice->driverKey.get();
  return kStatusSuccess;
}

// The handle is the key owned by the physical device's shared_ptr, so there is nothing to close.
void CloseKey(KeyHandle) {}

Status QueryValueFull(KeyHandle key, std::string_view name, void *buffer, uint32_t length,
                      uint32_t *resultLength) {
  *resultLength = 0;
  // An injected fault leaves by an exception with resultLength already zero.
  if (TakeFault(g_throwInValueQueries))
    throw std::runtime_error("value query faulted");
  auto found = key->values.find(name);
  if (found == key->values.end())
    return kStatusObjectNameNotFound;
  const RegistryValue &value = found->second;
  // The data starts after the 16-byte header and the name, rounded up to four: a 5-byte name gives
  // 21, which rounds to 24.
  const size_t dataOffset = (sizeof(ValueFullRecord) + name.size() + 3) & ~size_t{3};
  const size_t needed = dataOffset + value.data.size();
  *resultLength = static_cast<uint32_t>(needed);
  if (length < sizeof(ValueFullRecord))
    return kStatusBufferTooSmall;
  auto *out = static_cast<uint8_t *>(buffer);
  ValueFullRecord header{static_cast<uint32_t>(value.type), static_cast<uint32_t>(dataOffset),
                         static_cast<uint32_t>(value.data.size()), static_cast<uint32_t>(name.size())};
  // The header is written even when the rest does not fit, so the caller can read the lengths.
  std::memcpy(out, &header, sizeof header);
  if (length < needed)
    return kStatusBufferOverflow;
  // The name is not null-terminated, and the padding bytes before dataOffset are left as they
  // were.
  std::memcpy(out + sizeof header, name.data(), name.size());
  std::memcpy(out + dataOffset, value.data.data(), value.data.size());
  return kStatusSuccess;
}

// Each call replaces any count still pending rather than adding to it.
void FailNextAllocations(int count) { g_failAllocations.store(count); }
void FailNextDeviceCreations(int count) { g_failDeviceCreations.store(count); }
void ThrowInNextValueQueries(int count) { g_throwInValueQueries.store(count); }

uint8_t *FindUsbDescriptor(uint8_t *buffer, size_t totalBytes, uint8_t *start, uint8_t type) {
  size_t at = 0;
  // `at` only grows by a bLength that fit in the remainder, so it never passes totalBytes and the
  // subtraction never wraps.
  while (totalBytes - at >= 2) {
    const uint8_t bLength = buffer[at];
    // A bLength below 2 would stop the walk advancing, and one past the end would read outside the
    // buffer; either ends the search.
    if (bLength < 2 || bLength > totalBytes - at)
      return nullptr;
    // Descriptors before start are walked only to find boundaries: starting at an interface
    // descriptor finds the endpoints after it.
    if (buffer + at >= start && buffer[at + 1] == type)
      return buffer + at;
    at += bLength;
  }
  return nullptr;
}

}  // namespace orvane::platform::kernel
