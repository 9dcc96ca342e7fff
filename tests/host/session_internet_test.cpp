// ctest: LABELS slow TIMEOUT 300
// Internet play's SessionStart through the real engine: the "PSN connect" steps with their
// progress texts, the failed step as the client sees it, a stop during the steps, and a whole
// session over punched holes against the loopback PSN and the simulated console.
#include <dirent.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/messages.h"
#include "protocol/pad_state.h"
#include "protocol/session_start.h"
#include "tests/host/engine_client.h"
#include "tests/simconsole/sim_ctrl.h"
#include "tests/simconsole/sim_holepunch.h"
#include "tests/simconsole/sim_port_mux.h"
#include "tests/simconsole/sim_psn_console.h"
#include "tests/simconsole/sim_regist.h"
#include "tests/simconsole/sim_rudp.h"
#include "tests/simconsole/sim_senkusha.h"
#include "tests/simconsole/sim_stream.h"
#include "tests/simconsole/sim_video.h"
#include "tests/support/fake_psn.h"
#include "tests/support/http_peer.h"
#include "tests/support/loopback.h"
#include "tests/support/stun_responder.h"
#include "tests/support/test_pki.h"
#include "tests/support/upnp_router.h"
#include "tests/support/video_fixtures.h"

using namespace sessionhost;
using testsupport::Frame;
using testsupport::HttpPeer;
using testsupport::HttpReply;
using testsupport::HttpRequest;
using State = ove::SessionState;

namespace {

ove::SessionStartRequest InternetRequest() {
    ove::SessionStartRequest request = Request("");
    request.internet = true;
    request.access_token = "psn-access-token";
    for (int i = 0; i < 32; i++) request.console_duid[i] = static_cast<uint8_t>(0xc0 + i);
    return request;
}

void ExpectStopped(Client &client) {
    ASSERT_TRUE(client.Send(ove::Msg::SessionStop));
    std::optional<Frame> f = client.Next();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->msg(), ove::Msg::SessionStopped);
}

// Without a PSN web host of the test's own the steps run until the PSN session cannot be made,
// and that step is reported by name. The context stays until the client stops it. The router's
// search is answered by the test's router, which is no UPnP gateway.
TEST(InternetSessionStart, ReportsTheStepThatFailed) {
    testsupport::UpnpRouter router;
    Client client;
    ASSERT_TRUE(client.Start(router.EngineArgs(), ORVANE_ENGINE_TEST_PATH));
    ove::Writer start = StartMessage(InternetRequest());
    ASSERT_TRUE(client.Send(start));
    EXPECT_EQ(client.NextStatus(), (Status{State::Connecting, false, ""}));
    EXPECT_EQ(client.NextStatus(), (Status{State::Connecting, false, "Checking your router (UPnP)..."}));
    EXPECT_EQ(client.NextStatus(), (Status{State::Connecting, false, "Creating the PSN session..."}));
    std::optional<Status> failed = client.NextStatus();
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->state, State::Ended);
    EXPECT_TRUE(failed->error);
    EXPECT_EQ(failed->text.rfind("internet connection failed (PSN session: ", 0), 0u) << failed->text;
    EXPECT_TRUE(client.WaitForLog("Connecting to the console over the internet (PS5, 720p"));
    EXPECT_TRUE(client.WaitForLog("Internet play: UPnP discovery ok"));
    EXPECT_GT(router.searches(), 0);
    EXPECT_GT(router.descriptions(), 0);
    ExpectStopped(client);
    client.engine().CloseStdin();
    ExpectExit(client, 0);
}

// A PSN that takes every request and never answers: a stop during the steps cancels them silently
// (no failure status) and is answered at once, not after the requests' time-outs.
TEST(InternetSessionStart, StopDuringTheStepsEndsAtOnce) {
    signal(SIGPIPE, SIG_IGN);
    auto root = testsupport::MakeCert("Quillon Test Root", nullptr, true, "");
    auto leaf = testsupport::MakeCert("psn.test", root.get(), false, "");
    SSL_CTX *tls = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(tls, leaf->cert);
    SSL_CTX_use_PrivateKey(tls, leaf->key);
    char ca_path[] = "/tmp/session_internet_ca_XXXXXX";
    int fd = mkstemp(ca_path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, root->pem.data(), root->pem.size()), static_cast<ssize_t>(root->pem.size()));
    close(fd);

    std::mutex mutex;
    std::condition_variable cond;
    bool release = false;
    int held = 0;
    auto peer = std::make_unique<HttpPeer>(
        [&](const HttpRequest &) {
            std::unique_lock<std::mutex> lock(mutex);
            held++;
            cond.notify_all();
            cond.wait_for(lock, std::chrono::seconds(30), [&] { return release; });
            return HttpReply{};
        },
        tls);
    const std::string host = testsupport::TestLoopbackAddress() + ":" + std::to_string(peer->port());

    testsupport::UpnpRouter router;
    std::vector<std::string> args = {"--test-psn-web", host, ca_path};
    for (const std::string &arg : router.EngineArgs()) args.push_back(arg);
    Client client;
    ASSERT_TRUE(client.Start(args, ORVANE_ENGINE_TEST_PATH));
    ove::Writer start = StartMessage(InternetRequest());
    ASSERT_TRUE(client.Send(start));
    EXPECT_EQ(client.NextStatus(), (Status{State::Connecting, false, ""}));
    EXPECT_EQ(client.NextStatus(), (Status{State::Connecting, false, "Checking your router (UPnP)..."}));
    EXPECT_EQ(client.NextStatus(), (Status{State::Connecting, false, "Creating the PSN session..."}));
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(cond.wait_for(lock, std::chrono::seconds(20), [&] { return held > 0; }));
    }
    auto stop_at = std::chrono::steady_clock::now();
    ExpectStopped(client);
    EXPECT_LT(std::chrono::steady_clock::now() - stop_at, std::chrono::seconds(2));

    {
        std::lock_guard<std::mutex> lock(mutex);
        release = true;
    }
    cond.notify_all();
    client.engine().CloseStdin();
    ExpectExit(client, 0);
    peer.reset();
    SSL_CTX_free(tls);
    unlink(ca_path);
}

const char kPsnSessionId[] = "5d0c2a4e-7b1f-4e3a-9c6d-1a2b3c4d5e6f";
const uint16_t kConsoleSid = 0x4d2c;
const uint32_t kPs5Target = 1000100;  // the PS5 target the console names in its answers
const uint8_t kNonce[16] = {0x61, 0x72, 0x83, 0x94, 0xa5, 0xb6, 0xc7, 0xd8,
                            0xe9, 0xfa, 0x0b, 0x1c, 0x2d, 0x3e, 0x4f, 0x50};
const std::string kStreamSessionId = "Zx8cV7bN6mQ5wE4rT3yU2iO1";

// The engine's open descriptors, from /proc.
int EngineFdCount(pid_t pid) {
    DIR *dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (!dir) return -1;
    int count = 0;
    while (dirent *entry = readdir(dir))
        if (entry->d_name[0] != '.') count++;
    closedir(dir);
    return count;
}

// data1 or data2 of the console start command: base64 inside the escaped initial parameters.
std::vector<uint8_t> InitialParam(const std::string &body, const std::string &name) {
    const std::string key = name + "\\\":\\\"";
    size_t start = body.find(key);
    if (start == std::string::npos) return {};
    start += key.size();
    std::vector<uint8_t> out;
    simconsole::SimBase64Decode(body.substr(start, body.find('\\', start) - start), &out);
    return out;
}

// What the console side leaves out, so that the engine waits in one stage.
enum class Withhold {
    Nothing,
    RouterAnswer,  // the router takes its time to describe itself (and then is no gateway)
    StunAnswers,   // the STUN server never answers
    ConsoleJoin,   // the console never joins the PSN session
    CtrlOffer,     // the console never offers its control hole
    DataOffer,     // the console never offers its data hole
    CheckAnswers,  // the console's end of the control hole never answers a check
};

// The console of an internet session, all on one loopback address: its side of the PSN session
// (notifications, session messages), a check peer per hole, RUDP behind the control hole and the
// network test and the stream behind the data hole, and a STUN server for the engine.
struct InternetConsole {
    InternetConsole(const std::string &address, const ove::SessionStartRequest &request,
                    Withhold withhold = Withhold::Nothing)
        : address(address),
          withhold(withhold),
          pki("Quillon Internet Test Root", "psn.test"),
          console(PsnConsoleConfig(address, request)),
          psn(pki.tls(), {}),
          ctrl_port(address),
          data_port(address),
          rudp(RudpConfig()),
          senkusha(SenkushaConfig(address)),
          stream(StreamConfig(address)),
          stun("203.0.113.9", 0),
          router(withhold == Withhold::RouterAnswer ? 1500 : 0) {
        regist.target = kPs5Target;
        console.SetCandidate(address, ctrl_port.port());
        const std::string sessions = "/api/sessionManager/v1/remotePlaySessions";
        psn.On("GET", "/np/serveraddr", testsupport::Json(R"({"fqdn":")" + psn.ws().Host() + "\"}"));
        psn.On("POST", sessions,
               testsupport::Json(std::string(R"({"remotePlaySessions":[{"sessionId":")") + kPsnSessionId +
                                 R"(","members":[{"accountId":"4242424242424242"}]}]})"),
               {testsupport::PsnSessionCreated(kPsnSessionId, "quillon_user"),
                testsupport::PsnMemberJoined(std::string(64, 'f'))});
        psn.On("GET", sessions, testsupport::Json("{}"));
        psn.OnCall("POST", "/api/cloudAssistedNavigation/v2/users/me/commands",
                   [this](const testsupport::HttpRequest &r) {
                       std::lock_guard<std::mutex> lock(mutex);
                       data1 = InitialParam(r.body, "data1");
                       data2 = InitialParam(r.body, "data2");
                       std::vector<std::string> pushes = {console.MemberJoined(), console.CustomData1Updated(),
                                                          console.Offer(4)};
                       if (this->withhold == Withhold::ConsoleJoin) pushes.clear();
                       if (this->withhold == Withhold::CtrlOffer) pushes.pop_back();
                       return pushes;
                   });
        psn.On("DELETE", sessions + "/", testsupport::Json(""), {console.Deleted()});
        psn.OnCall("POST", sessions + "/" + kPsnSessionId + "/sessionMessage",
                   [this](const testsupport::HttpRequest &r) { return SessionMessage(r.body); });
        data_port.SetServers({simconsole::SimAddr::Ipv4(address, simconsole::kSimSenkushaPort),
                              simconsole::SimAddr::Ipv4(address, simconsole::kSimStreamPort)});
    }

    bool Start() {
        if (!silent_stun.Bind(simconsole::SimAddr::Ipv4(testsupport::TestLoopbackAddress(), 0))) return false;
        if (!rudp.Start()) return false;
        ctrl_port.SetServers({rudp.Addr()});
        return senkusha.Start() && stream.Start();
    }

    std::vector<std::string> EngineArgs() const {
        uint16_t stun_port = withhold == Withhold::StunAnswers ? silent_stun.LocalAddr().Port() : stun.own_port();
        std::vector<std::string> args = {"--test-psn-web", psn.Host(), pki.ca_file(), "--test-stun",
                                         testsupport::TestLoopbackAddress(), std::to_string(stun_port)};
        for (const std::string &arg : router.EngineArgs()) args.push_back(arg);
        return args;
    }

    // The console's answers to a session message; a new OFFER of the client gets a check peer
    // that knows its identity before the console acknowledges it.
    std::vector<std::string> SessionMessage(const std::string &body) {
        size_t offers_before = console.client_offers().size();
        std::vector<std::string> answers = console.Receive(body);
        std::vector<simconsole::SimPsnConsole::ClientIdentity> offers = console.client_offers();
        if (offers.size() > offers_before && offers.back().hashed_id.size() == 20) {
            simconsole::SimHolepunchConfig config;
            config.address = address;
            memcpy(config.hashed_id, console_hashed_id, 20);
            config.sid = kConsoleSid;
            memcpy(config.client_hashed_id, offers.back().hashed_id.data(), 20);
            config.client_sid = offers.back().sid;
            if (withhold == Withhold::CheckAnswers) config.answer = simconsole::SimCheckAnswer::Silent;
            std::lock_guard<std::mutex> lock(mutex);
            check_peers.push_back(std::make_unique<simconsole::SimHolepunchPeer>(config));
            simconsole::SimAddr peer = simconsole::SimAddr::Ipv4(address, check_peers.back()->port());
            (offers.size() == 1 ? ctrl_port : data_port).SetCheckPeer(peer);
        }
        return answers;
    }

    simconsole::SimRudpConfig RudpConfig() {
        simconsole::SimRudpConfig config;
        config.address = address;
        config.answer_fn = [this](const std::string &request) { return RudpAnswer(request); };
        return config;
    }

    // Registration over PSN, the session request and the ctrl request, as session messages on the
    // control hole. The ctrl request is the moment the console offers its data hole.
    std::string RudpAnswer(const std::string &request) {
        if (request.rfind("POST ", 0) == 0) {
            std::lock_guard<std::mutex> lock(mutex);
            if (data1.size() != 16 || data2.size() != 16) return "HTTP/1.1 403 Forbidden\r\n\r\n";
            return simconsole::SimRegistPsnAnswer(regist, request, data1.data(), data2.data(), custom_data1,
                                                  &regist_seen);
        }
        if (request.rfind("GET /sie/ps5/rp/sess/init ", 0) == 0)
            return "HTTP/1.1 200 OK\r\nRP-Nonce: " + simconsole::SimBase64Encode(kNonce, 16) + "\r\n\r\n";
        console.SetCandidate(address, data_port.port());
        if (withhold != Withhold::DataOffer) psn.ws().Send(testsupport::kWsText, console.Offer(7));
        simconsole::SimRpCrypt crypt;
        simconsole::SimRpCryptInit(&crypt, kPs5Target, kNonce, RegistRpKey().data());
        std::string id = "J" + kStreamSessionId;
        std::vector<uint8_t> payload(id.begin(), id.end());
        simconsole::SimRpCryptRun(crypt, 0, payload.data(), payload.data(), payload.size(), true);
        std::string frame = {0, 0, 0, static_cast<char>(payload.size()), 0, 0x33, 0, 0};
        frame.append(payload.begin(), payload.end());
        return "HTTP/1.1 200 OK\r\n\r\n" + frame;
    }

    // The RP key that the registration hands out (its hex text as bytes).
    static std::vector<uint8_t> RegistRpKey() {
        simconsole::SimRegistConfig config;
        std::vector<uint8_t> key;
        for (size_t i = 0; i + 1 < config.rp_key.size(); i += 2)
            key.push_back(static_cast<uint8_t>(std::stoul(config.rp_key.substr(i, 2), nullptr, 16)));
        return key;
    }

    static simconsole::SimPsnConsoleConfig PsnConsoleConfig(const std::string &address,
                                                            const ove::SessionStartRequest &request) {
        simconsole::SimPsnConsoleConfig config;
        config.session_id = kPsnSessionId;
        memcpy(config.duid, request.console_duid, 32);
        for (int i = 0; i < 20; i++) config.hashed_id[i] = static_cast<uint8_t>(0xd0 + i);
        for (int i = 0; i < 16; i++) config.custom_data1[i] = static_cast<uint8_t>(0x30 + i);
        config.sid = kConsoleSid;
        config.candidate_addr = address;
        return config;
    }
    static simconsole::SimSenkushaConfig SenkushaConfig(const std::string &address) {
        simconsole::SimSenkushaConfig config;
        config.address = address;
        return config;
    }
    simconsole::SimStreamConfig StreamConfig(const std::string &address) {
        simconsole::SimStreamConfig config;
        config.address = address;
        config.version = 12;
        config.target = kPs5Target;
        memcpy(config.nonce, kNonce, 16);
        std::vector<uint8_t> rp_key = RegistRpKey();
        memcpy(config.rp_key, rp_key.data(), 16);
        config.profiles = {simconsole::SimVideoProfile{320, 180, coded.header}};
        return config;
    }

    std::string address;
    Withhold withhold;
    testsupport::TestServerPki pki;
    video_fixtures::EncodedStream coded = video_fixtures::MakeH264Stream(VideoParams());
    uint8_t console_hashed_id[20] = {0xd0, 0xd1, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9,
                                     0xda, 0xdb, 0xdc, 0xdd, 0xde, 0xdf, 0xe0, 0xe1, 0xe2, 0xe3};
    uint8_t custom_data1[16] = {0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37,
                                0x38, 0x39, 0x3a, 0x3b, 0x3c, 0x3d, 0x3e, 0x3f};
    simconsole::SimRegistConfig regist;
    simconsole::SimPsnConsole console;
    std::mutex mutex;
    std::vector<uint8_t> data1, data2;
    simconsole::SimRegistRequest regist_seen;
    std::vector<std::unique_ptr<simconsole::SimHolepunchPeer>> check_peers;
    testsupport::FakePsn psn;
    simconsole::SimPortMux ctrl_port;
    simconsole::SimPortMux data_port;
    simconsole::SimRudpServer rudp;
    simconsole::SimSenkushaServer senkusha;
    simconsole::SimStreamServer stream;
    testsupport::StunResponder stun;
    simconsole::UdpSocket silent_stun;  // bound in Start, never read
    testsupport::UpnpRouter router;     // the console's side has no UPnP gateway

    static video_fixtures::StreamParams VideoParams() {
        video_fixtures::StreamParams params;
        params.width = 320;
        params.height = 180;
        params.frames = 10;
        return params;
    }
};

// A whole internet session through the engine: the "PSN connect" steps with their progress texts,
// registration over PSN, the session request and ctrl over RUDP on the control hole, the network
// test and the stream on the data hole, the first pictures as the console coded them, haptics and
// the controller's state, and a stop that ends it with "Stopped", leaves the PSN session and
// leaves no descriptor open.
TEST(InternetSession, StreamsOverThePunchedHolesAndStops) {
    signal(SIGPIPE, SIG_IGN);
    const std::string address = ClaimAddress(168);
    ove::SessionStartRequest request = InternetRequest();
    InternetConsole console(address, request);
    ASSERT_TRUE(console.Start());

    // The console acknowledges the switch to the stream connection as soon as it comes.
    std::atomic<bool> done{false};
    std::thread switcher([&] {
        auto has_switch = [](const std::vector<simconsole::SimRudpDatagram> &datagrams) {
            for (const simconsole::SimRudpDatagram &d : datagrams)
                if (!d.messages.empty() && simconsole::SimRudpIsSwitchToStream(d.messages[0])) return true;
            return false;
        };
        while (!done) {
            if (console.rudp.WaitFor(has_switch, 200)) {
                console.rudp.SendCtrl({0, 0, 0, 0, 0, 0x34, 0, 0});
                return;
            }
        }
    });

    Client client;
    ASSERT_TRUE(client.Start(console.EngineArgs(), ORVANE_ENGINE_TEST_PATH));
    ExpectNothingBeforePong(client);  // the engine has finished starting up
    int fds_before = EngineFdCount(client.engine().pid());
    ove::Writer start = StartMessage(request);
    ASSERT_TRUE(client.Send(start));
    // Statuses in order; the audio format and other stream messages may come before "connected".
    std::vector<Status> statuses;
    while (statuses.size() < 8) {
        std::optional<Frame> f = client.Next();
        if (!f) break;
        if (f->msg() != ove::Msg::SessionStatus) continue;
        ove::Reader r = f->reader();
        Status status;
        status.state = static_cast<State>(r.U8());
        status.error = r.Bool();
        status.text = r.Str();
        statuses.push_back(status);
        if (status.state != State::Connecting) break;
    }
    EXPECT_EQ(statuses, (std::vector<Status>{
                            {State::Connecting, false, ""},
                            {State::Connecting, false, "Checking your router (UPnP)..."},
                            {State::Connecting, false, "Creating the PSN session..."},
                            {State::Connecting, false, "Sending connection offer..."},
                            {State::Connecting, false, "Waiting for the console to answer..."},
                            {State::Connecting, false, "Punching through the routers..."},
                            {State::Connecting, false, "Starting the stream..."},
                            {State::Connected, false, ""},
                        }));
    done = true;
    switcher.join();
    ASSERT_EQ(statuses.size(), 8u);

    // The first pictures: the profile's codec header, then every frame as the console coded it.
    simconsole::SimBig big = console.stream.Big();
    std::vector<uint8_t> secret = console.stream.Secret();
    ASSERT_EQ(big.handshake_key.size(), 16u);
    ASSERT_EQ(secret.size(), 32u);
    EXPECT_EQ(big.session_id, kStreamSessionId);
    simconsole::SimVideoConfig video;
    video.payload_per_unit = 300;
    video.fec_percent = 40;  // room for what a starved receive path on a loaded machine gives up
    simconsole::TakionServer *takion = &console.stream.Takion();
    simconsole::SimVideoSender sender(video, big.handshake_key.data(), secret.data(),
                                      [takion](const std::vector<uint8_t> &d) { takion->SendRaw(d); });
    const std::vector<video_fixtures::EncodedFrame> &frames = console.coded.frames;
    // The console sends at 60 frames a second, as it would, until this thread has what it wants.
    std::atomic<bool> seen_all{false};
    std::thread console_thread([&] {
        for (size_t i = 0; i < frames.size() + 600 && !seen_all; i++) {
            sender.SendFrame(static_cast<uint16_t>(i + 1), frames[std::min(i, frames.size() - 1)].data);
            std::this_thread::sleep_for(std::chrono::microseconds(16667));
        }
    });
    std::vector<std::vector<uint8_t>> got;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (got.size() < frames.size() + 1 && std::chrono::steady_clock::now() < deadline) {
        std::optional<Frame> f = client.Next();
        if (!f) break;
        if (f->msg() == ove::Msg::SessionStatus) {
            ADD_FAILURE() << "status while streaming";
            break;
        }
        if (f->msg() != ove::Msg::VideoFrame) continue;
        ove::Reader r = f->reader();
        r.U64();
        r.U32();
        r.Bool();
        got.emplace_back(r.rest(), r.rest() + r.remaining());
    }
    seen_all = true;
    console_thread.join();
    ASSERT_EQ(got.size(), frames.size() + 1);
    EXPECT_EQ(got[0], console.coded.header);
    for (size_t i = 0; i < frames.size(); i++) EXPECT_EQ(got[i + 1], frames[i].data) << "frame " << i;

    // Haptics from the console, and the controller's state to it, over the same hole.
    const std::vector<uint8_t> haptic_frame = {0x05, 0x7f, 0x80, 0xff, 0x00, 0x42};
    console.stream.SendAudio(1, haptic_frame, true);
    std::optional<Frame> haptics;
    while ((haptics = client.Next()) && haptics->msg() != ove::Msg::Haptics) {
    }
    ASSERT_TRUE(haptics);
    EXPECT_EQ(haptics->payload, haptic_frame);
    uint64_t feedback_before = console.stream.Takion().Counters().other_packets;
    ove::PadState pad;
    pad.buttons = 1u << 0;
    ove::Writer pad_msg(ove::Msg::PadState);
    ove::WritePadState(pad_msg, pad);
    ASSERT_TRUE(client.Send(pad_msg));
    EXPECT_TRUE(console.stream.Takion().WaitCounters(
        [&](const simconsole::TakionServerCounters &c) { return c.other_packets > feedback_before; }, kWaitMs))
        << "no feedback packet reached the console";

    StopAndExpectStopped(client);
    EXPECT_EQ(EngineFdCount(client.engine().pid()), fds_before);

    {
        std::lock_guard<std::mutex> lock(console.mutex);
        EXPECT_TRUE(console.regist_seen.pin_ok) << "the registration over PSN did not decrypt";
    }
    const std::string ctrl = address + ":" + std::to_string(console.ctrl_port.port());
    const std::string data = address + ":" + std::to_string(console.data_port.port());
    EXPECT_EQ(console.console.received(),
              (std::vector<std::string>{"RESULT 4", "OFFER 2", "ACCEPT 3 " + ctrl, "RESULT 9", "RESULT 7", "OFFER 5",
                                        "ACCEPT 6 " + data, "RESULT 9"}));
    for (const std::string &fault : console.console.faults()) ADD_FAILURE() << fault;
    for (const std::string &fault : console.rudp.Errors()) ADD_FAILURE() << fault;
    for (const std::string &fault : console.stream.Errors()) ADD_FAILURE() << fault;
    bool left = false;
    for (const std::string &r : console.psn.Requests())
        left |= r == "DELETE /api/sessionManager/v1/remotePlaySessions/" + std::string(kPsnSessionId) + "/members/me";
    EXPECT_TRUE(left) << "the PSN session was not left";

    client.engine().CloseStdin();
    ExpectExit(client, 0);
}

// A console whose end of the control hole never answers a check: the checks give up after their
// resends and the client is told which step failed and why; the context stays until it stops it.
TEST(InternetSession, ConsoleThatNeverAnswersTheChecksFailsThePunch) {
    signal(SIGPIPE, SIG_IGN);
    const std::string address = ClaimAddress(170);
    ove::SessionStartRequest request = InternetRequest();
    InternetConsole console(address, request, Withhold::CheckAnswers);
    ASSERT_TRUE(console.Start());
    Client client;
    ASSERT_TRUE(client.Start(console.EngineArgs(), ORVANE_ENGINE_TEST_PATH));
    ove::Writer start = StartMessage(request);
    ASSERT_TRUE(client.Send(start));
    std::optional<Status> status;
    while ((status = client.NextStatus()) && status->state == State::Connecting) {
    }
    ASSERT_TRUE(status);
    EXPECT_EQ(*status,
              (Status{State::Ended, true, "internet connection failed (control hole punch: No route to host)"}));
    EXPECT_TRUE(client.WaitForLog("check_candidates: Waiting for candidate responses timed out"));
    simconsole::SimHolepunchPeer *check_peer;
    {
        std::lock_guard<std::mutex> lock(console.mutex);
        ASSERT_EQ(console.check_peers.size(), 1u);
        check_peer = console.check_peers[0].get();
    }
    // The last resend may still be on its way to the peer's thread when the client gives up.
    EXPECT_TRUE(check_peer->WaitReceived(21, 0, kWaitMs)) << "the first round and every resend";
    ExpectStopped(client);
    client.engine().CloseStdin();
    ExpectExit(client, 0);
}

// A stop in any stage of an internet session is answered within 2 s and leaves no descriptor open:
// during the "PSN connect" steps silently (no failure status), once the library session runs with
// its "Stopped" end. Each case withholds what the stage waits for.
TEST(InternetSession, StopInEveryStageEndsAtOnce) {
    struct Case {
        const char *name;
        Withhold withhold;
        const char *stop_after;  // the progress text after which the stop comes
        bool session_started;    // the library session runs: its end is reported
    };
    const Case cases[] = {
        {"UPnP discovery", Withhold::RouterAnswer, "Checking your router (UPnP)...", false},
        {"STUN", Withhold::StunAnswers, "Sending connection offer...", false},
        {"console start", Withhold::ConsoleJoin, "Waiting for the console to answer...", false},
        {"control hole offer", Withhold::CtrlOffer, "Punching through the routers...", false},
        {"control hole checks", Withhold::CheckAnswers, "Punching through the routers...", false},
        {"data hole", Withhold::DataOffer, "Starting the stream...", true},
    };
    signal(SIGPIPE, SIG_IGN);
    const std::string address = ClaimAddress(169);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ove::SessionStartRequest request = InternetRequest();
        InternetConsole console(address, request, c.withhold);
        ASSERT_TRUE(console.Start());
        Client client;
        ASSERT_TRUE(client.Start(console.EngineArgs(), ORVANE_ENGINE_TEST_PATH));
        ExpectNothingBeforePong(client);
        int fds_before = EngineFdCount(client.engine().pid());
        ove::Writer start = StartMessage(request);
        ASSERT_TRUE(client.Send(start));
        bool reached = false;
        while (std::optional<Status> status = client.NextStatus()) {
            ASSERT_EQ(status->state, State::Connecting) << status->text;
            if (status->text == c.stop_after) {
                reached = true;
                break;
            }
        }
        ASSERT_TRUE(reached);
        if (c.withhold == Withhold::DataOffer) {
            // The data hole is punched once the ctrl channel is up, after the console's ctrl request.
            for (int i = 0; i < 300 && console.rudp.SessionRequests().size() < 3; i++)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            ASSERT_GE(console.rudp.SessionRequests().size(), 3u);
        }
        if (c.withhold == Withhold::CheckAnswers) {
            auto checking = [&] {
                std::lock_guard<std::mutex> lock(console.mutex);
                return !console.check_peers.empty() && console.check_peers[0]->requests_received() > 0;
            };
            for (int i = 0; i < 300 && !checking(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(100));
            ASSERT_TRUE(checking());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500));  // well inside the stage's wait

        auto stop_at = std::chrono::steady_clock::now();
        ASSERT_TRUE(client.Send(ove::Msg::SessionStop));
        if (c.session_started) {
            EXPECT_EQ(client.NextStatus(), (Status{State::Ended, false, "Stopped"}));
        }
        std::optional<Frame> stopped = client.Next();
        ASSERT_TRUE(stopped);
        EXPECT_EQ(stopped->msg(), ove::Msg::SessionStopped);
        EXPECT_LT(std::chrono::steady_clock::now() - stop_at, std::chrono::seconds(2));
        EXPECT_EQ(EngineFdCount(client.engine().pid()), fds_before);
        client.engine().CloseStdin();
        ExpectExit(client, 0);
    }
}

}  // namespace
