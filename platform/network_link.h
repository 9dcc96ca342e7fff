#pragma once

// The PC's side of the path to a console: which adapter the system routes an address through,
// what kind of adapter that is, how fast its link runs and, for Wi-Fi, how good the connection
// is. Callers ask every time; nothing here keeps state. Tests put a FakeNetworkLinks in place of
// the system's.

#include <netinet/in.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace orvane::platform {

// A link speed the system does not know.
inline constexpr std::uint64_t kUnknownLinkSpeed = ~std::uint64_t{0};

struct NetworkAdapter {
  std::uint32_t index = 0;   // the system's interface index
  std::string name;          // the system's internal name
  std::string friendlyName;  // the name the user sees
  bool wifi = false;
  std::uint64_t transmitBps = kUnknownLinkSpeed;
  std::uint64_t receiveBps = kUnknownLinkSpeed;
};

// The current connection of a Wi-Fi adapter.
struct WifiLink {
  std::int32_t signalQuality = 0;  // percent, 0..100
  std::uint64_t receiveKbps = 0;   // 0 when not reported
  std::uint64_t transmitKbps = 0;  // 0 when not reported
};

class NetworkLinks {
 public:
  virtual ~NetworkLinks() = default;
  // The index of the interface the system would send to this IPv4 address through; none when
  // there is no route.
  virtual std::optional<std::uint32_t> RouteInterface(const in_addr& address) = 0;
  // Every adapter with an IPv4 address, once each; false when the system cannot list them.
  virtual bool ListAdapters(std::vector<NetworkAdapter>& out) = 0;
  // The connection of the Wi-Fi adapter with this internal name; none when it has none or the
  // wireless side does not answer.
  virtual std::optional<WifiLink> QueryWifi(const std::string& adapterName) = 0;
};

// Linux: the route by connecting a UDP socket (no packet is sent) and matching the chosen source
// address to an interface; adapters from getifaddrs; kind and speed from the interface's sysfs
// folder; the Wi-Fi signal from the wireless statistics. Linux reports no Wi-Fi rates here, so a
// Wi-Fi link's rates stay 0 and the adapter's own speed (when the driver gives one) is used.
class LinuxNetworkLinks : public NetworkLinks {
 public:
  // The folders are the system's unless a test points them at a copy.
  explicit LinuxNetworkLinks(std::filesystem::path sysClassNet = "/sys/class/net",
                             std::filesystem::path procNetWireless = "/proc/net/wireless");

  std::optional<std::uint32_t> RouteInterface(const in_addr& address) override;
  bool ListAdapters(std::vector<NetworkAdapter>& out) override;
  std::optional<WifiLink> QueryWifi(const std::string& adapterName) override;

 private:
  std::filesystem::path sysClassNet_;
  std::filesystem::path procNetWireless_;
};

// The system's links.
NetworkLinks& SystemNetworkLinks();

// A network made up by a test: the route answer, the adapter list and the Wi-Fi connections by
// adapter name. Records what it was asked.
class FakeNetworkLinks : public NetworkLinks {
 public:
  std::optional<std::uint32_t> route;
  bool listOk = true;
  std::vector<NetworkAdapter> adapters;
  std::map<std::string, WifiLink> wifi;

  std::vector<std::uint32_t> routeQueries;  // addresses in host byte order
  std::vector<std::string> wifiQueries;

  std::optional<std::uint32_t> RouteInterface(const in_addr& address) override;
  bool ListAdapters(std::vector<NetworkAdapter>& out) override;
  std::optional<WifiLink> QueryWifi(const std::string& adapterName) override;
};

}  // namespace orvane::platform
