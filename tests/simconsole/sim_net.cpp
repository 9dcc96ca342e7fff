/*
 * Thin wrappers over POSIX sockets for the simulator. SimAddr holds a sockaddr_storage and its
 * length, which the UDP socket, TCP stream and listener use to bind, send and receive. Each
 * wrapper owns one descriptor, closes it on Close, on destruction and before binding again, and
 * marks it -1 once closed. Receives first wait in WaitReadable, so each timeout is in milliseconds
 * and the result comes back as kOk, kTimeout or kError.
 */
#include "sim_net.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstring>
#include <ctime>

namespace simconsole {

SimAddr SimAddr::Ipv4(const std::string &ip, uint16_t port) {
    SimAddr addr;
    auto *sin = reinterpret_cast<sockaddr_in *>(&addr.ss);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(port);
    inet_pton(AF_INET, ip.c_str(), &sin->sin_addr);
    addr.len = sizeof(sockaddr_in);
    return addr;
}

// Reads the port from the IPv6 or IPv4 layout according to the stored family.
uint16_t SimAddr::Port() const {
    if (ss.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6 *>(&ss)->sin6_port);
    return ntohs(reinterpret_cast<const sockaddr_in *>(&ss)->sin_port);
}

std::string SimAddr::Ip() const {
    char text[INET6_ADDRSTRLEN] = {};
    if (ss.ss_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 *>(&ss)->sin6_addr, text, sizeof(text));
    else
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(&ss)->sin_addr, text, sizeof(text));
    return text;
}

std::string SimAddr::ToString() const { return Ip() + ":" + std::to_string(Port()); }

// A signal interrupting poll restarts it with the full timeout; a timeout or any other error
// returns false.
bool WaitReadable(int fd, int timeout_ms) {
    pollfd pfd = {fd, POLLIN, 0};
    while (true) {
        int r = poll(&pfd, 1, timeout_ms);
        if (r < 0 && errno == EINTR)
            continue;
        return r > 0;
    }
}

uint64_t NowUs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Microseconds from CLOCK_MONOTONIC, unaffected by wall-clock steps.
    return (uint64_t)ts.tv_sec * 1000000u + (uint64_t)ts.tv_nsec / 1000u;
}

uint64_t NowMs() { return NowUs() / 1000u; }

// --- UDP

UdpSocket::~UdpSocket() { Close(); }

void UdpSocket::Close() {
    if (fd_ >= 0)
        close(fd_);
    fd_ = -1;
}

bool UdpSocket::Bind(const SimAddr &addr) {
    Close();
    fd_ = socket(addr.ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0)
        return false;
    int one = 1;
    // SO_REUSEADDR lets a test bind an address again soon after an earlier socket on it was
    // closed.
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (bind(fd_, addr.Sa(), addr.len) < 0) {
        Close();
        return false;
    }
    return true;
}

bool UdpSocket::SendTo(const uint8_t *buf, size_t size, const SimAddr &to) {
    return sendto(fd_, buf, size, 0, to.Sa(), to.len) == (ssize_t)size;
}

RecvResult UdpSocket::RecvFrom(std::vector<uint8_t> *datagram, SimAddr *from, int timeout_ms) {
    if (!WaitReadable(fd_, timeout_ms))
        return RecvResult::kTimeout;
    // 64 KiB holds the largest IPv4 UDP payload, so datagrams are not cut short.
    uint8_t buf[65536];
    SimAddr sender;
    sender.len = sizeof(sender.ss);
    ssize_t r = recvfrom(fd_, buf, sizeof(buf), 0, reinterpret_cast<sockaddr *>(&sender.ss), &sender.len);
    if (r < 0)
        return RecvResult::kError;
    datagram->assign(buf, buf + r);
    if (from)
        *from = sender;
    return RecvResult::kOk;
}

SimAddr UdpSocket::LocalAddr() const {
    SimAddr addr;
    addr.len = sizeof(addr.ss);
    getsockname(fd_, reinterpret_cast<sockaddr *>(&addr.ss), &addr.len);
    return addr;
}

// --- TCP

TcpStream::~TcpStream() { Close(); }

// The moved-from stream keeps -1, so its destructor closes nothing.
TcpStream::TcpStream(TcpStream &&other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

TcpStream &TcpStream::operator=(TcpStream &&other) noexcept {
    if (this != &other) {
        Close();
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

void TcpStream::Close() {
    if (fd_ >= 0)
        close(fd_);
    fd_ = -1;
}

bool TcpStream::Connect(const SimAddr &to, int timeout_ms) {
    Close();
    // Non-blocking, so timeout_ms can bound the connect: EINPROGRESS is expected, then poll waits
    // until the socket is writable and SO_ERROR gives the real result.
    fd_ = socket(to.ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd_ < 0)
        return false;
    if (connect(fd_, to.Sa(), to.len) < 0 && errno != EINPROGRESS) {
        Close();
        return false;
    }
    pollfd pfd = {fd_, POLLOUT, 0};
    int so_error = 0;
    socklen_t so_error_len = sizeof(so_error);
    // A poll timeout, a poll error or a nonzero SO_ERROR such as a refused connection each close
    // the socket and return false.
    if (poll(&pfd, 1, timeout_ms) <= 0 || getsockopt(fd_, SOL_SOCKET, SO_ERROR, &so_error, &so_error_len) < 0 ||
        so_error != 0) {
        Close();
        return false;
    }
    int flags = fcntl(fd_, F_GETFL);
    // Returns to blocking mode, which SendAll and the receive calls expect after their own waits.
    fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK);
    return true;
}

bool TcpStream::SendAll(const uint8_t *buf, size_t size) {
    while (size > 0) {
        // MSG_NOSIGNAL turns a send to a closed peer into an error return instead of SIGPIPE; a
        // partial send advances the buffer.
        ssize_t r = send(fd_, buf, size, MSG_NOSIGNAL);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        buf += r;
        size -= (size_t)r;
    }
    return true;
}

RecvResult TcpStream::RecvSome(std::vector<uint8_t> *out, size_t max, int timeout_ms) {
    if (!WaitReadable(fd_, timeout_ms))
        return RecvResult::kTimeout;
    std::vector<uint8_t> buf(max);
    ssize_t r = recv(fd_, buf.data(), max, 0);
    // Zero bytes means the peer closed the connection; that and a failed recv are both reported as
    // kError.
    if (r <= 0)
        return RecvResult::kError;
    out->insert(out->end(), buf.begin(), buf.begin() + r);
    return RecvResult::kOk;
}

RecvResult TcpStream::RecvExact(std::vector<uint8_t> *out, size_t size, int timeout_ms) {
    // One deadline covers all reads: with 100 ms, if the first part arrives after 40 ms the rest
    // gets about 60 ms. A negative timeout waits without limit.
    uint64_t deadline = NowMs() + (uint64_t)(timeout_ms < 0 ? 0 : timeout_ms);
    size_t start = out->size();
    while (out->size() - start < size) {
        int left = timeout_ms < 0 ? -1 : (int)(deadline > NowMs() ? deadline - NowMs() : 0);
        // Asks only for the bytes still missing, so nothing past size is taken from the stream.
        RecvResult r = RecvSome(out, size - (out->size() - start), left);
        if (r != RecvResult::kOk)
            return r;
    }
    return RecvResult::kOk;
}

TcpListener::~TcpListener() { Close(); }

void TcpListener::Close() {
    if (fd_ >= 0)
        close(fd_);
    fd_ = -1;
}

bool TcpListener::Listen(const SimAddr &addr) {
    Close();
    fd_ = socket(addr.ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0)
        return false;
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    // Allows a backlog of eight pending connections.
    if (bind(fd_, addr.Sa(), addr.len) < 0 || listen(fd_, 8) < 0) {
        Close();
        return false;
    }
    return true;
}

TcpStream TcpListener::Accept(int timeout_ms, SimAddr *peer) {
    // On timeout the returned stream is default-constructed; peer is written only when accept
    // succeeds.
    if (!WaitReadable(fd_, timeout_ms))
        return TcpStream();
    SimAddr from;
    from.len = sizeof(from.ss);
    int fd = accept4(fd_, reinterpret_cast<sockaddr *>(&from.ss), &from.len, SOCK_CLOEXEC);
    if (fd >= 0 && peer)
        *peer = from;
    return TcpStream(fd);
}

SimAddr TcpListener::LocalAddr() const {
    SimAddr addr;
    addr.len = sizeof(addr.ss);
    getsockname(fd_, reinterpret_cast<sockaddr *>(&addr.ss), &addr.len);
    return addr;
}

}  // namespace simconsole
