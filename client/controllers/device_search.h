// Finding the wired DualSense's device nodes (its USB composite parent and its HID interface),
// reading the service and lower filters of a node and logging a node's driver stack. Nothing here
// needs elevation; every failure of the device tree reads as no match, an empty text or an empty
// list.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/device_tree.h"

namespace orvane::usboc {

// One found node. The set that the search made stays with the node, also after a failed
// search, and devInfoData is valid only together with that set.
struct DeviceNode {
  std::unique_ptr<platform::DeviceSet> devInfo;  // null when none
  platform::DeviceInfo devInfoData;
  std::string instanceId;

  DeviceNode() = default;
  DeviceNode(const DeviceNode &) = delete;
  DeviceNode &operator=(const DeviceNode &) = delete;
  ~DeviceNode();

  void Reset();  // drops the set and clears the id
};

// The first DualSense node on the USB bus, in the tree's order, whose service is `service`
// (compared without regard to case). Only devices the USB bus enumerated are searched, so a
// controller on Bluetooth is never found.
bool FindController(DeviceNode &node, std::string_view service);

// Whether an instance id names a DualSense (VID_054C&PID_0CE6) or DualSense Edge (PID_0DF2), in
// any letter case.
bool IsDualSenseId(std::string_view instanceId);
std::string ToUpper(std::string_view text);

std::string GetServiceName(const platform::DeviceSet &set, const platform::DeviceInfo &device);
std::vector<std::string> ReadLowerFilters(const platform::DeviceSet &set, const platform::DeviceInfo &device);
// Whether the filter driver is among the lower filters, in any letter case.
bool HasLowerFilter(const std::vector<std::string> &filters);

// Logs "<label> driver stack: a > b > c" for the node with this instance id; logs nothing when the
// node or its stack cannot be read.
void LogDriverStack(std::string_view instanceId, std::string_view label);

}  // namespace orvane::usboc
