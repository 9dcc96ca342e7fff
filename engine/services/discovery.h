// LAN discovery and wake-up of consoles: the search and wake-up datagrams, the answer parser,
// the receiving thread and the discovery service that keeps a table of the consoles that answer.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

#include "kestrin/error.h"
#include "kestrin/log.h"
#include "kestrin/socket.h"
#include "kestrin/thread.h"
#include "services/discovery_log_limit.h"

#define KESTRIN_DISCOVERY_PORT_PS4 987
#define KESTRIN_DISCOVERY_PORT_PS5 9302
#define KESTRIN_DISCOVERY_PORT_LOCAL_MIN 9303
#define KESTRIN_DISCOVERY_PORT_LOCAL_MAX 9319
#define KESTRIN_DISCOVERY_PROTOCOL_VERSION_PS4 "00020020"
#define KESTRIN_DISCOVERY_PROTOCOL_VERSION_PS5 "00030010"
#define KESTRIN_DISCOVERY_PACKET_SIZE 512

struct KestrinDiscovery {
    KestrinLog *log;
    kestrin_socket_t socket;
    sockaddr_storage local_addr;
};

enum KestrinDiscoveryCmd : uint32_t {
    KESTRIN_DISCOVERY_CMD_SRCH = 0,
    KESTRIN_DISCOVERY_CMD_WAKEUP = 1,
};

struct KestrinDiscoveryPacket {
    KestrinDiscoveryCmd cmd;
    const char *protocol_version;
    uint64_t user_credential;  // wake-up only
};

enum KestrinDiscoveryHostState : uint32_t {
    KESTRIN_DISCOVERY_HOST_STATE_UNKNOWN = 0,
    KESTRIN_DISCOVERY_HOST_STATE_READY = 1,
    KESTRIN_DISCOVERY_HOST_STATE_STANDBY = 2,
};

// While parsing, the texts point into the answer; in the service's table they are heap copies.
// Any text may be null.
struct KestrinDiscoveryHost {
    KestrinDiscoveryHostState state;
    uint16_t host_request_port;
    const char *host_addr;
    const char *system_version;
    const char *device_discovery_protocol_version;
    const char *host_name;
    const char *host_type;
    const char *host_id;
    const char *running_app_titleid;
    const char *running_app_name;
};

typedef void (*KestrinDiscoveryCb)(const KestrinDiscoveryHost *host, void *user);

struct KestrinDiscoveryThread {
    KestrinThread thread;
    KestrinStopPipe stop_pipe;
    KestrinDiscovery *discovery;
    KestrinDiscoveryCb cb;
    void *cb_user;
    bool oneshot;
    KestrinDiscoveryLogLimit invalid_log;  // "Discovery Response invalid" (this thread only)
};

typedef void (*KestrinDiscoveryServiceCb)(const KestrinDiscoveryHost *hosts, size_t hosts_count, void *user);

struct KestrinDiscoveryServiceOptions {
    size_t hosts_max;
    uint64_t host_drop_pings;
    uint64_t ping_ms;
    uint64_t ping_initial_ms;
    const sockaddr *send_addr;
    socklen_t send_addr_size;
    const sockaddr_storage *broadcast_addrs;  // extra broadcast addresses, besides 255.255.255.255
    size_t broadcast_num;
    const char *send_host;  // resolved once at the first ping; may be null
    // The consoles' ports; 0 means the consoles' own (987 and 9302). Tests point them elsewhere.
    uint16_t ps4_port;
    uint16_t ps5_port;
    KestrinDiscoveryServiceCb cb;
    void *cb_user;
};

struct KestrinDiscoveryService {
    KestrinLog *log;
    KestrinDiscoveryServiceOptions options;  // addresses and send host copied to the heap
    uint64_t ping_index;
    // The last round of searches: how many failed, and the first one's errno (search thread only).
    unsigned search_failures;
    int search_errno;
    KestrinDiscoveryHost *hosts;
    uint64_t *host_last_ping;
    size_t hosts_count;
    KestrinDiscoveryLogLimit no_id_log;     // answers without an id (under state_mutex)
    KestrinDiscoveryLogLimit no_space_log;  // new consoles while the table is full (under state_mutex)
    KestrinDiscoveryLogLimit new_host_log;  // consoles seen for the first time (under state_mutex)
    KestrinDiscoveryLogLimit gone_host_log; // consoles that stopped answering (under state_mutex)
    KestrinMutex state_mutex;
    KestrinDiscovery discovery;
    KestrinThread thread;
    KestrinBoolVar stop_cond;
};

KestrinErrorCode kestrin_discovery_init(KestrinDiscovery *discovery, KestrinLog *log, sa_family_t family);
void kestrin_discovery_fini(KestrinDiscovery *discovery);
// Bytes written without the NUL, or -1.
int kestrin_discovery_packet_fmt(char *buf, size_t buf_size, const KestrinDiscoveryPacket *packet);
KestrinErrorCode kestrin_discovery_send(KestrinDiscovery *discovery, const KestrinDiscoveryPacket *packet,
                                        const sockaddr *addr, socklen_t addr_size);
// Cuts buf in place; the host's texts point into buf and addr_buf.
KestrinErrorCode kestrin_discovery_srch_response_parse(KestrinDiscoveryHost *host, const sockaddr *addr,
                                                       char *addr_buf, size_t addr_buf_size, char *buf,
                                                       size_t buf_size);

KestrinErrorCode kestrin_discovery_thread_start(KestrinDiscoveryThread *thread, KestrinDiscovery *discovery,
                                                KestrinDiscoveryCb cb, void *cb_user);
KestrinErrorCode kestrin_discovery_thread_start_oneshot(KestrinDiscoveryThread *thread, KestrinDiscovery *discovery,
                                                        KestrinDiscoveryCb cb, void *cb_user);
void kestrin_discovery_thread_stop(KestrinDiscoveryThread *thread);

// discovery may be null: a temporary one of the address's family is used.
KestrinErrorCode kestrin_discovery_wakeup(KestrinLog *log, KestrinDiscovery *discovery, const char *host,
                                          uint64_t user_credential, bool ps5);
// Same with the console's port given; 0 is the console's own.
KestrinErrorCode kestrin_discovery_wakeup_port(KestrinLog *log, KestrinDiscovery *discovery, const char *host,
                                               uint64_t user_credential, bool ps5, uint16_t port);

bool kestrin_discovery_host_is_ps5(const KestrinDiscoveryHost *host);
uint32_t kestrin_discovery_host_system_version_target(const KestrinDiscoveryHost *host);
const char *kestrin_discovery_host_state_string(KestrinDiscoveryHostState state);

KestrinErrorCode kestrin_discovery_service_init(KestrinDiscoveryService *service,
                                                const KestrinDiscoveryServiceOptions *options, KestrinLog *log);
void kestrin_discovery_service_fini(KestrinDiscoveryService *service);
