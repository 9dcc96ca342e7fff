// ctest: TIMEOUT 300
#include "services/stun.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/log_capture.h"
#include "tests/support/http_peer.h"
#include "tests/support/loopback.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Appends v in network byte order, high byte first. Put32 writes its two 16-bit halves the same
// way, so a 32-bit value goes out as four big-endian bytes.
void Put16(Bytes &b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}
void Put32(Bytes &b, uint32_t v) {
    Put16(b, static_cast<uint16_t>(v >> 16));
    Put16(b, static_cast<uint16_t>(v));
}

// A binding success response to the request req with the given attributes (already padded as the
// case wants); the length field is the attributes' size unless forced.
Bytes Response(const uint8_t *req, const Bytes &attrs, int length_field = -1, uint16_t type = 0x0101,
               uint32_t cookie = 0x2112A442, bool bad_txid = false) {
    // The 20-byte header is the type, the length, the cookie and the 12 transaction-ID bytes
    // copied from request offsets 8 to 19. A reply therefore matches the client's pending
    // transaction unless bad_txid spoils it.
    Bytes b;
    Put16(b, type);
    // A forced length lets a case lie about the body. Response(req, {}, 12) sends a bare 20-byte
    // header that claims 12 attribute bytes, and the client reports "20 received, 32 expected".
    Put16(b, static_cast<uint16_t>(length_field < 0 ? attrs.size() : static_cast<size_t>(length_field)));
    Put32(b, cookie);
    b.insert(b.end(), req + 8, req + 20);
    // Flipping only the first transaction-ID byte makes the reply match no request while the type,
    // cookie and attributes stay valid.
    if (bad_txid) b[8] ^= 0xff;
    b.insert(b.end(), attrs.begin(), attrs.end());
    return b;
}

// The length field holds the unpadded value size, while the body is zero-padded to a multiple of
// four. For example, a 5-byte value gives 4 + 5 = 9 bytes, padded to 12, with a length field of 5.
Bytes Attr(uint16_t type, const Bytes &value, bool pad = true) {
    Bytes b;
    Put16(b, type);
    Put16(b, static_cast<uint16_t>(value.size()));
    b.insert(b.end(), value.begin(), value.end());
    while (pad && b.size() % 4) b.push_back(0);
    return b;
}

// Mapped-address value, XORed as XOR-MAPPED-ADDRESS wants when xored.
Bytes Ipv4Value(const char *addr, uint16_t port, bool xored) {
    in_addr a;
    inet_pton(AF_INET, addr, &a);
    // The address is converted to host order so the cookie XOR works on the same number that Put32
    // then writes big-endian.
    uint32_t host = ntohl(a.s_addr);
    // The value is a zero byte, then family 1, port and address. When xored, the port is XORed
    // with the cookie's top 16 bits and the address with the whole cookie; port 1 becomes 0x2113.
    Bytes b = {0, 1};
    Put16(b, xored ? static_cast<uint16_t>(port ^ 0x2112) : port);
    Put32(b, xored ? host ^ 0x2112A442 : host);
    return b;
}

// Family 2 with the port XORed as for IPv4. Each of the 16 address bytes is XORed with request
// bytes 4 to 19, that is, the cookie field followed by the transaction ID as the client sent them.
Bytes Ipv6XorValue(const uint8_t *req, const char *addr, uint16_t port) {
    uint8_t raw[16];
    inet_pton(AF_INET6, addr, raw);
    Bytes b = {0, 2};
    Put16(b, static_cast<uint16_t>(port ^ 0x2112));
    for (int i = 0; i < 16; i++) b.push_back(static_cast<uint8_t>(raw[i] ^ req[4 + i]));
    return b;
}

// A STUN server on the test's loopback address: the answer function gets the request and the
// sender and returns the datagram to send back, or nothing.
class StunPeer {
public:
    using Answer = std::function<Bytes(const uint8_t *req, const sockaddr_in &from)>;

    // Binds an ephemeral UDP port on the test loopback address and reads back the port the kernel
    // chose. The serving thread starts only after that, so port_ is already set when Server() or
    // port() is called.
    explicit StunPeer(Answer answer) : answer_(std::move(answer)) {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr = testsupport::TestLoopbackSockaddr(0);
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
        socklen_t len = sizeof(addr);
        getsockname(fd_, reinterpret_cast<sockaddr *>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { Run(); });
    }
    // Run notices stop_ within one 50 ms poll. The join must precede close so the thread never
    // polls or sends on a closed descriptor.
    ~StunPeer() {
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    // Builds a server entry for the client code from the loopback address and this peer's bound
    // port.
    KestrinHolepunchStunServer Server() const {
        return {const_cast<char *>(testsupport::TestLoopbackAddress().c_str()), port_};
    }
    uint16_t port() const { return port_; }
    // The number of header-only requests received so far. It can be read from the test thread
    // because the counter is atomic.
    int requests() const { return requests_; }

private:
    // Each pass waits at most 50 ms, so a stop request is seen even when no datagram ever arrives.
    void Run() {
        while (!stop_) {
            pollfd pfd = {fd_, POLLIN, 0};
            if (poll(&pfd, 1, 50) <= 0) continue;
            uint8_t buf[512];
            sockaddr_in from = {};
            socklen_t from_len = sizeof(from);
            ssize_t n = recvfrom(fd_, buf, sizeof(buf), 0, reinterpret_cast<sockaddr *>(&from), &from_len);
            // Only 20-byte datagrams, a header with no attributes, count as requests. Anything
            // else is dropped unanswered and uncounted.
            if (n != 20) continue;
            requests_++;
            // The reply goes back to the sender from the port it sent to. An empty answer leaves
            // the client waiting until its own timeout.
            Bytes out = answer_(buf, from);
            if (!out.empty())
                sendto(fd_, out.data(), out.size(), 0, reinterpret_cast<sockaddr *>(&from), from_len);
        }
    }

    Answer answer_;
    int fd_ = -1;
    uint16_t port_ = 0;
    // Shared between the serving thread and the test thread, hence atomic.
    std::atomic<bool> stop_{false};
    std::atomic<int> requests_{0};
    std::thread thread_;
};

// Every request gets a success reply carrying an XOR-mapped IPv4 address with the given address
// and port, whoever asked.
StunPeer::Answer MappedTo(const char *addr, uint16_t port) {
    return [=](const uint8_t *req, const sockaddr_in &) {
        return Response(req, Attr(0x0020, Ipv4Value(addr, port, true)));
    };
}

// An answer that fails at once (wrong type), so that unwanted servers cost no time-out.
Bytes Refuse(const uint8_t *req, const sockaddr_in &) { return Response(req, {}, -1, 0x0111); }

// Gives each test a client UDP socket bound to an ephemeral loopback port. It also points every
// built-in server slot at a local refusing peer. address_ and port_ receive the looked-up external
// address.
class StunTest : public ::testing::Test {
protected:
    void SetUp() override {
        sock_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr = testsupport::TestLoopbackSockaddr(0);
        ASSERT_EQ(bind(sock_, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
        // The built-in list must never reach the internet from a test.
        refusers_.clear();
        // Each slot gets its own refuser, so tests can check per-slot request counts.
        for (int i = 0; i < KESTRIN_STUN_BUILTIN_COUNT; i++) {
            refusers_.push_back(std::make_unique<StunPeer>(Refuse));
            builtin_[i] = refusers_.back()->Server();
        }
        kestrin_stun_builtin_servers_set(builtin_);
    }
    // The built-in list is reset here while refusers_ still exists, since fixture members are
    // destroyed only after TearDown. sock_ may already have been invalidated by the code under
    // test, so only a valid socket is closed.
    void TearDown() override {
        kestrin_stun_builtin_servers_set(nullptr);
        if (KESTRIN_SOCKET_IS_VALID(sock_)) close(sock_);
    }
    // The port the client socket is bound to. The "self" cases compare against it because that
    // peer echoes the sender's own address back.
    uint16_t LocalPort() const {
        sockaddr_in addr = {};
        socklen_t len = sizeof(addr);
        getsockname(sock_, reinterpret_cast<sockaddr *>(&addr), &len);
        return ntohs(addr.sin_port);
    }

    // Collects the output of the calls given &log_.log; tests search it with Contains.
    LogCapture log_;
    kestrin_socket_t sock_ = KESTRIN_INVALID_SOCKET;
    std::vector<std::unique_ptr<StunPeer>> refusers_;
    KestrinHolepunchStunServer builtin_[KESTRIN_STUN_BUILTIN_COUNT] = {};
    char address_[KESTRIN_STUN_ADDR_SIZE] = {};
    uint16_t port_ = 0;
};

// Each case starts a fresh peer with its answer and makes one binding request over the shared
// client socket. It then checks the result, the parsed address and port, and the error-level log.
TEST_F(StunTest, BindingResponsesAreParsedOrRejected) {
    struct Case {
        const char *name;
        StunPeer::Answer answer;
        bool ok;
        const char *address;  // "self": the client's own address as the server saw it
        uint16_t port;        // 0 with "self": the client's own port
        const char *line;     // expected log text, "" for none at error level
    };
    const Case cases[] = {
        {"xor-mapped ipv4", [](const uint8_t *req, const sockaddr_in &from) {
             // The reply mirrors the sender's address and port as the peer saw them, so success
             // shows that XOR encoding and decoding round-trip.
             char text[INET_ADDRSTRLEN];
             inet_ntop(AF_INET, &from.sin_addr, text, sizeof(text));
             return Response(req, Attr(0x0020, Ipv4Value(text, ntohs(from.sin_port), true)));
         }, true, "self", 0, ""},
        {"plain mapped ipv4", [](const uint8_t *req, const sockaddr_in &) {
             return Response(req, Attr(0x0001, Ipv4Value("198.51.100.4", 4242, false)));
         }, true, "198.51.100.4", 4242, ""},
        {"padding after an odd attribute", [](const uint8_t *req, const sockaddr_in &) {
             // A 5-byte value padded to 8. The parser must skip the padding to reach the mapped
             // address that follows.
             Bytes attrs = Attr(0x8022, {'a', 'b', 'c', 'd', 'e'});
             Bytes mapped = Attr(0x0020, Ipv4Value("203.0.113.9", 61000, true));
             attrs.insert(attrs.end(), mapped.begin(), mapped.end());
             return Response(req, attrs);
         }, true, "203.0.113.9", 61000, ""},
        {"xor-mapped ipv6", [](const uint8_t *req, const sockaddr_in &) {
             return Response(req, Attr(0x0020, Ipv6XorValue(req, "2001:db8::1:2", 5000)));
         }, true, "2001:db8::1:2", 5000, ""},
        {"wrong transaction id", [](const uint8_t *req, const sockaddr_in &) {
             return Response(req, Attr(0x0020, Ipv4Value("1.2.3.4", 1, true)), -1, 0x0101, 0x2112A442, true);
         }, false, nullptr, 0, "invalid transaction ID"},
        {"error response type", [](const uint8_t *req, const sockaddr_in &) {
             return Response(req, {}, -1, 0x0111);
         }, false, nullptr, 0, "invalid message type"},
        {"bad cookie", [](const uint8_t *req, const sockaddr_in &) {
             return Response(req, {}, -1, 0x0101, 0x01020304);
         }, false, nullptr, 0, "invalid magic cookie"},
        {"length field too long", [](const uint8_t *req, const sockaddr_in &) {
             return Response(req, {}, 12);
         }, false, nullptr, 0, "invalid length: 20 received, 32 expected"},
        {"too small", [](const uint8_t *req, const sockaddr_in &) {
             // Ten bytes, shorter than a STUN header.
             return Bytes(req, req + 10);
         }, false, nullptr, 0, "Received message is too small"},
        {"header and 3 stray bytes", [](const uint8_t *req, const sockaddr_in &) {
             // Length 3 covers three stray bytes, too few for an attribute header. The case
             // expects failure with no error-level line.
             return Response(req, {0, 1, 0}, 3);
         }, false, nullptr, 0, ""},
        {"no mapped address", [](const uint8_t *req, const sockaddr_in &) {
             // A well-formed reply holding only an unrelated attribute. The case expects failure
             // without an error-level line.
             return Response(req, Attr(0x8022, {'x', 'y', 'z', 'w'}));
         }, false, nullptr, 0, ""},
        {"attribute past the end", [](const uint8_t *req, const sockaddr_in &) {
             Bytes attrs = Attr(0x0020, Ipv4Value("1.2.3.4", 1, true));
             // Byte 3 is the low byte of the attribute length, now 40, while only 8 value bytes
             // follow.
             attrs[3] = 40;
             return Response(req, attrs);
         }, false, nullptr, 0, "invalid data"},
        {"ipv4 value of 12 bytes", [](const uint8_t *req, const sockaddr_in &) {
             Bytes value = Ipv4Value("1.2.3.4", 1, true);
             // The family stays 1 but the value grows to 12 bytes, the tail zero-filled.
             value.resize(12);
             return Response(req, Attr(0x0020, value));
         }, false, nullptr, 0, "Received attribute length 12"},
        {"ipv6 value of 8 bytes", [](const uint8_t *req, const sockaddr_in &) {
             Bytes value = Ipv4Value("1.2.3.4", 1, true);
             // Byte 1 is the family. Setting it to 2 claims IPv6 while the value keeps only 8
             // bytes.
             value[1] = 2;
             return Response(req, Attr(0x0020, value));
         }, false, nullptr, 0, "STUN_MAPPED_ADDR_FAMILY_IPV6 with invalid data!"},
        {"unknown family", [](const uint8_t *req, const sockaddr_in &) {
             Bytes value = Ipv4Value("1.2.3.4", 1, true);
             value[1] = 3;
             return Response(req, Attr(0x0020, value));
         }, false, nullptr, 0, "invalid address family: 3"},
        {"one-byte attribute", [](const uint8_t *req, const sockaddr_in &) {
             // A 1-byte value, padded to 4, is too short even for the family field.
             return Response(req, Attr(0x0020, {0}));
         }, false, nullptr, 0, "invalid data"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Captures only error level, so an empty expected line asserts that nothing was logged at
        // that level.
        LogCapture log(KESTRIN_LOG_ERROR);
        StunPeer peer(c.answer);
        KestrinHolepunchStunServer server = peer.Server();
        // sock_ is reused across cases. The ASSERT below shows that a rejected or malformed reply
        // leaves the socket open.
        bool ok = kestrin_stun_binding_request(&log.log, &server, address_, &port_, &sock_);
        EXPECT_EQ(ok, c.ok) << log.All();
        ASSERT_TRUE(KESTRIN_SOCKET_IS_VALID(sock_));
        if (c.ok) {
            // "self" stands for the loopback address, and a port of 0 for LocalPort().
            std::string want = strcmp(c.address, "self") == 0 ? testsupport::TestLoopbackAddress() : c.address;
            EXPECT_EQ(std::string(address_), want);
            EXPECT_EQ(port_, c.port ? c.port : LocalPort());
        }
        if (*c.line) {
            EXPECT_TRUE(log.Contains(c.line)) << log.All();
        } else {
            EXPECT_EQ(log.All(), "");
        }
    }
}

TEST_F(StunTest, SilentServerTimesOutAndKeepsTheSocket) {
    // A peer that never replies makes the client's receive fail after its wait.
    StunPeer silent([](const uint8_t *, const sockaddr_in &) { return Bytes(); });
    KestrinHolepunchStunServer server = silent.Server();
    EXPECT_FALSE(kestrin_stun_binding_request(&log_.log, &server, address_, &port_, &sock_));
    EXPECT_TRUE(log_.Contains("remote/stun: Failed to receive STUN response, error was")) << log_.All();
    EXPECT_TRUE(KESTRIN_SOCKET_IS_VALID(sock_));
}

TEST_F(StunTest, UnresolvableHostIsSkipped) {
    // An empty host name cannot be resolved. The call fails with a resolve error and leaves the
    // socket open.
    KestrinHolepunchStunServer server = {const_cast<char *>(""), 3478};
    EXPECT_FALSE(kestrin_stun_binding_request(&log_.log, &server, address_, &port_, &sock_));
    EXPECT_TRUE(log_.Contains("remote/stun: Failed to resolve STUN server ''")) << log_.All();
    EXPECT_TRUE(KESTRIN_SOCKET_IS_VALID(sock_));
}

TEST_F(StunTest, SendErrorClosesTheSocketAndEndsTheSearch) {
    StunPeer good(MappedTo("198.51.100.1", 7000));
    // A socket shut for writing fails every send.
    sockaddr_in to = testsupport::TestLoopbackSockaddr(good.port());
    ASSERT_EQ(connect(sock_, reinterpret_cast<sockaddr *>(&to), sizeof(to)), 0);
    ASSERT_EQ(shutdown(sock_, SHUT_WR), 0);
    KestrinHolepunchStunServer servers[] = {good.Server()};
    // Unlike a receive failure, the send failure closes the socket and ends the search. No
    // built-in refuser is asked, and the "any STUN server" line never appears.
    EXPECT_FALSE(kestrin_stun_get_external_address(&log_.log, address_, &port_, servers, 1, &sock_));
    EXPECT_FALSE(KESTRIN_SOCKET_IS_VALID(sock_));
    EXPECT_TRUE(log_.Contains("remote/stun: Failed to send STUN request, error was")) << log_.All();
    EXPECT_FALSE(log_.Contains("Failed to get external address from any STUN server."));
    for (auto &refuser : refusers_) EXPECT_EQ(refuser->requests(), 0);
}

TEST_F(StunTest, SimpleLookupMovesOnToTheNextServer) {
    StunPeer bad(Refuse);
    StunPeer good(MappedTo("198.51.100.1", 7000));
    // The first server refuses at once, so the call logs a retry naming it and succeeds on the
    // second.
    KestrinHolepunchStunServer servers[] = {bad.Server(), good.Server()};
    ASSERT_TRUE(kestrin_stun_get_external_address(&log_.log, address_, &port_, servers, 2, &sock_)) << log_.All();
    EXPECT_EQ(std::string(address_), "198.51.100.1");
    EXPECT_EQ(port_, 7000);
    EXPECT_TRUE(log_.Contains("Failed to get external address from " + testsupport::TestLoopbackAddress() + ":" +
                              std::to_string(bad.port()) + ", retrying with another STUN server..."));

    // Nothing that answers: every built-in entry is asked once, then the final error.
    EXPECT_FALSE(kestrin_stun_get_external_address(&log_.log, address_, &port_, servers, 1, &sock_));
    EXPECT_TRUE(log_.Contains("Failed to get external address from any STUN server."));
    for (auto &refuser : refusers_) EXPECT_EQ(refuser->requests(), 1);
}

// Servers that never answer cost 5 s each; a stop of the session ends the search within a
// fraction of that, in each of its waits, without the "no server answered" error and with the
// socket kept for the offer to close.
TEST_F(StunTest, CancelEndsEveryWaitAtOnce) {
    // Silent peers replace the built-ins, so any built-in fallback would wait out its timeout
    // unless it is canceled.
    std::vector<std::unique_ptr<StunPeer>> silent;
    for (int i = 0; i < KESTRIN_STUN_BUILTIN_COUNT; i++) {
        silent.push_back(std::make_unique<StunPeer>([](const uint8_t *, const sockaddr_in &) { return Bytes(); }));
        builtin_[i] = silent.back()->Server();
    }
    kestrin_stun_builtin_servers_set(builtin_);
    // The fetched list names only the first silent peer.
    std::string list = testsupport::TestLoopbackAddress() + ":" + std::to_string(silent[0]->port()) + "\n";
    // Read by the peer's thread, which may still be serving the aborted fetch of an earlier case.
    std::atomic<int> list_delay_ms{0};
    std::atomic<int> list_fetches{0};
    // Every fetch is counted, and the delay is read per request. The first case's 8000 ms delay
    // therefore holds the list fetch open long enough to cancel inside it.
    testsupport::HttpPeer http([&](const testsupport::HttpRequest &) {
        list_fetches++;
        testsupport::HttpReply reply;
        reply.body = list;
        reply.delay_ms = list_delay_ms.load();
        return reply;
    });
    const std::string url = http.Url("/stun.txt");

    struct Case {
        const char *name;
        int list_delay_ms;
        int32_t increment;  // -1: the first offer, which fetches the list and measures
    };
    const Case cases[] = {
        {"list fetch", 8000, -1},
        {"allocation measurement", 0, -1},
        {"simple lookup", 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        list_delay_ms = c.list_delay_ms;
        std::atomic<bool> canceled{false};
        // A captureless lambda converts to a plain function pointer. The hook reads the canceled
        // flag through the user pointer.
        KestrinStunCancel cancel = {[](void *user) { return static_cast<std::atomic<bool> *>(user)->load(); },
                                    &canceled};
        KestrinHolepunchStunServer fetched[KESTRIN_STUN_SERVERS_MAX] = {};
        size_t count = 0;
        int32_t increment = c.increment;
        bool random = false;
        std::chrono::steady_clock::time_point cancel_at;
        auto asked = [&] {
            // In the fetch case a list request counts as being asked. Otherwise only silent-peer
            // requests count, since the list then answers at once.
            int n = c.list_delay_ms > 0 ? list_fetches.load() : 0;
            for (auto &peer : silent)
                n += peer->requests();
            return n;
        };
        const int asked_before = asked();
        // Polls every 10 ms until asked() passes its starting value, for at most 30 s. Then it
        // stamps cancel_at and raises the flag. The join below makes cancel_at safe to read.
        std::thread stopper([&] {
            // The stop comes inside the wait: once the list or a silent server has been asked.
            for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
                 asked() == asked_before && std::chrono::steady_clock::now() < until;)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            cancel_at = std::chrono::steady_clock::now();
            canceled = true;
        });
        bool ok = kestrin_stun_get_client_addr_remote(&log_.log, url.c_str(), fetched, &count, &increment, &random,
                                                      address_, &port_, &sock_, &cancel);
        auto returned_at = std::chrono::steady_clock::now();
        stopper.join();
        EXPECT_FALSE(ok);
        // The call must return within 1500 ms of the cancel, against multi-second waits it cuts
        // short.
        EXPECT_LT(returned_at - cancel_at, std::chrono::milliseconds(1500));
        // A canceled call leaves increment as it was, so the first two cases still hold -1
        // afterwards.
        EXPECT_EQ(increment, c.increment);
        EXPECT_TRUE(log_.Contains("get_client_addr_remote_stun: canceled")) << log_.All();
        EXPECT_FALSE(log_.Contains("Failed to get external address from any STUN server.")) << log_.All();
        EXPECT_FALSE(log_.Contains("get_client_addr_remote_stun: Failed to get external address")) << log_.All();
        EXPECT_TRUE(KESTRIN_SOCKET_IS_VALID(sock_));
        // Releases the fetched entries and resets count before the next case.
        kestrin_stun_servers_clear(fetched, &count);
    }
}

TEST_F(StunTest, BuiltinListKeepsEntryZeroFirstAndMovesEveryOtherEntry) {
    std::vector<std::unique_ptr<StunPeer>> peers;
    for (int i = 0; i < KESTRIN_STUN_BUILTIN_COUNT; i++) {
        peers.push_back(std::make_unique<StunPeer>(Refuse));
        builtin_[i] = peers.back()->Server();
    }
    // Every built-in slot refuses at once, so one call walks the whole list quickly and logs a
    // warning per entry.
    kestrin_stun_builtin_servers_set(builtin_);
    // Each request is answered before the next is sent, so the order of the requests is the list's.
    auto take_order = [&] {
        std::vector<uint16_t> seen;
        LogCapture log(KESTRIN_LOG_WARNING);
        // With no supplied servers (nullptr, 0), only the built-in list is tried.
        EXPECT_FALSE(kestrin_stun_get_external_address(&log.log, address_, &port_, nullptr, 0, &sock_));
        for (const std::string &line : log.lines) {
            // The port is read after the colon that follows the loopback address. The final "any
            // STUN server" line contains no address, so find returns npos, colon stays npos, and
            // the line is skipped.
            size_t colon = line.find(':', line.find(testsupport::TestLoopbackAddress()));
            if (line.rfind("Failed to get external address from ", 0) == 0 && colon != std::string::npos)
                seen.push_back(static_cast<uint16_t>(atoi(line.c_str() + colon + 1)));
        }
        return seen;
    };
    std::vector<uint16_t> first = take_order(), second = take_order();
    ASSERT_EQ(first.size(), static_cast<size_t>(KESTRIN_STUN_BUILTIN_COUNT));
    ASSERT_EQ(second.size(), static_cast<size_t>(KESTRIN_STUN_BUILTIN_COUNT));
    // Entry zero leads both runs. Every later position differs between the runs, and the sorted
    // lists show that both runs asked the same set of peers.
    EXPECT_EQ(first[0], peers[0]->port());
    EXPECT_EQ(second[0], peers[0]->port());
    for (size_t i = 1; i < first.size(); i++) EXPECT_NE(first[i], second[i]) << "position " << i;
    std::vector<uint16_t> a = first, b = second;
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    EXPECT_EQ(a, b);
}

TEST(StunAllocation, IncrementPortAndRandomAllocationFromTheAnswers) {
    struct Case {
        std::vector<const char *> addrs;
        std::vector<uint16_t> ports;
        int32_t increment;
        uint16_t port;
        bool random;
    };
    const char *A = "198.51.100.1", *B = "198.51.100.2", *C = "198.51.100.3", *D = "198.51.100.4";
    // Each case lists the answers' addresses and ports in order. Every case expects the port to be
    // the last answer's port advanced by the increment once per answer short of four. Two answers
    // at 5000 and 5002 from one address give increment 2 and port 5002 + 2*2 = 5006. Four answers
    // keep the last port, and ports falling by one give 65535.
    const Case cases[] = {
        {{A}, {5000}, 0, 5000, false},
        {{A, A}, {5000, 5002}, 2, 5006, false},
        {{A, B}, {5000, 5002}, 0, 5002, false},
        {{A, A, A}, {1000, 1001, 1005}, 1, 1006, true},
        {{A, A, A}, {1000, 1000, 1003}, 3, 1006, true},  // increment 0 takes the check value
        {{A, B, A}, {1000, 7000, 1004}, 2, 1006, false},
        {{A, B, C}, {1000, 2000, 3000}, 0, 3000, false},
        {{A, A, A, A}, {1000, 1001, 1002, 1003}, 1, 1003, false},
        {{A, A, A, A}, {1000, 999, 998, 997}, 65535, 997, false},
        {{A, A, A, A}, {1000, 1002, 1004, 1009}, 2, 1009, false},
        {{A, A, A, A}, {1000, 1002, 1007, 1012}, 5, 1012, false},
        {{A, A, A, A}, {1000, 1002, 1005, 1009}, 2, 1009, true},
        {{A, A, A, A}, {1000, 1000, 1005, 1009}, 5, 1009, true},
        {{A, A, B, A}, {1000, 1001, 4000, 1003}, 1, 1003, false},
        {{B, A, A, A}, {4000, 1001, 1002, 1004}, 2, 1004, true},
        {{A, B, C, A}, {1000, 2000, 3000, 1009}, 3, 1009, false},
        {{A, B, A, B}, {1000, 2000, 1004, 2004}, 2, 2004, false},
        {{A, B, C, D}, {1000, 2000, 3000, 4000}, 0, 4000, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.ports));
        // Up to four answer addresses, each copied into a buffer of the size the client uses for
        // addresses.
        char addrs[4][KESTRIN_STUN_ADDR_SIZE] = {};
        for (size_t i = 0; i < c.addrs.size(); i++) snprintf(addrs[i], sizeof(addrs[i]), "%s", c.addrs[i]);
        uint16_t port = 0;
        // increment starts at -1 and random at the opposite of the expected value, so an output
        // left unwritten fails the checks.
        int32_t increment = -1;
        bool random = !c.random;
        LogCapture log;
        kestrin_stun_allocation_compute(&log.log, addrs, c.ports.data(), c.ports.size(), &port, &increment, &random);
        EXPECT_EQ(increment, c.increment);
        EXPECT_EQ(port, c.port);
        EXPECT_EQ(random, c.random);
    }
}

// The list server hands out scripted servers; the measurement and the later simple lookup go
// through the session's entry point.
TEST_F(StunTest, SessionMeasuresOnceThenLooksUp) {
    // Four peers report the same address with ports 1000 to 1003, so a measurement over them sees
    // a step of 1.
    std::vector<std::unique_ptr<StunPeer>> servers;
    for (uint16_t p : {1000, 1001, 1002, 1003})
        servers.push_back(std::make_unique<StunPeer>(MappedTo("203.0.113.5", p)));
    std::string list;
    // The list names the peers in order, one host:port per line.
    for (auto &s : servers) list += testsupport::TestLoopbackAddress() + ":" + std::to_string(s->port()) + "\n";
    testsupport::HttpPeer http([&](const testsupport::HttpRequest &) {
        testsupport::HttpReply reply;
        reply.body = list;
        return reply;
    });
    std::string url = http.Url("/stun.txt");
    KestrinHolepunchStunServer fetched[KESTRIN_STUN_SERVERS_MAX] = {};
    size_t count = 0;
    int32_t increment = -1;
    bool random = true;
    // With increment at -1, the first call fetches the list and measures with all four servers.
    // That yields increment 1 and port 1003, each peer asked once.
    ASSERT_TRUE(kestrin_stun_get_client_addr_remote(&log_.log, url.c_str(), fetched, &count, &increment, &random,
                                                    address_, &port_, &sock_))
        << log_.All();
    EXPECT_EQ(count, 4u);
    EXPECT_EQ(std::string(address_), "203.0.113.5");
    EXPECT_EQ(port_, 1003);
    EXPECT_EQ(increment, 1);
    EXPECT_FALSE(random);
    for (auto &s : servers) EXPECT_EQ(s->requests(), 1);

    // Now that increment is set, the call is a simple lookup. It goes to the first fetched server,
    // which answers 1000, and no other peer is asked again.
    ASSERT_TRUE(kestrin_stun_get_client_addr_remote(&log_.log, url.c_str(), fetched, &count, &increment, &random,
                                                    address_, &port_, &sock_));
    EXPECT_EQ(port_, 1000);  // the first fetched server, no second fetch
    EXPECT_EQ(servers[1]->requests(), 1);
    kestrin_stun_servers_clear(fetched, &count);
}

TEST_F(StunTest, MeasurementFillsUpFromTheBuiltinList) {
    StunPeer fetched_peer(MappedTo("203.0.113.5", 2000));
    StunPeer builtin_peer(MappedTo("203.0.113.5", 2004));
    builtin_[0] = builtin_peer.Server();
    kestrin_stun_builtin_servers_set(builtin_);
    // There is only one fetched server, so the measurement needs more answers from the built-in
    // list, where builtin_[0] is the only peer that answers.
    KestrinHolepunchStunServer fetched[] = {fetched_peer.Server()};
    int32_t increment = -1;
    bool random = false;
    ASSERT_TRUE(kestrin_stun_get_external_address_and_allocation(&log_.log, address_, &port_, &increment, &random,
                                                                 fetched, 1, &sock_))
        << log_.All();
    // The two answers, 2000 and 2004, give increment 4 and port 2004 + 4*2 = 2012.
    EXPECT_EQ(increment, 4);
    EXPECT_EQ(port_, 2012);
    EXPECT_TRUE(log_.Contains("Only 2 STUN servers responded for packet allocation calculation."));
    // Refusers in the other slots may or may not be asked, but at most once each.
    for (auto &refuser : refusers_) EXPECT_LE(refuser->requests(), 1);
}

TEST_F(StunTest, ServerListFetch) {
    struct Case {
        const char *name;
        int status;
        std::string body;
        KestrinErrorCode result;
        std::vector<std::string> hosts;
        uint16_t first_port;
        const char *line;
    };
    // Twelve lines, h1 to h12 with ports 3001 to 3012, so the "first ten lines" case shows that
    // later lines are dropped.
    std::string twelve;
    for (int i = 1; i <= 12; i++) {
        twelve += 'h';
        twelve += std::to_string(i);
        twelve += ".example:";
        twelve += std::to_string(3000 + i);
        twelve += '\n';
    }
    // On a bad line, the cases expect entries parsed before it to stay, with an invalid-data
    // result. A port above 65535 counts as a bad port, and an HTTP error leaves the list empty.
    const Case cases[] = {
        {"crlf and blank lines", 200, "a.example:3478\r\n\nb.example:19302", KESTRIN_ERR_SUCCESS,
         {"a.example", "b.example"}, 3478, ""},
        {"first ten lines", 200, twelve, KESTRIN_ERR_SUCCESS,
         {"h1.example", "h2.example", "h3.example", "h4.example", "h5.example", "h6.example", "h7.example",
          "h8.example", "h9.example", "h10.example"}, 3001, ""},
        {"line without port", 200, "a.example:3478\nb.example\nc.example:1\n", KESTRIN_ERR_INVALID_DATA,
         {"a.example"}, 3478, "Problem reading stun server list port"},
        {"port out of range", 200, "a.example:70000\n", KESTRIN_ERR_INVALID_DATA, {}, 0,
         "Problem reading stun server list port"},
        {"line without host", 200, "a.example:3478\n:3478\n", KESTRIN_ERR_INVALID_DATA, {"a.example"}, 3478,
         "Problem reading stun server list host"},
        {"host with a NUL", 200, std::string("a.example:3478\n\0b.example:3478\n", 31), KESTRIN_ERR_INVALID_DATA,
         {"a.example"}, 3478, "Problem reading stun server list host"},
        {"http error", 404, "gone", KESTRIN_ERR_HTTP_NONOK, {}, 0, "failed with HTTP code 404"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::HttpPeer http([&](const testsupport::HttpRequest &) {
            testsupport::HttpReply reply;
            reply.status = c.status;
            reply.body = c.body;
            return reply;
        });
        LogCapture log;
        // Starts with a stale entry: a fetch replaces the list.
        KestrinHolepunchStunServer servers[KESTRIN_STUN_SERVERS_MAX] = {{strdup("stale.example"), 1}};
        size_t count = 1;
        EXPECT_EQ(kestrin_stun_get_servers(&log.log, http.Url("/list").c_str(), servers, &count), c.result)
            << log.All();
        // Count is checked even on failure, which also shows that the stale entry did not survive
        // the fetch.
        ASSERT_EQ(count, c.hosts.size());
        for (size_t i = 0; i < count; i++) EXPECT_EQ(std::string(servers[i].host), c.hosts[i]);
        if (count) {
            EXPECT_EQ(servers[0].port, c.first_port);
        }
        if (*c.line) {
            EXPECT_TRUE(log.Contains(c.line)) << log.All();
        }
        kestrin_stun_servers_clear(servers, &count);
    }

    // Nobody listening: a transfer error.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = testsupport::TestLoopbackSockaddr(0);
    bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr));
    socklen_t len = sizeof(addr);
    getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
    std::string url = "http://" + testsupport::TestLoopbackAddress() + ":" + std::to_string(ntohs(addr.sin_port));
    KestrinHolepunchStunServer servers[KESTRIN_STUN_SERVERS_MAX] = {};
    size_t count = 0;
    EXPECT_EQ(kestrin_stun_get_servers(&log_.log, url.c_str(), servers, &count), KESTRIN_ERR_NETWORK);
    EXPECT_TRUE(log_.Contains("failed with CURL error"));
    // Closed only after the call, so the port stays reserved and unlistened while the fetch runs.
    close(fd);
}

}  // namespace
