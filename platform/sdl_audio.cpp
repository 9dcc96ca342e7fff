/*
 * Plays interleaved s16 PCM on the default output device through SDL2. OpenAudioDeviceStream opens
 * the device paused, with Pull as its callback and a queue that converts from the caller's format
 * to whatever the device granted. PutAudioStreamData fills that queue under the device lock, and
 * ResumeAudioStreamDevice must follow the open before anything plays. On SDL's audio thread, Pull
 * drains the queue, pads with silence and scales by the atomic gain. SdlAudioStreamApi forwards to
 * these functions.
 */
#include "platform/sdl_audio.h"

#include <SDL.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace orvane::platform {

namespace {

constexpr const char* kSampleFramesHint = "SDL_AUDIO_DEVICE_SAMPLE_FRAMES";
constexpr int kMaxChannels = 8;

}  // namespace

struct AudioDeviceStream {
  SDL_AudioDeviceID device = 0;
  // Converts from the caller's format to the device's; touched only under the device's lock,
  // which SDL also holds while it runs Pull on its audio thread.
  SDL_AudioStream* queue = nullptr;
  // Caller-side and device-side frame sizes and rates, fixed at open. Put checks whole frames
  // against inFrameBytes, and Queued rescales with all four.
  int inFrameBytes = 0;
  int inRate = 0;
  int outFrameBytes = 0;
  int outRate = 0;
  // Written by SetAudioStreamGain and read by Pull on the audio thread, so it is atomic instead of
  // being guarded by the device lock.
  std::atomic<float> gain{1.0f};
};

namespace {

// SDL's audio thread asks for exactly len bytes of the device's format; whatever the queue cannot
// give is silence, so a starved device plays a gap instead of old data.
void SDLCALL Pull(void* user, Uint8* out, int len) {
  auto* stream = static_cast<AudioDeviceStream*>(user);
  // A negative return is an SDL error and counts as nothing delivered.
  int got = SDL_AudioStreamGet(stream->queue, out, len);
  if (got < 0) got = 0;
  if (got < len) std::memset(out + got, 0, static_cast<std::size_t>(len - got));
  float gain = stream->gain.load(std::memory_order_relaxed);
  // Only delivered bytes are scaled; the zeroed tail stays silent. got / 2 counts samples because
  // the device format stays 16-bit.
  if (gain != 1.0f && got > 0) {
    ApplyGainS16(reinterpret_cast<std::int16_t*>(out), static_cast<std::size_t>(got) / 2, gain);
  }
}

// Returns false so that bool calls can return it directly; pointer and int calls use it and then
// return their own failure value.
bool Refuse(const char* why) {
  SDL_SetError("%s", why);
  return false;
}

}  // namespace

bool AudioInit() { return SDL_InitSubSystem(SDL_INIT_AUDIO) == 0; }

void AudioQuit() { SDL_QuitSubSystem(SDL_INIT_AUDIO); }

std::string AudioError() { return SDL_GetError(); }

void SetAudioHint(const char* name, const char* value) { SDL_SetHint(name, value); }

AudioDeviceStream* OpenAudioDeviceStream(int channels, int rate) {
  if (channels < 1 || channels > kMaxChannels) {
    Refuse("unsupported channel count");
    return nullptr;
  }
  if (rate < 1) {
    Refuse("unsupported sample rate");
    return nullptr;
  }
  // SDL2 takes the device buffer size with the open rather than as a hint.
  int sampleFrames = 0;
  if (const char* hint = SDL_GetHint(kSampleFramesHint)) sampleFrames = std::atoi(hint);
  // samples is a Uint16. Zero leaves the size to SDL, and atoi turns text that is not a number
  // into 0.
  if (sampleFrames < 0 || sampleFrames > 0xFFFF) sampleFrames = 0;

  auto* stream = new AudioDeviceStream;
  SDL_AudioSpec want{};
  want.freq = rate;
  want.format = AUDIO_S16SYS;  // kept, so that the gain always works on s16 samples
  want.channels = static_cast<Uint8>(channels);
  want.samples = static_cast<Uint16>(sampleFrames);
  want.callback = Pull;
  want.userdata = stream;
  SDL_AudioSpec have{};
  // Rate, channels and buffer size may differ from want and are read from have. The format may not
  // differ, so Pull always sees s16.
  stream->device = SDL_OpenAudioDevice(nullptr, 0, &want, &have,
                                       SDL_AUDIO_ALLOW_FREQUENCY_CHANGE | SDL_AUDIO_ALLOW_CHANNELS_CHANGE |
                                           SDL_AUDIO_ALLOW_SAMPLES_CHANGE);
  if (stream->device == 0) {
    delete stream;
    return nullptr;
  }
  // The device opens paused, so Pull cannot run before the queue exists.
  stream->queue = SDL_NewAudioStream(AUDIO_S16LSB, static_cast<Uint8>(channels), rate, have.format,
                                     have.channels, have.freq);
  if (stream->queue == nullptr) {
    SDL_CloseAudioDevice(stream->device);
    delete stream;
    return nullptr;
  }
  // Two bytes per channel, so 2 channels in and 6 out give 4 and 12.
  stream->inFrameBytes = channels * 2;
  stream->inRate = rate;
  stream->outFrameBytes = have.channels * 2;
  stream->outRate = have.freq;
  return stream;
}

void DestroyAudioStream(AudioDeviceStream* stream) {
  if (stream == nullptr) return;
  SDL_CloseAudioDevice(stream->device);  // waits for the audio thread: Pull is done with stream
  // Freed only after the close, since Pull may read the queue until then.
  SDL_FreeAudioStream(stream->queue);
  delete stream;
}

bool PauseAudioStreamDevice(AudioDeviceStream* stream) {
  if (stream == nullptr) return Refuse("no audio stream");
  SDL_PauseAudioDevice(stream->device, 1);
  return true;
}

bool ResumeAudioStreamDevice(AudioDeviceStream* stream) {
  if (stream == nullptr) return Refuse("no audio stream");
  SDL_PauseAudioDevice(stream->device, 0);
  return true;
}

bool SetAudioStreamGain(AudioDeviceStream* stream, float gain) {
  if (stream == nullptr) return Refuse("no audio stream");
  // !(gain >= 0) also rejects NaN, which compares false; isinf then rejects positive infinity.
  if (!(gain >= 0.0f) || std::isinf(gain)) return Refuse("invalid gain");
  stream->gain.store(gain, std::memory_order_relaxed);
  return true;
}

bool PutAudioStreamData(AudioDeviceStream* stream, const void* data, int bytes) {
  if (stream == nullptr) return Refuse("no audio stream");
  if (bytes < 0 || (bytes > 0 && data == nullptr)) return Refuse("invalid audio data");
  // With stereo (4 bytes a frame), 6 bytes are refused and 8 accepted. Zero bytes pass this check
  // and return true without locking.
  if (bytes % stream->inFrameBytes != 0) return Refuse("audio data is not whole frames");
  if (bytes == 0) return true;
  SDL_LockAudioDevice(stream->device);
  int result = SDL_AudioStreamPut(stream->queue, data, bytes);
  SDL_UnlockAudioDevice(stream->device);
  return result == 0;
}

int GetAudioStreamQueued(AudioDeviceStream* stream) {
  if (stream == nullptr) {
    Refuse("no audio stream");
    return -1;
  }
  SDL_LockAudioDevice(stream->device);
  int available = SDL_AudioStreamAvailable(stream->queue);
  SDL_UnlockAudioDevice(stream->device);
  if (available <= 0) return 0;
  if (stream->outFrameBytes == stream->inFrameBytes && stream->outRate == stream->inRate) return available;
  // SDL2 counts what waits in the device's format; callers measure in their own.
  std::int64_t frames = static_cast<std::int64_t>(available / stream->outFrameBytes) * stream->inRate /
                        stream->outRate;
  return static_cast<int>(frames * stream->inFrameBytes);
}

bool ClearAudioStream(AudioDeviceStream* stream) {
  if (stream == nullptr) return Refuse("no audio stream");
  SDL_LockAudioDevice(stream->device);
  SDL_AudioStreamClear(stream->queue);
  SDL_UnlockAudioDevice(stream->device);
  return true;
}

void ApplyGainS16(std::int16_t* samples, std::size_t count, float gain) {
  for (std::size_t i = 0; i < count; ++i) {
    // nearbyint uses the current rounding mode, which is to nearest even by default: -3 * 0.5 =
    // -1.5 becomes -2. With gain 2, a sample of 20000 becomes 40000 and is clipped to 32767 before
    // the cast.
    float scaled = std::nearbyint(static_cast<float>(samples[i]) * gain);
    if (scaled > 32767.0f) scaled = 32767.0f;
    if (scaled < -32768.0f) scaled = -32768.0f;
    samples[i] = static_cast<std::int16_t>(scaled);
  }
}

namespace {

class SdlAudioStreamApi final : public AudioStreamApi {
 public:
  void SetHint(const char* name, const char* value) override { SetAudioHint(name, value); }
  AudioDeviceStream* OpenDeviceStream(int channels, int rate) override {
    return OpenAudioDeviceStream(channels, rate);
  }
  void Destroy(AudioDeviceStream* stream) override { DestroyAudioStream(stream); }
  bool ResumeDevice(AudioDeviceStream* stream) override { return ResumeAudioStreamDevice(stream); }
  bool SetGain(AudioDeviceStream* stream, float gain) override { return SetAudioStreamGain(stream, gain); }
  bool Put(AudioDeviceStream* stream, const void* data, int bytes) override {
    return PutAudioStreamData(stream, data, bytes);
  }
  int Queued(AudioDeviceStream* stream) override { return GetAudioStreamQueued(stream); }
  bool Clear(AudioDeviceStream* stream) override { return ClearAudioStream(stream); }
  std::string Error() override { return AudioError(); }
};

}  // namespace

// One instance per process, built on the first call; C++11 makes this initialization thread-safe.
AudioStreamApi& AudioStreamApi::Sdl() {
  static SdlAudioStreamApi api;
  return api;
}

}  // namespace orvane::platform
