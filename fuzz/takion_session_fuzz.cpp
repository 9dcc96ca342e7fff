// A Takion connection as the console's stream port drives it: the handshake answers (init ack,
// cookie ack), then data chunks through the reorder queue, data acks, and AV packets through the
// AV queue, all on the connection's own thread from a loopback socket standing in for the console.
// Each data message the connection hands out is read as the console's protobuf message.
//
// Input: a mode byte (low bits: protocol version 7, 9 or 12), then datagrams as in
// datagram_input.h; the first two normally answer the handshake. The console's side copies this
// connection's tag into every control datagram whose first byte has bit 4 clear, as a console
// that knows the tag would.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <pb_decode.h>

#include "fuzz/datagram_input.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/kestrin_fuzz_support.h"
#include "kestrin/endian.h"
#include "kestrin/takion.h"
#include "kestrin/takion.pb.h"

namespace {

struct Peer {
  int sock = -1;
  sockaddr_in addr = {};
};

Peer MakePeer() {
  Peer peer;
  peer.sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (peer.sock < 0) std::abort();
  int big = 1 << 20;
  setsockopt(peer.sock, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  peer.addr.sin_family = AF_INET;
  peer.addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof peer.addr;
  if (bind(peer.sock, reinterpret_cast<sockaddr*>(&peer.addr), sizeof peer.addr) != 0 ||
      getsockname(peer.sock, reinterpret_cast<sockaddr*>(&peer.addr), &len) != 0)
    std::abort();
  return peer;
}

// The bytes waiting in the receive queue of the UDP socket bound to this loopback port; 0 once
// the socket is gone.
long QueuedBytes(std::uint16_t port) {
  std::FILE* f = std::fopen("/proc/net/udp", "r");
  if (!f) std::abort();
  char line[512];
  long queued = 0;
  while (std::fgets(line, sizeof line, f)) {
    unsigned local_port = 0;
    unsigned long rx = 0;
    if (std::sscanf(line, " %*d: %*8[0-9A-Fa-f]:%x %*8[0-9A-Fa-f]:%*x %*x %*x:%lx", &local_port, &rx) == 2 &&
        local_port == port) {
      queued = static_cast<long>(rx);
      break;
    }
  }
  std::fclose(f);
  return queued;
}

void OnEvent(KestrinTakionEvent* event, void*) {
  switch (event->type) {
    case KESTRIN_TAKION_EVENT_TYPE_DATA: {
      if (event->data.buf_size) {
        volatile std::uint8_t last = event->data.buf[event->data.buf_size - 1];
        (void)last;
      }
      // As the stream connection reads a message while streaming.
      TakionMessage msg;
      std::memset(&msg, 0, sizeof msg);
      pb_istream_t stream = pb_istream_from_buffer(event->data.buf, event->data.buf_size);
      pb_decode(&stream, TakionMessage_fields, &msg);
      pb_release(TakionMessage_fields, &msg);
      break;
    }
    case KESTRIN_TAKION_EVENT_TYPE_AV: {
      const KestrinTakionAVPacket* packet = event->av;
      if (packet->data_size) {
        volatile std::uint8_t last = packet->data[packet->data_size - 1];
        (void)last;
      }
      break;
    }
    default:
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  static Peer peer = MakePeer();
  static const std::uint8_t versions[] = {KESTRIN_TAKION_VERSION_NETWORK_TEST, KESTRIN_TAKION_VERSION_PS4,
                                          KESTRIN_TAKION_VERSION_PS5};
  std::uint8_t drain[2048];
  while (recv(peer.sock, drain, sizeof drain, MSG_DONTWAIT) >= 0) {
  }

  KestrinTakionConnectInfo info = {};
  info.log = fuzz::QuietLibraryLog();
  info.sa = reinterpret_cast<sockaddr*>(&peer.addr);
  info.sa_len = sizeof peer.addr;
  info.cb = OnEvent;
  info.protocol_version = versions[data[0] % 3];
  info.close_socket = 1;
  KestrinTakion takion;
  std::memset(&takion, 0, sizeof takion);
  if (kestrin_takion_connect(&takion, &info, KESTRIN_INVALID_SOCKET) != KESTRIN_ERR_SUCCESS) std::abort();

  // The init names the tag this connection expects and, by its source, where to answer.
  pollfd p = {peer.sock, POLLIN, 0};
  std::uint8_t init[64];
  sockaddr_in from = {};
  socklen_t from_len = sizeof from;
  ssize_t n = -1;
  if (poll(&p, 1, 10000) == 1)
    n = recvfrom(peer.sock, init, sizeof init, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
  if (n >= 21) {
    const std::uint32_t tag = kestrin_load_be32(init + 1 + KESTRIN_TAKION_MESSAGE_HEADER_SIZE);
    int sent = 0;
    for (std::vector<std::uint8_t>& datagram : fuzz::SplitDatagrams(data + 1, size - 1, 64)) {
      // An empty datagram would look like an empty queue below.
      if (datagram.empty()) continue;
      if ((datagram[0] & 0x0f) == KESTRIN_TAKION_PACKET_TYPE_CONTROL && !(datagram[0] & 0x10) && datagram.size() >= 5)
        kestrin_store_be32(datagram.data() + 1, tag);
      if (sendto(peer.sock, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&from), from_len) >= 0)
        sent++;
    }
    // Every datagram taken by the connection's thread; what it took is handled before it stops.
    // The thread may end on its own (and close its socket), so its queue is looked up by port.
    if (sent) {
      for (int i = 0; i < 100000 && QueuedBytes(ntohs(from.sin_port)) > 0; i++) usleep(20);
    }
  }
  kestrin_takion_close(&takion);
  kestrin_mutex_fini(&takion.seq_num_local_mutex);
  kestrin_mutex_fini(&takion.gkcrypt_local_mutex);
  return 0;
}
