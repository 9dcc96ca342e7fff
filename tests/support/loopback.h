// A loopback address of the test's own (127.0.0.N, N in 2..254 but for the addresses some tests
// name themselves), so that tests which bind fixed ports (9295, 9296, 987, ...) can run in parallel.
//
// The address is claimed for the life of the test process by a listening socket on it, so no two
// processes that ask at the same time get the same one. Linux routes all of 127.0.0.0/8 to lo.
#pragma once

#include <netinet/in.h>

#include <string>

namespace testsupport {

// The same address on every call within one process.
const std::string &TestLoopbackAddress();
in_addr TestLoopbackInAddr();
// A sockaddr_in of the test's address and the given port (host byte order).
sockaddr_in TestLoopbackSockaddr(uint16_t port);
// A TCP socket listening on the test's address at a port the system picks; -1 on failure.
int ListenOnTestLoopback(int backlog, uint16_t *port);

}  // namespace testsupport
