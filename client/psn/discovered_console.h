#pragma once

// One console found on the local network, as the engine's discovery reported it. A record of its
// own so that the launcher's state can be built from it without the discovery client.

#include <cstdint>
#include <string>

namespace orvane {

struct DiscoveredConsole {
  std::uint32_t state = 0;  // 1 on, 2 rest mode, 0 anything else the engine reported
  std::string name;
  std::string address;
  std::string host_id;  // equals the RegisteredConsole's mac apart from letter case
  std::string system_version;
  std::string running_app;  // empty when none
  bool is_ps5 = false;
  std::uint32_t target = 0;  // one million and above: a PS5
};

}  // namespace orvane
