// ctest: LABELS slow TIMEOUT 300
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "log_capture.h"
#include "platform/adapters.h"
#include "services/holepunch.h"
#include "services/holepunch_checks.h"
#include "services/stun.h"
#include "tests/simconsole/sim_holepunch.h"
#include "tests/support/loopback.h"

namespace {

using simconsole::SimCheckAnswer;
using simconsole::SimHolepunchConfig;
using simconsole::SimHolepunchPeer;

const uint16_t kConsoleSid = 0x5aa5;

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
    void SetUp() override {
        session_ = kestrin_holepunch_session_init("token", &log_.log);
        ASSERT_NE(session_, nullptr);
        for (int i = 0; i < 20; i++) session_->peer_hashed_id[i] = static_cast<uint8_t>(0xc0 + i);
        session_->peer_sid = kConsoleSid;
        local_pair_[0] = Candidate(KESTRIN_HOLEPUNCH_CANDIDATE_TYPE_LOCAL, "192.168.1.20", 50000);
        local_pair_[1] = Candidate(KESTRIN_HOLEPUNCH_CANDIDATE_TYPE_STATIC, "203.0.113.5", 50000);
    }
    void TearDown() override {
        for (kestrin_socket_t *s : {&session_->sock_v4, &session_->sock_v6, &session_->ctrl_sock, &session_->data_sock})
            if (KESTRIN_SOCKET_IS_VALID(*s)) close(*s);
        kestrin_holepunch_session_fini(session_);
    }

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

    LogCapture log_;
    KestrinHolepunchSession *session_ = nullptr;
    KestrinHolepunchCandidate local_pair_[2];
};

TEST_F(HolepunchTest, CandidateChecksAgainstTheConsole) {
    struct Case {
        const char *name;
        SimCheckAnswer answer;
        KestrinHolepunchCandidateType type;
        KestrinErrorCode expected;
        const char *log_line;
    };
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
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        log_.lines.clear();
        SimHolepunchPeer peer(PeerConfig(c.answer));
        session_->sock_v4 = OfferSocket();
        // An unreachable candidate first: the console's list is walked as a whole.
        KestrinHolepunchCandidate console[] = {
            Candidate(KESTRIN_HOLEPUNCH_CANDIDATE_TYPE_STUN, testsupport::TestLoopbackAddress(), 9),
            Candidate(c.type, testsupport::TestLoopbackAddress(), peer.port()),
        };
        kestrin_socket_t sock = KESTRIN_INVALID_SOCKET;
        KestrinHolepunchCandidate chosen{};
        KestrinErrorCode err = check_candidates(session_, local_pair_, console, 2, &sock, &chosen);
        EXPECT_EQ(err, c.expected) << log_.All();
        EXPECT_TRUE(log_.Contains(c.log_line)) << log_.All();
        EXPECT_FALSE(KESTRIN_SOCKET_IS_VALID(session_->sock_v4)) << "the offer socket is handed over or closed";
        EXPECT_GE(peer.requests_received(), 1);
        for (const std::string &fault : peer.faults()) ADD_FAILURE() << fault;
        if (c.answer == SimCheckAnswer::Silent) {
            EXPECT_EQ(peer.requests_received(), 1 + KESTRIN_HOLEPUNCH_CHECK_RESENDS);
        }
        if (c.answer == SimCheckAnswer::WrongIdFirst) {
            EXPECT_TRUE(log_.Contains("check_candidates: Received response with unexpected request ID from"));
            EXPECT_TRUE(log_.Contains("check_candidates: Request ID received:"));
        }
        if (err != KESTRIN_ERR_SUCCESS) continue;
        EXPECT_GE(peer.responses_received(), 1) << "the console's request was answered";
        EXPECT_EQ(std::string(chosen.addr), testsupport::TestLoopbackAddress());
        EXPECT_EQ(chosen.port, peer.port());
        const KestrinHolepunchCandidate &mine = local_pair_[c.type == KESTRIN_HOLEPUNCH_CANDIDATE_TYPE_LOCAL ? 0 : 1];
        EXPECT_STREQ(chosen.addr_mapped, mine.addr);
        EXPECT_EQ(chosen.port_mapped, mine.port);
        // The chosen socket is connected to the console's candidate.
        sockaddr_in peer_addr{};
        socklen_t len = sizeof(peer_addr);
        ASSERT_EQ(getpeername(sock, reinterpret_cast<sockaddr *>(&peer_addr), &len), 0);
        EXPECT_EQ(ntohs(peer_addr.sin_port), peer.port());
        close(sock);
    }
}

TEST_F(HolepunchTest, UnknownSourcesBecomeAtMostThreeDerivedCandidates) {
    SimHolepunchConfig config = PeerConfig(SimCheckAnswer::Normal);
    config.extra_sources = 4;
    SimHolepunchPeer peer(config);
    session_->sock_v4 = OfferSocket();
    KestrinHolepunchCandidate console[] = {
        Candidate(KESTRIN_HOLEPUNCH_CANDIDATE_TYPE_STATIC, testsupport::TestLoopbackAddress(), peer.port())};
    kestrin_socket_t sock = KESTRIN_INVALID_SOCKET;
    KestrinHolepunchCandidate chosen{};
    ASSERT_EQ(check_candidates(session_, local_pair_, console, 1, &sock, &chosen), KESTRIN_ERR_SUCCESS) << log_.All();
    close(sock);
    EXPECT_TRUE(log_.Contains("check_candidates: Received new candidate at")) << log_.All();
    EXPECT_TRUE(log_.Contains("check_candidates: Received more than 3 extra candidates skipping this one"));
    // Each derived source got our response and our own request; the fourth got nothing.
    EXPECT_EQ(peer.extra_received(), (std::vector<int>{2, 2, 2, 0}));
    for (const std::string &fault : peer.faults()) ADD_FAILURE() << fault;
}

TEST_F(HolepunchTest, NoReachableCandidateFailsAtOnce) {
    session_->sock_v4 = OfferSocket();
    KestrinHolepunchCandidate console[] = {Candidate(KESTRIN_HOLEPUNCH_CANDIDATE_TYPE_STATIC, "not-an-address", 9),
                                           Candidate(KESTRIN_HOLEPUNCH_CANDIDATE_TYPE_LOCAL, "::1", 9)};
    kestrin_socket_t sock = KESTRIN_INVALID_SOCKET;
    KestrinHolepunchCandidate chosen{};
    EXPECT_EQ(check_candidates(session_, local_pair_, console, 2, &sock, &chosen), KESTRIN_ERR_NETWORK);
    EXPECT_TRUE(log_.Contains("check_candidates: getaddrinfo failed for not-an-address:9")) << log_.All();
    EXPECT_FALSE(KESTRIN_SOCKET_IS_VALID(session_->sock_v4));
}

// The answering phase on the chosen, connected socket, with the console's datagrams made here.
TEST_F(HolepunchTest, AnsweringPhaseOnTheChosenSocket) {
    struct Case {
        const char *name;
        std::vector<std::vector<uint8_t>> datagrams;
        bool stop;
        KestrinErrorCode expected;
        int responses;
    };
    auto check = [](uint8_t type_byte, size_t size = KESTRIN_HOLEPUNCH_CHECK_SIZE) {
        std::vector<uint8_t> d(size, 0);
        d[0] = type_byte;
        for (int i = 0; i < 5 && size > 80; i++) d[75 + i] = static_cast<uint8_t>(0x10 + i);
        return d;
    };
    const Case cases[] = {
        {"silence", {}, false, KESTRIN_ERR_TIMEOUT, 0},
        {"two requests", {check(6), check(6)}, false, KESTRIN_ERR_SUCCESS, 2},
        {"a late response is ignored", {check(7)}, false, KESTRIN_ERR_TIMEOUT, 0},
        {"short datagram", {check(6, 20)}, false, KESTRIN_ERR_NETWORK, 0},
        {"unknown type", {check(6), check(9)}, false, KESTRIN_ERR_UNKNOWN, 1},
        {"stopped", {}, true, KESTRIN_ERR_CANCELED, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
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
        for (const auto &d : c.datagrams)
            sendto(console, d.data(), d.size(), 0, reinterpret_cast<sockaddr *>(&mine_addr), sizeof(mine_addr));
        if (c.stop) kestrin_stop_pipe_stop(&session_->stop_pipe);
        KestrinHolepunchCandidate candidate =
            Candidate(KESTRIN_HOLEPUNCH_CANDIDATE_TYPE_STATIC, testsupport::TestLoopbackAddress(),
                      ntohs(console_addr.sin_port));
        EXPECT_EQ(check_candidates_answer_requests(session_, mine, &candidate), c.expected) << log_.All();
        if (c.stop) kestrin_stop_pipe_reset(&session_->stop_pipe);
        int responses = 0;
        uint8_t buf[128];
        ssize_t n;
        while ((n = recv(console, buf, sizeof(buf), MSG_DONTWAIT)) > 0) {
            responses++;
            ASSERT_EQ(n, KESTRIN_HOLEPUNCH_CHECK_SIZE);
            EXPECT_EQ(buf[0], 7);
            EXPECT_EQ(buf[79], 0x14) << "request id copied";
            const uint8_t *a = reinterpret_cast<const uint8_t *>(&console_addr.sin_addr);
            uint8_t sids[4] = {static_cast<uint8_t>(session_->sid >> 8), static_cast<uint8_t>(session_->sid),
                               static_cast<uint8_t>(kConsoleSid >> 8), static_cast<uint8_t>(kConsoleSid)};
            for (int i = 0; i < 4; i++) EXPECT_EQ(buf[80 + i] ^ sids[i], a[i]);
            EXPECT_EQ(((buf[84] << 8 | buf[85]) ^ session_->sid), ntohs(console_addr.sin_port));
        }
        EXPECT_EQ(responses, c.responses);
        close(console);
        close(mine);
    }
}

TEST(HolepunchPorts, PredictedAndGuessedPorts) {
    struct Case {
        uint16_t stun_port;
        int32_t increment;
        std::vector<uint16_t> expected;
    };
    const Case predicted[] = {
        {40000, 1, {40001, 40002, 40003, 40004, 40005, 40006, 40007, 40008}},
        {65534, 2, {1025, 1027, 1029, 1031, 1033, 1035, 1037, 1039}},
        {1025, -1, {1024, 1023, 1022, 1021, 1020, 1019, 1018, 1017}},
        {1026, -2, {1024, 1022, 1020, 1018, 1016, 1014, 1012, 1010}},
        {1030, -10, {65531, 65521, 65511, 65501, 65491, 65481, 65471, 65461}},
    };
    for (const Case &c : predicted) {
        uint16_t ports[KESTRIN_HOLEPUNCH_PREDICTED_PORTS];
        holepunch_predicted_ports(c.stun_port, c.increment, ports);
        EXPECT_EQ(std::vector<uint16_t>(ports, ports + 8), c.expected) << c.stun_port << " " << c.increment;
    }
    const Case guessed[] = {
        {40000, 0, {40000, 40001, 39999, 40002, 39998}},
        {65535, 0, {65535, 49152, 65534, 49153, 65533}},
        {1000, 0, {65511, 65512, 65510, 65513, 65509}},
        {1024, 0, {1024, 1025, 65534, 1026, 65533}},
    };
    for (const Case &c : guessed) {
        std::vector<uint16_t> got;
        for (int i = 0; i < 5; i++) got.push_back(holepunch_guess_port(c.stun_port, i));
        EXPECT_EQ(got, c.expected) << c.stun_port;
    }
}

}  // namespace
