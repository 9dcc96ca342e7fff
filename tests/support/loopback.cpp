#include "tests/support/loopback.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <mutex>

#include <gtest/gtest.h>

namespace testsupport {

namespace {

// A port nothing of the engine uses; holding it on 127.0.0.N marks N as taken.
constexpr uint16_t kClaimPort = 47999;

// Addresses that tests name themselves (the engine's Takion, network-test and stream tests, the
// engine host's own range), mostly without a claim: a test of another program running at the same
// time must not be given one of them.
bool NamedByTests(unsigned n) {
    return (n >= 41 && n <= 58) || (n >= 100 && n <= 129) || (n >= 150 && n <= 203) || (n >= 220 && n <= 239);
}

std::string ClaimAddress() {
    // Start from a hash of the test's name so a test tends to get the same address each run.
    size_t start = 0;
    if (const testing::TestInfo *info = testing::UnitTest::GetInstance()->current_test_info())
        start = std::hash<std::string>()(std::string(info->test_suite_name()) + "." + info->name());
    else
        start = static_cast<size_t>(getpid());

    for (size_t i = 0; i < 253; i++) {
        unsigned n = 2 + static_cast<unsigned>((start + i) % 253);
        if (NamedByTests(n)) continue;
        std::string address = "127.0.0." + std::to_string(n);
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) break;
        sockaddr_in sa = {};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(kClaimPort);
        inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
        if (bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) == 0 && listen(fd, 1) == 0) {
            // Kept open (and so claimed) until the process ends.
            return address;
        }
        close(fd);
    }
    ADD_FAILURE() << "no free loopback address in 127.0.0.2-254";
    return "127.0.0.1";
}

}  // namespace

const std::string &TestLoopbackAddress() {
    static std::once_flag once;
    static std::string address;
    std::call_once(once, [] { address = ClaimAddress(); });
    return address;
}

in_addr TestLoopbackInAddr() {
    in_addr a = {};
    inet_pton(AF_INET, TestLoopbackAddress().c_str(), &a);
    return a;
}

sockaddr_in TestLoopbackSockaddr(uint16_t port) {
    sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr = TestLoopbackInAddr();
    return sa;
}

int ListenOnTestLoopback(int backlog, uint16_t *port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in addr = TestLoopbackSockaddr(0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    socklen_t len = sizeof(addr);
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0 || listen(fd, backlog) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
        close(fd);
        return -1;
    }
    *port = ntohs(addr.sin_port);
    return fd;
}

}  // namespace testsupport
