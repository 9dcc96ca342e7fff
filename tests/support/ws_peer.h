// A loopback websocket server over TLS for tests: takes one connection, answers its upgrade
// request (or refuses it with an HTTP status), then lets the test send frames and read the frames
// the client sent. PINGs are answered with PONGs unless the test turns that off.
#pragma once

#include <openssl/ssl.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace testsupport {

enum WsOpcode : uint8_t { kWsText = 1, kWsBinary = 2, kWsClose = 8, kWsPing = 9, kWsPong = 10 };

struct WsFrame {
    uint8_t opcode = 0;
    bool masked = false;
    std::string payload;
};

class WsPeer {
public:
    struct Options {
        int status = 101;  // anything else refuses the upgrade with this status
        bool answer_pings = true;
    };
    WsPeer(SSL_CTX *tls, Options options);
    ~WsPeer();
    WsPeer(const WsPeer &) = delete;
    WsPeer &operator=(const WsPeer &) = delete;

    // "127.0.0.N:port"
    std::string Host() const;
    // The upgrade request's head (request line and header lines, CRLF-separated), once it came.
    bool WaitRequest(std::string *head, int timeout_ms);
    // False when the connection is not (or no longer) up.
    bool Send(uint8_t opcode, const std::string &payload);
    // The next frame the client sent (PINGs too), in order.
    bool WaitFrame(WsFrame *frame, int timeout_ms);
    // Drops the TCP connection without a closing handshake.
    void Disconnect();

private:
    void Run();
    void Serve(int fd);
    void Pump();

    SSL_CTX *tls_;
    Options options_;
    int listen_fd_ = -1;
    uint16_t port_ = 0;
    bool stop_ = false;
    bool drop_ = false;
    std::mutex mutex_;  // everything below, and every use of the connection
    std::condition_variable cond_;
    SSL *ssl_ = nullptr;
    void *frames_ = nullptr;  // wslay frame context
    bool got_request_ = false;
    std::string request_head_;
    std::deque<WsFrame> received_;
    bool in_frame_ = false;
    WsFrame current_;
    uint64_t current_got_ = 0;
    std::thread thread_;

    friend struct WsPeerIo;
};

}  // namespace testsupport
