// One port of the console that carries a punched hole from its first check to its end: the
// hole-punch checks go to the check peer, everything after them to the console's protocol on that
// hole (RUDP on the control hole; the network test and then the stream on the data hole). A Takion
// INIT with a new tag moves on to the next protocol server. What the servers send goes back to
// the client from this one port, as it would from the console's.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/simconsole/sim_net.h"

namespace simconsole {

class SimPortMux {
public:
    explicit SimPortMux(const std::string &address);
    ~SimPortMux();
    SimPortMux(const SimPortMux &) = delete;
    SimPortMux &operator=(const SimPortMux &) = delete;

    uint16_t port() const { return front_.LocalAddr().Port(); }
    void SetCheckPeer(const SimAddr &peer);
    // The protocol servers in the order the client meets them.
    void SetServers(std::vector<SimAddr> servers);

private:
    void Run();
    void FromClient(const std::vector<uint8_t> &datagram, const SimAddr &from);

    UdpSocket front_;  // the client's side
    UdpSocket back_;   // the servers' side
    std::mutex mutex_;
    bool have_check_peer_ = false;
    SimAddr check_peer_;
    std::vector<SimAddr> servers_;
    size_t server_ = 0;
    bool have_tag_ = false;
    uint32_t tag_ = 0;
    bool have_client_ = false;
    SimAddr client_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace simconsole
