#include "platform/device_tree.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>

#include "platform/data_folder.h"

namespace orvane::platform {

namespace fs = std::filesystem;

namespace {

constexpr const char *kLowerFiltersFile = "LowerFilters";

std::string ReadLine(const fs::path &file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
  size_t first = 0;
  while (first < line.size() && std::isspace(static_cast<unsigned char>(line[first]))) ++first;
  return line.substr(first);
}

std::string DriverOf(const fs::path &node) {
  std::error_code error;
  const fs::path target = fs::read_symlink(node / "driver", error);
  return error ? std::string() : target.filename().string();
}

// The Linux driver under the name of the one that plays its part on a USB device stack.
std::string ServiceFor(const std::string &driver, bool compositeParent) {
  if (driver == "usb" && compositeParent)
    return "usbccgp";
  if (driver == "usbhid")
    return "HidUsb";
  return driver;
}

std::string UpperAscii(std::string_view text) {
  std::string out(text);
  for (char &c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::string HexId(const std::string &text) { return UpperAscii(text); }

// Where a node's stored property lives: one folder per node, named after its instance id in
// upper case (ids are compared without regard to case) with the path separators replaced.
fs::path PropertyFile(const fs::path &folder, std::string_view instanceId, DeviceProperty property) {
  std::string key = UpperAscii(instanceId);
  std::replace(key.begin(), key.end(), '\\', '#');
  std::replace(key.begin(), key.end(), '/', '#');
  (void)property;  // only the lower filters are stored
  return folder / key / kLowerFiltersFile;
}

bool ReadStored(const fs::path &file, PropertyType *type, std::vector<uint8_t> *data) {
  std::ifstream in(file, std::ios::binary);
  if (!in)
    return false;
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.empty())
    return false;
  *type = static_cast<PropertyType>(bytes[0]);
  data->assign(bytes.begin() + 1, bytes.end());
  return true;
}

bool CopyOut(PropertyType actualType, const std::vector<uint8_t> &data, PropertyType *type, void *buffer,
             size_t bufferBytes, size_t *requiredBytes) {
  if (type)
    *type = actualType;
  *requiredBytes = data.size();
  if (!buffer || bufferBytes < data.size())
    return false;
  if (!data.empty())
    std::memcpy(buffer, data.data(), data.size());
  return true;
}

// "1-2.4" was enumerated by hub "1-2", "1-2" by bus 1's root hub. A hub's driver sits on its
// interface: "1-2:1.0", and "1-0:1.0" for the root hub.
std::string BusDriverOf(const fs::path &devices, const std::string &name) {
  std::string hub;
  if (size_t dot = name.rfind('.'); dot != std::string::npos)
    hub = name.substr(0, dot);
  else if (size_t dash = name.find('-'); dash != std::string::npos)
    hub = name.substr(0, dash) + "-0";
  else
    return {};
  return DriverOf(devices / (hub + ":1.0"));
}

}  // namespace

DeviceSet::DeviceSet(std::vector<NodeEntry> nodes, fs::path propertyFolder)
    : nodes_(std::move(nodes)), propertyFolder_(std::move(propertyFolder)) {}

bool DeviceSet::Enumerate(uint32_t index, DeviceInfo *out) const {
  if (index >= nodes_.size())
    return false;
  out->index = index;
  return true;
}

bool DeviceSet::InstanceId(const DeviceInfo &device, std::string *out, size_t maxChars) const {
  if (device.index >= nodes_.size() || nodes_[device.index].instanceId.size() + 1 > maxChars)
    return false;
  *out = nodes_[device.index].instanceId;
  return true;
}

bool DeviceSet::ReadProperty(const DeviceInfo &device, DeviceProperty property, PropertyType *type, void *buffer,
                             size_t bufferBytes, size_t *requiredBytes) const {
  *requiredBytes = 0;
  if (device.index >= nodes_.size())
    return false;
  const NodeEntry &node = nodes_[device.index];
  if (property == DeviceProperty::Service) {
    if (node.service.empty())
      return false;
    std::vector<uint8_t> data(node.service.begin(), node.service.end());
    data.push_back(0);
    return CopyOut(PropertyType::String, data, type, buffer, bufferBytes, requiredBytes);
  }
  PropertyType stored = PropertyType::None;
  std::vector<uint8_t> data;
  if (!ReadStored(PropertyFile(propertyFolder_, node.instanceId, property), &stored, &data))
    return false;
  return CopyOut(stored, data, type, buffer, bufferBytes, requiredBytes);
}

DeviceTree::DeviceTree(fs::path sysfsRoot, fs::path propertyFolder)
    : sysfsRoot_(std::move(sysfsRoot)), propertyFolder_(std::move(propertyFolder)) {}

std::vector<NodeEntry> DeviceTree::ListUsb() const {
  const fs::path devices = sysfsRoot_ / "bus" / "usb" / "devices";
  std::vector<std::string> names;
  std::error_code error;
  for (fs::directory_iterator it(devices, error), end; !error && it != end; it.increment(error))
    names.push_back(it->path().filename().string());
  std::sort(names.begin(), names.end());

  std::vector<NodeEntry> nodes;
  for (const std::string &name : names) {
    const fs::path device = devices / name;
    if (name.find(':') != std::string::npos || !fs::exists(device / "idVendor"))
      continue;
    const std::string hardware = "USB\\VID_" + HexId(ReadLine(device / "idVendor")) + "&PID_" +
                                 HexId(ReadLine(device / "idProduct"));
    std::string serial = ReadLine(device / "serial");
    const std::string suffix = serial.empty() ? name : serial;

    std::vector<std::string> interfaces;
    for (const std::string &other : names)
      if (other.rfind(name + ":", 0) == 0)
        interfaces.push_back(other);
    const bool composite = interfaces.size() > 1;
    const std::string busDriver = BusDriverOf(devices, name);

    NodeEntry parent{hardware + "\\" + suffix, ServiceFor(DriverOf(device), composite), busDriver};
    if (!composite && !interfaces.empty()) {
      const std::string only = ServiceFor(DriverOf(devices / interfaces[0]), false);
      if (!only.empty())
        parent.service = only;
    }
    nodes.push_back(parent);
    if (!composite)
      continue;
    for (const std::string &interface : interfaces) {
      const std::string number = HexId(ReadLine(devices / interface / "bInterfaceNumber"));
      nodes.push_back(NodeEntry{hardware + "&MI_" + number + "\\" + interface,
                                ServiceFor(DriverOf(devices / interface), false), parent.service});
    }
  }
  return nodes;
}

std::unique_ptr<DeviceSet> DeviceTree::OpenPresent(std::string_view enumerator) const {
  if (UpperAscii(enumerator) != "USB")
    return nullptr;
  std::error_code error;
  if (!fs::is_directory(sysfsRoot_ / "bus" / "usb" / "devices", error))
    return nullptr;
  return std::make_unique<DeviceSet>(ListUsb(), propertyFolder_);
}

bool DeviceTree::ReadDriverStack(std::string_view instanceId, void *buffer, size_t bufferBytes,
                                 size_t *requiredBytes) const {
  *requiredBytes = 0;
  const std::string wanted = UpperAscii(instanceId);
  for (const NodeEntry &node : ListUsb()) {
    if (UpperAscii(node.instanceId) != wanted)
      continue;
    std::vector<std::string> stack;
    if (!node.service.empty())
      stack.push_back("\\Driver\\" + node.service);
    PropertyType type = PropertyType::None;
    std::vector<uint8_t> filters;
    if (ReadStored(PropertyFile(propertyFolder_, node.instanceId, DeviceProperty::LowerFilters), &type, &filters) &&
        type == PropertyType::MultiString) {
      for (size_t at = 0; at < filters.size() && filters[at] != 0;) {
        const auto end = std::find(filters.begin() + static_cast<long>(at), filters.end(), uint8_t{0});
        stack.push_back("\\Driver\\" + std::string(filters.begin() + static_cast<long>(at), end));
        at = static_cast<size_t>(end - filters.begin()) + 1;
      }
    }
    if (!node.busDriver.empty())
      stack.push_back("\\Driver\\" + node.busDriver);
    return CopyOut(PropertyType::MultiString, MultiString(stack), nullptr, buffer, bufferBytes, requiredBytes);
  }
  return false;
}

bool DeviceTree::WriteProperty(std::string_view instanceId, DeviceProperty property, PropertyType type,
                               const std::vector<uint8_t> &data) const {
  if (property != DeviceProperty::LowerFilters)
    return false;  // the service is the bound driver's, not a stored value
  const fs::path file = PropertyFile(propertyFolder_, instanceId, property);
  std::error_code error;
  fs::create_directories(file.parent_path(), error);
  if (error)
    return false;
  const fs::path temporary = file.string() + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.put(static_cast<char>(type));
    out.write(reinterpret_cast<const char *>(data.data()), static_cast<std::streamsize>(data.size()));
    if (!out.flush())
      return false;
  }
  fs::rename(temporary, file, error);
  return !error;
}

std::vector<uint8_t> MultiString(const std::vector<std::string> &texts) {
  std::vector<uint8_t> out;
  for (const std::string &text : texts) {
    out.insert(out.end(), text.begin(), text.end());
    out.push_back(0);
  }
  out.push_back(0);
  return out;
}

namespace {

std::unique_ptr<DeviceTree> &TreeSlot() {
  static std::unique_ptr<DeviceTree> tree;
  return tree;
}

}  // namespace

const DeviceTree &CurrentDeviceTree() {
  std::unique_ptr<DeviceTree> &tree = TreeSlot();
  if (!tree) {
    fs::path properties = "device-properties";
    try {
      properties = DataFolder() / properties;
    } catch (const fs::filesystem_error &) {
    }
    tree = std::make_unique<DeviceTree>("/sys", properties);
  }
  return *tree;
}

void SetDeviceTree(std::unique_ptr<DeviceTree> tree) { TreeSlot() = std::move(tree); }

}  // namespace orvane::platform
