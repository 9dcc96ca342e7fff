// The simulated console's network test (UDP 9297, Takion version 7 without crypt): acknowledges
// the Takion version and big, echoes pings while echo is on, answers MTU requests with a video
// packet of the requested size and echoes the client's outbound probes, all through a path whose
// MTU and delay the test sets: a packet whose IP size exceeds the path MTU is dropped.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "tests/simconsole/sim_takion.h"

namespace simconsole {

constexpr uint16_t kSimSenkushaPort = 9297;

struct SimSenkushaConfig {
    std::string address;  // the test's loopback address
    uint32_t path_mtu = 1454;  // largest IP packet (datagram + 28 bytes) that passes either way
    int delay_ms = 0;          // added to everything the console sends
    bool answer_version = true;
    bool answer_big = true;
    // Pongs answered; others are left without answer (counted from 0 over all pings).
    std::vector<bool> answer_pings;  // empty: all
};

struct SimClientMtuCommand {
    uint32_t id = 0;
    uint32_t size = 0;
    bool flag = false;
    uint32_t size_2 = 0;
};

class SimSenkushaServer {
public:
    explicit SimSenkushaServer(SimSenkushaConfig config);
    ~SimSenkushaServer();
    SimSenkushaServer(const SimSenkushaServer &) = delete;
    SimSenkushaServer &operator=(const SimSenkushaServer &) = delete;

    bool Start();
    void Stop();

    bool WaitForMessage(uint32_t type, size_t n, int timeout_ms);
    std::vector<uint32_t> MessageTypes();
    std::vector<uint32_t> MtuRequestSizes();   // sizes the client asked for, in order
    std::vector<size_t> ProbeSizes();          // datagram sizes of the client's type 3 packets
    std::vector<SimClientMtuCommand> ClientMtuCommands();
    std::vector<uint32_t> AnnouncedVersions();
    uint32_t BigVersion();
    std::vector<std::string> Errors();

private:
    void HandleMessage(const SimReceivedData &chunk);
    void HandleAv(const std::vector<uint8_t> &packet);
    void AddError(const std::string &error);

    SimSenkushaConfig config_;
    TakionServer takion_;

    std::mutex mutex_;
    std::condition_variable cond_;
    bool echo_ = false;
    bool outbound_test_ = false;
    size_t pings_seen_ = 0;
    uint16_t video_packet_index_ = 0;
    std::vector<uint32_t> message_types_;
    std::vector<uint32_t> mtu_request_sizes_;
    std::vector<size_t> probe_sizes_;
    std::vector<SimClientMtuCommand> client_mtu_commands_;
    std::vector<uint32_t> announced_versions_;
    uint32_t big_version_ = 0;
    std::vector<std::string> errors_;
};

}  // namespace simconsole
