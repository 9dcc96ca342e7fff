// orvane-engine-test: the engine program built for tests, aimed at loopback peers by two inputs
// the shipped program never reads:
//   ORVANE_TEST_DISCOVERY_TARGET="<IPv4 address>:<PS4 port>:<PS5 port>": discovery searches and
//     wake-up packets go to that address and those ports (broadcasts never reach loopback, and
//     the consoles' ports need privileges);
//   "--test-psn-web <web API host> <CA file>" as the first arguments: the PSN web requests and the
//     push server's address service go to a loopback server whose certificate that CA signed.
#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "host/engine_main.h"

namespace {

DiscoveryTarget ReadDiscoveryTarget() {
    DiscoveryTarget target;
    const char *value = getenv("ORVANE_TEST_DISCOVERY_TARGET");
    if (!value) return target;
    std::string text(value);
    size_t first = text.find(':');
    size_t second = first == std::string::npos ? std::string::npos : text.find(':', first + 1);
    if (second == std::string::npos) return target;
    if (inet_pton(AF_INET, text.substr(0, first).c_str(), &target.address) != 1) return target;
    target.ps4_port = static_cast<uint16_t>(strtoul(text.c_str() + first + 1, nullptr, 10));
    target.ps5_port = static_cast<uint16_t>(strtoul(text.c_str() + second + 1, nullptr, 10));
    target.set = true;
    return target;
}

}  // namespace

int main(int argc, char **argv) {
    EngineOptions options;
    options.discovery = ReadDiscoveryTarget();
    KestrinPsnWebConfig psn_web = {};
    KestrinPushConfig push = {};
    if (argc >= 4 && strcmp(argv[1], "--test-psn-web") == 0) {
        psn_web = {argv[2], nullptr, argv[3]};
        options.psn_web = &psn_web;
        push = {argv[2], argv[3], true};
        options.push = &push;
    }
    return RunEngine(argc, argv, options);
}
