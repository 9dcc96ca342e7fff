// Session messages of internet play: the connection offers, acknowledgements and acceptances that
// this side and the console exchange through the PSN session manager, with their candidates.
// Outgoing messages are texts ready to be placed in the session manager's payload string;
// incoming ones arrive inside push notifications as JSON.
#pragma once

#include <json-c/json.h>

#include <cstddef>
#include <cstdint>

#include "kestrin/error.h"
#include "kestrin/holepunch_link.h"
#include "kestrin/log.h"

#define KESTRIN_HOLEPUNCH_SKEY_SIZE 16
#define KESTRIN_HOLEPUNCH_MAC_SIZE 6
#define KESTRIN_HOLEPUNCH_HASHED_ID_SIZE 20
// Most candidates a console's message may carry: more than an offer under random allocation
// holds (75 guesses and two more), few enough that checking each costs nothing.
#define KESTRIN_HOLEPUNCH_CANDIDATES_MAX 256
// Longest short-form text (a message with an empty connection request).
#define KESTRIN_SESSION_MESSAGE_BODY_MAX 270

enum KestrinHolepunchCandidateType : uint32_t {
    KESTRIN_HOLEPUNCH_CANDIDATE_TYPE_STATIC = 0,
    KESTRIN_HOLEPUNCH_CANDIDATE_TYPE_LOCAL = 1,
    KESTRIN_HOLEPUNCH_CANDIDATE_TYPE_STUN = 2,
    KESTRIN_HOLEPUNCH_CANDIDATE_TYPE_DERIVED = 3,
};

struct KestrinHolepunchCandidate {
    KestrinHolepunchCandidateType type;
    char addr[KESTRIN_HOLEPUNCH_ADDR_SIZE];         // numeric IPv4 or IPv6 text, NUL-terminated
    char addr_mapped[KESTRIN_HOLEPUNCH_ADDR_SIZE];  // "0.0.0.0" in this side's own candidates
    uint16_t port;
    uint16_t port_mapped;  // 0 in this side's own candidates
};

struct KestrinHolepunchConnRequest {
    uint32_t sid;
    uint32_t peer_sid;  // 0 until the peer's OFFER has been seen
    uint8_t skey[KESTRIN_HOLEPUNCH_SKEY_SIZE];
    uint8_t nat_type;
    KestrinHolepunchCandidate *candidates;  // owned, malloc'd
    uint64_t num_candidates;
    uint8_t default_route_mac_addr[KESTRIN_HOLEPUNCH_MAC_SIZE];
    uint8_t local_hashed_id[KESTRIN_HOLEPUNCH_HASHED_ID_SIZE];
};

enum KestrinHolepunchMessageAction : uint32_t {
    KESTRIN_HOLEPUNCH_MESSAGE_ACTION_UNKNOWN = 0,
    KESTRIN_HOLEPUNCH_MESSAGE_ACTION_OFFER = 1,
    KESTRIN_HOLEPUNCH_MESSAGE_ACTION_RESULT = 4,
    KESTRIN_HOLEPUNCH_MESSAGE_ACTION_ACCEPT = 8,
    KESTRIN_HOLEPUNCH_MESSAGE_ACTION_TERMINATE = 16,
};

struct KestrinHolepunchNotification;

struct KestrinHolepunchMessage {
    KestrinHolepunchMessageAction action;
    uint16_t req_id;
    uint16_t error;
    KestrinHolepunchConnRequest *conn_request;  // owned, malloc'd; null for an empty one
    KestrinHolepunchNotification *notification;  // not owned; null for messages built here
};

// Frees the candidates, the connection request and the message itself (all malloc'd). Null is fine.
void kestrin_session_message_free(KestrinHolepunchMessage *message);

// Wire names; the action of an unknown value is written "UNKNOWN", a candidate type outside 0-3 has
// no name (null).
const char *kestrin_session_message_action_name(uint32_t action);
const char *kestrin_session_message_candidate_type_name(uint32_t type);

// The full form, with the connection request and its candidates. Every quote of the text is
// escaped with a backslash because the text is spliced into a JSON string as it is. The account id
// goes into "localPeerAddr". On success *out is a malloc'd NUL-terminated text; on failure *out is
// null and the reason has been logged.
KestrinErrorCode kestrin_session_message_serialize(KestrinLog *log, int64_t account_id,
                                                   const KestrinHolepunchMessage *message, char **out, size_t *out_len);

// The short form, with "connRequest":{}; used for every RESULT. *out is malloc'd, at most
// KESTRIN_SESSION_MESSAGE_BODY_MAX characters.
KestrinErrorCode kestrin_session_message_format_body(const KestrinHolepunchMessage *message, char **out,
                                                     size_t *out_len);

// The session message carried in a "sessionMessage:created" notification, as a new JSON object that
// the caller releases with json_object_put; null (and a logged reason) when there is none.
json_object *kestrin_session_message_get_payload(KestrinLog *log, json_object *notification);

// Reads a message JSON into a new message (*out, freed with kestrin_session_message_free). A missing or
// mistyped field fails with KESTRIN_ERR_UNKNOWN, a skey or local hashed id that does not decode with
// the decoder's result, memory exhaustion with KESTRIN_ERR_MEMORY; *out is then null.
KestrinErrorCode kestrin_session_message_parse(KestrinLog *log, json_object *message_json,
                                               KestrinHolepunchMessage **out);

// Verbose-level dumps for the hole-punch log.
void kestrin_session_message_print_candidate(KestrinLog *log, const KestrinHolepunchCandidate *candidate);
void kestrin_session_message_log_connection_request(KestrinLog *log, const KestrinHolepunchConnRequest *request);

// What the exchange of session messages needs from the hole-punch session that carries it: its
// notification queue, its cancel flag and the session manager's message request. The hole-punch
// session fills one in for itself; every callback gets `user`.
struct KestrinSessionMessageLink {
    KestrinLog *log;
    void *user;
    // Waits up to timeout_ms for a queued notification whose type has a bit of type_mask and hands
    // it out, still queued: KESTRIN_ERR_SUCCESS, KESTRIN_ERR_CANCELED, KESTRIN_ERR_TIMEOUT or
    // another failure.
    KestrinErrorCode (*wait_for_notification)(void *user, uint32_t type_mask, uint64_t timeout_ms,
                                              KestrinHolepunchNotification **out);
    // The parsed JSON of a queued notification.
    json_object *(*notification_json)(void *user, KestrinHolepunchNotification *notification);
    // Takes a notification out of the queue and frees it.
    void (*remove_notification)(void *user, KestrinHolepunchNotification *notification);
    // Under the cancel lock: whether the cancel flag was set; it is cleared.
    bool (*take_cancel)(void *user);
    // The queue lock, held while a message whose notification is still queued is freed.
    void (*lock_queue)(void *user);
    void (*unlock_queue)(void *user);
    // Posts a message to the console, in the short form when short_form, else the full form.
    KestrinErrorCode (*send_message)(void *user, const KestrinHolepunchMessage *message, bool short_form);
};

#define KESTRIN_HOLEPUNCH_NOTIFICATION_SESSION_MESSAGE 16
#define KESTRIN_SESSION_MESSAGE_WAIT_MS 30000

// Logs the pending OFFER and sends it in the full form; a failure is only logged.
void kestrin_session_message_send_offer(KestrinSessionMessageLink *link, const KestrinHolepunchMessage *offer);

// Sends an ACCEPT whose connection request holds the two sids and exactly the chosen candidate,
// everything else zero.
KestrinErrorCode kestrin_session_message_send_accept(KestrinSessionMessageLink *link, uint32_t sid, uint32_t peer_sid,
                                                     uint16_t req_id, const KestrinHolepunchCandidate *candidate);

// Waits for a message whose action has a bit of action_mask, skipping and dropping others. The
// returned message refers to its notification, which stays queued; a caller that drops the message
// without using it removes that notification. A TERMINATE ends the wait with KESTRIN_ERR_CANCELED.
KestrinErrorCode kestrin_session_message_wait(KestrinSessionMessageLink *link, uint32_t action_mask,
                                              KestrinHolepunchMessage **out);

// Waits for the RESULT that acknowledges our message with req_id; acknowledgements of other
// messages are dropped.
KestrinErrorCode kestrin_session_message_wait_ack(KestrinSessionMessageLink *link, uint16_t req_id);
