// LAN discovery answers as any machine on the network can send them to the search port: the answer
// read into a console record (from an IPv4 and an IPv6 sender), and what the engine asks of the
// record afterwards.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "services/discovery.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The receiving thread reads at most one packet's size less one and ends it with a NUL.
  if (size > KESTRIN_DISCOVERY_PACKET_SIZE - 1) size = KESTRIN_DISCOVERY_PACKET_SIZE - 1;
  sockaddr_in from4 = {};
  from4.sin_family = AF_INET;
  from4.sin_addr.s_addr = htonl(0xC0A80002);
  sockaddr_in6 from6 = {};
  from6.sin6_family = AF_INET6;
  from6.sin6_addr.s6_addr[15] = 1;
  for (const sockaddr* from : {reinterpret_cast<const sockaddr*>(&from4), reinterpret_cast<const sockaddr*>(&from6)}) {
    std::vector<char> buf(data, data + size);
    buf.push_back('\0');
    KestrinDiscoveryHost host;
    char addr_buf[INET6_ADDRSTRLEN];
    if (kestrin_discovery_srch_response_parse(&host, from, addr_buf, sizeof addr_buf, buf.data(), size) !=
        KESTRIN_ERR_SUCCESS)
      continue;
    // Every text of the record lies in the answer or the address buffer and is terminated there.
    for (const char* text : {host.system_version, host.device_discovery_protocol_version, host.host_name,
                             host.host_type, host.host_id, host.running_app_titleid, host.running_app_name}) {
      if (!text) continue;
      fuzz::Check(text >= buf.data() && text < buf.data() + buf.size());
      fuzz::Check(std::strlen(text) < buf.size() - static_cast<std::size_t>(text - buf.data()));
    }
    fuzz::Check(host.host_addr != nullptr);
    kestrin_discovery_host_is_ps5(&host);
    kestrin_discovery_host_system_version_target(&host);
    kestrin_discovery_host_state_string(host.state);
  }
  return 0;
}
