/*
 * Builds and reads the session messages exchanged with the console during hole punching. Outgoing
 * messages are assembled with printf formats into backslash-escaped JSON text: candidates first,
 * then the connection request, then the outer message. Incoming messages are cut out of a
 * notification's payload string, parsed by json-c, and copied field by field into calloc'd
 * structs, with each number range-checked and each address checked as numeric. The wait functions
 * reach the hole-punch session only through the KestrinSessionMessageLink callbacks: they read its
 * notification queue, its cancel flag and its sender, and they free messages under the queue lock.
 */
#include "services/session_message.h"

#include <arpa/inet.h>
#include <json-c/json_pointer.h>

#include <cassert>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kestrin/base64.h"

// The formats are kept exactly as they travel: the quotes are already escaped for the payload string.
static const char kMessageFmt[] = R"({\"action\":\"%s\",\"reqId\":%d,\"error\":%d,\"connRequest\":%s})";
// The candidate array and localPeerAddr are spliced in with an unquoted %s because they are
// already escaped JSON texts. Sids print as unsigned decimals.
static const char kConnRequestFmt[] =
    R"({\"sid\":%u,\"peerSid\":%u,\"skey\":\"%s\",\"natType\":%d,\"candidate\":%s,)"
    R"(\"defaultRouteMacAddr\":\"%s\",\"localPeerAddr\":%s,\"localHashedId\":\"%s\"})";
static const char kCandidateFmt[] =
    R"({\"type\":\"%s\",\"addr\":\"%s\",\"mappedAddr\":\"%s\",\"port\":%d,\"mappedPort\":%d})";
// The account id travels as a quoted decimal text, not as a JSON number.
static const char kLocalPeerAddrFmt[] = R"({\"accountId\":\"%lld\",\"platform\":\"%s\"})";
static const char kPlatform[] = "REMOTE_PLAY";
// The connection request of the short form.
static const char kEmptyConnRequest[] = "{}";

// Logged once, by kestrin_session_message_parse, whenever a parser step returns
// KESTRIN_ERR_UNKNOWN.
static const char kSchemaError[] = "session_message_parse: Unexpected JSON schema for holepunch session message.";

// Candidates are reached only through conn_request. The notification is not owned, so it is never
// freed here.
void kestrin_session_message_free(KestrinHolepunchMessage *message) {
    if (!message) return;
    if (message->conn_request) free(message->conn_request->candidates);
    free(message->conn_request);
    free(message);
}

// Matches single exact values only, so a value with two bits set, such as 5, is written "UNKNOWN".
const char *kestrin_session_message_action_name(uint32_t action) {
    switch (action) {
        case KESTRIN_HOLEPUNCH_MESSAGE_ACTION_OFFER: return "OFFER";
        case KESTRIN_HOLEPUNCH_MESSAGE_ACTION_RESULT: return "RESULT";
        case KESTRIN_HOLEPUNCH_MESSAGE_ACTION_ACCEPT: return "ACCEPT";
        case KESTRIN_HOLEPUNCH_MESSAGE_ACTION_TERMINATE: return "TERMINATE";
        default: return "UNKNOWN";
    }
}

// A null result makes format_candidates refuse the whole message.
const char *kestrin_session_message_candidate_type_name(uint32_t type) {
    switch (type) {
        case KESTRIN_HOLEPUNCH_CANDIDATE_TYPE_STATIC: return "STATIC";
        case KESTRIN_HOLEPUNCH_CANDIDATE_TYPE_LOCAL: return "LOCAL";
        case KESTRIN_HOLEPUNCH_CANDIDATE_TYPE_STUN: return "STUN";
        case KESTRIN_HOLEPUNCH_CANDIDATE_TYPE_DERIVED: return "DERIVED";
        default: return nullptr;
    }
}

// Case-sensitive exact match. An unrecognised name becomes UNKNOWN (0), which no action mask bit
// selects, so kestrin_session_message_wait drops it.
static KestrinHolepunchMessageAction action_from_name(const char *name) {
    if (strcmp(name, "OFFER") == 0) return KESTRIN_HOLEPUNCH_MESSAGE_ACTION_OFFER;
    if (strcmp(name, "ACCEPT") == 0) return KESTRIN_HOLEPUNCH_MESSAGE_ACTION_ACCEPT;
    if (strcmp(name, "TERMINATE") == 0) return KESTRIN_HOLEPUNCH_MESSAGE_ACTION_TERMINATE;
    if (strcmp(name, "RESULT") == 0) return KESTRIN_HOLEPUNCH_MESSAGE_ACTION_RESULT;
    return KESTRIN_HOLEPUNCH_MESSAGE_ACTION_UNKNOWN;
}

// The console names its public address "STATIC" and may use names we do not know; those are treated
// as its public address too.
static KestrinHolepunchCandidateType candidate_type_from_name(const char *name) {
    if (strcmp(name, "LOCAL") == 0) return KESTRIN_HOLEPUNCH_CANDIDATE_TYPE_LOCAL;
    if (strcmp(name, "STUN") == 0) return KESTRIN_HOLEPUNCH_CANDIDATE_TYPE_STUN;
    if (strcmp(name, "DERIVED") == 0) return KESTRIN_HOLEPUNCH_CANDIDATE_TYPE_DERIVED;
    return KESTRIN_HOLEPUNCH_CANDIDATE_TYPE_STATIC;
}

// The format attribute lets the compiler check each call's arguments against the constant formats
// above.
static char *format_alloc(size_t *out_len, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// Two passes: the first vsnprintf only measures, then the list is restarted because that pass
// consumed it. Returns null on a format error or a failed malloc. *out_len excludes the NUL; for
// "{}" it is 2.
static char *format_alloc(size_t *out_len, const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    int len = vsnprintf(nullptr, 0, fmt, args);
    va_end(args);
    if (len < 0) return nullptr;
    char *text = static_cast<char *>(malloc(static_cast<size_t>(len) + 1));
    if (!text) return nullptr;
    va_start(args, fmt);
    vsnprintf(text, static_cast<size_t>(len) + 1, fmt, args);
    va_end(args);
    if (out_len) *out_len = static_cast<size_t>(len);
    return text;
}

// An empty buffer counts as all zero.
static bool all_zero(const uint8_t *buf, size_t len) {
    for (size_t i = 0; i < len; i++)
        if (buf[i]) return false;
    return true;
}

// out must hold 2*len+1 bytes; the byte 0x3c becomes "3c", high nibble first.
static void hex_text(const uint8_t *buf, size_t len, char *out) {
    static const char kDigits[] = "0123456789abcdef";
    for (size_t i = 0; i < len; i++) {
        out[2 * i] = kDigits[buf[i] >> 4];
        out[2 * i + 1] = kDigits[buf[i] & 0xf];
    }
    out[2 * len] = '\0';
}

// "[" + candidates joined by "," + "]".
static KestrinErrorCode format_candidates(KestrinLog *log, const KestrinHolepunchConnRequest *req, char **out) {
    *out = nullptr;
    // Starts at 2 for the brackets; each candidate after the first adds one for its comma. Two
    // candidates of 100 and 110 characters give 2+100+111 = 213, and a 214-byte buffer with the
    // NUL.
    size_t total = 2;
    char **parts = nullptr;
    size_t *lens = nullptr;
    KestrinErrorCode err = KESTRIN_ERR_SUCCESS;
    // With no candidates parts stays null and the result is "[]".
    if (req->num_candidates) {
        parts = static_cast<char **>(calloc(req->num_candidates, sizeof(char *)));
        lens = static_cast<size_t *>(calloc(req->num_candidates, sizeof(size_t)));
        if (!parts || !lens) err = KESTRIN_ERR_MEMORY;
    }
    // Stops at the first failure. The break leaves the rest of the calloc'd parts null, so the
    // shared cleanup below can free every slot.
    for (uint64_t i = 0; err == KESTRIN_ERR_SUCCESS && i < req->num_candidates; i++) {
        const KestrinHolepunchCandidate *c = &req->candidates[i];
        const char *type = kestrin_session_message_candidate_type_name(c->type);
        if (!type) {
            KESTRIN_LOGE(log, "Undefined candidate type %d", static_cast<int>(c->type));
            err = KESTRIN_ERR_UNKNOWN;
            break;
        }
        parts[i] = format_alloc(&lens[i], kCandidateFmt, type, c->addr, c->addr_mapped, c->port, c->port_mapped);
        if (!parts[i]) {
            err = KESTRIN_ERR_MEMORY;
            break;
        }
        // lens[i] was written by format_alloc and excludes the NUL, so the total counts only
        // visible characters.
        total += lens[i] + (i ? 1 : 0);
    }
    char *text = nullptr;
    if (err == KESTRIN_ERR_SUCCESS) {
        text = static_cast<char *>(malloc(total + 1));
        if (!text) err = KESTRIN_ERR_MEMORY;
    }
    if (err == KESTRIN_ERR_SUCCESS) {
        size_t pos = 0;
        text[pos++] = '[';
        for (uint64_t i = 0; i < req->num_candidates; i++) {
            if (i) text[pos++] = ',';
            memcpy(text + pos, parts[i], lens[i]);
            pos += lens[i];
        }
        text[pos++] = ']';
        text[pos] = '\0';
        // Checks that the copy pass wrote exactly what the sizing pass counted.
        assert(pos == total);
        *out = text;
    }
    // Runs on success and failure alike; when parts is null the loop is skipped.
    for (uint64_t i = 0; parts && i < req->num_candidates; i++) free(parts[i]);
    free(parts);
    free(lens);
    return err;
}

static KestrinErrorCode format_conn_request(KestrinLog *log, int64_t account_id, const KestrinHolepunchConnRequest *req,
                                            char **out) {
    *out = nullptr;
    // 16 bytes encode to 24 base64 characters plus the NUL, which fits.
    char skey[32];
    if (kestrin_base64_encode(req->skey, sizeof(req->skey), skey, sizeof(skey)) != KESTRIN_ERR_SUCCESS) {
        KESTRIN_LOGE(log, "session_message_serialize: Could not encode skey into base64.");
        return KESTRIN_ERR_UNKNOWN;
    }
    // An all-zero id means "none" and travels as the empty text.
    char hashed_id[32] = "";
    // 20 bytes encode to 28 characters plus the NUL, within the 32-byte buffer.
    if (!all_zero(req->local_hashed_id, sizeof(req->local_hashed_id)) &&
        kestrin_base64_encode(req->local_hashed_id, sizeof(req->local_hashed_id), hashed_id, sizeof(hashed_id)) !=
            KESTRIN_ERR_SUCCESS) {
        KESTRIN_LOGE(log, "session_message_serialize: Could not encode hashed_id into base64.");
        return KESTRIN_ERR_UNKNOWN;
    }
    char *candidates;
    // candidates is malloc'd from here on and is freed on every later path.
    KestrinErrorCode err = format_candidates(log, req, &candidates);
    if (err != KESTRIN_ERR_SUCCESS) return err;
    char *peer_addr = format_alloc(nullptr, kLocalPeerAddrFmt, static_cast<long long>(account_id), kPlatform);
    if (!peer_addr) {
        free(candidates);
        return KESTRIN_ERR_MEMORY;
    }
    *out = format_alloc(nullptr, kConnRequestFmt, req->sid, req->peer_sid, skey, req->nat_type, candidates, "",
                        peer_addr, hashed_id);
    free(candidates);
    free(peer_addr);
    return *out ? KESTRIN_ERR_SUCCESS : KESTRIN_ERR_MEMORY;
}

// log and account_id are used only for the full form.
KestrinErrorCode kestrin_session_message_serialize(KestrinLog *log, int64_t account_id,
                                                   const KestrinHolepunchMessage *message, char **out,
                                                   size_t *out_len) {
    *out = nullptr;
    if (out_len) *out_len = 0;
    // Without a connection request this gives the short form, so it is bounded by
    // KESTRIN_SESSION_MESSAGE_BODY_MAX.
    if (!message->conn_request) return kestrin_session_message_format_body(message, out, out_len);
    char *req;
    KestrinErrorCode err = format_conn_request(log, account_id, message->conn_request, &req);
    if (err != KESTRIN_ERR_SUCCESS) return err;
    *out = format_alloc(out_len, kMessageFmt, kestrin_session_message_action_name(message->action), message->req_id,
                        message->error, req);
    free(req);
    return *out ? KESTRIN_ERR_SUCCESS : KESTRIN_ERR_MEMORY;
}

// Every field except the action is a number, and the connection request is the constant "{}", so
// the length depends only on the action name and the two integers.
KestrinErrorCode kestrin_session_message_format_body(const KestrinHolepunchMessage *message, char **out,
                                                     size_t *out_len) {
    *out = format_alloc(out_len, kMessageFmt, kestrin_session_message_action_name(message->action), message->req_id,
                        message->error, kEmptyConnRequest);
    if (!*out) return KESTRIN_ERR_MEMORY;
    assert(strlen(*out) <= KESTRIN_SESSION_MESSAGE_BODY_MAX);
    return KESTRIN_ERR_SUCCESS;
}

// The notification JSON is only borrowed. The result is a new object, parsed from the text after
// the first "body=" in the payload string.
json_object *kestrin_session_message_get_payload(KestrinLog *log, json_object *notification) {
    json_object *payload_json = nullptr;
    if (json_pointer_get(notification, "/body/data/sessionMessage/payload", &payload_json) != 0 || !payload_json) {
        KESTRIN_LOGE(log, "session_message_get_payload: Failed to get payload");
        KESTRIN_LOGV(log, "%s", json_object_to_json_string_ext(notification, JSON_C_TO_STRING_PRETTY));
        return nullptr;
    }
    if (!json_object_is_type(payload_json, json_type_string)) {
        KESTRIN_LOGE(log, "session_message_get_payload: Payload is not a string");
        KESTRIN_LOGV(log, "%s", json_object_to_json_string_ext(notification, JSON_C_TO_STRING_PRETTY));
        return nullptr;
    }
    const char *payload = json_object_get_string(payload_json);
    const char *body = strstr(payload, "body=");
    if (!body) {
        KESTRIN_LOGE(log, "session_message_get_payload: Failed to find body of payload");
        KESTRIN_LOGV(log, "%s", payload);
        return nullptr;
    }
    body += strlen("body=");

    // The console leaves the value of "localPeerAddr" out; an empty object makes the text valid JSON.
    static const char kPeerAddrKey[] = "\"localPeerAddr\":";
    // Only the first occurrence is checked. For `"localPeerAddr":,"localHashedId"` the text
    // becomes `"localPeerAddr":{},"localHashedId"`.
    const char *key = strstr(body, kPeerAddrKey);
    if (key && key[strlen(kPeerAddrKey)] != '{') {
        size_t head = static_cast<size_t>(key - body) + strlen(kPeerAddrKey);
        size_t body_len = strlen(body);
        // Two more bytes for "{}" and one for the NUL.
        char *fixed = static_cast<char *>(malloc(body_len + 3));
        if (!fixed) return nullptr;
        memcpy(fixed, body, head);
        memcpy(fixed + head, "{}", 2);
        // Copies the tail together with its NUL, hence the +1.
        memcpy(fixed + head + 2, body + head, body_len - head + 1);
        json_object *json = json_tokener_parse(fixed);
        free(fixed);
        // The log shows the original payload, not the patched text.
        if (!json) KESTRIN_LOGE(log, "Couldn't parse the following fixed json: %s", payload);
        return json;
    }
    json_object *json = json_tokener_parse(body);
    if (!json) KESTRIN_LOGE(log, "Couldn't parse the following json: %s", payload);
    return json;
}

// Field readers: false when the member is missing or has another type (or, for integers, does not
// fit the field it goes into).
static bool get_int(json_object *obj, const char *key, int64_t min, int64_t max, int64_t *out) {
    json_object *val;
    if (!json_object_object_get_ex(obj, key, &val) || !json_object_is_type(val, json_type_int)) return false;
    int64_t v = json_object_get_int64(val);
    if (v < min || v > max) return false;
    *out = v;
    return true;
}

// The text belongs to the JSON object and is valid only while it lives. Callers copy or decode it
// before kestrin_session_message_wait releases the JSON.
static const char *get_string(json_object *obj, const char *key) {
    json_object *val;
    if (!json_object_object_get_ex(obj, key, &val) || !json_object_is_type(val, json_type_string)) return nullptr;
    return json_object_get_string(val);
}

// Candidate addresses are later resolved and compared as numeric texts, so only numeric IPv4 or IPv6
// texts (or the empty text of an address that is not known) that fit the field are taken; a name
// would start a DNS lookup and a cut text would be another address.
static bool copy_address(const char *text, char out[KESTRIN_HOLEPUNCH_ADDR_SIZE]) {
    size_t len = strlen(text);
    // Rejects texts that leave no room for the NUL in the field.
    if (len >= KESTRIN_HOLEPUNCH_ADDR_SIZE) return false;
    if (len) {
        // 16 bytes hold either family's binary form; only the return value is used.
        uint8_t buf[16];
        if (inet_pton(AF_INET, text, buf) != 1 && inet_pton(AF_INET6, text, buf) != 1) return false;
    }
    memcpy(out, text, len + 1);
    return true;
}

static int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "aa:bb:cc:dd:ee:ff"; any other length leaves the MAC zero, a wrong separator or digit fails.
static bool parse_mac(const char *text, uint8_t mac[KESTRIN_HOLEPUNCH_MAC_SIZE]) {
    // The six groups start at offsets 0, 3, …, 15; only the first five are followed by a ':'.
    // Mixed case such as "AA:bb:0C:..." is accepted. A text of any other length leaves mac as it
    // was, which is zero after the calloc in kestrin_session_message_parse.
    if (strlen(text) != 17) return true;
    for (int i = 0; i < KESTRIN_HOLEPUNCH_MAC_SIZE; i++) {
        const char *p = text + 3 * i;
        int hi = hex_value(p[0]), lo = hex_value(p[1]);
        if (hi < 0 || lo < 0) return false;
        if (i < KESTRIN_HOLEPUNCH_MAC_SIZE - 1 && p[2] != ':') return false;
        mac[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return true;
}

// Any type name is accepted; see candidate_type_from_name. Fails at the first bad field and leaves
// the candidate partly filled, to be freed with its message.
static KestrinErrorCode parse_candidate(KestrinLog *log, json_object *json, KestrinHolepunchCandidate *c) {
    const char *type = get_string(json, "type");
    if (!type) {
        KESTRIN_LOGE(log, "Coudln't parse type field from candidate json.");
        return KESTRIN_ERR_UNKNOWN;
    }
    c->type = candidate_type_from_name(type);
    const char *addr = get_string(json, "addr");
    if (!addr || !copy_address(addr, c->addr)) {
        KESTRIN_LOGE(log, "Coudln't parse addr field from candidate json.");
        return KESTRIN_ERR_UNKNOWN;
    }
    const char *mapped = get_string(json, "mappedAddr");
    if (!mapped || !copy_address(mapped, c->addr_mapped)) {
        KESTRIN_LOGE(log, "Coudln't parse mappedAddr field from candidate json.");
        return KESTRIN_ERR_UNKNOWN;
    }
    int64_t v;
    if (!get_int(json, "port", 0, UINT16_MAX, &v)) {
        KESTRIN_LOGE(log, "Coudln't parse port field from candidate json.");
        return KESTRIN_ERR_UNKNOWN;
    }
    c->port = static_cast<uint16_t>(v);
    if (!get_int(json, "mappedPort", 0, UINT16_MAX, &v)) {
        KESTRIN_LOGE(log, "Coudln't parse mapped port field from candidate json.");
        return KESTRIN_ERR_UNKNOWN;
    }
    c->port_mapped = static_cast<uint16_t>(v);
    return KESTRIN_ERR_SUCCESS;
}

// Sids are u32 on the wire; a peer that prints them signed sends the upper half as negatives.
static constexpr int64_t kSidMin = INT32_MIN;
// The cast below wraps negatives: -1 becomes 4294967295 and INT32_MIN becomes 2147483648.
static constexpr int64_t kSidMax = UINT32_MAX;

static KestrinErrorCode parse_conn_request(KestrinLog *log, json_object *json, KestrinHolepunchConnRequest *req) {
    int64_t v;
    if (!get_int(json, "sid", kSidMin, kSidMax, &v)) {
        KESTRIN_LOGE(log, "Coudln't parse sid field from connection request json.");
        return KESTRIN_ERR_UNKNOWN;
    }
    req->sid = static_cast<uint32_t>(v);
    if (!get_int(json, "peerSid", kSidMin, kSidMax, &v)) {
        KESTRIN_LOGE(log, "Coudln't parse peer sid field from connection request json.");
        return KESTRIN_ERR_UNKNOWN;
    }
    req->peer_sid = static_cast<uint32_t>(v);

    const char *skey = get_string(json, "skey");
    if (!skey) {
        KESTRIN_LOGE(log, "Coudln't parse skey field from connection request json.");
        return KESTRIN_ERR_UNKNOWN;
    }
    // A key longer than the field is refused by the decoder rather than cut.
    size_t size = sizeof(req->skey);
    // size goes in as the field's capacity and is passed by address.
    KestrinErrorCode err = kestrin_base64_decode(skey, strlen(skey), req->skey, &size);
    if (err != KESTRIN_ERR_SUCCESS) {
        KESTRIN_LOGE(log, "session_message_parse: Failed to decode skey: '%s'", skey);
        return err;
    }

    // Any integer is accepted and only the low byte is kept: 258 becomes 2. A failure here logs
    // nothing itself; kestrin_session_message_parse logs the schema error.
    if (!get_int(json, "natType", INT64_MIN, INT64_MAX, &v)) return KESTRIN_ERR_UNKNOWN;
    req->nat_type = static_cast<uint8_t>(v & 0xff);

    const char *mac = get_string(json, "defaultRouteMacAddr");
    if (!mac || !parse_mac(mac, req->default_route_mac_addr)) {
        KESTRIN_LOGE(log, "Coudln't parse defaultRouteMacAddr field from connection request json.");
        return KESTRIN_ERR_UNKNOWN;
    }

    const char *hashed_id = get_string(json, "localHashedId");
    if (!hashed_id) {
        KESTRIN_LOGE(log, "Coudln't parse localHashedId field from connection request json.");
        return KESTRIN_ERR_UNKNOWN;
    }
    // Reset, because the skey decode was handed the same variable.
    size = sizeof(req->local_hashed_id);
    err = kestrin_base64_decode(hashed_id, strlen(hashed_id), req->local_hashed_id, &size);
    if (err != KESTRIN_ERR_SUCCESS) {
        KESTRIN_LOGE(log, "session_message_parse: Failed to decode localHashedId: '%s'", hashed_id);
        return err;
    }

    json_object *candidates;
    if (!json_object_object_get_ex(json, "candidate", &candidates) ||
        !json_object_is_type(candidates, json_type_array)) {
        KESTRIN_LOGE(log, "Coudln't parse candidate field from connection request json.");
        return KESTRIN_ERR_UNKNOWN;
    }
    size_t count = json_object_array_length(candidates);
    // Checked before allocating, so the array is at most KESTRIN_HOLEPUNCH_CANDIDATES_MAX entries.
    if (count > KESTRIN_HOLEPUNCH_CANDIDATES_MAX) {
        KESTRIN_LOGE(log, "session_message_parse: %zu candidates, more than the %d a message may carry", count,
                     KESTRIN_HOLEPUNCH_CANDIDATES_MAX);
        return KESTRIN_ERR_UNKNOWN;
    }
    // An empty array leaves candidates null with num_candidates 0, which format_candidates and
    // kestrin_session_message_free both handle.
    if (count) {
        req->candidates = static_cast<KestrinHolepunchCandidate *>(calloc(count, sizeof(KestrinHolepunchCandidate)));
        if (!req->candidates) return KESTRIN_ERR_MEMORY;
    }
    // From here the array belongs to req, so a failing candidate returns and leaves it to the
    // caller's kestrin_session_message_free.
    req->num_candidates = count;
    for (size_t i = 0; i < count; i++) {
        err = parse_candidate(log, json_object_array_get_idx(candidates, i), &req->candidates[i]);
        if (err != KESTRIN_ERR_SUCCESS) return err;
    }
    return KESTRIN_ERR_SUCCESS;
}

// An unknown action still parses; only the schema is checked here.
static KestrinErrorCode parse_message(KestrinLog *log, json_object *json, KestrinHolepunchMessage *message) {
    const char *action = get_string(json, "action");
    if (!action) return KESTRIN_ERR_UNKNOWN;
    message->action = action_from_name(action);
    int64_t v;
    if (!get_int(json, "reqId", 0, UINT16_MAX, &v)) {
        KESTRIN_LOGE(log, "Coudln't parse reqid field from message json.");
        return KESTRIN_ERR_UNKNOWN;
    }
    message->req_id = static_cast<uint16_t>(v);
    if (!get_int(json, "error", 0, UINT16_MAX, &v)) {
        KESTRIN_LOGE(log, "Coudln't parse error field from message json.");
        return KESTRIN_ERR_UNKNOWN;
    }
    message->error = static_cast<uint16_t>(v);
    json_object *req_json;
    if (!json_object_object_get_ex(json, "connRequest", &req_json) || !json_object_is_type(req_json, json_type_object)) {
        KESTRIN_LOGE(log, "Coudln't parse connRequest field from message json.");
        return KESTRIN_ERR_UNKNOWN;
    }
    // "connRequest":{} leaves conn_request null, as in the short form.
    if (json_object_object_length(req_json) == 0) return KESTRIN_ERR_SUCCESS;
    message->conn_request = static_cast<KestrinHolepunchConnRequest *>(calloc(1, sizeof(KestrinHolepunchConnRequest)));
    if (!message->conn_request) return KESTRIN_ERR_MEMORY;
    // On failure the partial request stays attached and is freed with the message.
    return parse_conn_request(log, req_json, message->conn_request);
}

KestrinErrorCode kestrin_session_message_parse(KestrinLog *log, json_object *message_json,
                                               KestrinHolepunchMessage **out) {
    *out = nullptr;
    // calloc leaves conn_request and notification null, so kestrin_session_message_free works at
    // any point of a failed parse.
    auto *message = static_cast<KestrinHolepunchMessage *>(calloc(1, sizeof(KestrinHolepunchMessage)));
    if (!message) return KESTRIN_ERR_MEMORY;
    KestrinErrorCode err = parse_message(log, message_json, message);
    if (err != KESTRIN_ERR_SUCCESS) {
        // Only schema failures get the schema message and the JSON dump; memory and decode
        // failures return their own codes.
        if (err == KESTRIN_ERR_UNKNOWN) {
            KESTRIN_LOGE(log, "%s", kSchemaError);
            KESTRIN_LOGV(log, "%s", json_object_to_json_string_ext(message_json, JSON_C_TO_STRING_PRETTY));
        }
        kestrin_session_message_free(message);
        return err;
    }
    *out = message;
    return KESTRIN_ERR_SUCCESS;
}

// STATIC candidates are labelled as the remote side's.
void kestrin_session_message_print_candidate(KestrinLog *log, const KestrinHolepunchCandidate *candidate) {
    const char *banner;
    switch (candidate->type) {
        case KESTRIN_HOLEPUNCH_CANDIDATE_TYPE_STATIC: banner = "--------------REMOTE CANDIDATE--------------------"; break;
        case KESTRIN_HOLEPUNCH_CANDIDATE_TYPE_LOCAL: banner = "--------------LOCAL CANDIDATE---------------------"; break;
        case KESTRIN_HOLEPUNCH_CANDIDATE_TYPE_STUN: banner = "--------------STUN CANDIDATE--------------------"; break;
        case KESTRIN_HOLEPUNCH_CANDIDATE_TYPE_DERIVED:
            banner = "--------------DERIVED CANDIDATE--------------------";
            break;
        default: banner = "--------------CANDIDATE TYPE UNKNOWN--------------"; break;
    }
    KESTRIN_LOGV(log, "%s", banner);
    KESTRIN_LOGV(log, "Address: %s", candidate->addr);
    KESTRIN_LOGV(log, "Mapped Address: %s", candidate->addr_mapped);
    KESTRIN_LOGV(log, "Port: %u", candidate->port);
    KESTRIN_LOGV(log, "Mapped Port: %u", candidate->port_mapped);
}

void kestrin_session_message_log_connection_request(KestrinLog *log, const KestrinHolepunchConnRequest *request) {
    KESTRIN_LOGV(log, "-----------------CONNECTION REQUEST---------------------");
    KESTRIN_LOGV(log, "sid: %u", request->sid);
    KESTRIN_LOGV(log, "peer_sid: %u", request->peer_sid);
    // 41 bytes hold the largest text written here: the 40 hex digits of the 20-byte hashed id plus
    // the NUL.
    char text[41];
    if (kestrin_base64_encode(request->skey, sizeof(request->skey), text, sizeof(text)) == KESTRIN_ERR_SUCCESS) {
        KESTRIN_LOGV(log, "skey: %s", text);
    } else {
        hex_text(request->skey, sizeof(request->skey), text);
        KESTRIN_LOGE(log, "Error with base64 encoding of skey: %s", text);
    }
    KESTRIN_LOGV(log, "nat type %u", request->nat_type);
    const uint8_t *mac = request->default_route_mac_addr;
    // A zero MAC is skipped; parse_mac leaves one zero when its text has another length.
    if (!all_zero(mac, KESTRIN_HOLEPUNCH_MAC_SIZE))
        KESTRIN_LOGV(log, "default_route_mac_addr: %02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3],
                     mac[4], mac[5]);
    if (!all_zero(request->local_hashed_id, sizeof(request->local_hashed_id))) {
        if (kestrin_base64_encode(request->local_hashed_id, sizeof(request->local_hashed_id), text, sizeof(text)) ==
            KESTRIN_ERR_SUCCESS) {
            KESTRIN_LOGV(log, "local hashed id %s", text);
        } else {
            hex_text(request->local_hashed_id, sizeof(request->local_hashed_id), text);
            KESTRIN_LOGE(log, "Error with base64 encoding of local hashed id: %s", text);
        }
    }
}

// Sends the full form (short_form false). The result is only logged, so the caller cannot see a
// failure.
void kestrin_session_message_send_offer(KestrinSessionMessageLink *link, const KestrinHolepunchMessage *offer) {
    if (offer->conn_request) kestrin_session_message_log_connection_request(link->log, offer->conn_request);
    if (link->send_message(link->user, offer, false) != KESTRIN_ERR_SUCCESS)
        KESTRIN_LOGE(link->log, "send_offer: Sending session message failed");
}

// The candidate is copied and the request and message live on this stack frame, so nothing needs
// freeing. skey, nat_type and the hashed id stay zero, and the zero hashed id travels as the empty
// text.
KestrinErrorCode kestrin_session_message_send_accept(KestrinSessionMessageLink *link, uint32_t sid, uint32_t peer_sid,
                                                     uint16_t req_id, const KestrinHolepunchCandidate *candidate) {
    KestrinHolepunchCandidate chosen = *candidate;
    KestrinHolepunchConnRequest request{};
    request.sid = sid;
    request.peer_sid = peer_sid;
    request.candidates = &chosen;
    request.num_candidates = 1;
    KestrinHolepunchMessage message{};
    message.action = KESTRIN_HOLEPUNCH_MESSAGE_ACTION_ACCEPT;
    message.req_id = req_id;
    message.conn_request = &request;
    return link->send_message(link->user, &message, false);
}

// Frees a message whose notification is still queued, so that a removal on another thread does not
// run while it is freed.
static void free_queued_message(KestrinSessionMessageLink *link, KestrinHolepunchMessage *message) {
    // Only the message is freed; its notification stays queued for the caller to remove or keep.
    link->lock_queue(link->user);
    kestrin_session_message_free(message);
    link->unlock_queue(link->user);
}

// Each round waits up to KESTRIN_SESSION_MESSAGE_WAIT_MS afresh, so skipped messages extend the
// total wait. With action_mask OFFER|ACCEPT (9), a RESULT (4) is dropped and the loop waits again.
KestrinErrorCode kestrin_session_message_wait(KestrinSessionMessageLink *link, uint32_t action_mask,
                                              KestrinHolepunchMessage **out) {
    *out = nullptr;
    KestrinLog *log = link->log;
    for (;;) {
        KestrinHolepunchNotification *notification = nullptr;
        KestrinErrorCode err = link->wait_for_notification(
            link->user, KESTRIN_HOLEPUNCH_NOTIFICATION_SESSION_MESSAGE, KESTRIN_SESSION_MESSAGE_WAIT_MS, &notification);
        if (err != KESTRIN_ERR_SUCCESS) {
            if (err == KESTRIN_ERR_TIMEOUT)
                KESTRIN_LOGE(log, "Timed out waiting for holepunch session message notification.");
            else
                KESTRIN_LOGE(log, "Failed to wait for holepunch session message notification.");
            return err;
        }
        // Checked only after a notification arrives, and that notification stays queued.
        if (link->take_cancel(link->user)) return KESTRIN_ERR_CANCELED;

        KestrinHolepunchMessage *message = nullptr;
        // get_payload returns a new object, released right after the parse. Every text the message
        // keeps was copied or decoded into its own fields, and json_object_put accepts null.
        json_object *json = kestrin_session_message_get_payload(log, link->notification_json(link->user, notification));
        err = json ? kestrin_session_message_parse(log, json, &message) : KESTRIN_ERR_UNKNOWN;
        json_object_put(json);
        if (err != KESTRIN_ERR_SUCCESS) {
            KESTRIN_LOGE(log, "Failed to parse holepunch session message");
            // It can never be used; left queued it would fail every later wait as well.
            link->remove_notification(link->user, notification);
            return err;
        }
        // action_from_name yields single values, so this bit test matches only TERMINATE. Its
        // notification stays queued when the wait ends.
        if (message->action & KESTRIN_HOLEPUNCH_MESSAGE_ACTION_TERMINATE) {
            KESTRIN_LOGW(log, "Holepunch session received Terminate message, terminating %d",
                         static_cast<int>(message->action));
            free_queued_message(link, message);
            return KESTRIN_ERR_CANCELED;
        }
        if (message->action & action_mask) {
            // The notification is attached only to a returned message; the caller decides whether
            // to remove it.
            message->notification = notification;
            *out = message;
            return KESTRIN_ERR_SUCCESS;
        }
        KESTRIN_LOGV(log, "Ignoring holepunch session message with action %d", static_cast<int>(message->action));
        free_queued_message(link, message);
        // The message is freed first, under the queue lock, because it still refers to the queued
        // notification.
        link->remove_notification(link->user, notification);
    }
}

// Cancel, TERMINATE and timeout end the wait with their codes from kestrin_session_message_wait.
// Waiting for req_id 3, a RESULT with reqId 2 is logged, dropped and removed, and the loop waits
// again.
KestrinErrorCode kestrin_session_message_wait_ack(KestrinSessionMessageLink *link, uint16_t req_id) {
    KestrinLog *log = link->log;
    for (;;) {
        KestrinHolepunchMessage *message;
        KestrinErrorCode err = kestrin_session_message_wait(link, KESTRIN_HOLEPUNCH_MESSAGE_ACTION_RESULT, &message);
        if (err != KESTRIN_ERR_SUCCESS) {
            if (err == KESTRIN_ERR_TIMEOUT)
                KESTRIN_LOGE(log, "wait_for_session_message_ack: Timed out waiting for holepunch session connection "
                                  "offer ACK notification.");
            else
                KESTRIN_LOGE(log, "wait_for_session_message_ack: Failed to wait for holepunch session connection "
                                  "offer ACK notification.");
            return err;
        }
        // The cancel flag is checked again because kestrin_session_message_wait checks it before
        // parsing, not after.
        if (link->take_cancel(link->user)) {
            free_queued_message(link, message);
            return KESTRIN_ERR_CANCELED;
        }
        if (message->req_id == req_id) {
            // The matching RESULT's message is freed, but its notification is left queued.
            free_queued_message(link, message);
            return KESTRIN_ERR_SUCCESS;
        }
        KESTRIN_LOGE(log, "wait_for_session_message_ack: Got ACK for unexpected request ID %d", message->req_id);
        // Saved before the message is freed, because it is read from the message.
        KestrinHolepunchNotification *notification = message->notification;
        free_queued_message(link, message);
        link->remove_notification(link->user, notification);
    }
}
