// Check datagrams of hole punching, as anyone who reaches an offered port can send them: the
// candidate checks from this side's offer socket and, once a candidate answers, the phase that
// answers the console's own checks on the chosen socket. A loopback socket stands in for the
// console's candidate; it takes this side's check request first and answers with the input's
// datagrams, a response carrying the request's id when the input's bytes ask for one.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "fuzz/datagram_input.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/kestrin_fuzz_support.h"
#include "kestrin/endian.h"
#include "services/holepunch.h"
#include "services/holepunch_checks.h"

namespace {

int LoopbackSocket(std::uint16_t* port) {
  int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) std::abort();
  sockaddr_in sa = {};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (bind(sock, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      getsockname(sock, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
    std::abort();
  *port = ntohs(sa.sin_port);
  return sock;
}

// The console's candidate: waits for this side's request, then sends the datagrams to where it
// came from. Datagrams of the check size whose byte 4 is odd carry the request's id.
void Answer(int peer, std::vector<std::vector<std::uint8_t>> datagrams) {
  pollfd p = {peer, POLLIN, 0};
  if (poll(&p, 1, 5000) != 1) return;
  std::uint8_t request[KESTRIN_HOLEPUNCH_CHECK_SIZE];
  sockaddr_in from = {};
  socklen_t from_len = sizeof from;
  if (recvfrom(peer, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&from), &from_len) !=
      KESTRIN_HOLEPUNCH_CHECK_SIZE)
    return;
  for (std::vector<std::uint8_t>& datagram : datagrams) {
    if (datagram.size() == KESTRIN_HOLEPUNCH_CHECK_SIZE && (datagram[4] & 1))
      std::memcpy(datagram.data() + 75, request + 75, KESTRIN_HOLEPUNCH_CHECK_REQUEST_ID_SIZE);
    sendto(peer, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&from), from_len);
  }
  // A datagram of another size from a known candidate ends both phases at once.
  const std::uint8_t end[1] = {0};
  sendto(peer, end, sizeof end, 0, reinterpret_cast<sockaddr*>(&from), from_len);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static KestrinHolepunchSession* session = kestrin_holepunch_session_init("fuzz", fuzz::QuietLibraryLog());
  static std::uint16_t peer_port = 0;
  static int peer = LoopbackSocket(&peer_port);
  if (!session) std::abort();

  std::uint8_t drain[2048];
  while (recv(peer, drain, sizeof drain, MSG_DONTWAIT) >= 0) {
  }
  std::uint16_t own_port = 0;
  session->sock_v4 = LoopbackSocket(&own_port);
  session->sock_v6 = KESTRIN_INVALID_SOCKET;

  KestrinHolepunchCandidate local[2] = {};
  for (KestrinHolepunchCandidate& c : local) {
    std::snprintf(c.addr, sizeof c.addr, "127.0.0.1");
    std::snprintf(c.addr_mapped, sizeof c.addr_mapped, "0.0.0.0");
    c.port = own_port;
  }
  local[0].type = KESTRIN_HOLEPUNCH_CANDIDATE_TYPE_LOCAL;
  local[1].type = KESTRIN_HOLEPUNCH_CANDIDATE_TYPE_STATIC;
  KestrinHolepunchCandidate console = {};
  console.type = KESTRIN_HOLEPUNCH_CANDIDATE_TYPE_STATIC;
  std::snprintf(console.addr, sizeof console.addr, "127.0.0.1");
  std::snprintf(console.addr_mapped, sizeof console.addr_mapped, "0.0.0.0");
  console.port = peer_port;

  std::thread answer(Answer, peer, fuzz::SplitDatagrams(data, size, 16));
  kestrin_socket_t chosen = KESTRIN_INVALID_SOCKET;
  KestrinHolepunchCandidate chosen_candidate;
  if (kestrin_holepunch_check_candidates(session, local, &console, 1, &chosen, &chosen_candidate) ==
      KESTRIN_ERR_SUCCESS)
    close(chosen);
  answer.join();
  return 0;
}
