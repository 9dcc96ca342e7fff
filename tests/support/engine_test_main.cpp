// orvane-engine-test: the engine program built for tests, aimed at loopback peers by two inputs
// the shipped program never reads:
//   ORVANE_TEST_DISCOVERY_TARGET="<IPv4 address>:<PS4 port>:<PS5 port>": discovery searches and
//     wake-up packets go to that address and those ports (broadcasts never reach loopback, and
//     the consoles' ports need privileges);
//   "--test-psn-web <web API host> <CA file>": the PSN web requests and the push server's address
//     service go to a loopback server whose certificate that CA signed;
//   "--test-stun <IPv4 address> <port>": every built-in STUN server is that one, and the server
//     list is fetched from a port of that address where nothing answers (so the built-in list is
//     used). Options may follow one another.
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
    static KestrinHolepunchStunServer stun[KESTRIN_STUN_BUILTIN_COUNT];
    std::string stun_list_url;
    for (int i = 1; i < argc;) {
        if (strcmp(argv[i], "--test-psn-web") == 0 && i + 2 < argc) {
            psn_web = {argv[i + 1], nullptr, argv[i + 2]};
            options.psn_web = &psn_web;
            push = {argv[i + 1], argv[i + 2], true};
            options.push = &push;
            i += 3;
        } else if (strcmp(argv[i], "--test-stun") == 0 && i + 2 < argc) {
            auto port = static_cast<uint16_t>(strtoul(argv[i + 2], nullptr, 10));
            for (KestrinHolepunchStunServer &server : stun) server = {argv[i + 1], port};
            options.stun_builtin = stun;
            // The STUN port is UDP; a TCP connection to it is refused at once.
            stun_list_url = std::string("http://") + argv[i + 1] + ":" + argv[i + 2] + "/";
            options.stun_list_url = stun_list_url.c_str();
            i += 3;
        } else if (strcmp(argv[i], "--test-upnp") == 0 && i + 1 < argc) {
            options.upnp_discovery_socket = argv[i + 1];
            i += 2;
        } else {
            break;
        }
    }
    return RunEngine(argc, argv, options);
}
