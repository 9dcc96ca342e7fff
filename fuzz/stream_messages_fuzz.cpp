// The console's data messages on the stream connection, read as the connection reads them in each
// of its states: the plain Takion message (while streaming, and BANG with its checks), the stream
// info with its video profiles and audio header, and pad info.
//
// Input: the bytes of one data message.
#include <cstdint>
#include <cstring>

#include "fuzz/fuzz_support.h"
#include "fuzz/kestrin_fuzz_support.h"
#include "kestrin/audioreceiver.h"
#include "kestrin/stream_messages.h"
#include "kestrin/takion_messages.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  TakionMessage msg;
  std::memset(&msg, 0, sizeof msg);
  if (kestrin_stream_message_decode(data, size, &msg)) {
    fuzz::Check(std::strlen(msg.disconnect_payload.reason) < sizeof msg.disconnect_payload.reason);
    if (msg.has_bang_payload && kestrin_stream_bang_verdict(&msg.bang_payload) == KESTRIN_BANG_OK) {
      const TakionBangPayload& bang = msg.bang_payload;
      fuzz::Check(bang.ecdh_pub_key.size > 0 && bang.ecdh_pub_key.size <= sizeof bang.ecdh_pub_key.bytes);
      fuzz::Check(bang.ecdh_sig.size > 0 && bang.ecdh_sig.size <= sizeof bang.ecdh_sig.bytes);
    }
  }

  KestrinStreamInfoDecode info;
  if (kestrin_stream_info_decode(fuzz::QuietLibraryLog(), data, size, &info)) {
    fuzz::Check(info.profiles_count <= KESTRIN_STREAM_CONNECTION_VIDEO_PROFILES_MAX);
    for (std::size_t i = 0; i < info.profiles_count; i++) {
      const KestrinVideoProfile& profile = info.profiles[i];
      fuzz::Check(profile.header && profile.header_size > 0);
      // The readers of the header may look this far past its end.
      for (std::size_t j = 0; j < KESTRIN_VIDEO_PROFILE_HEADER_PADDING; j++)
        fuzz::Check(profile.header[profile.header_size + j] == 0);
    }
    const auto& audio_header = info.msg.stream_info_payload.audio_header;
    fuzz::Check(audio_header.size <= sizeof audio_header.bytes);
    if (info.msg.type == KESTRIN_TAKION_MSG_TYPE_STREAMINFO && audio_header.size == KESTRIN_AUDIO_HEADER_SIZE) {
      KestrinAudioHeader header;
      kestrin_audio_header_load(&header, audio_header.bytes);
    }
    kestrin_stream_info_free(&info);
  }

  KestrinPadInfo pad;
  if (kestrin_pad_info_parse(data, size, &pad))
    fuzz::Check(size == KESTRIN_PAD_INFO_SIZE_LONG || size == KESTRIN_PAD_INFO_SIZE_SHORT);
  return 0;
}
