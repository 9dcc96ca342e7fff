/*
 * Tests the registration module. It checks the request header it formats for each target and the
 * parser for answer payloads, against fixed text. It also runs whole registrations against a
 * simulated console on loopback addresses. Each `Registration` starts one run, and its `EventSink`
 * collects the events that arrive on the registration's thread. Tests wait on the sink's condition
 * variable before reading results. `DumpedBytes` rebuilds the bytes in the log's hex dumps, so
 * secrets can be searched for in dumped form as well as in plain log text.
 */
#include "kestrin/regist.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kestrin/lib.h"
#include "kestrin/protocol_constants.h"
#include "tests/support/log_capture.h"
#include "tests/simconsole/sim_regist.h"

namespace {

class RegistTest : public ::testing::Test {
protected:
    // An ASSERT in SetUp skips the test body when library init fails, so no case runs on an
    // uninitialised library.
    void SetUp() override { ASSERT_EQ(kestrin_lib_init(), KESTRIN_ERR_SUCCESS); }
};

TEST_F(RegistTest, RequestHeaderByTarget) {
    struct Case {
        uint32_t target;
        const char *path;
        const char *rp_version_line;  // null: no RP-Version line
    };
    // The target alone picks the path and whether an RP-Version line follows. 1000000 and 1000100
    // share a path and differ only in that line.
    const Case cases[] = {
        {800, "/sce/rp/regist", nullptr},
        {900, "/sce/rp/regist", "RP-Version: 9.0\r\n"},
        {1000, "/sie/ps4/rp/sess/rgst", "RP-Version: 10.0\r\n"},
        {1000000, "/sie/ps5/rp/sess/rgst", nullptr},
        {1000100, "/sie/ps5/rp/sess/rgst", "RP-Version: 1.0\r\n"},
    };
    for (const Case &c : cases) {
        char buf[256];
        // The returned length counts the written header bytes, so the comparison below builds a
        // string of exactly that many bytes.
        int len = kestrin_regist_format_request_header(buf, sizeof(buf), c.target, "10.0.2.15", 520);
        ASSERT_GT(len, 0);
        std::string expected = std::string("POST ") + c.path +
                               " HTTP/1.1\r\n HTTP/1.1\r\nHOST: 10.0.2.15\r\nUser-Agent: remoteplay Windows\r\n"
                               "Connection: close\r\nContent-Length: 520\r\n" +
                               (c.rp_version_line ? c.rp_version_line : "") + "\r\n";
        EXPECT_EQ(std::string(buf, static_cast<size_t>(len)), expected) << c.target;
    }
    char small[64];
    // The first line alone for target 1000100 is 37 characters, so the full header cannot fit in
    // 64 bytes and the call must return -1.
    EXPECT_EQ(kestrin_regist_format_request_header(small, sizeof(small), 1000100, "10.0.2.15", 520), -1);
}

TEST_F(RegistTest, ParsesAnswerPayloads) {
    // Sixteen hex digits of RegistKey fill 8 bytes, and 32 digits of RP-Key fill all 16 bytes of
    // the key.
    const std::string good =
        "AP-Ssid: PS4-1\r\nPS4-Mac: A0B1C2D3E4F5\r\nPS4-RegistKey: 3132333435363738\r\nRP-KeyType: 0x2\r\n"
        "RP-Key: 00112233445566778899aabbccddeeff\r\nPS4-Nickname: Attic\r\n";
    struct Case {
        std::string payload;
        KestrinErrorCode expected;
        const char *log_text;  // a line the parse must log (may be null)
    };
    // A line put in front of the good ones is the one that counts (see below).
    const Case cases[] = {
        {good, KESTRIN_ERR_SUCCESS, nullptr},
        {good + "RP-SupportCmd: 7\r\nX-Other: 1\r\n", KESTRIN_ERR_SUCCESS,
         "Regist received unknown key X-Other in response payload"},
        {good + "PS4-RegistKey: 31323334\r\n", KESTRIN_ERR_SUCCESS, nullptr},
        {"PS4-RegistKey: 3132333\r\n" + good, KESTRIN_ERR_INVALID_RESPONSE,
         "Regist response is missing RegistKey (or it was invalid)"},
        {"RP-Key: 00112233445566778899aabbccddee\r\n" + good, KESTRIN_ERR_INVALID_RESPONSE,
         "Regist response is missing key (or it was invalid)"},
        {"PS4-Mac: a0b1c2d3e4\r\n" + good, KESTRIN_ERR_INVALID_RESPONSE,
         "Regist response is missing MAC Adress (or it was invalid)"},
        {"PS4-RegistKey: " + std::string(34, 'a') + "\r\n" + good, KESTRIN_ERR_INVALID_RESPONSE,
         "Regist received invalid RegistKey in response"},
        {good + "PS4-Nickname: " + std::string(40, 'n') + "\r\n", KESTRIN_ERR_SUCCESS,
         "Regist value for PS4-Nickname in response is too long"},
        {"", KESTRIN_ERR_INVALID_RESPONSE, "Regist response is missing RegistKey (or it was invalid)"},
        {good + "no colon in this line\r\n", KESTRIN_ERR_INVALID_RESPONSE,
         "Regist failed to parse response payload HTTP header"},
        {std::string("\xff\x00\x13garbage", 10), KESTRIN_ERR_INVALID_RESPONSE, nullptr},
    };
    for (const Case &c : cases) {
        // The trace shows the last 40 characters, where most cases put the line under test.
        SCOPED_TRACE(c.payload.substr(c.payload.size() > 40 ? c.payload.size() - 40 : 0));
        LogCapture log;
        KestrinRegisteredHost host = {};
        // The copy ends in an added zero byte, but the size passed leaves it out, so the parser
        // sees only the payload.
        std::vector<char> buf(c.payload.begin(), c.payload.end());
        buf.push_back('\0');
        // Target 1000 is passed for every case, so the PS4-prefixed key names in these payloads
        // are the ones expected.
        EXPECT_EQ(kestrin_regist_parse_response_payload(&log.log, 1000, &host, buf.data(), c.payload.size()),
                  c.expected);
        if (c.log_text) {
            EXPECT_TRUE(log.Contains(c.log_text)) << log.All();
        }
    }

    // The values land where they belong. The parsed list runs from the last line to the first,
    // so of two lines with one key the first one is kept.
    KestrinRegisteredHost host = {};
    // The trailing RegistKey line of 8 digits loses to the earlier 16-digit one, so all 8 bytes
    // stay filled.
    std::string payload = good + "PS4-RegistKey: 31323334\r\n";
    LogCapture log;
    ASSERT_EQ(kestrin_regist_parse_response_payload(&log.log, 1000, &host, payload.data(), payload.size()),
              KESTRIN_ERR_SUCCESS);
    const uint8_t mac[6] = {0xa0, 0xb1, 0xc2, 0xd3, 0xe4, 0xf5};
    EXPECT_EQ(memcmp(host.server_mac, mac, 6), 0);
    EXPECT_STREQ(host.server_nickname, "Attic");
    EXPECT_EQ(host.rp_key_type, 2u);
    EXPECT_EQ(host.rp_key[15], 0xff);
    EXPECT_EQ(memcmp(host.rp_regist_key, "12345678\0\0\0\0\0\0\0\0", 16), 0);

    // A key of 8 hex digits fills 4 bytes and leaves the rest zero.
    payload = std::string("PS4-RegistKey: 31323334\r\n") +
              "PS4-Mac: a0b1c2d3e4f5\r\nRP-Key: 00112233445566778899aabbccddeeff\r\n";
    host = {};
    ASSERT_EQ(kestrin_regist_parse_response_payload(&log.log, 1000, &host, payload.data(), payload.size()),
              KESTRIN_ERR_SUCCESS);
    EXPECT_EQ(memcmp(host.rp_regist_key, "1234\0\0\0\0\0\0\0\0\0\0\0\0", 16), 0);
}

// The bytes of every hex dump in a log text, one after the other.
std::string DumpedBytes(const std::string &log_text) {
    std::string bytes;
    size_t pos = 0;
    while (pos < log_text.size()) {
        size_t end = log_text.find('\n', pos);
        std::string line = log_text.substr(pos, end - pos);
        // When no newline is left, find returns npos, substr takes the rest, and pos jumps to the
        // end to stop the loop.
        pos = end == std::string::npos ? log_text.size() : end + 1;
        // "%6zx " then 16 cells of "hh " or blanks.
        if (line.size() < 7 + 48 || line[6] != ' ' || line.find_first_not_of(" 0123456789abcdef") < 6) continue;
        for (size_t i = 0; i < 16; i++) {
            std::string cell = line.substr(7 + 3 * i, 2);
            // A blank cell ends a short final row of a dump.
            if (cell == "  ") break;
            bytes += static_cast<char>(std::stoi(cell, nullptr, 16));
        }
    }
    return bytes;
}

// The one event of a registration.
struct EventSink {
    std::mutex mutex;
    std::condition_variable cond;
    std::vector<KestrinRegistEventType> types;
    KestrinRegisteredHost host = {};

    // Runs on the registration's thread. It records every event type, so a second event shows up
    // as a size above one, and it copies the host only when the event carries one.
    static void Cb(const KestrinRegistEvent *event, void *user) {
        auto *self = static_cast<EventSink *>(user);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->types.push_back(event->type);
        if (event->registered_host) self->host = *event->registered_host;
        self->cond.notify_all();
    }

    bool Wait(int timeout_ms) {
        std::unique_lock<std::mutex> lock(mutex);
        // Returns false if no event arrives within the timeout. The predicate also covers an event
        // that came before the wait began.
        return cond.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return !types.empty(); });
    }
    // The registration's thread may still run: read under the callback's lock.
    std::vector<KestrinRegistEventType> Types() {
        std::lock_guard<std::mutex> lock(mutex);
        return types;
    }
    KestrinRegisteredHost Host() {
        std::lock_guard<std::mutex> lock(mutex);
        return host;
    }
};

struct Registration {
    // Logging at every level makes the verbose hex dumps appear, so the secret checks below also
    // cover them.
    LogCapture log{KESTRIN_LOG_ALL};
    EventSink sink;
    KestrinRegist regist;
    bool started = false;

    KestrinErrorCode Start(const char *host, uint32_t target, uint32_t pin, bool broadcast = false,
                           const char *client_id = nullptr) {
        // Zero-initialising the info leaves any field not set here at zero.
        KestrinRegistInfo info = {};
        info.client_id = client_id;
        info.target = target;
        info.host = host;
        info.broadcast = broadcast;
        const uint8_t account[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        memcpy(info.psn_account_id, account, 8);
        info.pin = pin;
        // This PIN is not checked by the console. The test expects it back unchanged in the
        // registered host's console_pin.
        info.console_pin = 4321;
        KestrinErrorCode err = kestrin_regist_start(&regist, &log.log, &info, EventSink::Cb, &sink);
        // Only a successful start is stopped and finished by the destructor, so a refused start
        // leaves nothing to tear down.
        started = err == KESTRIN_ERR_SUCCESS;
        return err;
    }

    // The body runs before the members are destroyed, so the registration is stopped and finished
    // while the sink and log its thread uses still exist.
    ~Registration() {
        if (started) {
            kestrin_regist_stop(&regist);
            kestrin_regist_fini(&regist);
        }
    }
};

TEST_F(RegistTest, RegistersWithTheRightPinOnEveryTarget) {
    struct Case {
        uint32_t target;
        const char *address;
        bool broadcast;
        const char *search;
        const char *path;
    };
    const Case cases[] = {
        {1000100, "127.0.11.1", false, "SRC3", "POST /sie/ps5/rp/sess/rgst HTTP/1.1\r\n"},
        {1000000, "127.0.11.2", true, "SRC3", "POST /sie/ps5/rp/sess/rgst HTTP/1.1\r\n"},
        {1000, "127.0.11.3", false, "SRC2", "POST /sie/ps4/rp/sess/rgst HTTP/1.1\r\n"},
        {900, "127.0.11.4", true, "SRC2", "POST /sce/rp/regist HTTP/1.1\r\n"},
        {800, "127.0.11.5", false, "SRC2", "POST /sce/rp/regist HTTP/1.1\r\n"},
    };
    // Each case uses its own loopback address, so the simulated consoles of different cases do not
    // answer each other.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.target);
        simconsole::SimRegistConfig config;
        config.address = c.address;
        config.target = c.target;
        config.pin = 87654321;
        config.nickname = "Console-" + std::to_string(c.target);
        simconsole::SimRegist console(config);
        ASSERT_TRUE(console.Start());

        Registration r;
        ASSERT_EQ(r.Start(c.address, c.target, 87654321, c.broadcast), KESTRIN_ERR_SUCCESS);
        ASSERT_TRUE(r.sink.Wait(15000)) << r.log.All();
        std::vector<KestrinRegistEventType> types = r.sink.Types();
        ASSERT_EQ(types.size(), 1u);
        ASSERT_EQ(types[0], KESTRIN_REGIST_EVENT_TYPE_FINISHED_SUCCESS) << r.log.All();

        const KestrinRegisteredHost host = r.sink.Host();
        EXPECT_EQ(host.target, c.target);
        EXPECT_EQ(std::string(host.server_nickname), config.nickname);
        const uint8_t mac[6] = {0xa0, 0xb1, 0xc2, 0xd3, 0xe4, 0xf5};
        EXPECT_EQ(memcmp(host.server_mac, mac, 6), 0);
        EXPECT_EQ(memcmp(host.rp_regist_key, "12345678\0\0\0\0\0\0\0\0", 16), 0);
        const uint8_t rp_key[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                    0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
        EXPECT_EQ(memcmp(host.rp_key, rp_key, 16), 0);
        EXPECT_EQ(host.rp_key_type, 2u);
        EXPECT_EQ(host.console_pin, 4321u);
        EXPECT_STREQ(host.ap_key, "wifi-secret-42");

        simconsole::SimRegistRequest request = console.LastRequest();
        // The recorded search keeps its trailing zero byte, hence the appended '\0'.
        EXPECT_EQ(request.search, std::string(c.search) + '\0');
        EXPECT_EQ(request.header.rfind(c.path, 0), 0u) << request.header;
        // AQIDBAUGBwg= is the account id 01..08 in base64.
        const std::string client_type =
            c.target >= 1000 ? kestrin_protocol_constants()->regist_client_id : "Windows";
        EXPECT_EQ(request.client_text, "Client-Type: " + client_type + "\r\nNp-AccountId: AQIDBAUGBwg=\r\n");
        EXPECT_TRUE(request.client_id_ok);
        // The keys and the Wi-Fi password never reach the log, not even the verbose dump.
        const std::string all = r.log.All();
        const std::string dumped = DumpedBytes(all);
        // The AP-Key value "wifi-secret-42" has 14 characters, and the dump shows it as 14
        // asterisks, so the masking keeps the value's length.
        EXPECT_NE(dumped.find("AP-Key: **************\r\n"), std::string::npos) << all;
        for (const std::string &secret : {config.ap_key, config.regist_key, config.rp_key}) {
            EXPECT_EQ(all.find(secret), std::string::npos) << secret;
            EXPECT_EQ(dumped.find(secret), std::string::npos) << secret;
        }
    }
}

// A console takes only its own client identifier: any other one is refused even with the right PIN.
TEST_F(RegistTest, ConsoleRefusesAnotherClientIdentifier) {
    simconsole::SimRegistConfig config;
    config.address = "127.0.11.30";
    config.target = 1000100;
    config.pin = 11112222;
    simconsole::SimRegist console(config);
    ASSERT_TRUE(console.Start());

    // Sixty-four 'a' characters differ from the library's own client id, which is used when
    // client_id is null.
    const std::string other(64, 'a');
    Registration r;
    ASSERT_EQ(r.Start(config.address.c_str(), config.target, config.pin, false, other.c_str()), KESTRIN_ERR_SUCCESS);
    ASSERT_TRUE(r.sink.Wait(15000)) << r.log.All();
    ASSERT_EQ(r.sink.Types(), std::vector<KestrinRegistEventType>{KESTRIN_REGIST_EVENT_TYPE_FINISHED_FAILED});
    simconsole::SimRegistRequest request = console.LastRequest();
    // The PIN matched, so the failure can come only from the client identifier.
    EXPECT_TRUE(request.pin_ok);
    EXPECT_FALSE(request.client_id_ok);
}

TEST_F(RegistTest, FailuresAndCancels) {
    struct Case {
        const char *address;
        simconsole::SimRegistMode mode;
        uint32_t pin;  // the console expects 11112222
        bool stop_after_start;
        KestrinRegistEventType expected;
        const char *log_text;
        std::string raw_content;
    };
    // PS5 key names are used because every case here registers with target 1000100.
    const std::string keys =
        "PS5-Mac: a0b1c2d3e4f5\r\nPS5-RegistKey: 3132333435363738\r\nRP-Key: 00112233445566778899aabbccddeeff\r\n";
    const Case cases[] = {
        {"127.0.11.10", simconsole::SimRegistMode::Normal, 11113333, false, KESTRIN_REGIST_EVENT_TYPE_FINISHED_FAILED,
         "Reported Application Reason: 0x80108b09 (Regist failed, probably invalid PIN)", ""},
        {"127.0.11.11", simconsole::SimRegistMode::ErrorStatus, 11112222, false,
         KESTRIN_REGIST_EVENT_TYPE_FINISHED_FAILED, "Reported Application Reason: 0x80108b10 (Remote is already in use)",
         ""},
        {"127.0.11.12", simconsole::SimRegistMode::Truncated, 11112222, false,
         KESTRIN_REGIST_EVENT_TYPE_FINISHED_FAILED, "Regist failed to receive response content", ""},
        {"127.0.11.13", simconsole::SimRegistMode::BadEncryption, 11112222, false,
         KESTRIN_REGIST_EVENT_TYPE_FINISHED_FAILED, "Regist failed to parse response payload", ""},
        {"127.0.11.14", simconsole::SimRegistMode::TooBig, 11112222, false, KESTRIN_REGIST_EVENT_TYPE_FINISHED_FAILED,
         "Regist response content too big", ""},
        {"127.0.11.15", simconsole::SimRegistMode::RawContent, 11112222, false,
         KESTRIN_REGIST_EVENT_TYPE_FINISHED_SUCCESS, "Regist value for PS5-Nickname in response is too long",
         keys + "PS5-Nickname: " + std::string(300, 'n') + "\r\nAP-Key: " + std::string(500, 'k') + "\r\n"},
        {"127.0.11.16", simconsole::SimRegistMode::RawContent, 11112222, false,
         KESTRIN_REGIST_EVENT_TYPE_FINISHED_FAILED, "Regist response is missing RegistKey (or it was invalid)",
         "PS5-Nickname: x\r\n"},
        {"127.0.11.17", simconsole::SimRegistMode::NoSearchAnswer, 11112222, false,
         KESTRIN_REGIST_EVENT_TYPE_FINISHED_FAILED, "Regist timed out waiting for search response", ""},
        {"127.0.11.18", simconsole::SimRegistMode::NoSearchAnswer, 11112222, true,
         KESTRIN_REGIST_EVENT_TYPE_FINISHED_CANCELED, "Regist canceled", ""},
        {"127.0.11.19", simconsole::SimRegistMode::NoResponse, 11112222, true,
         KESTRIN_REGIST_EVENT_TYPE_FINISHED_CANCELED, "Regist canceled", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.address);
        simconsole::SimRegistConfig config;
        config.address = c.address;
        config.target = 1000100;
        config.pin = 11112222;
        config.mode = c.mode;
        config.raw_content = c.raw_content;
        simconsole::SimRegist console(config);
        ASSERT_TRUE(console.Start());

        Registration r;
        ASSERT_EQ(r.Start(c.address, 1000100, c.pin), KESTRIN_ERR_SUCCESS);
        if (c.stop_after_start) {
            // Stop once the registration waits on the console (the search, or the answer).
            for (int i = 0; i < 3000 && !r.log.Contains(c.mode == simconsole::SimRegistMode::NoResponse
                                                            ? "Regist waiting for response"
                                                            : "Regist sending search packet");
                 i++)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            kestrin_regist_stop(&r.regist);
        }
        ASSERT_TRUE(r.sink.Wait(15000)) << r.log.All();
        // Finishes here so the results can be checked after teardown. Clearing started keeps the
        // destructor from stopping and finishing a second time.
        kestrin_regist_fini(&r.regist);
        r.started = false;
        // Exactly one event must arrive, even when a cancel and a failure could both end the run.
        ASSERT_EQ(r.sink.types.size(), 1u);
        EXPECT_EQ(r.sink.types[0], c.expected) << r.log.All();
        EXPECT_TRUE(r.log.Contains(c.log_text)) << r.log.All();
    }
}

TEST_F(RegistTest, StartRejectsAMissingHost) {
    Registration r;
    // A null host is refused with INVALID_DATA. The start then leaves started false, so the
    // destructor does nothing.
    EXPECT_EQ(r.Start(nullptr, 1000100, 1), KESTRIN_ERR_INVALID_DATA);
}

}  // namespace
