// RUDP datagrams on the punched control hole of internet play, as anyone who reaches that port can
// send them: each datagram read into its chain of messages, then the exchanges the session and the
// ctrl channel run over it (init, cookie, the session request's answer, the finish) against the
// input's datagrams, from a loopback socket standing in for the console.
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/datagram_input.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/kestrin_fuzz_support.h"
#include "fuzz/loopback_pair.h"
#include "kestrin/rudp.h"

namespace {

// What the parser hands out must lie inside what it was given.
void CheckChain(const KestrinRudpMessage* head, std::size_t datagram_size) {
  std::size_t messages = 0;
  for (const KestrinRudpMessage* m = head; m; m = m->next) {
    fuzz::Check(++messages <= datagram_size / KESTRIN_RUDP_HEADER_SIZE);
    fuzz::Check(m->data_size <= datagram_size - KESTRIN_RUDP_HEADER_SIZE);
    fuzz::Check((m->data == nullptr) == (m->data_size == 0));
    if (m->data_size) {
      volatile std::uint8_t last = m->data[m->data_size - 1];
      (void)last;
    }
  }
}

KestrinRudp* SharedRudp(fuzz::LoopbackPair* pair) {
  static fuzz::LoopbackPair made = fuzz::LoopbackPair::Make();
  static KestrinRudp* rudp = kestrin_rudp_init(made.ours, fuzz::QuietLibraryLog());
  if (!rudp) std::abort();
  *pair = made;
  return rudp;
}

// The handshake and request of internet play, in the order the session runs them; the first
// failure ends it, as it ends the session.
void Exchange(KestrinRudp* rudp) {
  KestrinRudpMessage init_answer;
  if (kestrin_rudp_send_recv(rudp, &init_answer, nullptr, 0, 0, KESTRIN_RUDP_PACKET_TYPE_INIT_REQUEST,
                             KESTRIN_RUDP_PACKET_TYPE_INIT_RESPONSE, 8, 3) != KESTRIN_ERR_SUCCESS)
    return;
  KestrinRudpMessage cookie_answer;
  KestrinErrorCode err = kestrin_rudp_send_recv(rudp, &cookie_answer, init_answer.data + 8, init_answer.data_size - 8,
                                                0, KESTRIN_RUDP_PACKET_TYPE_COOKIE_REQUEST,
                                                KESTRIN_RUDP_PACKET_TYPE_COOKIE_RESPONSE, 2, 3);
  kestrin_rudp_message_free(&init_answer);
  if (err != KESTRIN_ERR_SUCCESS) return;
  std::uint16_t counter = cookie_answer.remote_counter;
  kestrin_rudp_message_free(&cookie_answer);

  static const char request[] = "GET /sie/ps5/rp/sess/init HTTP/1.1\r\n\r\n";
  char buf[512];
  std::size_t header_size = 0, received = 0;
  if (kestrin_rudp_recv_http_header(rudp, fuzz::QuietLibraryLog(), &counter,
                                    reinterpret_cast<const std::uint8_t*>(request), sizeof request - 1, buf, sizeof buf,
                                    &header_size, &received) != KESTRIN_ERR_SUCCESS)
    return;
  fuzz::Check(received <= sizeof buf && header_size <= received);
  KestrinRudpMessage finish;
  if (kestrin_rudp_send_recv(rudp, &finish, nullptr, 0, counter, KESTRIN_RUDP_PACKET_TYPE_ACK,
                             KESTRIN_RUDP_PACKET_TYPE_FINISH, 0, 3) == KESTRIN_ERR_SUCCESS)
    kestrin_rudp_message_free(&finish);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A handful of datagrams reaches every exchange; the loopback socket holds them all.
  const std::vector<std::vector<std::uint8_t>> datagrams = fuzz::SplitDatagrams(data, size, 8);

  for (const std::vector<std::uint8_t>& datagram : datagrams) {
    // The parser keeps no pointer into the datagram: an exact copy shows reads past its end.
    KestrinRudpMessage message;
    if (kestrin_rudp_parse(fuzz::QuietLibraryLog(), datagram.data(), datagram.size(), &message) ==
        KESTRIN_ERR_SUCCESS) {
      CheckChain(&message, datagram.size());
      kestrin_rudp_message_free(&message);
    }
  }

  fuzz::LoopbackPair pair;
  KestrinRudp* rudp = SharedRudp(&pair);
  fuzz::LoopbackPair::Drain(pair.ours);
  fuzz::LoopbackPair::Drain(pair.peer);
  for (const std::vector<std::uint8_t>& datagram : datagrams) pair.Send(datagram);
  // A header-only datagram fails the receive at once: every exchange ends without a time-out.
  pair.Send(std::vector<std::uint8_t>(KESTRIN_RUDP_HEADER_SIZE, 0));
  Exchange(rudp);
  return 0;
}
