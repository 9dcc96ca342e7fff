// The engine program's whole run, from the "--version" check to the process end, shared by the
// product's entry point and the test build's, which differ only in the options they pass.
#pragma once

#include "host/service_handlers.h"
#include "services/psn_requests.h"
#include "services/push_websocket.h"
#include "services/stun.h"

struct EngineOptions {
    // Where discovery and wake-up packets go; unset: the broadcast address and the consoles' ports.
    DiscoveryTarget discovery;
    // The PSN web hosts and their trust anchor; null: the PSN's own hosts and the system's anchors.
    const KestrinPsnWebConfig *psn_web = nullptr;
    // The push server's address service and its trust anchor; null: none configured.
    const KestrinPushConfig *push = nullptr;
    // The STUN server list's address and the built-in servers (KESTRIN_STUN_BUILTIN_COUNT entries);
    // null: the public ones.
    const char *stun_list_url = nullptr;
    const KestrinHolepunchStunServer *stun_builtin = nullptr;
    // The local SSDP daemon socket the UPnP gateway search asks before it searches the network;
    // null: the system's.
    const char *upnp_discovery_socket = nullptr;
};

// Runs the engine. Returns only for "--version" and for the start-up failures (exit codes 0, 1
// and 2); every later end goes through EndProcess, so no static destructor runs under a thread
// that is still working.
int RunEngine(int argc, char **argv, const EngineOptions &options);
