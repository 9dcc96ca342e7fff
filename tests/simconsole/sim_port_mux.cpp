/*
 * Relays datagrams between a client-facing socket and a server-facing socket, both bound to
 * ephemeral ports of one address and served by one poll thread. FromClient picks each datagram's
 * target: 88-byte check packets go to the check peer, everything else goes to the current protocol
 * server. Replies that arrive on the back socket return to the last client address seen. The
 * setters and the thread share the targets and the client address under the mutex.
 */
#include "tests/simconsole/sim_port_mux.h"

#include <poll.h>

namespace simconsole {

namespace {

constexpr size_t kCheckSize = 88;

// A hole-punch check request or response: 88 bytes of type 0x06000000 or 0x07000000.
bool IsCheck(const std::vector<uint8_t> &d) {
    // Only the size and the first four bytes are tested, so a datagram of another size counts as
    // protocol traffic even when it starts with 0x06.
    return d.size() == kCheckSize && (d[0] == 0x06 || d[0] == 0x07) && d[1] == 0 && d[2] == 0 && d[3] == 0;
}

// A Takion INIT (control packet to tag 0, chunk type 1): true with the client's tag.
bool TakionInitTag(const std::vector<uint8_t> &d, uint32_t *tag) {
    // At least 21 bytes are needed so that the tag in bytes 17..20 can be read big-endian. A zero
    // low nibble in byte 0 and zero bytes 1..4 mark tag 0, and byte 13 carries the chunk type.
    if (d.size() < 21 || (d[0] & 0x0f) != 0 || d[1] || d[2] || d[3] || d[4] || d[13] != 1) return false;
    *tag = static_cast<uint32_t>(d[17]) << 24 | static_cast<uint32_t>(d[18]) << 16 |
           static_cast<uint32_t>(d[19]) << 8 | d[20];
    return true;
}

}  // namespace

SimPortMux::SimPortMux(const std::string &address) {
    front_.Bind(SimAddr::Ipv4(address, 0));
    back_.Bind(SimAddr::Ipv4(address, 0));
    thread_ = std::thread([this] { Run(); });
}

SimPortMux::~SimPortMux() {
    stop_ = true;
    thread_.join();
}

void SimPortMux::SetCheckPeer(const SimAddr &peer) {
    std::lock_guard<std::mutex> lock(mutex_);
    check_peer_ = peer;
    have_check_peer_ = true;
}

void SimPortMux::SetServers(std::vector<SimAddr> servers) {
    std::lock_guard<std::mutex> lock(mutex_);
    servers_ = std::move(servers);
    server_ = 0;
    have_tag_ = false;
}

void SimPortMux::FromClient(const std::vector<uint8_t> &datagram, const SimAddr &from) {
    SimAddr to;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        client_ = from;
        have_client_ = true;
        if (IsCheck(datagram)) {
            if (!have_check_peer_) return;
            to = check_peer_;
        } else {
            if (servers_.empty()) return;
            uint32_t tag = 0;
            if (TakionInitTag(datagram, &tag)) {
                // The server moves on only when the tag differs from the last one, and never past
                // the last server: with two servers, a third new tag still goes to servers_[1],
                // and a repeated INIT stays on the current server.
                if (have_tag_ && tag != tag_ && server_ + 1 < servers_.size()) server_++;
                have_tag_ = true;
                tag_ = tag;
            }
            to = servers_[server_];
        }
    }
    back_.SendTo(datagram.data(), datagram.size(), to);
}

void SimPortMux::Run() {
    while (!stop_) {
        pollfd fds[2] = {{front_.Fd(), POLLIN, 0}, {back_.Fd(), POLLIN, 0}};
        // The 50 ms time-out lets the loop see stop_ regularly, so the destructor's join returns.
        if (poll(fds, 2, 50) <= 0) continue;
        std::vector<uint8_t> datagram;
        SimAddr from;
        if ((fds[0].revents & POLLIN) && front_.RecvFrom(&datagram, &from, 0) == RecvResult::kOk)
            FromClient(datagram, from);
        if ((fds[1].revents & POLLIN) && back_.RecvFrom(&datagram, &from, 0) == RecvResult::kOk) {
            SimAddr client;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                // Replies that arrive before any client datagram has been seen are dropped.
                if (!have_client_) continue;
                client = client_;
            }
            front_.SendTo(datagram.data(), datagram.size(), client);
        }
    }
}

}  // namespace simconsole
