// Two UDP sockets on 127.0.0.1 connected to each other: the library's socket on one side and the
// fuzz target playing the console on the other. Made once per process; nothing leaves the machine.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace fuzz {

struct LoopbackPair {
  int ours = -1;  // the library's side
  int peer = -1;  // the console's side

  // Both sockets bound to ephemeral loopback ports and connected to each other.
  static LoopbackPair Make() {
    LoopbackPair pair;
    pair.ours = Bound();
    pair.peer = Bound();
    sockaddr_in a = Name(pair.ours), b = Name(pair.peer);
    if (connect(pair.ours, reinterpret_cast<sockaddr*>(&b), sizeof b) != 0 ||
        connect(pair.peer, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
      std::abort();
    return pair;
  }

  // Drops whatever waits on a socket without blocking.
  static void Drain(int sock) {
    std::uint8_t buf[65536];
    while (recv(sock, buf, sizeof buf, MSG_DONTWAIT) >= 0) {
    }
  }

  void Send(const std::vector<std::uint8_t>& datagram) const {
    (void)send(peer, datagram.data(), datagram.size(), MSG_DONTWAIT);
  }

 private:
  static int Bound() {
    int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0) std::abort();
    int big = 1 << 20;
    setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(sock, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) std::abort();
    return sock;
  }
  static sockaddr_in Name(int sock) {
    sockaddr_in sa = {};
    socklen_t len = sizeof sa;
    if (getsockname(sock, reinterpret_cast<sockaddr*>(&sa), &len) != 0) std::abort();
    return sa;
  }
};

}  // namespace fuzz
