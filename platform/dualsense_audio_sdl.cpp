/*
 * Implements PlaybackAudioApi over SDL2. OpenDevice opens a device with Pull as its callback.
 * StartStream then attaches an SDL_AudioStream, which converts the caller's 16-bit PCM to the
 * device's format, and unpauses the device. After that, Put, Queued and Clear work on the stream
 * under the device lock while SDL's audio thread drains it through Pull. CloseDevice must be the
 * last call for a device, and the endpoint volume calls always fail.
 */
#include "platform/dualsense_audio.h"

#include <SDL.h>

#include <cstring>
#include <mutex>

namespace orvane::platform {

struct HapticsDevice {
  SDL_AudioDeviceID device = 0;
  SDL_AudioSpec have{};
  // Set once by StartStream under the device's lock, which SDL also holds while Pull runs.
  SDL_AudioStream* stream = nullptr;
  // The caller's input format is kept so that Queued can report in it: 2 bytes per sample times
  // the channel count, e.g. 4 for stereo.
  int inFrameBytes = 0;
  int inRate = 0;
};

namespace {

// SDL's audio thread asks for len bytes in the device's format; what the stream cannot give is
// silence, so a starved controller stays still instead of repeating old data.
void SDLCALL Pull(void* user, Uint8* out, int len) {
  auto* device = static_cast<HapticsDevice*>(user);
  // Before StartStream there is no stream, so the whole buffer becomes silence, and a stream error
  // counts as no data. With len 1024 and 400 bytes available, 400 bytes are copied and 624 are
  // zeroed.
  int got = device->stream != nullptr ? SDL_AudioStreamGet(device->stream, out, len) : 0;
  if (got < 0) got = 0;
  if (got < len) std::memset(out + got, 0, static_cast<std::size_t>(len - got));
}

bool EnsureAudio() {
  // Starts SDL's audio part once; callers hold initLock_ so that two threads do not start it
  // together.
  if (SDL_WasInit(SDL_INIT_AUDIO) != 0) return true;
  return SDL_InitSubSystem(SDL_INIT_AUDIO) == 0;
}

// Returns the index of the first playback device whose name matches exactly, or -1 when none does.
int FindDevice(const std::string& name) {
  int count = SDL_GetNumAudioDevices(0);
  for (int i = 0; i < count; ++i) {
    const char* listed = SDL_GetAudioDeviceName(i, 0);
    if (listed != nullptr && name == listed) return i;
  }
  return -1;
}

class SdlPlaybackAudioApi : public PlaybackAudioApi {
 public:
  bool ListPlaybackDevices(std::vector<std::string>* names) override {
    std::lock_guard<std::mutex> lock(initLock_);
    names->clear();
    if (!EnsureAudio()) return false;
    int count = SDL_GetNumAudioDevices(0);
    if (count < 0) return false;
    for (int i = 0; i < count; ++i) {
      const char* name = SDL_GetAudioDeviceName(i, 0);
      // An unnamed device is listed as an empty string, so positions stay those of SDL's list.
      names->push_back(name != nullptr ? name : "");
    }
    return true;
  }

  bool DeviceFormat(const std::string& name, PlaybackFormat* format) override {
    int index = FindDevice(name);
    SDL_AudioSpec device{};
    if (index < 0 || SDL_GetAudioDeviceSpec(index, 0, &device) != 0) return false;
    format->channels = device.channels;
    format->rate = device.freq;
    return true;
  }

  HapticsDevice* OpenDevice(const std::string& name, int channels, int rate) override {
    {
      std::lock_guard<std::mutex> lock(initLock_);
      if (!EnsureAudio()) return nullptr;
    }
    // Channel counts outside 1..8, and rates below 1, are refused before anything is opened.
    if (channels < 1 || channels > 8 || rate < 1) {
      SDL_SetError("unsupported device format");
      return nullptr;
    }
    auto* device = new HapticsDevice;
    SDL_AudioSpec want{};
    want.freq = rate;
    want.format = AUDIO_S16LSB;
    want.channels = static_cast<Uint8>(channels);
    want.callback = Pull;
    want.userdata = device;
    // The device may settle on another rate or channel count; `have` records what it chose. SDL
    // opens the device paused, so Pull does not run until StartStream.
    device->device = SDL_OpenAudioDevice(name.c_str(), 0, &want, &device->have,
                                         SDL_AUDIO_ALLOW_FREQUENCY_CHANGE | SDL_AUDIO_ALLOW_CHANNELS_CHANGE);
    if (device->device == 0) {
      delete device;
      return nullptr;
    }
    return device;
  }

  PlaybackFormat OpenedFormat(HapticsDevice* device) override {
    return PlaybackFormat{device->have.channels, device->have.freq};
  }

  bool StartStream(HapticsDevice* device, int channels, int rate) override {
    if (channels < 1 || channels > 8 || rate < 1) {
      SDL_SetError("unsupported stream format");
      return false;
    }
    // Converts from the caller's format to exactly the format the device accepted.
    SDL_AudioStream* stream = SDL_NewAudioStream(AUDIO_S16LSB, static_cast<Uint8>(channels), rate, device->have.format,
                                                 device->have.channels, device->have.freq);
    if (stream == nullptr) return false;
    SDL_LockAudioDevice(device->device);
    // A second StartStream replaces the stream; doing this under the lock keeps Pull from ever
    // seeing a freed stream.
    if (device->stream != nullptr) SDL_FreeAudioStream(device->stream);
    device->stream = stream;
    device->inFrameBytes = 2 * channels;
    device->inRate = rate;
    SDL_UnlockAudioDevice(device->device);
    SDL_PauseAudioDevice(device->device, 0);
    return true;
  }

  void CloseDevice(HapticsDevice* device) override {
    if (device == nullptr) return;
    SDL_CloseAudioDevice(device->device);  // after this Pull no longer runs
    if (device->stream != nullptr) SDL_FreeAudioStream(device->stream);
    delete device;
  }

  int Queued(HapticsDevice* device) override {
    if (device->stream == nullptr) return 0;
    SDL_LockAudioDevice(device->device);
    int available = SDL_AudioStreamAvailable(device->stream);
    SDL_UnlockAudioDevice(device->device);
    if (available <= 0) return 0;
    // SDL2 counts what waits in the device's format; the caller measures in its own.
    int outFrameBytes = SDL_AUDIO_BITSIZE(device->have.format) / 8 * device->have.channels;
    // Converts device-format bytes back to input bytes. For stereo 16-bit input at 44100 Hz into a
    // stereo 16-bit device at 48000 Hz, 4800 waiting bytes are 1200 frames, which scale to 1102
    // input frames, reported as 4408 bytes.
    std::int64_t frames = static_cast<std::int64_t>(available / outFrameBytes) * device->inRate / device->have.freq;
    return static_cast<int>(frames * device->inFrameBytes);
  }

  bool Clear(HapticsDevice* device) override {
    if (device->stream == nullptr) return false;
    SDL_LockAudioDevice(device->device);
    SDL_AudioStreamClear(device->stream);
    SDL_UnlockAudioDevice(device->device);
    return true;
  }

  bool Put(HapticsDevice* device, const void* data, int bytes) override {
    if (device->stream == nullptr) return false;
    SDL_LockAudioDevice(device->device);
    int result = SDL_AudioStreamPut(device->stream, data, bytes);
    SDL_UnlockAudioDevice(device->device);
    return result == 0;
  }

  // Returns SDL's last error message, including the ones set here for bad formats.
  std::string Error() override { return SDL_GetError(); }

  bool ListEndpoints(std::vector<AudioEndpoint>* endpoints, std::string* defaultId) override {
    // Clears both outputs so that the caller keeps no stale list.
    endpoints->clear();
    defaultId->clear();
    return false;
  }
  bool SetEndpointFullVolume(const std::string&) override { return false; }

 private:
  std::mutex initLock_;
};

}  // namespace

PlaybackAudioApi& PlaybackAudioApi::Sdl() {
  // One shared instance, made on the first call.
  static SdlPlaybackAudioApi api;
  return api;
}

}  // namespace orvane::platform
