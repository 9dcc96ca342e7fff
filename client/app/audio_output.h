#pragma once

// The game's sound: the decoded PCM the engine sends (Msg::AudioFormat once, then
// Msg::AudioSamples) played on the default playback device, with the launcher's volume as a gain
// and a hard cap on the audio waiting, so that the sound stays close to the picture.
//
// Threads: Open and Put run on the engine reader thread, SetGain and Close on the main thread; all
// four take lock_, so a close never races a put. queuedMs() is atomic for the statistics, which
// read it from the main thread without the lock.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "platform/sdl_audio.h"

namespace orvane {

class AudioOutput {
 public:
  // Audio waiting beyond this when new samples arrive is dropped as a whole.
  static constexpr int kQueueCapMs = 60;

  AudioOutput();
  explicit AudioOutput(platform::AudioStreamApi& api);  // api outlives the output
  ~AudioOutput();
  AudioOutput(const AudioOutput&) = delete;
  AudioOutput& operator=(const AudioOutput&) = delete;

  // Opens the stream for this format, or keeps the open one (and what waits in it) when the format
  // is the same. False when the device stream could not be opened; the output is closed then.
  bool Open(int channels, int rate);
  // Queues frames interleaved frames of the open format; dropped while closed.
  void Put(const std::int16_t* samples, std::size_t frames);
  // Kept across close and reopen; applied at once while open, else at the next open.
  void SetGain(float gain);
  void Close();

  // Milliseconds of audio waiting in the stream after the last Put.
  float queuedMs() const { return queuedMs_.load(std::memory_order_relaxed); }

 private:
  platform::AudioStreamApi& api_;
  std::mutex lock_;
  platform::AudioDeviceStream* stream_ = nullptr;  // null when closed
  int channels_ = 0;                               // 0 when closed
  int rate_ = 0;                                   // 0 when closed
  float gain_ = 1.0f;
  std::atomic<float> queuedMs_{0.0f};
};

}  // namespace orvane
