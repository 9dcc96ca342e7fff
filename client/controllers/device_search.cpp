/*
 * Finds the wired controller's node in the platform device tree and reads its properties.
 * FindController opens the set of present USB devices, walks it in order and keeps the first node
 * whose instance id matches either controller id and whose service name matches. The set stays
 * owned by the DeviceNode, because the node's device data is usable only with it. GetServiceName
 * and ReadLowerFilters read one property of such a node. ReadLowerFilters and LogDriverStack first
 * ask for the size and then read the data into a buffer with spare zero bytes.
 */
#include "client/controllers/device_search.h"

#include <spdlog/spdlog.h>

#include <cctype>

#include "driver/ratefilt_registry.h"
#include "client/settings/log_text.h"

namespace orvane::usboc {

namespace {

constexpr std::string_view kDualSense = "VID_054C&PID_0CE6";
constexpr std::string_view kDualSenseEdge = "VID_054C&PID_0DF2";
constexpr size_t kInstanceIdChars = 512;
constexpr size_t kServiceChars = 256;

// Both sides are upper-cased copies, so the comparison ignores case only for ASCII letters.
bool EqualNoCase(std::string_view a, std::string_view b) { return ToUpper(a) == ToUpper(b); }

// Splits a multi-string at its zeros; the first empty text ends it. The buffer must end in a zero.
std::vector<std::string> SplitMultiString(const std::vector<char> &buffer) {
  std::vector<std::string> texts;
  size_t at = 0;
  // Stops at the buffer's end or at an empty text. Each text is read up to its zero, so the spare
  // zero bytes callers add keep the last read inside the buffer.
  while (at < buffer.size() && buffer[at] != 0) {
    std::string text(buffer.data() + at);
    at += text.size() + 1;
    texts.push_back(std::move(text));
  }
  return texts;
}

}  // namespace

DeviceNode::~DeviceNode() { Reset(); }

void DeviceNode::Reset() {
  devInfo.reset();
  devInfoData = platform::DeviceInfo{};
  instanceId.clear();
}

std::string ToUpper(std::string_view text) {
  std::string out(text);
  for (char &c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Shorter ids are rejected before the upper-cased copy is made. The match may sit anywhere in the
// id.
bool IsDualSenseId(std::string_view instanceId) {
  if (instanceId.size() < kDualSense.size())
    return false;
  const std::string upper = ToUpper(instanceId);
  return upper.find(kDualSense) != std::string::npos || upper.find(kDualSenseEdge) != std::string::npos;
}

bool FindController(DeviceNode &node, std::string_view service) {
  // Drops any set left by an earlier search before the new set is opened.
  node.Reset();
  node.devInfo = platform::CurrentDeviceTree().OpenPresent("USB");
  if (!node.devInfo)
    return false;
  platform::DeviceInfo device;
  // Enumerate returning false ends the walk. Nodes whose id cannot be read are skipped, not fatal.
  for (uint32_t index = 0; node.devInfo->Enumerate(index, &device); ++index) {
    std::string id;
    if (!node.devInfo->InstanceId(device, &id, kInstanceIdChars))
      continue;
    if (!IsDualSenseId(id))
      continue;
    if (!EqualNoCase(GetServiceName(*node.devInfo, device), service))
      continue;
    node.devInfoData = device;
    node.instanceId = std::move(id);
    return true;
  }
  return false;
}

std::string GetServiceName(const platform::DeviceSet &set, const platform::DeviceInfo &device) {
  // One byte short of the buffer, so the text always ends in a zero; the type is not looked at.
  std::vector<char> buffer(kServiceChars, 0);
  size_t required = 0;
  if (!set.ReadProperty(device, platform::DeviceProperty::Service, nullptr, buffer.data(), buffer.size() - 1,
                        &required))
    return {};
  return std::string(buffer.data());
}

std::vector<std::string> ReadLowerFilters(const platform::DeviceSet &set, const platform::DeviceInfo &device) {
  platform::PropertyType type = platform::PropertyType::None;
  size_t size = 0;
  // A size query with no buffer; its result is ignored because a zero size or a wrong type is
  // tested next.
  set.ReadProperty(device, platform::DeviceProperty::LowerFilters, &type, nullptr, 0, &size);
  if (size == 0 || type != platform::PropertyType::MultiString)
    return {};
  // Two zeros after the data, even when the stored value lacks its terminators.
  std::vector<char> buffer(size + 2, 0);
  // Reads only size bytes, so the two extra zeros at the end survive even if the stored value has
  // no terminators.
  if (!set.ReadProperty(device, platform::DeviceProperty::LowerFilters, &type, buffer.data(), size, &size))
    return {};
  return SplitMultiString(buffer);
}

bool HasLowerFilter(const std::vector<std::string> &filters) {
  for (const std::string &filter : filters)
    if (EqualNoCase(filter, ratefilt::kServiceName))
      return true;
  return false;
}

void LogDriverStack(std::string_view instanceId, std::string_view label) {
  const platform::DeviceTree &tree = platform::CurrentDeviceTree();
  size_t size = 0;
  // The same size-then-read pattern as ReadLowerFilters, against the tree by instance id rather
  // than a set.
  tree.ReadDriverStack(instanceId, nullptr, 0, &size);
  if (size == 0)
    return;
  std::vector<char> buffer(size + 2, 0);
  if (!tree.ReadDriverStack(instanceId, buffer.data(), size, &size))
    return;
  std::string joined;
  for (const std::string &name : SplitMultiString(buffer)) {
    if (!joined.empty())
      joined += " > ";
    joined += name;
  }
  spdlog::info("{} driver stack: {}", label, LogText(joined));
}

}  // namespace orvane::usboc
