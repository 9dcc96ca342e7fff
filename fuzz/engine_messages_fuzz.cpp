// Messages of the engine as the client's stream session handles them, on a session that is not
// started: the first two bytes pick the message type among the session's, the rest is its payload.
#include <cstdint>
#include <string>

#include "client/app/stream_session.h"
#include "fuzz/fuzz_support.h"
#include "platform/sdl_audio.h"
#include "protocol/messages.h"
#include "protocol/reader.h"

namespace {

// An audio device that takes every sample and plays none.
class SilentAudio final : public orvane::platform::AudioStreamApi {
 public:
  void SetHint(const char*, const char*) override {}
  orvane::platform::AudioDeviceStream* OpenDeviceStream(int, int) override {
    return reinterpret_cast<orvane::platform::AudioDeviceStream*>(this);
  }
  void Destroy(orvane::platform::AudioDeviceStream*) override {}
  bool ResumeDevice(orvane::platform::AudioDeviceStream*) override { return true; }
  bool SetGain(orvane::platform::AudioDeviceStream*, float) override { return true; }
  bool Put(orvane::platform::AudioDeviceStream*, const void*, int) override { return true; }
  int Queued(orvane::platform::AudioDeviceStream*) override { return 0; }
  bool Clear(orvane::platform::AudioDeviceStream*) override { return true; }
  std::string Error() override { return {}; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::QuietClientLog();
  if (size < 1) return 0;
  static SilentAudio audio;
  orvane::StreamSession session(audio);
  // Several messages in one input, each "type byte, u16 length, payload", so sequences (an audio
  // format, then samples) are reached.
  std::size_t pos = 0;
  while (pos + 3 <= size) {
    const auto type = static_cast<ove::Msg>(static_cast<std::uint16_t>(ove::Msg::SessionStatus) + data[pos] % 13);
    std::size_t length = data[pos + 1] | (static_cast<std::size_t>(data[pos + 2]) << 8);
    pos += 3;
    if (length > size - pos) length = size - pos;
    ove::Reader payload(data + pos, length);
    session.OnEngineMessage(type, payload);
    pos += length;
  }
  return 0;
}
