/*
 * Tests for the console discovery code: packet text formatting, parsing of search answers, the
 * system version target, local port binding, wakeup datagrams sent to simulated consoles, and the
 * discovery service's host list and rate-limited logging. The service tests start `SimDiscovery`
 * consoles on loopback addresses and start the service through `ServiceFixture`, which sends its
 * pings to those consoles' ports. The service reports its host table through `HostList::Cb`, and
 * `HostList::WaitFor` blocks the test until the latest report has the expected number of hosts.
 * Most service tests call `kestrin_discovery_service_fini` before checking the log, so the lines
 * the service held back are written by then.
 */
#include "services/discovery.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <algorithm>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kestrin/lib.h"
#include "tests/support/log_capture.h"
#include "tests/simconsole/sim_discovery.h"

namespace {

class DiscoveryTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(kestrin_lib_init(), KESTRIN_ERR_SUCCESS); }
};

TEST_F(DiscoveryTest, FormatsSearchAndWakeupTexts) {
    struct Case {
        KestrinDiscoveryPacket packet;
        int expected_len;
        std::string expected;
    };
    const Case cases[] = {
        {{KESTRIN_DISCOVERY_CMD_SRCH, "00030010", 0}, 59, "SRCH * HTTP/1.1\ndevice-discovery-protocol-version:00030010\n"},
        {{KESTRIN_DISCOVERY_CMD_WAKEUP, "00020020", 305419896}, -2,
         "WAKEUP * HTTP/1.1\nclient-type:vr\nauth-type:R\nmodel:w\napp-type:r\nuser-credential:305419896\n"
         "device-discovery-protocol-version:00020020\n"},
        {{KESTRIN_DISCOVERY_CMD_SRCH, nullptr, 0}, -1, ""},
        {{static_cast<KestrinDiscoveryCmd>(7), "00030010", 0}, -1, ""},
    };
    for (const Case &c : cases) {
        char buf[512] = {};
        int len = kestrin_discovery_packet_fmt(buf, sizeof(buf), &c.packet);
        // An expected length of -1 means formatting must fail (a null version or an unknown
        // command), and the buffer is not checked. An expected length of -2 means the text is
        // compared but no fixed length is pinned.
        if (c.expected_len == -1) {
            EXPECT_EQ(len, -1);
            continue;
        }
        EXPECT_EQ(std::string(buf), c.expected);
        EXPECT_EQ(len, static_cast<int>(c.expected.size()));
        // For WAKEUP the credential is written in decimal, so 305419896 is 0x12345678.
        if (c.expected_len >= 0) {
            EXPECT_EQ(len, c.expected_len);
        }
    }
}

TEST_F(DiscoveryTest, ParsesAnswersAndRejectsMalformedOnes) {
    sockaddr_in from = {};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, "192.168.1.44", &from.sin_addr);
    // 400 bytes is longer than a short fixed field would hold; the 500 answer must still give back
    // the whole name, no id and port 0.
    const std::string long_name(400, 'n');
    struct Case {
        std::string answer;
        bool ok;
        KestrinDiscoveryHostState state;
        const char *host_id;
        uint16_t port;
        const char *name;
    };
    // The first case shows that the port is read as hex when it has a 0x prefix (0x3e5 is 997) and
    // that unknown headers such as x-other are skipped. A code of 620 maps to standby, and a code
    // of 500 maps to unknown.
    const Case cases[] = {
        {"HTTP/1.1 200 Ok\nhost-id:ABC\nhost-name:Den\nhost-request-port:0x3e5\nsystem-version:09020001\n"
         "device-discovery-protocol-version:00020020\nrunning-app-name:Game\nx-other:1\n",
         true, KESTRIN_DISCOVERY_HOST_STATE_READY, "ABC", 997, "Den"},
        {"HTTP/1.1 620 Server Standby\nhost-id:DEF\nhost-request-port:997\n", true,
         KESTRIN_DISCOVERY_HOST_STATE_STANDBY, "DEF", 997, nullptr},
        {"HTTP/1.1 500 Error\nhost-name:" + long_name + "\n", true, KESTRIN_DISCOVERY_HOST_STATE_UNKNOWN, nullptr, 0,
         long_name.c_str()},
        {"HTTP/1.1 200 Ok", false, {}, nullptr, 0, nullptr},           // status line only
        {"HTTP/1.0 200 Ok\nhost-id:X\n", false, {}, nullptr, 0, nullptr},  // wrong version
        {"HTTP/1.1 Ok\nhost-id:X\n", false, {}, nullptr, 0, nullptr},      // no code
        {"HTTP/1.1 200 Ok\nno colon here\n", false, {}, nullptr, 0, nullptr},
        {"\x01\x02\x03", false, {}, nullptr, 0, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.answer.substr(0, 40));
        // The parser receives the answer's length without the NUL, but the buffer is terminated
        // anyway, so reading one byte past the text stays inside it.
        std::vector<char> buf(c.answer.begin(), c.answer.end());
        buf.push_back('\0');
        KestrinDiscoveryHost host;
        char addr[64];
        KestrinErrorCode err = kestrin_discovery_srch_response_parse(
            &host, reinterpret_cast<sockaddr *>(&from), addr, sizeof(addr), buf.data(), c.answer.size());
        // A failed parse ends the case here, so the fields of `host` are read only after a
        // success.
        ASSERT_EQ(err == KESTRIN_ERR_SUCCESS, c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(host.state, c.state);
        EXPECT_STREQ(host.host_addr, "192.168.1.44");
        EXPECT_EQ(host.host_request_port, c.port);
        EXPECT_STREQ(host.host_id, c.host_id);
        EXPECT_STREQ(host.host_name, c.name);
    }
}

TEST_F(DiscoveryTest, TargetFromSystemVersion) {
    struct Case {
        const char *version;
        const char *protocol;
        uint32_t target;
    };
    // The table pins the mapping from version strings to targets, including the two cases that
    // give 0: a version of "0" and no version at all.
    const Case cases[] = {
        {"08050001", "00030010", 1000100}, {"08050000", "00030010", 1000000}, {"07000000", "00030010", 900},
        {"07000000", "00020020", 900},     {"08000000", "00020020", 1000},    {"06500000", "00020020", 800},
        {"0", "00020020", 0},              {nullptr, nullptr, 0},
    };
    for (const Case &c : cases) {
        KestrinDiscoveryHost host = {};
        host.system_version = c.version;
        host.device_discovery_protocol_version = c.protocol;
        EXPECT_EQ(kestrin_discovery_host_system_version_target(&host), c.target) << (c.version ? c.version : "null");
    }
}

TEST_F(DiscoveryTest, BindFallsBackToTheNextPort) {
    // Take the first free port of the range ourselves, so that the discovery must move past it.
    int blocker = socket(AF_INET, SOCK_DGRAM, 0);
    // `taken` stays 0 until a bind succeeds, and a successful bind ends the loop, so the blocker
    // holds exactly one port.
    unsigned taken = 0;
    for (unsigned port = KESTRIN_DISCOVERY_PORT_LOCAL_MIN; port < KESTRIN_DISCOVERY_PORT_LOCAL_MAX && !taken; port++) {
        sockaddr_in addr = {};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        if (bind(blocker, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0) taken = port;
    }
    ASSERT_NE(taken, 0u) << "every discovery port is in use";

    LogCapture log;
    KestrinDiscovery discovery;
    ASSERT_EQ(kestrin_discovery_init(&discovery, &log.log, AF_INET), KESTRIN_ERR_SUCCESS);
    uint16_t bound = ntohs(reinterpret_cast<sockaddr_in *>(&discovery.local_addr)->sin_port);
    // The test accepts either a port above the blocked one or a port below the range's minimum.
    EXPECT_TRUE(bound > taken || bound < KESTRIN_DISCOVERY_PORT_LOCAL_MIN) << bound;
    EXPECT_TRUE(log.Contains("Discovery failed to bind port " + std::to_string(taken) + ", trying one higher"))
        << log.All();
    kestrin_discovery_fini(&discovery);
    close(blocker);

    // Only IP families are accepted, so a Unix socket family is rejected as invalid data before
    // any socket is used.
    EXPECT_EQ(kestrin_discovery_init(&discovery, &log.log, AF_UNIX), KESTRIN_ERR_INVALID_DATA);
}

TEST_F(DiscoveryTest, WakeupSendsTheDatagramTheConsoleExpects) {
    simconsole::SimDiscoveryConfig config;
    config.address = "127.0.10.1";
    config.ps5 = true;
    config.standby = true;
    config.user_credential = 0x12345678;
    simconsole::SimDiscovery console(config);
    ASSERT_TRUE(console.Start());

    LogCapture log;
    ASSERT_EQ(kestrin_discovery_wakeup(&log.log, nullptr, "127.0.10.1", 0x12345678, true), KESTRIN_ERR_SUCCESS);
    ASSERT_TRUE(console.WaitWakeups(1, 30000));
    // The expected datagram ends with the string's terminating NUL, so the text is sent with its
    // terminator.
    const std::string expected =
        std::string("WAKEUP * HTTP/1.1\nclient-type:vr\nauth-type:R\nmodel:w\napp-type:r\nuser-credential:305419896\n"
                    "device-discovery-protocol-version:00030010\n") +
        '\0';
    EXPECT_EQ(console.Wakeups()[0].text, expected);
    // The credential matches the console's configured one, so the console leaves standby.
    EXPECT_FALSE(console.standby());

    // A PS4 is woken on its own port with its own version; here on a port of the test's choosing.
    simconsole::SimDiscoveryConfig ps4_config = config;
    ps4_config.ps5 = false;
    ps4_config.port = 0;
    ps4_config.address = "127.0.10.2";
    auto ps4 = std::make_unique<simconsole::SimDiscovery>(ps4_config);
    bool own_port = ps4->Start();  // port 987 needs privileges
    if (!own_port) {
        ps4_config.port = 19870;
        ps4 = std::make_unique<simconsole::SimDiscovery>(ps4_config);
        ASSERT_TRUE(ps4->Start());
    }
    // When the simulator holds the PS4's own port, 0 is passed as the port, and the test relies on
    // wakeup_port reaching that port by default.
    ASSERT_EQ(kestrin_discovery_wakeup_port(&log.log, nullptr, "127.0.10.2", 42, false, own_port ? 0 : ps4->port()),
              KESTRIN_ERR_SUCCESS);
    ASSERT_TRUE(ps4->WaitWakeups(1, 30000));
    EXPECT_NE(ps4->Wakeups()[0].text.find("user-credential:42\ndevice-discovery-protocol-version:00020020\n"),
              std::string::npos);
    EXPECT_TRUE(ps4->standby());  // wrong credential: stays asleep
}

TEST_F(DiscoveryTest, SendAndWakeupFailuresAreReported) {
    LogCapture log;
    // The .invalid name cannot resolve, so the failure comes from address lookup and no datagram
    // is sent.
    EXPECT_EQ(kestrin_discovery_wakeup(&log.log, nullptr, "no such host.invalid", 1, true), KESTRIN_ERR_NETWORK);
    EXPECT_TRUE(log.Contains("DiscoveryManager failed to getaddrinfo for wakeup"));

    // A send that fails is a failure on IPv6 as on IPv4 (a socket shut for writing refuses it).
    for (sa_family_t family : {AF_INET, AF_INET6}) {
        KestrinDiscovery discovery;
        if (kestrin_discovery_init(&discovery, &log.log, family) != KESTRIN_ERR_SUCCESS) {
            EXPECT_EQ(family, AF_INET6) << "IPv4 discovery must open";
            continue;  // no IPv6 on this machine
        }
        // After the socket is shut for writing, every sendto on it fails. This lets the test reach
        // the send error path without any network fault.
        shutdown(discovery.socket, SHUT_WR);
        const char *host = family == AF_INET ? "127.0.10.5" : "::1";
        EXPECT_EQ(kestrin_discovery_wakeup(&log.log, &discovery, host, 1, true), KESTRIN_ERR_NETWORK) << host;
        // The address family must be the socket's.
        const char *other = family == AF_INET ? "::1" : "127.0.10.5";
        // The family check comes before sending, so the shut socket does not matter here, and the
        // result is INVALID_DATA rather than NETWORK.
        EXPECT_EQ(kestrin_discovery_wakeup(&log.log, &discovery, other, 1, true), KESTRIN_ERR_INVALID_DATA) << other;
        kestrin_discovery_fini(&discovery);
    }
    EXPECT_TRUE(log.Contains("Discovery failed to send")) << log.All();
}

// The service's host list as its callback last reported it.
struct HostList {
    std::mutex mutex;
    std::condition_variable cond;
    std::vector<std::vector<std::string>> reports;  // per report: "id|name|addr|state|app"

    // Each entry also ends with a sixth field, the system version target. The report is built
    // outside the lock because it only reads the callback's arguments.
    static void Cb(const KestrinDiscoveryHost *hosts, size_t count, void *user) {
        auto *self = static_cast<HostList *>(user);
        std::vector<std::string> report;
        for (size_t i = 0; i < count; i++) {
            const KestrinDiscoveryHost &h = hosts[i];
            report.push_back(std::string(h.host_id) + "|" + (h.host_name ? h.host_name : "") + "|" +
                             (h.host_addr ? h.host_addr : "") + "|" + std::to_string(h.state) + "|" +
                             (h.running_app_name ? h.running_app_name : "") + "|" +
                             std::to_string(kestrin_discovery_host_system_version_target(&h)));
        }
        std::lock_guard<std::mutex> lock(self->mutex);
        self->reports.push_back(report);
        self->cond.notify_all();
    }

    // Only the latest report is checked, so an earlier report with the right count that was
    // replaced since does not count. `out` is filled only when the wait succeeds, and on a timeout
    // it keeps its old value.
    bool WaitFor(size_t count, int timeout_ms, std::vector<std::string> *out = nullptr) {
        std::unique_lock<std::mutex> lock(mutex);
        bool ok = cond.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                                [&] { return !reports.empty() && reports.back().size() == count; });
        if (ok && out) *out = reports.back();
        return ok;
    }
};

// Tests may change `ping_ms` and `hosts_max` before calling `Start`. `send_addr` is a member, so
// the address handed to the service stays valid for as long as the fixture lives.
struct ServiceFixture {
    LogCapture log;
    HostList list;
    KestrinDiscoveryService service;
    sockaddr_in send_addr = {};
    uint64_t ping_ms = 500;
    size_t hosts_max = 16;

    // Pings go to one loopback address, on the simulated consoles' ports.
    KestrinErrorCode Start(const char *address, uint16_t ps4_port, uint16_t ps5_port) {
        send_addr.sin_family = AF_INET;
        inet_pton(AF_INET, address, &send_addr.sin_addr);
        KestrinDiscoveryServiceOptions options = {};
        options.hosts_max = hosts_max;
        // A host is dropped after three unanswered pings. With `ping_initial_ms` at 0, the first
        // search goes out at once.
        options.host_drop_pings = 3;
        options.ping_ms = ping_ms;
        options.ping_initial_ms = 0;
        options.send_addr = reinterpret_cast<sockaddr *>(&send_addr);
        options.send_addr_size = sizeof(send_addr);
        options.ps4_port = ps4_port;
        options.ps5_port = ps5_port;
        options.cb = HostList::Cb;
        options.cb_user = &list;
        return kestrin_discovery_service_init(&service, &options, &log.log);
    }
};

TEST_F(DiscoveryTest, ServiceListsConsolesAndDropsASilentOne) {
    simconsole::SimDiscoveryConfig ps5_config;
    ps5_config.address = "127.0.10.3";
    ps5_config.port = 19302;
    ps5_config.host_id = "PS5HOSTID";
    ps5_config.host_name = "PS5-Den";
    ps5_config.system_version = "08050001";
    ps5_config.running_app_titleid = "PPSA01234";
    ps5_config.running_app_name = "Some Game";
    simconsole::SimDiscovery ps5(ps5_config);
    simconsole::SimDiscoveryConfig ps4_config;
    ps4_config.address = "127.0.10.3";
    ps4_config.port = 19870;
    ps4_config.ps5 = false;
    ps4_config.standby = true;
    ps4_config.host_id = "PS4HOSTID";
    ps4_config.host_name = "PS4-Attic";
    ps4_config.system_version = "07000000";
    simconsole::SimDiscovery ps4(ps4_config);
    ASSERT_TRUE(ps5.Start());
    ASSERT_TRUE(ps4.Start());

    ServiceFixture f;
    ASSERT_EQ(f.Start("127.0.10.3", ps4.port(), ps5.port()), KESTRIN_ERR_SUCCESS);
    std::vector<std::string> hosts;
    ASSERT_TRUE(f.list.WaitFor(2, 10000, &hosts)) << f.log.All();
    // The callback's order is not fixed, so the hosts are sorted before they are compared. After
    // sorting, PS4HOSTID comes before PS5HOSTID.
    std::sort(hosts.begin(), hosts.end());
    // State 2 is the standby PS4, which has no running app. State 1 is the ready PS5, which is
    // running its app.
    EXPECT_EQ(hosts[0], "PS4HOSTID|PS4-Attic|127.0.10.3|2||900");
    EXPECT_EQ(hosts[1], "PS5HOSTID|PS5-Den|127.0.10.3|1|Some Game|1000100");
    // Each console got the search in its own form.
    EXPECT_NE(ps4.Searches()[0].text.find("version:00020020\n"), std::string::npos);
    EXPECT_EQ(ps5.Searches()[0].text,
              std::string("SRCH * HTTP/1.1\ndevice-discovery-protocol-version:00030010\n") + '\0');

    // The clock starts here, so `elapsed` measures how long the service keeps a silent console
    // listed.
    auto silenced = std::chrono::steady_clock::now();
    ps4.SetSilent(true);
    ASSERT_TRUE(f.list.WaitFor(1, 10000, &hosts)) << f.log.All();
    auto elapsed = std::chrono::steady_clock::now() - silenced;
    EXPECT_EQ(hosts[0].substr(0, 9), "PS5HOSTID");
    // Three unanswered pings are tolerated: the console is not dropped at the first miss.
    EXPECT_GE(elapsed, std::chrono::milliseconds(1000));
    EXPECT_TRUE(f.log.Contains("Discovery Service: Host with id PS4HOSTID is no longer available"));

    // Answering again makes it a new host.
    ps4.SetSilent(false);
    // The host is only back once the latest report lists two hosts again.
    ASSERT_TRUE(f.list.WaitFor(2, 10000)) << f.log.All();
    kestrin_discovery_service_fini(&f.service);
}

TEST_F(DiscoveryTest, ServiceSaysAFailingSearchOnceNotEveryRound) {
    ServiceFixture f;
    // Pinging every 20 ms makes the six failed rounds quick, well inside the 20 s deadline.
    f.ping_ms = 20;
    ASSERT_EQ(f.Start("127.0.10.6", 19870, 19302), KESTRIN_ERR_SUCCESS);
    shutdown(f.service.discovery.socket, SHUT_WR);  // every search from now on fails
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (f.log.Count("failed to send ping for PS5") < 6 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    kestrin_discovery_service_fini(&f.service);
    // `fini` has stopped the service before this check, so the counts below can no longer grow.
    ASSERT_GE(f.log.Count("failed to send ping for PS5"), 6u) << f.log.All();
    // Said as an error when it starts (for each search, unless the socket was shut mid-round),
    // with the reason; the later rounds only at debug level.
    size_t errors = f.log.CountAt(KESTRIN_LOG_ERROR, "failed to send ping");
    EXPECT_GE(errors, 1u) << f.log.All();
    EXPECT_LE(errors, 2u) << f.log.All();
    EXPECT_EQ(f.log.CountAt(KESTRIN_LOG_ERROR, "failed to send ping for PS5: Broken pipe"), 1u) << f.log.All();
    // The service's send failures are logged with their own text, never with the plain discovery
    // send line.
    EXPECT_FALSE(f.log.Contains("Discovery failed to send")) << f.log.All();
}

TEST_F(DiscoveryTest, ServiceIgnoresMalformedAnswers) {
    simconsole::SimDiscoveryConfig config;
    config.address = "127.0.10.4";
    config.port = 19302;
    simconsole::SimDiscovery console(config);
    ASSERT_TRUE(console.Start());
    ServiceFixture f;
    ASSERT_EQ(f.Start("127.0.10.4", 19870, console.port()), KESTRIN_ERR_SUCCESS);

    const std::string raws[] = {
        "HTTP/1.1 200 Ok\nhost-name:No Id\n",  // never enters the table
        "HTTP/1.1 200",                        // truncated
        std::string(600, 'x'),                 // longer than a datagram the service reads
        "HTTP/1.1 200 Ok\nhost-id:" + std::string(450, 'i') + "\n",  // over-long id, cut at 511 bytes
    };
    size_t seen = 0;
    for (const std::string &raw : raws) {
        console.SetRawAnswer(raw);
        // Waiting for two more searches past the current count makes sure that at least one search
        // was answered with this raw text.
        seen = console.Searches().size();
        ASSERT_TRUE(console.WaitSearches(seen + 2, 10000));
    }
    EXPECT_TRUE(f.log.Contains("Discovery Service received host without id")) << f.log.All();
    EXPECT_TRUE(f.log.Contains("Discovery Response invalid")) << f.log.All();

    // After all that the service still works.
    console.SetRawAnswer("");
    ASSERT_TRUE(f.list.WaitFor(1, 10000));
    kestrin_discovery_service_fini(&f.service);
}

TEST_F(DiscoveryTest, ServiceSaysEachKindOfBadAnswerOncePerIntervalAndCountsTheRest) {
    // One host on the LAN answering as fast as it can: answers that do not parse, answers without
    // an id, and answers of ever new consoles once the table is full.
    ServiceFixture f;
    f.hosts_max = 2;
    f.ping_ms = 60000;  // one search at the start: no console is dropped while the flood lasts
    ASSERT_EQ(f.Start("127.0.10.7", 19870, 19302), KESTRIN_ERR_SUCCESS);
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    // The flood goes straight to the service's own bound port, from a socket that the service
    // never searched.
    to.sin_port = reinterpret_cast<const sockaddr_in *>(&f.service.discovery.local_addr)->sin_port;
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    int flooder = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(flooder, 0);

    constexpr int kEach = 600;
    constexpr int kBatch = 50;  // well inside the receive buffer, so that the kernel drops none
    for (int i = 0; i < kEach; i++) {
        const std::string answers[] = {
            "not an answer " + std::to_string(i),
            "HTTP/1.1 200 Ok\nhost-name:No Id " + std::to_string(i) + "\n",
            "HTTP/1.1 200 Ok\nhost-id:FLOOD" + std::to_string(i) + "\n",
        };
        for (const std::string &answer : answers)
            ASSERT_EQ(sendto(flooder, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof(to)),
                      static_cast<ssize_t>(answer.size()));
        if ((i + 1) % kBatch != 0)
            continue;
        // Until the service has taken every datagram sent so far (FIONREAD reads the next one's size).
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // `pending` starts at 1 so that the loop runs at least once. If the deadline passes first,
        // it stays above 0 and the assertion fails.
        int pending = 1;
        while (ioctl(f.service.discovery.socket, FIONREAD, &pending) == 0 && pending > 0 &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_EQ(pending, 0);
    }
    close(flooder);
    // The last datagram taken is handled before the service stops, which says what it held back.
    kestrin_discovery_service_fini(&f.service);

    // With `hosts_max` at 2, only FLOOD0 and FLOOD1 enter the table.
    EXPECT_EQ(f.log.Count("Discovery Service detected new host with id FLOOD"), 2u) << f.log.All();
    struct Kind {
        const char *line;
        uint32_t level;
        int held;  // the first is said, these are counted
    };
    // Each kind's first line is said and the rest are counted: 600 - 1 = 599 for the first two
    // kinds. For the full table, 600 - 2 - 1 = 597, because two ids fill the table, the third is
    // said and the remaining 597 are counted.
    const Kind kinds[] = {
        {"Discovery Response invalid", KESTRIN_LOG_INFO, kEach - 1},
        {"Discovery Service received host without id", KESTRIN_LOG_ERROR, kEach - 1},
        {"Discovery Service received new host, but no space available", KESTRIN_LOG_ERROR, kEach - 2 - 1},
    };
    for (const Kind &k : kinds) {
        SCOPED_TRACE(k.line);
        // `Count` matches substrings, so 2 means the first line plus the one count line. No other
        // line of the kind was said in the interval.
        EXPECT_EQ(f.log.Count(k.line), 2u) << f.log.All();
        EXPECT_EQ(f.log.CountAt(k.level, k.line), 2u) << f.log.All();
        EXPECT_EQ(f.log.Count(std::string(k.line) + ": " + std::to_string(k.held) + " more "), 1u) << f.log.All();
    }
}

TEST_F(DiscoveryTest, ServiceSaysAFewNewConsolesPerIntervalAndCountsTheRest) {
    // A host sending ever new ids: each is a new console, but only the first few are said.
    ServiceFixture f;
    // The table holds all 40 ids, so every answer is a new host and none is refused for lack of
    // space.
    f.hosts_max = 40;
    f.ping_ms = 60000;
    ASSERT_EQ(f.Start("127.0.10.8", 19870, 19302), KESTRIN_ERR_SUCCESS);
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = reinterpret_cast<const sockaddr_in *>(&f.service.discovery.local_addr)->sin_port;
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    int flooder = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(flooder, 0);
    for (int i = 0; i < 40; i++) {
        const std::string answer = "HTTP/1.1 200 Ok\nhost-id:NEW" + std::to_string(i) + "\n";
        ASSERT_EQ(sendto(flooder, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof(to)),
                  static_cast<ssize_t>(answer.size()));
    }
    close(flooder);
    ASSERT_TRUE(f.list.WaitFor(40, 10000)) << f.log.All();
    kestrin_discovery_service_fini(&f.service);
    // 8 new hosts are said and the other 40 - 8 = 32 are counted in a single line. That line is
    // said when the service stops, because a 60 s interval does not end during the test.
    EXPECT_EQ(f.log.Count("Discovery Service detected new host with id NEW"), 8u) << f.log.All();
    EXPECT_EQ(f.log.Count("Discovery Service detected new host: 32 more in "), 1u) << f.log.All();
}

}  // namespace
