#pragma once

// What the haptics output needs of the system's audio: the playback devices by name, one of them
// opened in a format of our choosing and fed through a converting stream (the shape of SDL3's
// device, stream and bind calls), and the endpoint volume the system applies to a device's signal.
// SDL2 does the audio work underneath. The system's per-endpoint volume has no equivalent here:
// the Linux implementation reports no endpoints, which the caller treats as "cannot tell".

#include <cstdint>
#include <string>
#include <vector>

namespace orvane::platform {

struct PlaybackFormat {
  int channels = 0;
  int rate = 0;
};

// One endpoint's volume as the system keeps it.
struct AudioEndpoint {
  std::string id;
  std::string name;
  float volume = 0.0f;  // 0..1
  bool muted = false;
};

// An opened playback device with its stream; owned by the caller until CloseDevice.
struct HapticsDevice;

class PlaybackAudioApi {
 public:
  virtual ~PlaybackAudioApi() = default;

  // Names of the playback devices in the system's order; false when there is no list at all.
  virtual bool ListPlaybackDevices(std::vector<std::string>* names) = 0;
  // The device's own format; false when it cannot be read.
  virtual bool DeviceFormat(const std::string& name, PlaybackFormat* format) = 0;
  // Opens the named device asking for signed 16-bit samples with this many channels at this rate;
  // the device may settle on another channel count or rate (OpenedFormat). Null on failure.
  virtual HapticsDevice* OpenDevice(const std::string& name, int channels, int rate) = 0;
  virtual PlaybackFormat OpenedFormat(HapticsDevice* device) = 0;
  // Creates the stream from signed 16-bit little-endian PCM of channels at rate to the device's
  // format and starts the device pulling from it. False on failure; the device stays open.
  virtual bool StartStream(HapticsDevice* device, int channels, int rate) = 0;
  // Closes the device and drops its stream; null is ignored.
  virtual void CloseDevice(HapticsDevice* device) = 0;
  // Bytes waiting in the stream, counted in the stream's input format.
  virtual int Queued(HapticsDevice* device) = 0;
  virtual bool Clear(HapticsDevice* device) = 0;
  virtual bool Put(HapticsDevice* device, const void* data, int bytes) = 0;
  virtual std::string Error() = 0;

  // Active render endpoints and the id of the default one; false when they cannot be read.
  virtual bool ListEndpoints(std::vector<AudioEndpoint>* endpoints, std::string* defaultId) = 0;
  // Unmutes the endpoint and sets it to full volume.
  virtual bool SetEndpointFullVolume(const std::string& id) = 0;

  // SDL2's audio (SDL_AUDIODRIVER picks the driver; the audio part of SDL is started on first use
  // and stays up); no endpoint volumes.
  static PlaybackAudioApi& Sdl();
};

}  // namespace orvane::platform
