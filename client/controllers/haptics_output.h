#pragma once

// The console's haptic signal on a DualSense's actuators. A DualSense on a cable is also a
// 4-channel playback device; the signal (stereo s16 at 3000 Hz) goes to its channels 3 and 4
// through a stream that converts to the device's rate. Without such a device the signal's strength
// drives the rumble motors instead, through the rumble fallback.
//
// Threads: Update, Close, SetRumbleFallback, StartTest and DeviceName on the main thread; Queue on
// the engine reader thread and the test thread. lock_ guards the device, its name, the chosen
// device and the fallback state, and serialises opening, closing and putting data; the fallback is
// called with it held (it only stores into the gamepad input's atomics). The gains, the open flag
// and the statistics counters are atomics.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "platform/dualsense_audio.h"

namespace orvane {

class HapticsOutput {
 public:
  using RumbleFallback = std::function<void(std::uint8_t left, std::uint8_t right)>;
  using Clock = std::function<std::int64_t()>;

  static constexpr int kSignalRate = 3000;
  static constexpr int kDeviceChannels = 4;
  static constexpr int kDeviceRate = 48000;
  static constexpr int kMaxFramesPerQueue = 256;
  static constexpr int kMaxQueuedBytes = 960;  // 120 frames of the 4-channel input, 40 ms

  HapticsOutput();
  // api outlives the output; clock gives counter ticks (QpcNow unless a test drives time).
  HapticsOutput(platform::PlaybackAudioApi& api, Clock clock);
  ~HapticsOutput();
  HapticsOutput(const HapticsOutput&) = delete;
  HapticsOutput& operator=(const HapticsOutput&) = delete;

  // Once per rendered frame: enabled finds, checks (every 3 s) and opens the device; false closes it.
  void Update(bool enabled);
  // One haptic frame as the console sent it: interleaved stereo s16le at 3000 Hz.
  void Queue(const void* samples, std::size_t bytes);
  void SetRumbleFallback(RumbleFallback fallback, bool enabled);
  // Plays a short test (left side, then right side); false while one is running.
  bool StartTest();
  // The last opened device's name; empty before the first open.
  std::string DeviceName() const;
  void Close();

  void SetUserGain(float gain) { userGain_.store(gain); }
  // 1 when the console's haptic level is above 0, else 0.
  void SetConsoleGain(float gain) { consoleGain_.store(gain); }
  bool isOpen() const { return open_.load(); }

 private:
  void FixEndpointVolume();
  void TestThread();

  platform::PlaybackAudioApi& api_;
  Clock clock_;
  mutable std::mutex lock_;
  platform::HapticsDevice* device_ = nullptr;  // device and stream, null when closed
  std::string deviceName_;
  std::string chosenDevice_;  // the name as listed; empty when closed
  std::atomic<bool> open_{false};
  std::atomic<float> userGain_{1.0f};
  std::atomic<float> consoleGain_{1.0f};
  RumbleFallback fallback_;
  bool fallbackEnabled_ = true;
  std::uint8_t lastLeft_ = 0;
  std::uint8_t lastRight_ = 0;
  int quietCount_ = 0;
  std::int64_t lastDeviceCheck_ = 0;  // 0: check at the next update
  bool noDeviceLogged_ = false;
  std::thread testThread_;
  std::atomic<bool> testRunning_{false};
  std::atomic<std::uint32_t> frameCount_{0};
  std::atomic<std::uint32_t> peak_{0};
  std::int64_t statsWindowStart_ = 0;  // 0: not started
};

}  // namespace orvane
