// ctest: TIMEOUT 300
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "kestrin/senkusha.h"
#include "kestrin/session.h"
#include "tests/simconsole/sim_senkusha.h"

namespace {

using simconsole::SimClientMtuCommand;
using simconsole::SimSenkushaConfig;
using simconsole::SimSenkushaServer;

// A session record as the session thread has it when the network test starts: the console's
// address known, nothing else.
class TestSession {
public:
    explicit TestSession(const std::string &address) {
        kestrin_log_init(&log_, KESTRIN_LOG_ALL, &TestSession::LogCb, this);
        KestrinConnectInfo info;
        memset(&info, 0, sizeof(info));
        info.host = address.c_str();
        EXPECT_EQ(kestrin_session_init(&session_, &info, &log_), KESTRIN_ERR_SUCCESS);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
        memcpy(&session_.connect_addr, &sa, sizeof(sa));
        session_.connect_addr_len = sizeof(sa);
    }
    ~TestSession() {
        kestrin_session_fini(&session_);
        if (testing::Test::HasFailure()) {
            std::lock_guard<std::mutex> lock(mutex_);
            for (const std::string &line : lines_)
                fprintf(stderr, "  log: %s\n", line.c_str());
        }
    }

    KestrinSession *session() { return &session_; }
    bool LogContains(const std::string &needle) {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::any_of(lines_.begin(), lines_.end(),
                           [&](const std::string &line) { return line.find(needle) != std::string::npos; });
    }

private:
    static void LogCb(uint32_t, const char *line, void *user) {
        auto *self = static_cast<TestSession *>(user);
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->lines_.emplace_back(line);
    }

    KestrinLog log_;
    KestrinSession session_;
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

struct Result {
    KestrinErrorCode err = KESTRIN_ERR_UNKNOWN;
    uint32_t mtu_in = 0;
    uint32_t mtu_out = 0;
    uint64_t rtt_us = 0;
};

Result RunSenkusha(TestSession *test) {
    Result result;
    KestrinSenkusha senkusha;
    EXPECT_EQ(kestrin_senkusha_init(&senkusha, test->session()), KESTRIN_ERR_SUCCESS);
    result.err = kestrin_senkusha_run(&senkusha, &result.mtu_in, &result.mtu_out, &result.rtt_us,
                                      KESTRIN_INVALID_SOCKET);
    kestrin_senkusha_fini(&senkusha);
    return result;
}

TEST(SenkushaMtuTimeout, FiveRoundTripsWithinFloorAndCap) {
    struct Case {
        uint64_t rtt_us;
        uint64_t timeout_ms;
    };
    const Case cases[] = {{0, 5}, {400, 5}, {1000, 5}, {1200, 6}, {40000, 200}, {100000, 500}, {150000, 500}};
    for (const Case &c : cases)
        EXPECT_EQ(kestrin_senkusha_mtu_timeout_ms(c.rtt_us), c.timeout_ms) << c.rtt_us;
}

// The search finds exactly the path's MTU in both directions, and the round-trip time the
// console's delay plus what loopback adds.
TEST(Senkusha, FindsPathMtuAndRoundTripTime) {
    struct Case {
        const char *address;
        uint32_t path_mtu;
        int delay_ms;
    };
    // Every case has a delay: a probe waits only 5 round trips, and a bare loopback round trip
    // (a fraction of a millisecond) gives a 5 ms window that a loaded machine can miss.
    const Case cases[] = {
        {"127.0.0.100", 1454, 20},
        {"127.0.0.101", 1200, 30},
        {"127.0.0.102", 600, 20},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path_mtu);
        SimSenkushaConfig config;
        config.address = c.address;
        config.path_mtu = c.path_mtu;
        config.delay_ms = c.delay_ms;
        SimSenkushaServer console(config);
        ASSERT_TRUE(console.Start());
        TestSession test(c.address);

        Result result = RunSenkusha(&test);
        ASSERT_EQ(result.err, KESTRIN_ERR_SUCCESS);
        EXPECT_EQ(result.mtu_in, c.path_mtu);
        EXPECT_EQ(result.mtu_out, c.path_mtu);
        EXPECT_GE(result.rtt_us, static_cast<uint64_t>(c.delay_ms) * 1000);
        // Loopback adds well under this even under ASan on a loaded machine.
        EXPECT_LT(result.rtt_us, static_cast<uint64_t>(c.delay_ms) * 1000 + 200000);
        ASSERT_TRUE(console.WaitForMessage(8, 1, 30000)) << "no disconnect at the end";

        std::vector<uint32_t> types = console.MessageTypes();
        ASSERT_GE(types.size(), 3u);
        EXPECT_EQ(types[0], 31u);  // Takion version first
        EXPECT_EQ(types[1], 0u);   // then big
        EXPECT_EQ(types.back(), 8u);
        EXPECT_EQ(console.AnnouncedVersions(), std::vector<uint32_t>{9});
        EXPECT_EQ(console.BigVersion(), 9u);

        // The first request already asks for the largest size.
        std::vector<uint32_t> requests = console.MtuRequestSizes();
        ASSERT_FALSE(requests.empty());
        EXPECT_EQ(requests[0], 1454u);
        if (c.path_mtu == 1454) {
            EXPECT_EQ(requests.size(), 1u);
        }

        // Ten pings of 548 bytes, then probes starting at the inbound result (IP size - 28).
        std::vector<size_t> probes = console.ProbeSizes();
        ASSERT_GT(probes.size(), 10u);
        for (size_t i = 0; i < 10; i++)
            EXPECT_EQ(probes[i], 548u) << i;
        EXPECT_EQ(probes[10], c.path_mtu - 28);
        for (size_t i = 10; i < probes.size(); i++) {
            EXPECT_GE(probes[i], 576u - 28) << i;
            EXPECT_LE(probes[i], 1454u - 28) << i;
        }

        // The initial and the final client MTU command.
        std::vector<SimClientMtuCommand> commands = console.ClientMtuCommands();
        ASSERT_EQ(commands.size(), 2u);
        EXPECT_EQ(commands[0].id, 1u);
        EXPECT_EQ(commands[0].size, c.path_mtu);
        EXPECT_TRUE(commands[0].flag);
        EXPECT_EQ(commands[0].size_2, c.path_mtu);
        EXPECT_EQ(commands[1].id, 2u);
        EXPECT_FALSE(commands[1].flag);
        EXPECT_EQ(commands[1].size_2, c.path_mtu);
        EXPECT_EQ(commands[1].size, c.path_mtu == 1454 ? 1454u : c.path_mtu + 1);
        EXPECT_EQ(console.Errors(), std::vector<std::string>{});
    }
}

// Lost pongs are not failures as long as one comes back; none at all fails the ping test, and
// then the test ends with its disconnect and leaves the caller's values alone.
TEST(Senkusha, PingTestNeedsOnePong) {
    struct Case {
        const char *address;
        std::vector<bool> answers;
        KestrinErrorCode expected;
    };
    std::vector<bool> only_last(10, false);
    only_last[9] = true;
    const Case cases[] = {
        {"127.0.0.103", only_last, KESTRIN_ERR_SUCCESS},
        {"127.0.0.104", std::vector<bool>(10, false), KESTRIN_ERR_UNKNOWN},
    };
    for (const Case &c : cases) {
        SimSenkushaConfig config;
        config.address = c.address;
        config.answer_pings = c.answers;
        config.delay_ms = 20;  // an MTU probe window of 5 round trips that a loaded machine can keep
        SimSenkushaServer console(config);
        ASSERT_TRUE(console.Start());
        TestSession test(c.address);

        Result result = RunSenkusha(&test);
        EXPECT_EQ(result.err, c.expected);
        EXPECT_TRUE(test.LogContains("Senkusha pong receive timeout"));
        ASSERT_TRUE(console.WaitForMessage(8, 1, 30000));
        if (c.expected == KESTRIN_ERR_SUCCESS) {
            EXPECT_EQ(result.mtu_in, 1454u);
            EXPECT_GT(result.rtt_us, 0u);
        } else {
            EXPECT_TRUE(test.LogContains("Senkusha Ping test did not receive a single Pong"));
            EXPECT_EQ(result.mtu_in, 0u);
            EXPECT_EQ(result.rtt_us, 0u);
            // No MTU search after a failed ping test.
            EXPECT_TRUE(console.MtuRequestSizes().empty());
        }
    }
}

// A console that never acknowledges the version or never answers big ends the test with a
// time-out before any ping; a console that is not there at all ends it at once.
TEST(Senkusha, MissingAnswersEndTheTest) {
    struct Case {
        const char *address;
        bool start_console;
        bool answer_version;
        bool answer_big;
        KestrinErrorCode expected;
        const char *log;
    };
    const Case cases[] = {
        {"127.0.0.105", true, false, true, KESTRIN_ERR_TIMEOUT, "Senkusha didn't receive protocol request ack"},
        {"127.0.0.106", true, true, false, KESTRIN_ERR_TIMEOUT, "Senkusha didn't receive bang"},
        {"127.0.0.107", false, true, true, KESTRIN_ERR_DISCONNECTED, "Senkusha Takion connect failed"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.log);
        SimSenkushaConfig config;
        config.address = c.address;
        config.answer_version = c.answer_version;
        config.answer_big = c.answer_big;
        SimSenkushaServer console(config);
        if (c.start_console) {
            ASSERT_TRUE(console.Start());
        }
        TestSession test(c.address);

        Result result = RunSenkusha(&test);
        EXPECT_EQ(result.err, c.expected);
        EXPECT_TRUE(test.LogContains(c.log));
        EXPECT_TRUE(test.LogContains("Senkusha closed takion"));
        EXPECT_EQ(result.mtu_in, 0u);
        if (c.start_console) {
            EXPECT_TRUE(console.ProbeSizes().empty());
        }
    }
}

}  // namespace
