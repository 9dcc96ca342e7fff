#pragma once

// Over which local adapter the PC reaches a console, whether it is Wi-Fi, how fast the link is
// and how strong the Wi-Fi signal is: streaming quality depends on exactly this. Asked afresh on
// every call; never fails, a failure leaves the record as far as it was filled.

#include <cstdint>
#include <string>

namespace orvane {

namespace platform {
class NetworkLinks;
}

struct NetPathInfo {
  bool valid = false;  // the adapter that carries the route was found
  bool wifi = false;
  std::uint64_t mbps = 0;    // the Wi-Fi connection's rate when reported, else the adapter's link speed; 0 for none
  std::int32_t signal = -1;  // Wi-Fi signal quality in percent; -1 when not measured
  std::string adapter;       // the adapter's name as the user sees it, UTF-8
};

// address: the console's IPv4 address in dotted form; anything else gives the empty record.
NetPathInfo DescribeNetworkPath(const std::string& address);
NetPathInfo DescribeNetworkPath(const std::string& address, platform::NetworkLinks& links);

}  // namespace orvane
