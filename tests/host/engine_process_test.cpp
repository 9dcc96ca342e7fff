// The real orvane-engine binary driven over its pipes: hello, ping, framing and the exit codes.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "protocol/messages.h"
#include "protocol/reader.h"
#include "protocol/writer.h"
#include "tests/support/engine_process.h"
#include "tests/support/loopback.h"
#include "tests/support/test_pki.h"

using testsupport::EngineProcess;
using testsupport::Frame;
using namespace std::chrono_literals;

namespace {

std::vector<uint8_t> RawFrame(uint32_t length, uint16_t type, const std::vector<uint8_t> &payload = {}) {
    std::vector<uint8_t> out;
    for (int i = 0; i < 4; i++) out.push_back(static_cast<uint8_t>(length >> (8 * i)));
    out.push_back(static_cast<uint8_t>(type));
    out.push_back(static_cast<uint8_t>(type >> 8));
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

std::vector<uint8_t> Bytes(ove::Writer &w) {
    w.Finish();
    return std::vector<uint8_t>(w.data(), w.data() + w.size());
}

ove::Writer Hello(uint32_t version) {
    ove::Writer w(ove::Msg::Hello);
    w.U32(version);
    return w;
}

ove::Writer Ping(uint64_t time, uint32_t size) {
    ove::Writer w(ove::Msg::Ping);
    w.U64(time);
    w.U32(size);
    return w;
}

void ExpectHelloReply(const Frame &frame) {
    ASSERT_EQ(frame.msg(), ove::Msg::HelloReply);
    ove::Reader r = frame.reader();
    EXPECT_EQ(r.U32(), 1u);
    EXPECT_EQ(r.Str(), "orvane-engine 1.0.0");
    EXPECT_TRUE(r.ok());
}

void ExpectCleanExit(EngineProcess &engine, int code) {
    auto status = engine.WaitExit();
    ASSERT_TRUE(status) << "engine did not exit";
    EXPECT_TRUE(status->exited) << "ended by signal " << status->signal;
    EXPECT_EQ(status->code, code);
}

// Runs a shell command line, returns (its output, its exit code).
std::pair<std::string, int> RunShell(const std::string &command) {
    std::string out;
    FILE *p = popen(command.c_str(), "r");
    if (!p) return {"", -1};
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
    int status = pclose(p);
    return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

}  // namespace

TEST(EngineProcess, HelloIsAnsweredAndAMismatchIsLogged) {
    struct Case {
        const char *name;
        std::vector<uint8_t> payload;
        const char *warning;  // null: no log line expected
    };
    const Case cases[] = {
        {"version 1", {1, 0, 0, 0}, nullptr},
        {"version 2", {2, 0, 0, 0}, "Client speaks protocol 2, this engine speaks 1"},
        {"missing version", {}, "Client speaks protocol 0, this engine speaks 1"},
    };
    EngineProcess engine;
    ASSERT_TRUE(engine.Start());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto raw = RawFrame(static_cast<uint32_t>(2 + c.payload.size()), 1, c.payload);
        ASSERT_TRUE(engine.SendRaw(raw.data(), raw.size()));
        auto frame = engine.Read();
        ASSERT_TRUE(frame);
        if (c.warning) {
            ASSERT_EQ(frame->msg(), ove::Msg::Log);
            ove::Reader r = frame->reader();
            EXPECT_EQ(r.U8(), 1);
            EXPECT_EQ(r.Str(), c.warning);
            frame = engine.Read();
            ASSERT_TRUE(frame);
        }
        ExpectHelloReply(*frame);
    }
    engine.CloseStdin();
    ExpectCleanExit(engine, 0);
}

TEST(EngineProcess, PingIsAnsweredWithPaddingUpToTheLimit) {
    struct Case {
        uint32_t asked;
        size_t padding;
    };
    const Case cases[] = {{0, 0}, {100 * 1024, 100 * 1024}, {10000000, 4194304}};
    EngineProcess engine;
    ASSERT_TRUE(engine.Start());
    uint64_t stamp = 0x1122334455667788ull;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.asked);
        ove::Writer ping = Ping(stamp, c.asked);
        ASSERT_TRUE(engine.Send(ping));
        auto pong = engine.ReadMessage(ove::Msg::Pong);
        ASSERT_TRUE(pong);
        ASSERT_EQ(pong->payload.size(), 16 + c.padding);
        ove::Reader r = pong->reader();
        EXPECT_EQ(r.U64(), stamp);
        EXPECT_NE(r.U64(), 0u);
        for (size_t i = 16; i < pong->payload.size(); i++) ASSERT_EQ(pong->payload[i], 0) << "at " << i;
        stamp++;
    }
    // Missing fields read as 0: the time stamp echoes 0 and there is no padding.
    auto bare = RawFrame(2, 50);
    ASSERT_TRUE(engine.SendRaw(bare.data(), bare.size()));
    auto pong = engine.ReadMessage(ove::Msg::Pong);
    ASSERT_TRUE(pong);
    ASSERT_EQ(pong->payload.size(), 16u);
    EXPECT_EQ(pong->reader().U64(), 0u);
}

TEST(EngineProcess, SeveralAndSplitMessagesAreHandledInOrder) {
    EngineProcess engine;
    ASSERT_TRUE(engine.Start());
    // An unknown type, then two pings and a hello in one write.
    ove::Writer unknown(static_cast<ove::Msg>(99));
    unknown.U32(7);
    ove::Writer p1 = Ping(1, 0), p2 = Ping(2, 3), hello = Hello(1);
    std::vector<uint8_t> block = Bytes(unknown);
    for (ove::Writer *w : {&p1, &p2, &hello}) {
        auto b = Bytes(*w);
        block.insert(block.end(), b.begin(), b.end());
    }
    ASSERT_TRUE(engine.SendRaw(block.data(), block.size()));
    auto f1 = engine.Read(), f2 = engine.Read(), f3 = engine.Read();
    ASSERT_TRUE(f1 && f2 && f3);
    ASSERT_EQ(f1->msg(), ove::Msg::Pong);
    EXPECT_EQ(f1->reader().U64(), 1u);
    ASSERT_EQ(f2->msg(), ove::Msg::Pong);
    EXPECT_EQ(f2->reader().U64(), 2u);
    EXPECT_EQ(f2->payload.size(), 19u);
    ExpectHelloReply(*f3);

    // A message split across writes is handled once its last byte arrives.
    ove::Writer p3 = Ping(3, 0);
    auto bytes = Bytes(p3);
    ASSERT_TRUE(engine.SendRaw(bytes.data(), 5));
    ASSERT_TRUE(engine.SendRaw(bytes.data() + 5, bytes.size() - 5));
    auto f4 = engine.Read();
    ASSERT_TRUE(f4);
    ASSERT_EQ(f4->msg(), ove::Msg::Pong);
    EXPECT_EQ(f4->reader().U64(), 3u);
}

TEST(EngineProcess, MalformedLengthEndsWithThreeAfterEarlierMessages) {
    const uint32_t bad_lengths[] = {0, 1, 0x1000001, 0xffffffff};
    for (uint32_t bad : bad_lengths) {
        SCOPED_TRACE(bad);
        EngineProcess engine;
        ASSERT_TRUE(engine.Start());
        ove::Writer hello = Hello(1);
        std::vector<uint8_t> block = Bytes(hello);
        auto broken = RawFrame(bad, 1);
        block.insert(block.end(), broken.begin(), broken.end());
        ASSERT_TRUE(engine.SendRaw(block.data(), block.size()));
        auto reply = engine.Read();
        ASSERT_TRUE(reply);
        ExpectHelloReply(*reply);
        ExpectCleanExit(engine, 3);
        EXPECT_FALSE(engine.Read(1s)) << "nothing follows a broken stream";
    }
}

TEST(EngineProcess, LargestLengthIsAccepted) {
    // 0x1000000 is the largest valid length: the engine assembles it and handles it (type 99:
    // ignored), then still answers.
    EngineProcess engine;
    ASSERT_TRUE(engine.Start());
    std::vector<uint8_t> big = RawFrame(0x1000000, 99, std::vector<uint8_t>(0x1000000 - 2, 0xab));
    ASSERT_TRUE(engine.SendRaw(big.data(), big.size()));
    ove::Writer ping = Ping(9, 0);
    ASSERT_TRUE(engine.Send(ping));
    auto pong = engine.ReadMessage(ove::Msg::Pong, 60s);
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->reader().U64(), 9u);
}

TEST(EngineProcess, ClosingStdinEndsWithZero) {
    EngineProcess engine;
    ASSERT_TRUE(engine.Start());
    ove::Writer hello = Hello(1);
    ASSERT_TRUE(engine.Send(hello));
    ASSERT_TRUE(engine.ReadMessage(ove::Msg::HelloReply));
    engine.CloseStdin();
    ExpectCleanExit(engine, 0);
}

TEST(EngineProcess, ClosedOutputEndsWithZeroNotASignal) {
    EngineProcess engine;
    ASSERT_TRUE(engine.Start());
    ove::Writer hello = Hello(1);
    ASSERT_TRUE(engine.Send(hello));
    ASSERT_TRUE(engine.ReadMessage(ove::Msg::HelloReply));
    engine.CloseStdout();
    // The next answer finds no reader.
    ove::Writer ping = Ping(1, 0);
    ASSERT_TRUE(engine.Send(ping));
    ExpectCleanExit(engine, 0);
}

TEST(EngineProcess, VersionAndMissingHandles) {
    const std::string engine = ORVANE_ENGINE_PATH;
    auto [version, version_code] = RunShell("'" + engine + "' --version <&-");
    EXPECT_EQ(version, "orvane-engine 1.0.0 (protocol 1)\n");
    EXPECT_EQ(version_code, 0);

    auto [text, code] = RunShell("'" + engine + "' <&- 2>&1");
    EXPECT_EQ(text,
              "orvane-engine is started by a client program and talks to it over stdin/stdout (see "
              "PROTOCOL.md).\n");
    EXPECT_EQ(code, 2);
}

namespace {

bool FileContains(const std::string &path, const std::string &text) {
    std::ifstream file(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    return bytes.find(text) != std::string::npos;
}

// A socket on the test's loopback address that a peer under test may reach; closed at the end.
struct LoopbackSocket {
    int fd = -1;
    uint16_t port = 0;
    explicit LoopbackSocket(int type) {
        if (type == SOCK_STREAM) {
            fd = testsupport::ListenOnTestLoopback(4, &port);
            return;
        }
        fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
        sockaddr_in addr = testsupport::TestLoopbackSockaddr(0);
        socklen_t len = sizeof(addr);
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&addr), len) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0)
            return;
        port = ntohs(addr.sin_port);
    }
    ~LoopbackSocket() {
        if (fd >= 0) close(fd);
    }
    bool Readable(std::chrono::milliseconds wait) const {
        pollfd p = {fd, POLLIN, 0};
        return poll(&p, 1, static_cast<int>(wait.count())) == 1;
    }
};

ove::Writer WakePs5(const std::string &host) {
    ove::Writer w(ove::Msg::Wake);
    w.Str(host);
    char key[16] = "1234abcd";
    w.Bytes(key, sizeof(key));
    w.Bool(true);
    return w;
}

// Where an engine sends a wake-up and its PSN device-list request when started with both test
// inputs aimed at sockets of this test: true for each that arrived within `wait` (a sanitized
// engine on a loaded machine can take seconds to start and send).
std::pair<bool, bool> ReachedByEngine(const std::string &path, std::chrono::milliseconds wait) {
    LoopbackSocket udp(SOCK_DGRAM), tcp(SOCK_STREAM);
    EXPECT_GT(udp.port, 0);
    EXPECT_GT(tcp.port, 0);
    const std::string address = testsupport::TestLoopbackAddress();
    setenv("ORVANE_TEST_DISCOVERY_TARGET", (address + ":" + std::to_string(udp.port) + ":" +
                                            std::to_string(udp.port)).c_str(), 1);
    EngineProcess engine;
    bool started = engine.Start({"--test-psn-web", address + ":" + std::to_string(tcp.port), "/dev/null"}, path);
    unsetenv("ORVANE_TEST_DISCOVERY_TARGET");
    EXPECT_TRUE(started);
    ove::Writer wake = WakePs5(address);
    EXPECT_TRUE(engine.Send(wake));
    ove::Writer list(ove::Msg::PsnDeviceList);
    list.U32(7);
    list.Str("token");
    EXPECT_TRUE(engine.Send(list));
    bool woke = udp.Readable(wait);
    bool listed = tcp.Readable(wait);
    engine.CloseStdin();
    ExpectCleanExit(engine, 0);
    return {woke, listed};
}

}  // namespace

// The shipped engine reads no environment variable and no option but "--version": the test
// inputs neither redirect its wake-up packets nor send a PSN token to a host named on its command
// line. The test build, given the same, reaches both sockets.
TEST(EngineProcess, ProductIgnoresTheTestInputs) {
    EXPECT_FALSE(FileContains(ORVANE_ENGINE_PATH, "ORVANE_TEST_DISCOVERY_TARGET"));
    EXPECT_FALSE(FileContains(ORVANE_ENGINE_PATH, "--test-psn-web"));
    EXPECT_FALSE(FileContains(ORVANE_ENGINE_PATH, "--test-stun"));
    EXPECT_FALSE(FileContains(ORVANE_ENGINE_PATH, "--test-upnp"));
    EXPECT_EQ(ReachedByEngine(ORVANE_ENGINE_PATH, 3s), std::make_pair(false, false));
    EXPECT_EQ(ReachedByEngine(ORVANE_ENGINE_TEST_PATH, 20s), std::make_pair(true, true));
}

// The process ends while a device-list thread is still inside its HTTPS request (held by a server
// that never answers): a broken stream ends it with 3 at once, the end of input with 0 after the
// bounded wait. Neither may run static destructors under that thread; under the sanitizers such a
// race ends the engine with a signal instead of its code.
TEST(EngineProcess, EndsCleanlyWhileADeviceListRequestIsHeld) {
    struct Case {
        const char *name;
        bool broken_stream;
        int code;
    };
    // A CA file the request accepts, so that it waits in the TLS handshake.
    testsupport::TestServerPki pki("Quillon Test Root", "psn.test");
    for (const Case &c : {Case{"length-1 frame", true, 3}, Case{"end of input", false, 0}}) {
        SCOPED_TRACE(c.name);
        LoopbackSocket held(SOCK_STREAM);  // accepts through its backlog, never answers
        const std::string host = testsupport::TestLoopbackAddress() + ":" + std::to_string(held.port);
        EngineProcess engine;
        ASSERT_TRUE(engine.Start({"--test-psn-web", host, pki.ca_file()}, ORVANE_ENGINE_TEST_PATH));
        ove::Writer list(ove::Msg::PsnDeviceList);
        list.U32(1);
        list.Str("token");
        ASSERT_TRUE(engine.Send(list));
        ASSERT_TRUE(held.Readable(10s)) << "the request never connected";
        // Let the request reach its handshake wait.
        std::this_thread::sleep_for(200ms);
        if (c.broken_stream) {
            auto broken = RawFrame(1, 1);
            ASSERT_TRUE(engine.SendRaw(broken.data(), broken.size()));
        } else {
            engine.CloseStdin();
        }
        ExpectCleanExit(engine, c.code);
        if (c.broken_stream) {
            // An engine that waited for the held request would have sent its failure first: the
            // request answers when it gives up, and only then would the wait end.
            EXPECT_FALSE(engine.ReadMessage(ove::Msg::PsnDeviceListReply, 1s)) << "exit 3 waited for the held request";
        }
    }
}
