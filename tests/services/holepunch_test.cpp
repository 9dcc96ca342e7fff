// ctest: LABELS slow TIMEOUT 300
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/log_capture.h"
#include "platform/adapters.h"
#include "services/holepunch.h"
#include "services/holepunch_checks.h"
#include "services/holepunch_session.h"
#include "services/stun.h"
#include "tests/simconsole/sim_holepunch.h"
#include "tests/support/http_peer.h"
#include "tests/support/loopback.h"
#include "tests/support/stun_responder.h"
#include "tests/support/upnp_router.h"

namespace platform = orvane::platform;

namespace {

using simconsole::SimCheckAnswer;
using simconsole::SimHolepunchConfig;
using simconsole::SimHolepunchPeer;

// Sid the simulated console uses throughout; the response checks below also XOR its two bytes into
// the echoed address.
const uint16_t kConsoleSid = 0x5aa5;
// Upper bound for waiting on the simulated peer's thread. It can still be taking in datagrams
// after the call under test has returned.
const int kPeerWaitMs = 30000;

// Gives the session the UDP socket that the candidate checks start from. It is bound to any
// address on an ephemeral port and set non-blocking. A failed bind is only recorded as a failure,
// so the loop cases can go on.
kestrin_socket_t OfferSocket() {
    kestrin_socket_t sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    EXPECT_EQ(bind(sock, reinterpret_cast<sockaddr *>(&any), sizeof(any)), 0);
    fcntl(sock, F_SETFL, fcntl(sock, F_GETFL, 0) | O_NONBLOCK);
    return sock;
}

KestrinHolepunchCandidate Candidate(KestrinHolepunchCandidateType type, const std::string &addr, uint16_t port) {
    KestrinHolepunchCandidate c{};
    c.type = type;
    snprintf(c.addr, sizeof(c.addr), "%s", addr.c_str());
    snprintf(c.addr_mapped, sizeof(c.addr_mapped), "0.0.0.0");
    c.port = port;
    return c;
}

// A hole-punch session as it stands when the console's OFFER has been read: both sides know each
// other's hashed id and sid.
class HolepunchTest : public ::testing::Test {
protected:
    // The console's hashed id is filled with 0xc0 to 0xd3, so the peer can tell it apart from the
    // client's. local_pair_ holds the LAN candidate first and the public one second.
    // CandidateChecksAgainstTheConsole relies on that order when it picks which one was reported
    // as mapped.
    void SetUp() override {
        session_ = kestrin_holepunch_session_init("token", &log_.log);
        ASSERT_NE(session_, nullptr);
        for (int i = 0; i < 20; i++) session_->peer_hashed_id[i] = static_cast<uint8_t>(0xc0 + i);
        session_->peer_sid = kConsoleSid;
        local_pair_[0] = Candidate(KESTRIN_HOLEPUNCH_CANDIDATE_TYPE_LOCAL, "192.168.1.20", 50000);
        local_pair_[1] = Candidate(KESTRIN_HOLEPUNCH_CANDIDATE_TYPE_STATIC, "203.0.113.5", 50000);
    }
    // Closes whichever of the four session sockets a test left valid and marks each one invalid
    // before fini runs. Tests that hand a socket over or take one out must leave the field invalid
    // themselves.
    void TearDown() override {
        for (kestrin_socket_t *s : {&session_->sock_v4, &session_->sock_v6, &session_->ctrl_sock, &session_->data_sock}) {
            if (KESTRIN_SOCKET_IS_VALID(*s)) close(*s);
            *s = KESTRIN_INVALID_SOCKET;
        }
        kestrin_holepunch_session_fini(session_);
    }

    // The simulated console's own id and sid are the session's peer fields, and its client fields
    // are the session's local ones. This way both sides expect the same ids inside every check
    // datagram. It must run after SetUp, since it copies the ids SetUp wrote.
    SimHolepunchConfig PeerConfig(SimCheckAnswer answer) {
        SimHolepunchConfig config;
        config.address = testsupport::TestLoopbackAddress();
        memcpy(config.hashed_id, session_->peer_hashed_id, 20);
        config.sid = kConsoleSid;
        memcpy(config.client_hashed_id, session_->local_hashed_id, 20);
        config.client_sid = session_->sid;
        config.answer = answer;
        return config;
    }

    // Collects the session's log lines; most assertions look for an exact line, and log_.All() is
    // printed on failure.
    LogCapture log_;
    KestrinHolepunchSession *session_ = nullptr;
    // Our two candidates in the order the checks take them: index 0 is LOCAL and index 1 is
    // STATIC.
    KestrinHolepunchCandidate local_pair_[2];
};

// Each case runs a full check against a fresh simulated console. The console's list puts an
// unreachable STUN candidate on port 9 ahead of the real one, so the whole list has to be walked.
TEST_F(HolepunchTest, CandidateChecksAgainstTheConsole) {
    struct Case {
        const char *name;
        SimCheckAnswer answer;
        KestrinHolepunchCandidateType type;
        KestrinErrorCode expected;
        const char *log_line;
    };
    // Expected results per answer style: Normal and WrongIdFirst succeed, ResponseOnly times out,
    // BadSize gives a network error, BadType gives an unknown error, and Silent gives host
    // unreachable once the resends are used up.
    const Case cases[] = {
        {"public candidate answers", SimCheckAnswer::Normal, KESTRIN_HOLEPUNCH_CANDIDATE_TYPE_STATIC,
         KESTRIN_ERR_SUCCESS, "Selected Candidate"},
        {"LAN candidate answers", SimCheckAnswer::Normal, KESTRIN_HOLEPUNCH_CANDIDATE_TYPE_LOCAL, KESTRIN_ERR_SUCCESS,
         "Sent response to"},
        {"wrong request id first", SimCheckAnswer::WrongIdFirst, KESTRIN_HOLEPUNCH_CANDIDATE_TYPE_STATIC,
         KESTRIN_ERR_SUCCESS, "check_candidates: Request ID expected:"},
        {"response but never a request", SimCheckAnswer::ResponseOnly, KESTRIN_HOLEPUNCH_CANDIDATE_TYPE_STATIC,
         KESTRIN_ERR_TIMEOUT, "Selected Candidate"},
        {"short datagram", SimCheckAnswer::BadSize, KESTRIN_HOLEPUNCH_CANDIDATE_TYPE_STATIC, KESTRIN_ERR_NETWORK,
         "check_candidates: Received response of unexpected size 40 from"},
        {"unknown type", SimCheckAnswer::BadType, KESTRIN_HOLEPUNCH_CANDIDATE_TYPE_STATIC, KESTRIN_ERR_UNKNOWN,
         "check_candidates: Received response of unexpected type 83886080 from"},
        {"no answer at all", SimCheckAnswer::Silent, KESTRIN_HOLEPUNCH_CANDIDATE_TYPE_STUN, KESTRIN_ERR_HOST_UNREACH,
         "check_candidates: Waiting for candidate responses timed out"},
    };
    // Log capture is cleared per case, so a line left by an earlier case cannot satisfy a later
    // one.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        log_.Clear();
        SimHolepunchPeer peer(PeerConfig(c.answer));
        // A new offer socket per case, because every case expects the call to leave sock_v4
        // invalid.
        session_->sock_v4 = OfferSocket();
        // An unreachable candidate first: the console's list is walked as a whole.
        KestrinHolepunchCandidate console[] = {
            Candidate(KESTRIN_HOLEPUNCH_CANDIDATE_TYPE_STUN, testsupport::TestLoopbackAddress(), 9),
            Candidate(c.type, testsupport::TestLoopbackAddress(), peer.port()),
        };
        kestrin_socket_t sock = KESTRIN_INVALID_SOCKET;
        KestrinHolepunchCandidate chosen{};
        // On success the connected socket comes back in sock and the console's candidate in
        // chosen. Each case passes a count of 2 for the two-entry console array.
        KestrinErrorCode err = kestrin_holepunch_check_candidates(session_, local_pair_, console, 2, &sock, &chosen);
        EXPECT_EQ(err, c.expected) << log_.All();
        EXPECT_TRUE(log_.Contains(c.log_line)) << log_.All();
        // Holds on every path, success or failure, so the caller never closes sock_v4 after the
        // checks.
        EXPECT_FALSE(KESTRIN_SOCKET_IS_VALID(session_->sock_v4)) << "the offer socket is handed over or closed";
        // The peer takes in what the client sent last on its own thread, maybe after the checks end.
        if (c.answer == SimCheckAnswer::Silent) {
            // With no answers the client sends the first request plus
            // KESTRIN_HOLEPUNCH_CHECK_RESENDS resends. The wait and the exact count pin that
            // total.
            EXPECT_TRUE(peer.WaitReceived(1 + KESTRIN_HOLEPUNCH_CHECK_RESENDS, 0, kPeerWaitMs));
            EXPECT_EQ(peer.requests_received(), 1 + KESTRIN_HOLEPUNCH_CHECK_RESENDS);
        }
        // A successful check also answered the console's own request, so the peer must see one
        // request and one response.
        if (err == KESTRIN_ERR_SUCCESS) {
            EXPECT_TRUE(peer.WaitReceived(1, 1, kPeerWaitMs)) << "the console's request was answered";
        }
        EXPECT_GE(peer.requests_received(), 1);
        for (const std::string &fault : peer.faults()) ADD_FAILURE() << fault;
        if (c.answer == SimCheckAnswer::WrongIdFirst) {
            EXPECT_TRUE(log_.Contains("check_candidates: Received response with unexpected request ID from"));
            EXPECT_TRUE(log_.Contains("check_candidates: Request ID received:"));
        }
        // Failed cases end here; only a success has a chosen candidate and socket to inspect.
        if (err != KESTRIN_ERR_SUCCESS) continue;
        EXPECT_EQ(std::string(chosen.addr), testsupport::TestLoopbackAddress());
        EXPECT_EQ(chosen.port, peer.port());
        // The chosen candidate reports in its mapped fields which of our candidates matched its
        // type: the LAN one for a LOCAL console candidate, otherwise the public one.
        const KestrinHolepunchCandidate &mine = local_pair_[c.type == KESTRIN_HOLEPUNCH_CANDIDATE_TYPE_LOCAL ? 0 : 1];
        EXPECT_STREQ(chosen.addr_mapped, mine.addr);
        EXPECT_EQ(chosen.port_mapped, mine.port);
        // The chosen socket is connected to the console's candidate.
        sockaddr_in peer_addr{};
        socklen_t len = sizeof(peer_addr);
        // getpeername only succeeds on a connected UDP socket, so this also proves the socket was
        // connected.
        ASSERT_EQ(getpeername(sock, reinterpret_cast<sockaddr *>(&peer_addr), &len), 0);
        EXPECT_EQ(ntohs(peer_addr.sin_port), peer.port());
        close(sock);
    }
}

// The peer sends from four extra source sockets besides its own. The client takes at most three
// unknown sources as derived candidates and logs a skip for the fourth.
TEST_F(HolepunchTest, UnknownSourcesBecomeAtMostThreeDerivedCandidates) {
    SimHolepunchConfig config = PeerConfig(SimCheckAnswer::Normal);
    // Four extra sources: one more than the three the client will take.
    config.extra_sources = 4;
    SimHolepunchPeer peer(config);
    session_->sock_v4 = OfferSocket();
    KestrinHolepunchCandidate console[] = {
        Candidate(KESTRIN_HOLEPUNCH_CANDIDATE_TYPE_STATIC, testsupport::TestLoopbackAddress(), peer.port())};
    kestrin_socket_t sock = KESTRIN_INVALID_SOCKET;
    KestrinHolepunchCandidate chosen{};
    ASSERT_EQ(kestrin_holepunch_check_candidates(session_, local_pair_, console, 1, &sock, &chosen),
              KESTRIN_ERR_SUCCESS)
        << log_.All();
    close(sock);
    // Derived sources are announced in the log as they arrive. After three, the next one is logged
    // as skipped and the peer's counts for it stay at zero.
    EXPECT_TRUE(log_.Contains("check_candidates: Received new candidate at")) << log_.All();
    EXPECT_TRUE(log_.Contains("check_candidates: Received more than 3 extra candidates skipping this one"));
    // Each derived source got our response and our own request; the fourth got nothing.
    EXPECT_EQ(peer.extra_received(), (std::vector<int>{2, 2, 2, 0}));
    // The client's response to our request may still be on its way to the peer's checks.
    EXPECT_TRUE(peer.WaitReceived(1, 1, kPeerWaitMs));
    // Faults are the peer's own protocol complaints, reported one by one.
    for (const std::string &fault : peer.faults()) ADD_FAILURE() << fault;
}

// With random allocation on, the client opens extra probing sockets and sends from each of them as
// well as from the offer socket. It then resets the TTL of whichever one wins.
TEST_F(HolepunchTest, RandomAllocationProbesFromExtraSockets) {
    SimHolepunchPeer peer(PeerConfig(SimCheckAnswer::Normal));
    session_->sock_v4 = OfferSocket();
    // Both fields are set by hand so the probing path runs without creating an offer.
    session_->random_allocation = true;
    session_->nat_probe_sockets = 5;
    KestrinHolepunchCandidate console[] = {
        Candidate(KESTRIN_HOLEPUNCH_CANDIDATE_TYPE_STUN, testsupport::TestLoopbackAddress(), peer.port())};
    kestrin_socket_t sock = KESTRIN_INVALID_SOCKET;
    KestrinHolepunchCandidate chosen{};
    ASSERT_EQ(kestrin_holepunch_check_candidates(session_, local_pair_, console, 1, &sock, &chosen),
              KESTRIN_ERR_SUCCESS)
        << log_.All();
    EXPECT_TRUE(log_.Contains("check_candidates: Opened 5 NAT probing sockets"));
    // Six requests: one from the offer socket plus one from each of the five probing sockets. One
    // response is also expected, for the console's request.
    EXPECT_TRUE(peer.WaitReceived(6, 1, kPeerWaitMs)) << "the offer socket, every probing socket, our request answered";
    int ttl = 0;
    socklen_t len = sizeof(ttl);
    // The test expects a TTL of 64 on the chosen socket, so a probing socket is not left with
    // whatever TTL it used while probing.
    ASSERT_EQ(getsockopt(sock, IPPROTO_IP, IP_TTL, &ttl, &len), 0);
    EXPECT_EQ(ttl, 64) << "a probing socket that is chosen gets a normal TTL back";
    for (const std::string &fault : peer.faults()) ADD_FAILURE() << fault;
    close(sock);
}

// Neither console candidate can be used: one address does not resolve and the other is IPv6 while
// only an IPv4 socket is open. The call must fail with a network error rather than wait out a
// timeout.
TEST_F(HolepunchTest, NoReachableCandidateFailsAtOnce) {
    session_->sock_v4 = OfferSocket();
    // Port 9 is never contacted here; the failure comes before any send.
    KestrinHolepunchCandidate console[] = {Candidate(KESTRIN_HOLEPUNCH_CANDIDATE_TYPE_STATIC, "not-an-address", 9),
                                           Candidate(KESTRIN_HOLEPUNCH_CANDIDATE_TYPE_LOCAL, "::1", 9)};
    kestrin_socket_t sock = KESTRIN_INVALID_SOCKET;
    KestrinHolepunchCandidate chosen{};
    // Even this early failure leaves sock_v4 invalid, which the assertion after the log check
    // confirms.
    EXPECT_EQ(kestrin_holepunch_check_candidates(session_, local_pair_, console, 2, &sock, &chosen),
              KESTRIN_ERR_NETWORK);
    EXPECT_TRUE(log_.Contains("check_candidates: getaddrinfo failed for not-an-address:9")) << log_.All();
    EXPECT_FALSE(KESTRIN_SOCKET_IS_VALID(session_->sock_v4));
}

// The answering phase on the chosen, connected socket, with the console's datagrams made here.
TEST_F(HolepunchTest, AnsweringPhaseOnTheChosenSocket) {
    // In each case the datagrams are queued on the connected socket before the call, so the whole
    // conversation is already waiting when the answering phase starts.
    struct Case {
        const char *name;
        std::vector<std::vector<uint8_t>> datagrams;
        bool stop;    // the engine's stop: the stop pipe
        bool cancel;  // the library's stop: the cancel flag alone
        KestrinErrorCode expected;
        int responses;
    };
    // Builds a check datagram. Its first byte is the type: 6 is a request and 7 a response in
    // these cases. Bytes 75 to 79 hold 0x10 to 0x14, and the replies must copy this request id
    // back. The size > 80 guard keeps the short 20-byte datagram free of writes past its end.
    auto check = [](uint8_t type_byte, size_t size = KESTRIN_HOLEPUNCH_CHECK_SIZE) {
        std::vector<uint8_t> d(size, 0);
        d[0] = type_byte;
        // Only written when the datagram is longer than 80 bytes, so index 79 is always inside the
        // buffer.
        for (int i = 0; i < 5 && size > 80; i++) d[75 + i] = static_cast<uint8_t>(0x10 + i);
        return d;
    };
    // Expected outcomes. Silence or a lone response ends in a timeout, and each request gets one
    // response. A short datagram stops with a network error. An unknown type stops with an unknown
    // error after the request before it was answered. A stop or a cancel set before the call means
    // nothing is answered, even with a request already queued.
    const Case cases[] = {
        {"silence", {}, false, false, KESTRIN_ERR_TIMEOUT, 0},
        {"two requests", {check(6), check(6)}, false, false, KESTRIN_ERR_SUCCESS, 2},
        {"a late response is ignored", {check(7)}, false, false, KESTRIN_ERR_TIMEOUT, 0},
        {"short datagram", {check(6, 20)}, false, false, KESTRIN_ERR_NETWORK, 0},
        {"unknown type", {check(6), check(9)}, false, false, KESTRIN_ERR_UNKNOWN, 1},
        {"stopped", {}, true, false, KESTRIN_ERR_CANCELED, 0},
        {"cancelled", {check(6)}, false, true, KESTRIN_ERR_CANCELED, 0},
    };
    // Each case gets a fresh pair of loopback sockets, so no datagram from an earlier case is left
    // in a queue.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Port 0, so each bind takes an ephemeral port, read back with getsockname.
        sockaddr_in addr = testsupport::TestLoopbackSockaddr(0);
        int console = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        int mine = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_EQ(bind(console, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
        ASSERT_EQ(bind(mine, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
        sockaddr_in console_addr{}, mine_addr{};
        socklen_t len = sizeof(console_addr);
        getsockname(console, reinterpret_cast<sockaddr *>(&console_addr), &len);
        len = sizeof(mine_addr);
        getsockname(mine, reinterpret_cast<sockaddr *>(&mine_addr), &len);
        // The socket under test is connected to the console, which is what the checks phase hands
        // to the answering phase.
        ASSERT_EQ(connect(mine, reinterpret_cast<sockaddr *>(&console_addr), sizeof(console_addr)), 0);
        // Sent before the call and never waited on. On loopback they are already queued when the
        // answering phase reads.
        for (const auto &d : c.datagrams)
            sendto(console, d.data(), d.size(), 0, reinterpret_cast<sockaddr *>(&mine_addr), sizeof(mine_addr));
        // Both triggers are set before the call, so a cancel can only show up as an immediate
        // CANCELED with nothing answered.
        if (c.stop) kestrin_stop_pipe_stop(&session_->stop_pipe);
        if (c.cancel) kestrin_holepunch_session_cancel(session_, false);
        KestrinHolepunchCandidate candidate =
            Candidate(KESTRIN_HOLEPUNCH_CANDIDATE_TYPE_STATIC, testsupport::TestLoopbackAddress(),
                      ntohs(console_addr.sin_port));
        // candidate is the console's address and port; the session's sids are used to XOR the
        // reply fields.
        EXPECT_EQ(kestrin_holepunch_check_candidates_answer_requests(session_, mine, &candidate), c.expected)
            << log_.All();
        // Undo the stop and take the cancel, so that the next case starts from a session that is
        // neither stopped nor cancelled.
        if (c.stop) kestrin_stop_pipe_reset(&session_->stop_pipe);
        if (c.cancel) kestrin_holepunch_session_take_cancel(session_);
        int responses = 0;
        uint8_t buf[128];
        ssize_t n;
        // Drain every reply without blocking. Each must be a full-size type 7 response that
        // carries the request's id.
        while ((n = recv(console, buf, sizeof(buf), MSG_DONTWAIT)) > 0) {
            responses++;
            ASSERT_EQ(n, KESTRIN_HOLEPUNCH_CHECK_SIZE);
            EXPECT_EQ(buf[0], 7);
            EXPECT_EQ(buf[79], 0x14) << "request id copied";
            const uint8_t *a = reinterpret_cast<const uint8_t *>(&console_addr.sin_addr);
            // The XOR key bytes are our sid high and low, then the console's sid high and low. For
            // example, with kConsoleSid 0x5aa5, an address whose last byte is 1 must arrive as 1 ^
            // 0xa5 = 0xa4 in buf[83].
            uint8_t sids[4] = {static_cast<uint8_t>(session_->sid >> 8), static_cast<uint8_t>(session_->sid),
                               static_cast<uint8_t>(kConsoleSid >> 8), static_cast<uint8_t>(kConsoleSid)};
            for (int i = 0; i < 4; i++) EXPECT_EQ(buf[80 + i] ^ sids[i], a[i]);
            // The port in bytes 84 and 85 is big-endian and XORed with our sid alone.
            EXPECT_EQ(((buf[84] << 8 | buf[85]) ^ session_->sid), ntohs(console_addr.sin_port));
        }
        EXPECT_EQ(responses, c.responses);
        close(console);
        close(mine);
    }
}

// A console that never stops asking keeps the answering phase going only up to its bound.
TEST_F(HolepunchTest, AnsweringPhaseEndsWhileTheConsoleKeepsAsking) {
    // The same connected loopback pair as above, but the requests keep coming from a thread for as
    // long as the call runs.
    sockaddr_in addr = testsupport::TestLoopbackSockaddr(0);
    int console = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int mine = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(bind(console, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(bind(mine, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
    sockaddr_in console_addr{}, mine_addr{};
    socklen_t len = sizeof(console_addr);
    getsockname(console, reinterpret_cast<sockaddr *>(&console_addr), &len);
    len = sizeof(mine_addr);
    getsockname(mine, reinterpret_cast<sockaddr *>(&mine_addr), &len);
    ASSERT_EQ(connect(mine, reinterpret_cast<sockaddr *>(&console_addr), sizeof(console_addr)), 0);
    std::atomic<bool> done{false};
    // Sends a request every 200 ms until the call under test has returned. Without a bound, the
    // answering phase would never see silence.
    std::thread asker([&] {
        std::vector<uint8_t> request(KESTRIN_HOLEPUNCH_CHECK_SIZE, 0);
        request[0] = 6;
        while (!done) {
            sendto(console, request.data(), request.size(), 0, reinterpret_cast<sockaddr *>(&mine_addr),
                   sizeof(mine_addr));
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    });
    KestrinHolepunchCandidate candidate = Candidate(KESTRIN_HOLEPUNCH_CANDIDATE_TYPE_STATIC,
                                                    testsupport::TestLoopbackAddress(), ntohs(console_addr.sin_port));
    // The console still asking is not an error: the phase ends with success once its bound is
    // reached.
    EXPECT_EQ(kestrin_holepunch_check_candidates_answer_requests(session_, mine, &candidate), KESTRIN_ERR_SUCCESS);
    done = true;
    asker.join();
    // The test expects the 10000 ms bound to be named in the log line.
    EXPECT_TRUE(log_.Contains("still sends requests after 10000 ms, no longer answering")) << log_.All();
    close(console);
    close(mine);
}

// Offers made through a STUN server on loopback and a fixed adapter list; the built-in STUN list
// points at a refusing server so that nothing reaches the internet.
class HolepunchOfferTest : public HolepunchTest {
protected:
    void SetUp() override {
        HolepunchTest::SetUp();
        for (auto &server : builtin_)
            server = {const_cast<char *>(testsupport::TestLoopbackAddress().c_str()), refuser_.own_port()};
        kestrin_stun_builtin_servers_set(builtin_);
        // The lister returns true with the list filled in; the same lister serves every call
        // during the test.
        platform::SetAdapterLister([](std::vector<platform::AdapterAddress> &out) {
            out = {{"lo", platform::AdapterKind::Other, "127.0.0.1", "255.0.0.0"},
                   {"eth0", platform::AdapterKind::Ethernet, "192.168.1.20", "255.255.255.0"},
                   {"eth1", platform::AdapterKind::Ethernet, "0.0.0.0", "0.0.0.0"},
                   {"wlan0", platform::AdapterKind::Wireless, "10.0.0.7", "255.0.0.0"},
                   {"eth2", platform::AdapterKind::Ethernet, "192.168.9.9", "255.255.255.0"}};
            return true;
        });
    }
    // Both global hooks are reset before the session is torn down, so later tests see the platform
    // defaults.
    void TearDown() override {
        platform::SetAdapterLister({});
        kestrin_stun_builtin_servers_set(nullptr);
        HolepunchTest::TearDown();
    }
    // Replaces the session's STUN list with the one loopback responder. The address is strdup'd so
    // the entry holds its own heap copy.
    void UseStun(const testsupport::StunResponder &stun) {
        kestrin_stun_servers_clear(session_->stun_servers, &session_->stun_servers_count);
        session_->stun_servers[0] = {strdup(testsupport::TestLoopbackAddress().c_str()), stun.own_port()};
        session_->stun_servers_count = 1;
    }
    // Renders each offered candidate as "TYPE addr:port mapped:port", so a whole offer can be
    // compared as one vector.
    std::vector<std::string> OfferCandidates() {
        std::vector<std::string> out;
        const KestrinHolepunchConnRequest *r = session_->pending_offer->conn_request;
        for (uint64_t i = 0; i < r->num_candidates; i++) {
            const KestrinHolepunchCandidate &c = r->candidates[i];
            out.push_back(std::string(kestrin_session_message_candidate_type_name(c.type)) + " " + c.addr + ":" +
                          std::to_string(c.port) + " " + c.addr_mapped + ":" + std::to_string(c.port_mapped));
        }
        return out;
    }
    // The local port of the offer socket. This is the port a NAT that keeps ports shows in the
    // STATIC and LOCAL candidates.
    uint16_t OfferPort() {
        sockaddr_in addr{};
        socklen_t len = sizeof(addr);
        getsockname(session_->sock_v4, reinterpret_cast<sockaddr *>(&addr), &len);
        return ntohs(addr.sin_port);
    }

    // A responder that refuses, constructed before SetUp points the builtin list at its port.
    testsupport::StunResponder refuser_{"0.0.0.0", 0, true};
    // One entry per builtin slot; SetUp fills every one.
    KestrinHolepunchStunServer builtin_[KESTRIN_STUN_BUILTIN_COUNT] = {};
};

// One session makes five offers in a row against a STUN responder that reports 203.0.113.9. The
// NAT settings change per case, so the list of STUN candidates changes. From the second case on,
// an earlier unsent offer is overwritten.
TEST_F(HolepunchOfferTest, OfferCandidatesFollowTheNat) {
    struct Case {
        const char *name;
        int32_t increment;
        bool random;
        bool force;
        int32_t guesses;
        uint16_t stun_port;  // 0: the NAT keeps the local port
        std::vector<std::string> stun_ports;
    };
    // The port kept by the NAT gives no STUN candidates. A rewritten port gives the STUN port
    // itself. A fixed increment of 2 from 65534 gives the eight predicted ports, matching
    // PredictedAndGuessedPorts. Random allocation gives the first three guesses around 40000.
    // Forced random allocation with two guesses gives 40000 and 40001.
    const Case cases[] = {
        {"port kept", 0, false, false, 75, 0, {}},
        {"port rewritten", 0, false, false, 75, 40000, {"40000"}},
        {"fixed increment", 2, false, false, 75, 65534,
         {"1025", "1027", "1029", "1031", "1033", "1035", "1037", "1039"}},
        {"random allocation", 3, true, false, 3, 40000, {"40000", "40001", "39999"}},
        {"port rewritten, forced guesses", 0, false, true, 2, 40000, {"40000", "40001"}},
    };
    // The STUN responder is rebuilt per case, because the reported port is part of the case.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        log_.Clear();
        testsupport::StunResponder stun("203.0.113.9", c.stun_port);
        UseStun(stun);
        session_->allocation_increment = c.increment;
        session_->random_allocation = c.random;
        session_->force_random_allocation = c.force;
        session_->guesses = c.guesses;
        // The request id the offer should take. The call must then advance next_request_id by
        // exactly one.
        uint64_t req_id = session_->next_request_id;
        // True on every case after the first, since the previous case's offer is still pending. It
        // selects the overwrite log and the UPnP data port instead of the control port.
        bool second = session_->pending_offer != nullptr;
        ASSERT_EQ(kestrin_holepunch_session_create_offer(session_), KESTRIN_ERR_SUCCESS) << log_.All();
        // The port of the socket this offer opened, read after the call.
        std::string p = std::to_string(OfferPort());
        std::vector<std::string> expected;
        // The STUN candidates come first, in prediction or guess order, then STATIC and LOCAL with
        // the offer socket's own port.
        for (const std::string &port : c.stun_ports) expected.push_back("STUN 203.0.113.9:" + port + " 0.0.0.0:0");
        expected.push_back("STATIC 203.0.113.9:" + p + " 0.0.0.0:0");
        expected.push_back("LOCAL 10.0.0.7:" + p + " 0.0.0.0:0");
        EXPECT_EQ(OfferCandidates(), expected);
        EXPECT_EQ(session_->pending_offer->action, KESTRIN_HOLEPUNCH_MESSAGE_ACTION_OFFER);
        EXPECT_EQ(session_->pending_offer->req_id, req_id);
        EXPECT_EQ(session_->next_request_id, req_id + 1);
        EXPECT_EQ(session_->pending_offer->conn_request->sid, session_->sid);
        // The tests expect NAT type 2 in each of these cases.
        EXPECT_EQ(session_->pending_offer->conn_request->nat_type, 2);
        EXPECT_STREQ(session_->local_candidates[0].addr, "10.0.0.7");
        EXPECT_STREQ(session_->local_candidates[1].addr, "203.0.113.9");
        EXPECT_STREQ(session_->client_addr, "10.0.0.7");
        EXPECT_FALSE(KESTRIN_SOCKET_IS_VALID(session_->sock_v6)) << "the console takes no IPv6";
        EXPECT_EQ(fcntl(session_->sock_v4, F_GETFL, 0) & O_NONBLOCK, O_NONBLOCK);
        // Forcing turns random allocation on and sets the increment to 1, and this is logged as a
        // port-rewriting NAT.
        if (c.force) {
            EXPECT_TRUE(session_->random_allocation);
            EXPECT_EQ(session_->allocation_increment, 1);
            EXPECT_TRUE(log_.Contains("Port rewriting NAT detected")) << log_.All();
        }
        // The first offer records its port as the UPnP control port and later ones as the data
        // port.
        if (second) {
            EXPECT_TRUE(log_.Contains("Overwriting previously unsent offer message."));
            EXPECT_EQ(std::to_string(session_->upnp_data_port), p);
        } else {
            EXPECT_EQ(std::to_string(session_->upnp_ctrl_port), p);
        }
    }
}

// No UseStun, so the only STUN servers are the builtins pointing at the refusing responder.
TEST_F(HolepunchOfferTest, StunFailureFailsTheOffer) {
    session_->allocation_increment = 0;
    // A STUN failure fails the whole offer. Both sockets, the pending offer and the local
    // candidates are left unset, as the checks below show.
    EXPECT_EQ(kestrin_holepunch_session_create_offer(session_), KESTRIN_ERR_UNKNOWN);
    EXPECT_TRUE(log_.Contains("holepunch_session_create_offer: Could not get remote address from STUN")) << log_.All();
    EXPECT_TRUE(log_.Contains("holepunch_session_create_offer: Could not get remote address"));
    EXPECT_FALSE(KESTRIN_SOCKET_IS_VALID(session_->sock_v4));
    EXPECT_FALSE(KESTRIN_SOCKET_IS_VALID(session_->sock_v6));
    EXPECT_EQ(session_->pending_offer, nullptr);
    EXPECT_EQ(session_->local_candidates, nullptr);
}

// Only the loopback adapter is listed, so there is no address to choose.
TEST_F(HolepunchOfferTest, NoUsableAdapterLeavesTheLocalAddressEmpty) {
    platform::SetAdapterLister([](std::vector<platform::AdapterAddress> &out) {
        out = {{"lo", platform::AdapterKind::Other, "127.0.0.1", "255.0.0.0"}};
        return true;
    });
    // The address starts empty and must stay empty, with a log line instead of an error code.
    KestrinHolepunchCandidate c = Candidate(KESTRIN_HOLEPUNCH_CANDIDATE_TYPE_LOCAL, "", 1);
    kestrin_holepunch_find_local_address(session_, &c);
    EXPECT_STREQ(c.addr, "");
    EXPECT_TRUE(log_.Contains("Couldn't find a valid local address!"));
}

// An Internet Gateway Device on loopback with its WANIPConnection service, found through a local
// SSDP daemon socket: maps every port it is asked for and reports 1.2.3.4 as its external address.
struct UpnpGateway {
    // Guards actions: Handle appends to it while tests read it through Count.
    std::mutex mutex;
    std::vector<std::string> actions;
    // Declared before ssdp, so it is constructed first and its Url can go into the SSDP reply.
    testsupport::HttpPeer http{[this](const testsupport::HttpRequest &req) { return Handle(req); }};
    // Answers discovery with the description URL on the HTTP peer and a fixed device UUID.
    testsupport::SsdpDaemon ssdp{http.Url("/desc.xml"), "uuid:test-igd"};

    // A GET returns the device description: a gateway device with a WAN device whose connection
    // device offers WANIPConnection at /ctl/ip. Any other method is taken as a SOAP call and
    // recorded by action name.
    testsupport::HttpReply Handle(const testsupport::HttpRequest &req) {
        testsupport::HttpReply reply;
        reply.content_type = "text/xml; charset=\"utf-8\"";
        if (req.method == "GET") {
            reply.body =
                "<?xml version=\"1.0\"?>\n<root xmlns=\"urn:schemas-upnp-org:device-1-0\"><specVersion><major>1</major>"
                "<minor>0</minor></specVersion><device><deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1"
                "</deviceType><UDN>uuid:test-igd</UDN><deviceList><device><deviceType>urn:schemas-upnp-org:device:"
                "WANDevice:1</deviceType><UDN>uuid:test-wan</UDN><serviceList><service><serviceType>urn:schemas-upnp-org:"
                "service:WANCommonInterfaceConfig:1</serviceType><serviceId>urn:upnp-org:serviceId:WANCommonIFC1"
                "</serviceId><controlURL>/ctl/cif</controlURL><eventSubURL>/evt/cif</eventSubURL><SCPDURL>/cif.xml"
                "</SCPDURL></service></serviceList><deviceList><device><deviceType>urn:schemas-upnp-org:"
                "device:WANConnectionDevice:1</deviceType><UDN>uuid:test-conn</UDN><serviceList><service><serviceType>"
                "urn:schemas-upnp-org:service:WANIPConnection:1</serviceType><serviceId>urn:upnp-org:serviceId:"
                "WANIPConn1</serviceId><controlURL>/ctl/ip</controlURL><eventSubURL>/evt/ip</eventSubURL><SCPDURL>"
                "/ip.xml</SCPDURL></service></serviceList></device></deviceList></device></deviceList></device></root>";
            return reply;
        }
        // Headers are looked up in lower case. A missing SOAPAction header gives an empty action.
        std::string soap = req.headers.count("soapaction") ? req.headers.at("soapaction") : "";
        // Takes the text after '#', for example "...WANIPConnection:1#AddPortMapping" followed by
        // a quote gives AddPortMapping once the quote is dropped. Without a '#', find returns
        // npos, npos + 1 wraps to 0, and the whole header is kept.
        std::string action = soap.substr(soap.find('#') + 1);
        if (!action.empty() && action.back() == '"') action.pop_back();
        {
            std::lock_guard<std::mutex> lock(mutex);
            actions.push_back(action);
        }
        std::string inner;
        // Only the status and external-address queries carry fields. Every other action, such as
        // AddPortMapping, gets an empty response element, which the client takes as success.
        if (action == "GetStatusInfo")
            inner = "<NewConnectionStatus>Connected</NewConnectionStatus><NewLastConnectionError>ERROR_NONE"
                    "</NewLastConnectionError><NewUptime>1000</NewUptime>";
        else if (action == "GetExternalIPAddress")
            inner = "<NewExternalIPAddress>1.2.3.4</NewExternalIPAddress>";
        reply.body = "<?xml version=\"1.0\"?>\r\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
                     "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:" +
                     action + "Response xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\">" + inner + "</u:" +
                     action + "Response></s:Body></s:Envelope>";
        return reply;
    }

    // Counts how many times the named SOAP action was received.
    int Count(const std::string &action) {
        std::lock_guard<std::mutex> lock(mutex);
        return static_cast<int>(std::count(actions.begin(), actions.end(), action));
    }
};

TEST_F(HolepunchOfferTest, GatewayMappingMakesTheOfferWithoutStun) {
    UpnpGateway gateway;
    // Discovery goes to the local SSDP daemon's socket path instead of multicast.
    kestrin_holepunch_upnp_set_discovery_socket(&session_->upnp, gateway.ssdp.path());
    ASSERT_EQ(kestrin_holepunch_upnp_discover(&session_->upnp), KESTRIN_ERR_SUCCESS);
    ASSERT_EQ(session_->upnp.state, KESTRIN_UPNP_STATE_GATEWAY_FOUND) << log_.All();
    // Only the builtin refusing STUN servers are configured, so success here shows the gateway
    // path was taken.
    ASSERT_EQ(kestrin_holepunch_session_create_offer(session_), KESTRIN_ERR_SUCCESS) << log_.All();
    std::string p = std::to_string(OfferPort());
    EXPECT_EQ(OfferCandidates(), (std::vector<std::string>{"STATIC 1.2.3.4:" + p + " 0.0.0.0:0",
                                                           "LOCAL " + std::string(session_->upnp.lan_addr) + ":" + p +
                                                               " 0.0.0.0:0"}));
    EXPECT_TRUE(log_.Contains("holepunch_session_create_offer: Added local UPNP port mapping to port " + p));
    EXPECT_EQ(gateway.Count("AddPortMapping"), 1);
    EXPECT_STREQ(session_->client_addr, session_->upnp.lan_addr);
    // No log line may mention STUN at all.
    EXPECT_FALSE(log_.Contains("STUN")) << "no STUN with a mapped port";
    ASSERT_TRUE(KESTRIN_SOCKET_IS_VALID(session_->sock_v6)) << "IPv6 takes part in the check";
    EXPECT_EQ(fcntl(session_->sock_v6, F_GETFL, 0) & O_NONBLOCK, O_NONBLOCK);
    // The session's fini removes the mapping while the gateway is still up.
    kestrin_holepunch_session_fini(session_);
    session_ = kestrin_holepunch_session_init("token", &log_.log);
    EXPECT_EQ(gateway.Count("DeletePortMapping"), 1);
}

// The console's side of the session messages, answering what this side posts the way the
// console does: an acknowledgement for the OFFER, its own ACCEPT for ours.
struct ConsoleMessages {
    // A queued message as this link hands it out. Its address is the handle passed back into
    // notification_json and remove_notification.
    struct Node {
        uint32_t type;
        json_object *json;
    };
    std::deque<Node> queue;
    std::vector<std::string> sent;
    bool accept = true;
    KestrinSessionMessageLink link{};

    // Fills every callback of the link, with this object as the user pointer.
    explicit ConsoleMessages(KestrinLog *log) {
        link.log = log;
        link.user = this;
        // Returns the first queued node that matches the mask and leaves it queued. The timeout is
        // ignored, so the call answers TIMEOUT at once when nothing matches.
        link.wait_for_notification = [](void *user, uint32_t mask, uint64_t,
                                                          KestrinHolepunchNotification **out) {
            for (Node &node : static_cast<ConsoleMessages *>(user)->queue) {
                if (node.type & mask) {
                    *out = reinterpret_cast<KestrinHolepunchNotification *>(&node);
                    return KESTRIN_ERR_SUCCESS;
                }
            }
            return KESTRIN_ERR_TIMEOUT;
        };
        // Hands back the node's JSON without transferring ownership; the queue still owns it.
        link.notification_json = [](void *, KestrinHolepunchNotification *n) {
            return reinterpret_cast<Node *>(n)->json;
        };
        // Frees the node's JSON and drops it from the queue. An unknown handle is ignored.
        link.remove_notification = [](void *user, KestrinHolepunchNotification *n) {
            auto &queue = static_cast<ConsoleMessages *>(user)->queue;
            for (auto it = queue.begin(); it != queue.end(); ++it) {
                if (&*it == reinterpret_cast<Node *>(n)) {
                    json_object_put(it->json);
                    queue.erase(it);
                    return;
                }
            }
        };
        // The link never reports a cancel, and the queue needs no lock because only the calling
        // thread touches it.
        link.take_cancel = [](void *) { return false; };
        link.lock_queue = [](void *) {};
        link.unlock_queue = [](void *) {};
        // Records each sent message as "ACTION reqId", plus the candidate when there is exactly
        // one. It then answers as the console would: a RESULT with the same reqId for an OFFER,
        // and, when accept is set, the console's ACCEPT with reqId 9 for an ACCEPT.
        link.send_message = [](void *user, const KestrinHolepunchMessage *m, bool) {
            auto *self = static_cast<ConsoleMessages *>(user);
            std::string text =
                std::string(kestrin_session_message_action_name(m->action)) + " " + std::to_string(m->req_id);
            // Only the ACCEPT in these tests carries a single candidate. Offers list several and
            // are recorded without them.
            if (m->conn_request && m->conn_request->num_candidates == 1) {
                const KestrinHolepunchCandidate &c = m->conn_request->candidates[0];
                text += std::string(" ") + c.addr + ":" + std::to_string(c.port) + " " + c.addr_mapped + ":" +
                        std::to_string(c.port_mapped);
            }
            self->sent.push_back(text);
            // The RESULT echoes the OFFER's own reqId, so it matches the pending request.
            if (m->action == KESTRIN_HOLEPUNCH_MESSAGE_ACTION_OFFER)
                self->Push(R"({"action":"RESULT","reqId":)" + std::to_string(m->req_id) +
                           R"(,"error":0,"connRequest":{}})");
            // With accept cleared, the ACCEPT goes unanswered, so the client's wait for the
            // console's ACCEPT times out.
            if (m->action == KESTRIN_HOLEPUNCH_MESSAGE_ACTION_ACCEPT && self->accept)
                self->Push(R"({"action":"ACCEPT","reqId":9,"error":0,"connRequest":{}})");
            return KESTRIN_ERR_SUCCESS;
        };
    }
    // Releases the JSON of any messages that were never consumed.
    ~ConsoleMessages() {
        for (Node &node : queue) json_object_put(node.json);
    }

    // Wraps the body as a session-message-created notification whose payload is the text "ver=1.0,
    // type=text, body=..." The payload goes through json_object_to_json_string, so the body ends
    // up escaped as a JSON string.
    void Push(const std::string &body) {
        json_object *payload = json_object_new_string(("ver=1.0, type=text, body=" + body).c_str());
        // The payload is spliced in as its own JSON text, so quotes in the body stay escaped.
        std::string text =
            R"({"dataType":"psn:sessionManager:sys:rps:sessionMessage:created","body":{"data":{"sessionMessage":{"payload":)" +
            std::string(json_object_to_json_string(payload)) + "}}}}";
        json_object_put(payload);
        queue.push_back({KESTRIN_HOLEPUNCH_NOTIFICATION_SESSION_MESSAGE, json_tokener_parse(text.c_str())});
    }

    // Queues the console's OFFER with reqId 4, carrying one STATIC candidate and the hashed id in
    // base64.
    void PushOffer(const uint8_t *hashed_id, uint16_t sid, const std::string &addr, uint16_t port) {
        unsigned char b64[64];
        // 20 bytes encode to 28 base64 characters plus a terminating NUL, well within the 64-byte
        // buffer.
        EVP_EncodeBlock(b64, hashed_id, 20);
        Push(R"({"action":"OFFER","reqId":4,"error":0,"connRequest":{"sid":)" + std::to_string(sid) +
             R"(,"peerSid":0,"skey":"AAAAAAAAAAAAAAAAAAAAAA==","natType":2,"candidate":[{"type":"STATIC","addr":")" +
             addr + R"(","mappedAddr":"0.0.0.0","port":)" + std::to_string(port) +
             R"(,"mappedPort":0}],"defaultRouteMacAddr":"","localPeerAddr":{},"localHashedId":")" +
             reinterpret_cast<char *>(b64) + R"("}})");
    }
};

// The session's own link waits on its notification queue, which the websocket thread fills.
TEST_F(HolepunchTest, SessionLinkWaitsOnTheNotificationQueue) {
    // The session's real link, driven directly. push plays the websocket thread.
    KestrinSessionMessageLink link{};
    kestrin_holepunch_session_message_link(session_, &link);
    // Appends a calloc'd node to the session's list under notif_mutex and broadcasts notif_cond,
    // so a waiter blocked on the condition wakes up.
    auto push = [&](uint32_t type) {
        auto *node = static_cast<KestrinHolepunchNotification *>(calloc(1, sizeof(KestrinHolepunchNotification)));
        node->type = type;
        node->json = json_object_new_object();
        kestrin_mutex_lock(&session_->notif_mutex);
        if (session_->notif_queue_tail)
            session_->notif_queue_tail->next = node;
        else
            session_->notif_queue_head = node;
        session_->notif_queue_tail = node;
        kestrin_cond_broadcast(&session_->notif_cond);
        kestrin_mutex_unlock(&session_->notif_mutex);
        return node;
    };
    // An empty queue: the 50 ms wait must end in a timeout.
    KestrinHolepunchNotification *out = nullptr;
    EXPECT_EQ(link.wait_for_notification(link.user, KESTRIN_HOLEPUNCH_NOTIFICATION_SESSION_MESSAGE,
                                                           50, &out),
              KESTRIN_ERR_TIMEOUT);
    // A type 1 notification is queued first. The session-message wait is then satisfied only by
    // the later push, and the final checks show the type 1 node is still queued.
    push(1);
    // Pushes after 50 ms, so the 10 s wait has to block and be woken by the broadcast.
    std::thread later([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        push(KESTRIN_HOLEPUNCH_NOTIFICATION_SESSION_MESSAGE);
    });
    ASSERT_EQ(link.wait_for_notification(link.user, KESTRIN_HOLEPUNCH_NOTIFICATION_SESSION_MESSAGE,
                                                           10000, &out),
              KESTRIN_ERR_SUCCESS);
    later.join();
    EXPECT_EQ(out->type, KESTRIN_HOLEPUNCH_NOTIFICATION_SESSION_MESSAGE);
    EXPECT_EQ(link.notification_json(link.user, out), out->json);
    link.remove_notification(link.user, out);
    // Removing the matched node leaves exactly one node, so head and tail coincide.
    EXPECT_EQ(session_->notif_queue_head, session_->notif_queue_tail) << "only the other notification is left";
    EXPECT_EQ(session_->notif_queue_head->type, 1u);

    // The wait takes the cancel: it ends this wait and no later one.
    session_->cancel = true;
    // A set cancel ends the wait at once as CANCELED and is cleared by it, so the next wait is
    // unaffected. take_cancel likewise returns the flag and clears it.
    EXPECT_EQ(link.wait_for_notification(link.user, KESTRIN_HOLEPUNCH_NOTIFICATION_SESSION_MESSAGE,
                                                           10000, &out),
              KESTRIN_ERR_CANCELED);
    EXPECT_FALSE(session_->cancel);
    session_->cancel = true;
    EXPECT_TRUE(link.take_cancel(link.user));
    EXPECT_FALSE(session_->cancel);
}

// A complete control-port punch. The console's OFFER is queued first, our offer is created, the
// link trades OFFER, ACCEPT and RESULT messages, and the candidate check runs against the
// simulated console.
TEST_F(HolepunchOfferTest, PunchesTheControlHole) {
    testsupport::StunResponder stun("203.0.113.9", 0);
    UseStun(stun);
    session_->allocation_increment = 0;
    SimHolepunchConfig config = PeerConfig(SimCheckAnswer::Normal);
    uint8_t console_id[20];
    memcpy(console_id, session_->peer_hashed_id, 20);
    // The console's id and sid are cleared here and must be filled back in from its OFFER.
    memset(session_->peer_hashed_id, 0, 20);  // learnt from the console's OFFER
    session_->peer_sid = 0;
    SimHolepunchPeer peer(config);
    ConsoleMessages console(&log_.log);
    console.PushOffer(console_id, kConsoleSid, testsupport::TestLoopbackAddress(), peer.port());

    ASSERT_EQ(kestrin_holepunch_session_create_offer(session_), KESTRIN_ERR_SUCCESS) << log_.All();
    std::string p = std::to_string(OfferPort());
    // The control punch refuses to run until customData1 has been received, as
    // PunchFailuresCloseTheOffer shows.
    session_->state |= KESTRIN_HOLEPUNCH_STATE_CUSTOMDATA1_RECEIVED;
    ASSERT_EQ(kestrin_holepunch_session_punch_holes_link(session_, KESTRIN_HOLEPUNCH_PORT_TYPE_CTRL, &console.link),
              KESTRIN_ERR_SUCCESS)
        << log_.All();

    std::string console_addr = testsupport::TestLoopbackAddress() + ":" + std::to_string(peer.port());
    // Message order: RESULT 4 for the console's OFFER, then our OFFER, then our ACCEPT carrying
    // the console's candidate mapped to our STUN address with the kept local port, and RESULT 9
    // for the console's ACCEPT.
    EXPECT_EQ(console.sent, (std::vector<std::string>{"RESULT 4", "OFFER 2",
                                                      "ACCEPT 3 " + console_addr + " 203.0.113.9:" + p, "RESULT 9"}));
    EXPECT_TRUE(console.queue.empty()) << "the console's messages are consumed";
    EXPECT_TRUE(peer.WaitReceived(1, 1, kPeerWaitMs)) << "the console's request was answered";
    for (const std::string &fault : peer.faults()) ADD_FAILURE() << fault;
    EXPECT_EQ(session_->peer_sid, kConsoleSid);
    EXPECT_EQ(memcmp(session_->peer_hashed_id, console_id, 20), 0);
    // Both state bits are required; other bits may also be set.
    uint32_t want = KESTRIN_HOLEPUNCH_STATE_CTRL_OFFER_RECEIVED | KESTRIN_HOLEPUNCH_STATE_CTRL_ESTABLISHED;
    EXPECT_EQ(session_->state & want, want);
    EXPECT_TRUE(KESTRIN_SOCKET_IS_VALID(session_->ctrl_sock));
    EXPECT_EQ(session_->console_ctrl_port, peer.port());
    EXPECT_EQ(std::string(session_->console_addr), testsupport::TestLoopbackAddress());
    EXPECT_FALSE(KESTRIN_SOCKET_IS_VALID(session_->sock_v4));
    EXPECT_EQ(session_->pending_offer, nullptr);
    EXPECT_EQ(session_->local_candidates, nullptr);
    EXPECT_TRUE(log_.Contains("kestrin_holepunch_session_punch_holes: Control connection established."));
}

// Every failure of a punch must still close the offer socket, leave no control socket and no
// pending offer, and clear the cancel flag.
TEST_F(HolepunchOfferTest, PunchFailuresCloseTheOffer) {
    struct Case {
        const char *name;
        uint32_t state;
        KestrinHolepunchPortType type;
        bool offer_queued;
        bool console_accepts;
        bool cancel;
        KestrinErrorCode expected;
        const char *log_line;
    };
    // A control punch needs customData1, and a data punch needs an open control port. A missing
    // OFFER or ACCEPT times out, and a cancel set before the punch ends it as CANCELED.
    const Case cases[] = {
        {"control before customData1", 0, KESTRIN_HOLEPUNCH_PORT_TYPE_CTRL, true, true, false, KESTRIN_ERR_UNKNOWN,
         "kestrin_holepunch_session_punch_holes: customData1 not received yet."},
        {"data before control", KESTRIN_HOLEPUNCH_STATE_CUSTOMDATA1_RECEIVED, KESTRIN_HOLEPUNCH_PORT_TYPE_DATA, true,
         true, false, KESTRIN_ERR_UNKNOWN, "kestrin_holepunch_session_punch_holes: Control port not open yet."},
        {"no OFFER from the console", KESTRIN_HOLEPUNCH_STATE_CUSTOMDATA1_RECEIVED, KESTRIN_HOLEPUNCH_PORT_TYPE_CTRL,
         false, true, false, KESTRIN_ERR_TIMEOUT,
         "kestrin_holepunch_session_punch_holes: Timed out waiting for OFFER holepunch session message."},
        {"no ACCEPT from the console", KESTRIN_HOLEPUNCH_STATE_CUSTOMDATA1_RECEIVED,
         KESTRIN_HOLEPUNCH_PORT_TYPE_CTRL, true, false, false, KESTRIN_ERR_TIMEOUT,
         "kestrin_holepunch_session_punch_holes: Timed out waiting for ACCEPT holepunch session message."},
        {"canceled", KESTRIN_HOLEPUNCH_STATE_CUSTOMDATA1_RECEIVED, KESTRIN_HOLEPUNCH_PORT_TYPE_CTRL, true, true, true,
         KESTRIN_ERR_CANCELED, "kestrin_holepunch_session_punch_holes: canceled"},
    };
    testsupport::StunResponder stun("203.0.113.9", 0);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        log_.Clear();
        UseStun(stun);
        session_->allocation_increment = 0;
        // State is replaced per case, so the CTRL bits of one case cannot carry into the next.
        session_->state = KESTRIN_HOLEPUNCH_STATE_INIT | c.state;
        SimHolepunchPeer peer(PeerConfig(SimCheckAnswer::Normal));
        ConsoleMessages console(&log_.log);
        console.accept = c.console_accepts;
        if (c.offer_queued)
            console.PushOffer(session_->peer_hashed_id, kConsoleSid, testsupport::TestLoopbackAddress(), peer.port());
        ASSERT_EQ(kestrin_holepunch_session_create_offer(session_), KESTRIN_ERR_SUCCESS) << log_.All();
        // Set after create_offer, so only the punch sees it.
        session_->cancel = c.cancel;
        EXPECT_EQ(kestrin_holepunch_session_punch_holes_link(session_, c.type, &console.link), c.expected)
            << log_.All();
        EXPECT_TRUE(log_.Contains(c.log_line)) << log_.All();
        EXPECT_FALSE(KESTRIN_SOCKET_IS_VALID(session_->sock_v4));
        EXPECT_FALSE(KESTRIN_SOCKET_IS_VALID(session_->ctrl_sock));
        EXPECT_EQ(session_->pending_offer, nullptr);
        // The reset below only guards the next case if this expectation has already failed.
        EXPECT_FALSE(session_->cancel) << "a cancel ends this punch and not the next one";
        session_->cancel = false;
    }
}

// Pins the two port tables against the ends of the port range.
TEST(HolepunchPorts, PredictedAndGuessedPorts) {
    struct Case {
        uint16_t stun_port;
        int32_t increment;
        std::vector<uint16_t> expected;
    };
    // Each predicted port steps by the increment from the STUN port. The rows pin the wraps: 65534
    // stepping by 2 continues at 1025, 1030 stepping by -10 continues at 65531, and steps of -1 or
    // -2 from 1025 or 1026 go below 1024.
    const Case predicted[] = {
        {40000, 1, {40001, 40002, 40003, 40004, 40005, 40006, 40007, 40008}},
        {65534, 2, {1025, 1027, 1029, 1031, 1033, 1035, 1037, 1039}},
        {1025, -1, {1024, 1023, 1022, 1021, 1020, 1019, 1018, 1017}},
        {1026, -2, {1024, 1022, 1020, 1018, 1016, 1014, 1012, 1010}},
        {1030, -10, {65531, 65521, 65511, 65501, 65491, 65481, 65471, 65461}},
    };
    // Only the first eight entries are compared.
    for (const Case &c : predicted) {
        uint16_t ports[KESTRIN_HOLEPUNCH_PREDICTED_PORTS];
        kestrin_holepunch_predicted_ports(c.stun_port, c.increment, ports);
        EXPECT_EQ(std::vector<uint16_t>(ports, ports + 8), c.expected) << c.stun_port << " " << c.increment;
    }
    // Guesses start at a base port and then alternate up and down by growing steps, for example
    // 40000, 40001, 39999, 40002, 39998. The rows pin the wraps: above 65535 the guesses continue
    // at 49152, below 1024 they continue at 65534, and a STUN port of 1000 starts at 65511.
    const Case guessed[] = {
        {40000, 0, {40000, 40001, 39999, 40002, 39998}},
        {65535, 0, {65535, 49152, 65534, 49153, 65533}},
        {1000, 0, {65511, 65512, 65510, 65513, 65509}},
        {1024, 0, {1024, 1025, 65534, 1026, 65533}},
    };
    // Guesses are taken one index at a time, 0 to 4.
    for (const Case &c : guessed) {
        std::vector<uint16_t> got;
        for (int i = 0; i < 5; i++)
            got.push_back(kestrin_holepunch_guess_port(c.stun_port, i));
        EXPECT_EQ(got, c.expected) << c.stun_port;
    }
}

}  // namespace
