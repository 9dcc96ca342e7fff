// Console HTTP answers: header lines and status line parsing, and receiving a header over TCP.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "kestrin/http.h"
#include "kestrin/thread.h"

using namespace std::chrono_literals;

namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The list in its own order (the last line first), copied out of the buffer.
Headers ToVector(const KestrinHttpHeader *h) {
    // Follows next pointers from the head, so the order is the list's own, last header line first.
    Headers out;
    for (; h; h = h->next) out.emplace_back(h->key, h->value);
    return out;
}

// Parses from an exact-size heap copy, so the sanitizer sees any read past the end.
KestrinErrorCode ParseHeaders(const std::string &text, Headers *out) {
    std::vector<char> buf(text.begin(), text.end());
    // A non-null sentinel, so a failed parse can be seen to set the list to null.
    KestrinHttpHeader *list = reinterpret_cast<KestrinHttpHeader *>(0x1);
    KestrinErrorCode err = kestrin_http_header_parse(&list, buf.data(), buf.size());
    if (err != KESTRIN_ERR_SUCCESS) {
        EXPECT_EQ(list, nullptr) << "a failed parse leaves no list";
    }
    *out = ToVector(err == KESTRIN_ERR_SUCCESS ? list : nullptr);
    kestrin_http_header_free(err == KESTRIN_ERR_SUCCESS ? list : nullptr);
    return err;
}

// Copies the status code and headers out of the response; fini runs only after success, when the
// response owns a header list.
KestrinErrorCode ParseResponse(const std::string &text, uint32_t *code, Headers *out) {
    std::vector<char> buf(text.begin(), text.end());
    KestrinHttpResponse response;
    KestrinErrorCode err = kestrin_http_response_parse(&response, buf.data(), buf.size());
    *code = response.code;
    *out = ToVector(err == KESTRIN_ERR_SUCCESS ? response.headers : nullptr);
    if (err == KESTRIN_ERR_SUCCESS) kestrin_http_response_fini(&response);
    return err;
}

}  // namespace

TEST(HttpHeaderParse, Lines) {
    struct Case {
        const char *name;
        std::string text;
        KestrinErrorCode err;
        Headers headers;  // last line first
    };
    // Rules shown by these cases: one blank after the colon is skipped and any more are kept in
    // the value, and later colons stay in the value. A one-character line is skipped, a longer
    // line without a colon fails, and an empty key fails. The scan ends at a zero byte or at a
    // final line without a line end, which is dropped. A bare colon at the very end fails.
    const Case cases[] = {
        {"two lines and a blank line", "RP-Nonce: abc\r\nRP-Version: 1.0\r\n\r\n", KESTRIN_ERR_SUCCESS,
         {{"RP-Version", "1.0"}, {"RP-Nonce", "abc"}}},
        {"no blank after the colon", "Key:value\r\n", KESTRIN_ERR_SUCCESS, {{"Key", "value"}}},
        {"two blanks keep the second", "Key:  two\r\n", KESTRIN_ERR_SUCCESS, {{"Key", " two"}}},
        {"colon inside the value", "Host: a:b\r\n", KESTRIN_ERR_SUCCESS, {{"Host", "a:b"}}},
        {"LF line ends", "A: b\nC: d\n", KESTRIN_ERR_SUCCESS, {{"C", "d"}, {"A", "b"}}},
        {"one-character line ignored", "x\r\nA: b\r\n", KESTRIN_ERR_SUCCESS, {{"A", "b"}}},
        {"empty input", "", KESTRIN_ERR_SUCCESS, {}},
        {"unterminated last line dropped", "A: b\r\nC: d", KESTRIN_ERR_SUCCESS, {{"A", "b"}}},
        {"zero byte ends the scan", std::string("A: b\r\nC: d\0E: f\r\n", 17), KESTRIN_ERR_SUCCESS, {{"A", "b"}}},
        {"empty value", "Key:\r\nK2: \r\n", KESTRIN_ERR_SUCCESS, {{"K2", ""}, {"Key", ""}}},
        {"over-long value", "Long: " + std::string(20000, 'v') + "\r\n", KESTRIN_ERR_SUCCESS,
         {{"Long", std::string(20000, 'v')}}},
        {"over-long line without a colon", std::string(20000, 'k') + "\r\n", KESTRIN_ERR_INVALID_DATA, {}},
        {"line without a colon", "A: b\r\nNoColon\r\n", KESTRIN_ERR_INVALID_DATA, {}},
        {"two characters without a colon", "ab\r\n", KESTRIN_ERR_INVALID_DATA, {}},
        {"empty key", ": v\r\n", KESTRIN_ERR_INVALID_DATA, {}},
        {"colon at the end", "Key:", KESTRIN_ERR_INVALID_DATA, {}},
        {"colon and blank at the end", "Key: ", KESTRIN_ERR_INVALID_DATA, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Headers headers;
        EXPECT_EQ(ParseHeaders(c.text, &headers), c.err);
        EXPECT_EQ(headers, c.headers);
    }
}

TEST(HttpResponseParse, StatusLine) {
    struct Case {
        const char *name;
        std::string text;
        KestrinErrorCode err;
        uint32_t code;
        Headers headers;
    };
    // The status line must be HTTP/1.1 with a nonzero code in range, and a blank line must end the
    // block. A bad header line fails the whole answer.
    const Case cases[] = {
        {"session answer", "HTTP/1.1 200 OK\r\nRP-Nonce: abc\r\nRP-Version: 1.0\r\n\r\n", KESTRIN_ERR_SUCCESS, 200,
         {{"RP-Version", "1.0"}, {"RP-Nonce", "abc"}}},
        {"LF only", "HTTP/1.1 404 Not Found\nA: b\n\n", KESTRIN_ERR_SUCCESS, 404, {{"A", "b"}}},
        {"no reason phrase", "HTTP/1.1 403\r\n\r\n", KESTRIN_ERR_SUCCESS, 403, {}},
        {"ends after the status line", "HTTP/1.1 200 OK\r\n", KESTRIN_ERR_INVALID_DATA, 0, {}},
        {"no line end", "HTTP/1.1 200 OK", KESTRIN_ERR_INVALID_DATA, 0, {}},
        {"HTTP 1.0", "HTTP/1.0 200 OK\r\n\r\n", KESTRIN_ERR_INVALID_DATA, 0, {}},
        {"no number", "HTTP/1.1 OK\r\n\r\n", KESTRIN_ERR_INVALID_DATA, 0, {}},
        {"code 0", "HTTP/1.1 000 Zero\r\n\r\n", KESTRIN_ERR_INVALID_DATA, 0, {}},
        {"absurd number", "HTTP/1.1 99999999999999999999 X\r\n\r\n", KESTRIN_ERR_INVALID_DATA, 0, {}},
        {"too short", "HTTP/1.1", KESTRIN_ERR_INVALID_DATA, 0, {}},
        {"malformed header line", "HTTP/1.1 200 OK\r\nbroken line\r\n\r\n", KESTRIN_ERR_INVALID_DATA, 200, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        uint32_t code = 0;
        Headers headers;
        EXPECT_EQ(ParseResponse(c.text, &code, &headers), c.err);
        // The code is compared only on success, since the parse may not set it on failure.
        if (c.err == KESTRIN_ERR_SUCCESS) {
            EXPECT_EQ(code, c.code);
            EXPECT_EQ(headers, c.headers);
        }
    }
    // fini accepts a null response and does nothing with it.
    kestrin_http_response_fini(nullptr);  // allowed
}

TEST(HttpResponseParse, GarbageNeverReadsPastTheBuffer) {
    // Random answers made of the bytes that steer the parser; the sanitizers catch any overread.
    std::mt19937 rng(1234);
    // sizeof minus one drops only the terminating zero, so the explicit zero byte stays among the
    // choices.
    const char alphabet[] = "HTTP/1.1 200:\r\n a\0";
    for (int round = 0; round < 20000; round++) {
        // Half the rounds start with a valid prefix so that the random bytes reach the header line
        // parser.
        std::string text = round % 2 ? "HTTP/1.1 " : "";
        size_t len = rng() % 40;
        for (size_t i = 0; i < len; i++) text += alphabet[rng() % (sizeof(alphabet) - 1)];
        uint32_t code;
        Headers headers;
        // The results are ignored; only a sanitizer report fails these rounds.
        ParseResponse(text, &code, &headers);
        ParseHeaders(text, &headers);
    }
}

// fds_[0] is the receiving end and fds_[1] the peer that tests write into; a test that closes the
// peer sets it to −1 so TearDown skips it.
class RecvHttpHeaderTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_), 0);
        ASSERT_EQ(kestrin_stop_pipe_init(&stop_), KESTRIN_ERR_SUCCESS);
    }
    void TearDown() override {
        kestrin_stop_pipe_fini(&stop_);
        close(fds_[0]);
        if (fds_[1] >= 0) close(fds_[1]);
    }
    void Peer(const std::string &s) { ASSERT_EQ(write(fds_[1], s.data(), s.size()), static_cast<ssize_t>(s.size())); }

    KestrinErrorCode Recv(int64_t timeout_ms, size_t capacity = sizeof(buf_)) {
        // Receives into buf_ up to capacity bytes; header_size_ gets the header length and
        // received_ the bytes read, which can be more. The stop pipe can cancel the wait, and a
        // timeout of −1 waits without limit.
        return kestrin_recv_http_header(fds_[0], buf_, capacity, &header_size_, &received_, &stop_, timeout_ms);
    }

    int fds_[2] = {-1, -1};
    KestrinStopPipe stop_;
    char buf_[256];
    size_t header_size_ = 0;
    size_t received_ = 0;
};

TEST_F(RecvHttpHeaderTest, BlankLineSplitAcrossPieces) {
    // The pieces are spaced so that they tend to arrive as separate receives; the result must be
    // the same however they arrive.
    std::thread peer([this] {
        for (const char *piece : {"HTTP/1.1 200 OK\r", "\n\r", "\nextra"}) {
            Peer(piece);
            std::this_thread::sleep_for(20ms);
        }
    });
    KestrinErrorCode err = Recv(30000);
    peer.join();
    ASSERT_EQ(err, KESTRIN_ERR_SUCCESS);
    // 19 is the status line plus the CRLF CRLF end; "extra" may be received too, but it is not
    // part of the header.
    EXPECT_EQ(header_size_, 19u);
    EXPECT_GE(received_, header_size_);
    EXPECT_EQ(std::string(buf_, header_size_), "HTTP/1.1 200 OK\r\n\r\n");
}

TEST_F(RecvHttpHeaderTest, EndsOfTheWait) {
    // Two LF without CR do not end a header; the peer's close then does.
    Peer("HTTP/1.1 200 OK\n\n");
    close(fds_[1]);
    fds_[1] = -1;
    EXPECT_EQ(Recv(30000), KESTRIN_ERR_DISCONNECTED);
    // All 17 bytes sent before the close were received.
    EXPECT_EQ(received_, 17u);
}

TEST_F(RecvHttpHeaderTest, TimeoutStopAndFullBuffer) {
    // Nothing has been written yet, so 50 ms pass without data.
    EXPECT_EQ(Recv(50), KESTRIN_ERR_TIMEOUT);

    Peer("0123456789abcdef");
    // The 16 bytes hold no header end and overflow an 8-byte capacity.
    EXPECT_EQ(Recv(30000, 8), KESTRIN_ERR_BUF_TOO_SMALL);

    // A stop given while the receive waits without limit ends it.
    auto waiting = std::async(std::launch::async, [this] { return Recv(-1, sizeof(buf_)); });
    kestrin_stop_pipe_stop(&stop_);
    ASSERT_EQ(waiting.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(waiting.get(), KESTRIN_ERR_CANCELED);
}

TEST(Clock, MonotonicMicroseconds) {
    uint64_t a = kestrin_time_now_monotonic_us();
    uint64_t b = kestrin_time_now_monotonic_us();
    EXPECT_GT(a, 0u);
    EXPECT_GE(b, a);
    // Both sides are whole seconds, so the two clocks must agree to the second.
    EXPECT_EQ(kestrin_time_now_monotonic_ms() / 1000, kestrin_time_now_monotonic_us() / 1000000);
}
