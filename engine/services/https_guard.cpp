/*
 * Checks and enforces the guard of one libcurl transfer. kestrin_curl_guard_apply runs before the
 * transfer: it refuses when the guard already says abort, caps the time-out and registers two
 * callbacks with the guard as their data. During the transfer the socket callback filters each
 * connection's address through the refused-range table, and the progress callback repeats the
 * cancel and deadline check, so either one can stop the transfer before it connects or partway
 * through.
 */
#include "services/https_guard.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "kestrin/http.h"

namespace {

// Upper bound on CURLOPT_TIMEOUT_MS even when the guard sets no deadline; a nearer deadline lowers
// it.
const uint64_t kMaxTransferMs = 10000;

struct RefusedRange {
    uint32_t base;
    uint32_t mask;
};

constexpr uint32_t Ipv4(uint32_t a, uint32_t b, uint32_t c, uint32_t d) { return (a << 24) | (b << 16) | (c << 8) | d; }
// Mask with the top bits set, e.g. Prefix(12) is 0xfff00000. Zero is handled apart because
// shifting a 32-bit value by 32 is undefined.
constexpr uint32_t Prefix(unsigned bits) { return bits == 0 ? 0 : 0xffffffffu << (32 - bits); }

const RefusedRange kRefused[] = {
    {Ipv4(0, 0, 0, 0), Prefix(8)},        // this network
    {Ipv4(10, 0, 0, 0), Prefix(8)},       // private
    {Ipv4(100, 64, 0, 0), Prefix(10)},    // shared address space
    {Ipv4(127, 0, 0, 0), Prefix(8)},      // loopback
    {Ipv4(169, 254, 0, 0), Prefix(16)},   // link-local
    {Ipv4(172, 16, 0, 0), Prefix(12)},    // private
    {Ipv4(192, 0, 0, 0), Prefix(24)},     // IETF protocol assignments
    {Ipv4(192, 0, 2, 0), Prefix(24)},     // documentation
    {Ipv4(192, 88, 99, 0), Prefix(24)},   // 6to4 relay anycast
    {Ipv4(192, 168, 0, 0), Prefix(16)},   // private
    {Ipv4(198, 18, 0, 0), Prefix(15)},    // benchmarking
    {Ipv4(198, 51, 100, 0), Prefix(24)},  // documentation
    {Ipv4(203, 0, 113, 0), Prefix(24)},   // documentation
    {Ipv4(224, 0, 0, 0), Prefix(3)},      // multicast, reserved, limited broadcast
};

bool IsLoopback(uint32_t addr) { return (addr & Prefix(8)) == Ipv4(127, 0, 0, 0); }

}  // namespace

bool kestrin_curl_guard_should_abort(const KestrinCurlGuard *guard) {
    // A null guard has no cancel, deadline or loopback permission, so it never aborts.
    if (!guard) return false;
    if (guard->cancel_cb && guard->cancel_cb(guard->cancel_user)) return true;
    return guard->deadline_ms != 0 && kestrin_time_now_monotonic_ms() >= guard->deadline_ms;
}

bool kestrin_curl_guard_is_public_ipv4(uint32_t addr) {
    for (const RefusedRange &range : kRefused) {
        if ((addr & range.mask) == range.base) return false;
    }
    return true;
}

bool kestrin_curl_guard_apply(CURL *curl, KestrinCurlGuard *guard) {
    if (!curl) return false;
    if (kestrin_curl_guard_should_abort(guard)) return false;

    uint64_t timeout_ms = kMaxTransferMs;
    if (guard && guard->deadline_ms != 0) {
        uint64_t now_ms = kestrin_time_now_monotonic_ms();
        // The deadline can pass between the abort check and this read; returning here also keeps
        // the unsigned subtraction from wrapping. Example: a deadline 4000 ms away gives a 4000 ms
        // time-out instead of 10000.
        if (now_ms >= guard->deadline_ms) return false;
        uint64_t left_ms = guard->deadline_ms - now_ms;
        if (left_ms < timeout_ms) timeout_ms = left_ms;
    }

    // The empty proxy also keeps libcurl from taking one from the environment.
    if (curl_easy_setopt(curl, CURLOPT_PROXY, "") != CURLE_OK) return false;
    if (curl_easy_setopt(curl, CURLOPT_IPRESOLVE, static_cast<long>(CURL_IPRESOLVE_V4)) != CURLE_OK) return false;
    if (curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https") != CURLE_OK) return false;
    if (curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https") != CURLE_OK) return false;
    // The address check sits where the socket is opened, so it holds for every name resolution
    // and every redirect of the transfer.
    if (curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, kestrin_curl_guard_opensocket_cb) != CURLE_OK) return false;
    if (curl_easy_setopt(curl, CURLOPT_OPENSOCKETDATA, guard) != CURLE_OK) return false;
    // libcurl calls the progress callback only with NOPROGRESS cleared; without it a cancel would
    // go unseen once the transfer is under way.
    if (curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L) != CURLE_OK) return false;
    if (curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, kestrin_curl_guard_xferinfo_cb) != CURLE_OK) return false;
    if (curl_easy_setopt(curl, CURLOPT_XFERINFODATA, guard) != CURLE_OK) return false;
    if (curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_ms)) != CURLE_OK) return false;
    return true;
}

curl_socket_t kestrin_curl_guard_opensocket_cb(void *user, curlsocktype purpose, struct curl_sockaddr *address) {
    auto *guard = static_cast<KestrinCurlGuard *>(user);
    // Sockets for any other purpose are refused; CURL_SOCKET_BAD makes libcurl fail that
    // connection attempt.
    if (purpose != CURLSOCKTYPE_IPCXN || !address) return CURL_SOCKET_BAD;
    if (kestrin_curl_guard_should_abort(guard)) return CURL_SOCKET_BAD;
    // IPv6 and every other family are refused, in line with the IPv4-only resolution set in apply.
    if (address->family != AF_INET || address->addrlen < sizeof(sockaddr_in)) return CURL_SOCKET_BAD;
    sockaddr_in sin;
    memcpy(&sin, &address->addr, sizeof(sin));
    uint32_t addr = ntohl(sin.sin_addr.s_addr);
    // Loopback passes only with a non-null guard that asks for it.
    bool allowed = kestrin_curl_guard_is_public_ipv4(addr) || (guard && guard->allow_loopback && IsLoopback(addr));
    if (!allowed) return CURL_SOCKET_BAD;
    return socket(address->family, address->socktype, address->protocol);
}

int kestrin_curl_guard_xferinfo_cb(void *guard, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    // A nonzero return makes libcurl abort the transfer.
    return kestrin_curl_guard_should_abort(static_cast<const KestrinCurlGuard *>(guard)) ? 1 : 0;
}
