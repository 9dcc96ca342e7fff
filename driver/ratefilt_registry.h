// What the client and the filter driver agree on: the one set of names through which the client
// installs, places and configures the filter. The client writes them (elevated), the driver reads
// the interval; neither side spells these names anywhere else.
#pragma once

#include <cstdint>
#include <string_view>

namespace ratefilt {

// The demand-start kernel service, and the entry the client adds to a device node's
// LowerFilters to load the filter on that node.
inline constexpr std::string_view kServiceName = "ratefilt";
inline constexpr std::string_view kServiceImagePath = "System32\\drivers\\ratefilt.sys";

// The device registry property that lists a node's lower filters (a multi-string).
inline constexpr std::string_view kLowerFiltersProperty = "LowerFilters";
inline constexpr uint32_t kLowerFiltersPropertyId = 18;

// The wanted bInterval of every interrupt endpoint: a 4-byte DWORD in the node's driver
// (software) key. The driver reads it once when it attaches, so a change needs a device restart;
// a missing value, or one of another size, leaves the descriptors as the device reports them.
inline constexpr std::string_view kIntervalValueName = "bInterval";
inline constexpr uint32_t kIntervalValueBytes = 4;

// The nodes of a wired controller that the filter is put on: the composite parent when there is
// one, else the HID interface's node.
inline constexpr std::string_view kCompositeParentService = "usbccgp";
inline constexpr std::string_view kHidService = "HidUsb";

}  // namespace ratefilt
