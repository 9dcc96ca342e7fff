#pragma once

// A router of the test's own for the UPnP gateway search of internet play, so that the search
// never goes to the network. The search asks a local SSDP daemon before it multicasts, and stops
// there when the daemon names a gateway device: this router is that daemon, on a Unix socket of a
// temporary folder, and names one device whose description lies on a loopback HTTP peer. The
// description is not found there, so the search ends with no gateway, as on a network whose
// router does not speak UPnP. The test engine is aimed at it with EngineArgs().
//
// SsdpDaemon is the daemon alone, for tests that serve the description themselves.

#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/http_peer.h"

namespace testsupport {

// The local SSDP daemon: answers every search with one gateway device at `location`, its unique
// service name under `uuid`, or with no device when `location` is empty (the search then goes on
// to the network).
class SsdpDaemon {
public:
    explicit SsdpDaemon(const std::string &location, const std::string &uuid = "uuid:test-router")
        : answer_(Answer(location, uuid)) {
        char folder[] = "/tmp/upnp_router_XXXXXX";
        EXPECT_NE(mkdtemp(folder), nullptr);
        folder_ = folder;
        path_ = folder_ + "/ssdp.sock";
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr = {};
        addr.sun_family = AF_UNIX;
        snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path_.c_str());
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
        EXPECT_EQ(listen(fd_, 8), 0);
        thread_ = std::thread([this] { Run(); });
    }
    ~SsdpDaemon() {
        stop_ = true;
        thread_.join();
        close(fd_);
        unlink(path_.c_str());
        rmdir(folder_.c_str());
    }
    SsdpDaemon(const SsdpDaemon &) = delete;
    SsdpDaemon &operator=(const SsdpDaemon &) = delete;

    const char *path() const { return path_.c_str(); }
    // The searches the daemon answered.
    int searches() const { return searches_; }

private:
    // A count of devices, then each device's location, type and unique service name, each text
    // after its length in one byte.
    static std::string Answer(const std::string &location, const std::string &uuid) {
        std::string out(1, location.empty() ? '\0' : '\1');
        if (location.empty()) return out;
        const std::string type = "urn:schemas-upnp-org:device:InternetGatewayDevice:1";
        for (const std::string &text : {location, type, uuid + "::" + type}) {
            out.push_back(static_cast<char>(text.size()));  // every text here is shorter than 128 bytes
            out += text;
        }
        return out;
    }

    void Run() {
        while (!stop_) {
            pollfd pfd = {fd_, POLLIN, 0};
            if (poll(&pfd, 1, 50) <= 0) continue;
            int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            char question[512];
            pollfd cp = {c, POLLIN, 0};
            if (poll(&cp, 1, 2000) > 0 && recv(c, question, sizeof(question), 0) > 0) {
                searches_++;
                (void)!send(c, answer_.data(), answer_.size(), MSG_NOSIGNAL);
            }
            close(c);
        }
    }

    const std::string answer_;
    std::atomic<int> searches_{0};
    std::string folder_, path_;
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

class UpnpRouter {
public:
    // description_delay_ms: how long the router takes to answer for its description, so that a
    // test can find the search still running.
    explicit UpnpRouter(int description_delay_ms = 0)
        : http_([this, description_delay_ms](const HttpRequest &) {
              descriptions_++;
              HttpReply reply;
              reply.status = 404;
              reply.delay_ms = description_delay_ms;
              return reply;
          }),
          ssdp_(http_.Url("/desc.xml")) {}
    UpnpRouter(const UpnpRouter &) = delete;
    UpnpRouter &operator=(const UpnpRouter &) = delete;

    std::vector<std::string> EngineArgs() const { return {"--test-upnp", ssdp_.path()}; }
    // The searches the daemon answered, and the requests for the device's description.
    int searches() const { return ssdp_.searches(); }
    int descriptions() const { return descriptions_; }

private:
    std::atomic<int> descriptions_{0};
    HttpPeer http_;
    SsdpDaemon ssdp_;
};

}  // namespace testsupport
