// ctest: LABELS slow TIMEOUT 300
// The hole-punch session against a loopback PSN: the web API and the push-server address service as
// one HTTPS server with a CA made at test time, the push websocket, and the simulated console's side
// of the session (its notifications, its session messages and its candidate checks).
#include "services/holepunch_session.h"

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
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kestrin/lib.h"
#include "platform/adapters.h"
#include "services/psn_requests.h"
#include "services/push_websocket.h"
#include "services/stun.h"
#include "tests/simconsole/sim_holepunch.h"
#include "tests/simconsole/sim_psn_console.h"
#include "tests/support/fake_psn.h"
#include "tests/support/http_peer.h"
#include "tests/support/log_capture.h"
#include "tests/support/loopback.h"
#include "tests/support/stun_responder.h"
#include "tests/support/test_pki.h"
#include "tests/support/ws_peer.h"

namespace platform = orvane::platform;

namespace {

using simconsole::SimHolepunchConfig;
using simconsole::SimHolepunchPeer;
using simconsole::SimPsnConsole;
using simconsole::SimPsnConsoleConfig;
using testsupport::HttpPeer;
using testsupport::HttpReply;
using testsupport::HttpRequest;
using testsupport::FakePsn;
using testsupport::Json;
using testsupport::WsPeer;

// The session id the fake PSN hands out on creation; the tests compare the id the session parses,
// the path of each session message and the header on later session queries against it.
const char kSessionId[] = "5d0c2a4e-7b1f-4e3a-9c6d-1a2b3c4d5e6f";
// The online id the creation notification names for the client; a case below shows that creation
// fails when the notification leaves it empty.
const char kOnlineId[] = "quillon_user";
// The console's sid. 0x4d2c is 19756 in decimal (4*4096 + 13*256 + 2*16 + 12), the default sid
// text of ConsoleOfferWith, so a hostile offer differs from a good one only in the field its case
// breaks.
const uint16_t kConsoleSid = 0x4d2c;
// The marker the state log line writes before the name of each set flag; the expected log lines
// below are built from it.
const std::string kCheck = "\xE2\x9C\x85";

// One test PKI for the whole process: the function-local static is built on first use, so every
// FakePsn in every test serves the same certificate and the session is always configured with the
// same CA file.
struct Pki {
    static testsupport::TestServerPki &Get() {
        static testsupport::TestServerPki pki("Quillon Holepunch Test Root", "psn.test");
        return pki;
    }
};


// Encodes bytes as standard base64 with OpenSSL. EVP_EncodeBlock writes 4 characters per started
// 3-byte group plus a terminating NUL, so the buffer holds 4*ceil(n/3)+1; for 16 bytes that is 25,
// and the resize to the returned count keeps the 24 characters.
std::string Base64(const std::string &bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()),
                            reinterpret_cast<const unsigned char *>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

// The creation notification for kSessionId; false puts an empty online id in it, which the session
// must reject.
std::string SessionCreated(bool with_online_id) {
    return testsupport::PsnSessionCreated(kSessionId, with_online_id ? kOnlineId : "");
}

using testsupport::PsnMemberJoined;

// Wraps a raw JSON value as the customData1-updated notification, so a case can put a number, an
// over-long text or non-base64 text where the session expects its string field.
std::string CustomData1(const std::string &value_json) {
    return R"({"dataType":"psn:sessionManager:sys:rps:customData1:updated","body":{"data":{"customData1":)" +
           value_json + "}}}";
}

// Each Begin pairs a fresh session with a fresh loopback PSN and simulated console; State and
// Requested read back what the session and the fake server saw, and the log capture collects the
// session's lines for the checks.
class HolepunchSessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The library must be initialised before any session is made.
        ASSERT_EQ(kestrin_lib_init(), KESTRIN_ERR_SUCCESS);
        console_config_.session_id = kSessionId;
        console_config_.sid = kConsoleSid;
        console_config_.candidate_addr = testsupport::TestLoopbackAddress();
        // Fixed byte patterns for the console's device id, hashed id and customData1, so what the
        // session learns over PSN can be compared byte for byte with what the simulated console
        // sent.
        for (int i = 0; i < 32; i++) console_config_.duid[i] = static_cast<uint8_t>(0xa0 + i);
        for (int i = 0; i < 20; i++) console_config_.hashed_id[i] = static_cast<uint8_t>(0xc0 + i);
        for (int i = 0; i < 16; i++) console_config_.custom_data1[i] = static_cast<uint8_t>(0x30 + i);
    }

    void TearDown() override {
        // End finishes the session while the fake PSN still runs, so a leave request still reaches
        // a server; the global configs are then cleared so no later test starts with this test's
        // host set.
        End();
        kestrin_push_config_set(nullptr);
        kestrin_psn_web_config_set(nullptr);
    }

    // A new session and a new loopback PSN whose rules lead the session from creation to deletion.
    void Begin(WsPeer::Options ws_options = {}) {
        // A previous session and server are torn down first; since psn_ goes before console_ is
        // replaced, the message handler below, which holds a raw pointer to the console, never
        // outlives the console it points to.
        End();
        // Cleared so each Contains check sees only this session's lines.
        log_.Clear();
        console_ = std::make_unique<SimPsnConsole>(console_config_);
        psn_ = std::make_unique<FakePsn>(Pki::Get().tls(), ws_options);
        host_ = psn_->Host();
        // Both the push service and the web API point at the one fake host and trust the test CA.
        KestrinPushConfig push = {host_.c_str(), Pki::Get().ca_file().c_str(), true};
        kestrin_push_config_set(&push);
        KestrinPsnWebConfig web = {host_.c_str(), host_.c_str(), Pki::Get().ca_file().c_str()};
        kestrin_psn_web_config_set(&web);

        const std::string sessions = "/api/sessionManager/v1/remotePlaySessions";
        // The address service answers with the websocket peer's host, so the session finds its
        // push websocket on loopback.
        psn_->On("GET", "/np/serveraddr", Json(R"({"fqdn":")" + psn_->ws().Host() + "\"}"));
        // Creation answers with the session id and the client's account id, then pushes the
        // creation notification and a member-joined notification carrying a 64-character device id
        // of all 'f'.
        psn_->On("POST", sessions,
                 Json(std::string(R"({"remotePlaySessions":[{"sessionId":")") + kSessionId +
                      R"(","members":[{"accountId":"4242424242424242"}]}]})"),
                 {SessionCreated(true), PsnMemberJoined(std::string(64, 'f'))});
        psn_->On("GET", sessions, Json("{}"));
        // The start command makes the console join and publish its customData1; the wake-up rule
        // below pushes the same two notifications in the other order, so the session cannot rely
        // on their order.
        psn_->On("POST", "/api/cloudAssistedNavigation/v2/users/me/commands", Json("{}"),
                 {console_->MemberJoined(), console_->CustomData1Updated()});
        psn_->On("GET", "/asm/v1/apps/me/baseUrls/userProfile", Json(R"({"url":"https://)" + host_ + "\"}"));
        psn_->On("POST", "/v1/users/", Json("{}"), {console_->CustomData1Updated(), console_->MemberJoined()});
        // Leaving pushes the console's deletion notification over the websocket.
        psn_->On("DELETE", sessions + "/", Json(""), {console_->Deleted()});
        SimPsnConsole *console = console_.get();
        // Each session message the client posts is handed to the simulated console, whose return
        // value becomes the HTTP answer.
        psn_->OnCall("POST", sessions + "/" + kSessionId + "/sessionMessage",
                     [console](const HttpRequest &request) { return console->Receive(request.body); });

        // The token given here must come back as the Bearer authorization on session queries, as
        // the first test checks.
        session_ = kestrin_holepunch_session_init("tok-hp", &log_.log);
        ASSERT_NE(session_, nullptr);
    }

    // The pointer is nulled so End and TearDown never finish the same session twice.
    void FiniSession() {
        if (session_) kestrin_holepunch_session_fini(session_);
        session_ = nullptr;
    }

    void End() {
        FiniSession();
        psn_.reset();
    }

    // The flags are read under the session's state mutex because the session's own threads update
    // them while a test runs.
    uint32_t State() {
        kestrin_mutex_lock(&session_->state_mutex);
        uint32_t state = session_->state;
        kestrin_mutex_unlock(&session_->state_mutex);
        return state;
    }

    // True if any logged request, written as "METHOD path", starts with prefix; rfind at position
    // 0 only ever matches at the start.
    bool Requested(const std::string &prefix) {
        for (const std::string &request : psn_->Requests())
            if (request.rfind(prefix, 0) == 0) return true;
        return false;
    }

    SimPsnConsoleConfig console_config_;
    LogCapture log_;
    std::unique_ptr<SimPsnConsole> console_;
    std::unique_ptr<FakePsn> psn_;
    std::string host_;
    // Null whenever no session is live, which FiniSession relies on.
    KestrinHolepunchSession *session_ = nullptr;
};

// One internet session from creation to deletion: the PSN session, the PS5's start, the control
// hole punched against the simulated console through the session's own messaging, and the leave.
TEST_F(HolepunchSessionTest, Ps5SessionFromCreationToDeletion) {
    Begin();
    ASSERT_EQ(kestrin_holepunch_session_create(session_), KESTRIN_ERR_SUCCESS) << log_.All();
    // The flags after creation: the websocket is open, the PSN session exists and the client has
    // joined it.
    const uint32_t created = KESTRIN_HOLEPUNCH_STATE_INIT | KESTRIN_HOLEPUNCH_STATE_WS_OPEN |
                             KESTRIN_HOLEPUNCH_STATE_CREATED | KESTRIN_HOLEPUNCH_STATE_CLIENT_JOINED;
    EXPECT_EQ(State(), created);
    EXPECT_STREQ(session_->online_id, kOnlineId);
    EXPECT_STREQ(session_->session_id, kSessionId);
    EXPECT_EQ(session_->account_id, 4242424242424242LL);

    // Start for a console named by its device id with ps5 true; the commands rule pushes the
    // console's join and its customData1, which add the three flags below.
    ASSERT_EQ(kestrin_holepunch_session_start(session_, console_config_.duid, true), KESTRIN_ERR_SUCCESS)
        << log_.All();
    const uint32_t started = created | KESTRIN_HOLEPUNCH_STATE_DATA_SENT | KESTRIN_HOLEPUNCH_STATE_CONSOLE_JOINED |
                             KESTRIN_HOLEPUNCH_STATE_CUSTOMDATA1_RECEIVED;
    EXPECT_EQ(State(), started);
    // The 16 bytes the session decoded from the customData1 notification must equal the console's.
    EXPECT_EQ(memcmp(session_->custom_data1, console_config_.custom_data1, 16), 0);
    EXPECT_EQ(memcmp(session_->console_duid, console_config_.duid, 32), 0);
    EXPECT_TRUE(log_.Contains("kestrin_holepunch_session_start: Starting holepunch session " + std::string(kSessionId) +
                              " for the PS5 console with duid " + console_->DuidHex()))
        << log_.All();
    // The state line gives the value in decimal and then, in flag order, the name of each set flag
    // after its marker.
    EXPECT_TRUE(log_.Contains("Holepunch session state: " + std::to_string(started) + " = [ " + kCheck + "INIT " +
                              kCheck + "WS_OPEN " + kCheck + "CREATED " + kCheck + "CLIENT_JOINED " + kCheck +
                              "DATA_SENT " + kCheck + "CONSOLE_JOINED " + kCheck + "CUSTOMDATA1_RECEIVED ]"));

    // The control hole.
    testsupport::StunResponder stun("203.0.113.9", 0);
    // Every built-in STUN server and the session's own list point at the loopback responder, so no
    // lookup leaves the host.
    KestrinHolepunchStunServer builtin[KESTRIN_STUN_BUILTIN_COUNT];
    for (auto &server : builtin) server = {const_cast<char *>(testsupport::TestLoopbackAddress().c_str()), stun.own_port()};
    kestrin_stun_builtin_servers_set(builtin);
    // A fake adapter list with one Ethernet address; that address comes back later as
    // regist_local_ip.
    platform::SetAdapterLister([](std::vector<platform::AdapterAddress> &out) {
        out = {{"eth0", platform::AdapterKind::Ethernet, "192.168.1.20", "255.255.255.0"}};
        return true;
    });
    session_->stun_servers[0] = {strdup(testsupport::TestLoopbackAddress().c_str()), stun.own_port()};
    session_->stun_servers_count = 1;
    session_->allocation_increment = 0;
    // The candidate checker plays the console: it holds the console's hashed id and sid and
    // expects the client's hashed id and sid taken from the record, so a check carrying wrong ids
    // is recorded as a fault.
    SimHolepunchConfig check_config;
    check_config.address = testsupport::TestLoopbackAddress();
    memcpy(check_config.hashed_id, console_config_.hashed_id, 20);
    check_config.sid = kConsoleSid;
    memcpy(check_config.client_hashed_id, session_->local_hashed_id, 20);
    check_config.client_sid = session_->sid;
    SimHolepunchPeer peer(check_config);
    // The console advertises the checker's port as its candidate for the control hole.
    console_->SetCandidate(testsupport::TestLoopbackAddress(), peer.port());
    // The console's offer with request id 4 is queued on the push websocket before create_offer,
    // so the punch finds it waiting.
    ASSERT_TRUE(psn_->ws().Send(testsupport::kWsText, console_->Offer(4)));

    ASSERT_EQ(kestrin_holepunch_session_create_offer(session_), KESTRIN_ERR_SUCCESS) << log_.All();
    // The punch exchanges session messages with the console and checks the candidate; success must
    // also set CTRL_ESTABLISHED.
    KestrinErrorCode punched = kestrin_holepunch_session_punch_holes(session_, KESTRIN_HOLEPUNCH_PORT_TYPE_CTRL);
    ASSERT_EQ(punched, KESTRIN_ERR_SUCCESS) << log_.All();
    EXPECT_TRUE(State() & KESTRIN_HOLEPUNCH_STATE_CTRL_ESTABLISHED);

    // The data hole, as the session thread punches it once the ctrl channel is up.
    SimHolepunchPeer data_peer(check_config);
    // A second checker on its own port stands for the console's data candidate.
    console_->SetCandidate(testsupport::TestLoopbackAddress(), data_peer.port());
    ASSERT_TRUE(psn_->ws().Send(testsupport::kWsText, console_->Offer(7)));
    ASSERT_EQ(kestrin_holepunch_session_create_offer(session_), KESTRIN_ERR_SUCCESS) << log_.All();
    punched = kestrin_holepunch_session_punch_holes(session_, KESTRIN_HOLEPUNCH_PORT_TYPE_DATA);
    // The fake adapter list and built-in servers are reset before the result is asserted, so a
    // failing ASSERT cannot return with them still set for later tests.
    platform::SetAdapterLister({});
    kestrin_stun_builtin_servers_set(nullptr);
    ASSERT_EQ(punched, KESTRIN_ERR_SUCCESS) << log_.All();
    EXPECT_TRUE(State() & KESTRIN_HOLEPUNCH_STATE_DATA_ESTABLISHED);

    const std::string ctrl_candidate = testsupport::TestLoopbackAddress() + ":" + std::to_string(peer.port());
    const std::string data_candidate = testsupport::TestLoopbackAddress() + ":" + std::to_string(data_peer.port());
    // Everything the console received, in order, over both holes: the result for its offer (4,
    // then 7), the client's own offer, the accept naming the candidate the client chose, and a
    // further result.
    EXPECT_EQ(console_->received(),
              (std::vector<std::string>{"RESULT 4", "OFFER 2", "ACCEPT 3 " + ctrl_candidate, "RESULT 9", "RESULT 7",
                                        "OFFER 5", "ACCEPT 6 " + data_candidate, "RESULT 9"}));
    // Each fault the simulated console recorded, such as a malformed message, fails the test on
    // its own line.
    for (const std::string &fault : console_->faults()) ADD_FAILURE() << fault;
    // Each peer checks the client's response to its request on its own thread, maybe after the punch.
    EXPECT_TRUE(peer.WaitReceived(1, 1, 30000));
    EXPECT_TRUE(data_peer.WaitReceived(1, 1, 30000));
    for (const std::string &fault : peer.faults()) ADD_FAILURE() << fault;
    for (const std::string &fault : data_peer.faults()) ADD_FAILURE() << fault;

    // What the session library takes from the record.
    kestrin_socket_t *ctrl = kestrin_holepunch_get_sock(session_, KESTRIN_HOLEPUNCH_PORT_TYPE_CTRL);
    ASSERT_NE(ctrl, nullptr);
    EXPECT_TRUE(KESTRIN_SOCKET_IS_VALID(*ctrl));
    kestrin_socket_t *data = kestrin_holepunch_get_sock(session_, KESTRIN_HOLEPUNCH_PORT_TYPE_DATA);
    ASSERT_NE(data, nullptr);
    EXPECT_TRUE(KESTRIN_SOCKET_IS_VALID(*data));
    // The two holes must sit on different sockets.
    EXPECT_NE(*data, *ctrl);
    char console_addr[KESTRIN_HOLEPUNCH_ADDR_SIZE];
    kestrin_holepunch_get_console_addr(session_, console_addr);
    EXPECT_EQ(std::string(console_addr), testsupport::TestLoopbackAddress());
    // The control port is the checker's port, the candidate the session chose for the control
    // hole.
    EXPECT_EQ(kestrin_holepunch_get_ctrl_port(session_), peer.port());
    KestrinHolepunchRegistInfo regist{};
    kestrin_holepunch_get_regist_info(&regist, session_);
    // The registration data must be what the record holds, and customData1 what the console sent.
    EXPECT_EQ(memcmp(regist.data1, session_->data1, 16), 0);
    EXPECT_EQ(memcmp(regist.data2, session_->data2, 16), 0);
    EXPECT_EQ(memcmp(regist.custom_data1, console_config_.custom_data1, 16), 0);
    EXPECT_STREQ(regist.regist_local_ip, "192.168.1.20");
    // The takers of the punched sockets own them.
    for (kestrin_socket_t *sock : {ctrl, data}) {
        // Invalidating the field after closing keeps fini from closing the same descriptor a
        // second time.
        close(*sock);
        *sock = KESTRIN_INVALID_SOCKET;
    }

    // Fini leaves the session; the deletion notification the DELETE rule pushes adds DELETED to
    // the last state logged.
    kestrin_holepunch_session_fini(session_);
    session_ = nullptr;
    EXPECT_TRUE(log_.Contains("kestrin_holepunch_session_fini: Holepunch session deleted.")) << log_.All();
    EXPECT_TRUE(log_.Contains(kCheck + "WS_OPEN " + kCheck + "DELETED " + kCheck + "CREATED"));

    const std::string sessions = "/api/sessionManager/v1/remotePlaySessions";
    const std::string messages = "POST " + sessions + "/" + kSessionId + "/sessionMessage";
    // The complete request sequence in order, so an extra or missing query, session message or
    // leave fails the test; the messages fall into two groups, one per hole, and the only DELETE
    // is the client leaving as "me".
    EXPECT_EQ(psn_->Requests(),
              (std::vector<std::string>{
                  "GET /np/serveraddr?version=2.1&fields=keepAliveStatus&keepAliveStatusType=3",
                  "POST " + sessions,
                  "GET " + sessions + "?view=v1.0",
                  "GET " + sessions + "?view=v1.0",
                  "POST /api/cloudAssistedNavigation/v2/users/me/commands",
                  "GET " + sessions,
                  "GET " + sessions,
                  messages,
                  messages,
                  "GET " + sessions + "?view=v1.0",
                  messages,
                  messages,
                  messages,
                  messages,
                  "GET " + sessions + "?view=v1.0",
                  messages,
                  messages,
                  "DELETE " + sessions + "/" + kSessionId + "/members/me",
              }));
    // Once created, the session is named on every query.
    for (const HttpRequest &request : psn_->RawRequests()) {
        // Only GETs on the sessions path are checked; the creation POST comes before any session
        // id exists.
        if (request.method != "GET" || request.path.rfind(sessions, 0) != 0) continue;
        EXPECT_EQ(request.headers.at("x-psn-session-manager-session-ids"), kSessionId);
        EXPECT_EQ(request.headers.at("authorization"), "Bearer tok-hp");
    }
}

// Start with no device id and ps5 false: the console is woken through the user's wake-up endpoint,
// named by the online id learnt at creation, and its device id comes from the member notification
// that request pushes.
TEST_F(HolepunchSessionTest, Ps4IsWokenAndLearntFromItsMemberNotification) {
    Begin();
    ASSERT_EQ(kestrin_holepunch_session_create(session_), KESTRIN_ERR_SUCCESS) << log_.All();
    ASSERT_EQ(kestrin_holepunch_session_start(session_, nullptr, false), KESTRIN_ERR_SUCCESS) << log_.All();
    EXPECT_EQ(memcmp(session_->console_duid, console_config_.duid, 32), 0) << "the PS4's id comes from PSN";
    EXPECT_EQ(session_->ps5, 0u);
    // The wake-up path is taken and the commands path is not.
    EXPECT_TRUE(Requested("POST /v1/users/" + std::string(kOnlineId) + "/remoteConsole/wakeUp?platform=PS4"));
    EXPECT_FALSE(Requested("POST /api/cloudAssistedNavigation"));
    EXPECT_TRUE(log_.Contains("kestrin_holepunch_session_start: Starting holepunch session " + std::string(kSessionId) +
                              " for the Main PS4 console registered to your PlayStation account"));
}

TEST_F(HolepunchSessionTest, CreationFailures) {
    // Each case: the websocket handshake status, extra rules or settings applied after Begin, the
    // expected result, a log line, and whether fini must send a leave.
    struct Case {
        const char *name;
        int ws_status;
        std::function<void(FakePsn &, KestrinHolepunchSession *)> setup;
        KestrinErrorCode expected;
        const char *log_line;
        bool leaves;  // the websocket was open, so fini leaves the session
    };
    const std::string sessions = "/api/sessionManager/v1/remotePlaySessions";
    // 101 is the HTTP status that completes the websocket upgrade; 403 makes the handshake fail
    // before anything is created.
    const Case cases[] = {
        {"push server address unavailable", 101,
         [](FakePsn &psn, KestrinHolepunchSession *) { psn.On("GET", "/np/serveraddr", Json("{}", 503)); },
         KESTRIN_ERR_HTTP_NONOK, "get_websocket_fqdn: Fetching websocket FQDN from", false},
        {"websocket refused", 403, nullptr, KESTRIN_ERR_NETWORK,
         "kestrin_holepunch_session_create: Push notification websocket failed to open", false},
        {"creation request refused", 101,
         [&](FakePsn &psn, KestrinHolepunchSession *) { psn.On("POST", sessions, Json("{}", 500)); },
         KESTRIN_ERR_HTTP_NONOK, "http_create_session: Creating holepunch session failed with HTTP code 500", true},
        {"created without the user's online id", 101,
         [&](FakePsn &psn, KestrinHolepunchSession *) {
             // The creation answer is well formed, but the notification names no online id for the
             // client.
             psn.On("POST", sessions,
                    Json(std::string(R"({"remotePlaySessions":[{"sessionId":")") + kSessionId +
                         R"(","members":[{"accountId":"1"}]}]})"),
                    {SessionCreated(false)});
         },
         KESTRIN_ERR_UNKNOWN, "kestrin_holepunch_session_create: JSON does not contain member with online Id of user",
         true},
        {"creation answer beyond the answer bound", 101,
         [&](FakePsn &psn, KestrinHolepunchSession *) {
             // One character beyond the answer bound of padding before valid JSON; the case
             // expects a transfer error, not a parse error.
             psn.On("POST", sessions, Json(std::string(KESTRIN_PSN_RESPONSE_MAX + 1, ' ') + "{}"));
         },
         KESTRIN_ERR_NETWORK, "http_create_session: Creating holepunch session failed with CURL error", true},
        {"creation answer nested beyond the parser's depth", 101,
         [&](FakePsn &psn, KestrinHolepunchSession *) {
             // 100000 levels of nested arrays, deeper than the parser accepts.
             psn.On("POST", sessions, Json(std::string(100000, '[') + std::string(100000, ']')));
         },
         KESTRIN_ERR_UNKNOWN, "http_create_session: Parsing JSON failed", true},
        {"creation answer with the session id as an object", 101,
         [&](FakePsn &psn, KestrinHolepunchSession *) {
             // The session id is an object where a string is wanted, so the schema check fails.
             psn.On("POST", sessions,
                    Json(R"({"remotePlaySessions":[{"sessionId":{"id":1},"members":[{"accountId":1}]}]})"));
         },
         KESTRIN_ERR_UNKNOWN, "http_create_session: Unexpected JSON schema, could not parse sessionId and accountId.",
         true},
        {"overridden websocket host needs no address service", 101,
         [](FakePsn &psn, KestrinHolepunchSession *session) {
             // With the override set the address service is never asked, so its 503 does not
             // matter and creation succeeds.
             psn.On("GET", "/np/serveraddr", Json("{}", 503));
             ASSERT_EQ(kestrin_holepunch_set_ws_fqdn(session, psn.ws().Host().c_str()), KESTRIN_ERR_SUCCESS);
         },
         KESTRIN_ERR_SUCCESS, "kestrin_holepunch_session_create: using overridden websocket FQDN 127.0.0.", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        WsPeer::Options ws;
        ws.status = c.ws_status;
        // A fresh session and server per case, with this case's handshake status.
        Begin(ws);
        // Setup runs after Begin, so its rules and settings apply to this case's session.
        if (c.setup) c.setup(*psn_, session_);
        EXPECT_EQ(kestrin_holepunch_session_create(session_), c.expected) << log_.All();
        EXPECT_TRUE(log_.Contains(c.log_line)) << log_.All();
        FiniSession();
        // A leave is sent only when creation got as far as the leaves field says.
        EXPECT_EQ(Requested("DELETE "), c.leaves) << log_.All();
        // No case may make fini wait for deletion notifications.
        EXPECT_EQ(log_.Contains("deletion notifications"), false) << log_.All();
    }
}

TEST_F(HolepunchSessionTest, ConsoleStartFailures) {
    struct Case {
        const char *name;
        HttpReply reply;
        std::vector<std::string> pushes;
        KestrinErrorCode expected;
        std::string log_line;
    };
    // A well-formed device id that is not the console's.
    std::string other_duid(64, 'b');
    // 64 characters, the right length, but the last two are not hex digits.
    std::string bad_hex = std::string(62, 'a') + "zz";
    const std::string prefix = "kestrin_holepunch_session_start: ";
    // Each case replaces the start command's answer and the notifications it pushes.
    const Case cases[] = {
        {"another console joined", Json("{}"), {PsnMemberJoined(other_duid)}, KESTRIN_ERR_UNKNOWN,
         prefix + "holepunch session does not contain console"},
        {"member without a device id", Json("{}"),
         {R"({"dataType":"psn:sessionManager:sys:rps:members:created","body":{"data":{"members":[]}}})"},
         KESTRIN_ERR_UNKNOWN, prefix + "JSON does not contain member with a deviceUniqueId string field!"},
        {"short device id", Json("{}"), {PsnMemberJoined("abcd")}, KESTRIN_ERR_UNKNOWN,
         prefix + "\"deviceUniqueId\" has unexpected length, got 4, expected 64"},
        {"device id that is not hex", Json("{}"), {PsnMemberJoined(bad_hex)}, KESTRIN_ERR_UNKNOWN,
         prefix + "Could not convert member duid to bytes"},
        {"customData1 not a text", Json("{}"), {CustomData1("17")}, KESTRIN_ERR_UNKNOWN,
         prefix + "JSON does not contain \"customData1\" string field"},
        {"customData1 too long", Json("{}"), {CustomData1("\"" + std::string(40, 'A') + "\"")}, KESTRIN_ERR_UNKNOWN,
         prefix + "\"customData1\" has unexpected length, got 40, expected 32"},
        {"customData1 that is not base64", Json("{}"), {CustomData1("\"" + std::string(31, 'A') + "!\"")},
         KESTRIN_ERR_INVALID_DATA, prefix + "Failed to decode \"customData1\": '" + std::string(31, 'A') + "!' with error"},
        {"start command refused", Json("{}", 403), {}, KESTRIN_ERR_HTTP_NONOK,
         prefix + "Starting holepunch session for PS5 failed with error 21"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Begin();
        // Replaces the commands rule, so Begin's pushes of the right console's join and
        // customData1 do not happen.
        psn_->On("POST", "/api/cloudAssistedNavigation/v2/users/me/commands", c.reply, c.pushes);
        ASSERT_EQ(kestrin_holepunch_session_create(session_), KESTRIN_ERR_SUCCESS) << log_.All();
        EXPECT_EQ(kestrin_holepunch_session_start(session_, console_config_.duid, true), c.expected) << log_.All();
        EXPECT_TRUE(log_.Contains(c.log_line)) << log_.All();
        // No failed start may mark the console as joined.
        EXPECT_FALSE(State() & KESTRIN_HOLEPUNCH_STATE_CONSOLE_JOINED);
    }

    // Without create, the start stops before sending any command.
    Begin();
    EXPECT_EQ(kestrin_holepunch_session_start(session_, console_config_.duid, true), KESTRIN_ERR_UNINITIALIZED);
    EXPECT_TRUE(log_.Contains(prefix + "Holepunch session not created yet"));
    EXPECT_FALSE(Requested("POST /api/cloudAssistedNavigation"));
}

TEST_F(HolepunchSessionTest, CustomData1Decoding) {
    // Each case: the raw customData1 size, the expected result, and the info line about extra
    // bytes.
    struct Case {
        size_t bytes;
        KestrinErrorCode expected;
        const char *info;  // null: no info line
    };
    const Case cases[] = {
        {16, KESTRIN_ERR_SUCCESS, nullptr},
        {17, KESTRIN_ERR_SUCCESS, "decode_customdata1: customData1 contains 1 extra byte(s); ignoring extras"},
        {18, KESTRIN_ERR_SUCCESS, "decode_customdata1: customData1 contains 2 extra byte(s); ignoring extras"},
        {15, KESTRIN_ERR_UNKNOWN, nullptr},
        {0, KESTRIN_ERR_UNKNOWN, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.bytes);
        LogCapture log;
        std::string raw;
        // Distinct raw bytes, so a shifted or cut decode cannot pass the comparison.
        for (size_t i = 0; i < c.bytes; i++) raw.push_back(static_cast<char>(0x80 + i));
        uint8_t out[16] = {};
        // The input is base64 of base64, as in the notification: 16 bytes become 24 characters and
        // then 32; 17 and 18 also give 24 then 32, 15 gives 20 then 28, and 0 gives an empty
        // string.
        EXPECT_EQ(kestrin_holepunch_decode_customdata1(&log.log, Base64(Base64(raw)).c_str(), out), c.expected);
        if (c.expected == KESTRIN_ERR_SUCCESS) {
            // Only the first 16 bytes are kept, whatever extra bytes follow.
            EXPECT_EQ(memcmp(out, raw.data(), 16), 0);
        }
        EXPECT_EQ(log.Contains("extra byte(s)"), c.info != nullptr) << log.All();
        if (c.info) {
            EXPECT_TRUE(log.Contains(c.info)) << log.All();
        }
    }
    LogCapture log;
    uint8_t out[16];
    // '@' is outside the base64 alphabet, so decoding fails outright.
    EXPECT_EQ(kestrin_holepunch_decode_customdata1(&log.log, "@@@@", out), KESTRIN_ERR_INVALID_DATA);
    // 44 characters decode to 33 bytes, a size the decoder reports as too big for its buffer.
    EXPECT_EQ(kestrin_holepunch_decode_customdata1(&log.log, std::string(44, 'A').c_str(), out),
              KESTRIN_ERR_BUF_TOO_SMALL);

    // Through a session: the console's customData1 with extra bytes is taken with the info line.
    console_config_.custom_data1_extra = 2;
    Begin();
    ASSERT_EQ(kestrin_holepunch_session_create(session_), KESTRIN_ERR_SUCCESS) << log_.All();
    ASSERT_EQ(kestrin_holepunch_session_start(session_, console_config_.duid, true), KESTRIN_ERR_SUCCESS) << log_.All();
    EXPECT_EQ(memcmp(session_->custom_data1, console_config_.custom_data1, 16), 0);
    EXPECT_TRUE(log_.Contains("customData1 contains 2 extra byte(s)"));
}

// Replaces only the first occurrence of from; the text comes back unchanged when from is absent.
std::string Replace(std::string text, const std::string &from, const std::string &to) {
    size_t at = text.find(from);
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// The session-message notification that carries a message of the console, as text.
std::string ConsoleMessage(const std::string &message) {
    // The message is made a JSON string with json-c, so quotes inside it are escaped before it is
    // spliced into the notification.
    json_object *payload = json_object_new_string(("ver=1.0, type=text, body=" + message).c_str());
    std::string out = std::string(R"({"dataType":"psn:sessionManager:sys:rps:sessionMessage:created",)") +
                      R"("body":{"data":{"sessionMessage":{"payload":)" +
                      json_object_to_json_string_ext(payload, JSON_C_TO_STRING_PLAIN) + "}}}}";
    // The json object is released after its text has been copied into out.
    json_object_put(payload);
    return out;
}

// A console OFFER for the control hole with the given candidate list (the text inside the brackets).
std::string ConsoleOfferWith(const std::string &candidates, const std::string &sid = "19756") {
    // The same hashed id pattern as the fixture's console, so only the field a case changes
    // differs from a good offer.
    std::string hashed_id;
    for (int i = 0; i < 20; i++) hashed_id.push_back(static_cast<char>(0xc0 + i));
    return R"({"action":"OFFER","reqId":4,"error":0,"connRequest":{"sid":)" + sid +
           R"(,"peerSid":0,"skey":"AAAAAAAAAAAAAAAAAAAAAA==","natType":2,"candidate":[)" + candidates +
           R"(],"defaultRouteMacAddr":"","localPeerAddr":{},"localHashedId":")" + Base64(hashed_id) + "\"}}";
}

// A static candidate whose address and port are spliced in as raw text, so a port can be out of
// range or an address any string.
std::string CandidateText(const std::string &addr, const std::string &port) {
    return R"({"type":"STATIC","addr":")" + addr + R"(","mappedAddr":"0.0.0.0","port":)" + port +
           R"(,"mappedPort":0})";
}

// A console that answers the control hole's exchange with a hostile message: the punch fails at
// once with a clear result and its line (never a wait that runs into its time-out), no hole is
// established and the offer's sockets are closed.
TEST_F(HolepunchSessionTest, HostileConsoleOffersFailThePunch) {
    // i runs from 0 to the maximum inclusive, one candidate more than the maximum, with ports from
    // 2000 up; the expected log reads 257 against 256.
    std::string many;
    for (int i = 0; i <= KESTRIN_HOLEPUNCH_CANDIDATES_MAX; i++)
        many += (i ? "," : "") + CandidateText("198.51.100.7", std::to_string(2000 + i));
    const std::string good = CandidateText("198.51.100.7", "9303");
    const std::string punch = "kestrin_holepunch_session_punch_holes: ";
    struct Case {
        const char *name;
        std::string message;
        KestrinErrorCode expected;
        std::string log_line;
    };
    // One broken field per case; the expected line names the field the parser rejected, or the
    // punch's own failure when the offer parses but has no candidate.
    const Case cases[] = {
        {"message that is not JSON", ConsoleOfferWith(good).substr(0, 60), KESTRIN_ERR_UNKNOWN,
         "Couldn't parse the following json"},
        {"candidate list that is an object", Replace(ConsoleOfferWith(good), "[" + good + "]", "{}"),
         KESTRIN_ERR_UNKNOWN, "Coudln't parse candidate field from connection request json."},
        {"sid that is a text", ConsoleOfferWith(good, "\"19756\""), KESTRIN_ERR_UNKNOWN,
         "Coudln't parse sid field from connection request json."},
        {"candidate naming a host name", ConsoleOfferWith(CandidateText("console.example.com", "9303")),
         KESTRIN_ERR_UNKNOWN, "Coudln't parse addr field from candidate json."},
        {"candidate port beyond 16 bits", ConsoleOfferWith(CandidateText("198.51.100.7", "70000")),
         KESTRIN_ERR_UNKNOWN, "Coudln't parse port field from candidate json."},
        {"candidate address of 300 characters", ConsoleOfferWith(CandidateText(std::string(300, '1'), "9303")),
         KESTRIN_ERR_UNKNOWN, "Coudln't parse addr field from candidate json."},
        {"more candidates than a message may carry", ConsoleOfferWith(many), KESTRIN_ERR_UNKNOWN,
         "session_message_parse: 257 candidates, more than the 256 a message may carry"},
        {"no candidate at all", ConsoleOfferWith(""), KESTRIN_ERR_NETWORK,
         punch + "Failed to find reachable candidate for control connection."},
        {"TERMINATE instead of an OFFER", Replace(ConsoleOfferWith(good), "\"OFFER\"", "\"TERMINATE\""),
         KESTRIN_ERR_CANCELED, "Holepunch session received Terminate message"},
    };
    // The built-in STUN servers point at one loopback responder for every case, set once and
    // cleared after the loop.
    testsupport::StunResponder stun("203.0.113.9", 0);
    KestrinHolepunchStunServer builtin[KESTRIN_STUN_BUILTIN_COUNT];
    for (auto &server : builtin)
        server = {const_cast<char *>(testsupport::TestLoopbackAddress().c_str()), stun.own_port()};
    kestrin_stun_builtin_servers_set(builtin);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Begin();
        ASSERT_EQ(kestrin_holepunch_session_create(session_), KESTRIN_ERR_SUCCESS) << log_.All();
        ASSERT_EQ(kestrin_holepunch_session_start(session_, console_config_.duid, true), KESTRIN_ERR_SUCCESS)
            << log_.All();
        session_->allocation_increment = 0;  // no list fetch
        // The hostile message arrives as a session-message notification, queued before
        // create_offer so the punch reads it first.
        ASSERT_TRUE(psn_->ws().Send(testsupport::kWsText, ConsoleMessage(c.message)));
        ASSERT_EQ(kestrin_holepunch_session_create_offer(session_), KESTRIN_ERR_SUCCESS) << log_.All();
        EXPECT_EQ(kestrin_holepunch_session_punch_holes(session_, KESTRIN_HOLEPUNCH_PORT_TYPE_CTRL), c.expected)
            << log_.All();
        EXPECT_TRUE(log_.Contains(c.log_line)) << log_.All();
        // A failed punch must leave no hole established and both offer sockets closed.
        EXPECT_FALSE(State() & KESTRIN_HOLEPUNCH_STATE_CTRL_ESTABLISHED);
        EXPECT_FALSE(KESTRIN_SOCKET_IS_VALID(session_->sock_v4));
        EXPECT_FALSE(KESTRIN_SOCKET_IS_VALID(session_->ctrl_sock));
    }
    kestrin_stun_builtin_servers_set(nullptr);
}

// A cancel is consumed by the one operation that sees it, and the session stays usable afterwards.
TEST_F(HolepunchSessionTest, CancelEndsExactlyOneOperation) {
    Begin();
    // Issued before creation: the first cancel check takes it and the next attempt runs normally.
    kestrin_holepunch_session_cancel(session_, false);
    EXPECT_TRUE(log_.Contains("Canceling establishing connection over PSN"));
    // The pending cancel ends creation at its first check.
    EXPECT_EQ(kestrin_holepunch_session_create(session_), KESTRIN_ERR_CANCELED);
    EXPECT_TRUE(log_.Contains("kestrin_holepunch_session_create: canceled"));
    // Consuming the cancel clears the flag, so the next attempt is not canceled.
    EXPECT_FALSE(session_->cancel);
    // Creation stopped before the websocket thread was started.
    EXPECT_FALSE(session_->ws_thread_started);
    ASSERT_EQ(kestrin_holepunch_session_create(session_), KESTRIN_ERR_SUCCESS) << log_.All();

    // From another thread while the start waits for a console that never joins.
    psn_->On("POST", "/api/cloudAssistedNavigation/v2/users/me/commands", Json("{}"));
    // Polls for the start command, so the cancel lands while the start waits for a console that
    // this rule never makes join.
    std::thread canceler([&] {
        while (!Requested("POST /api/cloudAssistedNavigation")) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        kestrin_holepunch_session_cancel(session_, false);
    });
    EXPECT_EQ(kestrin_holepunch_session_start(session_, console_config_.duid, true), KESTRIN_ERR_CANCELED)
        << log_.All();
    canceler.join();
    EXPECT_TRUE(log_.Contains("kestrin_holepunch_session_start: canceled")) << log_.All();
    EXPECT_FALSE(session_->cancel);

    // The engine's stop also ends the websocket; fini then has no open websocket to leave through.
    kestrin_holepunch_session_cancel(session_, true);
    // Waits in 100 ms slices on state_cond until ws_open clears, so fini runs with the websocket
    // already closed.
    kestrin_mutex_lock(&session_->state_mutex);
    while (session_->ws_open) kestrin_cond_timedwait(&session_->state_cond, &session_->state_mutex, 100);
    kestrin_mutex_unlock(&session_->state_mutex);
    FiniSession();
    // A closed websocket means fini does not leave the session.
    EXPECT_FALSE(Requested("DELETE ")) << log_.All();
}

// The notification queue as the waits see it, without a network.
TEST_F(HolepunchSessionTest, WaitsTakeOnlyWantedNotifications) {
    LogCapture log;
    // A session with no create, so the queue is fed by hand and no network is used.
    KestrinHolepunchSession *session = kestrin_holepunch_session_init("tok", &log.log);
    ASSERT_NE(session, nullptr);
    // Builds a node and queues it under notif_mutex, broadcasting notif_cond the way a producing
    // thread would; the node is returned so the test can compare pointers.
    auto push = [&](uint32_t type) {
        KestrinHolepunchNotification *node =
            kestrin_holepunch_notification_new(type, json_object_new_object(), strdup("{}"), 2);
        kestrin_mutex_lock(&session->notif_mutex);
        kestrin_holepunch_notification_queue_push(session, node);
        kestrin_cond_broadcast(&session->notif_cond);
        kestrin_mutex_unlock(&session->notif_mutex);
        return node;
    };
    // Snapshots the queued types from head to tail under the mutex.
    auto types = [&] {
        std::vector<uint32_t> out;
        kestrin_mutex_lock(&session->notif_mutex);
        for (KestrinHolepunchNotification *n = session->notif_queue_head; n; n = n->next) out.push_back(n->type);
        kestrin_mutex_unlock(&session->notif_mutex);
        return out;
    };

    push(16);
    KestrinHolepunchNotification *wanted = push(2);
    push(8);
    KestrinHolepunchNotification *out = nullptr;
    // Mask 1|2 is 3; types 16 and 8 share no bit with it, so the type 2 node in the middle is the
    // one returned and the others stay queued.
    ASSERT_EQ(kestrin_holepunch_wait_for_notification(session, &out, 1 | 2, 1000), KESTRIN_ERR_SUCCESS);
    EXPECT_EQ(out, wanted);
    EXPECT_TRUE(log.Contains("wait_for_notification: Found notification of type 2"));
    // The wait only finds the node; removing it is a separate call, and the queue then keeps 16
    // and 8 in their order.
    kestrin_holepunch_remove_notification(session, out);
    EXPECT_EQ(types(), (std::vector<uint32_t>{16, 8}));
    // Removes the tail, the type 8 node.
    kestrin_holepunch_remove_notification(session, session->notif_queue_tail);
    push(4);
    EXPECT_EQ(types(), (std::vector<uint32_t>{16, 4})) << "the tail follows a removal at the end";

    // Unwanted notifications that keep coming wake the wait but do not keep it open.
    std::atomic<bool> done{false};
    std::atomic<int> pushed{0};
    // Pushes type 16 every 20 ms; it never matches the mask 32 used below.
    std::thread pusher([&] {
        while (!done) {
            push(16);
            pushed++;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    // The wait starts once the pusher is under way, however late its thread gets to run.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (pushed == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // A 300 ms wait must still time out although each push wakes it.
    EXPECT_EQ(kestrin_holepunch_wait_for_notification(session, &out, 32, 300), KESTRIN_ERR_TIMEOUT);
    done = true;
    pusher.join();
    EXPECT_TRUE(log.Contains("wait_for_notification: Timed out waiting for holepunch session messages"));
    // The unwanted pushes are left in the queue rather than dropped by the wait.
    EXPECT_GT(types().size(), 2u) << "unwanted notifications stay queued";

    // A cancel from another thread ends a wait at once.
    std::thread canceler([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        kestrin_holepunch_session_cancel(session, false);
    });
    // A 60 s wait, so only the cancel can end it this soon.
    EXPECT_EQ(kestrin_holepunch_wait_for_notification(session, &out, 32, 60000), KESTRIN_ERR_CANCELED);
    canceler.join();
    // The cancel is consumed by the wait it ended.
    EXPECT_FALSE(session->cancel);
    kestrin_holepunch_session_fini(session);
}

TEST_F(HolepunchSessionTest, AccessorsAndTunables) {
    LogCapture log;
    KestrinHolepunchSession *session = kestrin_holepunch_session_init("tok", &log.log);
    ASSERT_NE(session, nullptr);
    // 2 is neither port type, so no socket field is returned.
    EXPECT_EQ(kestrin_holepunch_get_sock(session, static_cast<KestrinHolepunchPortType>(2)), nullptr);
    EXPECT_TRUE(log.Contains("chose an invalid holepunch port type!"));
    EXPECT_EQ(kestrin_holepunch_get_sock(session, KESTRIN_HOLEPUNCH_PORT_TYPE_CTRL), &session->ctrl_sock);

    // 0 and a negative count fall back to the values checked below, 75 and 250.
    kestrin_holepunch_set_guesses(session, 0);
    kestrin_holepunch_set_nat_probe_sockets(session, -3);
    EXPECT_EQ(session->guesses, 75);
    EXPECT_EQ(session->nat_probe_sockets, 250);
    kestrin_holepunch_set_guesses(session, 5);
    kestrin_holepunch_set_nat_probe_sockets(session, 7);
    kestrin_holepunch_set_force_random_allocation(session, true);
    EXPECT_EQ(session->guesses, 5);
    EXPECT_EQ(session->nat_probe_sockets, 7);
    EXPECT_TRUE(session->force_random_allocation);

    EXPECT_EQ(kestrin_holepunch_set_ws_fqdn(session, "push.example:443"), KESTRIN_ERR_SUCCESS);
    EXPECT_STREQ(session->ws_fqdn_override, "push.example:443");
    // An empty host clears the override back to null.
    EXPECT_EQ(kestrin_holepunch_set_ws_fqdn(session, ""), KESTRIN_ERR_SUCCESS);
    EXPECT_EQ(session->ws_fqdn_override, nullptr);

    int32_t increment = 5;
    bool random = true;
    // Without a session there is no NAT info to give.
    EXPECT_FALSE(kestrin_holepunch_get_nat_info(nullptr, &increment, &random));
    EXPECT_TRUE(kestrin_holepunch_get_nat_info(session, &increment, &random));
    // A fresh session reports increment -1 and no random allocation.
    EXPECT_EQ(increment, -1);
    EXPECT_FALSE(random);
    // Null output pointers are accepted.
    EXPECT_TRUE(kestrin_holepunch_get_nat_info(session, nullptr, nullptr));

    // Offer sockets that no hole took are closed with the record.
    session->sock_v4 = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int fd = session->sock_v4;
    kestrin_holepunch_session_fini(session);
    // F_GETFD on a closed descriptor fails with -1.
    EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "closed";

}

}  // namespace

namespace {

// Punched sockets are closed by whoever took them out of the record; those nobody took (a session
// stopped before its thread ran) are closed with the record. A taken one stays open.
TEST(HolepunchSessionSockets, FiniClosesThePunchedSocketsNobodyTook) {
    LogCapture log;
    KestrinHolepunchSession *session = kestrin_holepunch_session_init("tok", &log.log);
    ASSERT_NE(session, nullptr);
    int ctrl = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int data = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int taken = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    session->ctrl_sock = ctrl;
    session->data_sock = data;
    // The ops table's take and fini are the calls a taker of the sockets uses.
    const KestrinHolepunchOps *ops = &kestrin_holepunch_session_ops;
    // Take returns the socket and clears the field, so the next take of the same type sees only a
    // later socket.
    EXPECT_EQ(kestrin_holepunch_take_sock(ops, session, KESTRIN_HOLEPUNCH_PORT_TYPE_DATA), data);
    session->data_sock = taken;  // a later data hole, never taken
    EXPECT_EQ(kestrin_holepunch_take_sock(ops, session, KESTRIN_HOLEPUNCH_PORT_TYPE_DATA), taken);
    // An empty field yields the invalid socket.
    EXPECT_EQ(kestrin_holepunch_take_sock(ops, session, KESTRIN_HOLEPUNCH_PORT_TYPE_DATA), KESTRIN_INVALID_SOCKET);
    // Fini closes the control socket nobody took and leaves both taken data sockets open.
    ops->fini(session);
    EXPECT_EQ(fcntl(ctrl, F_GETFD), -1);
    EXPECT_NE(fcntl(data, F_GETFD), -1);
    EXPECT_NE(fcntl(taken, F_GETFD), -1);
    // The taken sockets belong to the test, which closes them itself.
    close(data);
    close(taken);
}

}  // namespace
