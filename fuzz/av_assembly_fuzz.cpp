// Video and audio as the console sends them once the stream runs: AV packets read by the Takion
// parser of the console's protocol version, then put together into frames by the video receiver
// (frame processor, FEC repair, slice headers) and by the audio and haptics receivers, as the
// stream connection routes them. Payloads count as decrypted already.
//
// Input: a mode byte (bit 0: PS5 with H.265 and version 12 packets, else PS4 with H.264 and
// version 9), then datagrams as in datagram_input.h: the first is the codec header of the only
// video profile, every further one an AV packet.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/datagram_input.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/kestrin_fuzz_support.h"
#include "kestrin/audioreceiver.h"
#include "kestrin/lib.h"
#include "kestrin/packet_stats.h"
#include "kestrin/session.h"
#include "kestrin/streamconnection.h"
#include "kestrin/takion.h"
#include "kestrin/videoreceiver.h"

namespace {

bool OnVideo(std::uint8_t* buf, std::size_t size, std::uint32_t, bool, void*) {
  if (size) {
    volatile std::uint8_t last = buf[size - 1];
    (void)last;
  }
  return true;
}

void OnAudio(const std::uint8_t* buf, std::size_t size, void*) {
  if (buf && size) {
    volatile std::uint8_t last = buf[size - 1];
    (void)last;
  }
}

// One session record per codec, as the stream connection's receivers find it; nothing is sent.
KestrinSession* SharedSession(bool ps5) {
  static KestrinSession* sessions[2] = {};
  KestrinSession*& session = sessions[ps5];
  if (session) return session;
  if (kestrin_lib_init() != KESTRIN_ERR_SUCCESS) std::abort();
  KestrinConnectInfo info;
  std::memset(&info, 0, sizeof info);
  info.ps5 = ps5;
  info.host = "127.0.0.1";
  std::memcpy(info.regist_key, "a1b2c3d4", 8);
  kestrin_connect_video_profile_preset(&info.video_profile, KESTRIN_VIDEO_RESOLUTION_PRESET_360p, 60);
  info.video_profile.codec = ps5 ? KESTRIN_CODEC_H265 : KESTRIN_CODEC_H264;
  info.packet_loss_max = 0.05;
  info.enable_idr_on_fec_failure = true;
  session = new KestrinSession;
  if (kestrin_session_init(session, &info, fuzz::QuietLibraryLog()) != KESTRIN_ERR_SUCCESS) std::abort();
  session->video_sample_cb = OnVideo;
  session->audio_sink = {nullptr, nullptr, OnAudio};
  session->haptics_sink = {nullptr, nullptr, OnAudio};
  return session;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const bool ps5 = data[0] & 1;
  std::vector<std::vector<std::uint8_t>> datagrams = fuzz::SplitDatagrams(data + 1, size - 1, 256);
  if (datagrams.empty()) return 0;
  KestrinSession* session = SharedSession(ps5);

  KestrinPacketStats stats;
  if (kestrin_packet_stats_init(&stats) != KESTRIN_ERR_SUCCESS) std::abort();
  KestrinVideoReceiver video;
  KestrinAudioReceiver audio, haptics;
  if (kestrin_video_receiver_init(&video, session, &stats) != KESTRIN_ERR_SUCCESS ||
      kestrin_audio_receiver_init(&audio, session, &stats) != KESTRIN_ERR_SUCCESS ||
      kestrin_audio_receiver_init(&haptics, session, nullptr) != KESTRIN_ERR_SUCCESS)
    std::abort();

  // The stream info: one profile with the input's header, padded as the decoder of the stream
  // info pads it, and the usual audio format.
  const std::vector<std::uint8_t>& header = datagrams[0];
  if (!header.empty()) {
    KestrinVideoProfile profile = {640, 360, header.size(), nullptr};
    profile.header = static_cast<std::uint8_t*>(std::calloc(1, header.size() + KESTRIN_VIDEO_PROFILE_HEADER_PADDING));
    std::memcpy(profile.header, header.data(), header.size());
    kestrin_video_receiver_stream_info(&video, &profile, 1);
  }
  KestrinAudioHeader audio_header;
  kestrin_audio_header_set(&audio_header, 2, 16, 48000, 480);
  kestrin_audio_receiver_stream_info(&audio, &audio_header);

  std::uint64_t key_pos = 0;
  for (std::size_t i = 1; i < datagrams.size(); i++) {
    // The parser points into the datagram: an exact copy each.
    std::vector<std::uint8_t> buf(datagrams[i]);
    KestrinTakionAVPacket packet = {};
    const KestrinErrorCode err = ps5 ? kestrin_takion_v12_av_packet_parse(&packet, &key_pos, buf.data(), buf.size())
                                     : kestrin_takion_v9_av_packet_parse(&packet, &key_pos, buf.data(), buf.size());
    if (err != KESTRIN_ERR_SUCCESS) continue;
    if (packet.is_video)
      kestrin_video_receiver_av_packet(&video, &packet);
    else if (packet.is_haptics)
      kestrin_audio_receiver_av_packet(&haptics, &packet);
    else
      kestrin_audio_receiver_av_packet(&audio, &packet);
  }
  kestrin_video_receiver_flush_frame(&video);

  kestrin_video_receiver_fini(&video);
  kestrin_audio_receiver_fini(&audio);
  kestrin_audio_receiver_fini(&haptics);
  kestrin_packet_stats_fini(&stats);
  return 0;
}
