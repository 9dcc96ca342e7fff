// The filter stacked on a simulated USB device, driven the way the PnP manager and the function
// driver above it would: attach, read descriptors, select a configuration, pass other requests,
// power requests and finally the remove request.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include "driver/ratefilt.h"
#include "driver/ratefilt_registry.h"
#include "sim_usb_device.h"

namespace {

using namespace simusb;
using ratefilt::FILTER_EXTENSION;

constexpr uint16_t kSony = 0x054C;
constexpr uint16_t kDualSense = 0x0CE6;

// Builds a simulated physical device with a fixed device descriptor and the given configuration,
// and runs the filter's DriverEntry on a private k::Driver. The filter device itself is only
// created by Attach, so a test can first arrange registry values or inject faults.
struct FilterStack {
  explicit FilterStack(std::vector<uint8_t> configuration, uint32_t flags = 0, uint32_t characteristics = 0)
      : usb(DeviceDescriptor(kSony, kDualSense), std::move(configuration), flags, characteristics) {
    // DriverEntry runs here so that every test starts with the dispatch table filled in. EXPECT
    // records a failure without abandoning construction.
    EXPECT_EQ(ratefilt::DriverEntry(&driver, "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\ratefilt"),
              k::kStatusSuccess);
  }

  // Calls addDevice the way the PnP manager would. The filter is the first device the driver
  // created, or null when addDevice created none.
  k::Status Attach() {
    k::Status status = driver.addDevice(&driver, usb.Physical());
    filter = driver.devices.empty() ? nullptr : driver.devices.front();
    return status;
  }

  // Only valid after a successful Attach, since filter stays null otherwise.
  FILTER_EXTENSION *Extension() const { return static_cast<FILTER_EXTENSION *>(filter->extension); }
  // Requests start at the top of the physical device's stack. Before Attach they go straight to
  // the simulated device; after it they pass through the filter.
  k::Device *Top() const { return k::StackTop(usb.Physical()); }

  k::Status Send(k::Request &request) { return k::SendRequest(Top(), &request); }

  // The defaults are the only major and control code for which the simulated device reads the
  // argument as a USB request block. Pass-through cases override them to send a block by other
  // routes.
  k::Status SendUrb(k::UsbRequestBlock &urb, uint32_t controlCode = k::kControlSubmitUsbRequest,
                    uint8_t major = k::kMajorInternalDeviceControl) {
    k::Request request;
    request.major = major;
    request.controlCode = controlCode;
    request.argument = &urb;
    return Send(request);
  }

  // Selects the configuration in `bytes` (the caller's own buffer, rewritten in place).
  k::Status Select(std::vector<uint8_t> &bytes) {
    // The block points into the caller's vector, so any rewrite the filter makes is visible in
    // `bytes` afterwards.
    k::UsbRequestBlock urb;
    urb.function = k::kUsbSelectConfiguration;
    urb.configuration = bytes.data();
    urb.configurationBytes = bytes.size();
    return SendUrb(urb);
  }

  k::Driver driver{"ratefilt"};
  SimUsbDevice usb;
  k::Device *filter = nullptr;
};

// Each offset is the first byte of an endpoint descriptor, and byte 6 of one is bInterval. An
// endpoint at offset 60 gets byte 66 set. The input is taken by value, so the caller's copy is
// untouched.
std::vector<uint8_t> WithIntervals(std::vector<uint8_t> bytes, const std::vector<size_t> &endpoints, uint8_t value) {
  for (size_t at : endpoints) bytes[at + 6] = value;
  return bytes;
}

// Apart from the internal-control, power and PnP routines, every major function must land on
// DispatchPassThrough.
TEST(RatefiltEntry, RoutesEveryMajorFunction) {
  k::Driver driver;
  ASSERT_EQ(ratefilt::DriverEntry(&driver, ""), k::kStatusSuccess);
  EXPECT_EQ(driver.addDevice, &ratefilt::FilterAddDevice);
  EXPECT_EQ(driver.unload, &ratefilt::FilterUnload);
  for (size_t major = 0; major < k::kMajorFunctionCount; ++major) {
    k::DispatchRoutine expected = &ratefilt::DispatchPassThrough;
    if (major == k::kMajorInternalDeviceControl)
      expected = &ratefilt::DispatchInternalIoctl;
    else if (major == k::kMajorPower)
      expected = &ratefilt::DispatchPower;
    else if (major == k::kMajorPnp)
      expected = &ratefilt::DispatchPnp;
    EXPECT_EQ(driver.dispatch[major], expected) << "major " << major;
  }
}

// Only a value under kIntervalValueName that is a DWORD or exactly four bytes of binary is taken.
// Every other type, size or name leaves Interval at 0. 0x104 is stored whole here; narrowing to a
// byte happens only when descriptors are rewritten.
TEST(RatefiltAttach, ReadsTheIntervalFromTheDriverKey) {
  struct Case {
    const char *what;
    std::function<void(k::RegistryKey &)> store;
    uint32_t interval;
  };
  const Case cases[] = {
      {"no value", [](k::RegistryKey &) {}, 0},
      {"DWORD", [](k::RegistryKey &key) { key.SetDword(ratefilt::kIntervalValueName, 4); }, 4},
      {"DWORD above a byte, kept whole", [](k::RegistryKey &key) { key.SetDword(ratefilt::kIntervalValueName, 0x104); },
       0x104},
      {"4-byte binary", [](k::RegistryKey &key) { key.Set(ratefilt::kIntervalValueName, k::RegistryType::Binary, {3, 0, 0, 0}); },
       3},
      {"QWORD", [](k::RegistryKey &key) { key.Set(ratefilt::kIntervalValueName, k::RegistryType::Qword, {4, 0, 0, 0, 0, 0, 0, 0}); },
       0},
      {"2-byte binary", [](k::RegistryKey &key) { key.Set(ratefilt::kIntervalValueName, k::RegistryType::Binary, {4, 0}); },
       0},
      {"long binary", [](k::RegistryKey &key) { key.Set(ratefilt::kIntervalValueName, k::RegistryType::Binary, std::vector<uint8_t>(64, 4)); },
       0},
      {"text", [](k::RegistryKey &key) { key.Set(ratefilt::kIntervalValueName, k::RegistryType::String, {'4', 0}); }, 0},
      {"other name", [](k::RegistryKey &key) { key.SetDword("Interval", 4); }, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh stack per case, so one case's registry values never reach the next.
    FilterStack stack(MakeDualSenseLike().bytes);
    c.store(stack.usb.DriverKey());
    ASSERT_EQ(stack.Attach(), k::kStatusSuccess);
    ASSERT_NE(stack.filter, nullptr);
    EXPECT_EQ(stack.Extension()->Interval, c.interval);
  }
}

// The physical device's flags differ from the other filter's, so the expected flags show they are
// copied from the device directly below the filter, not from the bottom of the stack.
TEST(RatefiltAttach, SitsOnTopOfTheStackWithTheLowerDevicesIoFlags) {
  constexpr uint32_t kOtherFlag = 0x40000;
  FilterStack stack(MakeDualSenseLike().bytes,
                    k::kDeviceFlagBufferedIo | k::kDeviceFlagPowerPagable | kOtherFlag, 0x100);
  // Another lower filter already on the physical device: ours goes above it.
  k::Driver other("other filter");
  k::Device *otherFilter = nullptr;
  ASSERT_EQ(k::CreateDevice(&other, 0, k::kDeviceTypeUnknown, 0, false, &otherFilter), k::kStatusSuccess);
  otherFilter->flags = k::kDeviceFlagDirectIo;
  otherFilter->characteristics = 0x100;
  // AttachToStack returns the device it attached to; the physical device itself here, so the other
  // filter sits directly above it.
  ASSERT_EQ(k::AttachToStack(otherFilter, stack.usb.Physical()), stack.usb.Physical());

  ASSERT_EQ(stack.Attach(), k::kStatusSuccess);
  EXPECT_EQ(stack.Top(), stack.filter);
  EXPECT_EQ(stack.Extension()->LowerDevice, otherFilter);
  EXPECT_EQ(stack.filter->type, k::kDeviceTypeUnknown);
  EXPECT_EQ(stack.filter->characteristics, 0x100u);
  EXPECT_EQ(stack.filter->flags, k::kDeviceFlagDirectIo);  // taken from the device below, initialising cleared
  EXPECT_GE(stack.filter->extensionBytes, sizeof(FILTER_EXTENSION));
}

// Each case makes one step of addDevice fail. The expected status is passed back, no filter device
// is left in the driver and nothing remains attached above the physical device.
TEST(RatefiltAttach, FailuresLeaveTheStackAsItWas) {
  struct Case {
    const char *what;
    std::function<void(FilterStack &)> arrange;
    k::Status status;
  };
  const Case cases[] = {
      {"device not created", [](FilterStack &) { k::FailNextDeviceCreations(1); }, k::kStatusInsufficientResources},
      {"stack refuses", [](FilterStack &s) { s.usb.Physical()->acceptsAttach = false; }, k::kStatusDeviceRemoved},
      {"no driver key", [](FilterStack &s) { s.usb.DropDriverKey(); }, k::kStatusObjectNameNotFound},
      {"registry read faults",
       [](FilterStack &s) {
         s.usb.DriverKey().SetDword(ratefilt::kIntervalValueName, 4);
         // The value is stored so that a query is really made, and that query is the one that
         // throws.
         k::ThrowInNextValueQueries(1);
       },
       k::kStatusUnsuccessful},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    FilterStack stack(MakeDualSenseLike().bytes);
    c.arrange(stack);
    EXPECT_EQ(stack.driver.addDevice(&stack.driver, stack.usb.Physical()), c.status);
    EXPECT_TRUE(stack.driver.devices.empty());
    EXPECT_EQ(stack.usb.Physical()->attachedAbove, nullptr);
  }
}

// One failed allocation during attach is tolerated: the filter still attaches, with Interval left
// at 0.
TEST(RatefiltAttach, NoMemoryForTheRegistryReadStillAttaches) {
  FilterStack stack(MakeDualSenseLike().bytes);
  stack.usb.DriverKey().SetDword(ratefilt::kIntervalValueName, 4);
  k::FailNextAllocations(1);
  ASSERT_EQ(stack.Attach(), k::kStatusSuccess);
  EXPECT_EQ(stack.Extension()->Interval, 0u);

  uint32_t value = 0;
  // The second half shows the same fault makes ReadRegistryValue itself report kStatusNoMemory,
  // which attach therefore does not treat as fatal.
  k::FailNextAllocations(1);
  EXPECT_EQ(ratefilt::ReadRegistryValue(&stack.usb.DriverKey(), ratefilt::kIntervalValueName, &value, 4),
            k::kStatusNoMemory);
}

TEST(RatefiltSelect, RewritesTheDualSensesInterruptEndpoints) {
  struct Case {
    uint32_t configured;
    uint8_t written;  // 0: nothing changes
  };
  // Configured value to byte written. 0 stores no value and nothing changes. 6 equals the device's
  // own interval. 0x104 writes only its low byte, 4.
  const Case cases[] = {{0, 0}, {1, 1}, {4, 4}, {6, 6}, {0x104, 4}};
  const DualSenseLike ds = MakeDualSenseLike();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.configured);
    FilterStack stack(ds.bytes);
    if (c.configured)
      stack.usb.DriverKey().SetDword(ratefilt::kIntervalValueName, c.configured);
    ASSERT_EQ(stack.Attach(), k::kStatusSuccess);

    std::vector<uint8_t> caller = ds.bytes;
    ASSERT_EQ(stack.Select(caller), k::kStatusSuccess);
    const std::vector<uint8_t> expected =
        c.written ? WithIntervals(ds.bytes, {ds.hidIn, ds.hidOut}, c.written) : ds.bytes;
    EXPECT_EQ(stack.usb.SelectedConfiguration(), expected);
    EXPECT_EQ(caller, expected);  // rewritten in place, in the caller's own buffer

    // With nothing written, the HID endpoints keep the device's own interval of 6.
    const uint8_t hid = c.written ? c.written : 6;
    // Descriptor order: the two isochronous audio endpoints at interval 1, then HID in and out.
    const std::vector<std::pair<uint8_t, uint8_t>> polled = {{0x01, 1}, {0x82, 1}, {0x84, hid}, {0x03, hid}};
    const std::vector<EndpointSetting> endpoints = stack.usb.Endpoints();
    ASSERT_EQ(endpoints.size(), polled.size());
    for (size_t i = 0; i < polled.size(); ++i) {
      EXPECT_EQ(endpoints[i].address, polled[i].first);
      EXPECT_EQ(endpoints[i].interval, polled[i].second) << "endpoint " << int(polled[i].first);
    }
  }
}

// Configurations of other shapes; `rewritten` lists the endpoints whose interval becomes 4.
struct Layout {
  const char *what;
  std::vector<uint8_t> bytes;   // exactly what the driver above hands over
  std::vector<size_t> rewritten;
};

std::vector<Layout> OddLayouts() {
  std::vector<Layout> layouts;
  {
    ConfigBuilder b;
    // Interrupt endpoints (attributes 0x03) in two different interfaces are rewritten. The bulk
    // (0x02) and control (0x00) endpoints keep their intervals of 0 and 5.
    b.Interface(0, 0, 1, 0x03).Endpoint(0x81, 0x03, 64, 8);
    b.Interface(1, 0, 3, 0xFF).Endpoint(0x02, 0x03, 64, 8).Endpoint(0x83, 0x02, 512, 0).Endpoint(0x04, 0x00, 8, 5);
    const auto &at = b.EndpointOffsets();
    layouts.push_back({"in and out in two interfaces beside bulk and control", b.Finish(), {at[0], at[1]}});
  }
  {
    ConfigBuilder b;
    b.Interface(0, 0, 1, 0x03).Endpoint(0x81, 0x03, 8, 10);
    // Every alternate setting's interrupt endpoints are rewritten. The 9-byte isochronous endpoint
    // in interface 1 is not.
    b.Interface(0, 1, 2, 0x03).Endpoint(0x81, 0x03, 64, 10).Endpoint(0x01, 0x03, 64, 10);
    b.Interface(1, 0, 1, 0x01).Endpoint(0x82, 0x05, 196, 1, true);
    const auto &at = b.EndpointOffsets();
    layouts.push_back({"alternate settings", b.Finish(), {at[0], at[1], at[2]}});
  }
  const DualSenseLike ds = MakeDualSenseLike();
  {
    // Ends just before the last endpoint's interval byte at hidOut + 6, so only the first HID
    // endpoint can be reached.
    std::vector<uint8_t> cut(ds.bytes.begin(), ds.bytes.begin() + static_cast<long>(ds.hidOut + 6));
    layouts.push_back({"cut short inside the last endpoint", cut, {ds.hidIn}});
  }
  {
    // Ends three bytes into the first HID endpoint, so neither HID endpoint is complete.
    std::vector<uint8_t> cut(ds.bytes.begin(), ds.bytes.begin() + static_cast<long>(ds.hidIn + 3));
    layouts.push_back({"cut short inside the first interrupt endpoint", cut, {}});
  }
  {
    std::vector<uint8_t> shorter = ds.bytes;
    // wTotalLength now ends where the last endpoint starts, though the buffer keeps all its bytes.
    // Only the first HID endpoint lies inside the stated length.
    shorter[2] = static_cast<uint8_t>(ds.hidOut);
    shorter[3] = 0;
    layouts.push_back({"wTotalLength ends before the last endpoint", shorter, {ds.hidIn}});
  }
  {
    ConfigBuilder b;
    // A descriptor with bLength 0 cannot be stepped over. The endpoint after it keeps its
    // interval.
    b.Interface(0, 0, 2, 0x03).Endpoint(0x81, 0x03, 64, 8).Raw({0x00, 0x24, 0x01}).Endpoint(0x02, 0x03, 64, 8);
    layouts.push_back({"zero-length descriptor ends the walk", b.Finish(), {b.EndpointOffsets()[0]}});
  }
  {
    ConfigBuilder b;
    // A 4-byte endpoint descriptor has no byte 6. It is skipped by its own length and the
    // following endpoint is still rewritten. Raw records no offset, so index 0 is the full
    // endpoint.
    b.Interface(0, 0, 2, 0x03).Raw({0x04, k::kUsbDescriptorEndpoint, 0x85, 0x03}).Endpoint(0x86, 0x03, 8, 9);
    layouts.push_back({"endpoint descriptor too short for an interval", b.Finish(), {b.EndpointOffsets()[0]}});
  }
  {
    ConfigBuilder b;
    // Only the 9-byte configuration header.
    layouts.push_back({"configuration without interfaces", b.Finish(), {}});
  }
  // Shorter than a configuration header; selecting must still succeed with nothing written.
  layouts.push_back({"three bytes", {9, 2, 0x40}, {}});
  return layouts;
}

TEST(RatefiltSelect, WalksOnlyTheDescriptorsThatAreThere) {
  for (const Layout &layout : OddLayouts()) {
    SCOPED_TRACE(layout.what);
    FilterStack stack(layout.bytes);
    // Interval 4 for every layout, matching the value WithIntervals writes into the expected
    // bytes.
    stack.usb.DriverKey().SetDword(ratefilt::kIntervalValueName, 4);
    ASSERT_EQ(stack.Attach(), k::kStatusSuccess);
    // An exactly sized heap buffer, so that a step past its end is caught.
    std::vector<uint8_t> caller = layout.bytes;
    ASSERT_EQ(stack.Select(caller), k::kStatusSuccess);
    EXPECT_EQ(stack.usb.SelectedConfiguration(), WithIntervals(layout.bytes, layout.rewritten, 4));
  }
}

TEST(RatefiltSelect, DeconfigurationPassesUnchanged) {
  FilterStack stack(MakeDualSenseLike().bytes);
  stack.usb.DriverKey().SetDword(ratefilt::kIntervalValueName, 4);
  ASSERT_EQ(stack.Attach(), k::kStatusSuccess);
  std::vector<uint8_t> bytes = MakeDualSenseLike().bytes;
  ASSERT_EQ(stack.Select(bytes), k::kStatusSuccess);
  ASSERT_TRUE(stack.usb.Configured());

  // No configuration buffer is given. The simulated device treats a null configuration as
  // deconfiguring, so Configured turning false shows the block arrived with nothing to rewrite.
  k::UsbRequestBlock urb;
  urb.function = k::kUsbSelectConfiguration;
  urb.configurationBytes = 0;
  EXPECT_EQ(stack.SendUrb(urb), k::kStatusSuccess);
  EXPECT_FALSE(stack.usb.Configured());
  // The select itself reached the device, so the filter passed it down rather than completing it.
  EXPECT_EQ(stack.usb.SeenRequests().back().usbFunction, k::kUsbSelectConfiguration);
}

// The function driver above reads the configuration's header, then the whole of it, and selects
// it: the reads come back as the device sent them, the selection reaches it rewritten.
TEST(RatefiltSelect, FunctionDriversReadsPassUnchanged) {
  const DualSenseLike ds = MakeDualSenseLike();
  FilterStack stack(ds.bytes);
  stack.usb.DriverKey().SetDword(ratefilt::kIntervalValueName, 4);
  ASSERT_EQ(stack.Attach(), k::kStatusSuccess);

  // The buffer is filled with 0xEE so that unwritten bytes would show. It is cut to the length the
  // device reports.
  auto read = [&](uint16_t wLength) {
    std::vector<uint8_t> buffer(wLength, 0xEE);
    k::UsbRequestBlock urb;
    urb.function = k::kUsbGetDescriptorFromDevice;
    urb.descriptorType = k::kUsbDescriptorConfiguration;
    urb.transferBuffer = buffer.data();
    urb.transferLength = wLength;
    EXPECT_EQ(stack.SendUrb(urb), k::kStatusSuccess);
    buffer.resize(urb.transferLength);
    return buffer;
  };

  const std::vector<uint8_t> header = read(9);
  ASSERT_EQ(header, std::vector<uint8_t>(ds.bytes.begin(), ds.bytes.begin() + 9));
  // wTotalLength is little-endian in bytes 2 and 3.
  const uint16_t total = static_cast<uint16_t>(header[2] | header[3] << 8);
  ASSERT_EQ(total, ds.bytes.size());
  // Cut inside the HID endpoints: still the device's own bytes.
  EXPECT_EQ(read(static_cast<uint16_t>(ds.hidOut + 7 - 1)),
            std::vector<uint8_t>(ds.bytes.begin(), ds.bytes.begin() + static_cast<long>(ds.hidOut + 6)));
  // Asks for far more than the configuration holds; the device returns just its own bytes.
  std::vector<uint8_t> whole = read(0xFF00);
  ASSERT_EQ(whole, ds.bytes);

  ASSERT_EQ(stack.Select(whole), k::kStatusSuccess);
  // Only the interrupt endpoints (attributes 0x03) poll at 4; the isochronous ones in this
  // configuration stay at 1.
  for (const EndpointSetting &endpoint : stack.usb.Endpoints())
    EXPECT_EQ(endpoint.interval, endpoint.attributes == 0x03 ? 4 : 1) << "endpoint " << int(endpoint.address);
}

TEST(RatefiltPassThrough, EveryOtherRequestReachesTheDeviceUnchanged) {
  struct Case {
    const char *what;
    uint8_t major;
    uint8_t minor;
    uint32_t controlCode;
    uint16_t usbFunction;  // 0xFFFF: no USB request block
  };
  // The select-configuration cases carry a real configuration but arrive under device control or
  // under another internal code, so they must pass unchanged. 0x0009 stands for any USB function
  // other than select.
  const Case cases[] = {
      {"create", k::kMajorCreate, 0, 0, 0xFFFF},
      {"close", k::kMajorClose, 0, 0, 0xFFFF},
      {"read", k::kMajorRead, 0, 0, 0xFFFF},
      {"write", k::kMajorWrite, 0, 0, 0xFFFF},
      {"select configuration as an outer control code", k::kMajorDeviceControl, 0, k::kControlSubmitUsbRequest,
       k::kUsbSelectConfiguration},
      {"select configuration under another internal code", k::kMajorInternalDeviceControl, 0, 0x220013,
       k::kUsbSelectConfiguration},
      {"internal control without a request block", k::kMajorInternalDeviceControl, 0, k::kControlSubmitUsbRequest,
       0xFFFF},
      {"other USB function", k::kMajorInternalDeviceControl, 0, k::kControlSubmitUsbRequest, 0x0009},
      {"system control", k::kMajorSystemControl, 0, 0, 0xFFFF},
      {"start device", k::kMajorPnp, k::kPnpStartDevice, 0, 0xFFFF},
      {"query remove", k::kMajorPnp, k::kPnpQueryRemoveDevice, 0, 0xFFFF},
      {"surprise removal", k::kMajorPnp, k::kPnpSurpriseRemoval, 0, 0xFFFF},
      {"power", k::kMajorPower, 2, 0, 0xFFFF},
  };
  const DualSenseLike ds = MakeDualSenseLike();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    FilterStack stack(ds.bytes);
    stack.usb.DriverKey().SetDword(ratefilt::kIntervalValueName, 4);
    ASSERT_EQ(stack.Attach(), k::kStatusSuccess);
    // The device's own status comes back to the sender, pending included.
    stack.usb.CompleteWith(c.major, k::kStatusPending);

    std::vector<uint8_t> bytes = ds.bytes;
    k::UsbRequestBlock urb;
    urb.function = c.usbFunction;
    urb.configuration = bytes.data();
    urb.configurationBytes = bytes.size();
    k::Request request;
    request.major = c.major;
    request.minor = c.minor;
    request.controlCode = c.controlCode;
    // Cases without a request block send a null argument, as a plain read or write would.
    request.argument = c.usbFunction == 0xFFFF ? nullptr : &urb;
    k::Status completedWith = k::kStatusSuccess;
    request.onComplete = [&](k::Request &done) { completedWith = done.status; };

    // Pending is returned and completion seen once with pending, so the filter neither changes the
    // device's status nor completes the request a second time.
    EXPECT_EQ(stack.Send(request), k::kStatusPending);
    EXPECT_EQ(request.completions, 1);
    EXPECT_EQ(completedWith, k::kStatusPending);
    // The configuration in the block is left as sent, even where it is a select-configuration
    // block.
    EXPECT_EQ(bytes, ds.bytes);
    const std::vector<Seen> seen = stack.usb.SeenRequests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].request, &request);
    EXPECT_EQ(seen[0].major, c.major);
    EXPECT_EQ(seen[0].minor, c.minor);
    EXPECT_EQ(seen[0].controlCode, c.controlCode);
    // A power request passed down must have start-next called exactly once.
    EXPECT_EQ(request.powerStartNext, c.major == k::kMajorPower ? 1 : 0);
    EXPECT_EQ(stack.Top(), stack.filter);  // still attached
  }
}

// Once removal has begun, nothing more goes down: every routine completes the request itself
// with the lock's status, and a power request still lets the next one start.
TEST(RatefiltRemove, RequestsAfterRemovalBeganAreCompletedHere) {
  struct Case {
    const char *what;
    uint8_t major;
    uint8_t minor;
  };
  const Case cases[] = {{"read", k::kMajorRead, 0},
                        {"select configuration", k::kMajorInternalDeviceControl, 0},
                        {"power", k::kMajorPower, 2},
                        {"start device", k::kMajorPnp, k::kPnpStartDevice},
                        {"remove again", k::kMajorPnp, k::kPnpRemoveDevice}};
  const DualSenseLike ds = MakeDualSenseLike();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    FilterStack stack(ds.bytes);
    stack.usb.DriverKey().SetDword(ratefilt::kIntervalValueName, 4);
    ASSERT_EQ(stack.Attach(), k::kStatusSuccess);
    // Acquiring and then releasing with wait leaves the remove lock as a remove request would,
    // with nothing held. Every later acquisition in a dispatch routine then fails.
    int tag = 0;
    ASSERT_EQ(stack.Extension()->RemoveLock.Acquire(&tag), k::kStatusSuccess);
    stack.Extension()->RemoveLock.ReleaseAndWait(&tag);

    std::vector<uint8_t> bytes = ds.bytes;
    k::UsbRequestBlock urb;
    urb.function = k::kUsbSelectConfiguration;
    urb.configuration = bytes.data();
    urb.configurationBytes = bytes.size();
    k::Request request;
    request.major = c.major;
    request.minor = c.minor;
    request.controlCode = k::kControlSubmitUsbRequest;
    request.argument = &urb;
    // Preset so that clearing information to 0 on completion is visible.
    request.information = 77;
    EXPECT_EQ(stack.Send(request), k::kStatusDeletePending);
    EXPECT_EQ(request.status, k::kStatusDeletePending);
    EXPECT_EQ(request.information, 0u);
    EXPECT_EQ(request.completions, 1);
    EXPECT_EQ(request.powerStartNext, c.major == k::kMajorPower ? 1 : 0);
    EXPECT_EQ(bytes, ds.bytes);
    EXPECT_TRUE(stack.usb.SeenRequests().empty());
    // No remove request got past the lock in these cases, so the filter is detached and deleted
    // directly.
    ratefilt::DeleteFilterDevice(stack.filter);
  }
}

// A read is parked inside the device holding the filter's remove lock, then a remove is sent from
// another thread. The test checks the remove waits inside the filter until the read leaves, and
// only then goes down and takes the filter off the stack.
TEST(RatefiltRemove, WaitsForRequestsInFlightThenLeavesTheStack) {
  FilterStack stack(MakeDualSenseLike().bytes);
  ASSERT_EQ(stack.Attach(), k::kStatusSuccess);
  k::Device *filter = stack.filter;

  // The next read stops inside the device's Handle until Unblock.
  stack.usb.BlockNext(k::kMajorRead);
  k::Request read;
  read.major = k::kMajorRead;
  k::Status readStatus = k::kStatusUnsuccessful;
  std::thread reader([&] { readStatus = k::SendRequest(filter, &read); });
  // Until this returns true, the read might not yet be inside.
  ASSERT_TRUE(stack.usb.WaitUntilBlocked());

  k::Request remove;
  remove.major = k::kMajorPnp;
  remove.minor = k::kPnpRemoveDevice;
  k::Status removeStatus = k::kStatusUnsuccessful;
  std::thread remover([&] { removeStatus = k::SendRequest(filter, &remove); });

  // Removal has begun once a new request is turned away; the read still holds it back.
  bool turnedAway = false;
  // A bound, so a filter that never turns requests away fails the test instead of hanging it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!turnedAway && std::chrono::steady_clock::now() < deadline) {
    k::Request probe;
    probe.major = k::kMajorCreate;
    // Creates that are not turned away pass down and are recorded by the device. Only the PnP
    // check below looks at the recorded requests.
    turnedAway = k::SendRequest(filter, &probe) == k::kStatusDeletePending;
    if (!turnedAway)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(turnedAway);
  // While the read is still blocked, a PnP request at the device would mean the remove went down
  // early.
  for (const Seen &seen : stack.usb.SeenRequests())
    EXPECT_FALSE(seen.major == k::kMajorPnp) << "the remove request went down while a read was inside";

  stack.usb.Unblock();
  reader.join();
  remover.join();

  EXPECT_EQ(readStatus, k::kStatusSuccess);
  EXPECT_EQ(removeStatus, k::kStatusSuccess);
  const std::vector<Seen> seen = stack.usb.SeenRequests();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().request, &remove);
  // othersInside 0: the read had fully left the device before the remove entered.
  EXPECT_EQ(seen.back().othersInside, 0);
  EXPECT_EQ(remove.completions, 1);
  EXPECT_TRUE(stack.driver.devices.empty());
  EXPECT_EQ(stack.Top(), stack.usb.Physical());
}

}  // namespace
