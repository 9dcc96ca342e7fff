#pragma once

// The Linux network links, read from the kernel's own files.

#include <filesystem>

#include "platform/network_link.h"

namespace orvane::platform {

// Linux: the route by connecting a UDP socket (no packet is sent) and matching the chosen source
// address to an interface; adapters from getifaddrs; kind and speed from the interface's sysfs
// folder; the Wi-Fi signal from the wireless statistics. Linux reports no Wi-Fi rates here, so a
// Wi-Fi link's rates stay 0 and the adapter's own speed (when the driver gives one) is used.
class LinuxNetworkLinks : public NetworkLinks {
 public:
  // The folders are the system's unless a test points them at a copy.
  explicit LinuxNetworkLinks(std::filesystem::path sysClassNet = "/sys/class/net",
                             std::filesystem::path procNetWireless = "/proc/net/wireless");

  std::optional<std::uint32_t> RouteInterface(std::uint32_t ipv4) override;
  bool ListAdapters(std::vector<NetworkAdapter>& out) override;
  std::optional<WifiLink> QueryWifi(const std::string& adapterName) override;

 private:
  std::filesystem::path sysClassNet_;
  std::filesystem::path procNetWireless_;
};

}  // namespace orvane::platform
