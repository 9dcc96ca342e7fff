// The PC's network adapters, as far as the engine needs them: the IPv4 address and mask of
// every Ethernet and Wi-Fi adapter. Tests replace the source of the list.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace orvane::platform {

enum class AdapterKind : uint32_t {
    Other = 0,
    Ethernet = 6,
    Wireless = 71,
};

// Address and mask are texts, the way adapter lists report them; callers parse them.
struct AdapterAddress {
    std::string name;
    AdapterKind kind = AdapterKind::Other;
    std::string address;
    std::string mask;
};

// Fills the list in the system's order; false when the system cannot report its adapters.
using AdapterLister = std::function<bool(std::vector<AdapterAddress> &out)>;

// The real list: getifaddrs. Loopback and point-to-point interfaces are "Other"; Wi-Fi is told
// apart from Ethernet by the presence of /sys/class/net/<name>/wireless.
bool ListAdaptersSystem(std::vector<AdapterAddress> &out);

// The lister in force; the system's unless a test has set another. Not thread-safe: set it
// before anything lists adapters.
bool ListAdapters(std::vector<AdapterAddress> &out);
void SetAdapterLister(AdapterLister lister);  // empty: back to the system's

}  // namespace orvane::platform
