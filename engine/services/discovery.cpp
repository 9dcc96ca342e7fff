/*
 * Finds consoles on the local network over UDP and sends them wake-up requests. A KestrinDiscovery
 * owns one UDP socket bound to the first free port of a local range, and each packet is formatted
 * as text and sent with its terminating NUL. A discovery thread waits on that socket and a stop
 * pipe, parses each reply as an HTTP-style response into a KestrinDiscoveryHost and hands it to a
 * callback. The service adds a second thread that sends a round of searches every ping_ms, while
 * replies are merged into a fixed-capacity host table under state_mutex. Hosts missing for
 * host_drop_pings rounds are dropped, each change is reported through the options callback, and
 * repeated log lines are rate-limited.
 */
#include "services/discovery.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kestrin/clock.h"
#include "kestrin/http.h"

// The only field is the protocol version, filled in by kestrin_discovery_packet_fmt.
static const char kSrchFmt[] = "SRCH * HTTP/1.1\ndevice-discovery-protocol-version:%s\n";
// Takes the user credential as an unsigned decimal, then the protocol version, in that order of
// arguments.
static const char kWakeupFmt[] =
    "WAKEUP * HTTP/1.1\nclient-type:vr\nauth-type:R\nmodel:w\napp-type:r\nuser-credential:%llu\n"
    "device-discovery-protocol-version:%s\n";

// Writes the port in network byte order for IPv4 or IPv6; an address of any other family is left
// unchanged.
static void set_port(sockaddr *addr, uint16_t port) {
    if (addr->sa_family == AF_INET)
        reinterpret_cast<sockaddr_in *>(addr)->sin_port = htons(port);
    else if (addr->sa_family == AF_INET6)
        reinterpret_cast<sockaddr_in6 *>(addr)->sin6_port = htons(port);
}

// Binds to the wildcard address of the family; any family other than AF_INET is treated as IPv6.
// Port 0 lets the system choose, and *bound is filled whether or not bind succeeds.
static bool bind_port(kestrin_socket_t sock, sa_family_t family, uint16_t port, sockaddr_storage *bound) {
    memset(bound, 0, sizeof(*bound));
    socklen_t len;
    if (family == AF_INET) {
        auto *in = reinterpret_cast<sockaddr_in *>(bound);
        in->sin_family = AF_INET;
        in->sin_addr.s_addr = htonl(INADDR_ANY);
        in->sin_port = htons(port);
        len = sizeof(sockaddr_in);
    } else {
        auto *in6 = reinterpret_cast<sockaddr_in6 *>(bound);
        in6->sin6_family = AF_INET6;
        in6->sin6_addr = in6addr_any;
        in6->sin6_port = htons(port);
        len = sizeof(sockaddr_in6);
    }
    return bind(sock, reinterpret_cast<sockaddr *>(bound), len) == 0;
}

// Families other than IPv4 and IPv6 are rejected before any socket is opened. After a bind failure
// the socket is closed and marked invalid, so a later kestrin_discovery_fini does nothing.
KestrinErrorCode kestrin_discovery_init(KestrinDiscovery *discovery, KestrinLog *log, sa_family_t family) {
    if (family != AF_INET && family != AF_INET6) return KESTRIN_ERR_INVALID_DATA;
    discovery->log = log;
    discovery->socket = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (!KESTRIN_SOCKET_IS_VALID(discovery->socket)) {
        KESTRIN_LOGE(log, "Discovery failed to create socket");
        return KESTRIN_ERR_NETWORK;
    }

    // Several engines (or tests) on one PC each need a port of their own; the consoles answer
    // to whatever port the search came from.
    bool bound = false;
    // The counter is unsigned rather than uint16_t, so a range ending at 65535 still ends the loop
    // instead of wrapping. Ports are tried in ascending order: if the lowest is taken and the next
    // is free, the next one is used.
    for (unsigned port = KESTRIN_DISCOVERY_PORT_LOCAL_MIN; port <= KESTRIN_DISCOVERY_PORT_LOCAL_MAX; port++) {
        if (bind_port(discovery->socket, family, static_cast<uint16_t>(port), &discovery->local_addr)) {
            bound = true;
            break;
        }
        if (port < KESTRIN_DISCOVERY_PORT_LOCAL_MAX)
            KESTRIN_LOGI(log, "Discovery failed to bind port %u, trying one higher", port);
        else
            KESTRIN_LOGI(log, "Discovery failed to bind port %u, trying random", port);
    }
    // Port 0 is the last resort: the system picks any free port, and replies still come back to
    // it.
    if (!bound && !bind_port(discovery->socket, family, 0, &discovery->local_addr)) {
        KESTRIN_LOGE(log, "Discovery failed to bind");
        close(discovery->socket);
        discovery->socket = KESTRIN_INVALID_SOCKET;
        return KESTRIN_ERR_NETWORK;
    }

    // Without SO_BROADCAST, sends to a broadcast address fail. A failure here is only logged, and
    // init still succeeds.
    const int broadcast = 1;
    if (setsockopt(discovery->socket, SOL_SOCKET, SO_BROADCAST, &broadcast, sizeof(broadcast)) != 0)
        KESTRIN_LOGE(log, "Discovery failed to setsockopt SO_BROADCAST");
    return KESTRIN_ERR_SUCCESS;
}

// Calling it twice is harmless, because the socket is marked invalid after the first close.
void kestrin_discovery_fini(KestrinDiscovery *discovery) {
    if (KESTRIN_SOCKET_IS_VALID(discovery->socket)) close(discovery->socket);
    discovery->socket = KESTRIN_INVALID_SOCKET;
}

// Returns what snprintf returns: the full text length without the NUL, which may be at least
// buf_size when the text was cut short. Returns -1 when no protocol version is set or the command
// is unknown.
int kestrin_discovery_packet_fmt(char *buf, size_t buf_size, const KestrinDiscoveryPacket *packet) {
    if (!packet->protocol_version) return -1;
    switch (packet->cmd) {
        case KESTRIN_DISCOVERY_CMD_SRCH:
            return snprintf(buf, buf_size, kSrchFmt, packet->protocol_version);
        case KESTRIN_DISCOVERY_CMD_WAKEUP:
            return snprintf(buf, buf_size, kWakeupFmt, static_cast<unsigned long long>(packet->user_credential),
                            packet->protocol_version);
    }
    return -1;
}

// The target must have the same family as the bound socket; otherwise nothing is sent.
KestrinErrorCode kestrin_discovery_send(KestrinDiscovery *discovery, const KestrinDiscoveryPacket *packet,
                                        const sockaddr *addr, socklen_t addr_size) {
    if (addr->sa_family != discovery->local_addr.ss_family) return KESTRIN_ERR_INVALID_DATA;
    char buf[KESTRIN_DISCOVERY_PACKET_SIZE];
    int len = kestrin_discovery_packet_fmt(buf, sizeof(buf), packet);
    if (len < 0) return KESTRIN_ERR_UNKNOWN;
    // A length equal to the buffer size means the text was truncated. One byte less still fits,
    // because the NUL sent with it then takes the last byte.
    if (static_cast<size_t>(len) >= sizeof(buf)) return KESTRIN_ERR_BUF_TOO_SMALL;
    // The consoles expect the terminating NUL as part of the datagram.
    ssize_t sent = sendto(discovery->socket, buf, static_cast<size_t>(len) + 1, MSG_NOSIGNAL, addr, addr_size);
    // A failed send is a failure on either family: a wake-up that never left must not be reported
    // as sent. The caller logs it (errno is kept): a search repeated every half second must not
    // repeat its failure in the log as often.
    if (sent < 0) return KESTRIN_ERR_NETWORK;
    return KESTRIN_ERR_SUCCESS;
}

// Fills host from one reply datagram. The address text is written into addr_buf, so
// host->host_addr is valid only while addr_buf is. It stays null if the family is neither IPv4 nor
// IPv6 or inet_ntop fails, because the memset clears every field first.
KestrinErrorCode kestrin_discovery_srch_response_parse(KestrinDiscoveryHost *host, const sockaddr *addr,
                                                       char *addr_buf, size_t addr_buf_size, char *buf,
                                                       size_t buf_size) {
    KestrinHttpResponse response;
    KestrinErrorCode err = kestrin_http_response_parse(&response, buf, buf_size);
    if (err != KESTRIN_ERR_SUCCESS) return err;

    memset(host, 0, sizeof(*host));
    if (addr->sa_family == AF_INET)
        host->host_addr = inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(addr)->sin_addr, addr_buf,
                                    static_cast<socklen_t>(addr_buf_size));
    else if (addr->sa_family == AF_INET6)
        host->host_addr = inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 *>(addr)->sin6_addr, addr_buf,
                                    static_cast<socklen_t>(addr_buf_size));

    // 200 marks the host ready and 620 marks it standby; any other status code gives the unknown
    // state.
    switch (response.code) {
        case 200: host->state = KESTRIN_DISCOVERY_HOST_STATE_READY; break;
        case 620: host->state = KESTRIN_DISCOVERY_HOST_STATE_STANDBY; break;
        default: host->state = KESTRIN_DISCOVERY_HOST_STATE_UNKNOWN; break;
    }

    // Keys are matched exactly and case-sensitively, and headers with other keys are ignored. When
    // a key repeats, the last value wins. Base 0 makes strtoul accept a 0x or leading-zero port,
    // and the result is cut to 16 bits.
    for (KestrinHttpHeader *header = response.headers; header; header = header->next) {
        if (strcmp(header->key, "system-version") == 0)
            host->system_version = header->value;
        else if (strcmp(header->key, "device-discovery-protocol-version") == 0)
            host->device_discovery_protocol_version = header->value;
        else if (strcmp(header->key, "host-request-port") == 0)
            host->host_request_port = static_cast<uint16_t>(strtoul(header->value, nullptr, 0));
        else if (strcmp(header->key, "host-name") == 0)
            host->host_name = header->value;
        else if (strcmp(header->key, "host-type") == 0)
            host->host_type = header->value;
        else if (strcmp(header->key, "host-id") == 0)
            host->host_id = header->value;
        else if (strcmp(header->key, "running-app-titleid") == 0)
            host->running_app_titleid = header->value;
        else if (strcmp(header->key, "running-app-name") == 0)
            host->running_app_name = header->value;
    }
    kestrin_http_response_fini(&response);
    return KESTRIN_ERR_SUCCESS;
}

// These texts serve both as the rate-limit counters' labels and as the summaries said when
// held-back lines are counted.
static const char kInvalidResponseText[] = "Discovery Response invalid";
static const char kNoIdText[] = "Discovery Service received host without id";
static const char kNoSpaceText[] = "Discovery Service received new host, but no space available";
// A LAN has a few consoles; a host that sends ever new ids is cut to a few lines a minute.
static const uint64_t kHostLinesPerInterval = 8;
static const char kNewHostText[] = "Discovery Service detected new host";
static const char kGoneHostText[] = "Discovery Service: Host no longer available";

// Receives replies until stopped. A timeout only closes an interval of held-back "invalid
// response" lines. A select or read failure ends the thread, and so does the first parsed reply in
// oneshot mode.
static void *discovery_thread_func(void *user) {
    kestrin_thread_start_hook_run(KESTRIN_THREAD_ROLE_DISCOVERY);
    auto *thread = static_cast<KestrinDiscoveryThread *>(user);
    KestrinDiscovery *discovery = thread->discovery;
    while (true) {
        // The wait is bounded by when the invalid-response log interval ends, so its summary is
        // said even when no packet arrives.
        int64_t wait_ms = kestrin_discovery_log_limit_wait_ms(&thread->invalid_log, kestrin_time_now_monotonic_ms());
        KestrinErrorCode err = kestrin_stop_pipe_select_single(&thread->stop_pipe, discovery->socket, false, wait_ms);
        if (err == KESTRIN_ERR_CANCELED) break;
        if (err == KESTRIN_ERR_TIMEOUT) {
            kestrin_discovery_log_limit_end_interval(discovery->log, KESTRIN_LOG_INFO, &thread->invalid_log,
                                                     kInvalidResponseText, kestrin_time_now_monotonic_ms(), false);
            continue;
        }
        if (err != KESTRIN_ERR_SUCCESS) {
            KESTRIN_LOGE(discovery->log, "Discovery thread failed to select");
            break;
        }
        char buf[KESTRIN_DISCOVERY_PACKET_SIZE];
        sockaddr_storage client_addr;
        socklen_t client_addr_size = sizeof(client_addr);
        // One byte is kept free so the datagram can be NUL-terminated below before it is parsed as
        // text.
        ssize_t n = recvfrom(discovery->socket, buf, sizeof(buf) - 1, 0, reinterpret_cast<sockaddr *>(&client_addr),
                             &client_addr_size);
        if (n < 0) {
            // EINTR and EAGAIN are transient, so the wait simply starts again.
            if (errno == EINTR || errno == EAGAIN) continue;
            KESTRIN_LOGE(discovery->log, "Discovery thread failed to read from socket");
            break;
        }
        // Empty datagrams carry nothing to parse and are skipped silently.
        if (n == 0) continue;
        buf[n] = '\0';

        KestrinDiscoveryHost host;
        char addr_buf[INET6_ADDRSTRLEN];
        if (kestrin_discovery_srch_response_parse(&host, reinterpret_cast<sockaddr *>(&client_addr), addr_buf,
                                                  sizeof(addr_buf), buf, static_cast<size_t>(n)) !=
            KESTRIN_ERR_SUCCESS) {
            kestrin_discovery_log_limited(discovery->log, KESTRIN_LOG_INFO, &thread->invalid_log, kInvalidResponseText,
                                          kestrin_time_now_monotonic_ms());
            continue;
        }
        // host points into local buffers of this iteration, so the callback must copy anything it
        // keeps; the service does this with strdup.
        if (thread->cb) thread->cb(&host, thread->cb_user);
        // Only a reply that parsed counts in oneshot mode; invalid datagrams keep the thread
        // waiting.
        if (thread->oneshot) break;
    }
    // The final flush passes true, so counts still held back are said now instead of waiting for
    // their interval to end.
    kestrin_discovery_log_limit_end_interval(discovery->log, KESTRIN_LOG_INFO, &thread->invalid_log,
                                             kInvalidResponseText, kestrin_time_now_monotonic_ms(), true);
    return nullptr;
}

// Every field is set before the thread is created, because the thread reads them at once. If
// creating the thread fails, the stop pipe is released again, so nothing is left to stop.
static KestrinErrorCode discovery_thread_start(KestrinDiscoveryThread *thread, KestrinDiscovery *discovery,
                                               KestrinDiscoveryCb cb, void *cb_user, bool oneshot) {
    thread->discovery = discovery;
    thread->cb = cb;
    thread->cb_user = cb_user;
    thread->oneshot = oneshot;
    thread->invalid_log = {};
    KestrinErrorCode err = kestrin_stop_pipe_init(&thread->stop_pipe);
    if (err != KESTRIN_ERR_SUCCESS) {
        KESTRIN_LOGE(discovery->log, "Discovery (thread) failed to create pipe");
        return err;
    }
    err = kestrin_thread_create(&thread->thread, discovery_thread_func, thread);
    if (err != KESTRIN_ERR_SUCCESS) {
        kestrin_stop_pipe_fini(&thread->stop_pipe);
        return err;
    }
    kestrin_thread_set_name(&thread->thread, "Kestrin Discovery");
    return KESTRIN_ERR_SUCCESS;
}

KestrinErrorCode kestrin_discovery_thread_start(KestrinDiscoveryThread *thread, KestrinDiscovery *discovery,
                                                KestrinDiscoveryCb cb, void *cb_user) {
    return discovery_thread_start(thread, discovery, cb, cb_user, false);
}

KestrinErrorCode kestrin_discovery_thread_start_oneshot(KestrinDiscoveryThread *thread, KestrinDiscovery *discovery,
                                                        KestrinDiscoveryCb cb, void *cb_user) {
    return discovery_thread_start(thread, discovery, cb, cb_user, true);
}

// The order matters: signal the pipe, wait for the thread to leave its select, and only then close
// the pipe it was waiting on.
void kestrin_discovery_thread_stop(KestrinDiscoveryThread *thread) {
    kestrin_stop_pipe_stop(&thread->stop_pipe);
    kestrin_thread_join(&thread->thread, nullptr);
    kestrin_stop_pipe_fini(&thread->stop_pipe);
}

// Port 0 makes the wake-up use the default port for the chosen variant.
KestrinErrorCode kestrin_discovery_wakeup(KestrinLog *log, KestrinDiscovery *discovery, const char *host,
                                          uint64_t user_credential, bool ps5) {
    return kestrin_discovery_wakeup_port(log, discovery, host, user_credential, ps5, 0);
}

KestrinErrorCode kestrin_discovery_wakeup_port(KestrinLog *log, KestrinDiscovery *discovery, const char *host,
                                               uint64_t user_credential, bool ps5, uint16_t port) {
    addrinfo hints = {};
    // Any colon is taken to mean an IPv6 literal or name, and lookup is restricted to that family.
    hints.ai_family = strchr(host, ':') ? AF_INET6 : AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo *addrinfos = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &addrinfos) != 0) {
        KESTRIN_LOGE(log, "DiscoveryManager failed to getaddrinfo for wakeup");
        return KESTRIN_ERR_NETWORK;
    }
    sockaddr_storage addr;
    socklen_t addr_size = 0;
    // Takes the first IPv4 or IPv6 entry that fits; addr_size stays 0 when none qualifies.
    for (addrinfo *ai = addrinfos; ai; ai = ai->ai_next) {
        if ((ai->ai_family != AF_INET && ai->ai_family != AF_INET6) || ai->ai_addrlen > sizeof(sockaddr_in6))
            continue;
        memcpy(&addr, ai->ai_addr, ai->ai_addrlen);
        addr_size = ai->ai_addrlen;
        break;
    }
    freeaddrinfo(addrinfos);
    if (addr_size == 0) {
        KESTRIN_LOGE(log, "DiscoveryManager failed to get suitable address from getaddrinfo for wakeup");
        return KESTRIN_ERR_UNKNOWN;
    }

    // The default port is picked by the ps5 flag, the same flag that picks the protocol version
    // below.
    if (port == 0) port = ps5 ? KESTRIN_DISCOVERY_PORT_PS5 : KESTRIN_DISCOVERY_PORT_PS4;
    set_port(reinterpret_cast<sockaddr *>(&addr), port);
    KestrinDiscoveryPacket packet = {};
    packet.cmd = KESTRIN_DISCOVERY_CMD_WAKEUP;
    packet.protocol_version = ps5 ? KESTRIN_DISCOVERY_PROTOCOL_VERSION_PS5 : KESTRIN_DISCOVERY_PROTOCOL_VERSION_PS4;
    packet.user_credential = user_credential;

    // Without a caller-supplied discovery, a temporary one is opened for the address's family,
    // used for this one send and closed again.
    KestrinDiscovery temp;
    KestrinDiscovery *sender = discovery;
    if (!sender) {
        KestrinErrorCode err = kestrin_discovery_init(&temp, log, addr.ss_family);
        if (err != KESTRIN_ERR_SUCCESS) {
            KESTRIN_LOGE(log, "Failed to init temporary discovery for wakeup: %s", kestrin_error_string(err));
            return err;
        }
        sender = &temp;
    }
    KestrinErrorCode err = kestrin_discovery_send(sender, &packet, reinterpret_cast<sockaddr *>(&addr), addr_size);
    // kestrin_discovery_send leaves errno from sendto untouched, so it still explains a network
    // failure here.
    if (err == KESTRIN_ERR_NETWORK) KESTRIN_LOGE(log, "Discovery failed to send: %s", strerror(errno));
    if (!discovery) kestrin_discovery_fini(&temp);
    return err;
}

// True only when the version header is present and equals the PS5 protocol constant exactly.
bool kestrin_discovery_host_is_ps5(const KestrinDiscoveryHost *host) {
    return host->device_discovery_protocol_version &&
           strcmp(host->device_discovery_protocol_version, KESTRIN_DISCOVERY_PROTOCOL_VERSION_PS5) == 0;
}

// The ps5 checks come first. With ps5 and 8050000 the result is 1000000, while a non-ps5 host with
// the same value gets 1000. A non-ps5 7500000 gives 900, and 5000000 gives 800. A missing or
// non-numeric version parses as 0 and gives 0.
uint32_t kestrin_discovery_host_system_version_target(const KestrinDiscoveryHost *host) {
    long long v = host->system_version ? strtoll(host->system_version, nullptr, 10) : 0;
    bool ps5 = kestrin_discovery_host_is_ps5(host);
    if (ps5 && v > 8050000) return 1000100;
    if (ps5 && v == 8050000) return 1000000;
    if (v > 7999999) return 1000;
    if (v > 6999999) return 900;
    if (v <= 0) return 0;
    return 800;
}

const char *kestrin_discovery_host_state_string(KestrinDiscoveryHostState state) {
    switch (state) {
        case KESTRIN_DISCOVERY_HOST_STATE_READY: return "ready";
        case KESTRIN_DISCOVERY_HOST_STATE_STANDBY: return "standby";
        default: return "unknown";
    }
}

// ---------------------------------------------------------------------------------------------
// Discovery service

static void host_free_texts(KestrinDiscoveryHost *host) {
    // Frees the strings the service copied in, but leaves the pointers set. The caller must zero
    // or overwrite the slot afterwards, as service_drop_old_hosts does.
    free(const_cast<char *>(host->host_addr));
    free(const_cast<char *>(host->system_version));
    free(const_cast<char *>(host->device_discovery_protocol_version));
    free(const_cast<char *>(host->host_name));
    free(const_cast<char *>(host->host_type));
    free(const_cast<char *>(host->host_id));
    free(const_cast<char *>(host->running_app_titleid));
    free(const_cast<char *>(host->running_app_name));
}

// Replaces *stored by a copy of value when they differ; true when it changed.
static bool update_text(const char **stored, const char *value) {
    // Two nulls count as equal, and a null value clears the stored text. Equal texts keep the
    // existing copy, so no allocation happens.
    if (!*stored && !value) return false;
    if (*stored && value && strcmp(*stored, value) == 0) return false;
    free(const_cast<char *>(*stored));
    *stored = value ? strdup(value) : nullptr;
    return true;
}

// Runs with state_mutex held. A host stays while last_ping + host_drop_pings >= ping_index. For
// example, with host_drop_pings 3 and a host last seen at ping 5, it is kept through ping 8 and
// dropped at ping 9.
static void service_drop_old_hosts(KestrinDiscoveryService *service) {
    bool removed = false;
    for (size_t i = 0; i < service->hosts_count;) {
        if (service->host_last_ping[i] + service->options.host_drop_pings >= service->ping_index) {
            i++;
            continue;
        }
        // i is not advanced after a removal, because the next host has been shifted into slot i.
        KestrinDiscoveryHost *host = &service->hosts[i];
        if (kestrin_discovery_log_limit_take(service->log, KESTRIN_LOG_INFO, &service->gone_host_log,
                                             kHostLinesPerInterval, kGoneHostText, kestrin_time_now_monotonic_ms()))
            KESTRIN_LOGI(service->log, "Discovery Service: Host with id %s is no longer available",
                         host->host_id ? host->host_id : "");
        host_free_texts(host);
        size_t rest = service->hosts_count - i - 1;
        // hosts and host_last_ping are parallel arrays and must be shifted together, or hosts
        // would take another host's ping stamps.
        memmove(&service->hosts[i], &service->hosts[i + 1], rest * sizeof(*service->hosts));
        memmove(&service->host_last_ping[i], &service->host_last_ping[i + 1], rest * sizeof(uint64_t));
        service->hosts_count--;
        // Zeroing the vacated last slot clears its stale pointers, so later frees or reuse of that
        // slot see nulls.
        memset(&service->hosts[service->hosts_count], 0, sizeof(*service->hosts));
        removed = true;
    }
    // The callback runs once after all removals, not once per host.
    if (removed && service->options.cb)
        service->options.cb(service->hosts, service->hosts_count, service->options.cb_user);
}

// Runs on the receive thread, and the whole merge happens under state_mutex, including the
// callback. Hosts are keyed by host_id with a linear search, so a reply without an id cannot be
// stored.
static void service_host_found(const KestrinDiscoveryHost *host, void *user) {
    auto *service = static_cast<KestrinDiscoveryService *>(user);
    kestrin_mutex_lock(&service->state_mutex);
    if (!host->host_id) {
        kestrin_discovery_log_limited(service->log, KESTRIN_LOG_ERROR, &service->no_id_log, kNoIdText,
                                      kestrin_time_now_monotonic_ms());
        kestrin_mutex_unlock(&service->state_mutex);
        return;
    }
    size_t index = 0;
    while (index < service->hosts_count && strcmp(service->hosts[index].host_id, host->host_id) != 0) index++;
    bool changed = false;
    if (index == service->hosts_count) {
        // A full table refuses new ids, but hosts already known are still updated.
        if (service->hosts_count >= service->options.hosts_max) {
            kestrin_discovery_log_limited(service->log, KESTRIN_LOG_ERROR, &service->no_space_log, kNoSpaceText,
                                          kestrin_time_now_monotonic_ms());
            kestrin_mutex_unlock(&service->state_mutex);
            return;
        }
        if (kestrin_discovery_log_limit_take(service->log, KESTRIN_LOG_INFO, &service->new_host_log,
                                             kHostLinesPerInterval, kNewHostText, kestrin_time_now_monotonic_ms()))
            KESTRIN_LOGI(service->log, "Discovery Service detected new host with id %s", host->host_id);
        // The fresh slot is zeroed so update_text below sees nulls and copies every field in.
        memset(&service->hosts[index], 0, sizeof(service->hosts[index]));
        service->hosts[index].host_id = strdup(host->host_id);
        service->hosts_count++;
        changed = true;
    }
    // Stamping the current round here is what keeps the host from being dropped by
    // service_drop_old_hosts.
    service->host_last_ping[index] = service->ping_index;

    KestrinDiscoveryHost *stored = &service->hosts[index];
    if (stored->state != host->state) {
        stored->state = host->state;
        changed = true;
    }
    if (stored->host_request_port != host->host_request_port) {
        stored->host_request_port = host->host_request_port;
        changed = true;
    }
    changed |= update_text(&stored->host_addr, host->host_addr);
    changed |= update_text(&stored->system_version, host->system_version);
    changed |= update_text(&stored->device_discovery_protocol_version, host->device_discovery_protocol_version);
    changed |= update_text(&stored->host_name, host->host_name);
    changed |= update_text(&stored->host_type, host->host_type);
    // For a known host the id is equal, so this never reports a change; for a new host it was
    // copied above.
    changed |= update_text(&stored->host_id, host->host_id);
    changed |= update_text(&stored->running_app_titleid, host->running_app_titleid);
    changed |= update_text(&stored->running_app_name, host->running_app_name);

    // The whole table is reported, not just this host, and only when some field actually differed.
    if (changed && service->options.cb)
        service->options.cb(service->hosts, service->hosts_count, service->options.cb_user);
    kestrin_mutex_unlock(&service->state_mutex);
}

// The failures of one round of searches. A machine without a network fails every search the same
// way every round: that is said once when it starts (or its reason changes) and again at debug
// level only, and once more when searches get through again.
struct SearchRound {
    // Number of sends in this round that failed.
    unsigned failures = 0;
    // errno of the round's first failure, or 0 when that failure was not a network error.
    int first_errno = 0;
};

// The address is copied before its port is set, so the configured send address keeps its own port.
static void service_send_search(KestrinDiscoveryService *service, SearchRound *round, const sockaddr *addr,
                                socklen_t addr_size, uint16_t port, const char *version, const char *fail_text) {
    sockaddr_storage target;
    memcpy(&target, addr, addr_size);
    set_port(reinterpret_cast<sockaddr *>(&target), port);
    KestrinDiscoveryPacket packet = {};
    packet.cmd = KESTRIN_DISCOVERY_CMD_SRCH;
    packet.protocol_version = version;
    KestrinErrorCode err =
        kestrin_discovery_send(&service->discovery, &packet, reinterpret_cast<sockaddr *>(&target), addr_size);
    if (err == KESTRIN_ERR_SUCCESS) return;
    // errno means something only for network failures; other errors are described by their error
    // string instead.
    int reason = err == KESTRIN_ERR_NETWORK ? errno : 0;
    if (round->failures++ == 0) round->first_errno = reason;
    // A failure that repeats the previous round's first errno goes to debug level. For example,
    // two rounds in a row with the same unreachable-network errno log the second at debug, while a
    // new errno is logged as an error again.
    bool known = service->search_failures > 0 && reason == service->search_errno;
    const char *why = reason ? strerror(reason) : kestrin_error_string(err);
    if (known)
        KESTRIN_LOGD(service->log, "%s: %s", fail_text, why);
    else
        KESTRIN_LOGE(service->log, "%s: %s", fail_text, why);
}

// The recovery line is said once, on the first round without failures after a failing round. The
// stored counts are what the next round compares against.
static void service_end_search_round(KestrinDiscoveryService *service, const SearchRound &round) {
    if (round.failures == 0 && service->search_failures > 0)
        KESTRIN_LOGI(service->log, "Discovery Service pings are sent again");
    service->search_failures = round.failures;
    service->search_errno = round.first_errno;
}

// The service's counts of held-back lines, said when their interval is over (`stopping`: now).
static void service_end_log_intervals(KestrinDiscoveryService *service, bool stopping) {
    uint64_t now_ms = kestrin_time_now_monotonic_ms();
    kestrin_discovery_log_limit_end_interval(service->log, KESTRIN_LOG_ERROR, &service->no_id_log, kNoIdText, now_ms,
                                             stopping);
    kestrin_discovery_log_limit_end_interval(service->log, KESTRIN_LOG_ERROR, &service->no_space_log, kNoSpaceText,
                                             now_ms, stopping);
    kestrin_discovery_log_limit_end_interval(service->log, KESTRIN_LOG_INFO, &service->new_host_log, kNewHostText, now_ms,
                                             stopping);
    kestrin_discovery_log_limit_end_interval(service->log, KESTRIN_LOG_INFO, &service->gone_host_log, kGoneHostText,
                                             now_ms, stopping);
}

// Ageing and log flushing happen under the lock, but name resolution and sends happen outside it,
// so replies on the receive thread are not held up by them.
static void service_ping(KestrinDiscoveryService *service) {
    KestrinDiscoveryServiceOptions *options = &service->options;
    kestrin_mutex_lock(&service->state_mutex);
    service->ping_index++;
    service_drop_old_hosts(service);
    service_end_log_intervals(service, false);
    kestrin_mutex_unlock(&service->state_mutex);

    // The host name is resolved on the first ping where resolution succeeds, then freed and
    // cleared, so later pings reuse the stored address. When resolution fails, this round sends
    // nothing and the next ping tries again.
    if (options->send_host) {
        addrinfo hints = {};
        // Lookup is limited to the socket's family, because kestrin_discovery_send rejects a
        // target of another family.
        hints.ai_family = options->send_addr->sa_family;
        hints.ai_socktype = SOCK_DGRAM;
        addrinfo *addrinfos = nullptr;
        if (getaddrinfo(options->send_host, nullptr, &hints, &addrinfos) != 0) {
            KESTRIN_LOGE(service->log, "getaddrinfo failed");
            return;
        }
        bool found = false;
        // The loop does not stop at a match, so the last suitable entry is the one kept.
        for (addrinfo *ai = addrinfos; ai; ai = ai->ai_next) {
            if ((ai->ai_family != AF_INET && ai->ai_family != AF_INET6) || ai->ai_addrlen > sizeof(sockaddr_storage))
                continue;
            sockaddr *send_addr = const_cast<sockaddr *>(options->send_addr);
            // The copy of the send address was made with room for any family.
            memcpy(send_addr, ai->ai_addr, ai->ai_addrlen);
            options->send_addr_size = ai->ai_addrlen;
            found = true;
        }
        freeaddrinfo(addrinfos);
        if (!found) {
            KESTRIN_LOGE(service->log, "Failed to get addr for hostname");
            return;
        }
        free(const_cast<char *>(options->send_host));
        options->send_host = nullptr;
    }

    const sockaddr *send_addr = options->send_addr;
    if (send_addr->sa_family != AF_INET && send_addr->sa_family != AF_INET6) {
        KESTRIN_LOGE(service->log, "Discovery Service send_addr has unknown sa_family");
        return;
    }
    // Only the IPv4 limited-broadcast address triggers the extra broadcast addresses, and these
    // are sent as sockaddr_in.
    bool broadcast = send_addr->sa_family == AF_INET &&
                     reinterpret_cast<const sockaddr_in *>(send_addr)->sin_addr.s_addr == htonl(INADDR_BROADCAST);
    uint16_t ps4_port = options->ps4_port ? options->ps4_port : KESTRIN_DISCOVERY_PORT_PS4;
    uint16_t ps5_port = options->ps5_port ? options->ps5_port : KESTRIN_DISCOVERY_PORT_PS5;
    SearchRound round;

    // Each round goes to the main address, then the extra broadcasts, first with the PS4 version
    // and port and then with the PS5 ones, so every failure lands in one SearchRound.
    service_send_search(service, &round, send_addr, options->send_addr_size, ps4_port,
                        KESTRIN_DISCOVERY_PROTOCOL_VERSION_PS4, "Discovery Service failed to send ping for PS4");
    if (broadcast) {
        for (size_t i = 0; i < options->broadcast_num; i++)
            service_send_search(service, &round, reinterpret_cast<const sockaddr *>(&options->broadcast_addrs[i]),
                                sizeof(sockaddr_in), ps4_port, KESTRIN_DISCOVERY_PROTOCOL_VERSION_PS4,
                                "Discovery Service failed to send extra broadcast ping for PS4");
    }
    service_send_search(service, &round, send_addr, options->send_addr_size, ps5_port,
                        KESTRIN_DISCOVERY_PROTOCOL_VERSION_PS5, "Discovery Service failed to send ping for PS5");
    if (broadcast) {
        for (size_t i = 0; i < options->broadcast_num; i++)
            service_send_search(service, &round, reinterpret_cast<const sockaddr *>(&options->broadcast_addrs[i]),
                                sizeof(sockaddr_in), ps5_port, KESTRIN_DISCOVERY_PROTOCOL_VERSION_PS5,
                                "Discovery Service failed to send extra broadcast ping for PS5");
    }
    service_end_search_round(service, round);
}

// Holds the stop_cond lock while it runs. Any result of the timed wait other than a timeout, such
// as a stop signal or an error, ends the ping loop. If the receive thread cannot start, this
// thread exits without pinging, although init has already succeeded.
static void *service_thread_func(void *user) {
    kestrin_thread_start_hook_run(KESTRIN_THREAD_ROLE_DISCOVERY_SERVICE);
    auto *service = static_cast<KestrinDiscoveryService *>(user);
    kestrin_bool_var_lock(&service->stop_cond);

    KestrinDiscoveryThread discovery_thread;
    if (kestrin_discovery_thread_start(&discovery_thread, &service->discovery, service_host_found, service) !=
        KESTRIN_ERR_SUCCESS) {
        kestrin_bool_var_unlock(&service->stop_cond);
        return nullptr;
    }

    KestrinErrorCode err = kestrin_bool_var_timedwait(&service->stop_cond, service->options.ping_initial_ms);
    while (err == KESTRIN_ERR_TIMEOUT) {
        service_ping(service);
        err = kestrin_bool_var_timedwait(&service->stop_cond, service->options.ping_ms);
    }

    // The receive thread is stopped first, so no reply can change the counters while they are
    // flushed.
    kestrin_discovery_thread_stop(&discovery_thread);
    kestrin_mutex_lock(&service->state_mutex);
    service_end_log_intervals(service, true);
    kestrin_mutex_unlock(&service->state_mutex);
    kestrin_bool_var_unlock(&service->stop_cond);
    return nullptr;
}

KestrinErrorCode kestrin_discovery_service_init(KestrinDiscoveryService *service,
                                                const KestrinDiscoveryServiceOptions *options, KestrinLog *log) {
    // hosts_max must be positive because it sizes the host table. A nonzero broadcast_num needs
    // its array.
    if (!options->send_addr || options->send_addr_size > sizeof(sockaddr_storage) || options->hosts_max == 0 ||
        (options->broadcast_num && !options->broadcast_addrs))
        return KESTRIN_ERR_INVALID_DATA;
    memset(service, 0, sizeof(*service));
    service->log = log;
    // options is copied as a whole, and then its pointers are replaced by copies the service owns
    // and kestrin_discovery_service_fini frees.
    service->options = *options;

    // The send address may be replaced by a resolved name of another size later: room for any.
    auto *send_addr = static_cast<sockaddr_storage *>(calloc(1, sizeof(sockaddr_storage)));
    sockaddr_storage *broadcast_addrs = nullptr;
    char *send_host = nullptr;
    if (!send_addr) return KESTRIN_ERR_MEMORY;
    memcpy(send_addr, options->send_addr, options->send_addr_size);
    service->options.send_addr = reinterpret_cast<sockaddr *>(send_addr);
    KestrinErrorCode err = KESTRIN_ERR_MEMORY;
    if (options->broadcast_num) {
        broadcast_addrs = static_cast<sockaddr_storage *>(calloc(options->broadcast_num, sizeof(sockaddr_storage)));
        if (!broadcast_addrs) goto error_send_addr;
        // Each entry is copied as a full sockaddr_storage, so the caller's array must hold entries
        // of that size.
        memcpy(broadcast_addrs, options->broadcast_addrs, options->broadcast_num * sizeof(sockaddr_storage));
    }
    service->options.broadcast_addrs = broadcast_addrs;
    if (options->send_host) {
        send_host = strdup(options->send_host);
        if (!send_host) goto error_broadcast;
    }
    service->options.send_host = send_host;

    service->hosts = static_cast<KestrinDiscoveryHost *>(calloc(options->hosts_max, sizeof(KestrinDiscoveryHost)));
    if (!service->hosts) goto error_send_host;
    service->host_last_ping = static_cast<uint64_t *>(calloc(options->hosts_max, sizeof(uint64_t)));
    if (!service->host_last_ping) goto error_hosts;

    err = kestrin_mutex_init(&service->state_mutex);
    if (err != KESTRIN_ERR_SUCCESS) goto error_last_ping;
    // The socket's family comes from the send address, which is why a send_host is resolved in
    // that family.
    err = kestrin_discovery_init(&service->discovery, log, options->send_addr->sa_family);
    if (err != KESTRIN_ERR_SUCCESS) goto error_mutex;
    err = kestrin_bool_var_init(&service->stop_cond);
    if (err != KESTRIN_ERR_SUCCESS) goto error_discovery;
    err = kestrin_thread_create(&service->thread, service_thread_func, service);
    if (err != KESTRIN_ERR_SUCCESS) goto error_stop_cond;
    kestrin_thread_set_name(&service->thread, "Kestrin Discovery Service");
    return KESTRIN_ERR_SUCCESS;

// The labels release resources in reverse order of acquisition. err starts as KESTRIN_ERR_MEMORY
// so allocation failures return it.
error_stop_cond:
    kestrin_bool_var_fini(&service->stop_cond);
error_discovery:
    kestrin_discovery_fini(&service->discovery);
error_mutex:
    kestrin_mutex_fini(&service->state_mutex);
error_last_ping:
    free(service->host_last_ping);
error_hosts:
    free(service->hosts);
error_send_host:
    free(send_host);
error_broadcast:
    free(broadcast_addrs);
error_send_addr:
    free(send_addr);
    return err;
}

// Signals and joins the service thread before anything it uses is freed; that thread in turn stops
// the receive thread. Only valid after a successful init.
void kestrin_discovery_service_fini(KestrinDiscoveryService *service) {
    kestrin_bool_var_signal(&service->stop_cond);
    kestrin_thread_join(&service->thread, nullptr);
    kestrin_bool_var_fini(&service->stop_cond);
    kestrin_discovery_fini(&service->discovery);
    kestrin_mutex_fini(&service->state_mutex);
    free(const_cast<sockaddr *>(service->options.send_addr));
    free(const_cast<sockaddr_storage *>(service->options.broadcast_addrs));
    free(const_cast<char *>(service->options.send_host));
    for (size_t i = 0; i < service->hosts_count; i++) host_free_texts(&service->hosts[i]);
    free(service->hosts);
    free(service->host_last_ping);
}
