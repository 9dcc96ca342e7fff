// The push-notification websocket of a hole-punch session: one thread holds it open from session
// creation to fini and turns every notification of the PSN session manager into a queued node;
// during an OFFER exchange it also acknowledges the console's repeated OFFERs at once.
#pragma once

#include <json-c/json.h>

#include "kestrin/error.h"
#include "kestrin/log.h"
#include "services/holepunch.h"

#define KESTRIN_PUSH_URL_MAX 127
#define KESTRIN_PUSH_FRAME_BUFFER_SIZE 65536
// The most notifications queued at once. Nodes the session never waits for (of unknown type) make
// room first, oldest first; with none of those a new node is dropped, so a long internet session
// or a chatty server cannot grow the queue, and its rescans at every wake, without end.
#define KESTRIN_PUSH_QUEUE_MAX 1024

enum KestrinHolepunchNotificationType : uint32_t {
    KESTRIN_HOLEPUNCH_NOTIFICATION_TYPE_UNKNOWN = 0,
    KESTRIN_HOLEPUNCH_NOTIFICATION_TYPE_SESSION_CREATED = 1,
    KESTRIN_HOLEPUNCH_NOTIFICATION_TYPE_MEMBER_CREATED = 2,
    KESTRIN_HOLEPUNCH_NOTIFICATION_TYPE_MEMBER_DELETED = 4,
    KESTRIN_HOLEPUNCH_NOTIFICATION_TYPE_CUSTOM_DATA1_UPDATED = 8,
    KESTRIN_HOLEPUNCH_NOTIFICATION_TYPE_SESSION_MESSAGE_CREATED = 16,
    KESTRIN_HOLEPUNCH_NOTIFICATION_TYPE_SESSION_DELETED = 32,
};

// Where the push server's address is asked for, and how its TLS is checked.
struct KestrinPushConfig {
    const char *address_service_host;  // "name" or "name:port"
    const char *ca_file;               // null keeps libcurl's default
    // Tests only: lets the websocket reach 127.0.0.0/8.
    bool allow_loopback;
};

// Copies the texts; null clears the configuration.
void kestrin_push_config_set(const KestrinPushConfig *config);

// Asks the address service for the push server; on success session->ws_fqdn holds a copy.
KestrinErrorCode kestrin_push_get_websocket_fqdn(KestrinHolepunchSession *session);
// Reads the address service's answer: the push server's name (malloc'd) in *fqdn_out.
KestrinErrorCode kestrin_push_read_fqdn(KestrinLog *log, const char *body, size_t len, char **fqdn_out);

// The thread body; user is the KestrinHolepunchSession. The websocket host is ws_fqdn_override
// when set, else ws_fqdn. Returns null.
void *kestrin_push_websocket_thread_func(void *user);

uint32_t kestrin_push_parse_notification_type(KestrinLog *log, json_object *json);

// The notification one text or binary frame of the push server carries (its JSON, type and raw
// text), parsed with `tok`. A payload that is not JSON leaves *node_out null and returns true;
// false only when memory ran out, which ends the websocket.
bool kestrin_push_frame_notification(KestrinLog *log, json_tokener *tok, const char *payload, size_t len,
                                     KestrinHolepunchNotification **node_out);
