// ctest: TIMEOUT 300
// The PSN web requests against a loopback HTTPS server with a CA made at test time: what goes on
// the wire, which answer fields are taken, and how HTTP errors, transport failures and time-outs
// come back.
#include "services/psn_requests.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kestrin/base64.h"
#include "tests/support/log_capture.h"
#include "tests/support/http_peer.h"
#include "tests/support/loopback.h"
#include "tests/support/test_pki.h"

namespace {

using testsupport::HttpPeer;
using testsupport::HttpReply;
using testsupport::HttpRequest;

// The session's own id, shaped as a UUIDv4 of 36 characters. sizeof also counts the terminator, so
// the memcpy in SetUp copies 37 bytes and leaves session_id NUL-terminated. That buffer must hold
// at least 37 bytes.
const char kSessionId[] = "0e3c1d6a-8f2b-4c7e-9a51-2b6f3d8e4a17";
// The exact Content-Type header line expected on every request that sends one, including the GET
// of the PS4 profile lookup and the DELETE of leave.
const char kContentType[] = "Content-Type: application/json; charset=utf-8";

// Root CA and server certificate of the test's loopback peers, shared by every test.
struct Pki {
    // A function-local static is built on first use and then reused, so every test in the binary
    // shares one CA file and one server TLS context. C++ makes that first construction
    // thread-safe.
    static testsupport::TestServerPki &Get() {
        static testsupport::TestServerPki pki("Quillon Test Root", "psn.test");
        return pki;
    }
};

// Encodes bytes into a 64-character stack buffer and fails the current test if the encoder reports
// an error. The 16-byte data1 and data2 become 24 characters plus the terminator, well within the
// buffer.
std::string Base64(const uint8_t *bytes, size_t len) {
    char out[64];
    EXPECT_EQ(kestrin_base64_encode(bytes, len, out, sizeof(out)), KESTRIN_ERR_SUCCESS);
    return out;
}

class PsnRequestsTest : public ::testing::Test {
protected:
    // The peer answers on its own thread through Answer. Both the web and base-URL hosts point at
    // it, so every request, including the PS4 profile lookup, lands on the same recorder. The
    // fields set here are fixed so that the expected wire bodies can be spelled out in full.
    void SetUp() override {
        peer_ = std::make_unique<HttpPeer>([this](const HttpRequest &request) { return Answer(request); },
                                           Pki::Get().tls());
        // "address:port" of the peer. It is reused as the Host header and inside the profile URL
        // answers.
        host_ = testsupport::TestLoopbackAddress() + ":" + std::to_string(peer_->port());
        Configure(host_, host_, Pki::Get().ca_file());
        session_ = kestrin_holepunch_session_init("tok-123", &log_.log);
        ASSERT_NE(session_, nullptr);
        memcpy(session_->session_id, kSessionId, sizeof(kSessionId));
        // Built from the same id as the memcpy above, so the X-PSN-SESSION-MANAGER-SESSION-IDS
        // header matches the id in the request paths.
        session_->session_ids_header = kestrin_holepunch_make_session_ids_header(kSessionId);
        session_->account_id = 4242424242424242LL;
        // The console DUID bytes run 0xa0, 0xa1, and so on, which Duid() renders as "a0a1a2…".
        // This fixes the duid and deviceUniqueId fields in the bodies.
        for (size_t i = 0; i < sizeof(session_->console_duid); i++) session_->console_duid[i] = static_cast<uint8_t>(0xa0 + i);
        session_->ps5 = 1;
        // data1 is bytes 0..15 and data2 is 0xf0..0xff. Base64 of both ends up in the start and
        // wake-up bodies.
        for (size_t i = 0; i < 16; i++) {
            session_->data1[i] = static_cast<uint8_t>(i);
            session_->data2[i] = static_cast<uint8_t>(0xf0 + i);
        }
        // The online id becomes a path segment of the PS4 wake-up POST,
        // /profile/v1/users/quillon_user/....
        session_->online_id = strdup("quillon_user");
    }

    // The session is finished before the peer is destroyed, and the global web config is cleared
    // last so the next test starts without a host.
    void TearDown() override {
        kestrin_holepunch_session_fini(session_);
        peer_.reset();
        kestrin_psn_web_config_set(nullptr);
    }

    // An empty CA path is passed as nullptr rather than "". The config holds pointers into the
    // caller's strings, so those strings must stay alive while the config is in use.
    static void Configure(const std::string &web, const std::string &base, const std::string &ca) {
        KestrinPsnWebConfig config = {web.c_str(), base.c_str(), ca.empty() ? nullptr : ca.c_str()};
        kestrin_psn_web_config_set(&config);
    }

    // Runs on the peer's thread, hence the lock. Every request is recorded. Queued replies are
    // handed out in order, and with none left the answer is a 200 with "{}".
    HttpReply Answer(const HttpRequest &request) {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(request);
        if (replies_.empty()) return HttpReply{200, "application/json", "{}", 0};
        HttpReply reply = replies_.front();
        replies_.pop_front();
        return reply;
    }

    // Queues one JSON reply. delay_ms makes the peer hold the answer back, which is how the
    // time-out test stalls a request.
    void Reply(int status, const std::string &body, int delay_ms = 0) {
        std::lock_guard<std::mutex> lock(mutex_);
        replies_.push_back(HttpReply{status, "application/json", body, delay_ms});
    }

    // Returns a copy taken under the lock, so the caller can inspect it while the peer thread
    // keeps appending.
    std::vector<HttpRequest> Requests() {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }

    // Lowercase hex of each DUID byte, high nibble first. For example, 0xa0 becomes "a0".
    std::string Duid() const {
        static const char kHex[] = "0123456789abcdef";
        std::string out;
        for (uint8_t b : session_->console_duid) {
            out += kHex[b >> 4];
            out += kHex[b & 0xf];
        }
        return out;
    }

    LogCapture log_;
    std::unique_ptr<HttpPeer> peer_;
    std::string host_;
    KestrinHolepunchSession *session_ = nullptr;
    // Guards replies_ and requests_, which the test thread and the peer thread both touch.
    std::mutex mutex_;
    std::deque<HttpReply> replies_;
    std::vector<HttpRequest> requests_;
};

// A connection-request acknowledgement, sent in the short form.
KestrinHolepunchMessage ResultMessage() {
    // Zero-initialised, so every field but action and req_id is empty.
    KestrinHolepunchMessage message = {};
    message.action = KESTRIN_HOLEPUNCH_MESSAGE_ACTION_RESULT;
    message.req_id = 7;
    return message;
}

// Builds the expected message text with the same formatter the request uses: format_body for the
// short form and serialize with the account id for the full form. The test therefore checks only
// how the text is embedded in the payload. A null text gives an empty string, and the returned
// buffer is freed here.
std::string MessageText(KestrinHolepunchSession *session, const KestrinHolepunchMessage &message, bool short_form) {
    char *text = nullptr;
    size_t len = 0;
    KestrinErrorCode err = short_form
                               ? kestrin_session_message_format_body(&message, &text, &len)
                               : kestrin_session_message_serialize(nullptr, session->account_id, &message, &text, &len);
    EXPECT_EQ(err, KESTRIN_ERR_SUCCESS);
    std::string out(text ? text : "");
    free(text);
    return out;
}

// Every request, byte for byte: request line, header lines (libcurl's own among them) and body.
TEST_F(PsnRequestsTest, RequestsOnTheWire) {
    // One LOCAL candidate for the full-form OFFER. Its text reaches the wire only through
    // MessageText.
    KestrinHolepunchCandidate candidate = {KESTRIN_HOLEPUNCH_CANDIDATE_TYPE_LOCAL, "192.168.1.20", "0.0.0.0", 9303, 0};
    KestrinHolepunchConnRequest conn = {};
    conn.sid = 11;
    conn.candidates = &candidate;
    conn.num_candidates = 1;
    KestrinHolepunchMessage offer = {};
    offer.action = KESTRIN_HOLEPUNCH_MESSAGE_ACTION_OFFER;
    offer.req_id = 3;
    offer.conn_request = &conn;
    const KestrinHolepunchMessage result = ResultMessage();

    const std::string auth = "Authorization: Bearer tok-123";
    const std::string ids = std::string("X-PSN-SESSION-MANAGER-SESSION-IDS: ") + kSessionId;
    const std::string data1 = Base64(session_->data1, 16), data2 = Base64(session_->data2, 16);
    // The push context id is random per session, so the expected create body reads it back from
    // the session instead of hard-coding it.
    const std::string push_id = session_->push_context_id;
    const std::string create_body =
        "{\"remotePlaySessions\":[{\"members\":[{\"accountId\":\"me\",\"deviceUniqueId\":\"me\",\"platform\":\"me\","
        "\"pushContexts\":[{\"pushContextId\":\"" + push_id + "\"}]}]}]}";
    // initialParams is a JSON document carried as a string inside the outer JSON, so its quotes
    // appear escaped. Its accountId is an unquoted number here, while the message body's "to"
    // entry quotes it.
    auto start_body = [&](const char *platform) {
        return "{\"commandDetail\":{\"commandType\":\"remotePlay\",\"duid\":\"" + Duid() +
               "\",\"messageDestination\":\"SQS\",\"parameters\":{\"initialParams\":\"{\\\"accountId\\\":"
               "4242424242424242,\\\"roomId\\\":0,\\\"sessionId\\\":\\\"" + std::string(kSessionId) +
               "\\\",\\\"clientType\\\":\\\"Windows\\\",\\\"data1\\\":\\\"" + data1 + "\\\",\\\"data2\\\":\\\"" +
               data2 + "\\\"}\"},\"platform\":\"" + platform + "\"}}";
    };
    // The payload is the fixed prefix "ver=1.0, type=text, body=" followed by the message text.
    // Any quotes in that text therefore have to survive inside a JSON string.
    auto message_body = [&](const std::string &text) {
        return "{\"channel\":\"remote_play:1\",\"payload\":\"ver=1.0, type=text, body=" + text +
               "\",\"to\":[{\"accountId\":\"4242424242424242\",\"deviceUniqueId\":\"" + Duid() +
               "\",\"platform\":\"PS5\"}]}";
    };
    const std::string wake_body = "{\"data\":{\"clientType\":\"Windows\",\"data1\":\"" + data1 + "\",\"data2\":\"" +
                                  data2 + "\",\"roomId\": 0,\"protocolVer\":\"10.0\",\"sessionId\":\"" + kSessionId +
                                  "\"},\"dataTypeSuffix\":\"remotePlay\"}";
    // Points the profile URL back at the same peer, so the wake-up POST that follows the lookup is
    // recorded too.
    const std::string profile_answer = "{\"url\":\"https://" + host_ + "/profile\"}";
    const std::string sessions = "/api/sessionManager/v1/remotePlaySessions";

    // libcurl sends a Host header of the request's own in the place of its own one.
    struct Wire {
        std::string request_line;
        std::vector<std::string> headers;  // after the request line, in order
        std::string body;
    };
    // Expected POST head: Host and Accept first, then the request's own headers in order, with
    // Content-Length last. Length 0 cannot occur here because every POST in the table has a body.
    auto post = [&](const std::string &path, std::vector<std::string> custom, const std::string &body) {
        std::vector<std::string> headers = {"Host: " + host_, "Accept: */*"};
        headers.insert(headers.end(), custom.begin(), custom.end());
        headers.push_back("Content-Length: " + std::to_string(body.size()));
        return Wire{"POST " + path + " HTTP/1.1", headers, body};
    };
    struct Case {
        const char *what;
        std::vector<std::string> answers;  // 200 bodies, one per request
        std::function<KestrinErrorCode()> call;
        std::vector<Wire> wire;
    };
    // The create answer carries the same session id and account id as the session already holds,
    // so the final checks see them unchanged.
    const std::string profile_create = "{\"remotePlaySessions\":[{\"sessionId\":\"" + std::string(kSessionId) +
                                       "\",\"members\":[{\"accountId\":\"4242424242424242\"}]}]}";
    // Each case queues its 200 answers, runs one call and lists every expected request in order.
    // check_session's result is not taken, so the comma operator turns its call into success. The
    // PS4 start flips ps5 only for the call and restores it. The full-form message and leave are
    // answered with an empty body and must still succeed.
    const Case cases[] = {
        {"create",
         {profile_create},
         [&] { return kestrin_psn_http_create_session(session_); },
         {post(sessions, {auth, kContentType}, create_body)}},
        {"check with view",
         {"{}"},
         [&] { return kestrin_psn_http_check_session(session_, true), KESTRIN_ERR_SUCCESS; },
         {{"GET " + sessions + "?view=v1.0 HTTP/1.1", {"Host: " + host_, "Accept: */*", auth, ids}, ""}}},
        {"check without view",
         {"{}"},
         [&] { return kestrin_psn_http_check_session(session_, false), KESTRIN_ERR_SUCCESS; },
         {{"GET " + sessions + " HTTP/1.1", {"Host: " + host_, "Accept: */*", auth, ids}, ""}}},
        {"start PS5",
         {"{}"},
         [&] { return kestrin_psn_http_start_session(session_); },
         {post("/api/cloudAssistedNavigation/v2/users/me/commands",
               {auth, kContentType, "User-Agent: RpNetHttpUtilImpl"}, start_body("PS5"))}},
        {"start PS4",
         {"{}"},
         [&] {
             session_->ps5 = 0;
             KestrinErrorCode e = kestrin_psn_http_start_session(session_);
             session_->ps5 = 1;
             return e;
         },
         {post("/api/cloudAssistedNavigation/v2/users/me/commands",
               {auth, kContentType, "User-Agent: RpNetHttpUtilImpl"}, start_body("PS4"))}},
        {"PS4 wake-up",
         {profile_answer, "{}"},
         [&] { return kestrin_psn_http_ps4_session_wakeup(session_); },
         {{"GET /asm/v1/apps/me/baseUrls/userProfile HTTP/1.1",
           {"Host: " + host_, "Accept: */*", auth, "Connection: Keep-Alive", kContentType,
            "User-Agent: RpNetHttpUtilImpl"},
           ""},
          {"POST /profile/v1/users/quillon_user/remoteConsole/wakeUp?platform=PS4 HTTP/1.1",
           {"Host: " + host_, "Accept: */*", auth, "Connection: Keep-Alive", kContentType,
            "User-Agent: RpNetHttpUtilImpl", "Content-Length: " + std::to_string(wake_body.size())},
           wake_body}}},
        {"message, short form",
         {"{}"},
         [&] { return kestrin_psn_http_send_session_message(session_, &result, true); },
         {post(sessions + "/" + kSessionId + "/sessionMessage", {auth, kContentType},
               message_body(MessageText(session_, result, true)))}},
        {"message, full form",
         {""},
         [&] { return kestrin_psn_http_send_session_message(session_, &offer, false); },
         {post(sessions + "/" + kSessionId + "/sessionMessage", {auth, kContentType},
               message_body(MessageText(session_, offer, false)))}},
        {"leave",
         {""},
         [&] { return kestrin_psn_delete_session(session_); },
         {{"DELETE " + sessions + "/" + kSessionId + "/members/me HTTP/1.1",
           {"Host: " + host_, "Accept: */*", auth, kContentType},
           ""}}},
    };
    // Runs the cases in order against one session, so state written by an earlier case, such as
    // the create answer, is what the later ones send.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        {
            // Clearing the record and queueing the answers happen under one lock, so the peer
            // cannot serve an earlier case's leftover between the two steps.
            std::lock_guard<std::mutex> lock(mutex_);
            requests_.clear();
            for (const std::string &answer : c.answers) replies_.push_back(HttpReply{200, "application/json", answer, 0});
        }
        EXPECT_EQ(c.call(), KESTRIN_ERR_SUCCESS) << log_.All();
        std::vector<HttpRequest> seen = Requests();
        // A count mismatch stops the test here, before seen and wire are indexed side by side.
        ASSERT_EQ(seen.size(), c.wire.size());
        for (size_t i = 0; i < seen.size(); i++) {
            // The expected head joins the request line and headers with CRLF and has no trailing
            // CRLF. The comparison needs it to be exactly what the peer records as the head.
            std::string head = c.wire[i].request_line;
            for (const std::string &header : c.wire[i].headers) head += "\r\n" + header;
            EXPECT_EQ(seen[i].head, head);
            EXPECT_EQ(seen[i].body, c.wire[i].body);
        }
    }
    // What the successful answers left in the record.
    EXPECT_EQ(session_->account_id, 4242424242424242LL);
    // Still the header built in SetUp, so none of the successful answers replaced it.
    EXPECT_STREQ(session_->session_ids_header, ids.c_str());
    EXPECT_TRUE(session_->state & KESTRIN_HOLEPUNCH_STATE_DATA_SENT);
    // 33 is the INIT bit (1, as the init test logs "state: 1") plus 32 for DATA_SENT.
    EXPECT_TRUE(log_.Contains("Holepunch session state: 33 = [ \xE2\x9C\x85INIT \xE2\x9C\x85" "DATA_SENT ]"));
}

TEST_F(PsnRequestsTest, CreateTakesSessionIdAndAccountId) {
    // Takes raw JSON values, so the cases can pass a quoted string, a bare number, a boolean or a
    // malformed id.
    auto answer = [](const std::string &session_id, const std::string &account_id) {
        return "{\"remotePlaySessions\":[{\"sessionId\":" + session_id + ",\"members\":[{\"accountId\":" +
               account_id + "}]}]}";
    };
    const std::string id36 = std::string("\"") + kSessionId + "\"";
    struct Case {
        std::string body;
        KestrinErrorCode expected;
        int64_t account_id;
        const char *log;
    };
    // The account id is taken from a quoted decimal string or a number. true, "12ab" and "" are
    // refused. The session id must be a 36-character string: the 35- and 37-character variants and
    // a bare number all fail. An empty array, non-JSON, a trailing brace and an empty body fail at
    // parsing.
    const Case cases[] = {
        {answer(id36, "\"123\""), KESTRIN_ERR_SUCCESS, 123, nullptr},
        {answer(id36, "123"), KESTRIN_ERR_SUCCESS, 123, nullptr},
        {answer("\"0e3c1d6a-8f2b-4c7e-9a51-2b6f3d8e4a1\"", "123"), KESTRIN_ERR_UNKNOWN, 0, "is not a UUIDv4, was '0e3c"},
        {answer("\"0e3c1d6a-8f2b-4c7e-9a51-2b6f3d8e4a177\"", "123"), KESTRIN_ERR_UNKNOWN, 0, "is not a UUIDv4"},
        {answer("17", "123"), KESTRIN_ERR_UNKNOWN, 0, "could not parse sessionId and accountId."},
        {answer(id36, "true"), KESTRIN_ERR_UNKNOWN, 0, "could not parse sessionId and accountId."},
        {answer(id36, "\"12ab\""), KESTRIN_ERR_UNKNOWN, 0, "could not parse sessionId and accountId."},
        {answer(id36, "\"\""), KESTRIN_ERR_UNKNOWN, 0, "could not parse sessionId and accountId."},
        {"{\"remotePlaySessions\":[]}", KESTRIN_ERR_UNKNOWN, 0, "could not parse sessionId and accountId."},
        {"<html>busy</html>", KESTRIN_ERR_UNKNOWN, 0, "http_create_session: Parsing JSON failed"},
        {answer(id36, "123") + "}", KESTRIN_ERR_UNKNOWN, 0, "http_create_session: Parsing JSON failed"},
        {"", KESTRIN_ERR_UNKNOWN, 0, "http_create_session: Parsing JSON failed"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.body);
        // Both fields are reset before each case, so the checks below prove that a failed answer
        // writes neither the account id nor the session id.
        session_->account_id = 0;
        memset(session_->session_id, 0, sizeof(session_->session_id));
        Reply(200, c.body);
        EXPECT_EQ(kestrin_psn_http_create_session(session_), c.expected);
        EXPECT_EQ(session_->account_id, c.account_id);
        EXPECT_STREQ(session_->session_id, c.expected == KESTRIN_ERR_SUCCESS ? kSessionId : "");
        // Cases without an expected log line only check the result and the fields.
        if (c.log) {
            EXPECT_TRUE(log_.Contains(c.log)) << log_.All();
        }
    }
}

TEST_F(PsnRequestsTest, Ps4WakeUpNeedsAProfileUrl) {
    struct Case {
        std::string answer;
        const char *log;
    };
    // Each answer comes from the profile lookup itself. An empty url, a missing url and a
    // non-string url are told apart by their log lines.
    const Case cases[] = {
        {"{}", "http_ps4_session_wakeup: Unexpected JSON schema, could not parse user profile url"},
        {"{\"url\":5}", "http_ps4_session_wakeup: Unexpected JSON schema, could not parse user profile url"},
        {"{\"url\":\"\"}", "http_ps4_session_wakeup: Could not extract user profile url string."},
        {"not json", "http_ps4_session_wakeup: Parsing JSON failed"},
        // A wake-up URL over its limit is not sent cut short.
        {"{\"url\":\"https://" + std::string(120, 'h') + "\"}", "Wake-up URL does not fit its limit"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.answer);
        {
            // Cleared for each case so the count below covers only this case's requests.
            std::lock_guard<std::mutex> lock(mutex_);
            requests_.clear();
        }
        Reply(200, c.answer);
        EXPECT_EQ(kestrin_psn_http_ps4_session_wakeup(session_), KESTRIN_ERR_UNKNOWN);
        EXPECT_TRUE(log_.Contains(c.log)) << log_.All();
        EXPECT_EQ(Requests().size(), 1u);  // no wake-up was posted
    }
    // None of the failed wake-ups set DATA_SENT.
    EXPECT_FALSE(session_->state & KESTRIN_HOLEPUNCH_STATE_DATA_SENT);
}

TEST(PsnUrlHostTest, KeepsHostAndPortOnly) {
    struct Case {
        const char *url;
        const char *host;
    };
    // The scheme is dropped, and the port is kept. The host ends at the first '/', '?' or '#',
    // even when a '/' appears inside the query, as "q=a/b" shows.
    const Case cases[] = {
        {"https://prof.example.net:8443/base/path?x=1#frag", "prof.example.net:8443"},
        {"http://prof.example.net/base", "prof.example.net"},
        {"prof.example.net?q=a/b", "prof.example.net"},
        {"prof.example.net#top", "prof.example.net"},
        {"https://prof.example.net", "prof.example.net"},
    };
    for (const Case &c : cases) {
        char host[128];
        kestrin_psn_url_host(c.url, host, sizeof(host));
        EXPECT_STREQ(host, c.host) << c.url;
    }
}

// One entry per request for the failure tests: how to call it and the log prefixes for an HTTP
// status and for a libcurl error.
struct Request {
    const char *what;
    std::function<KestrinErrorCode(KestrinHolepunchSession *)> call;
    const char *http_log;  // "%ld" is the status
    const char *curl_log;  // followed by libcurl's text
};

// Kept at namespace scope so the capture-less lambda in kRequests can point at it for the whole
// run.
const KestrinHolepunchMessage kResult = ResultMessage();

// check_session's result is not taken, so its lambda returns a fixed code. Every loop over this
// table skips the result check for "check" and checks only its log line.
const Request kRequests[] = {
    {"create", kestrin_psn_http_create_session,
     "http_create_session: Creating holepunch session failed with HTTP code %ld",
     "http_create_session: Creating holepunch session failed with CURL error "},
    {"check",
     [](KestrinHolepunchSession *s) { return kestrin_psn_http_check_session(s, true), KESTRIN_ERR_HTTP_NONOK; },
     "http_check_session: Creating holepunch session failed with HTTP code %ld",
     "http_check_session: Creating holepunch session failed with CURL error "},
    {"start", kestrin_psn_http_start_session,
     "http_start_session: Starting holepunch session failed with HTTP code %ld.",
     "http_start_session: Starting holepunch session failed with CURL error "},
    {"PS4 profile lookup", kestrin_psn_http_ps4_session_wakeup,
     "http_ps4_session_wakeup: Retrieving profile information for PS4 wakeup command failed with HTTP code %ld.",
     "http_ps4_session_wakeup: Retrieving profile information for PS4 wakeup command failed with CURL error "},
    {"message", [](KestrinHolepunchSession *s) { return kestrin_psn_http_send_session_message(s, &kResult, true); },
     "http_send_session_message: Sending holepunch session message failed with HTTP code %ld.",
     "http_send_session_message: Sending holepunch session message failed with CURL error "},
    {"leave", kestrin_psn_delete_session, "delete_session: Deleting holepunch session failed with HTTP code %ld",
     "delete_session: Deleting holepunch session failed with CURL error "},
};

TEST_F(PsnRequestsTest, HttpErrorStatusIs21) {
    for (const Request &r : kRequests) {
        // Three statuses per request. Each call consumes exactly one queued reply, which for the
        // PS4 entry is the profile lookup itself.
        for (int status : {400, 403, 503}) {
            SCOPED_TRACE(std::string(r.what) + " " + std::to_string(status));
            Reply(status, "{\"error\":{\"code\":1}}");
            KestrinErrorCode err = r.call(session_);
            if (std::string(r.what) != "check") {
                EXPECT_EQ(err, KESTRIN_ERR_HTTP_NONOK);
            }
            // The status is formatted into the request's template. For example, 403 turns "...HTTP
            // code %ld" into "...HTTP code 403".
            char line[256];
            snprintf(line, sizeof(line), r.http_log, static_cast<long>(status));
            EXPECT_TRUE(log_.Contains(line)) << log_.All();
        }
    }
    // No failing request set DATA_SENT.
    EXPECT_FALSE(session_->state & KESTRIN_HOLEPUNCH_STATE_DATA_SENT);
}

TEST_F(PsnRequestsTest, Ps4WakeUpErrorStatus) {
    struct Case {
        int status;
        bool hint;
    };
    // Only a 404 on the wake-up POST adds the registration hint.
    const Case cases[] = {{404, true}, {500, false}};
    const char kHint[] =
        "http_ps4_session_wakeup: Please make sure PS4 is registered to your account and on or in rest mode.";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.status);
        // Cleared each round so the hint check cannot pass on a line left over from the 404 round.
        log_.Clear();
        // The first reply serves the profile lookup and points back at the peer. The second is the
        // error for the wake-up POST.
        Reply(200, "{\"url\":\"https://" + host_ + "/profile\"}");
        Reply(c.status, "{\"error\":\"nope\"}");
        EXPECT_EQ(kestrin_psn_http_ps4_session_wakeup(session_), KESTRIN_ERR_HTTP_NONOK);
        EXPECT_TRUE(log_.Contains("http_ps4_session_wakeup: Waking up ps4 console failed with HTTP code " +
                                  std::to_string(c.status) + "."));
        // Failing on an error status, libcurl hands out no body.
        EXPECT_TRUE(log_.Contains("Response Body: ."));
        EXPECT_EQ(log_.Contains(kHint), c.hint);
    }
    EXPECT_FALSE(session_->state & KESTRIN_HOLEPUNCH_STATE_DATA_SENT);
}

// A failed start also drops the offer that was waiting for the console.
TEST_F(PsnRequestsTest, FailedStartFreesThePendingOffer) {
    // Both blocks are handed to the session. The failed start must free them and null the
    // pointers, which the checks below rely on.
    session_->pending_offer = static_cast<KestrinHolepunchMessage *>(calloc(1, sizeof(KestrinHolepunchMessage)));
    session_->local_candidates = static_cast<KestrinHolepunchCandidate *>(calloc(2, sizeof(KestrinHolepunchCandidate)));
    Reply(500, "");
    EXPECT_EQ(kestrin_psn_http_start_session(session_), KESTRIN_ERR_HTTP_NONOK);
    EXPECT_EQ(session_->pending_offer, nullptr);
    EXPECT_EQ(session_->local_candidates, nullptr);
    // The failed start logs the body it sent.
    EXPECT_TRUE(log_.Contains("Request Body: {\"commandDetail\""));
}

TEST_F(PsnRequestsTest, TransportFailuresAre6) {
    struct Setup {
        const char *what;
        std::string host;
        std::string ca_file;
        const char *curl_text;
    };
    // Port 1 on our loopback address has no listener; without our CA the server is not trusted.
    const Setup setups[] = {
        {"connection refused", testsupport::TestLoopbackAddress() + ":1", Pki::Get().ca_file(), "Couldn't connect"},
        {"untrusted server", host_, "", nullptr},
    };
    for (const Setup &s : setups) {
        // Both hosts are switched for every request in the table. TearDown clears this config
        // again.
        Configure(s.host, s.host, s.ca_file);
        for (const Request &r : kRequests) {
            SCOPED_TRACE(std::string(s.what) + ": " + r.what);
            log_.Clear();
            KestrinErrorCode err = r.call(session_);
            if (std::string(r.what) != "check") {
                EXPECT_EQ(err, KESTRIN_ERR_NETWORK);
            }
            EXPECT_TRUE(log_.Contains(std::string(r.curl_log) + (s.curl_text ? s.curl_text : ""))) << log_.All();
        }
    }
    EXPECT_FALSE(session_->state & KESTRIN_HOLEPUNCH_STATE_DATA_SENT);
}

TEST_F(PsnRequestsTest, SlowServerTimesOutAfterTenSeconds) {
    // The peer holds its answer for 12 s, longer than the request's time-out, so libcurl gives up
    // first and the call reports a network error.
    Reply(200, "{}", 12000);
    EXPECT_EQ(kestrin_psn_http_create_session(session_), KESTRIN_ERR_NETWORK);
    EXPECT_TRUE(log_.Contains("http_create_session: Creating holepunch session failed with CURL error Timeout was reached"))
        << log_.All();
}

TEST_F(PsnRequestsTest, NothingIsSentWithoutHostOrMessage) {
    // A message whose text cannot be built (a candidate type without a name).
    KestrinHolepunchCandidate candidate = {static_cast<KestrinHolepunchCandidateType>(9), "10.0.0.1", "0.0.0.0", 1, 0};
    // Building this OFFER's text fails, so the send stops before any request is made.
    KestrinHolepunchConnRequest conn = {};
    conn.candidates = &candidate;
    conn.num_candidates = 1;
    KestrinHolepunchMessage offer = {};
    offer.action = KESTRIN_HOLEPUNCH_MESSAGE_ACTION_OFFER;
    offer.conn_request = &conn;
    EXPECT_NE(kestrin_psn_http_send_session_message(session_, &offer, false), KESTRIN_ERR_SUCCESS);
    EXPECT_TRUE(log_.Contains("http_send_session_message: Could not build the session message"));

    // Empty host strings, not nullptr, count as not configured. Every request then returns
    // UNINITIALIZED without touching the network.
    Configure("", "", "");
    for (const Request &r : kRequests) {
        SCOPED_TRACE(r.what);
        KestrinErrorCode err = r.call(session_);
        if (std::string(r.what) != "check") {
            EXPECT_EQ(err, KESTRIN_ERR_UNINITIALIZED);
        }
    }
    EXPECT_TRUE(log_.Contains("http_create_session: PSN web API host is not configured"));
    EXPECT_TRUE(log_.Contains("http_ps4_session_wakeup: PSN base-URL service host is not configured"));
    // The peer saw nothing in the whole test, including the unbuildable OFFER above.
    EXPECT_TRUE(Requests().empty());
}

TEST(HolepunchSessionTest, InitMakesIdsAndState) {
    LogCapture log;
    // Twenty rounds because the push context id is random per session.
    for (int round = 0; round < 20; round++) {
        KestrinHolepunchSession *session = kestrin_holepunch_session_init("abc", &log.log);
        ASSERT_NE(session, nullptr);
        const std::string id = session->push_context_id;
        ASSERT_EQ(id.size(), 36u);
        for (size_t i = 0; i < id.size(); i++) {
            // UUIDv4 layout: dashes at 8, 13, 18 and 23, version digit '4' at 14, one of 8, 9, a
            // or b at 19, and lowercase hex elsewhere.
            const char *allowed = (i == 8 || i == 13 || i == 18 || i == 23) ? "-"
                                  : i == 14                                   ? "4"
                                  : i == 19                                   ? "89ab"
                                                                              : "0123456789abcdef";
            EXPECT_NE(strchr(allowed, id[i]), nullptr) << id << " at " << i;
        }
        EXPECT_STREQ(session->auth_header, "Authorization: Bearer abc");
        EXPECT_EQ(session->session_ids_header, nullptr);
        EXPECT_EQ(session->next_request_id, 1u);
        EXPECT_EQ(session->allocation_increment, -1);
        EXPECT_EQ(session->guesses, 75);
        EXPECT_EQ(session->nat_probe_sockets, 250);
        EXPECT_EQ(session->ctrl_sock, KESTRIN_INVALID_SOCKET);
        EXPECT_EQ(session->state, static_cast<uint32_t>(KESTRIN_HOLEPUNCH_STATE_INIT));
        kestrin_holepunch_session_fini(session);
    }
    // The log line of a new session lists only INIT.
    EXPECT_TRUE(log.Contains("Holepunch session state: 1 = [ \xE2\x9C\x85INIT ]"));
}

// Named bits in their fixed order (DELETED right after WS_OPEN), unnamed ones left out.
TEST(HolepunchSessionTest, StateLineNamesTheSetBits) {
    LogCapture log;
    KestrinHolepunchSession *session = kestrin_holepunch_session_init("abc", &log.log);
    ASSERT_NE(session, nullptr);
    // WS_FAILED is set as well, yet the expected line ends after DATA_ESTABLISHED. The number
    // printed is the whole state word in decimal.
    session->state = KESTRIN_HOLEPUNCH_STATE_INIT | KESTRIN_HOLEPUNCH_STATE_DELETED | KESTRIN_HOLEPUNCH_STATE_WS_OPEN |
                     KESTRIN_HOLEPUNCH_STATE_DATA_ESTABLISHED | KESTRIN_HOLEPUNCH_STATE_WS_FAILED;
    kestrin_holepunch_log_session_state(session);
    const char *check = "\xE2\x9C\x85";
    EXPECT_TRUE(log.Contains(std::string("Holepunch session state: 917507 = [ ") + check + "INIT " + check + "WS_OPEN " +
                             check + "DELETED " + check + "DATA_ESTABLISHED ]"))
        << log.All();
    kestrin_holepunch_session_fini(session);
}

}  // namespace
