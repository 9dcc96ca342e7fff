#pragma once

// The PC's side of the path to a console: which adapter the system routes an address through,
// what kind of adapter that is, how fast its link runs and, for Wi-Fi, how good the connection
// is. Callers ask every time; nothing here keeps state. Tests put a FakeNetworkLinks in place of
// the system's.

#include <cstdint>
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
  // The index of the interface the system would send to this IPv4 address (host byte order)
  // through; none when there is no route.
  virtual std::optional<std::uint32_t> RouteInterface(std::uint32_t ipv4) = 0;
  // Every adapter with an IPv4 address, once each; false when the system cannot list them.
  virtual bool ListAdapters(std::vector<NetworkAdapter>& out) = 0;
  // The connection of the Wi-Fi adapter with this internal name; none when it has none or the
  // wireless side does not answer.
  virtual std::optional<WifiLink> QueryWifi(const std::string& adapterName) = 0;
};

// The system's links (network_link_sysfs.h on Linux).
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

  std::optional<std::uint32_t> RouteInterface(std::uint32_t ipv4) override;
  bool ListAdapters(std::vector<NetworkAdapter>& out) override;
  std::optional<WifiLink> QueryWifi(const std::string& adapterName) override;
};

}  // namespace orvane::platform
