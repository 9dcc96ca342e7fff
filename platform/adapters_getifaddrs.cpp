/*
 * Builds the system's adapter list from getifaddrs: every IPv4 entry that is up and has both an
 * address and a mask becomes an AdapterAddress with dotted text, its kind chosen by KindOf from
 * interface flags and a sysfs probe.
 */
#include "platform/adapters.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <sys/stat.h>

namespace orvane::platform {
namespace {

AdapterKind KindOf(const ifaddrs *ifa) {
    if (ifa->ifa_flags & (IFF_LOOPBACK | IFF_POINTOPOINT)) return AdapterKind::Other;
    std::string wireless = std::string("/sys/class/net/") + ifa->ifa_name + "/wireless";
    struct stat st;
    // Only existence is tested; any stat failure, a missing /sys included, falls through to
    // Ethernet.
    if (stat(wireless.c_str(), &st) == 0) return AdapterKind::Wireless;
    // Bridges, bonds and virtual Ethernet pairs carry Ethernet frames and reach a LAN just the same.
    return AdapterKind::Ethernet;
}

}  // namespace

bool ListAdaptersSystem(std::vector<AdapterAddress> &out) {
    ifaddrs *list = nullptr;
    // Entries are appended to `out`, which is not cleared; on failure it is left as it was.
    if (getifaddrs(&list) != 0) return false;
    for (ifaddrs *ifa = list; ifa; ifa = ifa->ifa_next) {
        // getifaddrs gives one entry per address, so an interface with two IPv4 addresses yields
        // two entries.
        if (!ifa->ifa_addr || !ifa->ifa_netmask || ifa->ifa_addr->sa_family != AF_INET) continue;
        if (!(ifa->ifa_flags & IFF_UP)) continue;
        char addr[INET_ADDRSTRLEN] = {};
        char mask[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(ifa->ifa_addr)->sin_addr, addr, sizeof(addr));
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(ifa->ifa_netmask)->sin_addr, mask, sizeof(mask));
        out.push_back(AdapterAddress{ifa->ifa_name, KindOf(ifa), addr, mask});
    }
    freeifaddrs(list);
    return true;
}

}  // namespace orvane::platform
