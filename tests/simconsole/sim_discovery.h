// The simulated console's discovery responder: answers search datagrams in the PS4 or PS5 form,
// on or in rest mode, and records the wake-up datagrams it receives.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace simconsole {

struct SimDiscoveryConfig {
    std::string address = "127.0.0.1";
    uint16_t port = 0;  // 0: the console's own (987 for a PS4, 9302 for a PS5)
    bool ps5 = true;
    bool standby = false;
    std::string host_name = "Living Room";
    std::string host_id = "0123456789AB";
    std::string system_version = "09020001";
    std::string running_app_titleid;
    std::string running_app_name;
    uint16_t host_request_port = 997;
    uint64_t user_credential = 0;  // a wake-up with this credential brings the console out of rest mode
};

struct SimDatagram {
    std::string text;  // as received, the NUL included
    std::string from;  // sender address
    std::chrono::steady_clock::time_point received;  // when it reached the socket
};

class SimDiscovery {
public:
    explicit SimDiscovery(SimDiscoveryConfig config);
    ~SimDiscovery();
    SimDiscovery(const SimDiscovery &) = delete;
    SimDiscovery &operator=(const SimDiscovery &) = delete;

    // False when the address and port cannot be bound.
    bool Start();
    void Stop();
    uint16_t port() const { return port_; }

    // A silent console receives but never answers.
    void SetSilent(bool silent) { silent_ = silent; }
    bool standby() const { return standby_; }
    // Replaces every answer by these bytes (empty: the normal answer).
    void SetRawAnswer(const std::string &raw);

    std::vector<SimDatagram> Searches();
    std::vector<SimDatagram> Wakeups();
    // Waits until at least n wake-up datagrams have arrived.
    bool WaitWakeups(size_t n, int timeout_ms);
    bool WaitSearches(size_t n, int timeout_ms);

    // The answer text the console sends in its current state.
    std::string Answer() const;

private:
    void Run();

    SimDiscoveryConfig config_;
    uint16_t port_ = 0;
    int sock_ = -1;
    int stop_fds_[2] = {-1, -1};
    std::thread thread_;
    std::atomic<bool> silent_{false};
    std::atomic<bool> standby_{false};
    mutable std::mutex mutex_;
    std::condition_variable cond_;
    std::string raw_answer_;
    std::vector<SimDatagram> searches_;
    std::vector<SimDatagram> wakeups_;
};

}  // namespace simconsole
