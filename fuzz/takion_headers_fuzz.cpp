// Takion datagrams as they arrive from the network: AV packet headers of the three protocol versions
// and the header of a control packet.
#include <cstdint>
#include <vector>

#include "fuzz/kestrin_fuzz_support.h"
#include "kestrin/endian.h"
#include "kestrin/takion.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The parsers keep pointers into the buffer and may read to its end: an exact copy each.
  const KestrinTakionAVPacketParse parsers[] = {kestrin_takion_v7_av_packet_parse, kestrin_takion_v9_av_packet_parse,
                                                 kestrin_takion_v12_av_packet_parse};
  for (KestrinTakionAVPacketParse parse : parsers) {
    std::vector<std::uint8_t> buf(data, data + size);
    KestrinTakionAVPacket packet = {};
    std::uint64_t tracker = 0;
    if (parse(&packet, &tracker, buf.data(), buf.size()) == KESTRIN_ERR_SUCCESS && packet.data_size > 0) {
      // What the parser handed out must lie inside the datagram.
      volatile std::uint8_t last = packet.data[packet.data_size - 1];
      (void)last;
    }
  }
  static KestrinTakion takion;
  takion.log = fuzz::QuietLibraryLog();
  std::vector<std::uint8_t> buf(data, data + size);
  // The tag the datagram carries is taken as ours half of the time, so the checks behind it run too.
  takion.tag_local = size >= 5 && (size & 1) ? kestrin_load_be32(data + 1) : 0x12345678u;
  KestrinTakionMessageHeader msg;
  if (kestrin_takion_parse_message(&takion, buf.data(), buf.size(), &msg) == KESTRIN_ERR_SUCCESS &&
      msg.payload_size > 0) {
    volatile std::uint8_t last = msg.payload[msg.payload_size - 1];
    (void)last;
  }
  return 0;
}
