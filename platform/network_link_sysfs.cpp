/*
 * Answers the three link queries from live kernel state, reading it afresh on every call.
 * RouteInterface lets the kernel choose a source address for the destination and maps that address
 * back to an interface index through getifaddrs. ListAdapters walks the same list, one adapter per
 * interface name, and fills its alias, kind and speed from that interface's folder under the sysfs
 * root. QueryWifi finds the named interface in the wireless statistics file and rescales its link
 * quality to a percentage.
 */
#include "platform/network_link_sysfs.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>
#include <utility>

namespace orvane::platform {

namespace {

// mac80211 drivers scale the wireless statistics' link quality to 0..70.
constexpr double kLinkQualityMax = 70.0;

// Frees the getifaddrs list on every return path, including the early returns once it has been
// filled.
struct IfaddrsList {
  ifaddrs* list = nullptr;
  ~IfaddrsList() {
    if (list != nullptr) freeifaddrs(list);
  }
};

// The address must be AF_INET; the result is in host byte order, so masks and comparisons work on
// plain integers.
std::uint32_t Ipv4Of(const sockaddr* address) {
  return ntohl(reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr);
}

// None when the file cannot be opened or has no line; a file holding only a newline gives an empty
// string, which callers check themselves.
std::optional<std::string> ReadFirstLine(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  return line;
}

}  // namespace

LinuxNetworkLinks::LinuxNetworkLinks(std::filesystem::path sysClassNet, std::filesystem::path procNetWireless)
    : sysClassNet_(std::move(sysClassNet)), procNetWireless_(std::move(procNetWireless)) {}

std::optional<std::uint32_t> LinuxNetworkLinks::RouteInterface(std::uint32_t ipv4) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9);  // any port: connecting a UDP socket only picks the route
  to.sin_addr.s_addr = htonl(ipv4);
  sockaddr_in local{};
  socklen_t localSize = sizeof(local);
  bool routed = connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) == 0 &&
                getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localSize) == 0;
  close(fd);
  if (!routed) return std::nullopt;

  IfaddrsList interfaces;
  if (getifaddrs(&interfaces.list) != 0) return std::nullopt;
  std::uint32_t source = ntohl(local.sin_addr.s_addr);
  // The interface that owns the source address; failing that (a loopback address other than
  // the interface's own), the one whose subnet holds it.
  const ifaddrs* owner = nullptr;
  const ifaddrs* subnet = nullptr;
  for (const ifaddrs* ifa = interfaces.list; ifa != nullptr; ifa = ifa->ifa_next) {
    if (ifa->ifa_addr == nullptr || ifa->ifa_addr->sa_family != AF_INET) continue;
    std::uint32_t own = Ipv4Of(ifa->ifa_addr);
    if (own == source) {
      owner = ifa;
      // An exact owner wins even over a subnet match seen earlier in the list.
      break;
    }
    if (subnet == nullptr && ifa->ifa_netmask != nullptr) {
      std::uint32_t mask = Ipv4Of(ifa->ifa_netmask);
      if (mask != 0 && (own & mask) == (source & mask)) subnet = ifa;
    }
  }
  const ifaddrs* found = owner != nullptr ? owner : subnet;
  if (found == nullptr) return std::nullopt;
  unsigned index = if_nametoindex(found->ifa_name);
  if (index == 0) return std::nullopt;
  return static_cast<std::uint32_t>(index);
}

// Appends to out without clearing it; the duplicate check also skips names already in out before
// the call.
bool LinuxNetworkLinks::ListAdapters(std::vector<NetworkAdapter>& out) {
  IfaddrsList interfaces;
  if (getifaddrs(&interfaces.list) != 0) return false;
  for (const ifaddrs* ifa = interfaces.list; ifa != nullptr; ifa = ifa->ifa_next) {
    if (ifa->ifa_addr == nullptr || ifa->ifa_addr->sa_family != AF_INET) continue;
    std::string name = ifa->ifa_name;
    // An interface with several IPv4 addresses is still one adapter.
    if (std::any_of(out.begin(), out.end(), [&](const NetworkAdapter& a) { return a.name == name; })) continue;

    NetworkAdapter adapter;
    adapter.index = if_nametoindex(ifa->ifa_name);
    adapter.name = name;
    std::filesystem::path folder = sysClassNet_ / name;
    // The alias is the name a user gave the interface; most have none.
    std::optional<std::string> alias = ReadFirstLine(folder / "ifalias");
    adapter.friendlyName = alias && !alias->empty() ? *alias : name;
    std::error_code ignored;
    adapter.wifi =
        std::filesystem::exists(folder / "wireless", ignored) || std::filesystem::exists(folder / "phy80211", ignored);
    // Mbit/s; -1, an error on reading or nothing at all mean the driver does not know.
    if (std::optional<std::string> speed = ReadFirstLine(folder / "speed")) {
      char* end = nullptr;
      long long mbps = std::strtoll(speed->c_str(), &end, 10);
      // One sysfs value serves both directions, e.g. "1000" gives 1,000,000,000 bit/s each way.
      if (end != speed->c_str() && mbps > 0)
        adapter.transmitBps = adapter.receiveBps = std::uint64_t(mbps) * 1'000'000u;
    }
    out.push_back(std::move(adapter));
  }
  return true;
}

std::optional<WifiLink> LinuxNetworkLinks::QueryWifi(const std::string& adapterName) {
  // The file is reopened on each call; an unreadable file, or one with fewer than two lines, gives
  // none.
  std::ifstream in(procNetWireless_);
  std::string line;
  // Two header lines, then "<name>: <status> <quality>. <level>. <noise> ..." per interface.
  for (int skipped = 0; skipped < 2; ++skipped)
    if (!std::getline(in, line)) return std::nullopt;
  while (std::getline(in, line)) {
    std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::size_t first = line.find_first_not_of(' ');
    if (first >= colon || line.substr(first, colon - first) != adapterName) continue;
    std::istringstream fields(line.substr(colon + 1));
    std::string status;
    double quality = 0.0;
    // The status field is read and ignored; a quality that does not parse gives none without
    // trying later lines.
    if (!(fields >> status >> quality)) return std::nullopt;
    WifiLink link;
    // Example: quality "54." reads as 54, giving 54 * 100 / 70 = 77.1, rounded to 77; anything
    // above 70 clamps to 100.
    link.signalQuality =
        static_cast<std::int32_t>(std::lround(std::clamp(quality * 100.0 / kLinkQualityMax, 0.0, 100.0)));
    return link;
  }
  return std::nullopt;
}

NetworkLinks& SystemNetworkLinks() {
  // Built on the first call with the system paths; every caller shares this one object.
  static LinuxNetworkLinks links;
  return links;
}

}  // namespace orvane::platform
