// The controller search over a made-up sysfs tree: a bus with a DualSense (audio and HID
// interfaces under a composite parent), a keyboard and a hub with a DualSense Edge behind it.
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "client/controllers/device_search.h"
#include "tests/controllers/fake_usb_sysfs.h"
#include "tests/support/client_log_capture.h"

namespace {

namespace fs = std::filesystem;
using namespace orvane;
using platform::DeviceProperty;
using platform::PropertyType;

// The instance ids the fake tree is expected to give the DualSense at port 1-2: the parent's id
// ends in the sysfs port name, and the HID interface's id adds MI_03 and ends in the interface
// name 1-2:1.3.
constexpr const char *kParentId = "USB\\VID_054C&PID_0CE6\\1-2";
constexpr const char *kHidId = "USB\\VID_054C&PID_0CE6&MI_03\\1-2:1.3";

using FakeSysfs = ctrltest::FakeUsbSysfs;

TEST(DeviceSearchIds, TellsDualSenseIdsApart) {
  struct Case {
    const char *id;
    bool dualSense;
  };
  const Case cases[] = {
      {"USB\\VID_054C&PID_0CE6\\5&2A0F1C3&0&2", true},
      {"usb\\vid_054c&pid_0ce6&mi_03\\7&1b2c&0&0003", true},
      {"USB\\VID_054C&PID_0DF2\\6&11&0&4", true},  // DualSense Edge
      {"VID_054C&PID_0CE6", true},
      {"VID_054C&PID_0CE", false},
      {"USB\\VID_054C&PID_09CC\\5&1&0&1", false},  // another controller of the same maker
      {"USB\\VID_045E&PID_0B12\\3&1", false},
      {"", false},
  };
  // ToUpper changes only letters; backslashes, ampersands, digits and underscores pass through
  // unchanged.
  for (const Case &c : cases) EXPECT_EQ(usboc::IsDualSenseId(c.id), c.dualSense) << c.id;
  EXPECT_EQ(usboc::ToUpper("usb\\vid_054c&Mi_03"), "USB\\VID_054C&MI_03");
}

// Each entry is compared whole, ignoring case, at any position in the list: "ratefilt2" and
// "ratefil" fail, so neither a prefix nor a contained substring counts, and an empty list gives
// false.
TEST(DeviceSearchIds, FindsTheFilterInAnyLetterCase) {
  struct Case {
    std::vector<std::string> filters;
    bool found;
  };
  const Case cases[] = {{{"ratefilt"}, true},           {{"RateFilt"}, true}, {{"other", "RATEFILT"}, true},
                        {{}, false},                    {{"ratefilt2"}, false}, {{"ratefil"}, false}};
  for (const Case &c : cases) EXPECT_EQ(usboc::HasLowerFilter(c.filters), c.found) << testing::PrintToString(c.filters);
}

// The keyboard at 1-1 comes first but has a lone usbhid interface and no composite parent, so the
// search has to pass over it to reach the DualSense. A service no DualSense node is found under
// (usbaudio here) makes the search fail.
TEST(DeviceSearch, FindsTheParentAndTheHidNodeByService) {
  FakeSysfs sys;
  sys.Bus();
  sys.Device("1-1", "046d", "c31c", "usb");  // a keyboard: one HID interface, no composite parent
  sys.Interface("1-1:1.0", "00", "usbhid");
  sys.DualSense("1-2");
  sys.Install();

  struct Case {
    const char *service;
    const char *id;  // null: none
  };
  const Case cases[] = {{"usbccgp", kParentId}, {"HidUsb", kHidId}, {"hidusb", kHidId}, {"USBCCGP", kParentId},
                        {"usbaudio", nullptr}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.service);
    usboc::DeviceNode node;
    // devInfo is checked as non-null whichever way the search went, so a failed search on an
    // existing bus still leaves a device list in the node.
    ASSERT_EQ(usboc::FindController(node, c.service), c.id != nullptr);
    ASSERT_NE(node.devInfo, nullptr);  // kept after a failed search too
    if (!c.id) {
      EXPECT_TRUE(node.instanceId.empty());
      continue;
    }
    EXPECT_EQ(node.instanceId, c.id);
    // The service read back from the found node is compared upper-cased, so the search succeeds
    // for any letter case of the requested name.
    EXPECT_EQ(usboc::ToUpper(usboc::GetServiceName(*node.devInfo, node.devInfoData)), usboc::ToUpper(c.service));
  }
}

// The Edge (product 0df2) sits behind the hub at port 1-3.1 and is returned ahead of the plain
// DualSense at 1-4. A port path with a hub stage appears unchanged as the last part of the id.
TEST(DeviceSearch, FirstControllerWinsAndTheEdgeCounts) {
  FakeSysfs sys;
  sys.Bus();
  sys.Device("1-3", "05e3", "0610", "usb");
  sys.Interface("1-3:1.0", "00", "hub");
  sys.DualSense("1-3.1", "0df2");
  sys.DualSense("1-4");
  sys.Install();

  usboc::DeviceNode node;
  ASSERT_TRUE(usboc::FindController(node, "usbccgp"));
  EXPECT_EQ(node.instanceId, "USB\\VID_054C&PID_0DF2\\1-3.1");
  // Searching again with the same node starts over.
  ASSERT_TRUE(usboc::FindController(node, "HidUsb"));
  EXPECT_EQ(node.instanceId, "USB\\VID_054C&PID_0DF2&MI_03\\1-3.1:1.3");
  // Reset returns the node to its default state: no device list and an empty id.
  node.Reset();
  EXPECT_EQ(node.devInfo, nullptr);
  EXPECT_TRUE(node.instanceId.empty());
}

// With the tree pointed at paths that don't exist there is no bus to search, and unlike a failed
// search on an existing bus, devInfo stays null.
TEST(DeviceSearch, NoBusNoController) {
  FakeSysfs sys;
  platform::SetDeviceTree(std::make_unique<platform::DeviceTree>("/nonexistent/sys", "/nonexistent/properties"));
  usboc::DeviceNode node;
  EXPECT_FALSE(usboc::FindController(node, "usbccgp"));
  EXPECT_EQ(node.devInfo, nullptr);
}

// Lower filters are read only from a MultiString property; the same bytes stored as String or
// Binary give an empty list. Reading stops at the first empty text, so "a\0\0b" gives only "a",
// and a last entry without its terminating zero is still kept.
TEST(DeviceSearch, ReadsLowerFiltersOnlyFromAMultiString) {
  struct Case {
    const char *what;
    PropertyType type;
    std::vector<uint8_t> data;  // empty with type None: nothing stored
    std::vector<std::string> filters;
  };
  // Giving each string_view an explicit length keeps the embedded zeros that would otherwise end
  // the literal at its first zero.
  auto bytes = [](std::string_view text) { return std::vector<uint8_t>(text.begin(), text.end()); };
  const Case cases[] = {
      {"nothing stored", PropertyType::None, {}, {}},
      {"one filter", PropertyType::MultiString, platform::MultiString({"ratefilt"}), {"ratefilt"}},
      {"two filters", PropertyType::MultiString, platform::MultiString({"other", "RateFilt"}), {"other", "RateFilt"}},
      {"without terminating zeros", PropertyType::MultiString, bytes(std::string_view("other\0ratefilt", 14)),
       {"other", "ratefilt"}},
      {"an empty text ends the list", PropertyType::MultiString, bytes(std::string_view("a\0\0b\0\0", 6)), {"a"}},
      {"stored as a single text", PropertyType::String, bytes(std::string_view("ratefilt\0", 9)), {}},
      {"stored as binary", PropertyType::Binary, platform::MultiString({"ratefilt"}), {}},
      {"empty multi-string", PropertyType::MultiString, platform::MultiString({}), {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    FakeSysfs sys;
    sys.Bus();
    sys.DualSense("1-2");
    platform::DeviceTree &tree = sys.Install();
    // Type None leaves the property unwritten, so this case checks that an absent property reads
    // as an empty list.
    if (c.type != PropertyType::None) {
      ASSERT_TRUE(tree.WriteProperty(kParentId, DeviceProperty::LowerFilters, c.type, c.data));
    }

    usboc::DeviceNode node;
    ASSERT_TRUE(usboc::FindController(node, "usbccgp"));
    const std::vector<std::string> filters = usboc::ReadLowerFilters(*node.devInfo, node.devInfoData);
    EXPECT_EQ(filters, c.filters);
    // The HID node has filters of its own: none here.
    usboc::DeviceNode hid;
    ASSERT_TRUE(usboc::FindController(hid, "HidUsb"));
    EXPECT_TRUE(usboc::ReadLowerFilters(*hid.devInfo, hid.devInfoData).empty());
  }
}

TEST(DeviceSearch, LogsTheDriverStackTopFirst) {
  FakeSysfs sys;
  sys.Bus();
  sys.DualSense("1-2");
  platform::DeviceTree &tree = sys.Install();
  ASSERT_TRUE(tree.WriteProperty(kParentId, DeviceProperty::LowerFilters, PropertyType::MultiString,
                                 platform::MultiString({"ratefilt"})));

  testsupport::ClientLogCapture log(spdlog::level::info);
  usboc::LogDriverStack(kParentId, "Parent");
  usboc::LogDriverStack("usb\\vid_054c&pid_0ce6&mi_03\\1-2:1.3", "HID interface");
  usboc::LogDriverStack("USB\\VID_054C&PID_0CE6\\9-9", "HID");  // no such node: nothing
  EXPECT_EQ(log.All(),
            "Parent driver stack: \\Driver\\usbccgp > \\Driver\\ratefilt > \\Driver\\hub\n"
            "HID interface driver stack: \\Driver\\HidUsb > \\Driver\\usbccgp\n");
}

}  // namespace
