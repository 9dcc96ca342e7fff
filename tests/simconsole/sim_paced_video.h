// The simulated console's video at its own pace: coded pictures sent one per interval on a thread
// of the sender's, each picture's number (its index in the stream, which the test draws into the
// picture) kept with the time it was sent, so a test can tell how old the picture on a screen is
// from the console's send, not from its arrival anywhere.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/simconsole/sim_video.h"

namespace simconsole {

class SimPacedVideo {
public:
    using Clock = std::chrono::steady_clock;

    // Sends frames[0], frames[1], ... one each `interval`, starting now; stops after the last one or
    // at destruction.
    SimPacedVideo(SimVideoSender &sender, std::vector<std::vector<uint8_t>> frames, std::chrono::microseconds interval);
    ~SimPacedVideo();
    SimPacedVideo(const SimPacedVideo &) = delete;
    SimPacedVideo &operator=(const SimPacedVideo &) = delete;

    // Pictures sent so far.
    uint32_t Sent() const { return sent_.load(); }
    // When picture `number` was sent; false when it was not (yet).
    bool SendTime(uint32_t number, Clock::time_point &out);

private:
    void Run();

    SimVideoSender &sender_;
    std::vector<std::vector<uint8_t>> frames_;
    std::chrono::microseconds interval_;
    std::atomic<bool> stop_{false};
    std::atomic<uint32_t> sent_{0};
    std::mutex mutex_;
    std::vector<Clock::time_point> sendTimes_;
    std::thread thread_;
};

}  // namespace simconsole
