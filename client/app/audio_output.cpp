#include "client/app/audio_output.h"
#include "client/settings/log_text.h"

#include <spdlog/spdlog.h>

#include <climits>

namespace orvane {

namespace {

// A small device buffer keeps the sound's delay low: about 5.3 ms at 48 kHz.
constexpr const char* kSampleFramesHint = "SDL_AUDIO_DEVICE_SAMPLE_FRAMES";
constexpr const char* kSampleFrames = "256";

}  // namespace

AudioOutput::AudioOutput() : AudioOutput(platform::AudioStreamApi::Sdl()) {}

AudioOutput::AudioOutput(platform::AudioStreamApi& api) : api_(api) {}

AudioOutput::~AudioOutput() { Close(); }

bool AudioOutput::Open(int channels, int rate) {
  std::lock_guard<std::mutex> guard(lock_);
  if (stream_ != nullptr && channels_ == channels && rate_ == rate) return true;
  if (stream_ != nullptr) {
    api_.Destroy(stream_);
    stream_ = nullptr;
    channels_ = 0;
    rate_ = 0;
  }
  api_.SetHint(kSampleFramesHint, kSampleFrames);
  platform::AudioDeviceStream* stream = api_.OpenDeviceStream(channels, rate);
  if (stream == nullptr) {
    spdlog::error("Audio output failed: {}", LogText(api_.Error()));
    return false;
  }
  stream_ = stream;
  channels_ = channels;
  rate_ = rate;
  api_.SetGain(stream_, gain_);
  api_.ResumeDevice(stream_);  // a device stream opens paused
  spdlog::info("Audio: {} ch @ {} Hz", channels, rate);
  return true;
}

void AudioOutput::Put(const std::int16_t* samples, std::size_t frames) {
  std::lock_guard<std::mutex> guard(lock_);
  if (stream_ == nullptr) return;
  if (samples == nullptr && frames != 0) return;
  const std::int64_t frameBytes = static_cast<std::int64_t>(channels_) * 2;
  const std::int64_t bytesPerSecond = static_cast<std::int64_t>(rate_) * frameBytes;
  const std::int64_t bytesPerMs = bytesPerSecond / 1000;
  // The console's clock running ahead of the sound card, or a stalled device, piles audio up;
  // dropping the whole backlog at once and going on with the newest packet keeps the sound at
  // most about the cap behind the picture.
  if (bytesPerSecond > 999 && api_.Queued(stream_) > bytesPerMs * kQueueCapMs) api_.Clear(stream_);

  // Handed over in whole frames of at most INT_MAX bytes, the most one call of the stream takes.
  const std::size_t framesPerCall = static_cast<std::size_t>(INT_MAX / frameBytes);
  const std::int16_t* next = samples;
  std::size_t left = frames;
  do {
    std::size_t now = left < framesPerCall ? left : framesPerCall;
    api_.Put(stream_, next, static_cast<int>(static_cast<std::int64_t>(now) * frameBytes));
    next += now * static_cast<std::size_t>(channels_);
    left -= now;
  } while (left > 0);

  if (bytesPerSecond > 999) {
    queuedMs_.store(static_cast<float>(api_.Queued(stream_) / bytesPerMs), std::memory_order_relaxed);
  }
}

void AudioOutput::SetGain(float gain) {
  std::lock_guard<std::mutex> guard(lock_);
  gain_ = gain;
  if (stream_ != nullptr) api_.SetGain(stream_, gain_);
}

void AudioOutput::Close() {
  std::lock_guard<std::mutex> guard(lock_);
  if (stream_ != nullptr) api_.Destroy(stream_);
  stream_ = nullptr;
  channels_ = 0;
  rate_ = 0;
}

}  // namespace orvane
