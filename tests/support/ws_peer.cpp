/*
 * Runs a websocket server on a background thread: Run accepts loopback connections one after
 * another, Serve performs the TLS accept and the HTTP upgrade exchange, and Pump reads client
 * frames into a queue until the connection ends. The test thread calls WaitRequest, WaitFrame,
 * Send and Disconnect, which share state with that thread through mutex_ and cond_. ssl_ and
 * frames_ are set only while an upgraded connection is being served, and Send waits for them to
 * appear. The wslay frame context reaches OpenSSL through WsPeerIo's static callbacks, which
 * receive the WsPeer as user data. The stop and drop flags are checked at short poll intervals, so
 * the destructor's join can return.
 */
#include "ws_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>
#include <wslay/wslay.h>

#include <chrono>
#include <stdexcept>

#include "loopback.h"

namespace testsupport {

// Static callbacks that wslay's frame context calls with the WsPeer as user data; being a friend,
// the struct reaches ssl_ directly. They run inside wslay calls made while mutex_ is held.
// OpenSSL's want-read and want-write results become wslay's would-block codes, which the
// non-blocking socket produces instead of stalling.
struct WsPeerIo {
    static ssize_t Send(const uint8_t *data, size_t len, int, void *user) {
        auto *peer = static_cast<WsPeer *>(user);
        int n = SSL_write(peer->ssl_, data, static_cast<int>(len));
        if (n > 0) return n;
        int err = SSL_get_error(peer->ssl_, n);
        // A TLS write may first need a read, so both wants report WANT_WRITE and Send's loop polls
        // and retries.
        if (err == SSL_ERROR_WANT_WRITE || err == SSL_ERROR_WANT_READ) return WSLAY_ERR_WANT_WRITE;
        return -1;
    }
    static ssize_t Recv(uint8_t *buf, size_t len, int, void *user) {
        auto *peer = static_cast<WsPeer *>(user);
        int n = SSL_read(peer->ssl_, buf, static_cast<int>(len));
        if (n > 0) return n;
        int err = SSL_get_error(peer->ssl_, n);
        if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) return WSLAY_ERR_WANT_READ;
        return -1;
    }
    // Fills wslay's masking-key buffer so that byte i is 0x5a + i; a 4-byte key is therefore 5a 5b
    // 5c 5d.
    static int Mask(uint8_t *buf, size_t len, void *) {
        for (size_t i = 0; i < len; i++) buf[i] = static_cast<uint8_t>(0x5a + i);
        return 0;
    }
};

namespace {

// Computes the handshake's accept value: the base64 of the SHA-1 of the client key followed by the
// websocket protocol's fixed GUID. The 20-byte digest encodes to 28 characters plus
// EVP_EncodeBlock's terminator, which fits the 64-byte buffer.
std::string AcceptFor(const std::string &key) {
    std::string text = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char *>(text.data()), text.size(), digest);
    unsigned char out[64];
    int n = EVP_EncodeBlock(out, digest, sizeof(digest));
    return std::string(reinterpret_cast<char *>(out), static_cast<size_t>(n));
}

// Matching starts only after a CRLF, so the request line never counts as a header. The name is
// compared without regard to case, leading spaces of the value are skipped, and the value runs to
// the next CRLF or to the end. An empty string is returned when no line matches.
std::string Header(const std::string &head, const std::string &name) {
    size_t pos = 0;
    while ((pos = head.find("\r\n", pos)) != std::string::npos) {
        pos += 2;
        if (strncasecmp(head.c_str() + pos, (name + ":").c_str(), name.size() + 1) == 0) {
            size_t v = head.find_first_not_of(' ', pos + name.size() + 1);
            size_t e = head.find("\r\n", v);
            return head.substr(v, e == std::string::npos ? std::string::npos : e - v);
        }
    }
    return "";
}

}  // namespace

WsPeer::WsPeer(SSL_CTX *tls, Options options) : tls_(tls), options_(options) {
    listen_fd_ = ListenOnTestLoopback(4, &port_);
    if (listen_fd_ < 0)
        throw std::runtime_error("WsPeer: cannot listen");
    // The thread starts last, after listen_fd_ and port_ are set, because Run reads them.
    thread_ = std::thread([this] { Run(); });
}

// stop_ is set under the lock. Run checks it on every 50 ms poll and Pump checks it on each pass,
// so join returns once the current loop notices it.
WsPeer::~WsPeer() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    thread_.join();
    close(listen_fd_);
}

std::string WsPeer::Host() const { return TestLoopbackAddress() + ":" + std::to_string(port_); }

// got_request_ stays true after the first connection, so a later call returns at once with the
// most recent head.
bool WsPeer::WaitRequest(std::string *head, int timeout_ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!cond_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [this] { return got_request_; })) return false;
    *head = request_head_;
    return true;
}

// mutex_ stays held for the whole send, so Pump cannot read on the same SSL object in the
// meantime. The wait releases the lock until Serve publishes ssl_ and frames_.
bool WsPeer::Send(uint8_t opcode, const std::string &payload) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The client may see the handshake's answer before this side has set up its framing.
    cond_.wait_for(lock, std::chrono::seconds(5), [this] { return (ssl_ && frames_) || stop_; });
    if (!ssl_ || !frames_) return false;
    wslay_frame_iocb iocb = {};
    iocb.fin = 1;
    iocb.opcode = opcode;
    iocb.payload_length = payload.size();
    iocb.data = reinterpret_cast<const uint8_t *>(payload.data());
    iocb.data_length = payload.size();
    bool header_sent = false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // wslay_frame_send returns the number of payload bytes written. header_sent forces at least
    // one successful call, so an empty payload still sends its header. Would-block results wait on
    // POLLOUT in 50 ms steps until 20 s have passed.
    while (!header_sent || iocb.data_length > 0) {
        ssize_t r = wslay_frame_send(static_cast<wslay_frame_context_ptr>(frames_), &iocb);
        if (r == WSLAY_ERR_WANT_WRITE) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            pollfd pfd = {SSL_get_fd(ssl_), POLLOUT, 0};
            poll(&pfd, 1, 50);
            continue;
        }
        if (r < 0) return false;
        header_sent = true;
        iocb.data += r;
        iocb.data_length -= static_cast<size_t>(r);
    }
    return true;
}

bool WsPeer::WaitFrame(WsFrame *frame, int timeout_ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!cond_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [this] { return !received_.empty(); }))
        return false;
    *frame = received_.front();
    received_.pop_front();
    return true;
}

void WsPeer::Disconnect() {
    std::lock_guard<std::mutex> lock(mutex_);
    drop_ = true;
}

void WsPeer::Run() {
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stop_) return;
        }
        pollfd pfd = {listen_fd_, POLLIN, 0};
        // The 50 ms poll bounds how long a stop request waits while no client connects.
        if (poll(&pfd, 1, 50) <= 0) continue;
        int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        Serve(fd);
        close(fd);
    }
}

void WsPeer::Serve(int fd) {
    // The 10 s receive timeout bounds the blocking TLS accept and the reading of the request head.
    timeval tv = {10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    SSL *ssl = SSL_new(tls_);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) != 1) {
        SSL_free(ssl);
        return;
    }
    std::string data;
    size_t end;
    // Reads until the blank line that ends the head; any bytes after it are dropped. head excludes
    // that final CRLF pair.
    while ((end = data.find("\r\n\r\n")) == std::string::npos) {
        char chunk[4096];
        int n = SSL_read(ssl, chunk, sizeof(chunk));
        if (n <= 0) {
            SSL_free(ssl);
            return;
        }
        data.append(chunk, static_cast<size_t>(n));
    }
    std::string head = data.substr(0, end);
    std::string answer;
    if (options_.status == 101) {
        answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                 "Sec-WebSocket-Accept: " + AcceptFor(Header(head + "\r\n", "Sec-WebSocket-Key")) +
                 "\r\nSec-WebSocket-Protocol: np-pushpacket\r\n\r\n";
    } else {
        answer = "HTTP/1.1 " + std::to_string(options_.status) + " Refused\r\nContent-Length: 0\r\n\r\n";
    }
    SSL_write(ssl, answer.data(), static_cast<int>(answer.size()));
    // The socket is non-blocking from here on, so wslay's reads and writes under mutex_ return
    // would-block instead of keeping the lock while waiting for data.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        request_head_ = head;
        got_request_ = true;
        // Only an accepted upgrade gets a frame context. After a refusal, Send returns false and
        // Serve frees the connection right after notifying.
        if (options_.status == 101) {
            ssl_ = ssl;
            wslay_frame_callbacks callbacks = {WsPeerIo::Send, WsPeerIo::Recv, WsPeerIo::Mask};
            wslay_frame_context_ptr ctx = nullptr;
            wslay_frame_context_init(&ctx, &callbacks, this);
            frames_ = ctx;
        }
    }
    // Wakes WaitRequest and any Send that is waiting for the connection.
    cond_.notify_all();
    if (options_.status == 101) Pump();
    // Both pointers are cleared under the lock before SSL_free, so Send treats the connection as
    // gone.
    std::lock_guard<std::mutex> lock(mutex_);
    if (frames_) wslay_frame_context_free(static_cast<wslay_frame_context_ptr>(frames_));
    frames_ = nullptr;
    ssl_ = nullptr;
    SSL_free(ssl);
}

// Reads frames until the client goes away, the test drops the connection or the peer stops.
void WsPeer::Pump() {
    // Each pass drains, under the lock, every frame wslay can parse, then polls for 20 ms without
    // the lock, which leaves room for the test's Send.
    for (;;) {
        pollfd pfd = {-1, POLLIN, 0};
        {
            std::unique_lock<std::mutex> lock(mutex_);
            if (stop_ || drop_) return;
            pfd.fd = SSL_get_fd(ssl_);
            for (;;) {
                wslay_frame_iocb iocb = {};
                ssize_t r = wslay_frame_recv(static_cast<wslay_frame_context_ptr>(frames_), &iocb);
                if (r == WSLAY_ERR_WANT_READ) break;
                if (r < 0) return;
                // in_frame_, current_ and current_got_ persist across passes, so a frame split
                // over several reads is resumed. For example, a 300-byte payload that arrives as
                // 100 and then 200 bytes leaves current_got_ at 100, and the frame is queued when
                // the count reaches 300.
                if (!in_frame_) {
                    in_frame_ = true;
                    current_ = WsFrame{iocb.opcode, iocb.mask != 0, ""};
                    current_got_ = 0;
                }
                current_.payload.append(reinterpret_cast<const char *>(iocb.data), iocb.data_length);
                current_got_ += iocb.data_length;
                if (current_got_ < iocb.payload_length) continue;
                in_frame_ = false;
                WsFrame frame = current_;
                received_.push_back(frame);
                cond_.notify_all();
                // Send takes mutex_ itself, so the lock is released around the call; the PING is
                // queued before the PONG goes out.
                if (frame.opcode == kWsPing && options_.answer_pings) {
                    lock.unlock();
                    Send(kWsPong, frame.payload);
                    lock.lock();
                }
            }
        }
        pollfd check = pfd;
        poll(&check, 1, 20);
        // A peek that reads 0 bytes means the client closed its side; frames read before this
        // point stay in received_.
        if (check.revents & (POLLHUP | POLLERR)) {
            char probe;
            if (recv(pfd.fd, &probe, 1, MSG_PEEK) == 0) {
                // Let the last frames through before giving up on a closed connection.
                std::unique_lock<std::mutex> lock(mutex_);
                return;
            }
        }
    }
}

}  // namespace testsupport
