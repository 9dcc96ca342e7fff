// ctest: TIMEOUT 300
// The PSN device list against a loopback HTTPS server with a CA made at test time (the request on
// the wire, the answer fields taken, the failures), and the client device uid.
#include "services/psn_device_list.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "services/psn_requests.h"
#include "tests/support/log_capture.h"
#include "tests/support/http_peer.h"
#include "tests/support/loopback.h"
#include "tests/support/test_pki.h"

namespace {

using testsupport::HttpPeer;
using testsupport::HttpReply;
using testsupport::HttpRequest;

// The exact path and query the device-list request must carry; Failures also expects it after the
// host in the fetching log line.
const char kPath[] = "/api/cloudAssistedNavigation/v2/users/me/clients?platform=PS5&includeFields=device&limit=10&offset=0";
// 32-byte duids as 64 hex digits, one lower-case and one upper-case, so the record's bytes show
// that both cases convert.
const char kDuidA[] = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
const char kDuidB[] = "FEDCBA9876543210FEDCBA9876543210FEDCBA9876543210FEDCBA9876543210";

// Root CA and server certificate of the test's loopback peers, shared by every test.
struct Pki {
    // A function-local static, built on the first call and then shared by every test in this file.
    static testsupport::TestServerPki &Get() {
        static testsupport::TestServerPki pki("Quillon Test Root", "psn.test");
        return pki;
    }
};

// Builds one client entry; features is pasted raw inside the array, so callers pass already-quoted
// JSON values, and duid and name are not escaped.
std::string Client(const std::string &duid, const std::string &name, const std::string &features) {
    return "{\"duid\":\"" + duid + "\",\"device\":{\"name\":\"" + name + "\",\"enabledFeatures\":[" + features +
           "]}}";
}

// Two lower-case digits per byte, high nibble first, e.g. 0xAB gives "ab".
std::string Hex(const uint8_t *bytes, size_t len) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < len; i++) {
        out += kHex[bytes[i] >> 4];
        out += kHex[bytes[i] & 0xf];
    }
    return out;
}

class PsnDeviceListTest : public ::testing::Test {
protected:
    // The peer records every request and answers with whatever reply_ holds at that moment; the
    // library's config is pointed at the peer's address and the test CA file.
    void SetUp() override {
        peer_ = std::make_unique<HttpPeer>(
            [this](const HttpRequest &request) {
                std::lock_guard<std::mutex> lock(mutex_);
                requests_.push_back(request);
                return reply_;
            },
            Pki::Get().tls());
        host_ = testsupport::TestLoopbackAddress() + ":" + std::to_string(peer_->port());
        KestrinPsnWebConfig config = {host_.c_str(), nullptr, Pki::Get().ca_file().c_str()};
        kestrin_psn_web_config_set(&config);
    }
    void TearDown() override {
        peer_.reset();
        kestrin_psn_web_config_set(nullptr);
    }

    // Replaces the answer for later requests; mutex_ is shared with the peer's handler, which
    // reads reply_ and appends to requests_.
    void Reply(int status, const std::string &body) {
        std::lock_guard<std::mutex> lock(mutex_);
        reply_ = HttpReply{status, "application/json", body, 0};
    }
    std::vector<HttpRequest> Requests() {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }

    // Lists with a fresh log; the list is freed and its records returned.
    KestrinErrorCode List(uint32_t type, std::vector<KestrinHolepunchDeviceInfo> *out, LogCapture *log) {
        // Sentinel values, a bogus non-null pointer and 99, so a failing call is seen to reset
        // both outputs itself.
        KestrinHolepunchDeviceInfo *devices = reinterpret_cast<KestrinHolepunchDeviceInfo *>(1);
        size_t count = 99;
        KestrinErrorCode err = kestrin_holepunch_list_devices("tok-9", type, &devices, &count, &log->log);
        if (err != KESTRIN_ERR_SUCCESS) {
            EXPECT_EQ(devices, nullptr);
            EXPECT_EQ(count, 0u);
        }
        // On failure this copies the empty range from null; on success the records are copied
        // before the list is freed.
        out->assign(devices, devices + count);
        // The free call takes the pointer's address and is expected to null it.
        kestrin_holepunch_free_device_list(&devices);
        EXPECT_EQ(devices, nullptr);
        return err;
    }

    std::unique_ptr<HttpPeer> peer_;
    std::string host_;
    std::mutex mutex_;
    // The default answer is status 200 with an empty clients array.
    HttpReply reply_{200, "application/json", "{\"clients\":[]}", 0};
    std::vector<HttpRequest> requests_;
};

TEST_F(PsnDeviceListTest, RequestOnTheWire) {
    LogCapture log;
    std::vector<KestrinHolepunchDeviceInfo> devices;
    ASSERT_EQ(List(KESTRIN_HOLEPUNCH_CONSOLE_TYPE_PS5, &devices, &log), KESTRIN_ERR_SUCCESS) << log.All();
    auto requests = Requests();
    ASSERT_EQ(requests.size(), 1u);
    // The head is compared byte for byte, so header order, Accept-Language jp and the bearer token
    // passed by List must all match.
    EXPECT_EQ(requests[0].head, std::string("GET ") + kPath + " HTTP/1.1\r\nHost: " + host_ +
                                    "\r\nAccept: */*\r\nAccept-Language: jp\r\nAuthorization: Bearer tok-9");
    EXPECT_EQ(requests[0].body, "");
}

TEST_F(PsnDeviceListTest, AnswersAndTheirDevices) {
    // Longer than the 32-byte name field, so the record keeps the first 32 bytes with no
    // terminating NUL.
    const std::string name40(40, 'n');
    struct Device {
        std::string name;  // the 32 bytes of the record, up to the first NUL
        std::string duid;  // lower-case hex of the 32 bytes
        uint8_t remote_play;
    };
    struct Case {
        const char *what;
        std::string body;
        KestrinErrorCode err;
        std::vector<Device> devices;
        std::string log;  // a line expected in the log
    };
    const std::string ok_b = Client(kDuidB, "Den", "");
    // In "two consoles" only the string "remotePlay" among mixed feature values sets remote_play,
    // and the upper-case kDuidB comes back as lower-case hex; "short duid" shows that bytes past a
    // short duid are zero in the record; "no duid" shows that one bad entry fails the whole call
    // and drops the valid entry before it.
    const Case cases[] = {
        {"two consoles",
         "{\"clients\":[" + Client(kDuidA, "Living room", "\"x\",1,\"remotePlay\"") + "," +
             Client(kDuidB, name40, "") + "]}",
         KESTRIN_ERR_SUCCESS,
         {{"Living room", kDuidA, 1}, {std::string(32, 'n'), "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210", 0}},
         "kestrin_holepunch_list_devices: retrieved devices \n"},
        {"short duid", "{\"clients\":[" + Client("0a0b", "S", "\"remotePlay\"") + "]}", KESTRIN_ERR_SUCCESS,
         {{"S", "0a0b" + std::string(60, '0'), 1}}, "PS5 devices: "},
        {"empty", "{\"clients\":[]}", KESTRIN_ERR_SUCCESS, {}, "PS5 devices: "},
        {"not JSON", "{\"clients\":", KESTRIN_ERR_UNKNOWN, {}, "kestrin_holepunch_list_devices: Parsing JSON failed"},
        {"trailing text", "{\"clients\":[]} x", KESTRIN_ERR_UNKNOWN, {},
         "kestrin_holepunch_list_devices: Parsing JSON failed"},
        {"no clients", "{\"devices\":[]}", KESTRIN_ERR_UNKNOWN, {}, "JSON does not contain \"clients\" field"},
        {"clients not array", "{\"clients\":{}}", KESTRIN_ERR_UNKNOWN, {}, "JSON \"clients\" field is not an array"},
        {"no duid", "{\"clients\":[" + ok_b + ",{\"device\":{}}]}", KESTRIN_ERR_UNKNOWN, {},
         "JSON does not contain \"duid\" field"},
        {"duid number", "{\"clients\":[{\"duid\":5}]}", KESTRIN_ERR_UNKNOWN, {}, "JSON \"duid\" field is not a string"},
        {"duid not hex", "{\"clients\":[" + Client("00zz", "x", "") + "]}", KESTRIN_ERR_UNKNOWN, {},
         "Could not convert duid to bytes"},
        {"no device", "{\"clients\":[{\"duid\":\"00\"}]}", KESTRIN_ERR_UNKNOWN, {},
         "JSON does not contain \"device\" field"},
        {"device array", "{\"clients\":[{\"duid\":\"00\",\"device\":[]}]}", KESTRIN_ERR_UNKNOWN, {},
         "JSON \"device\" field is not an object"},
        {"no features", "{\"clients\":[{\"duid\":\"00\",\"device\":{\"name\":\"x\"}}]}", KESTRIN_ERR_UNKNOWN, {},
         "JSON does not contain \"enabledFeatures\" field"},
        {"features text", "{\"clients\":[{\"duid\":\"00\",\"device\":{\"name\":\"x\",\"enabledFeatures\":\"remotePlay\"}}]}",
         KESTRIN_ERR_UNKNOWN, {}, "JSON \"enabledFeatures\" field is not an array"},
        {"no name", "{\"clients\":[{\"duid\":\"00\",\"device\":{\"enabledFeatures\":[]}}]}", KESTRIN_ERR_UNKNOWN, {},
         "JSON does not contain \"name\" field"},
        {"name null", "{\"clients\":[{\"duid\":\"00\",\"device\":{\"name\":null,\"enabledFeatures\":[]}}]}",
         KESTRIN_ERR_UNKNOWN, {}, "JSON \"name\" field is not a string"},
    };
    // A fresh log per case, so Contains only sees the lines of this one call.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Reply(200, c.body);
        LogCapture log;
        std::vector<KestrinHolepunchDeviceInfo> devices;
        EXPECT_EQ(List(KESTRIN_HOLEPUNCH_CONSOLE_TYPE_PS5, &devices, &log), c.err);
        EXPECT_TRUE(log.Contains(c.log)) << log.All();
        ASSERT_EQ(devices.size(), c.devices.size());
        for (size_t i = 0; i < devices.size(); i++) {
            EXPECT_EQ(devices[i].device_type, KESTRIN_HOLEPUNCH_CONSOLE_TYPE_PS5);
            // strnlen is bounded by the field size because a full 32-byte name has no NUL.
            EXPECT_EQ(std::string(devices[i].name, strnlen(devices[i].name, sizeof(devices[i].name))), c.devices[i].name);
            EXPECT_EQ(Hex(devices[i].duid, sizeof(devices[i].duid)), c.devices[i].duid);
            EXPECT_EQ(devices[i].remote_play, c.devices[i].remote_play);
        }
    }
}

TEST_F(PsnDeviceListTest, Failures) {
    struct Case {
        const char *what;
        // With 0 the peer is destroyed before the call, so nothing is listening at host_.
        int status;               // 0: no server at all
        uint32_t type;
        bool configured;
        KestrinErrorCode err;
        std::string log;
        size_t requests;
        // Default body used by every case that does not give one.
        std::string body = "{\"clients\":[]}";
    };
    const std::string fetching = "kestrin_holepunch_list_devices: Fetching device list from https://";
    // The type check and the config check fail before any request is sent, so those cases expect
    // zero requests; status 202 fails like 403 because only 200 is accepted.
    const Case cases[] = {
        {"PS4", 200, KESTRIN_HOLEPUNCH_CONSOLE_TYPE_PS4, true, KESTRIN_ERR_INVALID_DATA,
         "Only PS5 is supported by the list devices function!", 0},
        {"unknown type", 200, 7, true, KESTRIN_ERR_INVALID_DATA, "Only PS5 is supported by the list devices function!", 0},
        {"forbidden", 403, KESTRIN_HOLEPUNCH_CONSOLE_TYPE_PS5, true, KESTRIN_ERR_HTTP_NONOK, "failed with HTTP code 403", 1},
        {"success but not 200", 202, KESTRIN_HOLEPUNCH_CONSOLE_TYPE_PS5, true, KESTRIN_ERR_HTTP_NONOK,
         "failed with HTTP code 202", 1},
        {"not configured", 200, KESTRIN_HOLEPUNCH_CONSOLE_TYPE_PS5, false, KESTRIN_ERR_UNINITIALIZED,
         "PSN web API host is not configured", 0},
        {"no server", 0, KESTRIN_HOLEPUNCH_CONSOLE_TYPE_PS5, true, KESTRIN_ERR_NETWORK, "failed with CURL error", 0},
        // An answer past the bound is not collected: the transfer ends with a write error.
        {"huge answer", 200, KESTRIN_HOLEPUNCH_CONSOLE_TYPE_PS5, true, KESTRIN_ERR_NETWORK, "failed with CURL error", 1,
         "{\"clients\":[" + std::string(KESTRIN_PSN_RESPONSE_MAX, ' ') + "]}"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // requests_ keeps growing across cases, so each case checks only the difference from this
        // count.
        size_t before = Requests().size();
        Reply(c.status, c.body);
        // The config is cleared for this case only and restored at the end of the loop.
        if (!c.configured) kestrin_psn_web_config_set(nullptr);
        if (c.status == 0) peer_.reset();
        LogCapture log;
        std::vector<KestrinHolepunchDeviceInfo> devices;
        EXPECT_EQ(List(c.type, &devices, &log), c.err);
        EXPECT_TRUE(log.Contains(c.log)) << log.All();
        // The fetching line with the full URL is expected only for cases that got as far as trying
        // the request.
        if (c.status >= 400 || c.status == 0) {
            EXPECT_TRUE(log.Contains(fetching + host_ + kPath)) << log.All();
        }
        // Once the peer is gone no requests can be recorded, so the count is checked only while a
        // peer exists.
        if (peer_) {
            EXPECT_EQ(Requests().size() - before, c.requests);
        }
        // Restores the config so the next case starts configured again.
        KestrinPsnWebConfig config = {host_.c_str(), nullptr, Pki::Get().ca_file().c_str()};
        kestrin_psn_web_config_set(&config);
    }
}

TEST(PsnDeviceUid, PrefixAndRandomHex) {
    char small[48];
    // 48 bytes is refused; a successful uid writes a NUL at index 48, so it needs at least 49.
    EXPECT_EQ(kestrin_holepunch_generate_client_device_uid(small, sizeof(small)), KESTRIN_ERR_BUF_TOO_SMALL);
    std::set<std::string> seen;
    for (int i = 0; i < 4; i++) {
        char uid[KESTRIN_HOLEPUNCH_CLIENT_DEVICE_UID_SIZE];
        // Filling with 'x' makes any byte the call fails to write show up as a non-hex character
        // or a missing NUL.
        memset(uid, 'x', sizeof(uid));
        ASSERT_EQ(kestrin_holepunch_generate_client_device_uid(uid, sizeof(uid)), KESTRIN_ERR_SUCCESS);
        ASSERT_EQ(uid[48], '\0');
        std::string text(uid);
        // The first 16 characters are fixed and everything after them must be lower-case hex.
        EXPECT_EQ(text.substr(0, 16), "0000000700410080");
        EXPECT_EQ(text.find_first_not_of("0123456789abcdef", 16), std::string::npos) << text;
        seen.insert(text);
    }
    // Four calls giving four different uids shows that the hex part changes between calls.
    EXPECT_EQ(seen.size(), 4u);
}

// Two digits make one byte, case is ignored, digits past 64 are ignored, a lone last digit becomes
// a byte of its own ("A1b" gives a1 0b), and any non-hex character, even a leading space, is
// refused.
TEST(PsnDuidHex, Conversion) {
    struct Case {
        std::string text;
        KestrinErrorCode err;
        std::string bytes;  // lower-case hex of the 32 bytes after a fill with 0xee
    };
    const std::string ee(64, 'e');
    const Case cases[] = {
        {kDuidA, KESTRIN_ERR_SUCCESS, kDuidA},
        {std::string(kDuidA) + "ff", KESTRIN_ERR_SUCCESS, kDuidA},  // only the first 64 digits count
        {"", KESTRIN_ERR_SUCCESS, ee},
        {"A1b", KESTRIN_ERR_SUCCESS, "a10b" + ee.substr(4)},
        {"0g", KESTRIN_ERR_INVALID_DATA, ""},
        {" 1", KESTRIN_ERR_INVALID_DATA, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        uint8_t out[KESTRIN_HOLEPUNCH_DEVICE_DUID_SIZE];
        // The 0xee fill shows which bytes the conversion leaves untouched, e.g. all 32 for the
        // empty text.
        memset(out, 0xee, sizeof(out));
        EXPECT_EQ(kestrin_holepunch_duid_hex_to_bytes(c.text.c_str(), out), c.err);
        if (c.err == KESTRIN_ERR_SUCCESS) {
            EXPECT_EQ(Hex(out, sizeof(out)), c.bytes);
        }
    }
}

}  // namespace
