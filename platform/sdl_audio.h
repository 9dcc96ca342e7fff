#pragma once

// Playback of the game's sound on the PC's default output device, in the shape of SDL3's
// device-stream calls: a stream takes interleaved signed 16-bit little-endian PCM in its own
// format, converts it to whatever the device plays, and the device pulls from it on SDL's audio
// thread. SDL2 does the work underneath (its audio device plus a conversion stream); the gain is
// applied here as the device pulls, as SDL3 would.

#include <cstddef>
#include <cstdint>
#include <string>

namespace orvane::platform {

// One device stream: the opened default playback device and the queue that feeds it.
struct AudioDeviceStream;

// Starts and stops the audio part of SDL. Every open fails while it is not started. False with
// AudioError() set when no audio driver could start (SDL_AUDIODRIVER picks one by name).
bool AudioInit();
void AudioQuit();

// SDL's last error text on this thread; also set by the calls below when they refuse their input.
std::string AudioError();

// Stores a hint for later opens. "SDL_AUDIO_DEVICE_SAMPLE_FRAMES" is the device buffer size in
// sample frames; the other hints go to SDL unchanged.
void SetAudioHint(const char* name, const char* value);

// Opens the default playback device with a stream that takes s16le, channels (1 to 8) interleaved
// at rate Hz. The device starts paused; the stream's gain starts at 1. Null on failure.
AudioDeviceStream* OpenAudioDeviceStream(int channels, int rate);
// Closes the device and drops what still waits. Null is ignored.
void DestroyAudioStream(AudioDeviceStream* stream);
bool PauseAudioStreamDevice(AudioDeviceStream* stream);
bool ResumeAudioStreamDevice(AudioDeviceStream* stream);
// gain multiplies every sample the device takes, clipped to the s16 range; 0 or more.
bool SetAudioStreamGain(AudioDeviceStream* stream, float gain);
// Appends bytes (whole frames of the stream's format) to the waiting audio.
bool PutAudioStreamData(AudioDeviceStream* stream, const void* data, int bytes);
// Bytes of the stream's own format that wait to be played; -1 on a null stream.
int GetAudioStreamQueued(AudioDeviceStream* stream);
// Drops everything that waits.
bool ClearAudioStream(AudioDeviceStream* stream);

// Multiplies count samples by gain in place, rounding to nearest and clipping to -32768..32767.
void ApplyGainS16(std::int16_t* samples, std::size_t count, float gain);

// The same calls as an object, so that code above them can run against a stand-in in tests.
// Sdl() forwards to the functions above.
class AudioStreamApi {
 public:
  virtual ~AudioStreamApi() = default;
  virtual void SetHint(const char* name, const char* value) = 0;
  virtual AudioDeviceStream* OpenDeviceStream(int channels, int rate) = 0;
  virtual void Destroy(AudioDeviceStream* stream) = 0;
  virtual bool ResumeDevice(AudioDeviceStream* stream) = 0;
  virtual bool SetGain(AudioDeviceStream* stream, float gain) = 0;
  virtual bool Put(AudioDeviceStream* stream, const void* data, int bytes) = 0;
  virtual int Queued(AudioDeviceStream* stream) = 0;
  virtual bool Clear(AudioDeviceStream* stream) = 0;
  virtual std::string Error() = 0;

  static AudioStreamApi& Sdl();
};

}  // namespace orvane::platform
