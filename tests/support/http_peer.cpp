/*
 * Serves tests over loopback, one connection at a time, on a background thread. Run polls the
 * listening socket so it can notice stop_, accepts a client, and Serve does the TLS handshake when
 * a context was given. ServeRequest then reads one request, passes it to the handler on this
 * thread, writes the reply and returns, and the connection is closed. The destructor sets stop_
 * and joins the thread before it closes the listening socket, so the thread never polls a closed
 * descriptor.
 */
#include "http_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <stdexcept>

#include "loopback.h"

namespace testsupport {

HttpPeer::HttpPeer(Handler handler, SSL_CTX *tls) : handler_(std::move(handler)), tls_(tls) {
    listen_fd_ = ListenOnTestLoopback(16, &port_);
    if (listen_fd_ < 0)
        throw std::runtime_error("HttpPeer: cannot listen");
    // Started last, because Run reads listen_fd_ and port_, which must already be set.
    thread_ = std::thread([this] { Run(); });
}

HttpPeer::~HttpPeer() {
    stop_ = true;
    thread_.join();
    close(listen_fd_);
}

std::string HttpPeer::Url(const std::string &path) const {
    return (tls_ ? "https://" : "http://") + TestLoopbackAddress() + ":" + std::to_string(port_) + path;
}

void HttpPeer::Run() {
    while (!stop_) {
        pollfd pfd = {listen_fd_, POLLIN, 0};
        // The 50 ms time-out lets stop_ be checked even when no client ever connects.
        if (poll(&pfd, 1, 50) <= 0) continue;
        int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        // Served inline, so a second client waits in the backlog of 16 until this one is finished.
        Serve(fd);
        close(fd);
    }
}

void HttpPeer::Serve(int fd) {
    SSL *ssl = nullptr;
    if (tls_) {
        // Bounded so that a client that never finishes the handshake cannot hold the server.
        timeval tv = {10, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        ssl = SSL_new(tls_);
        SSL_set_fd(ssl, fd);
        // A failed handshake drops the connection without calling the handler.
        if (SSL_accept(ssl) != 1) {
            SSL_free(ssl);
            return;
        }
    }
    ServeRequest(fd, ssl);
    if (ssl) {
        SSL_shutdown(ssl);
        SSL_free(ssl);
    }
}

void HttpPeer::ServeRequest(int fd, SSL *ssl) {
    std::string data;
    size_t header_end = std::string::npos;
    size_t content_length = 0;
    // Reads until the headers and Content-Length more bytes have arrived. Gives up after 20
    // seconds or when stopping.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!stop_ && std::chrono::steady_clock::now() < deadline) {
        if (header_end != std::string::npos && data.size() >= header_end + 4 + content_length) break;
        pollfd pfd = {fd, POLLIN, 0};
        // Bytes that OpenSSL has already decrypted and buffered do not make the socket readable,
        // so they are read without polling.
        if (!(ssl && SSL_pending(ssl) > 0) && poll(&pfd, 1, 50) <= 0) continue;
        char buf[4096];
        ssize_t n = ssl ? SSL_read(ssl, buf, sizeof(buf)) : recv(fd, buf, sizeof(buf), 0);
        if (n <= 0) return;
        data.append(buf, static_cast<size_t>(n));
        if (header_end == std::string::npos) {
            header_end = data.find("\r\n\r\n");
            if (header_end != std::string::npos) {
                std::string head = data.substr(0, header_end);
                for (char &c : head) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
                size_t cl = head.find("\r\ncontent-length:");
                // 17 is the length of "\r\ncontent-length:", and strtoul skips the spaces after
                // it. For example, "Content-Length: 42" gives 42. Because the search starts at
                // "\r\n", it cannot match the request line.
                if (cl != std::string::npos) content_length = strtoul(head.c_str() + cl + 17, nullptr, 10);
            }
        }
    }
    // Headers that never completed (time-out, stop, or the client closing early) get no reply at
    // all.
    if (header_end == std::string::npos) return;

    HttpRequest request;
    std::string head = data.substr(0, header_end);
    request.head = head;
    size_t line_end = head.find("\r\n");
    std::string first = head.substr(0, line_end);
    // For "GET /a HTTP/1.1", sp1 is 3 and sp2 is 6, so the path is substr(4, 2), which is "/a".
    size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
    request.method = first.substr(0, sp1);
    request.path = first.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
        size_t end = head.find("\r\n", pos);
        if (end == std::string::npos) end = head.size();
        std::string line = head.substr(pos, end - pos);
        size_t colon = line.find(':');
        if (colon != std::string::npos) {
            std::string name = line.substr(0, colon);
            for (char &c : name) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
            size_t value = line.find_first_not_of(' ', colon + 1);
            // A repeated header keeps its last value. Leading spaces of the value are dropped.
            request.headers[name] = value == std::string::npos ? "" : line.substr(value);
        }
        pos = end + 2;
    }
    request.body = data.substr(header_end + 4);

    HttpReply reply = handler_(request);
    if (reply.delay_ms > 0) {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(reply.delay_ms);
        // Slept in 20 ms steps, so a stopping server cuts the delay short.
        while (!stop_ && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::string out = reply.raw;
    if (out.empty())
        out = "HTTP/1.1 " + std::to_string(reply.status) + (reply.status < 400 ? " OK" : " Error") +
              "\r\nContent-Type: " + reply.content_type + "\r\nContent-Length: " + std::to_string(reply.body.size()) +
              "\r\nConnection: close\r\n\r\n" + reply.body;
    size_t sent = 0;
    // Loops over partial writes. MSG_NOSIGNAL makes a vanished client give an error instead of
    // SIGPIPE.
    while (sent < out.size()) {
        ssize_t n = ssl ? SSL_write(ssl, out.data() + sent, static_cast<int>(out.size() - sent))
                        : send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += static_cast<size_t>(n);
    }
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(reply.hold_ms);
    // A peeking recv returning 0 or an error means the client closed, which ends the hold early
    // without consuming its data.
    while (!stop_ && std::chrono::steady_clock::now() < until) {
        pollfd pfd = {fd, POLLIN, 0};
        if (poll(&pfd, 1, 20) > 0) {
            char buf[256];
            if (recv(fd, buf, sizeof(buf), MSG_PEEK) <= 0) return;  // the client has gone
        }
    }
}

}  // namespace testsupport
