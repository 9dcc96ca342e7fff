// UPnP port mapping of internet play: finds the local Internet Gateway Device, maps the offer's
// UDP ports on it and asks it for the external address. The protocol work is miniupnpc's.
#pragma once

#include <miniupnpc/miniupnpc.h>

#include <cstdint>

#include "kestrin/error.h"
#include "kestrin/log.h"
#include "kestrin/thread.h"

#define KESTRIN_UPNP_ADDR_SIZE 65
#define KESTRIN_UPNP_DISCOVER_WAIT_MS 7000
#define KESTRIN_UPNP_MAPPING_DESCRIPTION "Kestrin Streaming"

enum KestrinHolepunchUpnpState : uint32_t {
    KESTRIN_UPNP_STATE_UNKNOWN = 1,
    KESTRIN_UPNP_STATE_GATEWAY_FOUND = 2,
    KESTRIN_UPNP_STATE_UNAVAILABLE = 4,
};

struct KestrinHolepunchUpnp {
    char lan_addr[KESTRIN_UPNP_ADDR_SIZE];  // filled by the gateway lookup
    UPNPUrls *urls;                         // owned
    IGDdatas *data;                         // owned
    uint32_t state;                         // KestrinHolepunchUpnpState
    KestrinThread thread;
    bool thread_running;
    // Not yet joined: a discovery that outlived its wait is joined at fini.
    bool thread_joinable;
    // Under the state lock: the session was cancelled; the wait for the discovery gives up.
    bool canceled;
    // The session's log and state lock and condition, which the discovery thread shares.
    KestrinLog *log;
    KestrinMutex *state_mutex;
    KestrinCond *state_cond;
    // Where discovery asks a local SSDP daemon first; null is the system's. Tests point it at
    // their own gateway.
    const char *discovery_socket;
};

// Empty record with state KESTRIN_UPNP_STATE_UNKNOWN.
void kestrin_holepunch_upnp_init(KestrinHolepunchUpnp *upnp, KestrinLog *log, KestrinMutex *state_mutex,
                                 KestrinCond *state_cond);
void kestrin_holepunch_upnp_set_discovery_socket(KestrinHolepunchUpnp *upnp, const char *path);

// KESTRIN_ERR_SUCCESS, or KESTRIN_ERR_MEMORY when the records cannot be allocated; a failed
// discovery only sets state KESTRIN_UPNP_STATE_UNAVAILABLE.
KestrinErrorCode kestrin_holepunch_upnp_discover(KestrinHolepunchUpnp *upnp);
// Waits for a discovery still running, deletes the mappings of the non-zero ports when a gateway
// was found and frees the records.
void kestrin_holepunch_upnp_fini(KestrinHolepunchUpnp *upnp, uint16_t ctrl_port, uint16_t data_port);

KestrinErrorCode kestrin_upnp_get_valid_igd(KestrinLog *log, KestrinHolepunchUpnp *upnp);
void *kestrin_upnp_discover_thread_func(void *user);
bool kestrin_upnp_add_mapping(KestrinLog *log, KestrinHolepunchUpnp *upnp, uint16_t external_port,
                              uint16_t internal_port);
// address: KESTRIN_UPNP_ADDR_SIZE bytes.
bool kestrin_upnp_get_external_address(KestrinLog *log, UPNPUrls *urls, IGDdatas *data, char *address);
bool kestrin_upnp_delete_mapping(KestrinLog *log, KestrinHolepunchUpnp *upnp, uint16_t port);
