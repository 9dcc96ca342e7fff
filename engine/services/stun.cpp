/*
 * Finds the public address and port that a NAT maps a UDP socket to, by sending STUN binding
 * requests and parsing their answers. Servers come first from a fetched "host:port" list, whose
 * hosts are heap copies that the caller owns and releases through kestrin_stun_servers_clear, then
 * from a built-in list of eleven that the whole process shares under one mutex and reshuffles on
 * each use. A search walks the servers in order until one answers or, when measuring allocation,
 * until four do, and from the ports seen derives a predicted next port and the step between
 * mappings. Every wait checks an optional cancel callback, and a send failure closes the socket,
 * which stops the search loops.
 */
#include "services/stun.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "kestrin/endian.h"
#include "kestrin/http.h"
#include "kestrin/random.h"
#include "services/psn_requests.h"

namespace {

constexpr uint16_t kBindingRequest = 0x0001;
constexpr uint16_t kBindingSuccess = 0x0101;
// Sent in bytes 4 to 7 of every header and checked on answers; its top 16 bits also mask the
// XOR-mapped port, and the whole value masks an IPv4 address.
constexpr uint32_t kMagicCookie = 0x2112A442;
constexpr uint16_t kAttrMappedAddress = 0x0001;
constexpr uint16_t kAttrXorMappedAddress = 0x0020;
// Type, body length, cookie and a 12-byte transaction id; attributes start right after.
constexpr size_t kHeaderSize = 20;
// recvfrom cuts a longer datagram to this size, so its header length no longer matches the bytes
// read and the answer is rejected.
constexpr size_t kRecvSize = 256;
// A longer list line is cut to this many characters before its trailing CR is dropped and it is
// split.
constexpr size_t kListLineMax = 258;
// How often a STUN wait asks whether it was cancelled.
constexpr int kCancelPollMs = 50;

// Entry 0 stays first; the ten after it are reshuffled before each use and keep that order between
// uses, shared by every session of the process.
const KestrinHolepunchStunServer kPublicServers[KESTRIN_STUN_BUILTIN_COUNT] = {
    {const_cast<char *>("stun.cloudflare.com"), 3478},  {const_cast<char *>("stun.l.google.com"), 19302},
    {const_cast<char *>("stun1.l.google.com"), 19302},  {const_cast<char *>("stun2.l.google.com"), 19302},
    {const_cast<char *>("stun3.l.google.com"), 19302},  {const_cast<char *>("stun4.l.google.com"), 19302},
    {const_cast<char *>("stun.l.google.com"), 19305},   {const_cast<char *>("stun1.l.google.com"), 19305},
    {const_cast<char *>("stun2.l.google.com"), 19305},  {const_cast<char *>("stun3.l.google.com"), 19305},
    {const_cast<char *>("stun4.l.google.com"), 19305},
};

// Guards g_builtin and g_list_url; it is held only for short copies, never across a network wait.
std::mutex g_builtin_mutex;
std::string g_list_url = KESTRIN_STUN_SERVER_LIST_URL;
// The working copy that BuiltinTake shuffles in place and the setter overwrites; its hosts point
// at static strings or at caller-kept storage and are never freed here.
KestrinHolepunchStunServer g_builtin[KESTRIN_STUN_BUILTIN_COUNT] = {
    kPublicServers[0], kPublicServers[1], kPublicServers[2], kPublicServers[3],
    kPublicServers[4], kPublicServers[5], kPublicServers[6], kPublicServers[7],
    kPublicServers[8], kPublicServers[9], kPublicServers[10],
};

// Reshuffles the ten movable entries so that every one of them moves, and returns the list to use.
void BuiltinTake(KestrinHolepunchStunServer *out) {
    std::lock_guard<std::mutex> lock(g_builtin_mutex);
    KestrinHolepunchStunServer *shuffled = g_builtin + 1;
    // j is always below i, so each step swaps a slot with an earlier one; for i from 9 down to 1
    // this is Sattolo's method, which forms one cycle through all ten slots.
    for (uint32_t i = KESTRIN_STUN_BUILTIN_COUNT - 2; i >= 1; i--) {
        uint32_t j = kestrin_random_u32() % i;
        KestrinHolepunchStunServer tmp = shuffled[i];
        shuffled[i] = shuffled[j];
        shuffled[j] = tmp;
    }
    // The copy is taken under the lock, so a caller walks a stable order even while another
    // session reshuffles.
    memcpy(out, g_builtin, sizeof(g_builtin));
}

// A null cancel, or one without a callback, never cancels.
bool Canceled(const KestrinStunCancel *cancel) { return cancel && cancel->canceled && cancel->canceled(cancel->user); }

// A non-zero return makes libcurl abort the transfer with CURLE_ABORTED_BY_CALLBACK, which
// kestrin_stun_get_servers reports as a network error.
int CurlCancelProgress(void *user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return Canceled(static_cast<const KestrinStunCancel *>(user)) ? 1 : 0;
}

// Waits for the answer until the receive time-out, asking for a cancel in between. 1: readable,
// 0: timed out (errno EAGAIN, as the socket's own time-out would say), -1: cancelled or failed.
int WaitForAnswer(kestrin_socket_t sock, const KestrinStunCancel *cancel) {
    // The deadline is fixed once, so EINTR wake-ups and cancel slices never stretch the total wait
    // past KESTRIN_STUN_RECV_TIMEOUT_MS.
    uint64_t deadline = kestrin_time_now_monotonic_ms() + KESTRIN_STUN_RECV_TIMEOUT_MS;
    for (;;) {
        if (Canceled(cancel)) return -1;
        uint64_t now = kestrin_time_now_monotonic_ms();
        if (now >= deadline) {
            errno = EAGAIN;
            return 0;
        }
        int slice = static_cast<int>(deadline - now);
        // Without a cancel, one poll covers the whole remainder; with one, the wait splits into 50
        // ms polls, about a hundred of them for a 5000 ms time-out, each preceded by a cancel
        // check.
        if (cancel && slice > kCancelPollMs) slice = kCancelPollMs;
        pollfd pfd = {sock, POLLIN, 0};
        int r = poll(&pfd, 1, slice);
        if (r > 0) return 1;
        // EINTR just loops and recomputes the remaining slice; any other poll error leaves errno
        // for the caller's log.
        if (r < 0 && errno != EINTR) return -1;
    }
}

// Used only on failures that leave the socket unusable; the invalid value is what the search loops
// test to stop.
void CloseInvalid(kestrin_socket_t *sock) {
    close(*sock);
    *sock = KESTRIN_INVALID_SOCKET;
}

// Decodes a MAPPED-ADDRESS or XOR-MAPPED-ADDRESS value: byte 1 is the family, bytes 2 and 3 the
// port, then 4 or 16 address bytes. msg is the whole message, which the IPv6 mask needs.
bool ParseMappedAddress(KestrinLog *log, bool xored, const uint8_t *msg, const uint8_t *value, uint16_t len,
                        char *address, uint16_t *port) {
    if (len < 2) {
        KESTRIN_LOGE(log, "remote/stun: Received STUN response with invalid data");
        return false;
    }
    uint8_t family = value[1];
    if (family == 0x01) {
        // An IPv4 value is exactly 8 bytes: two leading bytes, the port and four address bytes.
        if (len != 8) {
            KESTRIN_LOGE(log, "remote/stun: Received STUN_MAPPED_ADDR_FAMILY_IPV4 with invalid data!");
            KESTRIN_LOGE(log, "remote/stun: Expected atribute length: 8. Received attribute length %u", len);
            return false;
        }
        uint16_t p = kestrin_load_be16(value + 2);
        uint32_t a = kestrin_load_be32(value + 4);
        if (xored) {
            // Only the cookie's top half, 0x2112, masks the port.
            p ^= static_cast<uint16_t>(kMagicCookie >> 16);
            a ^= kMagicCookie;
        }
        uint8_t raw[4];
        kestrin_store_be32(raw, a);
        // address must hold KESTRIN_STUN_ADDR_SIZE bytes; when the conversion fails, *port is left
        // untouched.
        if (!inet_ntop(AF_INET, raw, address, KESTRIN_STUN_ADDR_SIZE)) return false;
        *port = p;
        return true;
    }
    if (family == 0x02) {
        // An IPv6 value is exactly 20 bytes: two leading bytes, the port and sixteen address
        // bytes.
        if (len != 20) {
            KESTRIN_LOGE(log, "remote/stun: Received STUN_MAPPED_ADDR_FAMILY_IPV6 with invalid data!");
            KESTRIN_LOGE(log, "remote/stun: Expected atribute length: 20. Received attribute length %hd",
                         static_cast<short>(len));
            return false;
        }
        uint16_t p = kestrin_load_be16(value + 2);
        uint8_t raw[16];
        memcpy(raw, value + 4, 16);
        if (xored) {
            p ^= static_cast<uint16_t>(kMagicCookie >> 16);
            // Cookie followed by the transaction id: the header's bytes 4..19.
            for (size_t i = 0; i < 16; i++) raw[i] ^= msg[4 + i];
        }
        if (!inet_ntop(AF_INET6, raw, address, KESTRIN_STUN_ADDR_SIZE)) return false;
        *port = p;
        return true;
    }
    KESTRIN_LOGE(log, "remote/stun: Received STUN response with invalid address family: %d", family);
    return false;
}

// Checks the header in order (size, success type, length against the bytes read, cookie,
// transaction id), then returns the result for the first address attribute found; later attributes
// are not read.
bool ParseResponse(KestrinLog *log, const uint8_t *buf, size_t n, const uint8_t *transaction_id, char *address,
                   uint16_t *port) {
    if (n < kHeaderSize) {
        KESTRIN_LOGE(log, "remote/stun: Received message is too small");
        return false;
    }
    if (kestrin_load_be16(buf) != kBindingSuccess) {
        KESTRIN_LOGE(log, "remote/stun: Received STUN response with invalid message type");
        return false;
    }
    // Example: a body length field of 12 means a 32-byte datagram, and any other byte count fails.
    size_t expected = static_cast<size_t>(kestrin_load_be16(buf + 2)) + kHeaderSize;
    if (expected != n) {
        KESTRIN_LOGE(log, "remote/stun: Received STUN response with invalid length: %zd received, %zu expected",
                     static_cast<ssize_t>(n), expected);
        return false;
    }
    if (kestrin_load_be32(buf + 4) != kMagicCookie) {
        KESTRIN_LOGE(log, "remote/stun: Received STUN response with invalid magic cookie");
        return false;
    }
    if (memcmp(buf + 8, transaction_id, 12) != 0) {
        KESTRIN_LOGE(log, "remote/stun: Received STUN response with invalid transaction ID");
        return false;
    }
    size_t off = kHeaderSize;
    // At least four bytes must remain for an attribute's type and length; a shorter tail is
    // ignored.
    while (n - off >= 4) {
        uint16_t type = kestrin_load_be16(buf + off);
        uint16_t len = kestrin_load_be16(buf + off + 2);
        // The declared value must fit inside the datagram before it is read.
        if (off + 4 + len > n) {
            KESTRIN_LOGE(log, "remote/stun: Received STUN response with invalid data");
            return false;
        }
        if (type == kAttrMappedAddress || type == kAttrXorMappedAddress)
            return ParseMappedAddress(log, type == kAttrXorMappedAddress, buf, buf + off + 4, len, address, port);
        // Values are padded to a multiple of four: a 5-byte value advances off by 4 + 8 = 12.
        size_t step = 4 + ((static_cast<size_t>(len) + 3) & ~static_cast<size_t>(3));
        // Padding missing at the very end stops the walk instead of stepping past n.
        if (step > n - off) break;
        off += step;
    }
    // With no address attribute the answer fails without a log line.
    return false;
}

// The server list is a short JSON text; a longer answer ends the transfer with a write error.
size_t CurlWrite(char *data, size_t size, size_t nmemb, void *user) {
    auto *body = static_cast<std::string *>(user);
    // Returning less than the offered size makes libcurl stop with a write error, which the caller
    // reports as a network failure. Written as a subtraction so that adding to the current size
    // cannot overflow; body never grows past the limit, so the subtraction cannot wrap.
    if (size * nmemb > KESTRIN_PSN_RESPONSE_MAX - body->size()) return 0;
    body->append(data, size * nmemb);
    return size * nmemb;
}

// A setopt failure is only warned about; the transfer is still attempted.
void SetoptWarn(KestrinLog *log, CURLcode code, const char *option) {
    if (code != CURLE_OK)
        KESTRIN_LOGW(log, "get_stun_servers: CURL setopt %s failed with CURL error %s", option,
                     curl_easy_strerror(code));
}

// Tries one server; a failure logs the retry warning.
bool TryServer(KestrinLog *log, const KestrinHolepunchStunServer *server, char *address, uint16_t *port,
               kestrin_socket_t *sock, const KestrinStunCancel *cancel) {
    // A false return after a cancel is silent here; the caller's loop sees the cancel and stops.
    if (kestrin_stun_binding_request(log, server, address, port, sock, cancel)) return true;
    if (Canceled(cancel)) return false;
    KESTRIN_LOGW(log, "Failed to get external address from %s:%d, retrying with another STUN server...",
                 server->host, server->port);
    return false;
}

}  // namespace

// Runs the same parser the binding request uses, without a socket.
bool kestrin_stun_parse_response(KestrinLog *log, const uint8_t *buf, size_t size, const uint8_t *transaction_id,
                                 char *address, uint16_t *port) {
    return ParseResponse(log, buf, size, transaction_id, address, port);
}

void kestrin_stun_builtin_servers_set(const KestrinHolepunchStunServer *servers) {
    std::lock_guard<std::mutex> lock(g_builtin_mutex);
    // Copies exactly KESTRIN_STUN_BUILTIN_COUNT entries, host pointers included, so the caller's
    // strings must outlive every later use; it also resets the shuffled order to the order given.
    memcpy(g_builtin, servers ? servers : kPublicServers, sizeof(g_builtin));
}

void kestrin_stun_server_list_url_set(const char *url) {
    std::lock_guard<std::mutex> lock(g_builtin_mutex);
    // The assignment copies the text, so the caller's string need not stay alive.
    g_list_url = url ? url : KESTRIN_STUN_SERVER_LIST_URL;
}

std::string kestrin_stun_server_list_url() {
    std::lock_guard<std::mutex> lock(g_builtin_mutex);
    // Returns a copy made under the lock, so a concurrent set cannot change it mid-read.
    return g_list_url;
}

void kestrin_stun_servers_clear(KestrinHolepunchStunServer *servers, size_t *count) {
    for (size_t i = 0; i < *count; i++) {
        // Hosts must come from malloc-family allocation, as the parser's strdup provides; the
        // static hosts of the built-in list must not pass through here.
        free(servers[i].host);
        servers[i].host = nullptr;
        servers[i].port = 0;
    }
    *count = 0;
}

KestrinErrorCode kestrin_stun_get_servers(KestrinLog *log, const char *list_url, KestrinHolepunchStunServer *servers,
                                          size_t *count, const KestrinStunCancel *cancel) {
    // A second fetch replaces the list instead of leaking the hosts of the first.
    kestrin_stun_servers_clear(servers, count);
    // Each call creates its own easy handle, and every return after this point cleans it up first.
    CURL *curl = curl_easy_init();
    if (!curl) {
        KESTRIN_LOGE(log, "Curl could not init");
        return KESTRIN_ERR_MEMORY;
    }
    std::string body;
    // With FAILONERROR, an HTTP status of 400 or above ends the transfer as
    // CURLE_HTTP_RETURNED_ERROR, which is handled apart so that the status code gets logged.
    SetoptWarn(log, curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L), "CURLOPT_FAILONERROR");
    SetoptWarn(log, curl_easy_setopt(curl, CURLOPT_URL, list_url), "CURLOPT_URL");
    // The whole transfer is limited to 10 seconds unless a cancel ends it sooner.
    SetoptWarn(log, curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L), "CURLOPT_TIMEOUT");
    SetoptWarn(log, curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, CurlWrite), "CURLOPT_WRITEFUNCTION");
    SetoptWarn(log, curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body), "CURLOPT_WRITEDATA");
    if (cancel) {
        curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, CurlCancelProgress);
        curl_easy_setopt(curl, CURLOPT_XFERINFODATA, cancel);
        // libcurl calls the progress callback only while NOPROGRESS is off, so without this the
        // cancel would never be asked during the transfer.
        curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    }
    CURLcode res = curl_easy_perform(curl);
    if (res == CURLE_HTTP_RETURNED_ERROR) {
        long code = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
        KESTRIN_LOGE(log, "Getting stun servers from %s failed with HTTP code %ld", list_url, code);
        KESTRIN_LOGV(log, "Response Body: %.*s.", static_cast<int>(body.size()), body.data());
        curl_easy_cleanup(curl);
        return KESTRIN_ERR_HTTP_NONOK;
    }
    if (res != CURLE_OK) {
        KESTRIN_LOGE(log, "Getting stun servers from %s failed with CURL error %s", list_url,
                     curl_easy_strerror(res));
        curl_easy_cleanup(curl);
        return KESTRIN_ERR_NETWORK;
    }
    curl_easy_cleanup(curl);
    // An invalid line leaves the servers parsed before it in servers and *count, and its error is
    // passed up.
    return kestrin_stun_servers_parse(log, body, servers, count);
}

KestrinErrorCode kestrin_stun_servers_parse(KestrinLog *log, const std::string &body,
                                            KestrinHolepunchStunServer *servers, size_t *count) {
    // Walks the body one line at a time and skips empty lines; once *count reaches
    // KESTRIN_STUN_SERVERS_MAX, the rest is ignored and the call still succeeds.
    size_t pos = 0;
    while (pos < body.size() && *count < KESTRIN_STUN_SERVERS_MAX) {
        size_t end = body.find('\n', pos);
        if (end == std::string::npos) end = body.size();
        std::string line = body.substr(pos, end - pos);
        // When end is body.size(), pos lands one past the end and the loop condition ends the
        // walk.
        pos = end + 1;
        if (line.empty()) continue;
        if (line.size() > kListLineMax) line.resize(kListLineMax);
        // Strips a CRLF ending: "host:3478\r" becomes "host:3478".
        if (line.back() == '\r') line.pop_back();
        size_t colon = line.find(':');
        // Takes everything before the first colon. With no colon the host is the whole line and
        // the empty port text fails below; a line that starts with a colon gives an empty host.
        std::string host = line.substr(0, colon);
        // A NUL would cut the copy short, down to an empty host at worst.
        if (host.empty() || host.find('\0') != std::string::npos) {
            KESTRIN_LOGW(log, "Problem reading stun server list host");
            return KESTRIN_ERR_INVALID_DATA;
        }
        const char *port_text = colon == std::string::npos ? "" : line.c_str() + colon + 1;
        char *port_end = nullptr;
        errno = 0;
        long port = strtol(port_text, &port_end, 10);
        // The port text must parse fully as a base-10 number from 1 to 65535: "h:3478" passes,
        // while "h:", "h:3478x", "h:0" and "h:70000" fail.
        if (port_end == port_text || *port_end != '\0' || errno != 0 || port <= 0 || port > 65535) {
            KESTRIN_LOGW(log, "Problem reading stun server list port");
            return KESTRIN_ERR_INVALID_DATA;
        }
        // The heap copy belongs to servers until kestrin_stun_servers_clear frees it.
        char *copy = strdup(host.c_str());
        if (!copy) {
            KESTRIN_LOGW(log, "Problem allocating memory for stun server list host");
            return KESTRIN_ERR_MEMORY;
        }
        servers[*count].host = copy;
        servers[*count].port = static_cast<uint16_t>(port);
        (*count)++;
    }
    return KESTRIN_ERR_SUCCESS;
}

// Resolves the host for IPv4 only and uses the first address returned; a failed lookup leaves the
// socket open, so the next server can still be tried.
bool kestrin_stun_binding_request(KestrinLog *log, const KestrinHolepunchStunServer *server, char *address,
                                  uint16_t *port, kestrin_socket_t *sock, const KestrinStunCancel *cancel) {
    if (Canceled(cancel)) return false;
    char port_text[8];
    // Eight bytes hold any 16-bit port: at most five digits plus the NUL.
    snprintf(port_text, sizeof(port_text), "%u", server->port);
    addrinfo hints = {};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo *resolved = nullptr;
    int gai = getaddrinfo(server->host, port_text, &hints, &resolved);
    if (gai != 0 || !resolved) {
        KESTRIN_LOGE(log, "remote/stun: Failed to resolve STUN server '%s', error was %d", server->host, gai);
        return false;
    }

    uint8_t request[kHeaderSize];
    kestrin_store_be16(request, kBindingRequest);
    // A body length of 0 means the request carries no attributes.
    kestrin_store_be16(request + 2, 0);
    kestrin_store_be32(request + 4, kMagicCookie);
    // These 12 random bytes are the transaction id; the answer must echo them, so the parser drops
    // a datagram sent for any other request.
    kestrin_random_bytes(request + 8, 12);
    // MSG_NOSIGNAL keeps a send error from raising SIGPIPE; the resolved list is freed right
    // after, whatever the outcome.
    ssize_t sent = sendto(*sock, request, sizeof(request), MSG_NOSIGNAL, resolved->ai_addr, resolved->ai_addrlen);
    freeaddrinfo(resolved);
    if (sent != static_cast<ssize_t>(sizeof(request))) {
        KESTRIN_LOGE(log, "remote/stun: Failed to send STUN request, error was %d", errno);
        CloseInvalid(sock);
        return false;
    }

    // 5000 ms becomes 5 seconds and 0 microseconds, which bounds recvfrom itself after poll
    // reports the socket readable.
    timeval tv = {KESTRIN_STUN_RECV_TIMEOUT_MS / 1000, (KESTRIN_STUN_RECV_TIMEOUT_MS % 1000) * 1000};
    if (setsockopt(*sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) != 0) {
        KESTRIN_LOGE(log, "remote/stun: Failed to set socket timeout, error was %d", errno);
        CloseInvalid(sock);
        return false;
    }
    uint8_t buf[kRecvSize];
    ssize_t received = -1;
    // A cancel returns quietly and keeps the socket open; a time-out or poll error leaves received
    // at -1 and falls through to the failure log with errno.
    int ready = WaitForAnswer(*sock, cancel);
    if (ready < 0 && Canceled(cancel)) {
        KESTRIN_LOGI(log, "remote/stun: canceled");
        return false;
    }
    if (ready > 0) {
        do {
            // The sender's address is not requested; only the parser's transaction id check ties
            // the answer to this request.
            received = recvfrom(*sock, buf, sizeof(buf), 0, nullptr, nullptr);
        } while (received < 0 && errno == EINTR);
    }
    if (received < 0) {
        KESTRIN_LOGE(log, "remote/stun: Failed to receive STUN response, error was %d", errno);
        return false;
    }
    // request + 8 is the transaction id just sent.
    return ParseResponse(log, buf, static_cast<size_t>(received), request + 8, address, port);
}

// Stops at the first server that answers, trying the fetched list first and then the shuffled
// built-in list. A closed socket or a cancel ends both loops early and skips the final error log.
bool kestrin_stun_get_external_address(KestrinLog *log, char *address, uint16_t *port,
                                       const KestrinHolepunchStunServer *servers, size_t count,
                                       kestrin_socket_t *sock, const KestrinStunCancel *cancel) {
    for (size_t i = 0; i < count && KESTRIN_SOCKET_IS_VALID(*sock) && !Canceled(cancel); i++)
        if (TryServer(log, &servers[i], address, port, sock, cancel)) return true;
    KestrinHolepunchStunServer builtin[KESTRIN_STUN_BUILTIN_COUNT];
    BuiltinTake(builtin);
    for (size_t i = 0; i < KESTRIN_STUN_BUILTIN_COUNT && KESTRIN_SOCKET_IS_VALID(*sock) && !Canceled(cancel); i++)
        if (TryServer(log, &builtin[i], address, port, sock, cancel)) return true;
    if (!KESTRIN_SOCKET_IS_VALID(*sock) || Canceled(cancel)) return false;
    KESTRIN_LOGE(log, "Failed to get external address from any STUN server.");
    return false;
}

bool kestrin_stun_get_external_address_and_allocation(KestrinLog *log, char *address, uint16_t *port,
                                                      int32_t *increment, bool *random_allocation,
                                                      const KestrinHolepunchStunServer *servers, size_t count,
                                                      kestrin_socket_t *sock, const KestrinStunCancel *cancel) {
    // Collects up to four answers from different servers, in arrival order across both lists; a
    // failed server leaves no gap, because answers grows only on success.
    char addresses[4][KESTRIN_STUN_ADDR_SIZE] = {};
    uint16_t ports[4] = {};
    size_t answers = 0;
    auto ask = [&](const KestrinHolepunchStunServer *server) {
        if (kestrin_stun_binding_request(log, server, addresses[answers], &ports[answers], sock, cancel)) {
            KESTRIN_LOGV(log, "Got response from STUN server %s:%d", server->host, server->port);
            answers++;
        } else if (!Canceled(cancel)) {
            KESTRIN_LOGW(log, "Failed to get external address from %s:%d, retrying with another STUN server...",
                         server->host, server->port);
        }
    };
    // The built-in list is taken and shuffled only when the fetched servers gave fewer than four
    // answers.
    auto go_on = [&] { return answers < 4 && KESTRIN_SOCKET_IS_VALID(*sock) && !Canceled(cancel); };
    for (size_t i = 0; i < count && go_on(); i++) ask(&servers[i]);
    if (go_on()) {
        KestrinHolepunchStunServer builtin[KESTRIN_STUN_BUILTIN_COUNT];
        BuiltinTake(builtin);
        for (size_t i = 0; i < KESTRIN_STUN_BUILTIN_COUNT && go_on(); i++) ask(&builtin[i]);
    }
    // A cancelled search has no result worth computing from the answers it got.
    if (Canceled(cancel)) return false;
    if (answers == 0) {
        KESTRIN_LOGE(log, "Failed to get external address from any STUN server.");
        return false;
    }
    // The reported address is the last answer's; the port comes from the allocation computation.
    memcpy(address, addresses[answers - 1], KESTRIN_STUN_ADDR_SIZE);
    kestrin_stun_allocation_compute(log, addresses, ports, answers, port, increment, random_allocation);
    return true;
}

// Predicts the port the NAT maps next from how the ports of answers sharing an address grew: inc
// is the step between consecutive mappings, random marks steps that disagree, and out_port is the
// prediction. Differences follow the order of the answers, so the ports must be in request order.
void kestrin_stun_allocation_compute(KestrinLog *log, const char (*a)[KESTRIN_STUN_ADDR_SIZE], const uint16_t *ports,
                                     size_t answers, uint16_t *port, int32_t *increment, bool *random_allocation) {
    auto same = [&](int x, int y) { return strcmp(a[x], a[y]) == 0; };
    int32_t p0 = ports[0], p1 = answers > 1 ? ports[1] : 0, p2 = answers > 2 ? ports[2] : 0,
            p3 = answers > 3 ? ports[3] : 0;
    int32_t inc = 0;
    bool random = false;
    // Compares a second estimate with inc: a mismatch sets random and logs both, and when inc was
    // 0 the second value replaces it.
    auto check = [&](int32_t value) {
        if (value == inc) return;
        random = true;
        KESTRIN_LOGW(log, "Got different allocation increment calculations from different ports.\n"
                          "Increment0: %d, Increment1: %d", inc, value);
        if (inc == 0) inc = value;
    };
    const char *two_same = "Calculating packet allocation based on 2 responses with the same address";
    const char *three_same = "Calculating packet allocation based on 3 responses with the same address";
    const char *not_enough_same =
        "Couldn't determine packet allocation because not enough STUN servers responded with the same address.";
    int32_t out_port = p0;

    // With one answer, inc stays 0, random stays false, and that answer's port is returned.
    if (answers == 1) {
        KESTRIN_LOGW(log, "Only 1 STUN server responded for packet allocation calculation.");
        KESTRIN_LOGW(log, "Couldn't determine packet allocation because not enough STUN servers responded.");
    } else if (answers == 2) {
        KESTRIN_LOGW(log, "Only 2 STUN servers responded for packet allocation calculation.");
        if (same(0, 1)) {
            // Example: ports 50000 and 50002 give inc 2 and a predicted port of 50002 + 4 = 50006.
            inc = p1 - p0;
            out_port = p1 + 2 * inc;
        } else {
            KESTRIN_LOGW(log, "Got different addresses between 2 responses, using 2nd one...");
            KESTRIN_LOGW(log, "Couldn't determine packet allocation because not enough STUN servers responded "
                              "with the same address defaulting to 0.");
            out_port = p1;
        }
    } else if (answers == 3) {
        KESTRIN_LOGW(log, "Only 3 STUN servers responded for packet allocation calculation.");
        if (same(0, 1) && same(1, 2)) {
            KESTRIN_LOGW(log, "%s", three_same);
            inc = p1 - p0;
            check(p2 - p1);
        } else if (same(0, 1)) {
            KESTRIN_LOGW(log, "%s", two_same);
            inc = p1 - p0;
        } else if (same(0, 2)) {
            KESTRIN_LOGW(log, "%s", two_same);
            // Answers 0 and 2 are two steps apart, so their difference is halved with truncation
            // toward zero: 50000 and 50005 give 2.
            inc = (p2 - p0) / 2;
        } else if (same(1, 2)) {
            KESTRIN_LOGW(log, "%s", two_same);
            inc = p2 - p1;
        } else {
            KESTRIN_LOGW(log, "Got 3 different addresses between 3 responses, using 3rd one...");
            KESTRIN_LOGW(log, "%s", not_enough_same);
        }
        // Example: 50000, 50002 and 50004 at one address give inc 2, no random flag and port
        // 50006; with no matching pair, inc is 0 and the third port is used.
        out_port = p2 + inc;
    } else {
        bool s01 = same(0, 1), s02 = same(0, 2), s03 = same(0, 3), s12 = same(1, 2), s13 = same(1, 3),
             s23 = same(2, 3);
        if (s01 && s02 && s03) {
            KESTRIN_LOGI(log, "Calculating packet allocation based on 4 responses with the same address");
            // The differences wrap to 16 bits, so ports 65534, 0, 2, 4 give steps 2, 2, 2 rather
            // than a negative first step.
            int32_t d0 = static_cast<uint16_t>(p1 - p0), d1 = static_cast<uint16_t>(p2 - p1),
                    d2 = static_cast<uint16_t>(p3 - p2);
            if (d0 == d1 && d0 == d2) {
                inc = d0;
                KESTRIN_LOGV(log, "Got 3 idential allocation increment calculations out of 3,\nIncrement %d", d0);
            } else if (d0 == d1 || d0 == d2 || d1 == d2) {
                // When two of the three steps agree, that step wins: d0 if it matches either other
                // step, otherwise the matching d1 and d2.
                inc = (d0 == d1 || d0 == d2) ? d0 : d1;
                KESTRIN_LOGV(log, "Got 2 idential allocation increment calculations out of 3 from different "
                                  "ports.\nIncrement 0: %d, Increment 1: %d, Increment 2: %d", d0, d1, d2);
            } else {
                random = true;
                KESTRIN_LOGW(log, "Got different allocation increment calculations from different ports.\n"
                                  "Increment 0: %d, Increment 1: %d, Increment 2: %d", d0, d1, d2);
                // When all three steps differ, d0 is used, or d1 when the first two ports repeat
                // and d0 is 0.
                inc = p1 == p0 ? d1 : d0;
            }
        } else if (s01 && s02) {
            KESTRIN_LOGW(log, "%s", three_same);
            inc = p1 - p0;
            check(p2 - p1);
        } else if (s01 && s03) {
            KESTRIN_LOGW(log, "%s", three_same);
            inc = p1 - p0;
            // Answers 1 and 3 are two steps apart, so their difference is halved.
            check((p3 - p1) / 2);
        } else if (s02 && s03) {
            KESTRIN_LOGW(log, "%s", three_same);
            inc = p3 - p2;
            // Answers 0, 2 and 3 share the address: the adjacent pair 2 and 3 gives inc, and the
            // pair 0 and 2, two steps apart, checks it.
            check((p2 - p0) / 2);
        } else if (s12 && s13) {
            KESTRIN_LOGW(log, "%s", three_same);
            inc = p3 - p2;
            check(p2 - p1);
        } else if (s01 || s02 || s03 || s12 || s13 || s23) {
            KESTRIN_LOGW(log, "%s", two_same);
            if (s01) inc = p1 - p0;
            else if (s02) inc = (p2 - p0) / 2;
            else if (s03) inc = (p3 - p0) / 3;
            else if (s12) inc = p2 - p1;
            else if (s13) inc = (p3 - p1) / 2;
            else inc = p3 - p2;
        } else {
            KESTRIN_LOGW(log, "Got 4 different addresses between 4 responses, using 4th one...");
            KESTRIN_LOGW(log, "%s", not_enough_same);
        }
        // With four answers, the prediction is the last port as seen, not advanced by inc.
        out_port = p3;
    }
    *port = static_cast<uint16_t>(out_port);
    *increment = inc;
    *random_allocation = random;
}

// An *allocation_increment of -1 means no measurement has succeeded yet. Such a call fetches the
// list into servers, measures, and stores the increment and flag only on success, so a failed call
// measures again next time. Later calls look up the address with the servers kept from that fetch.
bool kestrin_stun_get_client_addr_remote(KestrinLog *log, const char *list_url, KestrinHolepunchStunServer *servers,
                                         size_t *servers_count, int32_t *allocation_increment, bool *random_allocation,
                                         char *address, uint16_t *port, kestrin_socket_t *sock,
                                         const KestrinStunCancel *cancel) {
    bool ok;
    if (*allocation_increment == -1) {
        KestrinErrorCode err = kestrin_stun_get_servers(log, list_url, servers, servers_count, cancel);
        // A failed fetch is not fatal: whatever it parsed, possibly nothing, is tried before the
        // built-in list.
        if (err != KESTRIN_ERR_SUCCESS)
            KESTRIN_LOGW(log, "Getting stun servers returned error %s", kestrin_error_string(err));
        int32_t increment = -1;
        bool random = false;
        ok = kestrin_stun_get_external_address_and_allocation(log, address, port, &increment, &random, servers,
                                                              *servers_count, sock, cancel);
        if (ok) {
            *allocation_increment = increment;
            *random_allocation = random;
        }
    } else {
        ok = kestrin_stun_get_external_address(log, address, port, servers, *servers_count, sock, cancel);
    }
    // A cancel is logged at info level, apart from a real failure.
    if (!ok && Canceled(cancel)) {
        KESTRIN_LOGI(log, "get_client_addr_remote_stun: canceled");
        return false;
    }
    if (!ok) KESTRIN_LOGE(log, "get_client_addr_remote_stun: Failed to get external address");
    return ok;
}
