// Discovery, wake-up and registration through the real orvane-engine binary, against the simulated
// console on the test's own loopback address.
#include "host/service_handlers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/adapters.h"
#include "protocol/messages.h"
#include "protocol/reader.h"
#include "protocol/wire_values.h"
#include "protocol/writer.h"
#include "tests/simconsole/sim_discovery.h"
#include "tests/simconsole/sim_regist.h"
#include "tests/support/engine_process.h"
#include "tests/support/loopback.h"

namespace platform = orvane::platform;

using testsupport::EngineProcess;
using testsupport::Frame;
using namespace std::chrono_literals;

namespace {

const std::string kRejectedText =
    "the console rejected the code (check the 8-digit code and that both devices are on the same network)";

TEST(ServiceHandlers, BroadcastSubnetsFromTheAdapterList) {
    platform::SetAdapterLister([](std::vector<platform::AdapterAddress> &out) {
        out = {
            {"eth0", platform::AdapterKind::Ethernet, "192.168.1.20", "255.255.255.0"},
            {"lo", platform::AdapterKind::Other, "127.0.0.1", "255.0.0.0"},
            {"eth1", platform::AdapterKind::Ethernet, "10.0.0.5", "255.0.0.0"},
            {"eth2", platform::AdapterKind::Ethernet, "0.0.0.0", "255.255.255.0"},
            {"eth3", platform::AdapterKind::Ethernet, "not an address", "255.255.255.0"},
            {"eth4", platform::AdapterKind::Ethernet, "172.16.0.9", ""},
            {"wlan0", platform::AdapterKind::Wireless, "172.20.4.3", "255.255.252.0"},
        };
        return true;
    });
    std::vector<std::string> got;
    for (const sockaddr_in &subnet : ListBroadcastSubnets()) {
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &subnet.sin_addr, text, sizeof(text));
        EXPECT_EQ(subnet.sin_port, 0);
        got.push_back(text);
    }
    EXPECT_EQ(got, (std::vector<std::string>{"192.168.1.255", "10.255.255.255", "172.20.7.255"}));

    platform::SetAdapterLister([](std::vector<platform::AdapterAddress> &) { return false; });
    EXPECT_TRUE(ListBroadcastSubnets().empty());
    platform::SetAdapterLister(nullptr);
}

struct DiscoveredHost {
    ove::ConsoleState state;
    std::string name, address, host_id, system_version, app_name;
    bool ps5;
    uint32_t target;
};

std::vector<DiscoveredHost> ParseHosts(const Frame &frame) {
    ove::Reader r = frame.reader();
    std::vector<DiscoveredHost> hosts(r.U32());
    for (DiscoveredHost &h : hosts) {
        h.state = static_cast<ove::ConsoleState>(r.U8());
        h.name = r.Str();
        h.address = r.Str();
        h.host_id = r.Str();
        h.system_version = r.Str();
        h.app_name = r.Str();
        h.ps5 = r.Bool();
        h.target = r.U32();
    }
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.remaining(), 0u);
    std::sort(hosts.begin(), hosts.end(),
              [](const DiscoveredHost &a, const DiscoveredHost &b) { return a.host_id < b.host_id; });
    return hosts;
}

// Reads until a Msg::DiscoveryHosts with count hosts arrives; the log lines seen on the way are kept.
std::optional<std::vector<DiscoveredHost>> WaitHosts(EngineProcess &engine, size_t count,
                                                     std::vector<std::string> *logs) {
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
        auto frame = engine.Read(30s);
        if (!frame) return std::nullopt;
        if (frame->msg() == ove::Msg::Log) {
            ove::Reader r = frame->reader();
            r.U8();
            logs->push_back(r.Str());
        } else if (frame->msg() == ove::Msg::DiscoveryHosts) {
            auto hosts = ParseHosts(*frame);
            if (hosts.size() == count) return hosts;
        }
    }
    return std::nullopt;
}

// The text of the next log line that contains needle (other frames and lines are dropped).
std::optional<std::string> WaitLog(EngineProcess &engine, const std::string &needle) {
    while (auto frame = engine.Read(30s)) {
        if (frame->msg() != ove::Msg::Log) continue;
        ove::Reader r = frame->reader();
        r.U8();
        std::string line = r.Str();
        if (line.find(needle) != std::string::npos) return line;
    }
    return std::nullopt;
}

size_t CountContaining(const std::vector<std::string> &lines, const std::string &needle) {
    return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string &line) {
        return line.find(needle) != std::string::npos;
    }));
}

ove::Writer Bare(ove::Msg type) { return ove::Writer(type); }

TEST(ServiceHandlers, DiscoveryListsConsolesAndDropsASilentOne) {
    const std::string address = testsupport::TestLoopbackAddress();
    simconsole::SimDiscoveryConfig ps5_config;
    ps5_config.address = address;
    ps5_config.port = 19302;
    ps5_config.host_id = "B-PS5";
    ps5_config.host_name = "PS5-Den";
    ps5_config.system_version = "08050001";
    ps5_config.running_app_titleid = "PPSA01234";
    ps5_config.running_app_name = "Some Game";
    simconsole::SimDiscoveryConfig ps4_config;
    ps4_config.address = address;
    ps4_config.port = 19870;
    ps4_config.ps5 = false;
    ps4_config.standby = true;
    ps4_config.host_id = "A-PS4";
    ps4_config.host_name = "PS4-Attic";
    ps4_config.system_version = "07000000";
    simconsole::SimDiscovery ps5(ps5_config), ps4(ps4_config);
    ASSERT_TRUE(ps5.Start());
    ASSERT_TRUE(ps4.Start());

    setenv("ORVANE_TEST_DISCOVERY_TARGET", (address + ":19870:19302").c_str(), 1);
    EngineProcess engine;
    ASSERT_TRUE(engine.Start({}, ORVANE_ENGINE_TEST_PATH));
    ove::Writer start = Bare(ove::Msg::DiscoveryStart);
    ASSERT_TRUE(engine.Send(start));
    ove::Writer start_again = Bare(ove::Msg::DiscoveryStart);
    ASSERT_TRUE(engine.Send(start_again));

    std::vector<std::string> logs;
    auto hosts = WaitHosts(engine, 2, &logs);
    ASSERT_TRUE(hosts);
    EXPECT_EQ(CountContaining(logs, "Discovery running on "), 1u);  // the second start is ignored
    const DiscoveredHost &h4 = (*hosts)[0];
    EXPECT_EQ(h4.state, ove::ConsoleState::Standby);
    EXPECT_EQ(h4.name, "PS4-Attic");
    EXPECT_EQ(h4.address, address);
    EXPECT_EQ(h4.host_id, "A-PS4");
    EXPECT_EQ(h4.system_version, "07000000");
    EXPECT_EQ(h4.app_name, "");
    EXPECT_FALSE(h4.ps5);
    EXPECT_EQ(h4.target, 900u);
    const DiscoveredHost &h5 = (*hosts)[1];
    EXPECT_EQ(h5.state, ove::ConsoleState::Ready);
    EXPECT_EQ(h5.name, "PS5-Den");
    EXPECT_EQ(h5.host_id, "B-PS5");
    EXPECT_EQ(h5.app_name, "Some Game");
    EXPECT_TRUE(h5.ps5);
    EXPECT_EQ(h5.target, 1000100u);

    auto silenced = std::chrono::steady_clock::now();
    ps4.SetSilent(true);
    hosts = WaitHosts(engine, 1, &logs);
    ASSERT_TRUE(hosts);
    EXPECT_EQ((*hosts)[0].host_id, "B-PS5");
    // Not at the first missed ping: three are tolerated (about two seconds).
    EXPECT_GE(std::chrono::steady_clock::now() - silenced, 1000ms);

    ove::Writer stop = Bare(ove::Msg::DiscoveryStop);
    ASSERT_TRUE(engine.Send(stop));
    engine.CloseStdin();
    auto status = engine.WaitExit();
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->exited);
    EXPECT_EQ(status->code, 0);
    unsetenv("ORVANE_TEST_DISCOVERY_TARGET");
}

// Whether every page of the engine's output pipe is taken, so that its writer is stuck. A large write
// never tops up the half-filled page that a small frame nobody read (a log line written after the
// test's last read) left behind, so a full pipe can hold up to a page less than its capacity.
bool EngineOutputFull(EngineProcess &engine, int *queued) {
    const int capacity = fcntl(engine.output_fd(), F_GETPIPE_SZ);
    return capacity > 0 && ioctl(engine.output_fd(), FIONREAD, queued) == 0 &&
           *queued > capacity - static_cast<int>(sysconf(_SC_PAGESIZE));
}

// The engine's output pipe holds nothing more: a client that has stopped reading for a while (busy
// starting its window, or a pipe the system kept small). Fills it with pong padding and waits until
// the engine's writer is stuck.
void FillEngineOutput(EngineProcess &engine) {
    const int capacity = fcntl(engine.output_fd(), F_GETPIPE_SZ);
    ASSERT_GT(capacity, 0);
    for (int sent = 0; sent <= capacity; sent += 4 * 1024 * 1024) {
        ove::Writer ping(ove::Msg::Ping);
        ping.U64(1);
        ping.U32(4 * 1024 * 1024);
        ASSERT_TRUE(engine.Send(ping));
    }
    int queued = 0;
    for (auto deadline = std::chrono::steady_clock::now() + 60s; !EngineOutputFull(engine, &queued);) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << queued << " of " << capacity << " bytes";
        std::this_thread::sleep_for(10ms);
    }
}

// The searches go on every 500 ms whatever the client does with the engine's output: a host list
// or a log line that cannot be written while nobody reads must not hold up the search thread, or
// every console drops out of the list after 2 s. A held-up thread searches no more at all, which
// shows whatever the machine's load (the gaps between searches on a busy machine say nothing).
TEST(ServiceHandlers, SearchesKeepTheirRhythmWhileNobodyReadsTheOutput) {
    struct Case {
        const char *what;
        bool second_console;  // a console not seen before answers (a log line and a new list)
    };
    const Case cases[] = {
        {"the console's running game changes", false},
        {"a second console appears", true},
    };
    const std::string address = testsupport::TestLoopbackAddress();
    setenv("ORVANE_TEST_DISCOVERY_TARGET", (address + ":19870:19302").c_str(), 1);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        simconsole::SimDiscoveryConfig ps5_config;
        ps5_config.address = address;
        ps5_config.port = 19302;
        ps5_config.host_id = "B-PS5";
        ps5_config.running_app_titleid = "PPSA01234";
        ps5_config.running_app_name = "Some Game";
        simconsole::SimDiscoveryConfig ps4_config;
        ps4_config.address = address;
        ps4_config.port = 19870;
        ps4_config.ps5 = false;
        ps4_config.host_id = "A-PS4";
        simconsole::SimDiscovery ps5(ps5_config), ps4(ps4_config);
        ASSERT_TRUE(ps5.Start());
        ASSERT_TRUE(ps4.Start());
        ps4.SetSilent(true);

        EngineProcess engine;
        ASSERT_TRUE(engine.Start({}, ORVANE_ENGINE_TEST_PATH));
        ove::Writer start(ove::Msg::DiscoveryStart);
        ASSERT_TRUE(engine.Send(start));
        std::vector<std::string> logs;
        ASSERT_TRUE(WaitHosts(engine, 1, &logs));

        ASSERT_NO_FATAL_FAILURE(FillEngineOutput(engine));
        if (c.second_console) {
            ps4.SetSilent(false);
        } else {
            std::string answer = ps5.Answer();
            answer.replace(answer.find("Some Game"), 9, "Other Game");
            ps5.SetRawAnswer(answer);
        }
        // Six more searches (three seconds at the engine's pace), all while the output stays full:
        // the change was written or is waiting to be, and no search waited for it.
        const size_t before = ps5.Searches().size();
        ps5.WaitSearches(before + 6, 60000);
        EXPECT_GE(ps5.Searches().size(), before + 6);
        int queued = 0;
        EXPECT_TRUE(EngineOutputFull(engine, &queued)) << queued << " bytes in the engine's output";

        engine.CloseStdout();
        engine.CloseStdin();
        auto status = engine.WaitExit();
        ASSERT_TRUE(status);
        EXPECT_TRUE(status->exited);
        EXPECT_EQ(status->code, 0);
    }
    unsetenv("ORVANE_TEST_DISCOVERY_TARGET");
}

ove::Writer Wake(const std::string &host, const std::string &key, bool ps5) {
    ove::Writer w(ove::Msg::Wake);
    w.Str(host);
    char bytes[16] = {};
    memcpy(bytes, key.data(), std::min<size_t>(key.size(), 16));
    w.Bytes(bytes, 16);
    w.Bool(ps5);
    return w;
}

TEST(ServiceHandlers, WakeSendsTheDatagramTheConsoleExpects) {
    const std::string address = testsupport::TestLoopbackAddress();
    simconsole::SimDiscoveryConfig config;
    config.address = address;  // the console's own port 9302
    config.standby = true;
    config.user_credential = 0x1234abcd;
    simconsole::SimDiscovery console(config);
    ASSERT_TRUE(console.Start());

    EngineProcess engine;
    ASSERT_TRUE(engine.Start());
    struct Case {
        std::string key;
        bool sent;
    };
    const Case cases[] = {
        {"123456789", false},                     // nine digits
        {std::string(16, 'a'), false},            // no NUL at all: read no further than 16 bytes
        {"1234abcd", true},                       // exactly eight
    };
    for (const Case &c : cases) {
        ove::Writer wake = Wake(address, c.key, true);
        ASSERT_TRUE(engine.Send(wake));
        auto line = WaitLog(engine, "Wake");
        ASSERT_TRUE(line) << c.key;
        EXPECT_EQ(*line, c.sent ? "Wake packet sent to " + address : "Wake: unexpected registration key format");
    }
    // A wake without its PS5 byte is ignored.
    ove::Writer shortWake(ove::Msg::Wake);
    shortWake.Str(address);
    shortWake.Zeros(16);
    ASSERT_TRUE(engine.Send(shortWake));

    ASSERT_TRUE(console.WaitWakeups(1, 30000));
    const std::string expected =
        std::string("WAKEUP * HTTP/1.1\nclient-type:vr\nauth-type:R\nmodel:w\napp-type:r\nuser-credential:305441741\n"
                    "device-discovery-protocol-version:00030010\n") +
        '\0';
    EXPECT_EQ(console.Wakeups()[0].text, expected);
    EXPECT_FALSE(console.standby());

    engine.CloseStdin();
    auto status = engine.WaitExit();
    ASSERT_TRUE(status);
    EXPECT_EQ(console.Wakeups().size(), 1u);
}

ove::Writer RegistrationStart(const std::string &host, uint32_t target, uint32_t pin, bool with_console_pin = true) {
    ove::Writer w(ove::Msg::RegistrationStart);
    w.Str(host);
    w.U32(target);
    w.U64(0x0807060504030201ull);
    w.U32(pin);
    if (with_console_pin) w.U32(9876);
    return w;
}

struct RegistrationResult {
    bool ok;
    std::string error;
    std::string nickname;
    uint8_t mac[6];
    uint32_t target;
    uint8_t regist_key[16];
    uint8_t rp_key[16];
    uint32_t rp_key_type;
    uint32_t console_pin;
};

std::optional<RegistrationResult> ReadResult(EngineProcess &engine) {
    auto frame = engine.ReadMessage(ove::Msg::RegistrationResult, 30s);
    if (!frame) return std::nullopt;
    ove::Reader r = frame->reader();
    RegistrationResult result = {};
    result.ok = r.Bool();
    result.error = r.Str();
    if (result.ok) {
        result.nickname = r.Str();
        r.Bytes(result.mac, 6);
        result.target = r.U32();
        r.Bytes(result.regist_key, 16);
        r.Bytes(result.rp_key, 16);
        result.rp_key_type = r.U32();
        result.console_pin = r.U32();
    }
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.remaining(), 0u);
    return result;
}

TEST(ServiceHandlers, RegistrationReturnsTheConsoleKeys) {
    const std::string address = testsupport::TestLoopbackAddress();
    simconsole::SimRegistConfig config;
    config.address = address;
    config.target = 1000100;
    config.pin = 24681357;
    config.nickname = "PS5-Den";
    simconsole::SimRegist console(config);
    ASSERT_TRUE(console.Start());

    EngineProcess engine;
    ASSERT_TRUE(engine.Start());
    ove::Writer start = RegistrationStart(address, 1000100, 24681357);
    ASSERT_TRUE(engine.Send(start));
    auto result = ReadResult(engine);
    ASSERT_TRUE(result);
    ASSERT_TRUE(result->ok) << result->error;
    EXPECT_EQ(result->error, "");
    EXPECT_EQ(result->nickname, "PS5-Den");
    const uint8_t mac[6] = {0xa0, 0xb1, 0xc2, 0xd3, 0xe4, 0xf5};
    EXPECT_EQ(memcmp(result->mac, mac, 6), 0);
    EXPECT_EQ(result->target, 1000100u);
    EXPECT_EQ(memcmp(result->regist_key, "12345678\0\0\0\0\0\0\0\0", 16), 0);
    EXPECT_EQ(result->rp_key[0], 0x00);
    EXPECT_EQ(result->rp_key[15], 0xff);
    EXPECT_EQ(result->rp_key_type, 2u);
    EXPECT_EQ(result->console_pin, 9876u);
    // The account id reached the console as its 8 little-endian bytes (01..08) in base64.
    EXPECT_NE(console.LastRequest().client_text.find("Np-AccountId: AQIDBAUGBwg=\r\n"), std::string::npos);

    engine.CloseStdin();
    ASSERT_TRUE(engine.WaitExit());
}

TEST(ServiceHandlers, RegistrationFailuresGiveTheirTexts) {
    const std::string address = testsupport::TestLoopbackAddress();
    EngineProcess engine;
    ASSERT_TRUE(engine.Start());

    struct Case {
        simconsole::SimRegistMode mode;
        uint32_t pin;  // the console expects 11112222
        bool stop;
        std::string text;
    };
    const Case cases[] = {
        {simconsole::SimRegistMode::Normal, 99998888, false, kRejectedText},           // wrong PIN
        {simconsole::SimRegistMode::NoResponse, 11112222, true, "registration cancelled"},
        {simconsole::SimRegistMode::NoSearchAnswer, 11112222, false, kRejectedText},   // time-out
        {simconsole::SimRegistMode::BadEncryption, 11112222, false, kRejectedText},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(static_cast<int>(c.mode));
        simconsole::SimRegistConfig config;
        config.address = address;
        config.target = 1000;
        config.pin = 11112222;
        config.mode = c.mode;
        simconsole::SimRegist console(config);
        ASSERT_TRUE(console.Start());

        auto started = std::chrono::steady_clock::now();
        ove::Writer start = RegistrationStart(address, 1000, c.pin);
        ASSERT_TRUE(engine.Send(start));
        if (c.stop) {
            ASSERT_TRUE(WaitLog(engine, "Regist waiting for response"));
            ove::Writer stop = Bare(ove::Msg::RegistrationStop);
            ASSERT_TRUE(engine.Send(stop));
        }
        auto result = ReadResult(engine);
        ASSERT_TRUE(result);
        EXPECT_FALSE(result->ok);
        EXPECT_EQ(result->error, c.text);
        if (c.mode == simconsole::SimRegistMode::NoSearchAnswer) {
            EXPECT_GE(std::chrono::steady_clock::now() - started, 2900ms);
        }
    }

    // A request without its console PIN is refused at once.
    ove::Writer bad = RegistrationStart(address, 1000, 11112222, false);
    ASSERT_TRUE(engine.Send(bad));
    auto result = ReadResult(engine);
    ASSERT_TRUE(result);
    EXPECT_FALSE(result->ok);
    EXPECT_EQ(result->error, "bad request");

    engine.CloseStdin();
    auto status = engine.WaitExit();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 0);
}

}  // namespace
