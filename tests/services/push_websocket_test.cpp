// ctest: TIMEOUT 300
// The push-notification websocket thread against a loopback TLS websocket server with a CA made
// at test time: the upgrade request, the queued notifications, the immediate acknowledgement of a
// repeated OFFER, keep-alive, the ways the thread ends, the repair of a chain served without its
// intermediate, and the push server's address lookup.
#include "services/push_websocket.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kestrin/cert_capture.h"
#include "kestrin/http.h"
#include "kestrin/lib.h"
#include "services/psn_requests.h"
#include "tests/support/log_capture.h"
#include "tests/support/http_peer.h"
#include "tests/support/loopback.h"
#include "tests/support/test_pki.h"
#include "tests/support/ws_peer.h"

namespace {

using testsupport::HttpPeer;
using testsupport::HttpReply;
using testsupport::HttpRequest;
using testsupport::WsFrame;
using testsupport::WsPeer;

// The session's own id. Deletions carrying it end the websocket thread.
const char kSessionId[] = "5d0c2a4e-7b1f-4e3a-9c6d-1a2b3c4d5e6f";
// A different id of the same shape, used for deletions that must be ignored.
const char kOtherId[] = "11111111-2222-4333-8444-555555555555";

// Root CA and server certificate of the test's loopback peers, shared by every test.
struct Pki {
    // Built once on first use and shared by every test, the same way as in the PSN request tests.
    static testsupport::TestServerPki &Get() {
        static testsupport::TestServerPki pki("Quillon Push Test Root", "push.test");
        return pki;
    }
};

// Produces {"dataType":"<type>"} with extra spliced in before the closing brace. extra must
// therefore begin with a comma.
std::string Notification(const std::string &data_type, const std::string &extra = "") {
    return R"({"dataType":")" + data_type + "\"" + extra + "}";
}

// Puts the id at body.data.sessionId of a deletion notification.
std::string Deletion(const std::string &session_id) {
    return Notification("psn:sessionManager:sys:remotePlaySession:deleted",
                        R"(,"body":{"data":{"sessionId":")" + session_id + "\"}}");
}

// A session-message notification carrying `body` the way the session manager relays it.
std::string MessageNotification(const std::string &body) {
    // Built with json-c so that the quotes in body come out escaped inside the payload string.
    // Adding an object hands it to its parent, so the single put on root frees the whole tree.
    json_object *root = json_object_new_object();
    json_object_object_add(root, "dataType",
                           json_object_new_string("psn:sessionManager:sys:rps:sessionMessage:created"));
    json_object *message = json_object_new_object();
    json_object_object_add(message, "payload", json_object_new_string(("ver=1.0, type=text, body=" + body).c_str()));
    json_object *data = json_object_new_object();
    json_object_object_add(data, "sessionMessage", message);
    json_object *outer = json_object_new_object();
    json_object_object_add(outer, "data", data);
    json_object_object_add(root, "body", outer);
    // The text belongs to root, so it is copied into the std::string before root is released.
    std::string text = json_object_to_json_string_ext(root, JSON_C_TO_STRING_PLAIN);
    json_object_put(root);
    return text;
}

// A full OFFER message with a single STATIC candidate. Only reqId varies, which is the number an
// acknowledgement must repeat.
std::string Offer(int req_id) {
    return R"({"action":"OFFER","reqId":)" + std::to_string(req_id) +
           R"(,"error":0,"connRequest":{"sid":51000,"peerSid":4660,"skey":"oKGio6SlpqeoqaqrrK2urw==","natType":2,)"
           R"("candidate":[{"type":"STATIC","addr":"198.51.100.20","mappedAddr":"0.0.0.0","port":9303,"mappedPort":0}],)"
           R"("defaultRouteMacAddr":"0a:1b:2c:3d:4e:5f","localPeerAddr":{},"localHashedId":"AQIDBAUGBwgJCgsMDQ4PEBESExQ="}})";
}

// A copy of one queue node's type and raw text, taken under the queue mutex.
struct Queued {
    uint32_t type;
    std::string raw;
};

class PushWebsocketTest : public ::testing::Test {
protected:
    // The push config gives the test CA and no server-address host. LooksUpThePushServer fills
    // that host in for its own lookups.
    void SetUp() override {
        ASSERT_EQ(kestrin_lib_init(), KESTRIN_ERR_SUCCESS);
        session_ = kestrin_holepunch_session_init("tok-push", &log_.log);
        ASSERT_NE(session_, nullptr);
        memcpy(session_->session_id, kSessionId, sizeof(kSessionId));
        session_->account_id = 4242424242424242LL;
        session_->ps5 = 1;
        KestrinPushConfig config = {nullptr, Pki::Get().ca_file().c_str(), true};
        kestrin_push_config_set(&config);
    }

    // A running thread is stopped before the session it uses is finished. Both global configs and
    // the certificate capture are reset so the next case starts clean. Several tests call TearDown
    // and SetUp between cases.
    void TearDown() override {
        if (running_) Stop();
        kestrin_holepunch_session_fini(session_);
        kestrin_push_config_set(nullptr);
        kestrin_psn_web_config_set(nullptr);
        kestrin_cert_capture_clear();
    }

    // The override makes the thread connect straight to the peer instead of looking the push
    // server up. running_ is set only once the thread exists.
    void Start(const std::string &host) {
        session_->ws_fqdn_override = strdup(host.c_str());
        ASSERT_EQ(kestrin_thread_create(&session_->ws_thread, kestrin_push_websocket_thread_func, session_),
                  KESTRIN_ERR_SUCCESS);
        running_ = true;
    }

    // Start against the peer and wait until the websocket is open.
    void Open(WsPeer *peer) {
        Start(peer->Host());
        ASSERT_TRUE(WaitState(KESTRIN_HOLEPUNCH_STATE_WS_OPEN)) << log_.All();
    }

    // Stops the thread the way fini does, from this (another) thread.
    void Stop() {
        // The stop flag is set under cancel_mutex before the stop pipe fires. A thread woken by
        // the pipe then sees the flag.
        kestrin_mutex_lock(&session_->cancel_mutex);
        session_->ws_stop = true;
        kestrin_mutex_unlock(&session_->cancel_mutex);
        kestrin_stop_pipe_stop(&session_->stop_pipe);
        Join();
    }

    // The thread must end within the time-out by itself.
    void Join() {
        // 60 s for the thread to end by itself. If the assertion fails, running_ stays true and
        // TearDown stops the thread again.
        ASSERT_EQ(kestrin_thread_timedjoin(&session_->ws_thread, nullptr, 60000), KESTRIN_ERR_SUCCESS) << log_.All();
        running_ = false;
    }

    bool WaitState(uint32_t bits) {
        kestrin_mutex_lock(&session_->state_mutex);
        // Waits up to 30 s for any one of the bits. The 100 ms slices recheck the deadline even
        // when no signal comes.
        uint64_t deadline = kestrin_time_now_monotonic_ms() + 30000;
        while ((session_->state & bits) == 0 && kestrin_time_now_monotonic_ms() < deadline)
            kestrin_cond_timedwait(&session_->state_cond, &session_->state_mutex, 100);
        bool ok = (session_->state & bits) != 0;
        kestrin_mutex_unlock(&session_->state_mutex);
        return ok;
    }

    // ORs the bits in without clearing any, so a test can put the session into an exchange state
    // before the thread starts.
    void SetState(uint32_t bits) {
        kestrin_mutex_lock(&session_->state_mutex);
        session_->state |= bits;
        kestrin_mutex_unlock(&session_->state_mutex);
    }

    // The thread writes the flag under the state mutex; read it the same way.
    bool WsOpen() {
        kestrin_mutex_lock(&session_->state_mutex);
        bool open = session_->ws_open;
        kestrin_mutex_unlock(&session_->state_mutex);
        return open;
    }

    uint32_t State() {
        kestrin_mutex_lock(&session_->state_mutex);
        uint32_t state = session_->state;
        kestrin_mutex_unlock(&session_->state_mutex);
        return state;
    }

    // The raw text is copied with its length, so it is kept exactly, not cut at a NUL.
    std::vector<Queued> Queue() {
        std::vector<Queued> out;
        kestrin_mutex_lock(&session_->notif_mutex);
        for (KestrinHolepunchNotification *n = session_->notif_queue_head; n; n = n->next)
            out.push_back({n->type, std::string(n->raw, n->raw_len)});
        kestrin_mutex_unlock(&session_->notif_mutex);
        return out;
    }

    // Recounts the nodes on every wake-up and returns once at least count are queued or 30 s have
    // passed. The snapshot is then taken under a fresh lock.
    std::vector<Queued> WaitQueue(size_t count) {
        kestrin_mutex_lock(&session_->notif_mutex);
        uint64_t deadline = kestrin_time_now_monotonic_ms() + 30000;
        for (;;) {
            size_t n = 0;
            for (KestrinHolepunchNotification *p = session_->notif_queue_head; p; p = p->next) n++;
            if (n >= count || kestrin_time_now_monotonic_ms() >= deadline) break;
            kestrin_cond_timedwait(&session_->notif_cond, &session_->notif_mutex, 100);
        }
        kestrin_mutex_unlock(&session_->notif_mutex);
        return Queue();
    }

    LogCapture log_;
    KestrinHolepunchSession *session_ = nullptr;
    // Lets TearDown know whether a thread still has to be stopped.
    bool running_ = false;
};

TEST_F(PushWebsocketTest, UpgradesWithThePushHeadersAndStopsFromAnotherThread) {
    // Default options, with which the upgrade succeeds and PINGs are answered.
    WsPeer peer(Pki::Get().tls(), {});
    Open(&peer);
    std::string head;
    ASSERT_TRUE(peer.WaitRequest(&head, 30000));
    EXPECT_EQ(head.substr(0, head.find("\r\n")), "GET /np/pushNotification HTTP/1.1");
    // The Host header must name the peer's address and port.
    EXPECT_NE(head.find("\r\nHost: " + peer.Host() + "\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("\r\nSec-WebSocket-Version: 13\r\n"), std::string::npos) << head;
    // These headers must appear contiguously and in this order, not merely all be present.
    const std::string headers =
        "\r\nAuthorization: Bearer tok-push\r\nSec-WebSocket-Protocol: np-pushpacket\r\n"
        "User-Agent: WebSocket++/0.8.2\r\nX-PSN-APP-TYPE: REMOTE_PLAY\r\nX-PSN-APP-VER: RemotePlay/1.0\r\n"
        "X-PSN-KEEP-ALIVE-STATUS-TYPE: 3\r\nX-PSN-OS-VER: Windows/10.0\r\nX-PSN-PROTOCOL-VERSION: 2.1\r\n"
        "X-PSN-RECONNECTION: false";
    EXPECT_NE(head.find(headers), std::string::npos) << head;

    // The first pass pings at once, masked as a client frame must be.
    WsFrame frame;
    // Every client frame must be masked, so masking is checked here on the first frame.
    ASSERT_TRUE(peer.WaitFrame(&frame, 30000));
    EXPECT_EQ(frame.opcode, testsupport::kWsPing);
    EXPECT_TRUE(frame.masked);
    EXPECT_TRUE(frame.payload.empty());
    EXPECT_TRUE(WsOpen());

    // A stop from another thread clears the open flag and is not counted as a failure.
    Stop();
    EXPECT_FALSE(WsOpen());
    EXPECT_EQ(State() & KESTRIN_HOLEPUNCH_STATE_WS_FAILED, 0u);
}

TEST_F(PushWebsocketTest, QueuesEveryNotificationWithItsTypeAndText) {
    struct Case {
        uint8_t opcode;
        std::string payload;
        int type;  // -1: not queued
    };
    // Each recognised type has its own bit: 1, 2, 4, 8, 16 and 32. An unknown type, a missing
    // dataType or a non-string dataType is still queued with type 0. Only text that is not JSON is
    // left out. A binary frame is handled like a text frame.
    const Case cases[] = {
        {testsupport::kWsText, Notification("psn:sessionManager:sys:remotePlaySession:created"), 1},
        {testsupport::kWsText, Notification("psn:sessionManager:sys:rps:members:created"), 2},
        {testsupport::kWsBinary, Notification("psn:sessionManager:sys:rps:members:deleted"), 4},
        {testsupport::kWsText, Notification("psn:sessionManager:sys:rps:customData1:updated"), 8},
        {testsupport::kWsText, MessageNotification(Offer(3)), 16},
        {testsupport::kWsText, Notification("psn:sessionManager:sys:something:new"), 0},
        {testsupport::kWsText, R"({"noDataType":1})", 0},
        {testsupport::kWsText, R"({"dataType":7})", 0},
        {testsupport::kWsText, "not json at all", -1},
        // Deletion of another session is queued and the thread goes on.
        {testsupport::kWsText, Deletion(kOtherId), 32},
        {testsupport::kWsText, Notification("psn:sessionManager:sys:rps:members:created"), 2},
    };
    WsPeer peer(Pki::Get().tls(), {});
    Open(&peer);
    std::vector<Queued> expected;
    // All frames are sent first, and the expected list skips the ones marked -1, so queue order
    // must follow send order.
    for (const Case &c : cases) {
        ASSERT_TRUE(peer.Send(c.opcode, c.payload));
        if (c.type >= 0) expected.push_back({static_cast<uint32_t>(c.type), c.payload});
    }
    std::vector<Queued> queued = WaitQueue(expected.size());
    ASSERT_EQ(queued.size(), expected.size()) << log_.All();
    for (size_t i = 0; i < expected.size(); i++) {
        EXPECT_EQ(queued[i].type, expected[i].type) << i;
        EXPECT_EQ(queued[i].raw, expected[i].raw) << i;
    }
    EXPECT_TRUE(log_.Contains("websocket_thread_func: Parsing JSON from payload failed"));
    EXPECT_TRUE(log_.Contains("parse_notification_type: Unknown notification type \"psn:sessionManager:sys:something:new\""));
    EXPECT_TRUE(log_.Contains("parse_notification_type: JSON does not contain \"datatype\" field"));
    EXPECT_TRUE(log_.Contains("parse_notification_type: JSON \"datatype\" field is not a string"));
    EXPECT_TRUE(log_.Contains("ignoring deletion of unrelated session " + std::string(kOtherId) + " (ours is " +
                              kSessionId + ")"));
    // Outside an exchange nothing is acknowledged, and the nodes keep their parsed JSON.
    kestrin_mutex_lock(&session_->notif_mutex);
    // Each node still carries its parsed JSON.
    for (KestrinHolepunchNotification *n = session_->notif_queue_head; n; n = n->next) EXPECT_NE(n->json, nullptr);
    kestrin_mutex_unlock(&session_->notif_mutex);
    EXPECT_TRUE(WsOpen());
}

// The queue stays within KESTRIN_PUSH_QUEUE_MAX: notifications nobody waits for make room, oldest
// first, and with none of those left a new one is dropped.
TEST_F(PushWebsocketTest, TheQueueIsBounded) {
    // First KESTRIN_PUSH_QUEUE_MAX + 50 notifications of unknown type, then as many of type 2,
    // then one of type 1. At the end the queue holds exactly the maximum, all of type 2, so the
    // type-0 ones made room and the final type-1 notification was dropped.
    WsPeer peer(Pki::Get().tls(), {});
    Open(&peer);
    const int flood = KESTRIN_PUSH_QUEUE_MAX + 50;
    for (int i = 0; i < flood; i++)
        ASSERT_TRUE(
            peer.Send(testsupport::kWsText, Notification("psn:sessionManager:sys:unknown:" + std::to_string(i))));
    const std::string created = Notification("psn:sessionManager:sys:rps:members:created");
    for (int i = 0; i < flood; i++)
        ASSERT_TRUE(peer.Send(testsupport::kWsText, created));
    const std::string last = Notification("psn:sessionManager:sys:remotePlaySession:created");
    ASSERT_TRUE(peer.Send(testsupport::kWsText, last));
    // The thread reads frames in order: once the last one's warning is logged, all were handled.
    const uint64_t deadline = kestrin_time_now_monotonic_ms() + 30000;
    while (!log_.Contains("dropping one of type 1") && kestrin_time_now_monotonic_ms() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::vector<Queued> queued = Queue();
    // The log is cut to its first 2000 characters because the flood makes it very long.
    ASSERT_EQ(queued.size(), static_cast<size_t>(KESTRIN_PUSH_QUEUE_MAX)) << log_.All().substr(0, 2000);
    for (const Queued &q : queued)
        EXPECT_EQ(q.type, 2u);
    EXPECT_EQ(queued.front().raw, created);
}

TEST_F(PushWebsocketTest, DeletionOfThisSessionEndsTheThread) {
    struct Case {
        std::string name;
        std::string payload;
        std::string own_id;
    };
    // The thread ends for its own id, for a deletion with no id, and for any deletion while the
    // session's own id is still empty.
    const Case cases[] = {
        {"own id", Deletion(kSessionId), kSessionId},
        {"no session id", Notification("psn:sessionManager:sys:remotePlaySession:deleted"), kSessionId},
        {"own id still empty", Deletion(kOtherId), ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs a fresh session and a new thread.
        TearDown();
        SetUp();
        // snprintf with "%s" writes an empty id for the third case.
        snprintf(session_->session_id, sizeof(session_->session_id), "%s", c.own_id.c_str());
        WsPeer peer(Pki::Get().tls(), {});
        Open(&peer);
        ASSERT_TRUE(peer.Send(testsupport::kWsText, c.payload));
        // No Stop: the thread must end on the deletion by itself.
        Join();
        std::vector<Queued> queued = Queue();
        ASSERT_EQ(queued.size(), 1u);
        EXPECT_EQ(queued[0].type, 32u);
        EXPECT_TRUE(log_.Contains("Holepunch session was deleted on PSN server, exiting....")) << log_.All();
        EXPECT_FALSE(WsOpen());
    }
}

// Deletions of other sessions keep coming while this session's creation answer is taken in (the
// creation writes the id the thread compares them with): each is queued and ignored, and the
// websocket stays open.
TEST_F(PushWebsocketTest, DeletionsOfOtherSessionsDuringTheCreationAreIgnored) {
    // The creation answer carries the id the session already has, so each create rewrites
    // session_id with the same value while the thread is comparing against it.
    const std::string created = std::string(R"({"remotePlaySessions":[{"sessionId":")") + kSessionId +
                                R"(","members":[{"accountId":"4242424242424242"}]}]})";
    HttpPeer web([&](const HttpRequest &) { return HttpReply{200, "application/json", created, 0}; },
                 Pki::Get().tls());
    std::string web_host = testsupport::TestLoopbackAddress() + ":" + std::to_string(web.port());
    KestrinPsnWebConfig web_config = {web_host.c_str(), web_host.c_str(), Pki::Get().ca_file().c_str()};
    kestrin_psn_web_config_set(&web_config);

    WsPeer peer(Pki::Get().tls(), {});
    Open(&peer);
    constexpr int kCreations = 30, kDeletions = 300;
    // 300 deletions of another session race against 30 creations on the main thread.
    std::thread deleter([&] {
        for (int i = 0; i < kDeletions; i++) ASSERT_TRUE(peer.Send(testsupport::kWsText, Deletion(kOtherId)));
    });
    for (int i = 0; i < kCreations; i++) EXPECT_EQ(kestrin_psn_http_create_session(session_), KESTRIN_ERR_SUCCESS);
    deleter.join();
    std::vector<Queued> queued = WaitQueue(kDeletions);
    ASSERT_EQ(queued.size(), static_cast<size_t>(kDeletions)) << log_.All();
    for (const Queued &q : queued) EXPECT_EQ(q.type, 32u);
    // Each deletion is logged exactly once as unrelated, and none is taken for this session's own.
    EXPECT_EQ(log_.Count("ignoring deletion of unrelated session " + std::string(kOtherId)),
              static_cast<size_t>(kDeletions));
    EXPECT_FALSE(log_.Contains("Holepunch session was deleted on PSN server"));
    EXPECT_TRUE(WsOpen());
    EXPECT_STREQ(session_->session_id, kSessionId);
}

// During an OFFER exchange the console's repeated OFFER is answered at once by this thread with a
// short-form RESULT carrying its request id, and the notification is still queued; other messages
// are only queued, and a message that cannot be read is dropped.
TEST_F(PushWebsocketTest, AcknowledgesRepeatedOffersDuringAnExchange) {
    std::mutex mutex;
    std::vector<HttpRequest> requests;
    HttpPeer web(
        [&](const HttpRequest &request) {
            std::lock_guard<std::mutex> lock(mutex);
            requests.push_back(request);
            return HttpReply{200, "application/json", "{}", 0};
        },
        Pki::Get().tls());
    std::string web_host = testsupport::TestLoopbackAddress() + ":" + std::to_string(web.port());
    KestrinPsnWebConfig web_config = {web_host.c_str(), web_host.c_str(), Pki::Get().ca_file().c_str()};
    kestrin_psn_web_config_set(&web_config);

    struct Case {
        std::string name;
        uint32_t state;
        std::string body;
        int acked_req_id;  // -1: no acknowledgement
        bool queued;
    };
    // Only two states acknowledge: CTRL_OFFER_RECEIVED alone, and the state where
    // DATA_OFFER_RECEIVED follows CTRL_ESTABLISHED. CTRL_ESTABLISHED without a data offer, no
    // exchange at all, and a RESULT are only queued. A message that cannot be read is not queued.
    const Case cases[] = {
        {"ctrl offer seen", KESTRIN_HOLEPUNCH_STATE_CTRL_OFFER_RECEIVED, Offer(9), 9, true},
        {"data offer seen", KESTRIN_HOLEPUNCH_STATE_CTRL_OFFER_RECEIVED | KESTRIN_HOLEPUNCH_STATE_CTRL_ESTABLISHED |
                                KESTRIN_HOLEPUNCH_STATE_DATA_OFFER_RECEIVED,
         Offer(12), 12, true},
        {"ctrl already established", KESTRIN_HOLEPUNCH_STATE_CTRL_OFFER_RECEIVED | KESTRIN_HOLEPUNCH_STATE_CTRL_ESTABLISHED,
         Offer(5), -1, true},
        {"no exchange", 0, Offer(6), -1, true},
        {"result is not acknowledged", KESTRIN_HOLEPUNCH_STATE_CTRL_OFFER_RECEIVED,
         R"({"action":"RESULT","reqId":4,"error":0,"connRequest":{}})", -1, true},
        {"unreadable message", KESTRIN_HOLEPUNCH_STATE_CTRL_OFFER_RECEIVED, R"({"action":)", -1, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        // TearDown cleared the web config, so it is set again for each case.
        kestrin_psn_web_config_set(&web_config);
        {
            std::lock_guard<std::mutex> lock(mutex);
            requests.clear();
        }
        // The state is in place before the thread starts, so the first message already meets it.
        SetState(c.state);
        WsPeer peer(Pki::Get().tls(), {});
        Open(&peer);
        ASSERT_TRUE(peer.Send(testsupport::kWsText, MessageNotification(c.body)));
        // A marker behind it: once it is queued, the message before it has been handled.
        ASSERT_TRUE(peer.Send(testsupport::kWsText, Notification("psn:sessionManager:sys:rps:members:created")));
        // An unreadable message leaves only the marker in the queue.
        std::vector<Queued> queued = WaitQueue(c.queued ? 2 : 1);
        ASSERT_EQ(queued.size(), c.queued ? 2u : 1u) << log_.All();
        EXPECT_EQ(queued.back().type, 2u);
        if (c.queued) {
            EXPECT_EQ(queued[0].type, 16u);
        } else {
            EXPECT_TRUE(log_.Contains("websocket_thread_func: Failed to parse session message for ACKing."));
        }
        // The acknowledgement is posted on the thread that reads frames in order. By the time the
        // marker is queued, the peer has already recorded it.
        std::lock_guard<std::mutex> lock(mutex);
        if (c.acked_req_id < 0) {
            EXPECT_TRUE(requests.empty());
            continue;
        }
        ASSERT_EQ(requests.size(), 1u) << log_.All();
        EXPECT_EQ(requests[0].method, "POST");
        EXPECT_EQ(requests[0].path, "/api/sessionManager/v1/remotePlaySessions/" + std::string(kSessionId) + "/sessionMessage");
        // The quotes are escaped because the RESULT text sits inside the JSON payload string.
        std::string expected_body =
            R"(body={\"action\":\"RESULT\",\"reqId\":)" + std::to_string(c.acked_req_id) + R"(,\"error\":0,)";
        EXPECT_NE(requests[0].body.find(expected_body), std::string::npos) << requests[0].body;
    }
}

TEST_F(PushWebsocketTest, AnswersPingsWithTheirPayload) {
    WsPeer peer(Pki::Get().tls(), {});
    Open(&peer);
    WsFrame frame;
    // The first frame is the thread's own PING, so the PONG checked below is the answer to the
    // peer's PING.
    ASSERT_TRUE(peer.WaitFrame(&frame, 30000));  // the thread's own first PING
    ASSERT_EQ(frame.opcode, testsupport::kWsPing);
    // The PONG must echo the peer's PING payload and be masked like any client frame.
    ASSERT_TRUE(peer.Send(testsupport::kWsPing, "keep-7"));
    ASSERT_TRUE(peer.WaitFrame(&frame, 30000));
    EXPECT_EQ(frame.opcode, testsupport::kWsPong);
    EXPECT_EQ(frame.payload, "keep-7");
    EXPECT_TRUE(frame.masked);
}

// A server that answers PINGs keeps the websocket up past several intervals; one that does not is
// given up on when the next PING is due.
TEST_F(PushWebsocketTest, KeepAlive) {
    struct Case {
        bool answer_pings;
        bool ends;
    };
    // The loop runs twice: a peer that answers PINGs and one that does not. Both upgrade with 101.
    for (const Case c : {Case{true, false}, Case{false, true}}) {
        SCOPED_TRACE(c.answer_pings ? "answered" : "unanswered");
        TearDown();
        SetUp();
        WsPeer peer(Pki::Get().tls(), {101, c.answer_pings});
        Open(&peer);
        // The first PING at once, then the next more than 5 s later.
        WsFrame frame;
        ASSERT_TRUE(peer.WaitFrame(&frame, 30000));
        EXPECT_EQ(frame.opcode, testsupport::kWsPing);
        if (c.ends) {
            Join();
            EXPECT_TRUE(log_.Contains("websocket_thread_func: Did not receive PONG in time.")) << log_.All();
            // A zero-time wait finds no second PING, because the thread gave up when it was due.
            EXPECT_FALSE(peer.WaitFrame(&frame, 0));  // no second PING before giving up
        } else {
            ASSERT_TRUE(peer.WaitFrame(&frame, 30000));
            EXPECT_EQ(frame.opcode, testsupport::kWsPing);
            ASSERT_TRUE(peer.WaitFrame(&frame, 30000));
            EXPECT_EQ(frame.opcode, testsupport::kWsPing);
            EXPECT_FALSE(log_.Contains("Did not receive PONG in time."));
            EXPECT_TRUE(WsOpen());
        }
    }
}

// How the thread ends: refused or impossible connects report the failure to the waiter; a thread
// that was open only clears its open flag.
TEST_F(PushWebsocketTest, EndsOnCloseDisconnectAndFailedConnects) {
    enum Kind { kClose, kDisconnect, kRefused, kNoServer, kUntrusted };
    struct Case {
        std::string name;
        Kind kind;
        std::string line;
        bool failed;
    };
    // Connects that never open (refused upgrade, no listener, untrusted server) set WS_FAILED. A
    // thread that was open and then closed or dropped keeps WS_OPEN and only clears ws_open.
    const Case cases[] = {
        {"close frame", kClose, "websocket_thread_func: WebSocket closed", false},
        {"dropped connection", kDisconnect, "websocket_thread_func: Receiving WebSocket frame failed with CURL error", false},
        {"upgrade refused", kRefused, "failed with HTTP code 403", true},
        {"nothing listening", kNoServer, "failed with CURL error", true},
        {"untrusted server", kUntrusted, "chain recovery failed for", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        if (c.kind == kUntrusted) {
            // Without a CA file the test CA is unknown, so the connect fails verification and goes
            // through chain recovery.
            KestrinPushConfig config = {nullptr, nullptr, true};  // the system roots do not know the test CA
            kestrin_push_config_set(&config);
        }
        // A 403 peer refuses the upgrade, and every other case gets a 101.
        auto peer = std::make_unique<WsPeer>(Pki::Get().tls(), WsPeer::Options{c.kind == kRefused ? 403 : 101, true});
        std::string host = peer->Host();
        // The peer's address is taken first. The peer is then destroyed, so nothing listens there
        // when the thread connects.
        if (c.kind == kNoServer) peer.reset();
        Start(host);
        // A close or a disconnect only means something once the websocket is open.
        if (c.kind == kClose || c.kind == kDisconnect) {
            ASSERT_TRUE(WaitState(KESTRIN_HOLEPUNCH_STATE_WS_OPEN));
            if (c.kind == kClose)
                ASSERT_TRUE(peer->Send(testsupport::kWsClose, std::string("\x03\xe8", 2)));
            else
                peer->Disconnect();
        }
        Join();
        EXPECT_TRUE(log_.Contains(c.line)) << log_.All();
        // For every case WS_FAILED and WS_OPEN are exact opposites.
        EXPECT_EQ((State() & KESTRIN_HOLEPUNCH_STATE_WS_FAILED) != 0, c.failed);
        EXPECT_EQ((State() & KESTRIN_HOLEPUNCH_STATE_WS_OPEN) != 0, !c.failed);
        EXPECT_FALSE(WsOpen());
    }
}

// A push server that serves its leaf without the intermediate: the first connect fails
// verification, the intermediate comes from the leaf's "CA Issuers" URL, and the one reconnect
// trusts it. A leaf without that URL leaves nothing to walk, and the connect fails closed.
TEST_F(PushWebsocketTest, RepairsAChainServedWithoutItsIntermediate) {
    std::string intermediate_der;
    // Plain HTTP serving the intermediate in DER at /int.der and 404 everywhere else.
    // intermediate_der is captured by reference and filled below, before any request can arrive.
    HttpPeer issuers([&](const HttpRequest &request) {
        if (request.path != "/int.der") return HttpReply{404, "text/plain", ""};
        return HttpReply{200, "application/pkix-cert", intermediate_der};
    });
    // A root signs the intermediate, and the intermediate signs the leaf. Only the root goes into
    // the CA file, so a leaf served alone cannot be verified.
    auto root = testsupport::MakeCert("Quillon Push Chain Root", nullptr, true, "");
    auto intermediate = testsupport::MakeCert("Quillon Push Chain Intermediate", root.get(), true, "");
    intermediate_der.assign(intermediate->der.begin(), intermediate->der.end());
    char root_path[] = "/tmp/push_websocket_root_XXXXXX";
    int fd = mkstemp(root_path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, root->pem.data(), root->pem.size()), static_cast<ssize_t>(root->pem.size()));
    close(fd);

    struct Case {
        std::string name;
        bool aia;
    };
    const Case cases[] = {{"issuer reachable", true}, {"no issuer URL", false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        KestrinPushConfig config = {nullptr, root_path, true};
        kestrin_push_config_set(&config);
        // Only the reachable case puts the issuer's URL into the leaf.
        auto leaf = testsupport::MakeCert("push.test", intermediate.get(), false, c.aia ? issuers.Url("/int.der") : "");
        // The server context holds the leaf and its key and no chain, which is what forces the
        // first verification to fail.
        std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> tls(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
        ASSERT_EQ(SSL_CTX_use_certificate(tls.get(), leaf->cert), 1);
        ASSERT_EQ(SSL_CTX_use_PrivateKey(tls.get(), leaf->key), 1);
        WsPeer peer(tls.get(), {});
        // Read before the thread starts. The first connect logs this generation with an empty
        // blob, and the reconnect logs generation + 1.
        uint32_t generation = kestrin_cert_capture_generation();
        Start(peer.Host());
        const std::string first = "connecting to " + peer.Host() + " with peer verification ENABLED (aia blob 0 bytes, gen " +
                                  std::to_string(generation) + ")";
        if (!c.aia) {
            Join();
            EXPECT_TRUE(log_.Contains(first)) << log_.All();
            EXPECT_TRUE(log_.Contains("websocket_thread_func: chain recovery failed for " + peer.Host() + ", failing closed"))
                << log_.All();
            EXPECT_NE(State() & KESTRIN_HOLEPUNCH_STATE_WS_FAILED, 0u);
            EXPECT_EQ(kestrin_cert_capture_size(), 0u);
            continue;
        }
        ASSERT_TRUE(WaitState(KESTRIN_HOLEPUNCH_STATE_WS_OPEN)) << log_.All();
        EXPECT_TRUE(log_.Contains(first)) << log_.All();
        // The reconnect carries the recovered intermediate, and only it.
        size_t len = 0;
        // Takes the captured blob, which the caller frees.
        char *captured = kestrin_cert_capture_take(&len);
        ASSERT_NE(captured, nullptr);
        EXPECT_EQ(std::string(captured, len), intermediate->pem);
        free(captured);
        EXPECT_TRUE(log_.Contains("(aia blob " + std::to_string(intermediate->pem.size()) + " bytes, gen " +
                                  std::to_string(generation + 1) + ")"))
            << log_.All();
        // A notification after the repair shows that the reconnected websocket works normally.
        const std::string note = Notification("psn:sessionManager:sys:rps:members:created");
        ASSERT_TRUE(peer.Send(testsupport::kWsText, note));
        std::vector<Queued> queued = WaitQueue(1);
        ASSERT_EQ(queued.size(), 1u) << log_.All();
        EXPECT_EQ(queued[0].type, KESTRIN_HOLEPUNCH_NOTIFICATION_TYPE_MEMBER_CREATED);
        EXPECT_EQ(queued[0].raw, note);
        Stop();
        EXPECT_EQ(State() & KESTRIN_HOLEPUNCH_STATE_WS_FAILED, 0u);
    }
    // Removes the temporary root file once both cases are done.
    unlink(root_path);
}

TEST_F(PushWebsocketTest, StopDuringConnectFailsTheOpen) {
    // A server that never finishes the TLS handshake keeps the connect in progress.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    // Port 0 lets the kernel choose, and getsockname reads back the port that was bound.
    sockaddr_in addr = testsupport::TestLoopbackSockaddr(0);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(listen(fd, 1), 0);
    socklen_t len = sizeof(addr);
    getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
    Start(testsupport::TestLoopbackAddress() + ":" + std::to_string(ntohs(addr.sin_port)));
    // Stop only once the connect has reached the server, so that the abort comes through the
    // transfer's progress check.
    pollfd pfd = {fd, POLLIN, 0};
    // Waits until the thread's TCP connect is pending, then accepts it and never answers the TLS
    // handshake.
    ASSERT_EQ(poll(&pfd, 1, 30000), 1);
    int conn = accept(fd, nullptr, nullptr);
    Stop();
    close(conn);
    close(fd);
    // A stop during the connect counts as a failed open.
    EXPECT_NE(State() & KESTRIN_HOLEPUNCH_STATE_WS_FAILED, 0u);
    EXPECT_TRUE(log_.Contains("failed with CURL error")) << log_.All();
}

TEST_F(PushWebsocketTest, LooksUpThePushServer) {
    struct Case {
        std::string name;
        int status;
        std::string body;
        KestrinErrorCode err;
        std::string line;
    };
    // Every case sends the same lookup request. The fqdn must be a string, and keepAliveStatus is
    // allowed alongside it.
    const Case cases[] = {
        {"found", 200, R"({"fqdn":"push.example.test","keepAliveStatus":{}})", KESTRIN_ERR_SUCCESS, ""},
        {"HTTP error", 503, "", KESTRIN_ERR_HTTP_NONOK, "failed with HTTP code 503"},
        {"not JSON", 200, "<html>", KESTRIN_ERR_UNKNOWN, "get_websocket_fqdn: Parsing JSON failed"},
        {"no fqdn", 200, R"({"host":"x"})", KESTRIN_ERR_UNKNOWN, "get_websocket_fqdn: JSON does not contain \"fqdn\" field"},
        {"fqdn not a string", 200, R"({"fqdn":5})", KESTRIN_ERR_UNKNOWN, "get_websocket_fqdn: JSON \"fqdn\" field is not a string"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Filled on the peer's thread.
        std::mutex mutex;
        // A new peer per case, each with its own answer. The path and the Authorization header are
        // checked even when the answer is an error.
        HttpRequest seen;
        HttpPeer server(
            [&](const HttpRequest &request) {
                std::lock_guard<std::mutex> lock(mutex);
                seen = request;
                return HttpReply{c.status, "application/json", c.body, 0};
            },
            Pki::Get().tls());
        std::string host = testsupport::TestLoopbackAddress() + ":" + std::to_string(server.port());
        KestrinPushConfig config = {host.c_str(), Pki::Get().ca_file().c_str(), true};
        kestrin_push_config_set(&config);
        EXPECT_EQ(kestrin_push_get_websocket_fqdn(session_), c.err) << log_.All();
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_EQ(seen.method, "GET");
        EXPECT_EQ(seen.path, "/np/serveraddr?version=2.1&fields=keepAliveStatus&keepAliveStatusType=3");
        // Header names are looked up in lowercase.
        EXPECT_EQ(seen.headers["authorization"], "Bearer tok-push");
        if (c.err == KESTRIN_ERR_SUCCESS) {
            ASSERT_NE(session_->ws_fqdn, nullptr);
            EXPECT_STREQ(session_->ws_fqdn, "push.example.test");
        } else {
            EXPECT_TRUE(log_.Contains(c.line)) << log_.All();
        }
    }
    // Nothing listening: a transport error.
    KestrinPushConfig config = {"127.0.0.1:1", Pki::Get().ca_file().c_str(), true};
    // Nothing listens on port 1, so the lookup fails in libcurl and returns a network error.
    kestrin_push_config_set(&config);
    EXPECT_EQ(kestrin_push_get_websocket_fqdn(session_), KESTRIN_ERR_NETWORK);
    EXPECT_TRUE(log_.Contains("failed with CURL error"));
    // With no config at all the lookup returns UNINITIALIZED.
    kestrin_push_config_set(nullptr);
    EXPECT_EQ(kestrin_push_get_websocket_fqdn(session_), KESTRIN_ERR_UNINITIALIZED);
}

}  // namespace
