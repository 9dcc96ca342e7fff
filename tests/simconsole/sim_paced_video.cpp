/*
 * Paces the stored pictures from a worker thread that the constructor starts: Run sleeps until
 * each picture's slot, records the send time under the mutex, then hands the picture to the
 * sender, while Sent and SendTime read that progress from the test's thread. The destructor sets
 * stop_ and joins.
 */
#include "tests/simconsole/sim_paced_video.h"

namespace simconsole {

SimPacedVideo::SimPacedVideo(SimVideoSender &sender, std::vector<std::vector<uint8_t>> frames,
                             std::chrono::microseconds interval)
    : sender_(sender), frames_(std::move(frames)), interval_(interval) {
    sendTimes_.reserve(frames_.size());
    thread_ = std::thread([this] { Run(); });
}

SimPacedVideo::~SimPacedVideo() {
    stop_ = true;
    thread_.join();
}

bool SimPacedVideo::SendTime(uint32_t number, Clock::time_point &out) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (number >= sendTimes_.size()) return false;
    out = sendTimes_[number];
    return true;
}

void SimPacedVideo::Run() {
    const Clock::time_point start = Clock::now();
    for (size_t n = 0; n < frames_.size() && !stop_; ++n) {
        // Each slot is measured from one start time, so a late send does not push the later ones
        // back: with a 16 ms interval, index 3 is due at start plus 48 ms.
        std::this_thread::sleep_until(start + n * interval_);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            sendTimes_.push_back(Clock::now());
        }
        // The console's frame numbers start at 1 and wrap at 16 bits.
        sender_.SendFrame(static_cast<uint16_t>(n + 1), frames_[n]);
        sent_ = static_cast<uint32_t>(n + 1);
    }
}

}  // namespace simconsole
