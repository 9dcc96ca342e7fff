// The simulated console's own socket layer: blocking UDP and TCP sockets with time-outs, bound
// to one loopback address per test (127.0.0.N) so that tests with the console's fixed ports run
// in parallel. Deliberately independent of the library's socket helpers.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace simconsole {

struct SimAddr {
    sockaddr_storage ss{};
    socklen_t len = 0;

    // ip: dotted IPv4 text; port in host order.
    static SimAddr Ipv4(const std::string &ip, uint16_t port);
    uint16_t Port() const;
    std::string Ip() const;
    std::string ToString() const;  // "ip:port"
    const sockaddr *Sa() const { return reinterpret_cast<const sockaddr *>(&ss); }
};

// Results of the receive calls.
enum class RecvResult { kOk, kTimeout, kError };

class UdpSocket {
public:
    UdpSocket() = default;
    ~UdpSocket();
    UdpSocket(const UdpSocket &) = delete;
    UdpSocket &operator=(const UdpSocket &) = delete;

    // SO_REUSEADDR is set so that a test can bind a fixed port again right after a previous test.
    bool Bind(const SimAddr &addr);
    bool SendTo(const uint8_t *buf, size_t size, const SimAddr &to);
    // timeout_ms < 0 waits without limit. On kOk, datagram holds the bytes and from the sender.
    RecvResult RecvFrom(std::vector<uint8_t> *datagram, SimAddr *from, int timeout_ms);
    SimAddr LocalAddr() const;
    int Fd() const { return fd_; }
    void Close();

private:
    int fd_ = -1;
};

class TcpStream {
public:
    TcpStream() = default;
    explicit TcpStream(int fd) : fd_(fd) {}
    ~TcpStream();
    TcpStream(TcpStream &&other) noexcept;
    TcpStream &operator=(TcpStream &&other) noexcept;
    TcpStream(const TcpStream &) = delete;
    TcpStream &operator=(const TcpStream &) = delete;

    bool Connect(const SimAddr &to, int timeout_ms);
    bool SendAll(const uint8_t *buf, size_t size);
    bool SendAll(const std::string &text) { return SendAll(reinterpret_cast<const uint8_t *>(text.data()), text.size()); }
    // Appends what arrives (at most max bytes); kError also on an orderly close by the peer.
    RecvResult RecvSome(std::vector<uint8_t> *out, size_t max, int timeout_ms);
    // Exactly size bytes, or kTimeout / kError.
    RecvResult RecvExact(std::vector<uint8_t> *out, size_t size, int timeout_ms);
    bool Valid() const { return fd_ >= 0; }
    int Fd() const { return fd_; }
    void Close();

private:
    int fd_ = -1;
};

class TcpListener {
public:
    TcpListener() = default;
    ~TcpListener();
    TcpListener(const TcpListener &) = delete;
    TcpListener &operator=(const TcpListener &) = delete;

    bool Listen(const SimAddr &addr);
    // An invalid stream on time-out or error.
    TcpStream Accept(int timeout_ms, SimAddr *peer = nullptr);
    SimAddr LocalAddr() const;
    int Fd() const { return fd_; }
    void Close();

private:
    int fd_ = -1;
};

// Waits until fd is readable: true when readable, false on time-out or error.
bool WaitReadable(int fd, int timeout_ms);

// Monotonic milliseconds and microseconds of the simulated console's own clock.
uint64_t NowMs();
uint64_t NowUs();

}  // namespace simconsole
