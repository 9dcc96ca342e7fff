// The engine's console-service handlers: LAN discovery on and off with the host list, waking a
// console, and registering the PC with a console. They run on the main thread; the discovery and
// registration callbacks run on their own threads and only send messages.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <string>
#include <vector>

#include "protocol/reader.h"

// The directed broadcast address (port 0) of every IPv4 address of every Ethernet and Wi-Fi
// adapter, in the adapter list's order.
std::vector<sockaddr_in> ListBroadcastSubnets();

// Where discovery searches and wake-up packets go. Unset: the broadcast address (discovery) or
// the address the client names (wake-up), each at the console's own port. Set: every packet goes
// to that address and those ports, which is how a console on a loopback address is reached.
struct DiscoveryTarget {
    bool set = false;
    in_addr address = {};
    uint16_t ps4_port = 0;
    uint16_t ps5_port = 0;
};
void SetDiscoveryTarget(const DiscoveryTarget &target);

void StartDiscovery();
void StopDiscovery();
void HandleWake(ove::Reader &payload);
void StartRegistration(ove::Reader &payload);
void StopRegistration();

// The consoles on a PSN account, asked on a detached thread of their own; the reply comes from it.
void StartPsnDeviceList(uint32_t id, std::string token);
// At the end of input: waits, at most a little longer than one request may take, for the
// device-list threads still running.
void WaitForPsnDeviceLists();
void SendNewDeviceUid(uint32_t id);
void HandlePsnDeviceList(ove::Reader &payload);
void HandleNewDeviceUid(ove::Reader &payload);

// Dispatcher entries of the messages without payload.
inline void HandleDiscoveryStart(ove::Reader &) { StartDiscovery(); }
inline void HandleDiscoveryStop(ove::Reader &) { StopDiscovery(); }
inline void HandleRegistrationStop(ove::Reader &) { StopRegistration(); }
