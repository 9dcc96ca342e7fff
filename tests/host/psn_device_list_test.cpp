// ctest: TIMEOUT 300
// The PSN device list and the device uid through the real orvane-engine binary, the list against a
// loopback HTTPS server that a CA made at test time vouches for.
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kestrin/error.h"
#include "tests/support/engine_process.h"
#include "tests/support/http_peer.h"
#include "tests/support/loopback.h"
#include "tests/support/test_pki.h"

namespace {

using testsupport::EngineProcess;
using testsupport::HttpPeer;
using testsupport::HttpReply;
using testsupport::HttpRequest;

const char kDuidA[] = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
const char kDuidB[] = "ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100";

// One console as the engine reports it; duid holds the 32 raw bytes as lowercase hex so it
// compares directly with kDuidA and kDuidB.
struct Device {
    std::string name;
    std::string duid;  // hex
    bool ps5;
    bool remote_play;
};

// id echoes the request's id, and error stays empty when the list succeeded.
struct ListReply {
    uint32_t id = 0;
    std::string error;
    std::vector<Device> devices;
};

// Writes high nibble first in lowercase, two characters per byte: {0x3a, 0x0f} gives "3a0f", and a
// length of zero gives an empty string.
std::string Hex(const uint8_t *bytes, size_t len) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < len; i++) {
        out += kHex[bytes[i] >> 4];
        out += kHex[bytes[i] & 0xf];
    }
    return out;
}

// Expects the payload as id, error text, device count, then per device its name, 32 raw duid
// bytes, ps5 and remote_play; gives nullopt only when no reply frame arrives.
std::optional<ListReply> ReadListReply(EngineProcess &engine) {
    auto frame = engine.ReadMessage(ove::Msg::PsnDeviceListReply);
    if (!frame) return std::nullopt;
    ove::Reader r = frame->reader();
    ListReply reply;
    reply.id = r.U32();
    reply.error = r.Str();
    uint32_t count = r.U32();
    // Stops as soon as the reader fails, so a wrong count cannot run past the payload; the checks
    // below then require every byte to have been read.
    for (uint32_t i = 0; i < count && r.ok(); i++) {
        Device device;
        device.name = r.Str();
        uint8_t duid[32];
        r.Bytes(duid, sizeof(duid));
        device.duid = Hex(duid, sizeof(duid));
        device.ps5 = r.Bool();
        device.remote_play = r.Bool();
        reply.devices.push_back(device);
    }
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.remaining(), 0u);
    return reply;
}

// Gives the echoed id and the uid string; unlike ReadListReply it does not require the payload to
// be fully read.
std::optional<std::pair<uint32_t, std::string>> ReadUidReply(EngineProcess &engine) {
    auto frame = engine.ReadMessage(ove::Msg::NewDeviceUidReply);
    if (!frame) return std::nullopt;
    ove::Reader r = frame->reader();
    uint32_t id = r.U32();
    std::string uid = r.Str();
    EXPECT_TRUE(r.ok());
    return std::make_pair(id, uid);
}

TEST(PsnDeviceListHost, ListsTheAccountsConsoles) {
    // The default SIGPIPE action ends the process, so a write to a closed pipe or socket must
    // return an error instead.
    signal(SIGPIPE, SIG_IGN);
    auto root = testsupport::MakeCert("Quillon Test Root", nullptr, true, "");
    auto leaf = testsupport::MakeCert("psn.test", root.get(), false, "");
    SSL_CTX *tls = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(tls, leaf->cert);
    SSL_CTX_use_PrivateKey(tls, leaf->key);
    // mkstemp replaces the six X's; the root's PEM written here is the CA file the engine is told
    // to trust.
    char ca_path[] = "/tmp/psn_device_list_host_ca_XXXXXX";
    int fd = mkstemp(ca_path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, root->pem.data(), root->pem.size()), static_cast<ssize_t>(root->pem.size()));
    close(fd);

    // Guards answer and requests, which both the HttpPeer handler and the test body touch.
    std::mutex mutex;
    HttpReply answer;
    std::vector<HttpRequest> requests;
    auto peer = std::make_unique<HttpPeer>(
        [&](const HttpRequest &request) {
            std::lock_guard<std::mutex> lock(mutex);
            requests.push_back(request);
            return answer;
        },
        tls);
    // The engine is pointed at this address and port instead of the real PSN web service.
    const std::string host = testsupport::TestLoopbackAddress() + ":" + std::to_string(peer->port());

    EngineProcess engine;
    ASSERT_TRUE(engine.Start({"--test-psn-web", host, ca_path}, ORVANE_ENGINE_TEST_PATH));

    // The first console offers remotePlay; the second has a 40-character name and no features.
    const std::string two =
        "{\"clients\":[{\"duid\":\"" + std::string(kDuidA) +
        "\",\"device\":{\"name\":\"Living room\",\"enabledFeatures\":[\"remotePlay\"]}},{\"duid\":\"" + kDuidB +
        "\",\"device\":{\"name\":\"" + std::string(40, 'n') + "\",\"enabledFeatures\":[]}}]}";
    const std::string failed = "PSN device list failed: ";
    struct Case {
        const char *what;
        bool full_payload;  // id and token, else an empty payload
        int status;
        std::string body;
        ListReply expected;
        std::string token_header;
    };
    // expected.id is both the id sent and the id awaited; the 40-character name comes back cut to
    // 32, and a failed list reports no devices.
    const Case cases[] = {
        {"two consoles", true, 200, two,
         {7, "", {{"Living room", kDuidA, true, true}, {std::string(32, 'n'), kDuidB, true, false}}},
         "Bearer tok-abc"},
        {"none", true, 200, "{\"clients\":[]}", {8, failed + kestrin_error_string(KESTRIN_ERR_INVALID_DATA), {}},
         "Bearer tok-abc"},
        {"HTTP error", true, 500, "{}", {9, failed + kestrin_error_string(KESTRIN_ERR_HTTP_NONOK), {}},
         "Bearer tok-abc"},
        {"bad element", true, 200, "{\"clients\":[{\"duid\":1}]}",
         {10, failed + kestrin_error_string(KESTRIN_ERR_UNKNOWN), {}}, "Bearer tok-abc"},
        {"empty payload", false, 200, "{\"clients\":[]}",
         {0, failed + kestrin_error_string(KESTRIN_ERR_INVALID_DATA), {}}, "Bearer "},
    };
    // Each case swaps the canned answer and clears the recorded requests under the lock before
    // sending, so the count checked below belongs to this case alone.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        {
            std::lock_guard<std::mutex> lock(mutex);
            answer = HttpReply{c.status, "application/json", c.body, 0};
            requests.clear();
        }
        ove::Writer msg(ove::Msg::PsnDeviceList);
        // Without a payload the engine answers with id 0, and the request carries an empty token,
        // giving the header "Bearer ".
        if (c.full_payload) {
            msg.U32(c.expected.id);
            msg.Str("tok-abc");
        }
        ASSERT_TRUE(engine.Send(msg));
        auto reply = ReadListReply(engine);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->id, c.expected.id);
        EXPECT_EQ(reply->error, c.expected.error);
        // Asserted rather than expected so the loop below never indexes past either vector.
        ASSERT_EQ(reply->devices.size(), c.expected.devices.size());
        for (size_t i = 0; i < reply->devices.size(); i++) {
            EXPECT_EQ(reply->devices[i].name, c.expected.devices[i].name);
            EXPECT_EQ(reply->devices[i].duid, c.expected.devices[i].duid);
            EXPECT_EQ(reply->devices[i].ps5, c.expected.devices[i].ps5);
            EXPECT_EQ(reply->devices[i].remote_play, c.expected.devices[i].remote_play);
        }
        // The lock stays held to the end of the iteration while requests is read.
        std::lock_guard<std::mutex> lock(mutex);
        ASSERT_EQ(requests.size(), 1u);  // the PS4 query never goes out
        EXPECT_EQ(requests[0].headers["authorization"], c.token_header);
    }

    // Closing stdin is what ends the engine; it must then exit with code 0.
    engine.CloseStdin();
    auto status = engine.WaitExit();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 0);
    // The peer goes before SSL_CTX_free because it was built on tls.
    peer.reset();
    SSL_CTX_free(tls);
    unlink(ca_path);
}

// Without --test-psn-web the list fails as uninitialized, yet the reply still echoes the request
// id.
TEST(PsnDeviceListHost, UnconfiguredListAndDeviceUids) {
    EngineProcess engine;
    ASSERT_TRUE(engine.Start());

    ove::Writer list(ove::Msg::PsnDeviceList);
    list.U32(3);
    list.Str("tok");
    ASSERT_TRUE(engine.Send(list));
    auto reply = ReadListReply(engine);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->id, 3u);
    EXPECT_EQ(reply->error, std::string("PSN device list failed: ") + kestrin_error_string(KESTRIN_ERR_UNINITIALIZED));
    EXPECT_TRUE(reply->devices.empty());

    // Starts empty, so the first uid only has to differ from "".
    std::string previous;
    for (uint32_t id : {21u, 22u}) {
        ove::Writer msg(ove::Msg::NewDeviceUid);
        msg.U32(id);
        ASSERT_TRUE(engine.Send(msg));
        auto uid = ReadUidReply(engine);
        ASSERT_TRUE(uid);
        EXPECT_EQ(uid->first, id);
        // Each uid is 48 lowercase hex characters with the same first 16, and two consecutive
        // requests must not return the same uid.
        ASSERT_EQ(uid->second.size(), 48u);
        EXPECT_EQ(uid->second.substr(0, 16), "0000000700410080");
        EXPECT_EQ(uid->second.find_first_not_of("0123456789abcdef"), std::string::npos) << uid->second;
        EXPECT_NE(uid->second, previous);
        previous = uid->second;
    }
    // A request without its id still gets a 48-character uid, with the reply id 0.
    ove::Writer empty(ove::Msg::NewDeviceUid);
    ASSERT_TRUE(engine.Send(empty));
    auto uid = ReadUidReply(engine);
    ASSERT_TRUE(uid);
    EXPECT_EQ(uid->first, 0u);
    EXPECT_EQ(uid->second.size(), 48u);

    engine.CloseStdin();
    auto status = engine.WaitExit();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 0);
}

}  // namespace
