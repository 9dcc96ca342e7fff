/*
 * Runs a small STUN binding server on a background thread. The constructor binds a UDP socket on
 * the test's loopback address at a port the system picks, which own_port() reports, then starts
 * Run. Run polls every 50 ms until the destructor sets stop_. It answers each 20-byte request, a
 * header with no attributes, with a reply that copies the request's cookie and transaction ID. The
 * reply carries one XOR-MAPPED-ADDRESS for the configured external address, or, when refusing, is
 * a bare error response.
 */
#pragma once

// A STUN server for tests, on the test's own loopback address.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/loopback.h"

namespace testsupport {

// A STUN server on the test's loopback address that maps every request to one external address,
// with the given port or, for 0, the sender's own; refusing, it answers with an error.
class StunResponder {
public:
    StunResponder(const char *external, uint16_t port, bool refuse = false)
        : external_(external), port_(port), refuse_(refuse) {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        // Port 0 lets the system choose; getsockname reads the chosen port back so tests can aim
        // at own_port().
        sockaddr_in addr = testsupport::TestLoopbackSockaddr(0);
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
        socklen_t len = sizeof(addr);
        getsockname(fd_, reinterpret_cast<sockaddr *>(&addr), &len);
        own_port_ = ntohs(addr.sin_port);
        // The thread starts last, once fd_ and own_port_ are set, because Run reads fd_ from the
        // start.
        thread_ = std::thread([this] { Run(); });
    }
    ~StunResponder() {
        // Run checks stop_ at least once per 50 ms poll timeout, so join returns within about that
        // time, and fd_ is closed only after the thread no longer uses it.
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    uint16_t own_port() const { return own_port_; }

private:
    void Run() {
        while (!stop_) {
            pollfd pfd = {fd_, POLLIN, 0};
            if (poll(&pfd, 1, 50) <= 0) continue;
            uint8_t req[64];
            sockaddr_in from{};
            socklen_t from_len = sizeof(from);
            // Only datagrams of exactly 20 bytes are answered; anything longer reads as more than
            // 20 bytes here and is dropped unanswered.
            if (recvfrom(fd_, req, sizeof(req), 0, reinterpret_cast<sockaddr *>(&from), &from_len) != 20) continue;
            // Type 0x0101 is a binding success, 0x0111 a binding error; the length is 12 for the
            // one attribute added below, 0 for the bare error.
            std::vector<uint8_t> out = {0x01, static_cast<uint8_t>(refuse_ ? 0x11 : 0x01), 0, static_cast<uint8_t>(refuse_ ? 0 : 12)};
            out.insert(out.end(), req + 4, req + 20);
            if (!refuse_) {
                uint16_t port = port_ ? port_ : ntohs(from.sin_port);
                in_addr a;
                inet_pton(AF_INET, external_.c_str(), &a);
                // XOR-MAPPED-ADDRESS hides the address under the magic cookie and the port under
                // its top 16 bits; e.g. port 1000 (0x03E8) goes out as 0x03E8 ^ 0x2112 = 0x22FA.
                uint32_t host = ntohl(a.s_addr) ^ 0x2112A442u;
                uint16_t xport = static_cast<uint16_t>(port ^ 0x2112);
                // Attribute type 0x0020 with length 8, then a zero byte, family 1 for IPv4, and
                // the port and address big-endian.
                std::vector<uint8_t> attr = {0x00, 0x20, 0, 8, 0, 1, static_cast<uint8_t>(xport >> 8),
                                             static_cast<uint8_t>(xport), static_cast<uint8_t>(host >> 24),
                                             static_cast<uint8_t>(host >> 16), static_cast<uint8_t>(host >> 8),
                                             static_cast<uint8_t>(host)};
                out.insert(out.end(), attr.begin(), attr.end());
            }
            sendto(fd_, out.data(), out.size(), 0, reinterpret_cast<sockaddr *>(&from), from_len);
        }
    }

    std::string external_;
    uint16_t port_;
    bool refuse_;
    int fd_ = -1;
    uint16_t own_port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace testsupport
