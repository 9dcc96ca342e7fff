// The guard of one HTTPS transfer of internet play: a cancel check, a deadline, no proxies, only
// HTTP and HTTPS, and sockets only to public IPv4 addresses.
#pragma once

#include <curl/curl.h>

#include <cstdint>

struct KestrinCurlGuard {
    // Either may be null; the callback runs on the thread that performs the transfer.
    bool (*cancel_cb)(void *user);
    void *cancel_user;
    // Milliseconds of kestrin_time_now_monotonic_us() / 1000; 0 for none.
    uint64_t deadline_ms;
    // The connection whose trust settings chain recovery uses.
    CURL *curl;
    // The CA file and CA path given to that handle. libcurl cannot report a value that was set, so
    // whoever sets them keeps them here too; null stands for libcurl's built-in ones.
    const char *ca_file;
    const char *ca_path;
    // Tests only: lets the transfer reach 127.0.0.0/8, where the tests' own servers live. Every
    // other refused range stays refused.
    bool allow_loopback;
};

bool kestrin_curl_guard_should_abort(const KestrinCurlGuard *guard);

// Address in host byte order; false inside any private, loopback, link-local, documentation,
// benchmarking, shared or reserved range.
bool kestrin_curl_guard_is_public_ipv4(uint32_t addr);

// Ties the transfer to the guard (time-out, protocols, socket filter, progress check). False when
// the guard already says abort or an option cannot be set.
bool kestrin_curl_guard_apply(CURL *curl, KestrinCurlGuard *guard);

curl_socket_t kestrin_curl_guard_opensocket_cb(void *guard, curlsocktype purpose, struct curl_sockaddr *address);
int kestrin_curl_guard_xferinfo_cb(void *guard, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal,
                                   curl_off_t ulnow);
