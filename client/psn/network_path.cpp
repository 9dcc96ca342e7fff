/*
 * Finds the local adapter that routes to a console's IPv4 address and fills a NetPathInfo from it.
 * The route lookup gives an interface index, and the adapter list is searched for that index. For
 * a Wi-Fi adapter, the live connection is also queried for its rate and signal. Any failed step
 * returns the record with valid still false.
 */
#include "client/psn/network_path.h"

#include <arpa/inet.h>

#include <algorithm>
#include <vector>

#include "platform/network_link.h"

namespace orvane {

NetPathInfo DescribeNetworkPath(const std::string& address) {
  return DescribeNetworkPath(address, platform::SystemNetworkLinks());
}

NetPathInfo DescribeNetworkPath(const std::string& address, platform::NetworkLinks& links) {
  NetPathInfo info;
  in_addr parsed{};
  if (inet_pton(AF_INET, address.c_str(), &parsed) != 1) return info;
  // inet_pton gives network byte order, while RouteInterface is given the address in host order.
  std::optional<std::uint32_t> index = links.RouteInterface(ntohl(parsed.s_addr));
  if (!index) return info;
  std::vector<platform::NetworkAdapter> adapters;
  if (!links.ListAdapters(adapters)) return info;
  auto found = std::find_if(adapters.begin(), adapters.end(),
                            [&](const platform::NetworkAdapter& a) { return a.index == *index; });
  if (found == adapters.end()) return info;

  info.valid = true;
  info.adapter = found->friendlyName;
  info.wifi = found->wifi;
  // The slower direction is taken. Example: 1 Gbit/s each way gives 1000 Mbps; a zero or unknown
  // speed leaves mbps at 0.
  std::uint64_t linkBps = std::min(found->transmitBps, found->receiveBps);
  if (linkBps != 0 && linkBps != platform::kUnknownLinkSpeed) info.mbps = linkBps / 1'000'000;

  if (!info.wifi) return info;
  // The connection's own rate says more about a Wi-Fi link than the adapter's nominal speed.
  if (std::optional<platform::WifiLink> wifi = links.QueryWifi(found->name)) {
    info.signal = wifi->signalQuality;
    std::uint64_t rateKbps = std::min(wifi->receiveKbps, wifi->transmitKbps);
    // Example: receive 866700 kbps and transmit 433300 kbps give 433 Mbps; a zero rate keeps the
    // adapter's speed.
    if (rateKbps != 0) info.mbps = rateKbps / 1000;
  }
  return info;
}

}  // namespace orvane
