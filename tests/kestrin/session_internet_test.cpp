// ctest: TIMEOUT 300
// Internet play as the session library sees it: the hole-punch session it is handed (a stand-in
// here, with the punched holes as loopback sockets) and what it does over them.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "kestrin/ctrl.h"
#include "kestrin/rudp.h"
#include "kestrin/session.h"
#include "tests/kestrin/session_harness.h"
#include "tests/kestrin/session_internet.h"
#include "tests/simconsole/sim_ctrl.h"
#include "tests/simconsole/sim_regist.h"
#include "tests/simconsole/sim_rudp.h"
#include "tests/support/loopback.h"

namespace {

using sessiontest::FakeHolepunch;
using sessiontest::OpenFdCount;
using sessiontest::SessionHarness;
using simconsole::SimRudpConfig;
using simconsole::SimRudpDatagram;
using simconsole::SimRudpServer;

constexpr int kWaitMs = sessiontest::kWaitMs;

KestrinConnectInfo InternetInfo(FakeHolepunch *holepunch, bool ps5) {
    KestrinConnectInfo info = sessiontest::SessionHarness::Info(ps5);
    info.host = nullptr;  // internet play has no host to resolve
    info.holepunch_session = holepunch->record();
    info.holepunch_ops = &FakeHolepunch::kOps;
    for (int i = 0; i < 8; i++)
        info.psn_account_id[i] = static_cast<uint8_t>(0xa0 + i);
    return info;
}

// The library's one-time start-up keeps descriptors of its own; they are not counted.
void WarmUpLibrary() {
    FakeHolepunch warm_up;
    KestrinLog log;
    kestrin_log_init(&log, 0, nullptr, nullptr);
    KestrinConnectInfo info = InternetInfo(&warm_up, true);
    KestrinSession session;
    ASSERT_EQ(kestrin_session_init(&session, &info, &log), KESTRIN_ERR_SUCCESS);
    kestrin_session_fini(&session);
}

TEST(SessionHolepunchOwnership, InitTakesTheRecordAndFiniFinalisesIt) {
    WarmUpLibrary();
    int fds_before = OpenFdCount();
    {
        FakeHolepunch holepunch;
        holepunch.PunchLoopbackHoles();
        KestrinLog log;
        kestrin_log_init(&log, 0, nullptr, nullptr);
        KestrinConnectInfo info = InternetInfo(&holepunch, true);
        KestrinSession session;
        ASSERT_EQ(kestrin_session_init(&session, &info, &log), KESTRIN_ERR_SUCCESS);
        EXPECT_EQ(session.holepunch_session, holepunch.record());
        EXPECT_EQ(memcmp(session.psn_account_id, info.psn_account_id, 8), 0);
        EXPECT_EQ(holepunch.fini_calls(), 0);
        kestrin_session_fini(&session);
        EXPECT_EQ(holepunch.fini_calls(), 1);
        // A second fini (the host's at-exit clean-up) finalises nothing twice.
        kestrin_session_fini(&session);
        EXPECT_EQ(holepunch.fini_calls(), 1);
    }
    EXPECT_EQ(OpenFdCount(), fds_before);
}

TEST(SessionHolepunchOwnership, FailedInitFinalisesTheRecordItself) {
    FakeHolepunch holepunch;
    KestrinLog log;
    kestrin_log_init(&log, 0, nullptr, nullptr);
    KestrinConnectInfo info = InternetInfo(&holepunch, false);
    KestrinSession session;

    // No descriptor left for the stop pipe: init fails after it took the record over.
    rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    int highest = 0;
    for (int fd = 0; fd < 4096; fd++)
        if (fcntl(fd, F_GETFD) != -1)
            highest = fd;
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(highest + 1);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    std::vector<int> fillers;  // the free numbers below the limit
    for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
        fillers.push_back(fd);
    KestrinErrorCode err = kestrin_session_init(&session, &info, &log);
    for (int fd : fillers)
        close(fd);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);

    EXPECT_NE(err, KESTRIN_ERR_SUCCESS);
    EXPECT_EQ(holepunch.fini_calls(), 1);
    kestrin_session_fini(&session);
    EXPECT_EQ(holepunch.fini_calls(), 1);
}

TEST(SessionHolepunchOwnership, RecordWithoutOperationsIsRefused) {
    FakeHolepunch holepunch;
    KestrinLog log;
    kestrin_log_init(&log, 0, nullptr, nullptr);
    KestrinConnectInfo info = InternetInfo(&holepunch, true);
    info.holepunch_ops = nullptr;
    KestrinSession session;
    EXPECT_EQ(kestrin_session_init(&session, &info, &log), KESTRIN_ERR_INVALID_DATA);
    kestrin_session_fini(&session);
    EXPECT_EQ(holepunch.fini_calls(), 0);
}

// The console's RUDP end for a session: its answers to the session messages in order.
SimRudpConfig RudpConsole(std::vector<std::string> answers) {
    SimRudpConfig config;
    config.address = testsupport::TestLoopbackAddress();
    config.http_answers = std::move(answers);
    return config;
}

size_t CountType(const std::vector<SimRudpDatagram> &datagrams, uint16_t type) {
    size_t n = 0;
    for (const SimRudpDatagram &d : datagrams)
        if (!d.messages.empty() && d.messages[0].type == type)
            n++;
    return n;
}

// Registration over PSN on the control hole: the RUDP handshake, the request as a session message,
// the closing exchange; a console that refuses it ends the session with reason 13, and every
// punched socket is closed afterwards.
TEST(SessionInternet, RegistrationRefusedOverPsnEndsWithItsReason) {
    WarmUpLibrary();
    int fds_before = OpenFdCount();
    {
        SimRudpServer console(RudpConsole({"HTTP/1.1 403 Forbidden\r\nRP-Application-Reason: 80108b09\r\n\r\n"}));
        ASSERT_TRUE(console.Start());
        FakeHolepunch holepunch;
        holepunch.PunchLoopbackHoles(console.Addr().Ip(), console.Addr().Port());
        SessionHarness harness;
        ASSERT_EQ(harness.Init(InternetInfo(&holepunch, true)), KESTRIN_ERR_SUCCESS);
        harness.Start();
        sessiontest::RecordedEvent quit = harness.WaitQuit();
        EXPECT_EQ(quit.quit_reason, KESTRIN_QUIT_REASON_PSN_REGIST_FAILED);
        EXPECT_TRUE(harness.LogContains("Regist received HTTP code 403"));
        EXPECT_TRUE(harness.LogContains("Regist failed, probably invalid PIN"));

        std::vector<std::string> requests = console.SessionRequests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].rfind("POST /sie/ps5/rp/sess/rgst HTTP/1.1\r\n HTTP/1.1\r\nHOST: " +
                                        console.Addr().Ip() + "\r\n",
                                    0),
                  0u)
            << requests[0];
        std::vector<SimRudpDatagram> datagrams = console.Datagrams();
        EXPECT_EQ(CountType(datagrams, 0x8030), 1u);
        EXPECT_EQ(CountType(datagrams, 0x9030), 1u);
        EXPECT_EQ(CountType(datagrams, 0x2430), 1u);  // the closing ack
        EXPECT_EQ(console.Errors(), std::vector<std::string>{});
    }
    EXPECT_EQ(OpenFdCount(), fds_before);
}

// A stop while the registration waits for a console that never answers ends the session at once
// with "Stopped", not after the RUDP tries.
TEST(SessionInternet, StopDuringRegistrationEndsAtOnce) {
    SimRudpConfig config = RudpConsole({});
    config.answer = false;
    SimRudpServer console(config);
    ASSERT_TRUE(console.Start());
    FakeHolepunch holepunch;
    holepunch.PunchLoopbackHoles(console.Addr().Ip(), console.Addr().Port());
    SessionHarness harness;
    ASSERT_EQ(harness.Init(InternetInfo(&holepunch, false)), KESTRIN_ERR_SUCCESS);
    harness.Start();
    ASSERT_TRUE(console.WaitFor([](const std::vector<SimRudpDatagram> &d) { return !d.empty(); }, kWaitMs));
    auto start = std::chrono::steady_clock::now();
    harness.Stop();
    sessiontest::RecordedEvent quit = harness.WaitQuit();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_EQ(quit.quit_reason, KESTRIN_QUIT_REASON_STOPPED);
}

// The ctrl channel over RUDP, started by hand on a session that has its RUDP connection and keys:
// the request as a session message to the console's hole-punch port, messages in RUDP ctrl
// messages both ways with acknowledgements, and the login PIN's own counter.
TEST(CtrlOverRudp, RequestMessagesAcksAndPinCounter) {
    const std::string ctrl_answer = "HTTP/1.1 200 OK\r\nRP-Version: 1.0\r\n\r\n";
    SimRudpServer console(RudpConsole({ctrl_answer}));
    ASSERT_TRUE(console.Start());
    FakeHolepunch holepunch;
    holepunch.PunchLoopbackHoles(console.Addr().Ip(), console.Addr().Port());
    holepunch.set_console_ctrl_port(40123);
    SessionHarness harness;
    ASSERT_EQ(harness.Init(InternetInfo(&holepunch, true)), KESTRIN_ERR_SUCCESS);
    KestrinSession *session = harness.session();
    uint8_t nonce[16], rp_key[16];
    for (int i = 0; i < 16; i++) {
        nonce[i] = static_cast<uint8_t>(3 * i + 1);
        rp_key[i] = static_cast<uint8_t>(0x40 + i);
    }
    memcpy(session->nonce, nonce, 16);
    memcpy(session->rp_key, rp_key, 16);
    snprintf(session->hostname, sizeof(session->hostname), "%s", console.Addr().Ip().c_str());
    ASSERT_EQ(kestrin_rpcrypt_init_auth(&session->rpcrypt, session->target, nonce, rp_key), KESTRIN_ERR_SUCCESS);
    session->rudp = kestrin_rudp_init(
        kestrin_holepunch_take_sock(&FakeHolepunch::kOps, holepunch.record(), KESTRIN_HOLEPUNCH_PORT_TYPE_CTRL),
        session->log);
    ASSERT_NE(session->rudp, nullptr);
    ASSERT_EQ(kestrin_ctrl_start(&session->ctrl), KESTRIN_ERR_SUCCESS);

    // The request: RUDP handshake, then the request to the hole-punch port, answered and acked.
    ASSERT_TRUE(console.WaitFor([](const std::vector<SimRudpDatagram> &d) { return CountType(d, 0x2430) >= 1; },
                                kWaitMs));
    std::vector<std::string> requests = console.SessionRequests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].rfind("GET /sie/ps5/rp/sess/ctrl HTTP/1.1\r\nHost: " + console.Addr().Ip() + ":40123\r\n", 0),
              0u)
        << requests[0];

    // The console's side of the cipher; no RP-Server-Type, so its first payload takes counter 0.
    simconsole::SimRpCrypt crypt;
    simconsole::SimRpCryptInit(&crypt, session->target, nonce, rp_key);
    auto frame = [&](uint16_t type, std::vector<uint8_t> payload, uint64_t counter) {
        if (!payload.empty()) {
            EXPECT_TRUE(simconsole::SimRpCryptRun(crypt, counter, payload.data(), payload.data(), payload.size(), true));
        }
        std::vector<uint8_t> out(8 + payload.size(), 0);
        out[3] = static_cast<uint8_t>(payload.size());
        out[4] = static_cast<uint8_t>(type >> 8);
        out[5] = static_cast<uint8_t>(type);
        std::copy(payload.begin(), payload.end(), out.begin() + 8);
        return out;
    };
    ASSERT_TRUE(console.SendCtrl(frame(0x04, {}, 0)));  // PIN request
    ASSERT_TRUE(harness.WaitForLog("Ctrl received Login PIN request"));
    const std::string pin = "12345678";
    kestrin_ctrl_set_login_pin(&session->ctrl, reinterpret_cast<const uint8_t *>(pin.data()), pin.size());
    ASSERT_TRUE(console.SendCtrl(frame(0xfe, {}, 0)));  // heartbeat

    // The client's ctrl messages: the PIN (0x8004) and the heartbeat answer (0x1fe), each in its
    // own RUDP ctrl message.
    std::vector<std::vector<uint8_t>> frames;
    ASSERT_TRUE(console.WaitFor(
        [&](const std::vector<SimRudpDatagram> &datagrams) {
            frames.clear();
            for (const SimRudpDatagram &d : datagrams)
                if (!d.messages.empty() && d.messages[0].type == 0x0230 && d.messages[0].data.size() >= 10)
                    frames.emplace_back(d.messages[0].data.begin() + 2, d.messages[0].data.end());
            return frames.size() >= 2;
        },
        kWaitMs));
    bool saw_pin = false, saw_heartbeat = false;
    for (const std::vector<uint8_t> &f : frames) {
        uint16_t type = static_cast<uint16_t>(f[4] << 8 | f[5]);
        if (type == 0x1fe) {
            saw_heartbeat = f.size() == 8;
        } else if (type == 0x8004) {
            ASSERT_EQ(f.size(), 8 + pin.size());
            // Over RUDP the PIN takes the counter's low 16 bits minus one: the PS5's request used
            // 0..4 and skipped 5, so the PIN is the message at counter 6 and is encrypted with 5.
            std::vector<uint8_t> clear(f.begin() + 8, f.end());
            ASSERT_TRUE(simconsole::SimRpCryptRun(crypt, 5, clear.data(), clear.data(), clear.size(), false));
            EXPECT_EQ(std::string(clear.begin(), clear.end()), pin);
            saw_pin = true;
        }
    }
    EXPECT_TRUE(saw_pin);
    EXPECT_TRUE(saw_heartbeat);
    EXPECT_EQ(console.Errors(), std::vector<std::string>{});

    // A finish message from the console fails the ctrl channel.
    ASSERT_TRUE(console.SendToClient(simconsole::SimRudpBuild(0x4, 0xC000, {0x00, 0x01, 0x00, 0x00})));
    ASSERT_TRUE(harness.WaitForLog("Received rudp finish message, stopping ctrl."));
    kestrin_ctrl_stop(&session->ctrl);
    kestrin_ctrl_join(&session->ctrl);
    EXPECT_TRUE(session->ctrl_failed);
}

// A UDP port on the loopback address that nobody listens on.
uint16_t ClosedUdpPort() {
    int fd = sessiontest::UdpSocketTo(testsupport::TestLoopbackAddress(), 0);
    sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    inet_pton(AF_INET, testsupport::TestLoopbackAddress().c_str(), &sa.sin_addr);
    bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa));
    socklen_t len = sizeof(sa);
    getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len);
    close(fd);
    return ntohs(sa.sin_port);
}

// The internet road of the session thread over the stand-in's holes, against the console's RUDP
// end: registration over PSN gives the keys, the session request and the ctrl request travel as
// session messages, the data hole is punched with its two events, the console acknowledges the
// switch to the stream, and a stop then ends the session with "Stopped". No socket is left open.
TEST(SessionInternet, EveryStageOverThePunchedHoles) {
    WarmUpLibrary();
    int fds_before = OpenFdCount();
    {
        simconsole::SimRegistConfig regist;
        regist.target = KESTRIN_TARGET_PS5_1;
        uint8_t nonce[16], rp_key[16];
        for (int i = 0; i < 16; i++) {
            nonce[i] = static_cast<uint8_t>(0x5a ^ i);
            rp_key[i] = static_cast<uint8_t>(0x11 * i);  // regist.rp_key's bytes
        }
        KestrinHolepunchRegistInfo blocks;  // the stand-in's, filled below
        simconsole::SimRegistRequest seen;
        std::mutex seen_mutex;

        SimRudpConfig config = RudpConsole({});
        config.answer_fn = [&](const std::string &request) -> std::string {
            if (request.rfind("POST ", 0) == 0) {
                std::lock_guard<std::mutex> lock(seen_mutex);
                return simconsole::SimRegistPsnAnswer(regist, request, blocks.data1, blocks.data2, blocks.custom_data1,
                                                      &seen);
            }
            if (request.rfind("GET /sie/ps5/rp/sess/init ", 0) == 0)
                return "HTTP/1.1 200 OK\r\nRP-Nonce: " + simconsole::SimBase64Encode(nonce, 16) + "\r\n\r\n";
            // The ctrl answer carries the session id right after its header.
            simconsole::SimRpCrypt crypt;
            simconsole::SimRpCryptInit(&crypt, KESTRIN_TARGET_PS5_1, nonce, rp_key);
            std::string id = "J" + std::string("abcdefghijklmnopqrstuvwx");
            std::vector<uint8_t> payload(id.begin(), id.end());
            simconsole::SimRpCryptRun(crypt, 0, payload.data(), payload.data(), payload.size(), true);
            std::string frame = {0, 0, 0, static_cast<char>(payload.size()), 0, 0x33, 0, 0};
            frame.append(payload.begin(), payload.end());
            return "HTTP/1.1 200 OK\r\n\r\n" + frame;
        };
        SimRudpServer console(config);
        ASSERT_TRUE(console.Start());
        FakeHolepunch holepunch;
        holepunch.PunchLoopbackHoles(console.Addr().Ip(), console.Addr().Port(), ClosedUdpPort());
        holepunch.set_console_ctrl_port(41234);
        FakeHolepunch::kOps.get_regist_info(&blocks, holepunch.record());

        SessionHarness harness;
        ASSERT_EQ(harness.Init(InternetInfo(&holepunch, true)), KESTRIN_ERR_SUCCESS);
        harness.Start();

        // The switch to the stream connection, acknowledged with ctrl message 0x34.
        ASSERT_TRUE(console.WaitFor(
            [](const std::vector<SimRudpDatagram> &datagrams) {
                for (const SimRudpDatagram &d : datagrams)
                    if (!d.messages.empty() && simconsole::SimRudpIsSwitchToStream(d.messages[0]))
                        return true;
                return false;
            },
            kWaitMs))
            << "no switch to the stream connection";
        ASSERT_TRUE(console.SendCtrl({0, 0, 0, 0, 0, 0x34, 0, 0}));
        ASSERT_TRUE(harness.WaitForLog("Switching to Stream Connection now"));

        auto stop_at = std::chrono::steady_clock::now();
        harness.Stop();
        sessiontest::RecordedEvent quit = harness.WaitQuit();
        EXPECT_LT(std::chrono::steady_clock::now() - stop_at, std::chrono::seconds(2));
        EXPECT_TRUE(quit.quit_reason == KESTRIN_QUIT_REASON_STOPPED ||
                    quit.quit_reason == KESTRIN_QUIT_REASON_STREAM_CONNECTION_UNKNOWN)
            << quit.quit_reason;

        {
            std::lock_guard<std::mutex> lock(seen_mutex);
            EXPECT_TRUE(seen.pin_ok) << "the registration did not decrypt";
        }
        KestrinSession *session = harness.session();
        EXPECT_EQ(memcmp(session->regist_key, "12345678", 8), 0);
        EXPECT_EQ(memcmp(session->rp_key, rp_key, 16), 0);
        EXPECT_STREQ(session->session_id, "abcdefghijklmnopqrstuvwx");

        std::vector<std::string> requests = console.SessionRequests();
        ASSERT_GE(requests.size(), 3u);
        EXPECT_EQ(requests[1].rfind("GET /sie/ps5/rp/sess/init HTTP/1.1\r\nHost: " + console.Addr().Ip() + ":41234\r\n", 0),
                  0u)
            << requests[1];
        EXPECT_NE(requests[1].find("RP-Registkey: 3132333435363738\r\n"), std::string::npos) << requests[1];
        EXPECT_EQ(requests[2].rfind("GET /sie/ps5/rp/sess/ctrl HTTP/1.1\r\nHost: " + console.Addr().Ip() + ":41234\r\n", 0),
                  0u)
            << requests[2];

        std::vector<sessiontest::RecordedEvent> events = harness.Events();
        std::vector<uint32_t> types;
        for (const auto &e : events)
            types.push_back(e.type);
        EXPECT_EQ(std::count(types.begin(), types.end(), KESTRIN_EVENT_HOLEPUNCH), 2) << ::testing::PrintToString(types);
        EXPECT_EQ(holepunch.offers(), 1);
        EXPECT_EQ(holepunch.data_punches(), 1);
        EXPECT_EQ(console.Errors(), std::vector<std::string>{});
    }
    EXPECT_EQ(OpenFdCount(), fds_before);
}

}  // namespace
