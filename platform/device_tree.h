// The system's tree of device nodes, as far as the client looks for a wired controller in it: a
// snapshot set of the nodes a bus enumerated, each node's instance id, its properties (the service
// bound to it, its lower filters) and, located by instance id, its driver stack.
//
// On Linux the tree is read from sysfs (<root>/bus/usb/devices). A USB device is one node,
// "USB\VID_vvvv&PID_pppp\<serial or port path>"; when it has more than one interface it is a
// composite parent and each interface is a node of its own, "USB\VID_vvvv&PID_pppp&MI_nn\<path>".
// A node's service is the name of the driver bound to it (the "driver" link), where the Linux
// driver plays the same part under another name: the generic USB device driver of a composite
// device is "usbccgp", the HID interface driver is "HidUsb"; a single-interface device's node
// carries its interface's service. Properties Linux has no place for (the lower filters) are kept
// in a property folder, one file per node and property: the first byte the type, the data after it.
// A root process that keeps the folder for another user (the elevated polling-rate helper, run
// through pkexec) works in that user's folder the way the user could: every folder below the
// user's home is opened without following links and must be the user's (or root's), what it makes
// is given to the user, and a record is read only when it is one of the user's plain files. A link
// or hard link the user planted never lets root read or write a file outside the folder.
// A node's driver stack lists, top first, "\Driver\" and its service, its lower filters and the
// driver of the bus that enumerated it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/data_folder.h"

namespace orvane::platform {

enum class PropertyType : uint8_t { None = 0, String = 1, MultiString = 7, Binary = 3 };

enum class DeviceProperty { Service, LowerFilters };

// One node of a set: its position in the set that listed it.
struct DeviceInfo {
  uint32_t index = 0;
};

struct NodeEntry {
  std::string instanceId;
  std::string service;
  std::string busDriver;  // the driver of the bus that enumerated the node; empty when unknown
};

class DeviceSet {
 public:
  DeviceSet(std::vector<NodeEntry> nodes, std::filesystem::path propertyFolder,
            std::optional<CallingUser> owner = std::nullopt);

  // False once index is past the last node.
  bool Enumerate(uint32_t index, DeviceInfo *out) const;
  // False when the id (with its terminating zero) does not fit in maxChars.
  bool InstanceId(const DeviceInfo &device, std::string *out, size_t maxChars) const;
  // Reads a property into buffer. Without a buffer, or with one too small, it fails and tells the
  // type and the size needed; a missing property fails with required 0.
  bool ReadProperty(const DeviceInfo &device, DeviceProperty property, PropertyType *type, void *buffer,
                    size_t bufferBytes, size_t *requiredBytes) const;

 private:
  std::vector<NodeEntry> nodes_;
  std::filesystem::path propertyFolder_;
  std::optional<CallingUser> owner_;
};

class DeviceTree {
 public:
  // With an owner, the property folder is that user's and lies under their home.
  DeviceTree(std::filesystem::path sysfsRoot, std::filesystem::path propertyFolder,
             std::optional<CallingUser> owner = std::nullopt);

  // The nodes present on the enumerator's bus ("USB"); null when the bus cannot be read.
  std::unique_ptr<DeviceSet> OpenPresent(std::string_view enumerator) const;

  // The node's driver stack, as a multi-string (texts each ending in a zero, an empty one last),
  // with the same buffer rules as DeviceSet::ReadProperty. False when no node has the id
  // (compared without regard to case).
  bool ReadDriverStack(std::string_view instanceId, void *buffer, size_t bufferBytes, size_t *requiredBytes) const;

  // Stores a property of the node (also for a node not present now).
  bool WriteProperty(std::string_view instanceId, DeviceProperty property, PropertyType type,
                     const std::vector<uint8_t> &data) const;

 private:
  std::vector<NodeEntry> ListUsb() const;

  std::filesystem::path sysfsRoot_;
  std::filesystem::path propertyFolder_;
  std::optional<CallingUser> owner_;
};

// The tree the client searches: the system's (/sys, with the property folder in the data folder;
// in the calling user's data folder, kept for them, when pkexec started this process for a user)
// unless a test set another. Not thread-safe: set it before anything searches.
const DeviceTree &CurrentDeviceTree();
void SetDeviceTree(std::unique_ptr<DeviceTree> tree);  // null: back to the system's

// A multi-string's bytes from its texts.
std::vector<uint8_t> MultiString(const std::vector<std::string> &texts);

}  // namespace orvane::platform
