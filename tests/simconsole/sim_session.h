// The simulated console's TCP port 9295: the session request (checked per target, answered with
// a nonce or a scripted application reason) and, on the same port, the ctrl channel (sim_ctrl.h).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/simconsole/sim_ctrl.h"

namespace simconsole {

constexpr uint16_t kSimSessionPort = 9295;

struct SimSessionAnswer {
    enum class Kind {
        kNonce,              // 200 with RP-Nonce (nonce_b64 when given, else a fresh random nonce)
        kApplicationReason,  // 403 with RP-Application-Reason and, when given, RP-Version
        kRaw,                // raw is written as is, then the connection is closed
        kSilent,             // never answers; the connection stays open
    };
    Kind kind = Kind::kNonce;
    uint32_t reason = 0;
    std::string rp_version;
    std::string raw;
    std::string nonce_b64;
};

struct SimSessionRequest {
    std::string path;
    std::string rp_version;
    uint32_t target = 0;  // 0 when the version is unknown
};

struct SimConsoleConfig {
    std::string address;  // the test's loopback address
    uint8_t regist_key[16] = {};
    uint8_t rp_key[16] = {};
    // Answers to the session requests in order; requests after the last get a nonce.
    std::vector<SimSessionAnswer> session_answers;
    SimCtrlConfig ctrl;
};

class SimSessionServer {
public:
    explicit SimSessionServer(SimConsoleConfig config);
    ~SimSessionServer();

    // Listens on address:9295 and serves connections one after the other on its own thread.
    bool Start();
    void Stop();

    SimCtrlServer &Ctrl() { return ctrl_; }
    std::vector<SimSessionRequest> Requests();
    std::vector<std::string> Errors();  // session request and ctrl checks that failed
    // Waits until n session requests have been received.
    bool WaitForRequests(size_t n, int timeout_ms);

private:
    void Run();
    void ServeConnection(int fd);
    void ServeSessionRequest(int fd, const SimHttpRequest &request);
    void AddError(const std::string &error);

    SimConsoleConfig config_;
    SimCtrlServer ctrl_;
    int listen_fd_ = -1;
    int stop_fds_[2] = {-1, -1};
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable cond_;
    std::vector<SimSessionRequest> requests_;
    std::vector<std::string> errors_;
    size_t answers_used_ = 0;
    bool have_session_ = false;
    SimCtrlSessionKeys keys_;
};

}  // namespace simconsole
