// The simulated console's side of the hole-punch candidate checks: a UDP peer that answers the
// client's check requests in one of several ways, sends its own check requests and verifies every
// byte of what the client sends it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace simconsole {

enum class SimCheckAnswer {
    Normal,        // our own request, then the response
    Silent,        // nothing at all
    WrongIdFirst,  // the first response carries a wrong request id, later ones the right one
    BadSize,       // a 40-byte datagram
    BadType,       // 88 bytes of type 0x05000000
    ResponseOnly,  // the response without a request of ours
};

struct SimHolepunchConfig {
    std::string address = "127.0.0.1";
    uint8_t hashed_id[20] = {};
    uint16_t sid = 0;
    // The client's identity as its OFFER told it; every datagram of the client must carry it.
    uint8_t client_hashed_id[20] = {};
    uint16_t client_sid = 0;
    SimCheckAnswer answer = SimCheckAnswer::Normal;
    // Extra sockets that send a check request to the client when its first request arrives.
    int extra_sources = 0;
};

class SimHolepunchPeer {
public:
    explicit SimHolepunchPeer(SimHolepunchConfig config);
    ~SimHolepunchPeer();
    SimHolepunchPeer(const SimHolepunchPeer &) = delete;
    SimHolepunchPeer &operator=(const SimHolepunchPeer &) = delete;

    uint16_t port() const { return port_; }
    int requests_received() const { return requests_; }
    int responses_received() const { return responses_; }
    // Waits until the peer has taken in (and checked) at least this many requests and responses of
    // the client; its answers to a datagram go out only after that.
    bool WaitReceived(int requests, int responses, int timeout_ms);
    // Datagrams that each extra source received (responses and requests of the client).
    std::vector<int> extra_received();
    // Mismatches found in the client's datagrams, empty when all were right to the byte.
    std::vector<std::string> faults();

private:
    void Run();
    void OnDatagram(const uint8_t *buf, size_t len, const void *from, unsigned from_len);
    void CheckIdentity(const uint8_t *buf, const char *what);
    void Fault(const std::string &text);
    void SendRequest(int fd, const void *to, unsigned to_len);
    void SendResponse(const uint8_t *request, const void *to, unsigned to_len, bool wrong_id);
    int Count(std::atomic<int> *count);

    SimHolepunchConfig config_;
    int fd_ = -1;
    uint16_t port_ = 0;
    std::vector<int> extra_fds_;
    std::vector<int> extra_counts_;
    uint8_t request_id_[5] = {};
    std::atomic<int> requests_{0};
    std::atomic<int> responses_{0};
    int responses_sent_ = 0;
    std::mutex mutex_;
    std::condition_variable cond_;
    std::vector<std::string> faults_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace simconsole
