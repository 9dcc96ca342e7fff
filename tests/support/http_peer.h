// A loopback HTTP/1.1 server for tests: one connection at a time, one request per connection,
// answered by the test's handler and then closed. With a TLS context it speaks HTTPS.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <thread>

namespace testsupport {

struct HttpRequest {
    std::string method;
    std::string path;
    std::map<std::string, std::string> headers;  // names lower-cased
    std::string body;
    std::string head;  // request line and header lines as received, without the blank line
};

struct HttpReply {
    int status = 200;
    std::string content_type = "text/plain";
    std::string body;
    int delay_ms = 0;   // before the answer is written
    std::string raw{};  // when set, written unchanged in place of the answer built from the fields above
    int hold_ms = 0;    // the connection stays open this long after the answer is written
};

class HttpPeer {
public:
    using Handler = std::function<HttpReply(const HttpRequest &)>;
    explicit HttpPeer(Handler handler, SSL_CTX *tls = nullptr);
    ~HttpPeer();
    HttpPeer(const HttpPeer &) = delete;
    HttpPeer &operator=(const HttpPeer &) = delete;

    uint16_t port() const { return port_; }
    // "http://127.0.0.N:port" + path ("https://" with TLS)
    std::string Url(const std::string &path) const;

private:
    void Run();
    void Serve(int fd);
    void ServeRequest(int fd, SSL *ssl);

    Handler handler_;
    SSL_CTX *tls_;
    int listen_fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace testsupport
