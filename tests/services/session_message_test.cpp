/*
 * Tests the code that turns hole-punch message records into escaped JSON text, pulls message JSON
 * back out of session-manager notifications, parses it into records, and runs the wait,
 * acknowledge and send exchange. Helpers build records with calloc and malloc and hand them to
 * MessagePtr, so the library's own free function releases them. JsonPtr does the same for json-c
 * objects. Table-driven cases compare byte-exact text, parsed fields, error codes and log lines
 * captured by LogCapture. FakeSession implements the KestrinSessionMessageLink callbacks in
 * memory: a notification queue filled before each call, a one-shot cancel flag, a queue-lock flag
 * and a list of posted texts.
 */
#include "services/session_message.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/log_capture.h"

namespace {

// Releases records through kestrin_session_message_free on scope exit, including when an ASSERT
// returns early, so built and parsed records are freed the same way.
struct MessageDeleter {
    void operator()(KestrinHolepunchMessage *m) const { kestrin_session_message_free(m); }
};
using MessagePtr = std::unique_ptr<KestrinHolepunchMessage, MessageDeleter>;

// Drops one json-c reference, which frees the object once nothing else holds it.
struct JsonDeleter {
    void operator()(json_object *j) const { json_object_put(j); }
};
using JsonPtr = std::unique_ptr<json_object, JsonDeleter>;

KestrinHolepunchCandidate Candidate(KestrinHolepunchCandidateType type, const char *addr, uint16_t port,
                                    const char *mapped = "0.0.0.0", uint16_t mapped_port = 0) {
    KestrinHolepunchCandidate c{};
    c.type = type;
    strcpy(c.addr, addr);
    strcpy(c.addr_mapped, mapped);
    c.port = port;
    c.port_mapped = mapped_port;
    return c;
}

// A message record as the hole-punch code builds it; candidates are copied into a malloc'd array.
MessagePtr Build(KestrinHolepunchMessageAction action, uint16_t req_id, uint32_t sid, uint32_t peer_sid, uint8_t nat,
                 const std::vector<KestrinHolepunchCandidate> &candidates, bool hashed_id) {
    // calloc zeroes every field, so error, skey, the MAC and the hashed id stay zero unless set
    // below or by the test itself.
    auto *m = static_cast<KestrinHolepunchMessage *>(calloc(1, sizeof(KestrinHolepunchMessage)));
    m->action = action;
    m->req_id = req_id;
    m->conn_request = static_cast<KestrinHolepunchConnRequest *>(calloc(1, sizeof(KestrinHolepunchConnRequest)));
    KestrinHolepunchConnRequest *r = m->conn_request;
    r->sid = sid;
    r->peer_sid = peer_sid;
    r->nat_type = nat;
    // Fills the hashed id with bytes 0, 1, 2 and so on, giving a known non-zero pattern for the
    // expected base64 text.
    if (hashed_id)
        for (int i = 0; i < KESTRIN_HOLEPUNCH_HASHED_ID_SIZE; i++) r->local_hashed_id[i] = static_cast<uint8_t>(i);
    // With an empty list the candidates pointer stays null from calloc while the count is 0, which
    // is the input the "no candidates" case serializes.
    r->num_candidates = candidates.size();
    if (!candidates.empty()) {
        r->candidates = static_cast<KestrinHolepunchCandidate *>(malloc(candidates.size() * sizeof(candidates[0])));
        memcpy(r->candidates, candidates.data(), candidates.size() * sizeof(candidates[0]));
    }
    return MessagePtr(m);
}

// Returns an empty string when the library produced no text, and always passes the error code back
// through err. Checking strlen against len shows the text has no embedded NUL and the reported
// length is exact. The text is released with free.
std::string Serialize(KestrinLog *log, const KestrinHolepunchMessage *m, int64_t account_id, KestrinErrorCode *err) {
    char *text = nullptr;
    size_t len = 0;
    *err = kestrin_session_message_serialize(log, account_id, m, &text, &len);
    if (!text) return {};
    std::string s(text, len);
    EXPECT_EQ(strlen(text), len);
    free(text);
    return s;
}

// A push notification carrying a message text as the session manager relays it.
std::string Notification(const std::string &payload_json_string) {
    // Wraps the payload in the notification shape body.data.sessionMessage.payload. The argument
    // is spliced in as raw JSON, so callers supply the quotes of a string payload, or a non-string
    // value for negative cases.
    return R"({"dataType":"psn:sessionManager:sys:rps:sessionMessage:created","body":{"data":{"sessionMessage":{"payload":)" +
           payload_json_string + "}}}}";
}

// A 19-digit id. The expected texts carry it as a quoted decimal string under
// localPeerAddr.accountId.
const int64_t kAccountId = 1234567890123456789LL;

// The expected texts have every quote escaped as \", because the full form is meant to sit inside
// a JSON string payload. The round-trip test relies on this when it embeds the text between
// quotes.
TEST(SessionMessage, SerializesFullFormByteExact) {
    struct Case {
        const char *name;
        MessagePtr message;
        const char *expected;
    };
    // The first case covers all four candidate kinds, an IPv6 address, port 65535 and a DERIVED
    // candidate with its own mapped pair. None of the records set skey, so it serializes from
    // zeroed bytes.
    Case cases[] = {
        {"control OFFER with every candidate kind",
         Build(KESTRIN_HOLEPUNCH_MESSAGE_ACTION_OFFER, 2, 4660, 0, 2,
               {Candidate(KESTRIN_HOLEPUNCH_CANDIDATE_TYPE_STATIC, "203.0.113.5", 50000),
                Candidate(KESTRIN_HOLEPUNCH_CANDIDATE_TYPE_LOCAL, "192.168.1.20", 50001),
                Candidate(KESTRIN_HOLEPUNCH_CANDIDATE_TYPE_STUN, "2001:db8::7", 65535),
                Candidate(KESTRIN_HOLEPUNCH_CANDIDATE_TYPE_DERIVED, "198.51.100.9", 1024, "10.0.0.2", 9303)},
               true),
         R"({\"action\":\"OFFER\",\"reqId\":2,\"error\":0,\"connRequest\":{\"sid\":4660,\"peerSid\":0,)"
         R"(\"skey\":\"AAAAAAAAAAAAAAAAAAAAAA==\",\"natType\":2,\"candidate\":[)"
         R"({\"type\":\"STATIC\",\"addr\":\"203.0.113.5\",\"mappedAddr\":\"0.0.0.0\",\"port\":50000,\"mappedPort\":0},)"
         R"({\"type\":\"LOCAL\",\"addr\":\"192.168.1.20\",\"mappedAddr\":\"0.0.0.0\",\"port\":50001,\"mappedPort\":0},)"
         R"({\"type\":\"STUN\",\"addr\":\"2001:db8::7\",\"mappedAddr\":\"0.0.0.0\",\"port\":65535,\"mappedPort\":0},)"
         R"({\"type\":\"DERIVED\",\"addr\":\"198.51.100.9\",\"mappedAddr\":\"10.0.0.2\",\"port\":1024,\"mappedPort\":9303}],)"
         R"(\"defaultRouteMacAddr\":\"\",\"localPeerAddr\":{\"accountId\":\"1234567890123456789\",)"
         R"(\"platform\":\"REMOTE_PLAY\"},\"localHashedId\":\"AAECAwQFBgcICQoLDA0ODxAREhM=\"}})"},
        {"ACCEPT: one candidate, no hashed id, NAT type 0",
         Build(KESTRIN_HOLEPUNCH_MESSAGE_ACTION_ACCEPT, 3, 65535, 40000, 0,
               {Candidate(KESTRIN_HOLEPUNCH_CANDIDATE_TYPE_STATIC, "203.0.113.77", 9303, "203.0.113.5", 50000)}, false),
         R"({\"action\":\"ACCEPT\",\"reqId\":3,\"error\":0,\"connRequest\":{\"sid\":65535,\"peerSid\":40000,)"
         R"(\"skey\":\"AAAAAAAAAAAAAAAAAAAAAA==\",\"natType\":0,\"candidate\":[)"
         R"({\"type\":\"STATIC\",\"addr\":\"203.0.113.77\",\"mappedAddr\":\"203.0.113.5\",\"port\":9303,\"mappedPort\":50000}],)"
         R"(\"defaultRouteMacAddr\":\"\",\"localPeerAddr\":{\"accountId\":\"1234567890123456789\",)"
         R"(\"platform\":\"REMOTE_PLAY\"},\"localHashedId\":\"\"}})"},
        {"no candidates",
         Build(KESTRIN_HOLEPUNCH_MESSAGE_ACTION_OFFER, 5, 1, 2, 2, {}, false),
         R"({\"action\":\"OFFER\",\"reqId\":5,\"error\":0,\"connRequest\":{\"sid\":1,\"peerSid\":2,)"
         R"(\"skey\":\"AAAAAAAAAAAAAAAAAAAAAA==\",\"natType\":2,\"candidate\":[],)"
         R"(\"defaultRouteMacAddr\":\"\",\"localPeerAddr\":{\"accountId\":\"1234567890123456789\",)"
         R"(\"platform\":\"REMOTE_PLAY\"},\"localHashedId\":\"\"}})"},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(c.name);
        KestrinErrorCode err;
        // A null log is passed, so serialization must succeed without a log to write to.
        EXPECT_EQ(Serialize(nullptr, c.message.get(), kAccountId, &err), c.expected);
        EXPECT_EQ(err, KESTRIN_ERR_SUCCESS);
    }
}

// One undefined kind (9) among valid candidates fails the whole serialization. No partial text
// comes back, the error is not success, and the log names the offending value.
TEST(SessionMessage, CandidateOfUndefinedTypeBuildsNoText) {
    LogCapture log;
    MessagePtr m = Build(KESTRIN_HOLEPUNCH_MESSAGE_ACTION_OFFER, 2, 1, 0, 2,
                         {Candidate(KESTRIN_HOLEPUNCH_CANDIDATE_TYPE_LOCAL, "192.168.1.20", 1),
                          Candidate(static_cast<KestrinHolepunchCandidateType>(9), "192.168.1.21", 2)},
                         false);
    KestrinErrorCode err;
    EXPECT_EQ(Serialize(&log.log, m.get(), kAccountId, &err), "");
    EXPECT_NE(err, KESTRIN_ERR_SUCCESS);
    EXPECT_TRUE(log.Contains("Undefined candidate type 9")) << log.All();
}

// format_body writes only action, reqId and error, plus an empty connRequest. Action value 7 is
// written as UNKNOWN. The value 65535 in both reqId and error checks the top of the 16-bit range.
TEST(SessionMessage, ShortFormCarriesAnEmptyConnectionRequest) {
    struct Case {
        uint32_t action;
        uint16_t req_id, error;
        const char *expected;
    };
    const Case cases[] = {
        {KESTRIN_HOLEPUNCH_MESSAGE_ACTION_RESULT, 2, 0,
         R"({\"action\":\"RESULT\",\"reqId\":2,\"error\":0,\"connRequest\":{}})"},
        {KESTRIN_HOLEPUNCH_MESSAGE_ACTION_TERMINATE, 65535, 65535,
         R"({\"action\":\"TERMINATE\",\"reqId\":65535,\"error\":65535,\"connRequest\":{}})"},
        {7, 1, 0, R"({\"action\":\"UNKNOWN\",\"reqId\":1,\"error\":0,\"connRequest\":{}})"},
    };
    for (const Case &c : cases) {
        // The record lives on the stack and is never freed, so the test relies on format_body only
        // reading it. The connection request set below must not show up in the text.
        KestrinHolepunchMessage m{};
        m.action = static_cast<KestrinHolepunchMessageAction>(c.action);
        m.req_id = c.req_id;
        m.error = c.error;
        // A connection request present in the record does not go into the short form.
        KestrinHolepunchConnRequest req{};
        m.conn_request = &req;
        char *text = nullptr;
        size_t len = 0;
        ASSERT_EQ(kestrin_session_message_format_body(&m, &text, &len), KESTRIN_ERR_SUCCESS);
        EXPECT_EQ(std::string(text, len), c.expected);
        // Every short text must fit within KESTRIN_SESSION_MESSAGE_BODY_MAX, even with five-digit
        // reqId and error values.
        EXPECT_LE(len, static_cast<size_t>(KESTRIN_SESSION_MESSAGE_BODY_MAX));
        free(text);
    }
}

// get_payload reads the payload string, finds its "body=" part and parses that as JSON. A
// localPeerAddr with no value is repaired before parsing. If the repaired text still fails, the
// "fixed json" line is logged. Every other failure mode logs its own line and returns null.
TEST(SessionMessage, GetPayloadFindsTheMessageOrSaysWhyNot) {
    struct Case {
        const char *name;
        std::string notification;
        bool found;
        const char *log_line;
    };
    const Case cases[] = {
        {"message", Notification(R"("ver=1.0, type=text, body={\"action\":\"RESULT\",\"reqId\":2,\"error\":0,\"connRequest\":{}}")"),
         true, nullptr},
        {"localPeerAddr without a value",
         Notification(R"("ver=1.0, type=text, body={\"action\":\"OFFER\",\"reqId\":2,\"error\":0,\"connRequest\":{\"localPeerAddr\":,\"x\":1}}")"),
         true, nullptr},
        {"localPeerAddr without a value, broken anyway",
         Notification(R"("ver=1.0, type=text, body={\"connRequest\":{\"localPeerAddr\":,,}}")"), false,
         "Couldn't parse the following fixed json: ver=1.0"},
        {"no payload", R"({"body":{"data":{"sessionMessage":{}}}})", false,
         "session_message_get_payload: Failed to get payload"},
        {"payload not a string", Notification("{}"), false, "session_message_get_payload: Payload is not a string"},
        {"no body", Notification(R"("ver=1.0, type=text")"), false,
         "session_message_get_payload: Failed to find body of payload"},
        {"body not JSON", Notification(R"("ver=1.0, type=text, body={\"action\":")"), false,
         "Couldn't parse the following json: ver=1.0"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        // The notification text itself must be valid JSON; only the payload inside it is under
        // test.
        JsonPtr notification(json_tokener_parse(c.notification.c_str()));
        ASSERT_TRUE(notification);
        JsonPtr message(kestrin_session_message_get_payload(&log.log, notification.get()));
        EXPECT_EQ(message != nullptr, c.found) << log.All();
        if (c.log_line) {
            EXPECT_TRUE(log.Contains(c.log_line)) << log.All();
        }
        // For a returned message, any localPeerAddr must have become an object. This shows the
        // repair gives the empty key a value instead of deleting it.
        if (message) {
            json_object *peer_addr;
            json_object *req = json_object_object_get(message.get(), "connRequest");
            if (json_object_object_get_ex(req, "localPeerAddr", &peer_addr)) {
                EXPECT_TRUE(json_object_is_type(peer_addr, json_type_object));
            }
        }
    }
}

// A console OFFER as it arrives (after the payload has been taken out of its notification).
const char kConsoleOffer[] =
    R"({"action":"OFFER","reqId":7,"error":0,"connRequest":{"sid":51000,"peerSid":4660,)"
    R"("skey":"oKGio6SlpqeoqaqrrK2urw==","natType":258,"candidate":[)"
    R"({"type":"STATIC","addr":"198.51.100.20","mappedAddr":"0.0.0.0","port":9303,"mappedPort":0},)"
    R"({"type":"LOCAL","addr":"192.168.0.30","mappedAddr":"0.0.0.0","port":9304,"mappedPort":0},)"
    R"({"type":"STUN","addr":"2001:db8::1:2","mappedAddr":"::","port":65535,"mappedPort":0},)"
    R"({"type":"DERIVED","addr":"198.51.100.21","mappedAddr":"10.0.0.9","port":1,"mappedPort":2},)"
    R"({"type":"RELAY","addr":"","mappedAddr":"","port":0,"mappedPort":0}],)"
    R"("defaultRouteMacAddr":"0A:1b:2C:3d:4E:5f","localPeerAddr":{},)"
    R"("localHashedId":"AQIDBAUGBwgJCgsMDQ4PEBESExQ="}})";

// The console offer with its candidate list replaced by n copies of one candidate.
std::string OfferWithCandidates(size_t n) {
    // Builds n STUN candidates with ports 1024, 1025 and so on, comma-separated. For n = 2 the
    // list is {...1024...},{...1025...}, and n = 0 gives an empty list.
    std::string list;
    for (size_t i = 0; i < n; i++)
        list += std::string(i ? "," : "") +
                R"({"type":"STUN","addr":"198.51.100.20","mappedAddr":"0.0.0.0","port":)" + std::to_string(1024 + i) +
                R"(,"mappedPort":0})";
    std::string offer = kConsoleOffer;
    // 13 is the length of "candidate":[, so start is the first character inside the bracket. end
    // is the bracket that closes the list, so only the list contents are replaced.
    size_t start = offer.find(R"("candidate":[)") + 13;
    size_t end = offer.find("],", start);
    return offer.substr(0, start) + list + offer.substr(end);
}

// Returns null without setting err when the text is not JSON; the EXPECT then fails the test.
MessagePtr Parse(KestrinLog *log, const std::string &text, KestrinErrorCode *err) {
    JsonPtr json(json_tokener_parse(text.c_str()));
    EXPECT_TRUE(json) << text;
    if (!json) return nullptr;
    // Preset to a non-null value, so the check below proves parse writes null to the output on
    // every failure rather than leaving it untouched.
    KestrinHolepunchMessage *m = reinterpret_cast<KestrinHolepunchMessage *>(1);
    *err = kestrin_session_message_parse(log, json.get(), &m);
    if (*err != KESTRIN_ERR_SUCCESS) {
        EXPECT_EQ(m, nullptr);
    }
    return MessagePtr(m);
}

// Parses a full console OFFER. The mixed-case MAC must come out as plain bytes, and the hashed id
// as bytes 1 through 20. A parsed record has no notification attached.
TEST(SessionMessage, ParsesAConsoleOffer) {
    KestrinErrorCode err;
    MessagePtr m = Parse(nullptr, kConsoleOffer, &err);
    ASSERT_EQ(err, KESTRIN_ERR_SUCCESS);
    EXPECT_EQ(m->action, KESTRIN_HOLEPUNCH_MESSAGE_ACTION_OFFER);
    EXPECT_EQ(m->req_id, 7);
    EXPECT_EQ(m->notification, nullptr);
    const KestrinHolepunchConnRequest *r = m->conn_request;
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->sid, 51000u);
    EXPECT_EQ(r->peer_sid, 4660u);
    for (int i = 0; i < 16; i++) EXPECT_EQ(r->skey[i], 0xa0 + i);
    EXPECT_EQ(r->nat_type, 2);  // low 8 bits of 258
    const uint8_t mac[] = {0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f};
    EXPECT_EQ(memcmp(r->default_route_mac_addr, mac, 6), 0);
    for (int i = 0; i < 20; i++) EXPECT_EQ(r->local_hashed_id[i], i + 1);

    struct Expected {
        KestrinHolepunchCandidateType type;
        const char *addr, *mapped;
        uint16_t port, mapped_port;
    };
    const Expected expected[] = {
        {KESTRIN_HOLEPUNCH_CANDIDATE_TYPE_STATIC, "198.51.100.20", "0.0.0.0", 9303, 0},
        {KESTRIN_HOLEPUNCH_CANDIDATE_TYPE_LOCAL, "192.168.0.30", "0.0.0.0", 9304, 0},
        {KESTRIN_HOLEPUNCH_CANDIDATE_TYPE_STUN, "2001:db8::1:2", "::", 65535, 0},
        {KESTRIN_HOLEPUNCH_CANDIDATE_TYPE_DERIVED, "198.51.100.21", "10.0.0.9", 1, 2},
        {KESTRIN_HOLEPUNCH_CANDIDATE_TYPE_STATIC, "", "", 0, 0},  // a kind we do not know
    };
    // RELAY is kept as a fifth candidate, read as STATIC with empty addresses. So an empty address
    // string is accepted even though malformed addresses are refused.
    ASSERT_EQ(r->num_candidates, std::size(expected));
    for (size_t i = 0; i < std::size(expected); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(r->candidates[i].type, expected[i].type);
        EXPECT_STREQ(r->candidates[i].addr, expected[i].addr);
        EXPECT_STREQ(r->candidates[i].addr_mapped, expected[i].mapped);
        EXPECT_EQ(r->candidates[i].port, expected[i].port);
        EXPECT_EQ(r->candidates[i].port_mapped, expected[i].mapped_port);
    }
}

// Replaces only the first match. A missing from fails the test, so a typo in a case cannot quietly
// test the unmodified message.
std::string Replace(std::string text, const std::string &from, const std::string &to) {
    size_t pos = text.find(from);
    EXPECT_NE(pos, std::string::npos) << from;
    if (pos != std::string::npos) text.replace(pos, from.size(), to);
    return text;
}

// Each of these inputs must parse. An empty connRequest object gives a null conn_request. An
// unknown action name becomes UNKNOWN and a non-zero error is accepted. An empty MAC or one of
// another length leaves the MAC zero (mac0 0). Exactly KESTRIN_HOLEPUNCH_CANDIDATES_MAX candidates
// are allowed.
TEST(SessionMessage, ParsesEdgesOfAWellFormedMessage) {
    struct Case {
        const char *name;
        std::string text;
        uint32_t action;
        bool has_request;
        uint8_t mac0;
    };
    const std::string offer = kConsoleOffer;
    const Case cases[] = {
        {"empty connRequest", R"({"action":"RESULT","reqId":2,"error":0,"connRequest":{}})",
         KESTRIN_HOLEPUNCH_MESSAGE_ACTION_RESULT, false, 0},
        {"unknown action", R"({"action":"HELLO","reqId":2,"error":3,"connRequest":{}})",
         KESTRIN_HOLEPUNCH_MESSAGE_ACTION_UNKNOWN, false, 0},
        {"empty MAC", Replace(offer, "0A:1b:2C:3d:4E:5f", ""), KESTRIN_HOLEPUNCH_MESSAGE_ACTION_OFFER, true, 0},
        {"MAC of another length", Replace(offer, "0A:1b:2C:3d:4E:5f", "0a:1b:2c"),
         KESTRIN_HOLEPUNCH_MESSAGE_ACTION_OFFER, true, 0},
        {"MAC", offer, KESTRIN_HOLEPUNCH_MESSAGE_ACTION_OFFER, true, 0x0a},
        {"as many candidates as a message may carry", OfferWithCandidates(KESTRIN_HOLEPUNCH_CANDIDATES_MAX),
         KESTRIN_HOLEPUNCH_MESSAGE_ACTION_OFFER, true, 0x0a},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        KestrinErrorCode err;
        MessagePtr m = Parse(nullptr, c.text, &err);
        ASSERT_EQ(err, KESTRIN_ERR_SUCCESS);
        EXPECT_EQ(m->action, c.action);
        EXPECT_EQ(m->conn_request != nullptr, c.has_request);
        if (m->conn_request) {
            EXPECT_EQ(m->conn_request->default_route_mac_addr[0], c.mac0);
        }
    }
}

// Every malformed input must give a null record. The range cases sit just past each limit: reqId
// 65536 (2^16), sid 4294967296 (2^32), port 70000 and -1, a 65-character address and a fifth octet
// of 256. Base64 failures report INVALID_DATA or BUF_TOO_SMALL; every other failure reports
// UNKNOWN.
TEST(SessionMessage, RefusesMalformedMessages) {
    struct Case {
        const char *name;
        std::string text;
        KestrinErrorCode err;
        const char *log_line;  // besides the schema line for KESTRIN_ERR_UNKNOWN
    };
    const std::string offer = kConsoleOffer;
    const std::string result = R"({"action":"RESULT","reqId":2,"error":0,"connRequest":{}})";
    // One character past the 64 the case name gives as the address limit.
    const std::string long_addr(65, '1');
    const Case cases[] = {
        {"action missing", Replace(result, R"("action":"RESULT",)", ""), KESTRIN_ERR_UNKNOWN, nullptr},
        {"action a number", Replace(result, R"("RESULT")", "4"), KESTRIN_ERR_UNKNOWN, nullptr},
        {"reqId a string", Replace(result, R"("reqId":2)", R"("reqId":"2")"), KESTRIN_ERR_UNKNOWN,
         "Coudln't parse reqid field from message json."},
        {"reqId a fraction", Replace(result, R"("reqId":2)", R"("reqId":2.5)"), KESTRIN_ERR_UNKNOWN,
         "Coudln't parse reqid field from message json."},
        {"reqId beyond 16 bits", Replace(result, R"("reqId":2)", R"("reqId":65536)"), KESTRIN_ERR_UNKNOWN,
         "Coudln't parse reqid field from message json."},
        {"error missing", Replace(result, R"("error":0,)", ""), KESTRIN_ERR_UNKNOWN,
         "Coudln't parse error field from message json."},
        {"connRequest an array", Replace(result, R"({}})", "[]}"), KESTRIN_ERR_UNKNOWN,
         "Coudln't parse connRequest field from message json."},
        {"sid missing", Replace(offer, R"("sid":51000,)", ""), KESTRIN_ERR_UNKNOWN,
         "Coudln't parse sid field from connection request json."},
        {"sid beyond 32 bits", Replace(offer, R"("sid":51000)", R"("sid":4294967296)"), KESTRIN_ERR_UNKNOWN,
         "Coudln't parse sid field from connection request json."},
        {"peerSid a string", Replace(offer, R"("peerSid":4660)", R"("peerSid":"4660")"), KESTRIN_ERR_UNKNOWN,
         "Coudln't parse peer sid field from connection request json."},
        {"skey a number", Replace(offer, R"("oKGio6SlpqeoqaqrrK2urw==")", "5"), KESTRIN_ERR_UNKNOWN,
         "Coudln't parse skey field from connection request json."},
        {"skey not base64", Replace(offer, "oKGio6SlpqeoqaqrrK2urw==", "oKGio6Sl*qeoqaqrrK2urw=="),
         KESTRIN_ERR_INVALID_DATA, "session_message_parse: Failed to decode skey: 'oKGio6Sl*qeoqaqrrK2urw=='"},
        {"skey longer than 16 bytes", Replace(offer, "oKGio6SlpqeoqaqrrK2urw==", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"),
         KESTRIN_ERR_BUF_TOO_SMALL, "session_message_parse: Failed to decode skey"},
        {"natType missing", Replace(offer, R"("natType":258,)", ""), KESTRIN_ERR_UNKNOWN, nullptr},
        {"MAC with dashes", Replace(offer, "0A:1b:2C:3d:4E:5f", "0A-1b-2C-3d-4E-5f"), KESTRIN_ERR_UNKNOWN,
         "Coudln't parse defaultRouteMacAddr field from connection request json."},
        {"MAC with a non-hex digit", Replace(offer, "0A:1b:2C:3d:4E:5f", "0A:1b:2C:3d:4E:5g"), KESTRIN_ERR_UNKNOWN,
         "Coudln't parse defaultRouteMacAddr field from connection request json."},
        {"MAC null", Replace(offer, R"("0A:1b:2C:3d:4E:5f")", "null"), KESTRIN_ERR_UNKNOWN,
         "Coudln't parse defaultRouteMacAddr field from connection request json."},
        {"localHashedId missing", Replace(offer, R"(,"localHashedId":"AQIDBAUGBwgJCgsMDQ4PEBESExQ=")", ""),
         KESTRIN_ERR_UNKNOWN, "Coudln't parse localHashedId field from connection request json."},
        {"localHashedId longer than 20 bytes", Replace(offer, "AQIDBAUGBwgJCgsMDQ4PEBESExQ=", "AAAAAAAAAAAAAAAAAAAAAAAAAAAA"),
         KESTRIN_ERR_BUF_TOO_SMALL, "session_message_parse: Failed to decode localHashedId"},
        {"candidate an object", Replace(Replace(offer, R"("candidate":[)", R"("candidate":{"a":[)"), "}],", "}]},"),
         KESTRIN_ERR_UNKNOWN, "Coudln't parse candidate field from connection request json."},
        {"candidate type missing", Replace(offer, R"("type":"LOCAL",)", ""), KESTRIN_ERR_UNKNOWN,
         "Coudln't parse type field from candidate json."},
        {"addr a host name", Replace(offer, "192.168.0.30", "console.example.com"), KESTRIN_ERR_UNKNOWN,
         "Coudln't parse addr field from candidate json."},
        {"addr with trailing text", Replace(offer, "192.168.0.30", "192.168.0.30 "), KESTRIN_ERR_UNKNOWN,
         "Coudln't parse addr field from candidate json."},
        {"addr longer than 64 characters", Replace(offer, "192.168.0.30", long_addr), KESTRIN_ERR_UNKNOWN,
         "Coudln't parse addr field from candidate json."},
        {"mappedAddr missing", Replace(offer, R"("mappedAddr":"10.0.0.9",)", ""), KESTRIN_ERR_UNKNOWN,
         "Coudln't parse mappedAddr field from candidate json."},
        {"mappedAddr not an address", Replace(offer, "10.0.0.9", "10.0.0.256"), KESTRIN_ERR_UNKNOWN,
         "Coudln't parse mappedAddr field from candidate json."},
        {"port beyond 16 bits", Replace(offer, R"("port":9303)", R"("port":70000)"), KESTRIN_ERR_UNKNOWN,
         "Coudln't parse port field from candidate json."},
        {"port negative", Replace(offer, R"("port":9303)", R"("port":-1)"), KESTRIN_ERR_UNKNOWN,
         "Coudln't parse port field from candidate json."},
        {"mappedPort a string", Replace(offer, R"("mappedPort":2)", R"("mappedPort":"2")"), KESTRIN_ERR_UNKNOWN,
         "Coudln't parse mapped port field from candidate json."},
        {"more candidates than a message may carry", OfferWithCandidates(KESTRIN_HOLEPUNCH_CANDIDATES_MAX + 1),
         KESTRIN_ERR_UNKNOWN, "session_message_parse: 257 candidates, more than the 256 a message may carry"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        // Preset so err is defined even if Parse returns early on text that is not JSON.
        KestrinErrorCode err = KESTRIN_ERR_SUCCESS;
        MessagePtr m = Parse(&log.log, c.text, &err);
        EXPECT_EQ(err, c.err) << log.All();
        EXPECT_EQ(m, nullptr);
        if (c.log_line) {
            EXPECT_TRUE(log.Contains(c.log_line)) << log.All();
        }
        // The schema line must appear exactly when the error is UNKNOWN. The base64 decode
        // failures log their own line and must not add it.
        EXPECT_EQ(log.Contains("session_message_parse: Unexpected JSON schema for holepunch session message."),
                  c.err == KESTRIN_ERR_UNKNOWN)
            << log.All();
    }
}

// What this side sends comes back unchanged once the session manager has relayed it as a payload
// string and the notification has been read.
TEST(SessionMessage, RoundTripsThroughANotification) {
    // Sends a record with every field the full form carries. It includes an IPv6 mapped address on
    // the DERIVED candidate and a non-zero skey set below, so both encoding directions are checked
    // with non-zero key bytes.
    MessagePtr sent = Build(KESTRIN_HOLEPUNCH_MESSAGE_ACTION_OFFER, 5, 4660, 51000, 2,
                            {Candidate(KESTRIN_HOLEPUNCH_CANDIDATE_TYPE_STATIC, "203.0.113.5", 50000),
                             Candidate(KESTRIN_HOLEPUNCH_CANDIDATE_TYPE_LOCAL, "192.168.1.20", 50001),
                             Candidate(KESTRIN_HOLEPUNCH_CANDIDATE_TYPE_STUN, "2001:db8::7", 65535),
                             Candidate(KESTRIN_HOLEPUNCH_CANDIDATE_TYPE_DERIVED, "198.51.100.9", 1024,
                                       "fd00::1", 9303)},
                            true);
    for (int i = 0; i < 16; i++) sent->conn_request->skey[i] = static_cast<uint8_t>(0xf0 + i);
    KestrinErrorCode err;
    std::string text = Serialize(nullptr, sent.get(), kAccountId, &err);
    ASSERT_EQ(err, KESTRIN_ERR_SUCCESS);

    // The escaped text goes straight between quotes to form the payload string. get_payload must
    // then strip the "ver=1.0, type=text, body=" prefix and parse what remains.
    JsonPtr notification(json_tokener_parse(Notification("\"ver=1.0, type=text, body=" + text + "\"").c_str()));
    ASSERT_TRUE(notification);
    JsonPtr json(kestrin_session_message_get_payload(nullptr, notification.get()));
    ASSERT_TRUE(json);
    KestrinHolepunchMessage *got_raw = nullptr;
    // Parsed into a raw pointer first because parse takes a pointer to pointer; MessagePtr takes
    // ownership right after.
    ASSERT_EQ(kestrin_session_message_parse(nullptr, json.get(), &got_raw), KESTRIN_ERR_SUCCESS);
    MessagePtr got(got_raw);

    EXPECT_EQ(got->action, sent->action);
    EXPECT_EQ(got->req_id, sent->req_id);
    EXPECT_EQ(got->error, sent->error);
    const KestrinHolepunchConnRequest *a = sent->conn_request, *b = got->conn_request;
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->sid, a->sid);
    EXPECT_EQ(b->peer_sid, a->peer_sid);
    EXPECT_EQ(memcmp(b->skey, a->skey, 16), 0);
    EXPECT_EQ(b->nat_type, a->nat_type);
    EXPECT_EQ(memcmp(b->local_hashed_id, a->local_hashed_id, 20), 0);
    ASSERT_EQ(b->num_candidates, a->num_candidates);
    for (uint64_t i = 0; i < a->num_candidates; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(b->candidates[i].type, a->candidates[i].type);
        EXPECT_STREQ(b->candidates[i].addr, a->candidates[i].addr);
        EXPECT_STREQ(b->candidates[i].addr_mapped, a->candidates[i].addr_mapped);
        EXPECT_EQ(b->candidates[i].port, a->candidates[i].port);
        EXPECT_EQ(b->candidates[i].port_mapped, a->candidates[i].port_mapped);
    }
}

// print_candidate picks its banner by type value; 4 and above fall to the UNKNOWN banner. The dash
// counts differ per banner, so each line is compared exactly, along with the four lines that
// follow.
TEST(SessionMessage, LogsCandidatesAndConnectionRequests) {
    struct Case {
        uint32_t type;
        const char *banner;
    };
    const Case cases[] = {
        {0, "--------------REMOTE CANDIDATE--------------------"},
        {1, "--------------LOCAL CANDIDATE---------------------"},
        {2, "--------------STUN CANDIDATE--------------------"},
        {3, "--------------DERIVED CANDIDATE--------------------"},
        {4, "--------------CANDIDATE TYPE UNKNOWN--------------"},
    };
    for (const Case &c : cases) {
        LogCapture log;
        KestrinHolepunchCandidate cand =
            Candidate(static_cast<KestrinHolepunchCandidateType>(c.type), "198.51.100.9", 1024, "10.0.0.2", 9303);
        kestrin_session_message_print_candidate(&log.log, &cand);
        EXPECT_EQ(log.lines, (std::vector<std::string>{c.banner, "Address: 198.51.100.9", "Mapped Address: 10.0.0.2",
                                                       "Port: 1024", "Mapped Port: 9303"}));
    }

    MessagePtr m = Build(KESTRIN_HOLEPUNCH_MESSAGE_ACTION_OFFER, 2, 4660, 0, 2, {}, false);
    LogCapture plain;
    // With the MAC and the hashed id left zero, the expected output has only the five lines below
    // and no lines for those two fields.
    kestrin_session_message_log_connection_request(&plain.log, m->conn_request);
    EXPECT_EQ(plain.lines, (std::vector<std::string>{"-----------------CONNECTION REQUEST---------------------",
                                                     "sid: 4660", "peer_sid: 0", "skey: AAAAAAAAAAAAAAAAAAAAAA==",
                                                     "nat type 2"}));
    const uint8_t mac[] = {0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f};
    memcpy(m->conn_request->default_route_mac_addr, mac, 6);
    // Setting just the last hashed-id byte is enough for its line to appear. The MAC is printed in
    // lower-case hex with colons.
    m->conn_request->local_hashed_id[19] = 1;
    LogCapture full;
    kestrin_session_message_log_connection_request(&full.log, m->conn_request);
    EXPECT_TRUE(full.Contains("default_route_mac_addr: 0a:1b:2c:3d:4e:5f")) << full.All();
    EXPECT_TRUE(full.Contains("local hashed id AAAAAAAAAAAAAAAAAAAAAAAAAAE=")) << full.All();
}

// The hole-punch session's side of the exchange, in memory: a notification queue filled before the
// wait, a cancel flag and the posted texts.
struct FakeSession {
    // The library sees only a KestrinHolepunchNotification pointer, which is really a pointer to a
    // Node. type is a bitmask tested against the wait mask, and json is owned by the node.
    struct Node {
        uint32_t type;
        JsonPtr json;
    };
    // Holds unique_ptrs, so a Node keeps its address when others are erased and handed-out
    // pointers stay valid.
    std::deque<std::unique_ptr<Node>> queue;
    // A one-shot flag; take_cancel returns it and resets it to false.
    bool cancel = false;
    // Set by lock_queue and cleared by unlock_queue. Locking twice or removing a node while locked
    // fails the test.
    bool queue_locked = false;
    // Returned by send_message whenever formatting succeeded, so tests can make a send fail after
    // its text was built.
    KestrinErrorCode send_result = KESTRIN_ERR_SUCCESS;
    // Every text formatted for sending, recorded even when send_result reports failure.
    std::vector<std::string> sent;
    LogCapture log;
    // Zero-initialised, then filled by the constructor. link.user and link.log point into this
    // object, so a FakeSession must stay where it was constructed.
    KestrinSessionMessageLink link{};

    FakeSession() {
        link.log = &log.log;
        link.user = this;
        // Never blocks. It scans the queue front to back and returns the first node whose type
        // shares a bit with mask, leaving it queued. If none matches, it returns TIMEOUT at once.
        // The caller must remove a node it has consumed, or the next wait returns the same node
        // again.
        link.wait_for_notification = [](void *user, uint32_t mask, uint64_t timeout_ms,
                                                          KestrinHolepunchNotification **out) {
            auto *self = static_cast<FakeSession *>(user);
            EXPECT_EQ(timeout_ms, 30000u);
            for (auto &node : self->queue) {
                if (node->type & mask) {
                    *out = reinterpret_cast<KestrinHolepunchNotification *>(node.get());
                    return KESTRIN_ERR_SUCCESS;
                }
            }
            return KESTRIN_ERR_TIMEOUT;
        };
        // Returns a borrowed pointer; the Node keeps ownership of the JSON.
        link.notification_json = [](void *, KestrinHolepunchNotification *n) {
            return reinterpret_cast<Node *>(n)->json.get();
        };
        // Finds the node by address and erases it, which destroys its JSON. It must be called with
        // the queue unlocked, and only for a node that is still queued.
        link.remove_notification = [](void *user, KestrinHolepunchNotification *n) {
            auto *self = static_cast<FakeSession *>(user);
            EXPECT_FALSE(self->queue_locked) << "removal takes the queue lock itself";
            for (auto it = self->queue.begin(); it != self->queue.end(); ++it) {
                if (it->get() == reinterpret_cast<Node *>(n)) {
                    self->queue.erase(it);
                    return;
                }
            }
            ADD_FAILURE() << "removed a notification that is not queued";
        };
        // Returns the pending cancel and clears it in one step, so a cancel is seen once.
        link.take_cancel = [](void *user) {
            auto *self = static_cast<FakeSession *>(user);
            return std::exchange(self->cancel, false);
        };
        link.lock_queue = [](void *user) {
            auto *self = static_cast<FakeSession *>(user);
            EXPECT_FALSE(self->queue_locked);
            self->queue_locked = true;
        };
        link.unlock_queue = [](void *user) { static_cast<FakeSession *>(user)->queue_locked = false; };
        // Chooses format_body for the short form and serialize with kAccountId for the full form.
        // A formatting error takes precedence over send_result.
        link.send_message = [](void *user, const KestrinHolepunchMessage *m, bool short_form) {
            auto *self = static_cast<FakeSession *>(user);
            char *text = nullptr;
            size_t len = 0;
            KestrinErrorCode err = short_form
                                       ? kestrin_session_message_format_body(m, &text, &len)
                                       : kestrin_session_message_serialize(&self->log.log, kAccountId, m, &text, &len);
            if (text) self->sent.emplace_back(text, len);
            free(text);
            return err != KESTRIN_ERR_SUCCESS ? err : self->send_result;
        };
    }

    // A session-message notification whose payload body is `body` (a message JSON text); other
    // notification types carry no message.
    void Push(const std::string &body, uint32_t type = KESTRIN_HOLEPUNCH_NOTIFICATION_SESSION_MESSAGE) {
        // json-c turns body into a JSON string value, escaping its quotes, and Notification embeds
        // that. Callers therefore pass plain unescaped message JSON.
        JsonPtr payload(json_object_new_string(("ver=1.0, type=text, body=" + body).c_str()));
        std::string text = Notification(json_object_to_json_string(payload.get()));
        auto node = std::make_unique<Node>();
        node->type = type;
        node->json.reset(json_tokener_parse(text.c_str()));
        ASSERT_TRUE(node->json);
        queue.push_back(std::move(node));
    }
};

// Builds an unescaped short message; Short("RESULT", 2) gives
// {"action":"RESULT","reqId":2,"error":0,"connRequest":{}}.
std::string Short(const char *action, int req_id) {
    return std::string(R"({"action":")") + action + R"(","reqId":)" + std::to_string(req_id) +
           R"(,"error":0,"connRequest":{}})";
}

// Waits for an OFFER. A RESULT ahead of it is logged, removed and skipped, and the OFFER is handed
// out while staying queued. A TERMINATE returns CANCELED and removes nothing. When only a RESULT
// is queued, it is removed and the wait times out. A malformed message is removed and returns
// UNKNOWN. A pending cancel returns CANCELED before the OFFER is taken.
TEST(SessionMessageExchange, WaitTakesTheWantedMessageAndDropsOthers) {
    struct Case {
        const char *name;
        std::vector<std::string> queued;
        bool cancel;
        KestrinErrorCode err;
        int req_id;           // of the message handed out
        size_t left_queued;   // notifications still queued afterwards
        const char *log_line;
    };
    const Case cases[] = {
        {"OFFER after a RESULT", {Short("RESULT", 2), Short("OFFER", 7)}, false, KESTRIN_ERR_SUCCESS, 7, 1,
         "Ignoring holepunch session message with action 4"},
        {"TERMINATE", {Short("TERMINATE", 9), Short("OFFER", 7)}, false, KESTRIN_ERR_CANCELED, 0, 2,
         "Holepunch session received Terminate message, terminating 16"},
        {"nothing comes", {Short("RESULT", 2)}, false, KESTRIN_ERR_TIMEOUT, 0, 0,
         "Timed out waiting for holepunch session message notification."},
        {"malformed message", {R"({"action":"OFFER","reqId":"7","error":0,"connRequest":{}})"}, false,
         KESTRIN_ERR_UNKNOWN, 0, 0, "Failed to parse holepunch session message"},
        {"canceled", {Short("OFFER", 7)}, true, KESTRIN_ERR_CANCELED, 0, 1, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FakeSession fake;
        fake.Push("{}", 8);  // a notification of another type is never looked at
        for (const std::string &m : c.queued) fake.Push(m);
        fake.cancel = c.cancel;
        KestrinHolepunchMessage *m = nullptr;
        EXPECT_EQ(kestrin_session_message_wait(&fake.link, KESTRIN_HOLEPUNCH_MESSAGE_ACTION_OFFER, &m), c.err)
            << fake.log.All();
        // The cancel flag must have been consumed even in cases that did not set it.
        EXPECT_FALSE(fake.cancel);
        // The extra one is the type-8 notification pushed first, which must always survive.
        EXPECT_EQ(fake.queue.size(), c.left_queued + 1);
        if (c.log_line) {
            EXPECT_TRUE(fake.log.Contains(c.log_line)) << fake.log.All();
        }
        if (c.err != KESTRIN_ERR_SUCCESS) {
            EXPECT_EQ(m, nullptr);
            continue;
        }
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->req_id, c.req_id);
        // The returned record points at its own notification, which is the last queued node
        // because the type-8 node stays at the front.
        EXPECT_EQ(reinterpret_cast<FakeSession::Node *>(m->notification), fake.queue.back().get());
        kestrin_session_message_free(m);
    }
}

// Waits for the RESULT with reqId 2. A RESULT with another reqId is logged and skipped, and an
// OFFER in between does not end the wait. Only other acknowledgements leads to a timeout, and a
// TERMINATE to CANCELED. The queue lock must be released in every outcome.
TEST(SessionMessageExchange, AckWaitSkipsAcknowledgementsOfOtherMessages) {
    struct Case {
        const char *name;
        std::vector<std::string> queued;
        KestrinErrorCode err;
        std::vector<const char *> log_lines;
    };
    const Case cases[] = {
        {"ours after another", {Short("RESULT", 3), Short("OFFER", 8), Short("RESULT", 2)}, KESTRIN_ERR_SUCCESS,
         {"wait_for_session_message_ack: Got ACK for unexpected request ID 3"}},
        {"only others", {Short("RESULT", 3)}, KESTRIN_ERR_TIMEOUT,
         {"wait_for_session_message_ack: Got ACK for unexpected request ID 3",
          "wait_for_session_message_ack: Timed out waiting for holepunch session connection offer ACK notification."}},
        {"TERMINATE", {Short("TERMINATE", 2)}, KESTRIN_ERR_CANCELED,
         {"wait_for_session_message_ack: Failed to wait for holepunch session connection offer ACK notification."}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FakeSession fake;
        for (const std::string &m : c.queued) fake.Push(m);
        EXPECT_EQ(kestrin_session_message_wait_ack(&fake.link, 2), c.err) << fake.log.All();
        for (const char *line : c.log_lines) EXPECT_TRUE(fake.log.Contains(line)) << fake.log.All();
        EXPECT_FALSE(fake.queue_locked);
    }
}

TEST(SessionMessageExchange, SendsOfferAndAccept) {
    FakeSession fake;
    KestrinHolepunchCandidate chosen =
        Candidate(KESTRIN_HOLEPUNCH_CANDIDATE_TYPE_STATIC, "198.51.100.20", 9303, "203.0.113.5", 50000);
    // send_accept builds a full-form ACCEPT from the two sids, reqId and one chosen candidate. The
    // natType, MAC and hashed id come out as in a zeroed record.
    ASSERT_EQ(kestrin_session_message_send_accept(&fake.link, 4660, 51000, 3, &chosen), KESTRIN_ERR_SUCCESS);
    ASSERT_EQ(fake.sent.size(), 1u);
    EXPECT_EQ(fake.sent[0],
              R"({\"action\":\"ACCEPT\",\"reqId\":3,\"error\":0,\"connRequest\":{\"sid\":4660,\"peerSid\":51000,)"
              R"(\"skey\":\"AAAAAAAAAAAAAAAAAAAAAA==\",\"natType\":0,\"candidate\":[)"
              R"({\"type\":\"STATIC\",\"addr\":\"198.51.100.20\",\"mappedAddr\":\"203.0.113.5\",\"port\":9303,\"mappedPort\":50000}],)"
              R"(\"defaultRouteMacAddr\":\"\",\"localPeerAddr\":{\"accountId\":\"1234567890123456789\",)"
              R"(\"platform\":\"REMOTE_PLAY\"},\"localHashedId\":\"\"}})");

    // From here every send fails. send_accept must pass NETWORK through, while its text is still
    // recorded as sent[1].
    fake.send_result = KESTRIN_ERR_NETWORK;
    EXPECT_EQ(kestrin_session_message_send_accept(&fake.link, 4660, 51000, 6, &chosen), KESTRIN_ERR_NETWORK);
    MessagePtr offer = Build(KESTRIN_HOLEPUNCH_MESSAGE_ACTION_OFFER, 2, 4660, 0, 2,
                             {Candidate(KESTRIN_HOLEPUNCH_CANDIDATE_TYPE_LOCAL, "192.168.1.20", 50001)}, true);
    // The return value is not checked. The test instead expects send_offer to log the connection
    // request and the failed send, and the OFFER text to be recorded as sent[2].
    kestrin_session_message_send_offer(&fake.link, offer.get());
    ASSERT_EQ(fake.sent.size(), 3u);
    EXPECT_NE(fake.sent[2].find(R"(\"action\":\"OFFER\",\"reqId\":2,)"), std::string::npos);
    EXPECT_TRUE(fake.log.Contains("-----------------CONNECTION REQUEST---------------------"));
    EXPECT_TRUE(fake.log.Contains("send_offer: Sending session message failed")) << fake.log.All();
}

}  // namespace
