/*
 * Answers each query from the fields a test filled in, recording every route and Wi-Fi question in
 * the order asked.
 */
#include "platform/network_link.h"

namespace orvane::platform {

std::optional<std::uint32_t> FakeNetworkLinks::RouteInterface(std::uint32_t ipv4) {
  routeQueries.push_back(ipv4);
  return route;
}

bool FakeNetworkLinks::ListAdapters(std::vector<NetworkAdapter>& out) {
  // A failed listing leaves out untouched.
  if (!listOk) return false;
  out = adapters;
  return true;
}

std::optional<WifiLink> FakeNetworkLinks::QueryWifi(const std::string& adapterName) {
  wifiQueries.push_back(adapterName);
  auto found = wifi.find(adapterName);
  if (found == wifi.end()) return std::nullopt;
  return found->second;
}

}  // namespace orvane::platform
