// The PSN hole-punch session of one internet-play session: everything the engine and the library
// know about the remote-play session that the PSN session manager keeps for it, from creation to
// deletion.
#pragma once

#include <curl/curl.h>
#include <json-c/json.h>

#include <cstddef>
#include <cstdint>

#include "kestrin/error.h"
#include "kestrin/log.h"
#include "kestrin/socket.h"
#include "kestrin/thread.h"
#include "services/session_message.h"
#include "services/stun.h"
#include "services/upnp.h"

#define KESTRIN_HOLEPUNCH_DUID_SIZE 32
#define KESTRIN_HOLEPUNCH_UUID_SIZE 37  // 36 characters and a NUL
#define KESTRIN_HOLEPUNCH_GUESSES_DEFAULT 75
#define KESTRIN_HOLEPUNCH_NAT_PROBE_SOCKETS_DEFAULT 250

// Bits of the state word; their values appear in the state log line.
enum KestrinHolepunchStateFlags : uint32_t {
    KESTRIN_HOLEPUNCH_STATE_INIT = 0x1,
    KESTRIN_HOLEPUNCH_STATE_WS_OPEN = 0x2,
    KESTRIN_HOLEPUNCH_STATE_CREATED = 0x4,
    KESTRIN_HOLEPUNCH_STATE_CLIENT_JOINED = 0x10,
    KESTRIN_HOLEPUNCH_STATE_DATA_SENT = 0x20,
    KESTRIN_HOLEPUNCH_STATE_CONSOLE_JOINED = 0x40,
    KESTRIN_HOLEPUNCH_STATE_CUSTOMDATA1_RECEIVED = 0x80,
    KESTRIN_HOLEPUNCH_STATE_CTRL_OFFER_RECEIVED = 0x100,
    KESTRIN_HOLEPUNCH_STATE_CTRL_ESTABLISHED = 0x1000,
    KESTRIN_HOLEPUNCH_STATE_DATA_OFFER_RECEIVED = 0x2000,
    KESTRIN_HOLEPUNCH_STATE_DATA_ESTABLISHED = 0x20000,
    KESTRIN_HOLEPUNCH_STATE_DELETED = 0x40000,
    // The websocket thread ended without ever opening the websocket.
    KESTRIN_HOLEPUNCH_STATE_WS_FAILED = 0x80000,
};

struct KestrinHolepunchNotification {
    KestrinHolepunchNotification *next;
    uint32_t type;     // KestrinHolepunchNotificationType
    json_object *json;  // owned
    char *raw;          // owned copy of the frame text
    size_t raw_len;
};

struct KestrinHolepunchSession {
    char *auth_header;         // "Authorization: Bearer <token>", owned
    char *session_ids_header;  // owned; null until the session exists
    uint8_t console_duid[KESTRIN_HOLEPUNCH_DUID_SIZE];
    uint32_t ps5;
    KestrinHolepunchCandidate *local_candidates;  // 2 (LOCAL, STATIC), owned, malloc'd
    KestrinHolepunchMessage *pending_offer;       // owned
    int64_t account_id;
    char *online_id;  // owned
    char session_id[KESTRIN_HOLEPUNCH_UUID_SIZE];
    char push_context_id[KESTRIN_HOLEPUNCH_UUID_SIZE];
    uint16_t sid;
    uint16_t peer_sid;
    uint8_t local_hashed_id[KESTRIN_HOLEPUNCH_HASHED_ID_SIZE];
    uint8_t peer_hashed_id[KESTRIN_HOLEPUNCH_HASHED_ID_SIZE];
    uint64_t next_request_id;
    uint16_t upnp_ctrl_port;
    uint16_t upnp_data_port;
    int32_t allocation_increment;  // -1 until measured
    bool random_allocation;
    bool force_random_allocation;
    int32_t guesses;
    int32_t nat_probe_sockets;
    KestrinHolepunchStunServer stun_servers[KESTRIN_STUN_SERVERS_MAX];
    size_t stun_servers_count;
    KestrinHolepunchUpnp upnp;
    uint8_t data1[KESTRIN_HOLEPUNCH_DATA_SIZE];
    uint8_t data2[KESTRIN_HOLEPUNCH_DATA_SIZE];
    uint8_t custom_data1[KESTRIN_HOLEPUNCH_DATA_SIZE];
    char console_addr[KESTRIN_HOLEPUNCH_ADDR_SIZE];
    uint16_t console_ctrl_port;
    char client_addr[KESTRIN_HOLEPUNCH_ADDR_SIZE];
    CURLSH *curl_share;  // owned; shares no data kinds
    char *ws_fqdn;           // owned
    char *ws_fqdn_override;  // owned
    KestrinThread ws_thread;
    bool ws_thread_started;
    KestrinHolepunchNotification *notif_queue_head;
    KestrinHolepunchNotification *notif_queue_tail;
    bool ws_stop;
    bool ws_open;
    bool cancel;
    KestrinStopPipe stop_pipe;
    KestrinMutex notif_mutex;
    KestrinCond notif_cond;
    uint32_t state;  // KestrinHolepunchStateFlags
    KestrinMutex state_mutex;
    KestrinMutex cancel_mutex;
    KestrinCond state_cond;
    kestrin_socket_t sock_v4;
    kestrin_socket_t sock_v6;
    kestrin_socket_t ctrl_sock;
    kestrin_socket_t data_sock;
    KestrinLog *log;
};

// Null when memory or a lock cannot be had. The token is copied into the auth header.
KestrinHolepunchSession *kestrin_holepunch_session_init(const char *access_token, KestrinLog *log);
// Releases what the record owns. The record must no longer be used by any thread.
void kestrin_holepunch_session_fini(KestrinHolepunchSession *session);

// Logs the state word and the names of its set bits; called with the state lock held.
void kestrin_holepunch_log_session_state(KestrinHolepunchSession *session);

// Under the cancel lock: whether a stop or a cancel is pending, without taking the cancel flag, for
// waits that must end early (the websocket's connect, STUN) and leave the flag to the next cancel
// check. user: the session.
bool kestrin_holepunch_cancel_pending(void *user);

// Frees the pending offer and the local candidates.
void kestrin_holepunch_session_free_offer(KestrinHolepunchSession *session);

// "Authorization: Bearer " + token and "X-PSN-SESSION-MANAGER-SESSION-IDS: " + session id, malloc'd;
// null when memory runs out.
char *kestrin_holepunch_make_auth_header(const char *token);
char *kestrin_holepunch_make_session_ids_header(const char *session_id);

// Empties the notification queue; the queue lock is held by the caller.
void kestrin_holepunch_notification_queue_clear(KestrinHolepunchSession *session);

// A queue node owning `json` and `raw` (both taken over, also when null is returned); null when
// memory runs out.
KestrinHolepunchNotification *kestrin_holepunch_notification_new(uint32_t type, json_object *json, char *raw,
                                                                 size_t raw_len);
// Appends at the tail; the queue lock is held by the caller.
void kestrin_holepunch_notification_queue_push(KestrinHolepunchSession *session, KestrinHolepunchNotification *node);
